/*
 * Learns the device's rate and each direction's widest sample from the data ranges that the wave
 * filter's render pin and capture pin offer. ReadAudioRange fetches one pin's range list and keeps
 * its first entry only if it is an audio range. ReadWaveFilterRanges asks the render pin first,
 * then the capture pin, and fills the result only when both succeed.
 */
#include "platform/audio_engine/wave_filter_ranges.h"

#include <cstring>

#include "platform/portcls/ks_client.h"

namespace {

NTSTATUS ReadAudioRange(PFILE_OBJECT filter, ULONG pinId, KSDATARANGE_AUDIO* range) {
  const KSP_PIN request{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}, pinId, 0};
  alignas(8) uint8_t answer[512];
  ULONG written = 0;
  const NTSTATUS status = KsProperty(filter, &request, sizeof request, answer, sizeof answer, &written);
  if (!NT_SUCCESS(status)) return status;
  KSMULTIPLE_ITEM list;
  // The answer is a KSMULTIPLE_ITEM header followed by the ranges, so it must hold the header and
  // at least one whole audio range.
  if (written < sizeof list + sizeof *range) return STATUS_NO_MATCH;
  std::memcpy(&list, answer, sizeof list);
  std::memcpy(range, answer + sizeof list, sizeof *range);
  if (list.Count == 0 || range->DataRange.FormatSize < sizeof *range ||
      range->DataRange.MajorFormat != KSDATAFORMAT_TYPE_AUDIO) {
    return STATUS_NO_MATCH;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReadWaveFilterRanges(PFILE_OBJECT filter, WaveFilterRanges* ranges) {
  PAGED_CODE();
  KSDATARANGE_AUDIO render{}, capture{};
  NTSTATUS status = ReadAudioRange(filter, 0, &render);
  if (NT_SUCCESS(status)) status = ReadAudioRange(filter, 2, &capture);
  if (!NT_SUCCESS(status)) return status;
  ranges->rate = render.MaximumSampleFrequency;
  ranges->maxBits[static_cast<int>(audio_wire::Direction::Playback)] = render.MaximumBitsPerSample;
  ranges->maxBits[static_cast<int>(audio_wire::Direction::Capture)] = capture.MaximumBitsPerSample;
  return STATUS_SUCCESS;
}
