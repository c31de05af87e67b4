#pragma once
// The streaming client's per-channel ring slot in shared memory: a 40-byte header followed by
// 8192 mono 32-bit samples. Ring k of a client lies at k * kChannelRingSlotBytes.

#include <cstdint>

#include "formats/ring.h"

constexpr uint32_t kChannelRingHeaderBytes = 40;
constexpr uint32_t kChannelRingCapacity = 8192;
constexpr uint32_t kChannelRingElementBytes = 4;
constexpr uint32_t kChannelRingSlotBytes = kChannelRingHeaderBytes + kChannelRingCapacity * kChannelRingElementBytes;
static_assert(kChannelRingSlotBytes == 32808);
static_assert(kChannelRingHeaderBytes == sizeof(RingHeader));
