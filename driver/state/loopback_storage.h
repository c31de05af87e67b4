#pragma once
// Loopback storage: for each target (owner 0-3, channel 0-1) a ring of 10 slots of 1024 mono
// 32-bit samples, all in one zeroed allocation; slot s of target (owner, channel) starts at byte
// 40960 * (2 * owner + channel) + 4096 * s. Each (owner, direction, channel) has a write and a
// read index (0-9); the mix uses the capture-direction ones.
//
// The mix reads and advances the indexes at dispatch level while channel starts and stops reset
// them at passive level; each index is one atomic word, so a reset lands between two mix steps.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "formats/stream_owner.h"
#include "platform/base/ntstatus.h"

class LoopbackStorage {
 public:
  static constexpr uint32_t kSlotsPerTarget = 10;
  static constexpr uint32_t kSlotSamples = 1024;
  static constexpr size_t kSlotBytes = kSlotSamples * 4;
  static constexpr size_t kTargetBytes = kSlotsPerTarget * kSlotBytes;
  static constexpr uint32_t kTargets = kStreamOwnerCount * kChannelsPerDirection;
  static constexpr size_t kBytes = kTargets * kTargetBytes;
  static_assert(kBytes == 2 * 163840);

  LoopbackStorage() = default;
  ~LoopbackStorage() { Free(); }
  LoopbackStorage(const LoopbackStorage&) = delete;
  LoopbackStorage& operator=(const LoopbackStorage&) = delete;

  // Passive level, streaming stopped. STATUS_INSUFFICIENT_RESOURCES when the pool fails.
  NTSTATUS Allocate();
  void Free();
  bool allocated() const { return storage_ != nullptr; }

  // Slot `slot` of target (owner, channel); null when not allocated or out of range.
  int32_t* Slot(uint32_t owner, uint32_t channel, uint32_t slot) const;

  // Indexes of (owner, direction, channel). Out of range reads 0 and changes nothing.
  uint32_t WriteIndex(uint32_t owner, uint32_t direction, uint32_t channel) const;
  uint32_t ReadIndex(uint32_t owner, uint32_t direction, uint32_t channel) const;
  void AdvanceWriteIndex(uint32_t owner, uint32_t direction, uint32_t channel);
  void AdvanceReadIndex(uint32_t owner, uint32_t direction, uint32_t channel);
  void ResetIndexes(uint32_t owner, uint32_t direction, uint32_t channel);

  // Zeroes every slot and every index.
  void Clear();

 private:
  struct Indexes {
    std::atomic<uint32_t> write{0};
    std::atomic<uint32_t> read{0};
  };
  Indexes* At(uint32_t owner, uint32_t direction, uint32_t channel);
  const Indexes* At(uint32_t owner, uint32_t direction, uint32_t channel) const;

  uint8_t* storage_ = nullptr;
  std::array<Indexes, kStreamOwnerCount * kDirectionCount * kChannelsPerDirection> indexes_{};
};
