#pragma once
// Loopback routes between the two halves of the mix. Each target (owner, channel) has a ring of
// slots in the loopback storage: the playback mix writes at the target's write index and moves
// it on once per period in which anything was routed there; the capture distribution reads the
// target's capture channel at the read index and moves that on while the writer is ahead. Only
// the capture-direction indexes of the storage are used. Dispatch level.

#include <array>
#include <cstdint>
#include <optional>

#include "driver/mix/sample_ops.h"
#include "driver/state/loopback_storage.h"
#include "formats/mixer_settings.h"
#include "formats/stream_owner.h"

struct LoopbackTarget {
  uint32_t owner;
  uint32_t channel;
};

// The target of an enabled route. The settings rules keep targets in range; one read while a
// block is being replaced may still pair words of two entries, so the range is checked here.
inline std::optional<LoopbackTarget> RouteTarget(const RouteEntry& entry) {
  if (entry.routeEnabled == 0) return std::nullopt;
  if (entry.targetOwner < 0 || static_cast<uint32_t>(entry.targetOwner) >= kStreamOwnerCount) return std::nullopt;
  if (entry.targetChannel < 0 || static_cast<uint32_t>(entry.targetChannel) >= kChannelsPerDirection) {
    return std::nullopt;
  }
  return LoopbackTarget{static_cast<uint32_t>(entry.targetOwner), static_cast<uint32_t>(entry.targetChannel)};
}

// How many sources wrote into each target this period: the first copies, later ones add.
class LoopbackWriters {
 public:
  uint32_t Count(LoopbackTarget target) { return ++counts_[Index(target)]; }
  bool Written(LoopbackTarget target) const { return counts_[Index(target)] != 0; }

 private:
  static uint32_t Index(LoopbackTarget target) { return target.owner * kChannelsPerDirection + target.channel; }
  std::array<uint32_t, LoopbackStorage::kTargets> counts_{};
};

// Playback mix, before the owners: the physical input's routes add into their targets' slots
// in the capture half, so playback routed into the same targets must add, never copy over them.
void CountPhysicalInputRoutes(const MixerSettings& settings, LoopbackWriters& writers);
// Playback mix: a routed source into its target's slot at the write index.
void RouteIntoLoopback(LoopbackStorage& loopback, LoopbackWriters& writers, LoopbackTarget target,
                       const SampleSource& source, uint32_t frames);
// Playback mix, after the owners: every target written this period moves its write index on.
void AdvanceWrittenTargets(LoopbackStorage& loopback, const LoopbackWriters& writers);

// Capture distribution: the slot the capture channel (owner, channel) reads this period, at the
// read index, which then moves on if the writer is ahead. Null without storage.
int32_t* TakeLoopbackSlot(LoopbackStorage& loopback, uint32_t owner, uint32_t channel);
// Capture distribution, after the owners: each routed physical input channel of `period`
// (interleaved stereo) into its target's slot at the read index, the one read next.
void RoutePhysicalInput(LoopbackStorage& loopback, const MixerSettings& settings, const int32_t* period,
                        uint32_t frames);
