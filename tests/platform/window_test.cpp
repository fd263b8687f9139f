// Windows, message queues, events and threads.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/window.h>
#include "platform/sync.h"

namespace {

// Message numbers from WM_USER up are for private use, so these do not collide with WM_CREATE or
// WM_DESTROY, which are recorded too.
constexpr UINT kRecord = WM_USER + 1;
constexpr UINT kAdd = WM_USER + 2;

// Records every message it handles; answers kAdd with wParam + lParam.
class RecordingWindow : public CWnd {
 public:
  // Messages are recorded before they are answered, so even a refused WM_CREATE is in the list.
  // Returning -1 for it makes CreateEx fail.
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    {
      // The lock covers only the recording and is released before the answer is worked out.
      std::lock_guard lock(mutex);
      seen.push_back({msg, wParam});
    }
    if (msg == WM_CREATE) return refuse_create ? -1 : 0;
    if (msg == kAdd) return static_cast<LRESULT>(wParam) + lParam;
    return 0;
  }
  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<std::pair<UINT, WPARAM>> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }
  bool refuse_create = false;
  std::mutex mutex;
  std::vector<std::pair<UINT, WPARAM>> seen;
};

TEST(Window, PostedMessagesArriveInOrderOnTheOwnerThread) {
  RecordingWindow window;
  ASSERT_TRUE(window.CreateEx());
  std::thread poster([&] {
    for (WPARAM i = 0; i < 50; ++i)
      EXPECT_TRUE(qv::PostMessage(window.GetSafeHwnd(), kRecord, i, 0));
  });
  poster.join();
  EXPECT_TRUE(window.Seen().size() == 1);  // only WM_CREATE so far: posting does not deliver
  qv::PumpPendingMessages();
  auto seen = window.Seen();
  // WM_CREATE and the 50 posts make 51 entries, hence the offset of one in the comparison below.
  ASSERT_EQ(seen.size(), 51u);
  for (WPARAM i = 0; i < 50; ++i)
    EXPECT_EQ(seen[i + 1], std::make_pair(kRecord, i));
}

TEST(Window, SendOnTheOwnerThreadIsADirectCall) {
  RecordingWindow window;
  ASSERT_TRUE(window.CreateEx());
  // Nothing pumps messages here, so the answer 2 + 3 = 5 can only come from the window procedure
  // running inside this call.
  EXPECT_EQ(qv::SendMessage(window.GetSafeHwnd(), kAdd, 2, 3), 5);
}

TEST(Window, SendFromAnotherThreadWaitsForTheOwner) {
  RecordingWindow window;
  ASSERT_TRUE(window.CreateEx());
  // The value -1 means that no answer has come yet; 40 + 2 cannot be mistaken for it. The loop
  // below must pump, as the sender stays blocked until this thread handles its message.
  std::atomic<LRESULT> result{-1};
  std::thread sender([&] { result = qv::SendMessage(window.GetSafeHwnd(), kAdd, 40, 2); });
  while (result == -1)
    qv::PumpMessages(10);
  sender.join();
  EXPECT_EQ(result, 42);
}

TEST(Window, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  // Each thread owns a window and sends to the other's at the same moment; each must handle the
  // other's message while it waits for its own answer.
  RecordingWindow a_window;
  ASSERT_TRUE(a_window.CreateEx());
  std::atomic<HWND> b_hwnd{0};
  // Used in both directions: true starts the two senders together, and false later lets the second
  // thread leave its pump loop and destroy its window.
  std::atomic<bool> go{false};
  std::atomic<LRESULT> b_result{0};
  std::thread b([&] {
    RecordingWindow b_window;
    b_window.CreateEx();
    b_hwnd = b_window.GetSafeHwnd();
    while (!go)
      std::this_thread::yield();
    for (int i = 0; i < 100; ++i)
      b_result += qv::SendMessage(a_window.GetSafeHwnd(), kAdd, 1, 0);
    // Keep the window alive until A has finished sending to it.
    while (go)
      qv::PumpMessages(5);
  });
  // The second window exists only once its thread has published the handle; sending earlier would
  // address no window.
  while (b_hwnd == 0)
    std::this_thread::yield();
  go = true;
  LRESULT a_result = 0;
  for (int i = 0; i < 100; ++i)
    a_result += qv::SendMessage(b_hwnd, kAdd, 1, 0);
  // The other thread may still be inside a send to this window, so this one keeps pumping until
  // all 100 answers of 1 + 0 have been added up there.
  while (b_result < 100)
    qv::PumpMessages(5);
  go = false;
  b.join();
  EXPECT_EQ(a_result, 100);
  EXPECT_EQ(b_result, 100);
}

