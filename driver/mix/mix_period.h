#pragma once
// What both halves of the mix need about the period at hand.

#include <algorithm>
#include <cstdint>

#include "driver/state/state_views.h"
#include "platform/kernel/irql.h"

constexpr uint32_t kPeriodStride = 2;  // interleaved stereo

// The mix is part of the completion path; reaching it at another level means a caller holds it
// wrong, which a test should see at once.
inline void AssertMixLevel() {
  const KIRQL level = KeGetCurrentIrql();
  if (level != DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, level, DISPATCH_LEVEL, 0, 0);
}

// Frames of this period; never more than a loopback slot holds.
inline uint32_t MixPeriodFrames(const MixStateView& state) {
  static_assert(kMaxBufferFrames <= LoopbackStorage::kSlotSamples);
  return std::min<uint32_t>(state.streamParameters().periodFrames, LoopbackStorage::kSlotSamples);
}
