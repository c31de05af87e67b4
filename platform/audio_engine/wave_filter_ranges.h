#pragma once
// What the engine learns from the wave filter's streaming pins before it opens a stream: the rate
// the device runs at and the widest sample each direction takes (both change with the rate, so
// they are read again whenever the filter comes back).

#include <cstdint>

#include "platform/audio_client/audio_stream_wire.h"
#include "platform/kernel/io.h"

struct WaveFilterRanges {
  uint32_t rate = 0;
  uint32_t maxBits[2] = {0, 0};  // by audio_wire::Direction
};

// Passive level. Reads the first audio range of the render pin (0) and of the capture pin (2) of
// the open wave `filter`. The filter's failure, or STATUS_NO_MATCH when a pin offers no audio range.
NTSTATUS ReadWaveFilterRanges(PFILE_OBJECT filter, WaveFilterRanges* ranges);
