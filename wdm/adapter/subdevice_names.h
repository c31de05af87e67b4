#pragma once
// The names the wave and topology subdevices are registered under: they carry the rate in kHz
// (integer division), so every rate change registers them anew under other names and clients see
// the old ones leave and the new ones arrive.

#include <cstdint>
#include <string>

// "ZEL_Wave1_48" at 48000 Hz, "ZEL_Wave1_44" at 44100 Hz.
std::u16string WaveSubdeviceName(uint32_t rate);
// "ZEL_Mixer1_48" at 48000 Hz.
std::u16string TopologySubdeviceName(uint32_t rate);
