#pragma once
// The one single-producer, single-consumer ring of the system. The USB driver's period rings, the
// audio adapter's rings and the streaming client's channel rings all use these operations.
//
// Each side writes only its own counter: the producer `writeCount`, the consumer `readCount`.
// Counters run modulo 2N so that a full ring (filled = N) differs from an empty one. Samples are
// copied before the counter that publishes them is stored (release), and the other side loads that
// counter with acquire, so no lock is needed on either side.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

// The first six words of every ring header.
struct RingCounters {
  uint32_t capacity;      // 0: N elements, a power of two
  uint32_t writeCount;    // 4: modulo 2N
  uint32_t readCount;     // 8: modulo 2N
  uint32_t countMask;     // 12: 2N - 1
  uint32_t indexMask;     // 16: N - 1
  uint32_t elementBytes;  // 20
};
static_assert(sizeof(RingCounters) == 24);

// A ring laid into memory shared between processes (the streaming client's channel rings). Element
// 0 lies `data` bytes after the header, so the ring works in every mapping of that memory.
struct RingHeader {
  RingCounters counters;        // 0
  uint32_t data;                // 24: byte offset of element 0 from the header
  uint32_t channelsOrConsumed;  // 28: the USB driver's per-period scratch
  uint64_t ownerViewAddress;    // 32: element 0 in the creator's own view; informational only
};
static_assert(sizeof(RingHeader) == 40);
static_assert(offsetof(RingHeader, data) == 24);
static_assert(offsetof(RingHeader, channelsOrConsumed) == 28);
static_assert(offsetof(RingHeader, ownerViewAddress) == 32);

// A ring that never leaves the kernel (period rings, the adapter's rings): element 0 through a
// pointer. Field order as the shared header's; the address fields are pointer-wide.
struct KernelRingHeader {
  RingCounters counters;        // 0
  uint8_t* data;                // 24: element 0
  uint32_t channelsOrConsumed;  // 32: interleaved channel count (the sample stride)
  uint32_t consumedScratch;     // 36: elements the mix consumed this period
  uint32_t reserved[2];         // 40
  uint32_t userValue;           // 48: set at initialisation, not read by the USB driver
  uint8_t* dataEnd;             // 56: after the last element
  uint32_t resetFlag;           // 64: set to 1 by a reset
};

// Where a peek landed: `firstCount` elements at `first`, then `wrappedCount` at `wrapped` (the
// start of the data) when the region runs past the end.
struct RingRegion {
  uint8_t* first = nullptr;
  uint32_t firstCount = 0;
  uint8_t* wrapped = nullptr;
  uint32_t wrappedCount = 0;

  uint32_t count() const { return firstCount + wrappedCount; }
};

// A view of one ring from one address space. It keeps a snapshot of the geometry taken when the
// view was made (the masks are derived from the capacity, never read back), so a peer that
// scribbles over a shared header can make the ring's contents wrong but never make this side
// touch memory outside the ring.
class Ring {
 public:
  static constexpr uint32_t kMaxCapacity = 1u << 30;
  static constexpr uint32_t kMaxElementBytes = 1u << 16;

  // Sets the counter words for `capacity` elements; false (nothing written) unless capacity is a
  // power of two up to kMaxCapacity and elementBytes is 1..kMaxElementBytes.
  static bool initCounters(RingCounters& counters, uint32_t capacity, uint32_t elementBytes);

  // Lays a shared ring: header at `header`, elements from `headerBytes` on, zeroed.
  static bool initShared(RingHeader& header, uint32_t headerBytes, uint32_t capacity, uint32_t elementBytes);
  // Lays a kernel ring over `data`, which must hold capacity * elementBytes bytes; zeroes it.
  static bool initKernel(KernelRingHeader& header, uint8_t* data, uint32_t capacity, uint32_t elementBytes,
                         uint32_t channels);

  // A view of a kernel ring; nullopt if its geometry is not a valid ring.
  static std::optional<Ring> ofKernel(KernelRingHeader& header);
  // A view of a shared ring that may touch nothing at or after `limit` (the end of the memory the
  // ring was placed in); nullopt if the header describes anything else.
  static std::optional<Ring> ofShared(RingHeader& header, const void* limit);

