/*
 * Exercises a page arena through a private 16-page instance per test: runs are allocated, released
 * in any order and coalesced, a reused run comes back zeroed, pages are reachable through the
 * backing file descriptor at their offset, the arena reports its own range, a run can be made
 * inaccessible and accessible again, and releases that do not match an allocation end in a bug
 * check.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "platform/kernel/arena.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

constexpr size_t kPage = NonPagedArena::kPageSize;

// A private arena, so the layout of runs does not depend on what other tests left in the shared one.
class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { runDeathTestsInAFreshProcess(); }

  // Sixteen pages, so the first test's runs of 3 + 5 + 2 + 6 fill it exactly and leave no page for
  // a further one-page request.
  NonPagedArena arena{16 * kPage};
  // The arena's lowest address; the tests expect the first run handed out to start here.
  uint8_t* base() const { return static_cast<uint8_t*>(arena.addressAt(0)); }
};

TEST_F(ArenaTest, FreedRunsCoalesceInAnyOrderUntilTheWholeArenaIsOneRunAgain) {
  void* a = arena.allocatePages(3);
  void* b = arena.allocatePages(5);
  void* c = arena.allocatePages(2);
  void* d = arena.allocatePages(6);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(arena.allocatePages(1), nullptr) << "arena is full";

  // Releasing c (pages 8 and 9) and then a (pages 0 to 2) leaves two holes that b still separates,
  // the larger of them 3 pages long.
  arena.releasePages(c, 2);
  arena.releasePages(a, 3);
  EXPECT_EQ(arena.allocatePages(4), nullptr) << "two separate holes of 3 and 2 pages";
  arena.releasePages(b, 5);  // joins both neighbours: 10 pages
  // The coalesced hole spans pages 0 to 9, so a 10-page request is satisfied from a's address.
  void* joined = arena.allocatePages(10);
  EXPECT_EQ(joined, a);
  arena.releasePages(joined, 10);
  arena.releasePages(d, 6);  // joins the run before it
  // The 10 free pages joined with d's 6 give all 16, starting at the base.
  void* whole = arena.allocatePages(16);
  EXPECT_EQ(whole, base());
  arena.releasePages(whole, 16);
}

TEST_F(ArenaTest, AReusedRunStartsZeroedAndIsSharedThroughTheMemfd) {
  auto* first = static_cast<uint8_t*>(arena.allocatePages(1));
  std::memset(first, 0x5A, kPage);
  const uint64_t offset = arena.offsetOf(first);
  EXPECT_EQ(arena.addressAt(offset), first);

  // A second, read-only shared mapping of the same file at the run's offset sees the 0x5A written
  // through the arena's own mapping.
  void* other = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, arena.fd(), static_cast<off_t>(offset));
  ASSERT_NE(other, MAP_FAILED);
  EXPECT_EQ(static_cast<uint8_t*>(other)[kPage - 1], 0x5A);
  munmap(other, kPage);

  arena.releasePages(first, 1);
  auto* again = static_cast<uint8_t*>(arena.allocatePages(1));
  // With the page free again, the next one-page request returns the same address, and its old
  // contents must not show through.
  ASSERT_EQ(again, first);
  EXPECT_EQ(again[0], 0);
  EXPECT_EQ(again[kPage - 1], 0);
  arena.releasePages(again, 1);
}

TEST_F(ArenaTest, KnowsItsOwnRange) {
  EXPECT_TRUE(arena.contains(base()));
  EXPECT_TRUE(arena.contains(base(), 16 * kPage));
  // One byte past the start, a 16-page range would end one byte beyond the arena.
  EXPECT_FALSE(arena.contains(base() + 1, 16 * kPage));
  EXPECT_FALSE(arena.contains(base() + 16 * kPage));
  int outside = 0;
  EXPECT_FALSE(arena.contains(&outside));
}

TEST_F(ArenaTest, AnInaccessibleRunFaultsAndKeepsItsContentsForWhenItIsAccessibleAgain) {
  auto* run = static_cast<uint8_t*>(arena.allocatePages(2));
  run[kPage + 7] = 0x5A;
  arena.setRunAccessible(run, 2, false);
  // The store through the inaccessible run is expected to kill the process; volatile stops the
  // write from being optimised away.
  EXPECT_DEATH(*static_cast<volatile uint8_t*>(run + kPage) = 1, "");
  arena.setRunAccessible(run, 2, true);
  EXPECT_EQ(run[kPage + 7], 0x5A);
  arena.releasePages(run, 2);
}

TEST_F(ArenaTest, ReleasingWhatWasNotAllocatedIsABugCheck) {
  void* run = arena.allocatePages(2);
  // Releasing one page of a two-page run, and releasing a page that was never allocated, must both
  // end in bug check 0x1A whose first parameter is 1.
  EXPECT_DEATH(arena.releasePages(run, 1), "BUG CHECK 0x0000001A .*\\(0x1, ");
  EXPECT_DEATH(arena.releasePages(base() + 8 * kPage, 1), "BUG CHECK 0x0000001A .*\\(0x1, ");
  arena.releasePages(run, 2);
}

}  // namespace
