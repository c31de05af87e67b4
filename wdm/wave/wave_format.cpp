/*
 * Checks a client's KS data format against the device and answers data-range intersections.
 * CheckWaveFormat finds the WAVEFORMATEX after the header and accepts PCM or extensible PCM in
 * stereo at the device rate, or one of two passthrough tags at 44100 to 96000 Hz. It then requires
 * a sample size the ring conversions handle and reports the format's facts. IntersectWaveRange
 * builds the one stereo extensible format a pin proposes for a client range.
 */
#include "wdm/wave/wave_format.h"

#include <algorithm>
#include <cstring>

#include "formats/sample_rates.h"
#include "platform/kernel/pnp_manager.h"

namespace {

constexpr uint16_t kTagPassthroughA = 0x92;
constexpr uint16_t kTagPassthroughB = 0x164;
// Bytes of WAVEFORMATEXTENSIBLE after its WAVEFORMATEX.
constexpr uint16_t kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// {tttt0000-0000-0010-8000-00AA00389B71}: the subformat of wave format tag t.
bool WaveTagOf(const GUID& subformat, uint16_t* tag) {
  // The subformat must equal the PCM subtype in every field except the low 16 bits of Data1, which
  // carry the tag; a Data1 above 0xFFFF fails.
  GUID base = KSDATAFORMAT_SUBTYPE_PCM;
  base.Data1 = subformat.Data1 & 0xFFFF;
  if (subformat.Data1 > 0xFFFF || subformat != base) return false;
  *tag = static_cast<uint16_t>(subformat.Data1);
  return true;
}

bool SampleSizeConvertible(const WAVEFORMATEX& wave) {
  const uint32_t bits = wave.wBitsPerSample;
  // For example, 24-bit stereo needs nBlockAlign 6; a 20-bit sample, or a block align of 8 at 24
  // bits, is refused.
  return (bits == 16 || bits == 24 || bits == 32) && wave.nChannels != 0 &&
         wave.nBlockAlign == wave.nChannels * bits / 8;
}

bool PcmAtDeviceRate(const WAVEFORMATEX& wave, uint32_t deviceRate) {
  return wave.nSamplesPerSec == deviceRate && wave.nChannels == 2 && isSupportedRate(deviceRate) &&
         wave.wBitsPerSample >= 16 && wave.wBitsPerSample <= 32;
}

}  // namespace

NTSTATUS CheckWaveFormat(const KSDATAFORMAT& format, uint32_t deviceRate, WaveFormatFacts* facts) {
  if (format.MajorFormat != KSDATAFORMAT_TYPE_AUDIO) return STATUS_INVALID_PARAMETER;
  ULONG waveOffset = sizeof(KSDATAFORMAT);
  if (format.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
    // A DSOUND format puts 8 bytes of buffer description before its WAVEFORMATEX.
    waveOffset += 8;
  } else if (format.Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    return STATUS_INVALID_PARAMETER;
  }
  uint16_t tag = 0;
  if (!WaveTagOf(format.SubFormat, &tag) || format.FormatSize < waveOffset + sizeof(WAVEFORMATEX)) {
    return STATUS_INVALID_PARAMETER;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&format);
  WAVEFORMATEX wave;
  std::memcpy(&wave, bytes + waveOffset, sizeof wave);

  bool accepted = false;
  bool passthrough = false;
  if (tag == WAVE_FORMAT_PCM && wave.wFormatTag == WAVE_FORMAT_PCM) {
    accepted = PcmAtDeviceRate(wave, deviceRate);
  } else if ((tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_EXTENSIBLE) && wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    WAVEFORMATEXTENSIBLE extensible;
    // The extensible tail is read only when both cbSize and FormatSize cover it.
    if (wave.cbSize < kExtensibleExtraBytes || format.FormatSize < waveOffset + sizeof extensible) {
      return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&extensible, bytes + waveOffset, sizeof extensible);
    // For example, 24 valid bits in a 32-bit container passes, but 32 valid bits in a 24-bit
    // container does not.
    accepted = extensible.SubFormat == KSDATAFORMAT_SUBTYPE_PCM && PcmAtDeviceRate(wave, deviceRate) &&
               extensible.wValidBitsPerSample <= wave.wBitsPerSample;
  } else if (tag == kTagPassthroughA || tag == kTagPassthroughB) {
    passthrough = true;
    // Passthrough ignores the device rate and allows one channel as well as two.
    accepted = wave.nChannels <= 2 && wave.wBitsPerSample >= 16 && wave.wBitsPerSample <= 32 &&
               wave.nSamplesPerSec >= 44100 && wave.nSamplesPerSec <= 96000;
  }
  // PcmAtDeviceRate allows any width from 16 to 32 bits, but only 16, 24 and 32 survive this
  // check.
  if (!accepted || !SampleSizeConvertible(wave)) return STATUS_INVALID_PARAMETER;
  *facts = WaveFormatFacts{.rate = wave.nSamplesPerSec,
                           .channels = wave.nChannels,
                           .bitsPerSample = wave.wBitsPerSample,
                           .clientBytes = wave.wBitsPerSample / 8u,
                           .avgBytesPerSec = wave.nAvgBytesPerSec,
                           .passthrough = passthrough};
  return STATUS_SUCCESS;
}

