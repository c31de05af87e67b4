#pragma once
// Where each owner's playback comes from in one period of the playback mix. Each source is what
// its ring holds readable now; what was read is noted in `consumed`, and the ring advances only
// when the period is done. Dispatch level.

#include <cstdint>

#include "driver/mix/mix_ring_cache.h"
#include "driver/mix/mix_rings.h"
#include "driver/mix/sample_ops.h"

// Physical channel `channel` (0-1) of `owner`. Adapter owners (0, 1) play only whole periods:
// with less than `frames` readable they are silent and their ring stays where it is. The
// client (2) plays what its ring holds, up to `frames`. The physical input (3) is silent.
SampleSource OwnerPlaybackSource(MixRingCache& rings, uint32_t owner, uint32_t channel, uint32_t frames,
                                 RingConsumption& consumed);

// Virtual channel `virtualChannel` (2-5) of `owner`, heard on output channel `outputChannel`.
// Owner 0 reads sample `outputChannel` of the adapter ring at table index `virtualChannel`, the
// client its ring at index 8 + `virtualChannel`; both play what is readable, up to `frames`.
// Other owners have no virtual source.
SampleSource VirtualPlaybackSource(MixRingCache& rings, uint32_t owner, uint32_t virtualChannel,
                                   uint32_t outputChannel, uint32_t frames, RingConsumption& consumed);
