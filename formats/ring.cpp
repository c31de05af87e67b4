#include "formats/ring.h"

#include <atomic>
#include <cstring>

namespace {

uint32_t load(const uint32_t* counter) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(counter)).load(std::memory_order_acquire);
}

void store(uint32_t* counter, uint32_t value) {
  std::atomic_ref<uint32_t>(*counter).store(value, std::memory_order_release);
}

// Checked on every view the mix makes, so it avoids std::has_single_bit, which becomes a library
// call on processors without a population-count instruction.
bool validGeometry(uint32_t capacity, uint32_t elementBytes) {
  return capacity != 0 && (capacity & (capacity - 1)) == 0 && capacity <= Ring::kMaxCapacity &&
         elementBytes >= 1 && elementBytes <= Ring::kMaxElementBytes;
}

}  // namespace

bool Ring::initCounters(RingCounters& counters, uint32_t capacity, uint32_t elementBytes) {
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
  if (headerBytes < sizeof(RingHeader) || !initCounters(header.counters, capacity, elementBytes)) return false;
  header.data = headerBytes;
  header.channelsOrConsumed = 0;
  uint8_t* elements = reinterpret_cast<uint8_t*>(&header) + headerBytes;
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

std::optional<Ring> Ring::ofKernel(KernelRingHeader& header) {
  uint32_t capacity = header.counters.capacity;
  uint32_t elementBytes = header.counters.elementBytes;
  if (header.data == nullptr || !validGeometry(capacity, elementBytes)) return std::nullopt;
  return Ring(header.counters, header.data, capacity, elementBytes, &header.resetFlag);
}

std::optional<Ring> Ring::ofShared(RingHeader& header, const void* limit) {
  // One read of each geometry word: the peer may change them while we look.
  uint32_t capacity = std::atomic_ref<uint32_t>(header.counters.capacity).load(std::memory_order_relaxed);
  uint32_t elementBytes = std::atomic_ref<uint32_t>(header.counters.elementBytes).load(std::memory_order_relaxed);
  uint32_t data = std::atomic_ref<uint32_t>(header.data).load(std::memory_order_relaxed);
  if (!validGeometry(capacity, elementBytes) || data < sizeof(RingHeader)) return std::nullopt;
  auto start = reinterpret_cast<uintptr_t>(&header);
  auto end = reinterpret_cast<uintptr_t>(limit);
  uint64_t needed = uint64_t{data} + uint64_t{capacity} * elementBytes;
  if (end < start || needed > end - start) return std::nullopt;
  return Ring(header.counters, reinterpret_cast<uint8_t*>(&header) + data, capacity, elementBytes, nullptr);
}

Ring::Ring(RingCounters& counters, uint8_t* elements, uint32_t capacity, uint32_t elementBytes,
           uint32_t* resetFlag)
    : writeCount_(&counters.writeCount),
      readCount_(&counters.readCount),
      elements_(elements),
      capacity_(capacity),
      elementBytes_(elementBytes),
      resetFlag_(resetFlag) {}

uint32_t Ring::filled() const {
  uint32_t filled = (load(writeCount_) - load(readCount_)) & (2 * capacity_ - 1);
  // Only a corrupted pair of counters can claim more than N; treat it as full.
  return filled > capacity_ ? capacity_ : filled;
}

RingRegion Ring::regionAt(uint32_t counter, uint32_t available, uint32_t k) const {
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

RingRegion Ring::peekRead(uint32_t k) const { return regionAt(load(readCount_), filled(), k); }

RingRegion Ring::peekWrite(uint32_t k) const { return regionAt(load(writeCount_), free(), k); }

void Ring::commitRead(uint32_t k) { store(readCount_, (load(readCount_) + k) & (2 * capacity_ - 1)); }

void Ring::commitWrite(uint32_t k) { store(writeCount_, (load(writeCount_) + k) & (2 * capacity_ - 1)); }

void Ring::reset() {
  if (resetFlag_ != nullptr) *resetFlag_ = 1;
  store(writeCount_, 0);
  store(readCount_, 0);
}

void Ring::clear() { std::memset(elements_, 0, size_t{capacity_} * elementBytes_); }

uint32_t Ring::read(void* destination, uint32_t n) {
  RingRegion region = peekRead(n);
  // An empty region has no address, which memcpy may not be given even for 0 bytes.
  if (region.count() == 0) return 0;
  auto* out = static_cast<uint8_t*>(destination);
  size_t firstBytes = size_t{region.firstCount} * elementBytes_;
  std::memcpy(out, region.first, firstBytes);
  if (region.wrappedCount != 0) {
    std::memcpy(out + firstBytes, region.wrapped, size_t{region.wrappedCount} * elementBytes_);
  }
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
  commitWrite(region.count());
  return region.count();
}