NTSTATUS IntersectWaveRange(const KSDATARANGE& clientRange, const KSDATARANGE_AUDIO& ownRange, bool capturePin,
                            uint32_t deviceRate, ULONG outputBytes, void* result, ULONG* resultBytes) {
  // A zero-sized buffer is a size query: the caller learns the result size through
  // STATUS_BUFFER_OVERFLOW.
  if (outputBytes == 0) {
    *resultBytes = kIntersectionResultBytes;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (outputBytes < kIntersectionResultBytes) return STATUS_BUFFER_TOO_SMALL;
  if (clientRange.FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
  KSDATARANGE_AUDIO client;
  std::memcpy(&client, &clientRange, sizeof client);
  // The client must offer exactly the device rate as its maximum, exactly two channels, and bits
  // within 16 to 24.
  if (client.MaximumSampleFrequency != deviceRate || !isSupportedRate(deviceRate) || client.MaximumChannels != 2 ||
      client.MinimumBitsPerSample <= 15 || client.MaximumBitsPerSample > 24) {
    return STATUS_NO_MATCH;
  }
  const ULONG valid = std::min(ownRange.MaximumBitsPerSample, client.MaximumBitsPerSample);
  // A client range whose bits do not overlap ours (its maximum below 16, or below its own
  // minimum) has no format in common with the pin.
  if (valid < 16 || client.MinimumBitsPerSample > valid) return STATUS_NO_MATCH;
  // Anything over 16 valid bits goes in a 32-bit container. For example, 24 valid bits gives a
  // block align of 8 and 384000 bytes a second at 48000 Hz; 16 valid bits gives a block align of
  // 4.
  const ULONG container = valid > 16 ? 32 : valid;
  // Whichever branch runs, the outcome is two channels or no match, and the answer below is always
  // stereo.
  ULONG channels = IoIsWdmVersionAvailable(6, 0) ? ownRange.MaximumChannels : 2;
  channels = std::min(channels, client.MaximumChannels);
  if (capturePin || channels > 2) channels = 2;
  if (channels < 2 || channels > 8) return STATUS_NO_MATCH;

  const ULONG blockAlign = 2 * container / 8;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE answer{};
  answer.DataFormat = {kIntersectionResultBytes, 0, blockAlign, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  answer.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, deviceRate, deviceRate * blockAlign,
                                 static_cast<WORD>(blockAlign), static_cast<WORD>(container), 22};
  answer.WaveFormatExt.wValidBitsPerSample = static_cast<WORD>(valid);
  // Mask 3 marks front left and front right, matching the two channels.
  answer.WaveFormatExt.dwChannelMask = 3;
  answer.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  std::memcpy(result, &answer, sizeof answer);
  *resultBytes = kIntersectionResultBytes;
  return STATUS_SUCCESS;
}
