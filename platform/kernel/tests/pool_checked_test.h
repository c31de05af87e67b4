#pragma once
// Fixture base for tests of kernel code: a test fails when it leaves pool blocks or shared pages
// behind, and
// failures it injects never reach the next test. Fixtures that override SetUp/TearDown call
// these first.

#include <gtest/gtest.h>

#include "platform/kernel/pool.h"
#include "platform/kernel/shared_pages.h"

// Pool memory is a shared mapping, so a child forked for a death test would write into the
// parent's pool (and its descriptors). The threadsafe style runs the child as a fresh process.
// Set at run time: gtest's own flag may not be constructed yet during static initialisation.
inline void runDeathTestsInAFreshProcess() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

class PoolCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runDeathTestsInAFreshProcess();
    start_ = pool_hooks::snapshot();
    sharedPagesMark_ = KiSharedPagesMark();
    markEndOfSetUp();
  }
  void TearDown() override {
    pool_hooks::clearFailures();
    EXPECT_EQ(pool_hooks::leakReport(start_), "") << "pool blocks the test left outstanding";
    EXPECT_EQ(KiSharedPagesAliveSince(sharedPagesMark_), 0u) << "shared pages the test left allocated";
  }

  // The checks below count what the test body allocated. A fixture whose SetUp allocates what
  // the body must not count (a started device's status block and its descriptor) calls this at
  // the end of its SetUp; the leak check at TearDown still counts everything.
  void markEndOfSetUp() {
    bodyStart_ = pool_hooks::snapshot();
    bodyMark_ = KiSharedPagesMark();
  }
  // Blocks with `tag` the test body allocated that are outstanding, and a check that none are.
  size_t blocksTaggedSinceSetUp(ULONG tag) const { return pool_hooks::outstandingSince(bodyStart_, tag).blocks; }
  void expectNoBlocksTagged(ULONG tag) {
    EXPECT_EQ(blocksTaggedSinceSetUp(tag), 0u) << "tag '" << pool_hooks::tagName(tag) << "'";
  }
  // Shared pages the test body allocated that are still allocated, and a check that none are.
  size_t sharedPagesMadeSinceStart() const { return KiSharedPagesAliveSince(bodyMark_); }
  void expectNoSharedPagesLeft() { EXPECT_EQ(sharedPagesMadeSinceStart(), 0u) << "shared pages left allocated"; }

 private:
  pool_hooks::Snapshot start_;
  pool_hooks::Snapshot bodyStart_;
  uint64_t sharedPagesMark_ = 0;
  uint64_t bodyMark_ = 0;
};
