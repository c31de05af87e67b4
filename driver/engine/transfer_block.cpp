/*
 * Manages one pool block that holds every transfer buffer of both directions along with a twin of
 * each, and keeps a bitmask per direction recording which slots are taken. Allocate zeroes the
 * block and clears the masks. TakeBuffer hands out a slot, Buffer turns that slot into an address
 * inside the block, and GiveBack clears its bit. At teardown HandOverToOrphans writes the orphan
 * count into the block's own counter word and forgets the block. Each orphan's DropOrphanReference
 * then decrements that word, and the one that reaches zero frees the block.
 */
#include "driver/engine/transfer_block.h"

#include <cstring>

#include "driver/engine/pool_tags.h"
#include "platform/kernel/interlocked.h"

namespace {

// The counter sits inside the block itself, so it outlives the TransferBlock that handed the block
// over.
LONG volatile* OrphanCount(uint8_t* block) {
  return reinterpret_cast<LONG volatile*>(block + TransferBlock::kOrphanCountOffset);
}

}  // namespace

NTSTATUS TransferBlock::Allocate() {
  if (bytes_ != nullptr) return STATUS_SUCCESS;
  bytes_ = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, kBytes, kTransferBlockTag));
  if (bytes_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(bytes_, 0, kBytes);
  for (uint32_t& taken : taken_) taken = 0;
  return STATUS_SUCCESS;
}

void TransferBlock::Free() {
  if (bytes_ != nullptr) ExFreePoolWithTag(bytes_, kTransferBlockTag);
  bytes_ = nullptr;
}

std::optional<uint32_t> TransferBlock::TakeBuffer(Direction direction, uint32_t index) {
  if (bytes_ == nullptr || direction >= kDirectionCount || index >= kTransfersPerDirection) return std::nullopt;
  // Buffer first, then its twin: for index 3, slot 3, or slot 13 while 3 is still held.
  for (const uint32_t slot : {index, kTransfersPerDirection + index}) {
    if ((taken_[direction] & 1u << slot) == 0) {
      taken_[direction] |= 1u << slot;
      return slot;
    }
  }
  return std::nullopt;
}

void TransferBlock::GiveBack(Direction direction, uint32_t slot) {
  if (direction < kDirectionCount && slot < kSlotsPerDirection) taken_[direction] &= ~(1u << slot);
}

uint8_t* TransferBlock::Buffer(Direction direction, uint32_t slot) const {
  if (bytes_ == nullptr || direction >= kDirectionCount || slot >= kSlotsPerDirection) return nullptr;
  // Twins mirror the used layout one kUsedBytes further on: slot 13 of capture is capture buffer 3
  // shifted by kTwinsOffset.
  const size_t base = slot < kTransfersPerDirection ? 0 : kTwinsOffset;
  const uint32_t index = slot % kTransfersPerDirection;
  return direction == DIRECTION_CAPTURE ? bytes_ + base + kCaptureOffset + index * kCaptureBufferBytes
                                        : bytes_ + base + index * kPlaybackBufferBytes;
}

uint8_t* TransferBlock::HandOverToOrphans(uint32_t orphans) {
  if (orphans == 0) {
    Free();
    return nullptr;
  }
  uint8_t* block = bytes_;
  bytes_ = nullptr;
  if (block != nullptr) InterlockedExchange(OrphanCount(block), static_cast<LONG>(orphans));
  return block;
}

void TransferBlock::DropOrphanReference(uint8_t* block) {
  // Only the decrement that reaches zero frees, so the block is freed once however the completions
  // interleave.
  if (block != nullptr && InterlockedDecrement(OrphanCount(block)) == 0) ExFreePoolWithTag(block, kTransferBlockTag);
}
