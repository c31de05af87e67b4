/*
 * Derives the stream parameters from the rate, the period size and the wire sample sizes, with no
 * state of its own.
 */
#include "driver/state/stream_parameters.h"

SubframeSizes SelectAltSettingsForRate(uint32_t rate) {
  return SubframeSizes{.playback = 3, .capture = rate == 96000 ? 2u : 3u};
}

uint32_t PeriodCountFor(uint32_t rate, uint32_t periodFrames) {
  // At 44100 Hz the slack is 2, so the threshold is 44 + 2 = 46: a 32-frame period gets 8 periods
  // and a 64-frame period gets 4. At 48000 Hz the threshold is 52.
  uint32_t slack = rate % 1000 != 0 ? 2 : 4;
  return periodFrames < rate / 1000 + slack ? 8 : 4;
}

StreamParameters ComputeStreamParameters(uint32_t rate, uint32_t periodFrames, SubframeSizes subframes) {
  StreamParameters p;
  p.rate = rate;
  p.periodFrames = periodFrames;
  p.playbackSubframeBytes = subframes.playback;
  p.captureSubframeBytes = subframes.capture;
  // 2-byte subframes select alternate setting 1 and any other size selects 2.
  p.playbackAltSetting = subframes.playback == 2 ? 1 : 2;
  p.captureAltSetting = subframes.capture == 2 ? 1 : 2;
  p.capturePacketBytes = subframes.capture == 2 ? 388 : 294;
  p.playbackBytesPerFrame = 2 * subframes.playback;
  p.captureBytesPerFrame = 2 * subframes.capture;
  p.framesPerMs = rate / 1000;
  p.frameRemainder = rate % 1000;
  p.notifyPeriodFrames = rate > 96000 ? 512 : 256;
  p.periodCount = PeriodCountFor(rate, periodFrames);
  return p;
}
