#include "driver/mix/playback_sources.h"

#include <optional>

#include "formats/stream_owner.h"

namespace {

// Up to `frames` readable elements of `ring`, sample `channel` of each.
SampleSource ReadAvailable(const std::optional<MixRing>& ring, uint32_t channel, uint32_t frames,
                           RingConsumption& consumed) {
  if (!ring) return {};
  const RingRegion region = ring->ring.peekRead(frames);
  consumed.Note(*ring, region.count());
  return ChannelOf(*ring, region, channel);
}

}  // namespace

SampleSource OwnerPlaybackSource(const RingTables& tables, uint32_t owner, uint32_t channel, uint32_t frames,
                                 RingConsumption& consumed) {
  const size_t index = RingTableIndex(owner, DIRECTION_PLAYBACK, channel);
  switch (owner) {
    case OWNER_WDM_A:
    case OWNER_WDM_B: {
      std::optional<MixRing> ring = AdapterRingAt(tables, index);
      if (!ring) return {};
      const RingRegion region = ring->ring.peekRead(frames);
      if (region.count() < frames) return {};
      consumed.Note(*ring, frames);
      return ChannelOf(*ring, region, channel);
    }
    case OWNER_ASIO:
      return ReadAvailable(ClientRingAt(tables, index), 0, frames, consumed);
    default:
      return {};
  }
}

SampleSource VirtualPlaybackSource(const RingTables& tables, uint32_t owner, uint32_t virtualChannel,
                                   uint32_t outputChannel, uint32_t frames, RingConsumption& consumed) {
  switch (owner) {
    case OWNER_WDM_A:
      return ReadAvailable(AdapterRingAt(tables, virtualChannel), outputChannel, frames, consumed);
    case OWNER_ASIO:
      return ReadAvailable(ClientRingAt(tables, RingTableIndex(OWNER_ASIO, DIRECTION_PLAYBACK, virtualChannel)), 0,
                           frames, consumed);
    default:
      return {};
  }
}
