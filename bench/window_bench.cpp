// A cross-thread SendMessage round trip (platform/window.h): a window owned by one thread, the
// message sent from another, which waits for the answer. The reference is the bare round trip
// the same two threads can make: a request and its answer under one mutex, each side woken by
// a condition variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <qvelsocketctrl/platform/window.h>
#include "bench/support/ratio_report.h"

namespace {

constexpr UINT kAddOne = WM_USER + 1;

// Answers kAddOne with wParam + 1; WM_CLOSE ends its thread's loop.
class AddOneWindow : public CWnd {
 public:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == kAddOne) return static_cast<LRESULT>(wParam + 1);
    if (msg == WM_CLOSE) {
      DestroyWindow();
      qv::PostQuitMessage(0);
      return 0;
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }
};

// The window on a thread of its own, running that thread's message loop.
class WindowThread {
 public:
  WindowThread() {
    std::promise<HWND> created;
    std::future<HWND> hwnd = created.get_future();
    thread_ = std::thread([&created] {
      AddOneWindow window;
      if (!window.CreateEx()) {
        created.set_value(0);
        return;
      }
      created.set_value(window.GetSafeHwnd());
      qv::RunMessageLoop();
    });
    hwnd_ = hwnd.get();
  }
  ~WindowThread() {
    if (hwnd_ != 0) qv::PostMessage(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  HWND hwnd_ = 0;
};

void BM_SendMessageAcrossThreads(benchmark::State& state) {
  const WindowThread owner;
  if (owner.hwnd() == 0) {
    state.SkipWithError("the window was not created");
    return;
  }
  WPARAM value = 0;
  for (auto _ : state) {
    const LRESULT answer = qv::SendMessage(owner.hwnd(), kAddOne, value, 0);
    benchmark::DoNotOptimize(answer);
    if (answer != static_cast<LRESULT>(value + 1)) state.SkipWithError("wrong answer");
    ++value;
  }
}
BENCHMARK(BM_SendMessageAcrossThreads)->UseRealTime();

// The other thread answers each request with its value + 1.
class AnsweringThread {
 public:
  AnsweringThread() : thread_([this] { Answer(); }) {}
  ~AnsweringThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    requested_.notify_one();
    thread_.join();
  }

  WPARAM RoundTrip(WPARAM value) {
    std::unique_lock lock(mutex_);
    request_ = value;
    has_request_ = true;
    requested_.notify_one();
    answered_.wait(lock, [this] { return has_answer_; });
    has_answer_ = false;
    return answer_;
  }

 private:
  void Answer() {
    std::unique_lock lock(mutex_);
    for (;;) {
      requested_.wait(lock, [this] { return has_request_ || stop_; });
      if (stop_) return;
      has_request_ = false;
      answer_ = request_ + 1;
      has_answer_ = true;
      answered_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable requested_;
  std::condition_variable answered_;
  WPARAM request_ = 0;
  WPARAM answer_ = 0;
  bool has_request_ = false;
  bool has_answer_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the fields above exist
};

void BM_ConditionVariableRoundTrip(benchmark::State& state) {
  AnsweringThread other;
  WPARAM value = 0;
  for (auto _ : state) {
    const WPARAM answer = other.RoundTrip(value);
    benchmark::DoNotOptimize(answer);
    if (answer != value + 1) state.SkipWithError("wrong answer");
    ++value;
  }
}
BENCHMARK(BM_ConditionVariableRoundTrip)->UseRealTime();

QV_BENCHMARK_RATIO("SendMessage across threads", BM_SendMessageAcrossThreads,
                   BM_ConditionVariableRoundTrip);

}  // namespace
