// Mutex and MutexLock: mutual exclusion, and waiting on a condition_variable_any through the
// lock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/mutex.h"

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
    EXPECT_FALSE(mutex.try_lock());  // still held by this scope after the wait
  }
  producer.join();
  ASSERT_TRUE(mutex.try_lock());  // released at the end of the scope
  mutex.unlock();
}

}  // namespace