  uint32_t capacity() const { return capacity_; }
  uint32_t elementBytes() const { return elementBytes_; }
  uint8_t* elements() const { return elements_; }

  uint32_t filled() const;
  uint32_t free() const { return capacity_ - filled(); }

  // Up to k readable (or writable) elements from the read (or write) position.
  RingRegion peekRead(uint32_t k) const;
  RingRegion peekWrite(uint32_t k) const;
  void commitRead(uint32_t k);
  void commitWrite(uint32_t k);

  // Both counters to 0 (and resetFlag = 1 on kernel rings); clear zeroes all element bytes.
  void reset();
  void clear();

  // Copying forms: n = min(n, filled or free) elements through the wrap; returns n.
  uint32_t read(void* destination, uint32_t n);
  uint32_t write(const void* source, uint32_t n);

 private:
  Ring(RingCounters& counters, uint8_t* elements, uint32_t capacity, uint32_t elementBytes, uint32_t* resetFlag)
      : writeCount_(&counters.writeCount),
        readCount_(&counters.readCount),
        elements_(elements),
        capacity_(capacity),
        elementBytes_(elementBytes),
        resetFlag_(resetFlag) {}
  RingRegion regionAt(uint32_t counter, uint32_t available, uint32_t k) const;

  uint32_t* writeCount_;
  uint32_t* readCount_;
  uint8_t* elements_;
  uint32_t capacity_;
  uint32_t elementBytes_;
  uint32_t* resetFlag_;
};

// The views and the counter arithmetic are inline: the mix and the engine make several views per
// period on their hot paths, where a call per view costs more than the arithmetic.
namespace ring_detail {

inline uint32_t load(const uint32_t* counter) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(counter)).load(std::memory_order_acquire);
}

inline void store(uint32_t* counter, uint32_t value) {
  std::atomic_ref<uint32_t>(*counter).store(value, std::memory_order_release);
}

// Avoids std::has_single_bit, which becomes a library call on processors without a
// population-count instruction.
inline bool validGeometry(uint32_t capacity, uint32_t elementBytes) {
  return capacity != 0 && (capacity & (capacity - 1)) == 0 && capacity <= Ring::kMaxCapacity &&
         elementBytes >= 1 && elementBytes <= Ring::kMaxElementBytes;
}

}  // namespace ring_detail

inline std::optional<Ring> Ring::ofKernel(KernelRingHeader& header) {
  uint32_t capacity = header.counters.capacity;
  uint32_t elementBytes = header.counters.elementBytes;
  if (header.data == nullptr || !ring_detail::validGeometry(capacity, elementBytes)) return std::nullopt;
  return Ring(header.counters, header.data, capacity, elementBytes, &header.resetFlag);
}

inline uint32_t Ring::filled() const {
  uint32_t filled = (ring_detail::load(writeCount_) - ring_detail::load(readCount_)) & (2 * capacity_ - 1);
  // Only a corrupted pair of counters can claim more than N; treat it as full.
  return filled > capacity_ ? capacity_ : filled;
}

inline RingRegion Ring::regionAt(uint32_t counter, uint32_t available, uint32_t k) const {
  uint32_t count = k < available ? k : available;
  uint32_t position = counter & (capacity_ - 1);
  RingRegion region;
  region.first = elements_ + size_t{position} * elementBytes_;
  if (position + count <= capacity_) {
    region.firstCount = count;
  } else {
    region.firstCount = capacity_ - position;
    region.wrapped = elements_;
    region.wrappedCount = count - region.firstCount;
  }
  return region;
}

inline RingRegion Ring::peekRead(uint32_t k) const { return regionAt(ring_detail::load(readCount_), filled(), k); }

inline RingRegion Ring::peekWrite(uint32_t k) const { return regionAt(ring_detail::load(writeCount_), free(), k); }

inline void Ring::commitRead(uint32_t k) {
  ring_detail::store(readCount_, (ring_detail::load(readCount_) + k) & (2 * capacity_ - 1));
}

inline void Ring::commitWrite(uint32_t k) {
  ring_detail::store(writeCount_, (ring_detail::load(writeCount_) + k) & (2 * capacity_ - 1));
}
