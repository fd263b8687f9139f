// The wait on several kernel objects: which one is reported, whose signal is taken, and a
// wake-up from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sync.h"

namespace {

using namespace std::chrono_literals;

// The tests here use one manual-reset and one auto-reset event, both created unsignalled, so a
// test knows which signals exist; the destructor closes both handles.
struct Events {
  HANDLE manual = qv::CreateEvent(TRUE, FALSE);
  HANDLE automatic = qv::CreateEvent(FALSE, FALSE);
  ~Events() {
    qv::CloseHandle(manual);
    qv::CloseHandle(automatic);
  }
};

TEST(WaitForMultipleObjects, ReportsTheLowestSignalledAndTakesOnlyItsSignal) {
  Events e;
  const HANDLE both[] = {e.manual, e.automatic};
  EXPECT_EQ(qv::WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  qv::SetEvent(e.automatic);
  qv::SetEvent(e.manual);
  // The automatic event at index 1 was set first, yet index 0 is reported: array order decides,
  // not signalling order.
  EXPECT_EQ(qv::WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  // The auto-reset event was not the one returned: it still holds its signal.
  EXPECT_EQ(qv::WaitForSingleObject(e.automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(qv::WaitForSingleObject(e.automatic, 0), WAIT_TIMEOUT);
  // A manual-reset event keeps its signal through waits, so without this reset index 0 would win
  // again and index 1 could not be observed.
  qv::ResetEvent(e.manual);
  qv::SetEvent(e.automatic);
  EXPECT_EQ(qv::WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(qv::WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, WakesWhenAnotherThreadSignalsAndTimesOutOtherwise) {
  Events e;
  const HANDLE both[] = {e.manual, e.automatic};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qv::WaitForMultipleObjects(2, both, FALSE, 50), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // The sleep lets the main thread block first. If the event were set earlier it would hold its
  // signal, so the result does not depend on the timing.
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    qv::SetEvent(e.automatic);
  });
  EXPECT_EQ(qv::WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  signaller.join();
}

TEST(WaitForMultipleObjects, RefusesWhatItCannotWaitFor) {
  Events e;
  const HANDLE withNull[] = {e.manual, nullptr};
  const HANDLE both[] = {e.manual, e.automatic};
  // With index 0 ready, the null entry at index 1 must still make the call fail.
  qv::SetEvent(e.manual);
  EXPECT_EQ(qv::WaitForMultipleObjects(2, withNull, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(qv::WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(qv::WaitForMultipleObjects(2, both, TRUE, 0), WAIT_FAILED);  // waiting for all
}

}  // namespace
