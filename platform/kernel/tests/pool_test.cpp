/*
 * Exercises the kernel pool allocator through ExAllocatePoolWithTag and ExFreePool(WithTag), using
 * the pool_hooks interface to see into its bookkeeping: per-tag usage, snapshots and leak reports,
 * injected allocation failures, and the cache of freed runs with its high-water mark. Every test
 * runs on PoolCheckedTest, so each must free whatever it allocates, and any failures it injects
 * are cleared at TearDown. The tests pin down layout rules: every block starts on a page boundary
 * and owns whole pages of its own, and a reused run reads like fresh pages. A table of misuses
 * drives death tests, each of which expects one bug check whose first parameter tells the cases
 * apart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/kernel/arena.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

// Tags are built from four characters, and leakReport prints them back by name, as in 'TstA'
// below.
constexpr ULONG kTagA = KiPoolTag("TstA");
constexpr ULONG kTagB = KiPoolTag("TstB");
// Run lengths throughout are the requested bytes rounded up to whole pages, (bytes + kPage - 1) /
// kPage * kPage; with 4096-byte pages, 4097 bytes take a run of 8192.
constexpr size_t kPage = NonPagedArena::kPageSize;

using PoolTest = PoolCheckedTest;

TEST_F(PoolTest, CountsOutstandingBlocksPerTagAndReportsWhatATestLeaves) {
  // The snapshot decides which blocks count as this test's, and totalBefore lets the whole-pool
  // count be compared without knowing what the fixture already holds.
  const pool_hooks::Snapshot before = pool_hooks::snapshot();
  const pool_hooks::Usage totalBefore = pool_hooks::outstanding();
  void* small = ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA);
  void* large = ExAllocatePoolWithTag(NonPagedPool, 5000, kTagA);
  void* other = ExAllocatePoolWithTag(PagedPool, 8, kTagB);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(other, nullptr);

  // Usage compares as {blocks, bytes}, and bytes are the requested sizes, not the page runs: 60 +
  // 5000 = 5060 for the two TstA blocks, even though they came from two pool types.
  EXPECT_EQ(pool_hooks::outstanding(kTagA), (pool_hooks::Usage{2, 5060}));
  EXPECT_EQ(pool_hooks::outstanding(kTagB), (pool_hooks::Usage{1, 8}));
  EXPECT_EQ(pool_hooks::outstanding().blocks, totalBefore.blocks + 3);
  // There is one line per tag that has outstanding blocks, and a count of one is written as "1
  // block".
  EXPECT_EQ(pool_hooks::leakReport(before), "'TstA': 2 blocks, 5060 bytes\n'TstB': 1 block, 8 bytes\n");

  ExFreePoolWithTag(large, kTagA);
  // ExFreePool names no tag, yet the block's own tag is still the one its usage is taken from.
  ExFreePool(other);
  EXPECT_EQ(pool_hooks::leakReport(before), "'TstA': 1 block, 60 bytes\n");
  ExFreePoolWithTag(small, kTagA);
  EXPECT_EQ(pool_hooks::leakReport(before), "");
  // Once every block is freed the totals match the starting ones exactly, byte count included.
  EXPECT_EQ(pool_hooks::outstanding(), totalBefore);
  expectNoBlocksTagged(kTagA);
}

// A block allocated before the snapshot stays out of both the report and outstandingSince, even
// though it is still live when they are taken.
TEST_F(PoolTest, LeakReportIgnoresBlocksOlderThanTheSnapshot) {
  void* older = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagA);
  const pool_hooks::Snapshot since = pool_hooks::snapshot();
  EXPECT_EQ(pool_hooks::leakReport(since), "");
  EXPECT_EQ(pool_hooks::outstandingSince(since, kTagA).blocks, 0u);
  // It must still be freed here, or the fixture's TearDown check, which counts from its own
  // earlier snapshot, would report it.
  ExFreePoolWithTag(older, kTagA);
}

TEST_F(PoolTest, InjectedFailuresHitTheNthAllocationOnceEveryAllocationOfATagOrEveryAllocation) {
  // refusedAllocations is cumulative, so the test measures a difference from this value.
  const uint64_t refusedBefore = pool_hooks::refusedAllocations();
  // Counting from 1, only the third allocation after this call is refused; the fourth succeeds, so
  // the injection fires once.
  pool_hooks::failNthAllocation(3);
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA));
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_NE(blocks[3], nullptr);
  // The refused slot is null and is skipped, so only the three granted blocks are freed.
  for (void* block : blocks) {
    if (block != nullptr) ExFreePoolWithTag(block, kTagA);
  }

  // failTag refuses every allocation of this tag until it is cleared (two in a row here), while an
  // allocation with another tag still goes through.
  pool_hooks::failTag(kTagA);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA), nullptr);
  void* untouched = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagB);
  EXPECT_NE(untouched, nullptr);
  ExFreePoolWithTag(untouched, kTagB);

  pool_hooks::clearFailures();
  void* again = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA);
  EXPECT_NE(again, nullptr);
  ExFreePoolWithTag(again, kTagA);

  // failAllAllocations refuses regardless of tag, pool type or size.
  pool_hooks::failAllAllocations();
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 4096, kTagB), nullptr);
  pool_hooks::clearFailures();
  void* afterAll = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagB);
  EXPECT_NE(afterAll, nullptr);
  ExFreePoolWithTag(afterAll, kTagB);
  // Five refusals in all: one from the nth-allocation failure, two from the tag failure and two
  // from failing every allocation.
  EXPECT_EQ(pool_hooks::refusedAllocations() - refusedBefore, 5u);
}

// A zero-byte request returns null instead of a block, and the fixture's leak check confirms
// nothing was left.
TEST_F(PoolTest, ZeroBytesGiveNoBlock) { EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTagA), nullptr); }

// A small block mapped into a user process exposes its pages: nothing else may live there.
TEST_F(PoolTest, EveryBlockOwnsWholePagesOfItsOwn) {
  // The half-open run [start, end) of whole pages that a block owns.
  struct Range {
    uintptr_t start;
    uintptr_t end;
  };
  std::vector<void*> blocks;
  std::vector<Range> ranges;
  // Sizes just below, at and above a page boundary, repeated small sizes that a packing allocator
  // would place side by side, and a run of several pages.
  for (size_t bytes : {60, 1, 4096, 4097, 60, 12000, 8}) {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagA);
    ASSERT_NE(block, nullptr);
    const auto start = reinterpret_cast<uintptr_t>(block);
    EXPECT_EQ(start % kPage, 0u) << bytes;
    // With 4096-byte pages, 4097 bytes own [start, start + 8192).
    const uintptr_t end = start + (bytes + kPage - 1) / kPage * kPage;
    // Two half-open runs are disjoint when one ends at or before the point where the other starts.
    for (const Range& range : ranges) EXPECT_TRUE(end <= range.start || start >= range.end) << bytes;
    blocks.push_back(block);
    ranges.push_back({start, end});
  }
  for (void* block : blocks) ExFreePoolWithTag(block, kTagA);
}

TEST_F(PoolTest, FreshBlocksAreNotZeroed) {
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA));
  ASSERT_NE(block, nullptr);
  // A fresh block's first and last requested bytes hold 0xA5, not zero.
  EXPECT_EQ(block[0], 0xA5);
  EXPECT_EQ(block[59], 0xA5);
  ExFreePoolWithTag(block, kTagA);
}

// A freed run is kept for the next block of its page count: that block starts as a fresh one,
// its requested bytes 0xA5 and the rest of its pages zero, whatever the former owner (or a user
// process that had the pages mapped) wrote anywhere in them.
TEST_F(PoolTest, AReusedRunLooksLikeFreshPages) {
  struct Reuse {
    size_t formerBytes;
    size_t bytes;
  };
  // In each row the second request needs the same page count as the first (with 4096-byte pages,
  // 4096 and 120 take one page and 8192 and 4097 take two), so it can take the freed run.
  for (const Reuse& row : {Reuse{4096, 120}, Reuse{120, 4096}, Reuse{8192, 4097}, Reuse{60, 1}}) {
    SCOPED_TRACE(testing::Message() << row.formerBytes << " then " << row.bytes);
    const size_t runBytes = (row.bytes + kPage - 1) / kPage * kPage;
    auto* former = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, row.formerBytes, kTagA));
    ASSERT_NE(former, nullptr);
    // Writing over the whole run, past the requested bytes, shows that the tail is cleared as well
    // as the head refilled; runBytes of the new size equals the former block's run.
    std::memset(former, 0x3C, runBytes);
    ExFreePoolWithTag(former, kTagA);
    // Where freed pages fault, this read would crash, so it runs only in builds where a freed run
    // stays readable.
    if (!pool_hooks::freedBlocksFault()) {
      EXPECT_EQ(former[runBytes - 1], 0) << "a freed block reads zero";
    }

    auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, row.bytes, kTagA));
    // The run freed just before is the one handed back for a request of the same length.
    ASSERT_EQ(block, former) << "the most recently freed run of the same length comes back first";
    // The expected image is the requested bytes set to 0xA5 and the rest of the run zero.
    std::vector<uint8_t> expected(runBytes, 0);
    std::memset(expected.data(), 0xA5, row.bytes);
    EXPECT_EQ(std::memcmp(block, expected.data(), runBytes), 0);
    ExFreePoolWithTag(block, kTagA);
  }
}

// Blocks of many sizes come and go; each live block fills its whole pages with its own byte, so
// a run handed out twice, or one too short for its block, shows as a neighbour's byte.
TEST_F(PoolTest, ReusedRunsNeverOverlapALiveBlock) {
  // A live block, the length of its whole run, and the byte it was filled with.
  struct Live {
    uint8_t* block;
    size_t runBytes;
    uint8_t fill;
  };
  const size_t sizes[] = {1, 120, 4096, 4097, 8192, 12000, 20000};
  // A fixed seed gives the same interleaving of allocations and frees on every run.
  std::mt19937 random(7);
  std::vector<Live> live;
  const auto checkAll = [&] {
    for (const Live& entry : live) {
      // Samples every 512th byte plus the last byte of each run, so a page shared with another
      // block shows the other block's fill.
      for (size_t i = 0; i < entry.runBytes; i += 512) ASSERT_EQ(entry.block[i], entry.fill) << i;
      ASSERT_EQ(entry.block[entry.runBytes - 1], entry.fill);
    }
  };
  for (int step = 0; step < 400; ++step) {
    // When blocks are live, about half the steps free a random one; the remaining steps allocate.
    if (!live.empty() && random() % 2 == 0) {
      const size_t victim = random() % live.size();
      ExFreePoolWithTag(live[victim].block, kTagA);
      live.erase(live.begin() + static_cast<long>(victim));
      continue;
    }
    const size_t bytes = sizes[random() % std::size(sizes)];
    auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagA));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % kPage, 0u);
    // Fill bytes run from 1 to 250 and are never zero, so a reused run that came back zeroed under
    // a live block would also be caught.
    const Live entry{block, (bytes + kPage - 1) / kPage * kPage, static_cast<uint8_t>(step % 250 + 1)};
    std::memset(block, entry.fill, entry.runBytes);
    live.push_back(entry);
    // A check runs every 50 steps, and the one after the loop covers whatever came after the last
    // of them.
    if (step % 50 == 0) checkAll();
  }
  checkAll();
  for (const Live& entry : live) ExFreePoolWithTag(entry.block, kTagA);
}

// Memory the arena holds for the pool, as the system counts it.
size_t arenaResidentBytes() {
  struct stat status {};
  // st_blocks counts 512-byte units of storage actually held by the arena's file, so this measures
  // memory that is resident, not the size of the mapping.
  EXPECT_EQ(fstat(KiNonPagedArena().fd(), &status), 0);
  return static_cast<size_t>(status.st_blocks) * 512;
}

TEST_F(PoolTest, TheCacheGivesMemoryBackPastItsMark) {
  constexpr size_t kMark = pool_hooks::kCacheHighWaterPages;
  constexpr size_t kPast = 64;
  std::vector<void*> blocks;
  // Each block takes one page and is written across so that its page is backed, until kMark +
  // kPast pages are live.
  for (size_t i = 0; i < kMark + kPast; ++i) {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, kPage, kTagA);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x3C, kPage);
    blocks.push_back(block);
  }
  const size_t residentWhileLive = arenaResidentBytes();
  // Freeing them all offers more runs to the cache than its mark allows.
  for (void* block : blocks) ExFreePoolWithTag(block, kTagA);

  const pool_hooks::CacheUsage cache = pool_hooks::cached();
  // After trimming, the cache holds between half its mark and its mark.
  EXPECT_LE(cache.pages, kMark);
  EXPECT_GE(cache.pages, kMark / 2) << "the cache keeps runs below its mark";
  // At least the kPast pages past the mark were given back, so the arena's resident size falls by
  // at least that much.
  EXPECT_LE(arenaResidentBytes() + kPast * kPage, residentWhileLive) << "the runs past the mark went back";

  // What went back is an ordinary arena run again: the next blocks get pages as before.
  for (void*& block : blocks) {
    block = ExAllocatePoolWithTag(NonPagedPoolNx, kPage, kTagA);
    ASSERT_NE(block, nullptr);
    // Pages that went back to the arena come out again as fresh blocks, filled with 0xA5.
    EXPECT_EQ(*static_cast<uint8_t*>(block), 0xA5);
  }
  for (void* block : blocks) ExFreePoolWithTag(block, kTagA);
}

// One bad call, the death-test pattern for the bug check it must raise, and whether the case
// applies only in builds where freed blocks fault.
struct Misuse {
  const char* name;
  void (*misuse)();
  const char* bugCheck;
  bool onlyWhenFreedBlocksFault = false;
};

// Every pattern names the same bug check code and tells the cases apart by its first parameter: 1
// for a tag mismatch, 2 for a pointer that is not a live block's start, 3 for memory outside the
// pool, and 4 for a pool type that the current IRQL does not allow.
const Misuse kMisuses[] = {
    {"wrong tag", [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA), kTagB); },
     "BUG CHECK 0x000000C2 .*\\(0x1, "},
    {"double free",
     [] {
       void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA);
       ExFreePoolWithTag(block, kTagA);
       ExFreePoolWithTag(block, kTagA);
     },
     "BUG CHECK 0x000000C2 .*\\(0x2, "},
    {"double free of a reused run",
     [] {
       void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA);
       ExFreePoolWithTag(block, kTagA);
       void* again = ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA);
       // The second free can only hit a block that was freed after being reused if the same run
       // came back.
       if (again != block) return;  // no bug check: the death test fails
       ExFreePoolWithTag(again, kTagA);
       ExFreePoolWithTag(again, kTagA);
     },
     "BUG CHECK 0x000000C2 .*\\(0x2, "},
    {"interior pointer",
     [] {
       auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA));
       // An address sixteen bytes into a live block is not the start of any block, so it is
       // reported as a double free is.
       ExFreePoolWithTag(block + 16, kTagA);
     },
     "BUG CHECK 0x000000C2 .*\\(0x2, "},
    {"foreign pointer",
     [] {
       // A static variable lies outside the pool's memory.
       static int notPool;
       ExFreePoolWithTag(&notPool, kTagA);
     },
     "BUG CHECK 0x000000C2 .*\\(0x3, "},
    {"non-paged above dispatch level",
     [] {
       KIRQL old;
       // Non-paged pool is refused above DISPATCH_LEVEL, while paged pool is refused already at
       // DISPATCH_LEVEL; the IRQL is never lowered again, because the child process dies.
       KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
       ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA);
     },
     "BUG CHECK 0x000000C2 .*\\(0x4, "},
    {"paged at dispatch level",
     [] {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       ExAllocatePoolWithTag(PagedPool, 60, kTagA);
     },
     "BUG CHECK 0x000000C2 .*\\(0x4, "},
    // Checked builds keep freed pages inaccessible, so a use after free faults instead of
    // reading zeros.
    {"use after free",
     [] {
       auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA));
       ExFreePoolWithTag(block, kTagA);
       *static_cast<volatile uint8_t*>(block) = 1;
     },
     "", true},
};

TEST_F(PoolTest, MisuseIsABugCheck) {
  for (const Misuse& misuse : kMisuses) {
    SCOPED_TRACE(misuse.name);
    // Where freed pages read as zero the write would not die, so the use-after-free case is
    // skipped there.
    if (misuse.onlyWhenFreedBlocksFault && !pool_hooks::freedBlocksFault()) continue;
    // Each misuse runs in a fresh process under the fixture's threadsafe death-test style, so the
    // dying child never writes into the shared pool.
    EXPECT_DEATH(misuse.misuse(), misuse.bugCheck);
  }
}

}  // namespace
