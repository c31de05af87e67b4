#pragma once
// Where each owner's playback comes from in one period of the playback mix. Each source is what
// its ring holds readable now; what was read is noted in `consumed`, and the ring advances only
// when the period is done. Dispatch level; inline, as the mix asks for every source of every
// period.

#include <cstdint>

#include "driver/mix/mix_ring_cache.h"
#include "driver/mix/mix_rings.h"
#include "driver/mix/sample_ops.h"
#include "formats/stream_owner.h"

namespace playback_sources_detail {

// Up to `frames` readable elements of `ring`, sample `channel` of each.
inline SampleSource ReadAvailable(const MixRing* ring, uint32_t channel, uint32_t frames,
                                  RingConsumption& consumed) {
  if (ring == nullptr) return {};
  const RingRegion region = ring->ring.peekRead(frames);
  consumed.Note(*ring, region.count());
  return ChannelOf(*ring, region, channel);
}

}  // namespace playback_sources_detail

// Physical channel `channel` (0-1) of `owner`. Adapter owners (0, 1) play only whole periods:
// with less than `frames` readable they are silent and their ring stays where it is. The
// client (2) plays what its ring holds, up to `frames`. The physical input (3) is silent.
inline SampleSource OwnerPlaybackSource(MixRingCache& rings, uint32_t owner, uint32_t channel, uint32_t frames,
                                        RingConsumption& consumed) {
  const size_t index = RingTableIndex(owner, DIRECTION_PLAYBACK, channel);
  switch (owner) {
    case OWNER_WDM_A:
    case OWNER_WDM_B: {
      const MixRing* ring = rings.Adapter(index);
      if (ring == nullptr) return {};
      const RingRegion region = ring->ring.peekRead(frames);
      if (region.count() < frames) return {};
      consumed.Note(*ring, frames);
      return ChannelOf(*ring, region, channel);
    }
    case OWNER_ASIO:
      return playback_sources_detail::ReadAvailable(rings.Client(index), 0, frames, consumed);
    default:
      return {};
  }
}

// Virtual channel `virtualChannel` (2-5) of `owner`, heard on output channel `outputChannel`.
// Owner 0 reads sample `outputChannel` of the adapter ring at table index `virtualChannel`, the
// client its ring at index 8 + `virtualChannel`; both play what is readable, up to `frames`.
// Other owners have no virtual source.
inline SampleSource VirtualPlaybackSource(MixRingCache& rings, uint32_t owner, uint32_t virtualChannel,
                                          uint32_t outputChannel, uint32_t frames, RingConsumption& consumed) {
  switch (owner) {
    case OWNER_WDM_A:
      return playback_sources_detail::ReadAvailable(rings.Adapter(virtualChannel), outputChannel, frames, consumed);
    case OWNER_ASIO:
      return playback_sources_detail::ReadAvailable(
          rings.Client(RingTableIndex(OWNER_ASIO, DIRECTION_PLAYBACK, virtualChannel)), 0, frames, consumed);
    default:
      return {};
  }
}
