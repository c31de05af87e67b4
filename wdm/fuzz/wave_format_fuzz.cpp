// libFuzzer target: arbitrary bytes as a client's data format (at pin creation or a format change,
// its FormatSize no larger than the bytes, as the port class library checks) and as a client's
// data range in an intersection, at each device rate and on both streaming pins. Besides the
// sanitizers, broken promises trap: an accepted format the streams could not copy, an
// intersection answer of another size or at another rate.

#include <cstdint>
#include <cstring>
#include <vector>

#include "wdm/wave/wave_format.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

KSDATARANGE_AUDIO OwnRange(uint32_t rate, bool capture) {
  return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
           KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
          2, 16, capture && rate == 96000 ? 16u : 24u, rate, rate};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(KSDATAFORMAT)) return 0;
  // Exactly the input's bytes, so a read past them is caught.
  std::vector<uint8_t> bytes(data, data + size);
  auto* format = reinterpret_cast<KSDATAFORMAT*>(bytes.data());
  if (format->FormatSize > size) format->FormatSize = static_cast<ULONG>(size);

  for (uint32_t rate : {44100u, 48000u, 96000u, 32000u}) {
    WaveFormatFacts facts;
    if (NT_SUCCESS(CheckWaveFormat(*format, rate, &facts))) {
      require(facts.clientBytes >= 2 && facts.clientBytes <= 4);
      require(facts.channels >= 1 && facts.channels <= 2);
      require(facts.passthrough || (facts.rate == rate && facts.channels == 2));
    }
    for (bool capture : {false, true}) {
      KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
      ULONG written = 0;
      const NTSTATUS status =
          IntersectWaveRange(*format, OwnRange(rate, capture), capture, rate, sizeof result, &result, &written);
      if (!NT_SUCCESS(status)) continue;
      require(written == kIntersectionResultBytes && result.DataFormat.FormatSize == kIntersectionResultBytes);
      require(result.WaveFormatExt.Format.nSamplesPerSec == rate && result.WaveFormatExt.Format.nChannels == 2);
      WaveFormatFacts answer;
      require(NT_SUCCESS(CheckWaveFormat(result.DataFormat, rate, &answer)));
    }
  }
  return 0;
}
