/*
 * Turns the cached rings into the playback mix's sources, noting each read in RingConsumption so
 * it is committed once at the end of the period.
 */
#include "driver/mix/playback_sources.h"

#include "formats/stream_owner.h"

namespace {

// Up to `frames` readable elements of `ring`, sample `channel` of each.
SampleSource ReadAvailable(const MixRing* ring, uint32_t channel, uint32_t frames, RingConsumption& consumed) {
  if (ring == nullptr) return {};
  const RingRegion region = ring->ring.peekRead(frames);
  // Unlike adapter owners' physical channels, whatever is readable, even nothing, is noted and
  // mixed.
  consumed.Note(*ring, region.count());
  return ChannelOf(*ring, region, channel);
}

}  // namespace

SampleSource OwnerPlaybackSource(MixRingCache& rings, uint32_t owner, uint32_t channel, uint32_t frames,
                                 RingConsumption& consumed) {
  const size_t index = RingTableIndex(owner, DIRECTION_PLAYBACK, channel);
  switch (owner) {
    case OWNER_WDM_A:
    case OWNER_WDM_B: {
      const MixRing* ring = rings.Adapter(index);
      if (ring == nullptr) return {};
      const RingRegion region = ring->ring.peekRead(frames);
      // Adapter owners are all or nothing: with 256 frames due and 200 readable, the source is
      // silent, nothing is noted, and the 200 wait for the next period.
      if (region.count() < frames) return {};
      consumed.Note(*ring, frames);
      return ChannelOf(*ring, region, channel);
    }
    case OWNER_ASIO:
      return ReadAvailable(rings.Client(index), 0, frames, consumed);
    default:
      return {};
  }
}

SampleSource VirtualPlaybackSource(MixRingCache& rings, uint32_t owner, uint32_t virtualChannel,
                                   uint32_t outputChannel, uint32_t frames, RingConsumption& consumed) {
  switch (owner) {
    case OWNER_WDM_A:
      // WDM_A's virtual rings are looked up with virtualChannel itself as the table index, reading
      // sample outputChannel of each element.
      return ReadAvailable(rings.Adapter(virtualChannel), outputChannel, frames, consumed);
    case OWNER_ASIO:
      return ReadAvailable(rings.Client(RingTableIndex(OWNER_ASIO, DIRECTION_PLAYBACK, virtualChannel)), 0,
                           frames, consumed);
    default:
      return {};
  }
}