// Answers kAdd with wParam + lParam, after lParam microseconds of work; answers kEcho by
// sending kAdd to the window in wParam (the sender's own, whose thread waits for this answer).
class PeerWindow : public CWnd {
 public:
  static constexpr UINT kEcho = WM_USER + 3;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == kAdd) {
      if (lParam > 0) std::this_thread::sleep_for(std::chrono::microseconds(lParam));
      return static_cast<LRESULT>(wParam) + lParam;
    }
    if (msg == kEcho) return qv::SendMessage(static_cast<HWND>(wParam), kAdd, 1, lParam) + 1;
    return CWnd::WindowProc(msg, wParam, lParam);
  }
};

TEST(Window, SendersAnsweringEachOtherNeverDeadlockWhetherTheyWaitSpinningOrAsleep) {
  // Two threads send to each other's windows at once: quick answers (met while the sender still
  // spins), slow ones (the sender has gone to sleep), and answers that send back to the waiting
  // sender first. Each must handle the other's messages while it waits, in every phase.
  constexpr int kRounds = 3000;
  std::atomic<HWND> hwnds[2] = {0, 0};
  std::atomic<int> finished{0};
  std::atomic<long> wrong{0};
  const auto run = [&](int self) {
    PeerWindow window;
    window.CreateEx();
    hwnds[self] = window.GetSafeHwnd();
    while (hwnds[1 - self] == 0)
      std::this_thread::yield();
    const HWND mine = hwnds[self];
    const HWND other = hwnds[1 - self];
    for (int i = 0; i < kRounds; ++i) {
      const LPARAM work = i % 50 == 0 ? 200 : 0;  // now and then longer than any spin
      if (i % 3 == 0) {
        if (qv::SendMessage(other, PeerWindow::kEcho, mine, work) != 2 + work) ++wrong;
      } else if (qv::SendMessage(other, kAdd, static_cast<WPARAM>(i), work) != i + work) {
        ++wrong;
      }
    }
    ++finished;
    // The window stays until the other thread has sent its last message to it.
    while (finished < 2)
      qv::PumpMessages(1);
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Window, DestroyedWindowDropsMessagesAndReleasesSenders) {
  auto window = std::make_unique<RecordingWindow>();
  ASSERT_TRUE(window->CreateEx());
  const HWND hwnd = window->GetSafeHwnd();
  std::atomic<int> state{0};
  // A plain variable is enough because it is read only after the join.
  LRESULT blocked_result = -1;
  std::thread sender([&] {
    state = 1;
    blocked_result = qv::SendMessage(hwnd, kAdd, 1, 1);
    state = 2;
  });
  while (state == 0)
    std::this_thread::yield();
  // Give the sender time to queue its message, then destroy without pumping.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Now a blocked send and a plain post are both waiting; destroying the window must release the
  // first and discard the second.
  qv::PostMessage(hwnd, kRecord, 7, 0);
  window->DestroyWindow();
  sender.join();
  // A handled message would have answered 1 + 1 = 2, so 0 shows that the sender was released
  // without the window procedure running.
  EXPECT_EQ(blocked_result, 0);
  EXPECT_FALSE(qv::IsWindow(hwnd));
  EXPECT_EQ(qv::SendMessage(hwnd, kAdd, 1, 1), 0);
  EXPECT_FALSE(qv::PostMessage(hwnd, kRecord, 0, 0));
  qv::PumpPendingMessages();
  for (auto& [msg, w] : window->Seen())
    EXPECT_NE(msg, kRecord);
}

TEST(Window, RefusedCreationLeavesNoWindowAndHandlesAreNotReused) {
  RecordingWindow refused;
  refused.refuse_create = true;
  EXPECT_FALSE(refused.CreateEx());
  EXPECT_EQ(refused.GetSafeHwnd(), 0u);

  std::vector<HWND> handles;
  // Each window is destroyed at the end of its turn, which is when a handle could be given out
  // again. Strictly rising values show that none was.
  for (int i = 0; i < 5; ++i) {
    RecordingWindow w;
    ASSERT_TRUE(w.CreateEx());
    handles.push_back(w.GetSafeHwnd());
  }
  for (std::size_t i = 1; i < handles.size(); ++i)
    EXPECT_GT(handles[i], handles[i - 1]);
}

TEST(Window, DestroyingAParentDestroysItsChildrenFirst) {
  RecordingWindow parent;
  RecordingWindow child;
  ASSERT_TRUE(parent.CreateEx());
  ASSERT_TRUE(child.CreateEx(&parent));
  // Saved beforehand, because the child's own handle reads 0 after the parent is destroyed.
  const HWND child_hwnd = child.GetSafeHwnd();
  parent.DestroyWindow();
  EXPECT_FALSE(qv::IsWindow(child_hwnd));
  EXPECT_EQ(child.GetSafeHwnd(), 0u);
  EXPECT_EQ(child.Seen().back().first, WM_DESTROY);
}

TEST(Window, DescriptorWakesAForeignPollAndQuitEndsTheLoop) {
  RecordingWindow window;
  ASSERT_TRUE(window.CreateEx());
  const int fd = qv::MessageQueueFd();
  // Empties the queue first, so that the polls react only to what is posted later.
  qv::PumpPendingMessages();
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing waiting

  std::thread poster([&] { qv::PostMessage(window.GetSafeHwnd(), kRecord, 1, 0); });
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  poster.join();
  // Exactly one message was posted. Handling it must also make the descriptor unreadable again, or
  // a foreign poll loop would spin.
  EXPECT_EQ(qv::PumpPendingMessages(), 1);
  p.revents = 0;
  EXPECT_EQ(poll(&p, 1, 0), 0);

  std::thread quitter([&] { qv::PostMessage(window.GetSafeHwnd(), kRecord, 2, 0); });
  // Joining first makes sure the post is queued before the quit request; the loop must still
  // deliver it before it returns 7.
  quitter.join();
  qv::PostQuitMessage(7);
  EXPECT_EQ(qv::RunMessageLoop(), 7);
  EXPECT_EQ(window.Seen().back(), std::make_pair(kRecord, WPARAM{2}));
}

TEST(Sync, SuspendedThreadRunsOnlyAfterResume) {
  // Static because a lambda without captures, as needed for a function pointer, can still reach
  // it. The value is set again on entry in case the test is repeated in the same process.
  static std::atomic<int> runs;
  runs = 0;
  HANDLE thread = qv::CreateThread(
      [](void* p) -> DWORD {
        ++runs;
        return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p));
      },
      reinterpret_cast<void*>(std::uintptr_t{9}), CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  // The 50 ms give a thread that wrongly started at once the time to show itself in the counter.
  EXPECT_EQ(qv::WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  EXPECT_EQ(runs, 0);
  qv::ResumeThread(thread);
  EXPECT_EQ(qv::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  // The exit code is read after the wait, when the thread has ended; 9 went in as the pointer
  // argument and comes back as the return value.
  DWORD code = 0;
  EXPECT_TRUE(qv::GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(runs, 1);
  qv::CloseHandle(thread);
}

TEST(Sync, ManualAndAutoResetEvents) {
  HANDLE manual = qv::CreateEvent(TRUE, FALSE);
  EXPECT_EQ(qv::WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qv::SetEvent(manual);
  });
  EXPECT_EQ(qv::WaitForSingleObject(manual, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(qv::WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays signalled
  setter.join();
  qv::ResetEvent(manual);
  EXPECT_EQ(qv::WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
  qv::CloseHandle(manual);

  // Created already signalled, so the first wait succeeds without any SetEvent.
  HANDLE automatic = qv::CreateEvent(FALSE, TRUE);
  EXPECT_EQ(qv::WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(qv::WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // reset by the first waiter
  qv::CloseHandle(automatic);
}

TEST(Sync, WaitHandlingSentMessagesLetsAWorkerNotifyTheWaitingOwner) {
  // The owner waits for a worker that is inside a SendMessage to the owner's window: the wait
  // must handle that message or both hang.
  static RecordingWindow* owner;
  RecordingWindow window;
  ASSERT_TRUE(window.CreateEx());
  // Set before the worker is created, because the worker reads the pointer as soon as it runs.
  owner = &window;
  HANDLE worker = qv::CreateThread(
      [](void*) -> DWORD {
        return static_cast<DWORD>(qv::SendMessage(owner->GetSafeHwnd(), kAdd, 20, 1));
      },
      nullptr, 0);
  // The time limit turns a hang into a failed expectation. The exit code 20 + 1 = 21 then shows
  // that the message was really answered during the wait.
  EXPECT_EQ(qv::WaitHandlingSentMessages(worker, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  qv::GetExitCodeThread(worker, &code);
  EXPECT_EQ(code, 21u);
  qv::CloseHandle(worker);
}

}  // namespace
