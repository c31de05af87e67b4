#include <optional>

#include "driver/mix/loopback_routes.h"
#include "driver/mix/mix_period.h"
#include "driver/mix/mix_rings.h"
#include "driver/mix/playback_sources.h"
#include "driver/mix/routing_mix.h"
#include "driver/mix/sample_ops.h"
#include "driver/mix/stereo_sums.h"
#include "driver/state/shared_access.h"

namespace {

// One period of the playback mix. Each output channel is the saturating sum, in order, of the
// sources put into it: owners 0-3, then the virtual mixes; a channel nothing was put into stays
// silent. The sums are the period element itself, zeroed first.
struct PeriodMix {
  PeriodMix(MixStateView state, MixRingCache& rings, const MixerSettings& settings, int32_t* sums, uint32_t frames)
      : state(state), rings(rings), settings(settings), sums(sums), frames(frames) {}

  // Each channel's source of one step, null where the channel hears nothing of it.
  void Put(const SampleSource* left, const SampleSource* right) { AddIntoStereo(sums, left, right, frames); }

  MixStateView state;
  MixRingCache& rings;
  const MixerSettings& settings;  // one reading for the whole period
  int32_t* const sums;            // null when the period ring has no free element
  const uint32_t frames;
  LoopbackWriters writers;
  RingConsumption consumed;
};

bool LeftOutOfOutput(const RouteEntry& route) { return route.routeEnabled != 0 && route.routeExclusive == 1; }

// Each step's sources are initialised where they live: a copy of one just built is read back in
// wider pieces than it was written, which stalls every step on the store buffer.
void MixOwners(PeriodMix& mix) {
  for (uint32_t owner = 0; owner < kStreamOwnerCount; ++owner) {
    const uint32_t mask = mix.state.channelMasks().word(owner, DIRECTION_PLAYBACK);
    if ((mask & 3) == 0) continue;
    const SampleSource left =
        (mask & 1) != 0 ? OwnerPlaybackSource(mix.rings, owner, 0, mix.frames, mix.consumed) : SampleSource{};
    const SampleSource right =
        (mask & 2) != 0 ? OwnerPlaybackSource(mix.rings, owner, 1, mix.frames, mix.consumed) : SampleSource{};
    const SampleSource* sources[kChannelsPerDirection] = {&left, &right};
    const SampleSource* heard[kChannelsPerDirection] = {};
    for (uint32_t channel = 0; channel < kChannelsPerDirection; ++channel) {
      if ((mask >> channel & 1) == 0) continue;
      const RouteEntry& route = mix.settings.routes[routeEntryIndex(owner, channel)];
      if (!LeftOutOfOutput(route)) heard[channel] = sources[channel];
      if (std::optional<LoopbackTarget> target = RouteTarget(route)) {
        RouteIntoLoopback(mix.state.loopback(), mix.writers, *target, *sources[channel], mix.frames);
      }
    }
    mix.Put(heard[0], heard[1]);
  }
}

// Whether virtual channel `virtualChannel` of `owner` is heard: its route entry is 2 * owner +
// channel as a physical one's; past the table (the client's channels 4 and 5) there is no entry,
// so no route leaves it out.
bool VirtualChannelHeard(const PeriodMix& mix, uint32_t owner, uint32_t virtualChannel) {
  const uint32_t entry = 2 * owner + virtualChannel;
  return entry >= kRouteEntryCount || !LeftOutOfOutput(mix.settings.routes[entry]);
}

// Virtual channels base and base + 1 of every owner onto output channels 0 and 1.
void MixVirtualChannels(PeriodMix& mix, uint32_t base) {
  for (uint32_t owner = 0; owner < kStreamOwnerCount; ++owner) {
    const uint32_t mask = mix.state.channelMasks().word(owner, DIRECTION_PLAYBACK) >> base;
    if ((mask & 3) == 0) continue;
    const SampleSource left = (mask & 1) != 0
                                  ? VirtualPlaybackSource(mix.rings, owner, base, 0, mix.frames, mix.consumed)
                                  : SampleSource{};
    const SampleSource right = (mask & 2) != 0
                                   ? VirtualPlaybackSource(mix.rings, owner, base + 1, 1, mix.frames, mix.consumed)
                                   : SampleSource{};
    const bool leftHeard = (mask & 1) != 0 && VirtualChannelHeard(mix, owner, base);
    const bool rightHeard = (mask & 2) != 0 && VirtualChannelHeard(mix, owner, base + 1);
    mix.Put(leftHeard ? &left : nullptr, rightHeard ? &right : nullptr);
  }
}

int32_t* FreePeriod(std::optional<Ring>& ring, uint32_t frames) {
  if (!ring || ring->elementBytes() < size_t{frames} * kPeriodStride * sizeof(int32_t)) return nullptr;
  const RingRegion region = ring->peekWrite(1);
  return region.count() != 0 ? reinterpret_cast<int32_t*>(region.first) : nullptr;
}

}  // namespace

void RoutingMix::MixPlaybackPeriod(bool streamExists) {
  AssertMixLevel();
  StatusBlock* status = state_.statusBlock();
  if (status == nullptr) return;

  std::optional<Ring> periodRing = state_.periodRings().ring(DIRECTION_PLAYBACK);
  const uint32_t frames = MixPeriodFrames(state_);
  int32_t* period = FreePeriod(periodRing, frames);
  ZeroSamples(period, 1, kPeriodStride * frames);
  playbackRings_.BeginPeriod(state_.rings());
  PeriodMix mix(state_, playbackRings_, playbackSettings_.Refresh(state_.settings()), period, frames);

  CountPhysicalInputRoutes(mix.settings, mix.writers);
  MixOwners(mix);
  AdvanceWrittenTargets(state_.loopback(), mix.writers);
  if (mix.settings.mixVirtual12 != 0) MixVirtualChannels(mix, 2);
  if (mix.settings.mixVirtual34 != 0) MixVirtualChannels(mix, 4);

  if (period != nullptr) {
    // The meters show what goes out, virtual channels included, and fall back to 0 with it.
    if (LoadShared(status->metersEnabled) != 0) {
      uint8_t peaks[kPeriodStride];
      StereoPeaks(streamExists, period, frames, peaks);
      for (uint32_t c = 0; c < kPeriodStride; ++c) StoreShared(status->outputPeak[c], peaks[c]);
    }
    periodRing->commitWrite(1);
  }
  mix.consumed.CommitAll();
}
