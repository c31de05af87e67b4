#pragma once
// The one block that holds every transfer buffer of both directions: 10 playback buffers of
// 1746 bytes from offset 0, then 10 capture buffers of 388 bytes from offset 17460. The block is
// larger than the buffers need (its size is part of the device's memory budget as it has always
// been allocated); the engine uses some of the rest:
//   - a twin of every buffer, after the first 21340 bytes, for the transfer whose own buffer an
//     orphan still holds (a transfer the USB stack kept past a stop may still be written into);
//   - one word near the end counting the orphans a torn-down engine left the block to, so that the
//     last of them to complete frees it.
//
// Allocate, TakeBuffer, GiveBack and HandOverToOrphans at passive level (the engine's stream
// creation, stop and teardown). DropOrphanReference at dispatch level, from an orphan's completion.
// The completion path owns a buffer while its transfer is in flight.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "formats/stream_owner.h"
#include "platform/base/ntstatus.h"

class TransferBlock {
 public:
  static constexpr uint32_t kTransfersPerDirection = 10;
  static constexpr size_t kPlaybackBufferBytes = 1746;  // three full-size 97-frame packets of 6 bytes
  static constexpr size_t kCaptureBufferBytes = 388;    // one packet of the largest capture format
  static constexpr size_t kCaptureOffset = kTransfersPerDirection * kPlaybackBufferBytes;
  static constexpr size_t kBytes = 196668;
  static constexpr size_t kUsedBytes = kCaptureOffset + kTransfersPerDirection * kCaptureBufferBytes;
  static_assert(kCaptureOffset == 17460);
  static_assert(kUsedBytes == 21340);

  // Slot i (below kTransfersPerDirection) is buffer i; slot kTransfersPerDirection + i its twin.
  static constexpr uint32_t kSlotsPerDirection = 2 * kTransfersPerDirection;
  static constexpr size_t kTwinsOffset = kUsedBytes;
  static constexpr size_t kOrphanCountOffset = kBytes / 4 * 4 - 4;
  static_assert(kTwinsOffset + kUsedBytes <= kOrphanCountOffset);

  TransferBlock() = default;
  ~TransferBlock() { Free(); }
  TransferBlock(const TransferBlock&) = delete;
  TransferBlock& operator=(const TransferBlock&) = delete;

  // A zeroed block, no slot taken; STATUS_INSUFFICIENT_RESOURCES when the pool fails. Allocating
  // twice keeps the first block.
  NTSTATUS Allocate();
  // Frees the block. Every slot must have been given back (or handed over).
  void Free();
  bool allocated() const { return bytes_ != nullptr; }

  // The slot transfer `index` of a new stream gets: buffer `index`, or its twin while an orphan
  // holds that. Nothing when both are held (two orphans of that index still outstanding) or
  // before Allocate.
  std::optional<uint32_t> TakeBuffer(Direction direction, uint32_t index);
  void GiveBack(Direction direction, uint32_t slot);
  uint8_t* Buffer(Direction direction, uint32_t slot) const;

  // Teardown with `orphans` transfers still held by the USB stack: the block is theirs from now
  // on (this object forgets it) and the last DropOrphanReference frees it. Returns the block.
  // With no orphans, as Free (null).
  uint8_t* HandOverToOrphans(uint32_t orphans);
  // One orphan of a handed-over block let go of it; the last one frees it.
  static void DropOrphanReference(uint8_t* block);

 private:
  uint8_t* bytes_ = nullptr;
  uint32_t taken_[kDirectionCount] = {};  // bit s: slot s is some transfer's (live or orphaned)
};
