/*
 * Tests the kernel mutex: holders exclude each other across threads, the owner may acquire again
 * recursively, other threads get the mutex only after the owner's last release, and misuse ends in
 * a bug check. MutexTest initializes one KMUTEX per test. Its acquire helper waits in kernel mode,
 * either without a limit or with the given timeout, where a zero timeout only polls.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/mutex.h"
#include "platform/kernel/spinlock.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

class MutexTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    KeInitializeMutex(&mutex_, 0);
  }
  NTSTATUS acquire(LARGE_INTEGER* timeout = nullptr) {
    return KeWaitForMutexObject(&mutex_, Executive, KernelMode, 0, timeout);
  }
  KMUTEX mutex_;
};

// Each thread reads the counter, yields to invite another thread in, and writes back the read
// value plus one. Four threads of 5000 rounds must reach 20000, or some holders overlapped.
TEST_F(MutexTest, HoldersNeverOverlap) {
  // A plain counter: an increment lost to an overlap shows in the total.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(acquire(), STATUS_SUCCESS);
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        KeReleaseMutex(&mutex_, 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 5000);
  // State 1 means no holder remains after every acquisition was released.
  EXPECT_EQ(KeReadStateMutex(&mutex_), 1);
}

TEST_F(MutexTest, TheOwnerReacquiresAndOthersOnlyGetItAfterTheLastRelease) {
  LARGE_INTEGER poll{};
  poll.QuadPart = 0;
  ASSERT_EQ(acquire(), STATUS_SUCCESS);
  ASSERT_EQ(acquire(&poll), STATUS_SUCCESS);
  // Two acquisitions by the owner take the state from 1 to -1.
  EXPECT_EQ(KeReadStateMutex(&mutex_), -1);

  NTSTATUS other = STATUS_SUCCESS;
  // A zero timeout polls, so another thread returns STATUS_TIMEOUT instead of blocking while the
  // mutex is held.
  std::thread([&] { other = acquire(&poll); }).join();
  EXPECT_EQ(other, STATUS_TIMEOUT);

  // The release returns the state before it: -1 with two holds, and 0 from the second release
  // below.
  EXPECT_EQ(KeReleaseMutex(&mutex_, 0), -1);
  std::thread([&] { other = acquire(&poll); }).join();
  EXPECT_EQ(other, STATUS_TIMEOUT) << "one acquisition is still held";

  EXPECT_EQ(KeReleaseMutex(&mutex_, 0), 0);
  std::thread([&] {
    other = acquire(&poll);
    if (other == STATUS_SUCCESS) KeReleaseMutex(&mutex_, 0);
  }).join();
  EXPECT_EQ(other, STATUS_SUCCESS);
}

TEST_F(MutexTest, MisuseIsABugCheck) {
  // The first case releases a mutex nobody holds; the second has a thread other than the owner
  // release it.
  EXPECT_DEATH(KeReleaseMutex(&mutex_, 0), "BUG CHECK 0x0000DC02");
  EXPECT_DEATH(
      {
        ASSERT_EQ(acquire(), STATUS_SUCCESS);
        std::thread([&] { KeReleaseMutex(&mutex_, 0); }).join();
      },
      "BUG CHECK 0x0000DC02");
  LARGE_INTEGER relative{};
  // A negative timeout is relative, here 10000 units; the test expects this kind of wait to be
  // refused with a bug check.
  relative.QuadPart = -10000;
  EXPECT_DEATH(acquire(&relative), "BUG CHECK 0x0000DC02");
  // Waiting while a spin lock is held, at raised level, must report the level check instead of
  // blocking.
  EXPECT_DEATH(
      {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        acquire();
      },
      "IRQL_NOT_LESS_OR_EQUAL");
}

}  // namespace
