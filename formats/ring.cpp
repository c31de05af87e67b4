/*
 * Implements the ring's out-of-line operations: laying counters and headers, making a
 * bounds-checked view of a shared header, reset and clear, and the copying read and write. The
 * copying forms peek a region, copy it in up to two pieces around the wrap, and only then commit,
 * so the release store of the counter publishes bytes that are already in place.
 */
#include "formats/ring.h"

#include <atomic>
#include <cstring>

using ring_detail::load;
using ring_detail::store;
using ring_detail::validGeometry;

bool Ring::initCounters(RingCounters& counters, uint32_t capacity, uint32_t elementBytes) {
  // Validation comes first so a refused geometry writes nothing. For capacity 8192, countMask
  // becomes 16383 and indexMask 8191.
  if (!validGeometry(capacity, elementBytes)) return false;
  counters.capacity = capacity;
  store(&counters.writeCount, 0);
  store(&counters.readCount, 0);
  counters.countMask = 2 * capacity - 1;
  counters.indexMask = capacity - 1;
  counters.elementBytes = elementBytes;
  return true;
}

bool Ring::initShared(RingHeader& header, uint32_t headerBytes, uint32_t capacity, uint32_t elementBytes) {
  // The header-size check runs before initCounters, so a too-short header is refused untouched and
  // the elements can never overlap the header.
  if (headerBytes < sizeof(RingHeader) || !initCounters(header.counters, capacity, elementBytes)) return false;
  header.data = headerBytes;
  header.channelsOrConsumed = 0;
  uint8_t* elements = reinterpret_cast<uint8_t*>(&header) + headerBytes;
  // Only a record of the creator's view; ofShared locates the elements from the `data` offset
  // instead.
  header.ownerViewAddress = reinterpret_cast<uintptr_t>(elements);
  std::memset(elements, 0, size_t{capacity} * elementBytes);
  return true;
}

bool Ring::initKernel(KernelRingHeader& header, uint8_t* data, uint32_t capacity, uint32_t elementBytes,
                      uint32_t channels) {
  if (data == nullptr || !initCounters(header.counters, capacity, elementBytes)) return false;
  size_t bytes = size_t{capacity} * elementBytes;
  header.data = data;
  header.channelsOrConsumed = channels;
  header.consumedScratch = 0;
  header.reserved[0] = header.reserved[1] = 0;
  header.dataEnd = data + bytes;
  header.resetFlag = 0;
  std::memset(data, 0, bytes);
  return true;
}

std::optional<Ring> Ring::ofShared(RingHeader& header, const void* limit) {
  // One read of each geometry word: the peer may change them while we look.
  uint32_t capacity = std::atomic_ref<uint32_t>(header.counters.capacity).load(std::memory_order_relaxed);
  uint32_t elementBytes = std::atomic_ref<uint32_t>(header.counters.elementBytes).load(std::memory_order_relaxed);
  uint32_t data = std::atomic_ref<uint32_t>(header.data).load(std::memory_order_relaxed);
  if (!validGeometry(capacity, elementBytes) || data < sizeof(RingHeader)) return std::nullopt;
  auto start = reinterpret_cast<uintptr_t>(&header);
  auto end = reinterpret_cast<uintptr_t>(limit);
  // Computed in 64 bits because a capacity up to 2^30 times up to 2^16 bytes overflows 32.
  uint64_t needed = uint64_t{data} + uint64_t{capacity} * elementBytes;
  // end < start is tested first so that end - start cannot wrap.
  if (end < start || needed > end - start) return std::nullopt;
  // Shared rings get no reset flag, so reset on this view only zeroes the counters.
  return Ring(header.counters, reinterpret_cast<uint8_t*>(&header) + data, capacity, elementBytes, nullptr);
}

void Ring::reset() {
  if (resetFlag_ != nullptr) *resetFlag_ = 1;
  store(writeCount_, 0);
  store(readCount_, 0);
}

// Leaves both counters as they are.
void Ring::clear() { std::memset(elements_, 0, size_t{capacity_} * elementBytes_); }

uint32_t Ring::read(void* destination, uint32_t n) {
  RingRegion region = peekRead(n);
  // An empty region has no address, which memcpy may not be given even for 0 bytes.
  if (region.count() == 0) return 0;
  auto* out = static_cast<uint8_t*>(destination);
  size_t firstBytes = size_t{region.firstCount} * elementBytes_;
  std::memcpy(out, region.first, firstBytes);
  // For a wrap with capacity 8, readCount 6 and 4 filled: 2 elements come from index 6, then 2
  // from index 0.
  if (region.wrappedCount != 0) {
    std::memcpy(out + firstBytes, region.wrapped, size_t{region.wrappedCount} * elementBytes_);
  }
  // Committed only after both copies, so the writer never reuses elements that are still being
  // copied.
  commitRead(region.count());
  return region.count();
}

uint32_t Ring::write(const void* source, uint32_t n) {
  RingRegion region = peekWrite(n);
  if (region.count() == 0) return 0;
  const auto* in = static_cast<const uint8_t*>(source);
  size_t firstBytes = size_t{region.firstCount} * elementBytes_;
  std::memcpy(region.first, in, firstBytes);
  if (region.wrappedCount != 0) {
    std::memcpy(region.wrapped, in + firstBytes, size_t{region.wrappedCount} * elementBytes_);
  }
  // The write counter moves after the data is copied, so the reader's acquire load sees complete
  // samples.
  commitWrite(region.count());
  return region.count();
}
