#pragma once
// What the wave filter accepts: the check of a client's format at pin creation and at a format
// change, and the data-range intersection the wave miniport answers itself.
//
// Who checked what before: the port class library has checked that a format's size holds its
// wave format (and the cbSize bytes it claims) and that its major format, subformat and specifier
// agree with one of the pin's ranges. Channels, bits, rate and the extensible part are checked
// here.

#include <cstdint>

#include "platform/portcls/ks.h"

// The parts of an accepted format the streams work with.
struct WaveFormatFacts {
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;
  uint32_t clientBytes = 0;  // bytes per sample: 2, 3 or 4
  uint32_t avgBytesPerSec = 0;
  bool passthrough = false;  // a compressed format carried through unchanged
};

// Passive level. Whether `format` can stream at the device rate `deviceRate`; the facts of it in
// `*facts` when it can. STATUS_INVALID_PARAMETER otherwise.
//
// Accepted: PCM (WAVEFORMATEX tag 1, or WAVEFORMATEXTENSIBLE with the PCM subformat), stereo, at
// the device rate (one of 44100, 48000, 96000); and the compressed pass-through tags 0x92 and
// 0x164, one or two channels, 44100 to 96000 Hz. Samples are 16, 24 (packed in 3 bytes) or 32
// bits with a block alignment of channels times sample bytes: any other size has no conversion
// to the ring's 32-bit samples and would reach the device as noise.
NTSTATUS CheckWaveFormat(const KSDATAFORMAT& format, uint32_t deviceRate, WaveFormatFacts* facts);

// The 104-byte answer of an intersection.
constexpr ULONG kIntersectionResultBytes = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);

// Passive level. The wave miniport's intersection of a client's range with one of the streaming
// pins' own ranges (`capturePin` for pin 2) at the device rate. Writes a stereo
// WAVEFORMATEXTENSIBLE of kIntersectionResultBytes: 24 valid bits in a 32-bit container when both
// ranges reach above 16 bits, else 16 in 16. STATUS_BUFFER_OVERFLOW (with the size) for an empty
// buffer, STATUS_BUFFER_TOO_SMALL for a short one, STATUS_NO_MATCH when the client's range does
// not end at the device rate with stereo and 16 to 24 bits.
NTSTATUS IntersectWaveRange(const KSDATARANGE& clientRange, const KSDATARANGE_AUDIO& ownRange, bool capturePin,
                            uint32_t deviceRate, ULONG outputBytes, void* result, ULONG* resultBytes);
