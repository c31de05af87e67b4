#pragma once
// The active-channel masks: one 32-bit word per (owner, direction), owner-major, playback first.
// Bit c set = channel c of that owner and direction runs. Clients may set bits 0-15; only the
// physical channels (bits 0-1) make an owner "active". Bits 2-5 of a playback word are the
// virtual channels the virtual mixes read.
//
// Control requests change the words at passive level while the completion path reads them at
// dispatch level: every change is one atomic operation on one aligned word, so a reader sees
// each word either before or after a change, never torn.

#include <array>
#include <atomic>
#include <cstdint>

#include "formats/stream_owner.h"

class ChannelMasks {
 public:
  static constexpr uint32_t kWords = kStreamOwnerCount * kDirectionCount;
  static constexpr uint32_t kActiveBits = (1u << kChannelsPerDirection) - 1;
  static constexpr uint32_t kBitsPerWord = 32;
  using Snapshot = std::array<uint32_t, kWords>;

  // Owner, direction and channel out of range read as 0 and change nothing.
  uint32_t word(uint32_t owner, uint32_t direction) const;
  bool IsSet(uint32_t owner, uint32_t direction, uint32_t channel) const;
  void Set(uint32_t owner, uint32_t direction, uint32_t channel);
  void Clear(uint32_t owner, uint32_t direction, uint32_t channel);

  bool AnyChannelActive() const;
  bool OwnerActive(uint32_t owner, uint32_t direction) const;
  bool OwnerActive(uint32_t owner) const;  // either direction

  Snapshot Save() const;
  void Restore(const Snapshot& saved);
  void ClearAll();

 private:
  static bool Valid(uint32_t owner, uint32_t direction) {
    return owner < kStreamOwnerCount && direction < kDirectionCount;
  }
  static uint32_t Index(uint32_t owner, uint32_t direction) { return owner * kDirectionCount + direction; }

  std::array<std::atomic<uint32_t>, kWords> words_{};
};
