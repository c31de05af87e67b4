/*
 * Drives a registered stream notification the way the completion path would, and builds PCM data
 * formats for the tests.
 */
#include "wdm/tests/fake_usb.h"

#include "platform/kernel/irql.h"

void FakeUsb::Notify(int32_t direction, int32_t pin) {
  KIRQL old;
  // A direction with no registered routine is skipped, but the level is still raised and lowered.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  if (notify[direction] != nullptr) notify[direction](direction, pin, notifyContext[direction]);
  KeLowerIrql(old);
}

KSDATAFORMAT_WAVEFORMATEX PcmFormat(uint32_t rate, uint16_t bits, uint16_t channels) {
  KSDATAFORMAT_WAVEFORMATEX format{};
  // For example, 2 channels of 24 bits give 6 bytes per frame, so 48000 Hz gives 288000 bytes per
  // second.
  const auto blockAlign = static_cast<uint16_t>(channels * bits / 8);
  format.DataFormat = {sizeof format, 0, blockAlign, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  format.WaveFormatEx = {WAVE_FORMAT_PCM, channels, rate, rate * blockAlign, blockAlign, bits, 0};
  return format;
}
