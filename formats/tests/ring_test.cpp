/*
 * Checks Ring over two kinds of storage: a kernel ring whose header lies apart from its int32
 * storage, and a shared slot whose header sits at the front of one byte array with the samples
 * after it. Counters run modulo twice the capacity, so filled is the masked difference of write
 * and read and a full ring differs from an empty one. Peeks return a region split where the
 * storage ends, commits advance the counters, and read and write copy no more than the fill or the
 * free space allows. A shared header records its samples by offset, so any mapping of the same
 * bytes sees the same ring, and ofShared refuses a header whose claims do not fit the slot.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "formats/asio_channel_ring.h"
#include "formats/ring.h"

namespace {

// A kernel ring of int32 elements over its own storage, with the counters set directly.
struct KernelRingFixture {
  // Element size 4 matches the int32 storage, and the capacity counts elements, so the vector
  // holds exactly one ring's worth.
  explicit KernelRingFixture(uint32_t capacity) : storage(capacity) {
    EXPECT_TRUE(Ring::initKernel(header, reinterpret_cast<uint8_t*>(storage.data()), capacity, 4, 2));
  }
  // Each call makes a new view over the same header, so counters changed through setCounters are
  // seen, and commits through a view land in header.counters.
  Ring ring() { return *Ring::ofKernel(header); }
  void setCounters(uint32_t write, uint32_t read) {
    header.counters.writeCount = write;
    header.counters.readCount = read;
  }
  int32_t* at(const uint8_t* p) { return reinterpret_cast<int32_t*>(const_cast<uint8_t*>(p)); }

  KernelRingHeader header{};
  std::vector<int32_t> storage;
};

// A shared ring slot as the streaming client lays it.
struct SharedSlot {
  // The header takes the first kChannelRingHeaderBytes bytes and the 4-byte samples fill the rest.
  SharedSlot() { EXPECT_TRUE(Ring::initShared(header(), kChannelRingHeaderBytes, kChannelRingCapacity, 4)); }
  RingHeader& header() { return *reinterpret_cast<RingHeader*>(bytes.data()); }
  // ofShared gets the end of the slot so it can check that the header's capacity, element size and
  // data offset stay inside it.
  Ring ring() { return *Ring::ofShared(header(), bytes.data() + bytes.size()); }
  // Reads element i straight from the bytes after the header, bypassing the ring, to see where a
  // write placed it.
  int32_t sample(uint32_t i) {
    int32_t v;
    std::memcpy(&v, bytes.data() + kChannelRingHeaderBytes + 4 * i, 4);
    return v;
  }

  // Aligned because header() reinterprets the front of these bytes as a RingHeader.
  alignas(8) std::array<uint8_t, kChannelRingSlotBytes> bytes{};
};

}  // namespace

// 1 << 31 is a power of two yet still refused; a refused capacity leaves the counters untouched.
// For capacity 8, countMask is 2 * 8 - 1 = 15 and indexMask is 8 - 1 = 7.
TEST(Ring, InitRefusesCapacitiesThatAreNotPowersOfTwo) {
  for (uint32_t capacity : {0u, 3u, 6u, 12u, 8191u, (1u << 31)}) {
    RingCounters counters{};
    EXPECT_FALSE(Ring::initCounters(counters, capacity, 4)) << capacity;
    EXPECT_EQ(counters.capacity, 0u) << "nothing written for " << capacity;
  }
  RingCounters counters{};
  ASSERT_TRUE(Ring::initCounters(counters, 8, 4));
  EXPECT_EQ(counters.countMask, 15u);
  EXPECT_EQ(counters.indexMask, 7u);
}

// filled is (write - read) & 15: 3 - 13 is -10, which is 6 modulo 16; 7 - 15 is -8, which is 8, a
// full ring.
TEST(Ring, FilledAndFreeFollowTheCountersModuloTwoN) {
  struct Case {
    uint32_t write, read, filled;
  };
  // N = 8: counters run modulo 16, so write 3 / read 13 means 6 elements are waiting.
  for (Case c : {Case{3, 13, 6}, Case{0, 0, 0}, Case{8, 0, 8}, Case{0, 8, 8}, Case{15, 15, 0}, Case{7, 15, 8}}) {
    KernelRingFixture f(8);
    f.setCounters(c.write, c.read);
    EXPECT_EQ(f.ring().filled(), c.filled) << c.write << "/" << c.read;
    EXPECT_EQ(f.ring().free(), 8 - c.filled) << c.write << "/" << c.read;
  }
}

// From index 6 of 8, four elements take slots 6 and 7, then wrap to slots 0 and 1.
TEST(Ring, PeekWrapsAtTheEnd) {
  KernelRingFixture f(8);
  f.setCounters(6, 6);  // write position 6, empty
  RingRegion region = f.ring().peekWrite(4);
  EXPECT_EQ(region.first, reinterpret_cast<uint8_t*>(&f.storage[6]));
  EXPECT_EQ(region.firstCount, 2u);
  EXPECT_EQ(region.wrapped, reinterpret_cast<uint8_t*>(&f.storage[0]));
  EXPECT_EQ(region.wrappedCount, 2u);

  // Limited by the free space, and no wrapped part when the region fits.
  f.setCounters(6, 0);
  // Write 6 and read 0 leave 6 filled and 2 free, so only slots 6 and 7 are offered.
  region = f.ring().peekWrite(4);
  EXPECT_EQ(region.count(), 2u);
  EXPECT_EQ(region.wrappedCount, 0u);
  // Only 6 elements are filled, so the read region stops at 6, starting from read index 0.
  region = f.ring().peekRead(10);
  EXPECT_EQ(region.first, reinterpret_cast<uint8_t*>(&f.storage[0]));
  EXPECT_EQ(region.firstCount, 6u);
}

// 14 + 3 = 17 wraps to 1, and filled is 1 - 10 = -9, which is 7 modulo 16; reading those 7 takes
// read from 10 to 17, which also wraps to 1.
TEST(Ring, CommitAdvancesModuloTwoN) {
  KernelRingFixture f(8);
  f.setCounters(14, 10);
  Ring ring = f.ring();
  ring.commitWrite(3);
  EXPECT_EQ(f.header.counters.writeCount, 1u);
  EXPECT_EQ(ring.filled(), 7u);
  ring.commitRead(7);
  EXPECT_EQ(f.header.counters.readCount, 1u);
  EXPECT_EQ(ring.filled(), 0u);
}

// reset zeroes both counters and raises resetFlag but leaves the elements (iota stored 1 to 8, so
// slot 3 still holds 4); clear is what zeroes the storage.
TEST(Ring, ResetAndClear) {
  KernelRingFixture f(8);
  std::iota(f.storage.begin(), f.storage.end(), 1);
  f.setCounters(5, 2);
  Ring ring = f.ring();
  ring.reset();
  EXPECT_EQ(f.header.counters.writeCount, 0u);
  EXPECT_EQ(f.header.counters.readCount, 0u);
  EXPECT_EQ(f.header.resetFlag, 1u);
  EXPECT_EQ(f.storage[3], 4) << "reset keeps the data";
  ring.clear();
  for (int32_t v : f.storage) EXPECT_EQ(v, 0);
}

// A full write and read first make every element equal to its index, so each value read shows
// which slot it came from.
TEST(Ring, ReadThatWrapsTakesTheEndThenTheStart) {
  SharedSlot slot;
  Ring ring = slot.ring();
  std::vector<int32_t> samples(kChannelRingCapacity);
  std::iota(samples.begin(), samples.end(), 0);
  ASSERT_EQ(ring.write(samples.data(), kChannelRingCapacity), kChannelRingCapacity);
  ASSERT_EQ(ring.read(samples.data(), kChannelRingCapacity), kChannelRingCapacity);
  // Now both counters are 8192; move them to 8100 with 256 + samples waiting.
  slot.header().counters.readCount = 8100;
  slot.header().counters.writeCount = 8100 + 300;

  std::vector<int32_t> out(256, -1);
  EXPECT_EQ(ring.read(out.data(), 256), 256u);
  EXPECT_EQ(slot.header().counters.readCount, 8356u);
  EXPECT_EQ(out[0], 8100);    // 92 from the end ...
  EXPECT_EQ(out[91], 8191);
  EXPECT_EQ(out[92], 0);      // ... then 164 from the start
  EXPECT_EQ(out[255], 163);
}

// A fresh slot starts with read at 0, so write 8000 means 8000 are waiting and 8192 - 8000 = 192
// free.
TEST(Ring, CopiesAreLimitedByFillAndSpace) {
  SharedSlot slot;
  Ring ring = slot.ring();
  std::vector<int32_t> block(256, 7);
  // 8000 waiting: a write of 256 stores the 192 that fit.
  slot.header().counters.writeCount = 8000;
  EXPECT_EQ(ring.write(block.data(), 256), 192u);
  EXPECT_EQ(ring.filled(), kChannelRingCapacity);
  EXPECT_EQ(ring.write(block.data(), 256), 0u) << "a full ring takes nothing";

  // 100 waiting: a read of 256 returns 100.
  slot.header().counters.writeCount = 100;
  slot.header().counters.readCount = 0;
  EXPECT_EQ(ring.read(block.data(), 256), 100u);
  EXPECT_EQ(ring.read(block.data(), 256), 0u);
  // Callers with nothing to move may have no buffer at all.
  EXPECT_EQ(ring.read(nullptr, 0), 0u);
  EXPECT_EQ(ring.write(nullptr, 0), 0u);
}

// data is the samples' offset from the header, 40, while ownerViewAddress is an absolute address
// within the first mapping.
TEST(Ring, SharedRingIsTheSameRingInEveryMapping) {
  SharedSlot slot;
  EXPECT_EQ(slot.header().data, 40u);
  EXPECT_EQ(slot.header().ownerViewAddress, reinterpret_cast<uintptr_t>(slot.bytes.data() + 40));

  // A second view of the same bytes at another address, as another process would have it.
  alignas(8) std::array<uint8_t, kChannelRingSlotBytes> otherView = slot.bytes;
  auto& otherHeader = *reinterpret_cast<RingHeader*>(otherView.data());
  Ring writer = *Ring::ofShared(otherHeader, otherView.data() + otherView.size());
  int32_t samples[3] = {11, -22, 33};
  writer.write(samples, 3);
  slot.bytes = otherView;

  int32_t out[3] = {};
  EXPECT_EQ(slot.ring().read(out, 3), 3u);
  EXPECT_EQ(out[1], -22);
  EXPECT_EQ(slot.sample(2), 33);
}

// Each case breaks one claim of the header, and ofShared must return nothing for each; 2^30
// elements of 2^16 bytes make 2^46 bytes, past 32 bits.
TEST(Ring, SharedHeaderThatLiesIsRefused) {
  struct Case {
    const char* what;
    uint32_t capacity, elementBytes, data;
  };
  for (Case c : {Case{"capacity not a power of two", 6000, 4, 40},
                 Case{"samples run past the slot", 8192, 4, 48},
                 Case{"capacity beyond the slot", 1u << 20, 4, 40},
                 Case{"elements overlap the header", 8192, 4, 8},
                 Case{"zero element size", 8192, 0, 40},
                 Case{"element size times capacity overflows 32 bits", 1u << 30, 1u << 16, 40}}) {
    SharedSlot slot;
    slot.header().counters.capacity = c.capacity;
    slot.header().counters.elementBytes = c.elementBytes;
    slot.header().data = c.data;
    EXPECT_FALSE(Ring::ofShared(slot.header(), slot.bytes.data() + slot.bytes.size())) << c.what;
  }
}

// The counters and masks stay writable by the peer after the view is made; whatever they hold, the
// region must stay inside the slot's sample area and count no more than the capacity.
TEST(Ring, ScribbledCountersNeverReachOutsideTheRing) {
  SharedSlot slot;
  Ring ring = slot.ring();
  // The peer writes nonsense into its counters and masks after the view was made.
  slot.header().counters.writeCount = 0xFFFFFFFF;
  slot.header().counters.readCount = 0x12345678;
  slot.header().counters.indexMask = 0xFFFFFFFF;
  slot.header().counters.countMask = 0xFFFFFFFF;
  RingRegion region = ring.peekRead(100000);
  EXPECT_LE(region.count(), kChannelRingCapacity);
  const uint8_t* begin = slot.bytes.data() + kChannelRingHeaderBytes;
  const uint8_t* end = slot.bytes.data() + slot.bytes.size();
  EXPECT_GE(region.first, begin);
  EXPECT_LE(region.first + 4 * region.firstCount, end);
  std::vector<int32_t> out(kChannelRingCapacity);
  EXPECT_LE(ring.read(out.data(), 100000), kChannelRingCapacity);
}
