/*
 * Tests the remove lock: a removal begun while a request still holds the lock refuses new
 * acquisitions at once, but waits for that holder before returning. Releasing more often than the
 * lock was acquired ends the process with REMOVE_LOCK_MISUSE. SetUp gives each test a freshly
 * initialized lock.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel/remove_lock.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

class RemoveLockTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    IoInitializeRemoveLock(&lock_, 0, 0, 0);
  }
  IO_REMOVE_LOCK lock_;
};

TEST_F(RemoveLockTest, RemovalWaitsForTheLastHolderThenRefusesNewcomers) {
  ASSERT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_SUCCESS);  // a request in progress
  ASSERT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_SUCCESS);  // the removal request itself
  std::atomic<bool> removed{false};

  std::thread remover([&] {
    IoReleaseRemoveLockAndWait(&lock_, nullptr);
    removed = true;
  });
  while (__atomic_load_n(&lock_.removed, __ATOMIC_SEQ_CST) == 0) std::this_thread::yield();
  EXPECT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_DELETE_PENDING) << "removal has begun";
  EXPECT_FALSE(removed.load()) << "a request still holds the lock";

  // Drops the in-progress request's hold, which lets the remover's wait return.
  IoReleaseRemoveLock(&lock_, nullptr);
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_DELETE_PENDING);
}

TEST_F(RemoveLockTest, ReleasingMoreThanWasAcquiredIsABugCheck) {
  EXPECT_DEATH(
      {
        ASSERT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_SUCCESS);
        IoReleaseRemoveLock(&lock_, nullptr);
        IoReleaseRemoveLock(&lock_, nullptr);
      },
      "REMOVE_LOCK_MISUSE");
  // The death block ran in a child process, so this lock is still fresh, and waiting here with
  // nothing acquired is itself an unmatched release.
  EXPECT_DEATH(IoReleaseRemoveLockAndWait(&lock_, nullptr), "REMOVE_LOCK_MISUSE");
}

}  // namespace
