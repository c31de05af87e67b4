#pragma once
// Fixture base for tests of kernel code: a test fails when it leaves pool blocks behind, and
// failures it injects never reach the next test. Fixtures that override SetUp/TearDown call
// these first.

#include <gtest/gtest.h>

#include "platform/kernel/pool.h"

// Pool memory is a shared mapping, so a child forked for a death test would write into the
// parent's pool (and its descriptors). The threadsafe style runs the child as a fresh process.
// Set at run time: gtest's own flag may not be constructed yet during static initialisation.
inline void runDeathTestsInAFreshProcess() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

class PoolCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runDeathTestsInAFreshProcess();
    start_ = pool_hooks::snapshot();
  }
  void TearDown() override {
    pool_hooks::clearFailures();
    EXPECT_EQ(pool_hooks::leakReport(start_), "") << "pool blocks the test left outstanding";
  }

  // Fails the test now when blocks with `tag` allocated during the test are outstanding.
  void expectNoBlocksTagged(ULONG tag) {
    EXPECT_EQ(pool_hooks::outstandingSince(start_, tag).blocks, 0u) << "tag '" << pool_hooks::tagName(tag) << "'";
  }

 private:
  pool_hooks::Snapshot start_;
};
