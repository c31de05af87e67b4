#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/kernel/arena.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

constexpr ULONG kTagA = KiPoolTag("TstA");
constexpr ULONG kTagB = KiPoolTag("TstB");
constexpr size_t kPage = NonPagedArena::kPageSize;

using PoolTest = PoolCheckedTest;

TEST_F(PoolTest, CountsOutstandingBlocksPerTagAndReportsWhatATestLeaves) {
  const pool_hooks::Snapshot before = pool_hooks::snapshot();
  const pool_hooks::Usage totalBefore = pool_hooks::outstanding();
  void* small = ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA);
  void* large = ExAllocatePoolWithTag(NonPagedPool, 5000, kTagA);
  void* other = ExAllocatePoolWithTag(PagedPool, 8, kTagB);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(other, nullptr);

  EXPECT_EQ(pool_hooks::outstanding(kTagA), (pool_hooks::Usage{2, 5060}));
  EXPECT_EQ(pool_hooks::outstanding(kTagB), (pool_hooks::Usage{1, 8}));
  EXPECT_EQ(pool_hooks::outstanding().blocks, totalBefore.blocks + 3);
  EXPECT_EQ(pool_hooks::leakReport(before), "'TstA': 2 blocks, 5060 bytes\n'TstB': 1 block, 8 bytes\n");

  ExFreePoolWithTag(large, kTagA);
  ExFreePool(other);
  EXPECT_EQ(pool_hooks::leakReport(before), "'TstA': 1 block, 60 bytes\n");
  ExFreePoolWithTag(small, kTagA);
  EXPECT_EQ(pool_hooks::leakReport(before), "");
  EXPECT_EQ(pool_hooks::outstanding(), totalBefore);
  expectNoBlocksTagged(kTagA);
}

TEST_F(PoolTest, LeakReportIgnoresBlocksOlderThanTheSnapshot) {
  void* older = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagA);
  const pool_hooks::Snapshot since = pool_hooks::snapshot();
  EXPECT_EQ(pool_hooks::leakReport(since), "");
  EXPECT_EQ(pool_hooks::outstandingSince(since, kTagA).blocks, 0u);
  ExFreePoolWithTag(older, kTagA);
}

TEST_F(PoolTest, InjectedFailuresHitTheNthAllocationOnceAndEveryAllocationOfATag) {
  pool_hooks::failNthAllocation(3);
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA));
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_NE(blocks[3], nullptr);
  for (void* block : blocks) {
    if (block != nullptr) ExFreePoolWithTag(block, kTagA);
  }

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
}

TEST_F(PoolTest, ZeroBytesGiveNoBlock) { EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTagA), nullptr); }

// A small block mapped into a user process exposes its pages: nothing else may live there.
TEST_F(PoolTest, EveryBlockOwnsWholePagesOfItsOwn) {
  struct Range {
    uintptr_t start;
    uintptr_t end;
  };
  std::vector<void*> blocks;
  std::vector<Range> ranges;
  for (size_t bytes : {60, 1, 4096, 4097, 60, 12000, 8}) {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagA);
    ASSERT_NE(block, nullptr);
    const auto start = reinterpret_cast<uintptr_t>(block);
    EXPECT_EQ(start % kPage, 0u) << bytes;
    const uintptr_t end = start + (bytes + kPage - 1) / kPage * kPage;
    for (const Range& range : ranges) EXPECT_TRUE(end <= range.start || start >= range.end) << bytes;
    blocks.push_back(block);
    ranges.push_back({start, end});
  }
  for (void* block : blocks) ExFreePoolWithTag(block, kTagA);
}

TEST_F(PoolTest, FreshBlocksAreNotZeroed) {
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0xA5);
  EXPECT_EQ(block[59], 0xA5);
  ExFreePoolWithTag(block, kTagA);
}

struct Misuse {
  const char* name;
  void (*misuse)();
  const char* bugCheck;
};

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
    {"interior pointer",
     [] {
       auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA));
       ExFreePoolWithTag(block + 16, kTagA);
     },
     "BUG CHECK 0x000000C2 .*\\(0x2, "},
    {"foreign pointer",
     [] {
       static int notPool;
       ExFreePoolWithTag(&notPool, kTagA);
     },
     "BUG CHECK 0x000000C2 .*\\(0x3, "},
    {"non-paged above dispatch level",
     [] {
       KIRQL old;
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
    // Freed pages are inaccessible, so a use after free faults instead of reading stale data.
    {"use after free",
     [] {
       auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 60, kTagA));
       ExFreePoolWithTag(block, kTagA);
       *static_cast<volatile uint8_t*>(block) = 1;
     },
     ""},
};

TEST_F(PoolTest, MisuseIsABugCheck) {
  for (const Misuse& misuse : kMisuses) {
    SCOPED_TRACE(misuse.name);
    EXPECT_DEATH(misuse.misuse(), misuse.bugCheck);
  }
}

}  // namespace
