#pragma once
// Conversions between a client's PCM samples (16-bit, 24-bit packed in 3 bytes, or 32-bit, little
// endian) and the 32-bit left-justified samples of the rings the adapter shares with the USB
// driver. A client sample goes to the top of the ring sample (16-bit 0x1234 becomes 0x12340000;
// 24-bit 0x123456 becomes 0x12345600); the way back keeps the top bytes. 32-bit samples are
// copied as they are.
//
// Any level; no allocation; they cannot fail. `clientBytes` is 2, 3 or 4 (the format check
// refuses any other sample size); counts are in samples.

#include <cstddef>
#include <cstdint>

void ClientToRingSamples(const uint8_t* client, uint32_t clientBytes, int32_t* ring, size_t samples);
void RingToClientSamples(const int32_t* ring, uint8_t* client, uint32_t clientBytes, size_t samples);
