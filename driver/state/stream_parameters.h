#pragma once
// What the USB streams look like at a given rate and period size. The streaming engine reads
// these values on every transfer; the device state recomputes them only while streaming is
// stopped.

#include <cstdint>

// Bytes per sample on the wire, per direction. They pick the alternate settings, so they are
// chosen before the parameters are derived: by rate, or by the engine's fallback when the
// device refuses the alternates of that rate.
struct SubframeSizes {
  uint32_t playback = 3;
  uint32_t capture = 3;
  bool operator==(const SubframeSizes&) const = default;
};

struct StreamParameters {
  uint32_t rate = 0;
  uint32_t periodFrames = 0;
  uint32_t playbackSubframeBytes = 0;
  uint32_t captureSubframeBytes = 0;
  uint32_t playbackAltSetting = 0;  // interface 3
  uint32_t captureAltSetting = 0;   // interface 2
  uint32_t capturePacketBytes = 0;
  uint32_t playbackBytesPerFrame = 0;
  uint32_t captureBytesPerFrame = 0;
  uint32_t framesPerMs = 0;
  uint32_t frameRemainder = 0;       // rate mod 1000: the fraction of a frame each packet owes
  uint32_t notifyPeriodFrames = 0;   // frames between the adapter's position notifications
  uint32_t periodCount = 0;          // elements of each period ring
  bool operator==(const StreamParameters&) const = default;
};

// Playback is always 24-bit; capture drops to 16-bit at 96000 Hz, the only format the device
// offers there.
SubframeSizes SelectAltSettingsForRate(uint32_t rate);

// Pure: every derived value for `rate` and `periodFrames` with the given wire formats.
StreamParameters ComputeStreamParameters(uint32_t rate, uint32_t periodFrames, SubframeSizes subframes);

// Eight periods when a period is shorter than about one USB packet plus a little slack, so the
// rings never run dry between completions; four otherwise.
uint32_t PeriodCountFor(uint32_t rate, uint32_t periodFrames);
