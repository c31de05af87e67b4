/*
 * Tests IRQL rules and spin locks. SetUp makes every death test here start in a fresh process. The
 * cases cover PAGED_CODE, which is allowed up to APC_LEVEL; raises and lowers only in their own
 * direction; a spin lock that raises to dispatch and restores the caller's level; mutual exclusion
 * between two threads; and bug checks for spin lock misuse.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel/irql.h"
#include "platform/kernel/spinlock.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

class IrqlTest : public ::testing::Test {
 protected:
  void SetUp() override { runDeathTestsInAFreshProcess(); }
};

TEST_F(IrqlTest, PageableCodeAboveApcLevelIsABugCheck) {
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  PAGED_CODE();  // a fast mutex holder may still call pageable code
  KeLowerIrql(old);

  EXPECT_DEATH(
      {
        KeRaiseIrqlToDpcLevel();
        PAGED_CODE();
      },
      "pageable code at .*irql_test.cpp:[0-9]+ reached at level 2(.|\n)*IRQL_NOT_LESS_OR_EQUAL");
}

TEST_F(IrqlTest, LevelsMoveOnlyTheAllowedWay) {
  // Raising to a level below the current one bug checks with IRQL_NOT_GREATER_OR_EQUAL.
  EXPECT_DEATH(
      {
        KeRaiseIrqlToDpcLevel();
        KIRQL old;
        KeRaiseIrql(PASSIVE_LEVEL, &old);
      },
      "IRQL_NOT_GREATER_OR_EQUAL");
  // Lowering from PASSIVE_LEVEL to DISPATCH_LEVEL is really a raise and bug checks with
  // IRQL_NOT_LESS_OR_EQUAL.
  EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL), "IRQL_NOT_LESS_OR_EQUAL");
}

TEST_F(IrqlTest, SpinLockRaisesToDispatchAndRestoresTheCallersLevel) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // The loop includes DISPATCH_LEVEL itself, where acquiring keeps the level and releasing
  // restores it.
  for (KIRQL start : {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL}) {
    KIRQL entry;
    // Raising to the level the thread is already at is allowed, which the PASSIVE_LEVEL pass
    // relies on.
    KeRaiseIrql(start, &entry);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(old, start);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), start);
    KeLowerIrql(entry);
  }
}

TEST_F(IrqlTest, SpinLockExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // deliberately not atomic: only the lock protects it
  auto work = [&] {
    for (int i = 0; i < 100000; ++i) {
      KIRQL old;
      KeAcquireSpinLock(&lock, &old);
      // The read and the write are separate steps, so without exclusion the two threads would lose
      // increments.
      long seen = counter;
      counter = seen + 1;
      KeReleaseSpinLock(&lock, old);
    }
  };
  std::thread other(work);
  work();
  other.join();
  // Two threads with 100000 increments each give 200000 only if no increment was lost.
  EXPECT_EQ(counter, 200000);
}

TEST_F(IrqlTest, SpinLockMisuseIsABugCheck) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // Acquiring a lock that this thread already holds bug checks.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeAcquireSpinLockAtDpcLevel(&lock);
      },
      "SPIN_LOCK_ALREADY_OWNED");
  // Releasing a lock that nobody acquired bug checks.
  EXPECT_DEATH(
      {
        KeRaiseIrqlToDpcLevel();
        KeReleaseSpinLockFromDpcLevel(&lock);
      },
      "SPIN_LOCK_NOT_OWNED");
  // The at-DPC-level acquire called at PASSIVE_LEVEL bug checks on the level before it looks at
  // the lock.
  EXPECT_DEATH(KeAcquireSpinLockAtDpcLevel(&lock), "IRQL_NOT_GREATER_OR_EQUAL");
}

}  // namespace
