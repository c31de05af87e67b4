#pragma once
// The one block that holds every transfer buffer of both directions: 10 playback buffers of
// 1746 bytes from offset 0, then 10 capture buffers of 388 bytes from offset 17460. The block is
// larger than the buffers need; its size is part of the device's memory budget as it has always
// been allocated.
//
// Allocate and Free at passive level (Attach and Teardown); the buffers are used by the
// completion path, which owns buffer i of a direction while transfer i of that direction is in
// flight.

#include <cstddef>
#include <cstdint>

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

  TransferBlock() = default;
  ~TransferBlock() { Free(); }
  TransferBlock(const TransferBlock&) = delete;
  TransferBlock& operator=(const TransferBlock&) = delete;

  // A zeroed block; STATUS_INSUFFICIENT_RESOURCES when the pool fails. Allocating twice keeps the
  // first block.
  NTSTATUS Allocate();
  void Free();
  bool allocated() const { return bytes_ != nullptr; }

  // Index below kTransfersPerDirection; null before Allocate.
  uint8_t* PlaybackBuffer(uint32_t index) const { return bytes_ ? bytes_ + index * kPlaybackBufferBytes : nullptr; }
  uint8_t* CaptureBuffer(uint32_t index) const {
    return bytes_ ? bytes_ + kCaptureOffset + index * kCaptureBufferBytes : nullptr;
  }

 private:
  uint8_t* bytes_ = nullptr;
};
