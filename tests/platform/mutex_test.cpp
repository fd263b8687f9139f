// Mutex and MutexLock: mutual exclusion, and waiting on a condition_variable_any through the
// lock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/mutex.h>

namespace {

TEST(Mutex, ExcludesConcurrentHolders) {
  Mutex mutex;
  long counter = 0;  // guarded by mutex
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        MutexLock lock(mutex);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  MutexLock lock(mutex);
  EXPECT_EQ(counter, 4 * 20000);
}

// True when another thread can take the mutex now (try_lock from the holder itself is not allowed).
bool FreeForAnotherThread(Mutex& mutex) {
  bool taken = false;
  std::thread([&] {
    if (mutex.try_lock()) {
      mutex.unlock();
      taken = true;
    }
  }).join();
  return taken;
}

TEST(MutexLock, WaitsOnAConditionVariableAndHoldsTheMutexAgainAfter) {
  Mutex mutex;
  std::condition_variable_any changed;
  bool ready = false;  // guarded by mutex
  std::thread producer([&] {
    MutexLock lock(mutex);
    ready = true;
    changed.notify_all();
  });
  {
    MutexLock lock(mutex);
    changed.wait(lock, [&] { return ready; });
    EXPECT_TRUE(ready);
    EXPECT_FALSE(FreeForAnotherThread(mutex));  // held again after the wait
  }
  producer.join();
  EXPECT_TRUE(FreeForAnotherThread(mutex));  // released at the end of the scope
}

}  // namespace
