/*
 * Unit tests for the storage pieces the device state is built from: channel masks per owner and
 * direction, the generation-counted shared settings block, the paired period rings, the loopback
 * slot block and the ring tables. The pool-backed pieces run under PoolCheckedTest, so failures
 * can be injected by allocation count or tag and leftover blocks counted. The ring table tests
 * check that a client-written shared header yields a view only while it fits the buffer it was
 * installed with. That holds even while another thread keeps reinstalling the entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstddef>
#include <cstring>
#include <vector>

#include "driver/state/channel_masks.h"
#include "driver/state/loopback_storage.h"
#include "driver/state/period_rings.h"
#include "driver/state/pool_tags.h"
#include "driver/state/ring_tables.h"
#include "driver/state/shared_settings.h"
#include "platform/kernel/tests/pool_checked_test.h"

TEST(ChannelMasks, OnlyPhysicalChannelsMakeAnOwnerActive) {
  ChannelMasks masks;
  masks.Set(OWNER_WDM_A, DIRECTION_PLAYBACK, 2);  // a virtual channel
  masks.Set(OWNER_ASIO, DIRECTION_CAPTURE, 15);
  EXPECT_FALSE(masks.AnyChannelActive());
  EXPECT_FALSE(masks.OwnerActive(OWNER_WDM_A));
  // The bit is recorded even though it does not make the owner active.
  EXPECT_EQ(masks.word(OWNER_WDM_A, DIRECTION_PLAYBACK), 1u << 2);

  masks.Set(OWNER_INPUT, DIRECTION_CAPTURE, 1);
  EXPECT_TRUE(masks.AnyChannelActive());
  // Activity can be asked per direction or for the whole owner.
  EXPECT_TRUE(masks.OwnerActive(OWNER_INPUT, DIRECTION_CAPTURE));
  EXPECT_FALSE(masks.OwnerActive(OWNER_INPUT, DIRECTION_PLAYBACK));
  EXPECT_TRUE(masks.OwnerActive(OWNER_INPUT));

  masks.Clear(OWNER_INPUT, DIRECTION_CAPTURE, 1);
  EXPECT_FALSE(masks.AnyChannelActive());
}

TEST(ChannelMasks, SaveRestoreAndClearCoverAllEightWordsInOwnerMajorOrder) {
  ChannelMasks masks;
  for (uint32_t owner = 0; owner < kStreamOwnerCount; ++owner) {
    for (uint32_t direction = 0; direction < kDirectionCount; ++direction) {
      // Owner o and direction d set bit o × 2 + d. In owner-major order word i then holds exactly
      // bit i, and 8 words cover 4 owners × 2 directions.
      masks.Set(owner, direction, owner * kDirectionCount + direction);
    }
  }
  const ChannelMasks::Snapshot saved = masks.Save();
  for (uint32_t i = 0; i < ChannelMasks::kWords; ++i) EXPECT_EQ(saved[i], 1u << i) << i;

  masks.ClearAll();
  EXPECT_EQ(masks.Save(), ChannelMasks::Snapshot{});
  masks.Restore(saved);
  EXPECT_EQ(masks.Save(), saved);
}

TEST(ChannelMasks, OutOfRangeChangesNothing) {
  ChannelMasks masks;
  masks.Set(kStreamOwnerCount, DIRECTION_PLAYBACK, 0);
  masks.Set(OWNER_WDM_A, kDirectionCount, 0);
  // Channel 32 lies past a 32-bit word, so it is ignored like a bad owner or direction.
  masks.Set(OWNER_WDM_A, DIRECTION_PLAYBACK, 32);
  EXPECT_EQ(masks.Save(), ChannelMasks::Snapshot{});
  EXPECT_EQ(masks.word(kStreamOwnerCount, 0), 0u);
  EXPECT_FALSE(masks.IsSet(OWNER_WDM_A, DIRECTION_PLAYBACK, 40));
}

class PeriodRingsTest : public PoolCheckedTest {};

// The mix keeps its copy of the block while the generation stands still, so every change must
// move it, and nothing else may.
TEST(SharedSettings, EveryChangeMovesTheGenerationAndReadsDoNot) {
  SharedSettings shared;
  uint64_t generation = shared.generation();
  const auto moved = [&] {
    const uint64_t now = shared.generation();
    const bool changed = now != generation;
    generation = now;
    return changed;
  };
  MixerSettings settings = MixerSettings::defaults();
  shared.Store(settings);
  EXPECT_TRUE(moved());
  // A word index is the field's byte offset divided by 4.
  constexpr size_t kBufferFramesWord = offsetof(MixerSettings, bufferFrames) / sizeof(int32_t);
  shared.SetWord(kBufferFramesWord, 64);
  EXPECT_TRUE(moved());
  EXPECT_EQ(shared.Load().bufferFrames, 64);
  EXPECT_EQ(shared.word(kBufferFramesWord), 64);
  // Reading a route must leave the generation where it was.
  shared.route(0);
  EXPECT_FALSE(moved());
  shared.SetWord(kMixerSettingsWords, 1);  // past the block: nothing changes
  EXPECT_FALSE(moved());
}

TEST_F(PeriodRingsTest, AllocatesTwoSeparateZeroedRingsOfWholePeriods) {
  PeriodRings rings;
  // 8 periods of 48 frames, each element 48 × 8 = 384 bytes.
  ASSERT_EQ(rings.Allocate(8, 48), STATUS_SUCCESS);
  auto capture = rings.ring(DIRECTION_CAPTURE);
  auto playback = rings.ring(DIRECTION_PLAYBACK);
  ASSERT_TRUE(capture && playback);
  EXPECT_EQ(capture->capacity(), 8u);
  EXPECT_EQ(capture->elementBytes(), 48u * 8);
  EXPECT_EQ(rings.header(DIRECTION_CAPTURE).channelsOrConsumed, 2u);
  uint8_t* end = capture->elements() + 8 * 384;
  EXPECT_TRUE(std::all_of(capture->elements(), end, [](uint8_t b) { return b == 0; }));
  // The playback elements lie wholly before or wholly after the capture's 8 × 384 = 3072 bytes.
  EXPECT_TRUE(playback->elements() >= end || playback->elements() + 8 * 384 <= capture->elements());

  ASSERT_EQ(rings.Allocate(4, 1024), STATUS_SUCCESS);  // the old storage goes back to the pool
  EXPECT_EQ(rings.ring(DIRECTION_PLAYBACK)->elementBytes(), 1024u * 8);
  // One block of the tag remains after reallocating, so the earlier storage was returned and both
  // rings share one block.
  EXPECT_EQ(pool_hooks::outstanding(kPeriodRingTag).blocks, 1u);
}

TEST_F(PeriodRingsTest, FailedAllocationLeavesNoRingRatherThanTheOldOne) {
  PeriodRings rings;
  ASSERT_EQ(rings.Allocate(4, 256), STATUS_SUCCESS);
  // Fails the first allocation the next Allocate makes.
  pool_hooks::failNthAllocation(1);
  EXPECT_EQ(rings.Allocate(8, 32), STATUS_NO_MEMORY);
  EXPECT_FALSE(rings.ring(DIRECTION_CAPTURE));
  EXPECT_FALSE(rings.ring(DIRECTION_PLAYBACK));
  rings.ClearAndResetBoth();  // absent rings are simply skipped
  // No block remains, so the old storage was freed even though the new allocation failed.
  expectNoBlocksTagged(kPeriodRingTag);
}

TEST_F(PeriodRingsTest, ClearAndResetEmptiesOneDirection) {
  PeriodRings rings;
  ASSERT_EQ(rings.Allocate(4, 32), STATUS_SUCCESS);
  std::vector<uint8_t> period(32 * 8, 0x5A);
  for (Direction d : {DIRECTION_CAPTURE, DIRECTION_PLAYBACK}) ASSERT_EQ(rings.ring(d)->write(period.data(), 1), 1u);

  rings.ClearAndReset(DIRECTION_PLAYBACK);
  auto playback = rings.ring(DIRECTION_PLAYBACK);
  EXPECT_EQ(playback->filled(), 0u);
  EXPECT_EQ(playback->elements()[0], 0);
  // Clearing also sets the reset flag in that direction's header.
  EXPECT_EQ(rings.header(DIRECTION_PLAYBACK).resetFlag, 1u);
  EXPECT_EQ(rings.ring(DIRECTION_CAPTURE)->filled(), 1u);
}

class LoopbackStorageTest : public PoolCheckedTest {};

TEST_F(LoopbackStorageTest, OneZeroedBlockWithTheSlotLayout) {
  LoopbackStorage storage;
  // No slot exists before Allocate.
  EXPECT_EQ(storage.Slot(0, 0, 0), nullptr);
  ASSERT_EQ(storage.Allocate(), STATUS_SUCCESS);
  auto* base = reinterpret_cast<uint8_t*>(storage.Slot(0, 0, 0));
  EXPECT_TRUE(std::all_of(base, base + LoopbackStorage::kBytes, [](uint8_t b) { return b == 0; }));
  // One block of 327680 bytes: 4 owners × 2 channels × 10 slots × 4096 bytes. A slot sits at
  // ((owner × 2 + channel) × 10 + slot) × 4096.
  EXPECT_EQ(pool_hooks::outstanding(kLoopbackTag), (pool_hooks::Usage{1, 2 * 163840}));

  struct Case {
    uint32_t owner, channel, slot;
    size_t offset;
  };
  // Owner 3, channel 1, slot 9 gives (7 × 10 + 9) × 4096 = 323584, the last slot of the block.
  for (Case c : {Case{0, 1, 0, 40960}, Case{2, 1, 3, 40960 * 5 + 4096 * 3}, Case{3, 1, 9, 327680 - 4096}}) {
    EXPECT_EQ(reinterpret_cast<uint8_t*>(storage.Slot(c.owner, c.channel, c.slot)) - base, c.offset)
        << c.owner << "/" << c.channel << "/" << c.slot;
  }
  EXPECT_EQ(storage.Slot(4, 0, 0), nullptr);
  EXPECT_EQ(storage.Slot(0, 2, 0), nullptr);
  EXPECT_EQ(storage.Slot(0, 0, 10), nullptr);
}

TEST_F(LoopbackStorageTest, IndexesWrapAtTenAndClearZeroesEverything) {
  LoopbackStorage storage;
  ASSERT_EQ(storage.Allocate(), STATUS_SUCCESS);
  // Twelve advances with wrapping at 10 leave the write index at 2.
  for (int i = 0; i < 12; ++i) storage.AdvanceWriteIndex(OWNER_ASIO, DIRECTION_CAPTURE, 1);
  storage.AdvanceReadIndex(OWNER_ASIO, DIRECTION_CAPTURE, 1);
  EXPECT_EQ(storage.WriteIndex(OWNER_ASIO, DIRECTION_CAPTURE, 1), 2u);
  EXPECT_EQ(storage.ReadIndex(OWNER_ASIO, DIRECTION_CAPTURE, 1), 1u);
  EXPECT_EQ(storage.WriteIndex(OWNER_ASIO, DIRECTION_PLAYBACK, 1), 0u) << "each direction has its own";

  storage.AdvanceWriteIndex(OWNER_WDM_A, DIRECTION_CAPTURE, 0);
  // Resetting one owner, direction and channel leaves the other indexes as they were.
  storage.ResetIndexes(OWNER_WDM_A, DIRECTION_CAPTURE, 0);
  EXPECT_EQ(storage.WriteIndex(OWNER_WDM_A, DIRECTION_CAPTURE, 0), 0u);
  EXPECT_EQ(storage.WriteIndex(OWNER_ASIO, DIRECTION_CAPTURE, 1), 2u);

  storage.Slot(1, 0, 4)[17] = -5;
  // Clear zeroes the samples and every read and write index.
  storage.Clear();
  EXPECT_EQ(storage.Slot(1, 0, 4)[17], 0);
  EXPECT_EQ(storage.WriteIndex(OWNER_ASIO, DIRECTION_CAPTURE, 1), 0u);
  EXPECT_EQ(storage.ReadIndex(OWNER_ASIO, DIRECTION_CAPTURE, 1), 0u);
}

TEST_F(LoopbackStorageTest, AllocationFailureIsReported) {
  LoopbackStorage storage;
  pool_hooks::failTag(kLoopbackTag);
  EXPECT_EQ(storage.Allocate(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(storage.allocated());
}

namespace {

// A shared buffer as a client lays a mono ring into it: header, then the elements.
struct SharedBuffer {
  static constexpr uint32_t kHeaderBytes = 64;
  explicit SharedBuffer(size_t bytes) : bytes(bytes) {}
  RingHeader& header() { return *reinterpret_cast<RingHeader*>(bytes.data()); }
  const void* end() { return bytes.data() + bytes.size(); }
  std::vector<uint8_t> bytes;
};

}  // namespace

TEST(RingTables, SharedViewsStayInsideTheBufferTheHeaderLiesIn) {
  RingTables tables;
  SharedBuffer buffer(SharedBuffer::kHeaderBytes + 8 * 4);
  // 8 elements of 4 bytes after 64 header bytes fill the 96-byte buffer exactly.
  ASSERT_TRUE(Ring::initShared(buffer.header(), SharedBuffer::kHeaderBytes, 8, 4));
  tables.InstallSharedRing(10, &buffer.header(), buffer.end());

  auto view = tables.SharedRing(10);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header, &buffer.header());
  EXPECT_EQ(view->ring.capacity(), 8u);

  // The client rewrites its header to claim more than the buffer holds: no view any more.
  buffer.header().counters.capacity = 16;
  // 16 × 4 = 64 element bytes after 64 header bytes would end at 128, past the 96-byte end.
  EXPECT_FALSE(tables.SharedRing(10));
  buffer.header().counters.capacity = 8;
  // Data starting 4 bytes late would end at 100, past the end.
  buffer.header().data = SharedBuffer::kHeaderBytes + 4;
  EXPECT_FALSE(tables.SharedRing(10));

  // Null arguments withdraw the entry.
  tables.InstallSharedRing(10, nullptr, nullptr);
  buffer.header().data = SharedBuffer::kHeaderBytes;
  EXPECT_FALSE(tables.SharedRing(10)) << "withdrawn";
}

TEST(RingTables, ClearAndResetReachesInstalledRingsOnlyAndIndexesAreBounded) {
  RingTables tables;
  std::vector<int32_t> storage(4 * 2, 7);
  KernelRingHeader wdm{};
  ASSERT_TRUE(Ring::initKernel(wdm, reinterpret_cast<uint8_t*>(storage.data()), 4, 8, 2));
  // Refilled after init, so zeros found later can only come from the clear.
  std::fill(storage.begin(), storage.end(), 7);
  wdm.counters.writeCount = 3;

  // An index past the table is ignored, and clearing an empty entry does nothing.
  tables.InstallWdmRing(kRingTableEntries, &wdm);
  EXPECT_EQ(tables.wdmHeader(kRingTableEntries), nullptr);
  tables.ClearAndResetWdmRing(2);  // nothing installed there

  tables.InstallWdmRing(RingTableIndex(OWNER_WDM_A, DIRECTION_CAPTURE, 1), &wdm);
  // RingTableIndex(OWNER_WDM_A, DIRECTION_CAPTURE, 1) is 3.
  EXPECT_EQ(tables.wdmHeader(3), &wdm);
  tables.ClearAndResetWdmRing(3);
  EXPECT_EQ(wdm.counters.writeCount, 0u);
  EXPECT_EQ(wdm.resetFlag, 1u);
  EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](int32_t s) { return s == 0; }));

  tables.WithdrawAll();
  EXPECT_EQ(tables.wdmHeader(3), nullptr);
}

TEST(RingTables, ALookupNeverPairsOneRingsHeaderWithAnotherBuffersEnd) {
  // Ring A claims more than its own small buffer holds; it fits only if paired with the end of
  // the big buffer B behind it. Installations alternate while another thread looks the entry up.
  std::vector<uint8_t> memory(64 * 1024);
  auto* a = reinterpret_cast<RingHeader*>(memory.data());
  auto* b = reinterpret_cast<RingHeader*>(memory.data() + 4096);
  // A claims 256 × 4 = 1024 element bytes, but its own end lies only 96 bytes in. Paired with B's
  // end, 64 KiB away, it would fit.
  ASSERT_TRUE(Ring::initShared(*a, 64, 256, 4));
  ASSERT_TRUE(Ring::initShared(*b, 64, 8, 4));
  const void* endOfA = memory.data() + 64 + 8 * 4;
  const void* endOfB = memory.data() + memory.size();

  RingTables tables;
  std::atomic<bool> done{false};
  std::atomic<int> wrongViews{0};
  std::thread mix([&] {
    while (!done.load()) {
      // A with its own end never yields a view, so any view not carrying b means a header was
      // paired with the other buffer's end.
      if (auto view = tables.SharedRing(9); view && view->header != b) ++wrongViews;
    }
  });
  // Two million alternations give the lookup thread many chances to meet an installation in
  // progress.
  for (int i = 0; i < 2000000; ++i) {
    tables.InstallSharedRing(9, a, endOfA);
    tables.InstallSharedRing(9, b, endOfB);
  }
  done = true;
  mix.join();
  EXPECT_EQ(wrongViews.load(), 0);
}
