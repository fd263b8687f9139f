// Window timers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/window.h>
#include "platform/timer.h"

namespace {

// Keeps the id of every WM_TIMER it receives, in order, and then passes the message on to CWnd.
// The tests read the list between pumps.
class TimerWindow : public CWnd {
 public:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_TIMER) fired.push_back(wParam);
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  std::vector<WPARAM> fired;
};

int Count(const std::vector<WPARAM>& fired, WPARAM id) {
  int n = 0;
  for (WPARAM f : fired)
    n += f == id ? 1 : 0;
  return n;
}

TEST(Timer, FiresEveryPeriodOnTheWindowThreadUntilKilled) {
  TimerWindow window;
  ASSERT_TRUE(window.CreateEx());
  ASSERT_EQ(qv::SetTimer(window.GetSafeHwnd(), 7, 20), 7u);
  ASSERT_EQ(qv::SetTimer(window.GetSafeHwnd(), 8, 1000), 8u);
  // In 300 ms a 20 ms timer could fire about 15 times; asking for 3 leaves room for a slow
  // machine. The 1000 ms timer is not due yet.
  qv::PumpMessages(300);
  EXPECT_GE(Count(window.fired, 7), 3);
  EXPECT_EQ(Count(window.fired, 8), 0);
  EXPECT_TRUE(qv::KillTimer(window.GetSafeHwnd(), 7));
  // A short pump before the count is taken, so that the longer one below is measured from a
  // settled state.
  qv::PumpMessages(20);
  const int afterKill = Count(window.fired, 7);
  qv::PumpMessages(200);
  EXPECT_EQ(Count(window.fired, 7), afterKill);
  EXPECT_FALSE(qv::KillTimer(window.GetSafeHwnd(), 7));
  EXPECT_TRUE(qv::KillTimer(window.GetSafeHwnd(), 8));
}

TEST(Timer, AKilledTimersQueuedMessageIsDropped) {
  TimerWindow window;
  ASSERT_TRUE(window.CreateEx());
  ASSERT_EQ(qv::SetTimer(window.GetSafeHwnd(), 3, 10), 3u);
  // Ten periods pass without pumping, so a tick is waiting in the queue when the timer is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // posted, not handled
  EXPECT_TRUE(qv::KillTimer(window.GetSafeHwnd(), 3));
  qv::PumpMessages(50);
  EXPECT_EQ(Count(window.fired, 3), 0);
}

TEST(Timer, RefusesNoWindowAndIdZero) {
  TimerWindow window;
  ASSERT_TRUE(window.CreateEx());
  EXPECT_EQ(qv::SetTimer(0, 1, 10), 0u);
  EXPECT_EQ(qv::SetTimer(window.GetSafeHwnd(), 0, 10), 0u);
  // The window is valid but has no timer with this id.
  EXPECT_FALSE(qv::KillTimer(window.GetSafeHwnd(), 1));
}

TEST(Timer, StopsWithItsWindow) {
  auto window = std::make_unique<TimerWindow>();
  ASSERT_TRUE(window->CreateEx());
  // The handle is copied because it is needed after the window object is gone.
  const HWND hwnd = window->GetSafeHwnd();
  ASSERT_EQ(qv::SetTimer(hwnd, 5, 10), 5u);
  window.reset();
  qv::PumpMessages(100);
  EXPECT_FALSE(qv::KillTimer(hwnd, 5));  // dropped once its window was gone
}

}  // namespace
