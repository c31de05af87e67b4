#pragma once
// The per-channel rings in the shared memory, as the driver and the buffer thread use them: the
// system's one ring (formats/ring.h) laid in a 32808-byte slot. Every operation checks the ring's
// geometry against the slot it lies in, so a header the kernel side scribbled over can make the
// samples wrong but never make these touch memory outside the slot.

#include <cstdint>

#include "formats/asio_channel_ring.h"

// Lays a ring at `header`: 40-byte header, `capacity` elements of 4 bytes, zeroed. 0, or -1 when
// capacity is not a power of two or the ring would not fit its slot.
int32_t ringInit(RingHeader* header, uint32_t capacity);
// Fill level (0 for a ring whose header is not a valid ring).
uint32_t ringFill(RingHeader* header);
// Both counters to 0.
void ringReset(RingHeader* header);
// Up to n samples, through the wrap; the number moved.
uint32_t ringRead(RingHeader* header, int32_t* destination, uint32_t n);
uint32_t ringWrite(RingHeader* header, const int32_t* source, uint32_t n);
