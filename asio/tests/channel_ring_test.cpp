/*
 * Checks the ring that carries one channel's samples between the driver and the kernel: the header
 * layout that ringInit writes into a fixed-size slot, how ringRead and ringWrite clamp to the fill
 * or free room and run through the end of the sample area, and how a corrupted data offset stops
 * any transfer. Counters run modulo twice the capacity, so a full ring and an empty one have
 * different counts.
 */
#include "asio/channel_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

// A byte area of one slot's size with the header at its start, aligned to 8 so the header's fields
// can be read in place.
struct Slot {
  alignas(8) uint8_t bytes[kChannelRingSlotBytes];
  RingHeader* header() { return reinterpret_cast<RingHeader*>(bytes); }
};

TEST(ChannelRingTest, ARingIsLaidAsTheKernelReadsIt) {
  auto slot = std::make_unique<Slot>();
  // A capacity of 6000 is refused; 8192 is accepted.
  EXPECT_EQ(ringInit(slot->header(), 6000), -1);
  ASSERT_EQ(ringInit(slot->header(), 8192), 0);
  const RingHeader& header = *slot->header();
  EXPECT_EQ(header.counters.capacity, 8192u);
  // countMask is 2N-1 and indexMask is N-1, so the write count minus the read count, masked, tells
  // full (N) apart from empty (0).
  EXPECT_EQ(header.counters.countMask, 16383u);
  EXPECT_EQ(header.counters.indexMask, 8191u);
  EXPECT_EQ(header.counters.elementBytes, 4u);
  // The samples start 40 bytes into the slot, right after the header.
  EXPECT_EQ(header.data, 40u);
  EXPECT_EQ(header.ownerViewAddress, reinterpret_cast<uintptr_t>(slot->bytes + 40));
  EXPECT_EQ(ringInit(slot->header(), 16384), -1) << "would not fit its slot";
}

// Each case sets the two counters directly over samples holding their own index, then moves 256
// samples, so the values read show which slots were taken.
TEST(ChannelRingTest, ReadsAndWritesStopAtWhatIsThereAndRunThroughTheWrap) {
  struct Case {
    const char* what;
    uint32_t readCount;
    uint32_t writeCount;
    bool write;
    uint32_t moved;
    uint32_t countAfter;
  };
  // Write case: 8000 held leaves 192 free, so the write stops at 8192. Across the end: index 8100
  // with 300 held reads 92 samples and then 164 from index 0, leaving readCount at 8356. At 2N:
  // readCount 16300 is index 8108, and the masked write count gives 300 held; after 256 samples
  // readCount wraps to 172.
  const Case cases[] = {
      {.what = "write into 8000 held", .readCount = 0, .writeCount = 8000, .write = true, .moved = 192, .countAfter = 8192},
      {.what = "read from 100 held", .readCount = 0, .writeCount = 100, .write = false, .moved = 100, .countAfter = 100},
      {.what = "read across the end", .readCount = 8100, .writeCount = 8100 + 300, .write = false, .moved = 256,
       .countAfter = 8356},
      {.what = "counters wrap at 2N", .readCount = 16300, .writeCount = (16300 + 300) & 16383, .write = false,
       .moved = 256, .countAfter = (16300 + 256) & 16383},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto slot = std::make_unique<Slot>();
    ASSERT_EQ(ringInit(slot->header(), 8192), 0);
    RingHeader& header = *slot->header();
    auto* samples = reinterpret_cast<int32_t*>(slot->bytes + 40);
    for (uint32_t i = 0; i < 8192; ++i) samples[i] = static_cast<int32_t>(i);
    header.counters.readCount = c.readCount;
    header.counters.writeCount = c.writeCount;
    std::vector<int32_t> data(256, -5);
    if (c.write) {
      EXPECT_EQ(ringWrite(&header, data.data(), 256), c.moved);
      EXPECT_EQ(header.counters.writeCount, c.countAfter);
    } else {
      EXPECT_EQ(ringRead(&header, data.data(), 256), c.moved);
      EXPECT_EQ(header.counters.readCount, c.countAfter);
      // The read starts at the masked read count, and each sample read is expected to be its slot
      // index taken modulo the capacity.
      const uint32_t start = c.readCount & 8191;
      for (uint32_t i = 0; i < c.moved; ++i) ASSERT_EQ(data[i], static_cast<int32_t>((start + i) & 8191)) << i;
    }
  }
}

TEST(ChannelRingTest, AScribbledHeaderMovesNothing) {
  auto slot = std::make_unique<Slot>();
  ASSERT_EQ(ringInit(slot->header(), 8192), 0);
  // With the data offset pointing outside the slot, neither a write nor the fill reports any
  // samples.
  slot->header()->data = 1u << 30;  // the kernel side's word, made to point far away
  std::vector<int32_t> data(256);
  EXPECT_EQ(ringWrite(slot->header(), data.data(), 256), 0u);
  EXPECT_EQ(ringFill(slot->header()), 0u);
}

}  // namespace
