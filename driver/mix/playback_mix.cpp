#include <cstring>
#include <optional>

#include "driver/mix/loopback_routes.h"
#include "driver/mix/mix_period.h"
#include "driver/mix/mix_rings.h"
#include "driver/mix/playback_sources.h"
#include "driver/mix/routing_mix.h"
#include "driver/mix/sample_ops.h"
#include "driver/state/shared_access.h"

namespace {

// One period of the playback mix. Each output channel is the saturating sum, in order, of the
// sources put into it: owners 0-3, then the virtual mixes. The first source put into a channel
// is copied, every later one added; a channel nothing was put into is silent.
struct PeriodMix {
  PeriodMix(DeviceState& state, MixRingCache& rings, uint32_t frames)
      : state(state), rings(rings), settings(state.settings().Load()), frames(frames) {}

  void Put(uint32_t channel, const SampleSource& source) {
    CopyOrAdd(++sources[channel], sums[channel], 1, source, frames);
  }

  DeviceState& state;
  MixRingCache& rings;
  const MixerSettings settings;  // one reading for the whole period
  const uint32_t frames;
  int32_t* sums[kChannelsPerDirection] = {};  // null when the period ring has no free element
  uint32_t sources[kChannelsPerDirection] = {};
  LoopbackWriters writers;
  RingConsumption consumed;
};

bool LeftOutOfOutput(const RouteEntry& route) { return route.routeEnabled != 0 && route.routeExclusive == 1; }

void MixOwners(PeriodMix& mix) {
  for (uint32_t owner = 0; owner < kStreamOwnerCount; ++owner) {
    const uint32_t mask = mix.state.channelMasks().word(owner, DIRECTION_PLAYBACK);
    if (mask == 0) continue;
    for (uint32_t channel = 0; channel < kChannelsPerDirection; ++channel) {
      if ((mask >> channel & 1) == 0) continue;
      const SampleSource source = OwnerPlaybackSource(mix.rings, owner, channel, mix.frames, mix.consumed);
      const RouteEntry& route = mix.settings.routes[routeEntryIndex(owner, channel)];
      if (!LeftOutOfOutput(route)) mix.Put(channel, source);
      if (std::optional<LoopbackTarget> target = RouteTarget(route)) {
        RouteIntoLoopback(mix.state.loopback(), mix.writers, *target, source, mix.frames);
      }
    }
  }
}

// Virtual channels base and base + 1 of every owner onto output channels 0 and 1.
void MixVirtualChannels(PeriodMix& mix, uint32_t base) {
  for (uint32_t owner = 0; owner < kStreamOwnerCount; ++owner) {
    const uint32_t mask = mix.state.channelMasks().word(owner, DIRECTION_PLAYBACK);
    for (uint32_t channel = 0; channel < kChannelsPerDirection; ++channel) {
      const uint32_t virtualChannel = base + channel;
      if ((mask >> virtualChannel & 1) == 0) continue;
      const SampleSource source =
          VirtualPlaybackSource(mix.rings, owner, virtualChannel, channel, mix.frames, mix.consumed);
      // A virtual channel's route entry is 2 * owner + channel as a physical one's; past the
      // table (the client's channels 4 and 5) there is no entry, so no route leaves it out.
      const uint32_t entry = 2 * owner + virtualChannel;
      if (entry >= kRouteEntryCount || !LeftOutOfOutput(mix.settings.routes[entry])) mix.Put(channel, source);
    }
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
  playbackRings_.BeginPeriod(state_.rings());
  PeriodMix mix(state_, playbackRings_, frames);
  if (period != nullptr) {
    for (uint32_t c = 0; c < kChannelsPerDirection; ++c) mix.sums[c] = channelSums_[c];
  }

  CountPhysicalInputRoutes(mix.settings, mix.writers);
  MixOwners(mix);
  AdvanceWrittenTargets(state_.loopback(), mix.writers);
  if (mix.settings.mixVirtual12 != 0) MixVirtualChannels(mix, 2);
  if (mix.settings.mixVirtual34 != 0) MixVirtualChannels(mix, 4);

  if (period != nullptr) {
    for (uint32_t c = 0; c < kChannelsPerDirection; ++c) {
      if (mix.sources[c] == 0) ZeroSamples(mix.sums[c], 1, frames);
    }
    InterleaveStereo(period, mix.sums[0], mix.sums[1], frames);
    // The meters show what goes out, virtual channels included, and fall back to 0 with it.
    if (LoadShared(status->metersEnabled) != 0) {
      for (uint32_t c = 0; c < kChannelsPerDirection; ++c) {
        StoreShared(status->outputPeak[c], Peak(streamExists, mix.sums[c], 1, frames));
      }
    }
    periodRing->commitWrite(1);
  }
  mix.consumed.CommitAll();
}
