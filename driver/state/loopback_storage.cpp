/*
 * Manages one non-paged pool block that holds every loopback ring, plus a separate array of atomic
 * write and read index pairs. Allocate drops any earlier block, gets a new one and zeroes it and
 * all the indexes through Clear. Slot turns (owner, channel, slot) into a pointer into the block,
 * and At turns (owner, direction, channel) into an index pair that the accessors load, advance or
 * reset. Each lookup checks its range first, so an out-of-range caller gets null or 0 and nothing
 * is touched.
 */
#include "driver/state/loopback_storage.h"

#include <cstring>

#include "driver/state/pool_tags.h"

namespace {
constexpr auto kOrder = std::memory_order_relaxed;
}

NTSTATUS LoopbackStorage::Allocate() {
  // Freeing first means a repeated Allocate does not hold two blocks, and a pool failure leaves
  // storage_ null, so allocated() reports false.
  Free();
  void* storage = ExAllocatePoolWithTag(NonPagedPool, kBytes, kLoopbackTag);
  if (storage == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  storage_ = static_cast<uint8_t*>(storage);
  Clear();
  return STATUS_SUCCESS;
}

void LoopbackStorage::Free() {
  if (storage_ != nullptr) ExFreePoolWithTag(storage_, kLoopbackTag);
  storage_ = nullptr;
}

int32_t* LoopbackStorage::Slot(uint32_t owner, uint32_t channel, uint32_t slot) const {
  if (storage_ == nullptr || owner >= kStreamOwnerCount || channel >= kChannelsPerDirection ||
      slot >= kSlotsPerTarget) {
    return nullptr;
  }
  // For example, owner 1, channel 1, slot 3 gives 40960 * 3 + 4096 * 3 = 135168 bytes into the
  // block.
  size_t offset = kTargetBytes * (kChannelsPerDirection * owner + channel) + kSlotBytes * slot;
  return reinterpret_cast<int32_t*>(storage_ + offset);
}

LoopbackStorage::Indexes* LoopbackStorage::At(uint32_t owner, uint32_t direction, uint32_t channel) {
  if (owner >= kStreamOwnerCount || direction >= kDirectionCount || channel >= kChannelsPerDirection) return nullptr;
  // Pairs are grouped by owner, then by direction, then by channel.
  return &indexes_[(owner * kDirectionCount + direction) * kChannelsPerDirection + channel];
}

const LoopbackStorage::Indexes* LoopbackStorage::At(uint32_t owner, uint32_t direction, uint32_t channel) const {
  return const_cast<LoopbackStorage*>(this)->At(owner, direction, channel);
}

uint32_t LoopbackStorage::WriteIndex(uint32_t owner, uint32_t direction, uint32_t channel) const {
  const Indexes* i = At(owner, direction, channel);
  return i != nullptr ? i->write.load(kOrder) : 0;
}

uint32_t LoopbackStorage::ReadIndex(uint32_t owner, uint32_t direction, uint32_t channel) const {
  const Indexes* i = At(owner, direction, channel);
  return i != nullptr ? i->read.load(kOrder) : 0;
}

void LoopbackStorage::AdvanceWriteIndex(uint32_t owner, uint32_t direction, uint32_t channel) {
  // The modulo wraps 9 back to 0, so the index stays within 0-9.
  if (Indexes* i = At(owner, direction, channel)) i->write.store((i->write.load(kOrder) + 1) % kSlotsPerTarget, kOrder);
}

void LoopbackStorage::AdvanceReadIndex(uint32_t owner, uint32_t direction, uint32_t channel) {
  if (Indexes* i = At(owner, direction, channel)) i->read.store((i->read.load(kOrder) + 1) % kSlotsPerTarget, kOrder);
}

void LoopbackStorage::ResetIndexes(uint32_t owner, uint32_t direction, uint32_t channel) {
  if (Indexes* i = At(owner, direction, channel)) {
    i->write.store(0, kOrder);
    i->read.store(0, kOrder);
  }
}

void LoopbackStorage::Clear() {
  // The slots are zeroed only when allocated, but the indexes are zeroed either way.
  if (storage_ != nullptr) std::memset(storage_, 0, kBytes);
  for (auto& i : indexes_) {
    i.write.store(0, kOrder);
    i.read.store(0, kOrder);
  }
}
