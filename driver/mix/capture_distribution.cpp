/*
 * Hands each interleaved stereo capture period to the owners capturing it, then feeds the physical
 * input into loopback and paces the client, all from one settings reading and one ring-cache
 * period. An adapter owner whose active channels share one stereo ring gets whole frames. Every
 * other active channel gets its lane of the period, or its loopback slot where its route captures
 * from loopback. The owners take their loopback slots before the input is routed into them.
 */
#include "driver/mix/client_pacing.h"
#include "driver/mix/loopback_routes.h"
#include "driver/mix/mix_period.h"
#include "driver/mix/mix_ring_cache.h"
#include "driver/mix/mix_rings.h"
#include "driver/mix/routing_mix.h"
#include "driver/mix/sample_ops.h"
#include "driver/state/shared_access.h"

namespace {

// An adapter owner capturing both channels of the input into one interleaved stereo ring gets
// the period's frames as they are: one copy instead of one pass per channel.
bool DeliverWholeFrames(MixRingCache& rings, const MixerSettings& settings, uint32_t owner, uint32_t mask,
                        const int32_t* period, uint32_t frames) {
  // The ASIO owner's rings are mono client rings, never one stereo ring, and a partial mask falls
  // back to per-channel delivery.
  if (owner == OWNER_ASIO || (mask & ChannelMasks::kActiveBits) != ChannelMasks::kActiveBits) return false;
  for (uint32_t channel = 0; channel < kChannelsPerDirection; ++channel) {
    if (settings.routes[routeEntryIndex(owner, channel)].captureFromLoopback != 0) return false;
  }
  MixRing* left = rings.Adapter(RingTableIndex(owner, DIRECTION_CAPTURE, 0));
  MixRing* right = rings.Adapter(RingTableIndex(owner, DIRECTION_CAPTURE, 1));
  // Both table indexes must name the same header, laid out as two samples per element, so its
  // layout matches the period's exactly.
  if (left == nullptr || right == nullptr || left->identity != right->identity || left->stride != kPeriodStride) return false;
  WriteElements(*left, period, frames);
  return true;
}

void DeliverToOwners(MixStateView state, MixRingCache& rings, const MixerSettings& settings, const int32_t* period, uint32_t frames) {
  for (uint32_t owner = 0; owner < kStreamOwnerCount; ++owner) {
    const uint32_t mask = state.channelMasks().word(owner, DIRECTION_CAPTURE);
    if (mask == 0 || DeliverWholeFrames(rings, settings, owner, mask, period, frames)) continue;
    for (uint32_t channel = 0; channel < kChannelsPerDirection; ++channel) {
      if ((mask >> channel & 1) == 0) continue;
      const int32_t* source = period + channel;
      uint32_t sourceStride = kPeriodStride;
      int32_t* slot = nullptr;
      // A loopback route replaces the physical lane with the slot's contiguous mono samples, hence
      // stride 1.
      if (settings.routes[routeEntryIndex(owner, channel)].captureFromLoopback != 0) {
        slot = TakeLoopbackSlot(state.loopback(), owner, channel);
        source = slot;
        sourceStride = 1;
      }

      const size_t index = RingTableIndex(owner, DIRECTION_CAPTURE, channel);
      // Client rings have stride 1, so WriteChannel's channel % stride puts either channel at lane
      // 0.
      MixRing* ring = owner == OWNER_ASIO ? rings.Client(index) : rings.Adapter(index);
      if (ring != nullptr && source != nullptr) WriteChannel(*ring, channel, source, sourceStride, frames);
      // A slot is heard once: whatever is routed next lands on silence.
      ZeroSamples(slot, 1, frames);
    }
  }
}

}  // namespace

void RoutingMix::DistributeCapturePeriod(const int32_t* period, bool streamExists) {
  AssertMixLevel();
  StatusBlock* status = state_.statusBlock();
  if (status == nullptr || period == nullptr) return;
  const uint32_t frames = MixPeriodFrames(state_);

  if (LoadShared(status->metersEnabled) != 0) {
    uint8_t peaks[kPeriodStride];
    StereoPeaks(streamExists, period, frames, peaks);
    for (uint32_t c = 0; c < kPeriodStride; ++c) StoreShared(status->inputPeak[c], peaks[c]);
  }
  // One reading of the settings for the whole period.
  const MixerSettings& settings = captureSettings_.Refresh(state_.settings());
  captureRings_.BeginPeriod(state_.rings());
  DeliverToOwners(state_, captureRings_, settings, period, frames);
  // This runs after the owners have taken their slots, so the input lands in the slot read next
  // rather than the one just heard.
  RoutePhysicalInput(state_.loopback(), settings, period, frames);
  PaceClient(state_, frames);
  CountDownClientPrime(state_);
}
