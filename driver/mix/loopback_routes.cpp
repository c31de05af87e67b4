/*
 * Moves samples through per-target loopback slots, with LoopbackWriters counting the writers of
 * each target so that the first copies and later ones add.
 */
#include "driver/mix/loopback_routes.h"

#include "formats/stream_owner.h"

namespace {

// Capture periods are interleaved stereo: lane k of frame f is sample 2f + k.
constexpr uint32_t kPeriodStride = 2;

const RouteEntry& PhysicalInputRoute(const MixerSettings& settings, uint32_t channel) {
  return settings.routes[routeEntryIndex(OWNER_INPUT, channel)];
}

}  // namespace

void CountPhysicalInputRoutes(const MixerSettings& settings, LoopbackWriters& writers) {
  for (uint32_t k = 0; k < kChannelsPerDirection; ++k) {
    if (auto target = RouteTarget(PhysicalInputRoute(settings, k))) writers.Count(*target);
  }
}

void RouteIntoLoopback(LoopbackStorage& loopback, LoopbackWriters& writers, LoopbackTarget target,
                       const SampleSource& source, uint32_t frames) {
  // Example: physical input channel 0 and owner 0's left are both routed to one target. The
  // input's count makes this 2, so the source adds to the slot instead of copying.
  const uint32_t count = writers.Count(target);
  const uint32_t slot = loopback.WriteIndex(target.owner, DIRECTION_CAPTURE, target.channel);
  CopyOrAdd(count, loopback.Slot(target.owner, target.channel, slot), 1, source, frames);
}

void AdvanceWrittenTargets(LoopbackStorage& loopback, const LoopbackWriters& writers) {
  for (uint32_t owner = 0; owner < kStreamOwnerCount; ++owner) {
    for (uint32_t channel = 0; channel < kChannelsPerDirection; ++channel) {
      // Written is also true for counts made by CountPhysicalInputRoutes, so a target only the
      // physical input routes into still moves its write index on each period.
      if (writers.Written({owner, channel})) loopback.AdvanceWriteIndex(owner, DIRECTION_CAPTURE, channel);
    }
  }
}

int32_t* TakeLoopbackSlot(LoopbackStorage& loopback, uint32_t owner, uint32_t channel) {
  const uint32_t read = loopback.ReadIndex(owner, DIRECTION_CAPTURE, channel);
  // With no new slot written, the read index stays, and the same slot, zeroed after it was heard,
  // is read again.
  if (read != loopback.WriteIndex(owner, DIRECTION_CAPTURE, channel)) {
    loopback.AdvanceReadIndex(owner, DIRECTION_CAPTURE, channel);
  }
  return loopback.Slot(owner, channel, read);
}

void RoutePhysicalInput(LoopbackStorage& loopback, const MixerSettings& settings, const int32_t* period,
                        uint32_t frames) {
  LoopbackWriters writers;
  for (uint32_t k = 0; k < kChannelsPerDirection; ++k) {
    const std::optional<LoopbackTarget> target = RouteTarget(PhysicalInputRoute(settings, k));
    if (!target) continue;
    const uint32_t count = writers.Count(*target);
    const uint32_t read = loopback.ReadIndex(target->owner, DIRECTION_CAPTURE, target->channel);
    const uint32_t write = loopback.WriteIndex(target->owner, DIRECTION_CAPTURE, target->channel);
    // With the writer ahead the slot already holds routed playback, which the input joins.
    const uint32_t contributors = read == write ? count : count + 1;
    CopyOrAdd(contributors, loopback.Slot(target->owner, target->channel, read), 1,
              SampleSource::Lane(period, kPeriodStride, k, frames), frames);
  }
}
