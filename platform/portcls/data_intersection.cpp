/*
 * Decides whether formats and ranges fit a pin. RangesAgree is the shared test of the three
 * identifying GUIDs, with GUID_NULL_KS as a wildcard on either side. FormatFitsPin applies it
 * after checking a format's sizes. IntersectWithPin uses it to pick which pairs of client and pin
 * range reach the miniport. When the miniport answers STATUS_NOT_IMPLEMENTED,
 * DefaultDataIntersection builds the result and writes it through emit, which reports the needed
 * size before checking for room.
 */
#include "platform/portcls/data_intersection.h"

#include <algorithm>
#include <cstring>

#include "platform/portcls/interfaces.h"

namespace {

// A wildcard on either side agrees, so two wildcards agree and resolved then yields GUID_NULL_KS.
bool agree(const GUID& a, const GUID& b) { return a == GUID_NULL_KS || b == GUID_NULL_KS || a == b; }
// What the result names: the pin's own value, or the client's where the pin accepts anything.
const GUID& resolved(const GUID& own, const GUID& client) { return own == GUID_NULL_KS ? client : own; }

// A range counts as audio only when its FormatSize covers the whole KSDATARANGE_AUDIO, so the
// later cast reads no bytes beyond what the range claims.
bool isAudioRange(const KSDATARANGE& range) {
  return range.FormatSize >= sizeof(KSDATARANGE_AUDIO) && range.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
}

NTSTATUS emit(const void* format, ULONG bytes, ULONG outputBytes, PVOID output, ULONG* written) {
  *written = bytes;
  if (outputBytes == 0) return STATUS_BUFFER_OVERFLOW;
  if (outputBytes < bytes) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(output, format, bytes);
  return STATUS_SUCCESS;
}

// Rounds up to a multiple of 8: 41 becomes 48, and 48 stays 48.
constexpr ULONG alignedTo8(ULONG bytes) { return (bytes + 7) & ~ULONG{7}; }

}  // namespace

bool RangesAgree(const KSDATARANGE& a, const KSDATARANGE& b) {
  return agree(a.MajorFormat, b.MajorFormat) && agree(a.SubFormat, b.SubFormat) && agree(a.Specifier, b.Specifier);
}

bool FormatFitsPin(const KSDATAFORMAT& format, ULONG bytes, const PCPIN_DESCRIPTOR& pin) {
  // FormatSize must cover the header and lie within the bytes the caller actually has, so every
  // later read stays inside FormatSize.
  if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > bytes) return false;
  if (format.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX || format.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
    // With the DirectSound specifier, the WAVEFORMATEX starts 8 bytes further in than with the
    // plain wave specifier.
    const ULONG waveOffset = sizeof(KSDATAFORMAT) + (format.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? 8 : 0);
    if (format.FormatSize < waveOffset + sizeof(WAVEFORMATEX)) return false;
    WAVEFORMATEX wave;
    std::memcpy(&wave, reinterpret_cast<const uint8_t*>(&format) + waveOffset, sizeof wave);
    // cbSize counts extra bytes after the WAVEFORMATEX, and those bytes must also fit within
    // FormatSize.
    if (format.FormatSize < waveOffset + sizeof(WAVEFORMATEX) + wave.cbSize) return false;
  }
  const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
  for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
    // Null entries in the pin's range table are skipped rather than matched.
    if (ks.DataRanges[i] != nullptr && RangesAgree(format, *ks.DataRanges[i])) return true;
  }
  return false;
}

NTSTATUS DefaultDataIntersection(const KSDATARANGE& clientRange, const KSDATARANGE& ownRange, ULONG outputBytes,
                                 PVOID output, ULONG* written) {
  *written = 0;
  if (!RangesAgree(clientRange, ownRange)) return STATUS_NO_MATCH;
  // Any result other than a wave format, including a resolved wildcard specifier, gets a bare
  // header built from the pin's range, with wildcards filled in from the client's.
  if (resolved(ownRange.Specifier, clientRange.Specifier) != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    KSDATAFORMAT format = ownRange;
    // The copy of ownRange may carry a larger FormatSize, which is reset here because only the
    // header is written.
    format.FormatSize = sizeof(KSDATAFORMAT);
    format.MajorFormat = resolved(ownRange.MajorFormat, clientRange.MajorFormat);
    format.SubFormat = resolved(ownRange.SubFormat, clientRange.SubFormat);
    format.Specifier = resolved(ownRange.Specifier, clientRange.Specifier);
    return emit(&format, sizeof format, outputBytes, output, written);
  }
  if (!isAudioRange(ownRange) || !isAudioRange(clientRange)) return STATUS_NO_MATCH;
  const auto& own = reinterpret_cast<const KSDATARANGE_AUDIO&>(ownRange);
  const auto& client = reinterpret_cast<const KSDATARANGE_AUDIO&>(clientRange);
  // Each limit takes the tighter bound. For example, own maxima of 2 channels, 16 bits and 48000
  // Hz against client maxima of 8, 24 and 44100 give 2, 16 and 44100.
  const ULONG channels = std::min(own.MaximumChannels, client.MaximumChannels);
  const ULONG bits = std::min(own.MaximumBitsPerSample, client.MaximumBitsPerSample);
  const ULONG rate = std::min(own.MaximumSampleFrequency, client.MaximumSampleFrequency);
  // Channels get no minimum test. The 0xFFFF limits keep channels and bits within the WORD fields
  // they are cast into.
  if (channels == 0 || bits == 0 || bits < std::max(own.MinimumBitsPerSample, client.MinimumBitsPerSample) ||
      rate == 0 || rate < std::max(own.MinimumSampleFrequency, client.MinimumSampleFrequency) || channels > 0xFFFF ||
      bits > 0xFFFF) {
    return STATUS_NO_MATCH;
  }
  // Bits round up to whole bytes: 20 bits over 2 channels gives 3 bytes a sample, a block of 6,
  // and wBitsPerSample of 24.
  const ULONG blockAlign = channels * ((bits + 7) / 8);
  KSDATAFORMAT_WAVEFORMATEX format{};
  format.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
  format.DataFormat.SampleSize = blockAlign;
  format.DataFormat.MajorFormat = resolved(ownRange.MajorFormat, clientRange.MajorFormat);
  format.DataFormat.SubFormat = resolved(ownRange.SubFormat, clientRange.SubFormat);
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
  format.WaveFormatEx.nChannels = static_cast<WORD>(channels);
  format.WaveFormatEx.nSamplesPerSec = rate;
  // With 2 channels of 16 bits at 44100 Hz, a block is 4 bytes, giving 176400 bytes a second.
  format.WaveFormatEx.nAvgBytesPerSec = rate * blockAlign;
  format.WaveFormatEx.nBlockAlign = static_cast<WORD>(blockAlign);
  format.WaveFormatEx.wBitsPerSample = static_cast<WORD>((bits + 7) / 8 * 8);
  format.WaveFormatEx.cbSize = 0;
  return emit(&format, format.DataFormat.FormatSize, outputBytes, output, written);
}

NTSTATUS IntersectWithPin(IMiniport& miniport, const PCPIN_DESCRIPTOR& pin, ULONG pinId, const KSMULTIPLE_ITEM* ranges,
                          ULONG rangesBytes, ULONG outputBytes, PVOID output, ULONG* written) {
  *written = 0;
  // The list must hold its own header, and its Size must lie between the header's size and the
  // bytes actually supplied.
  if (rangesBytes < sizeof(KSMULTIPLE_ITEM) || ranges->Size > rangesBytes || ranges->Size < sizeof(KSMULTIPLE_ITEM)) {
    return STATUS_INVALID_PARAMETER;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(ranges);
  ULONG offset = sizeof(KSMULTIPLE_ITEM);
  for (ULONG n = 0; n < ranges->Count; ++n) {
    // Size minus offset cannot wrap, because offset is clamped to Size below. A Count larger than
    // the entries present therefore ends here with STATUS_INVALID_PARAMETER.
    if (ranges->Size - offset < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
    // The const_cast is there only because the miniport's signature takes a non-const range.
    auto* client = reinterpret_cast<KSDATARANGE*>(const_cast<uint8_t*>(bytes + offset));
    if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > ranges->Size - offset) {
      return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
      KSDATARANGE* own = ks.DataRanges[i];
      if (own == nullptr || !RangesAgree(*client, *own)) continue;
      NTSTATUS status = miniport.DataRangeIntersection(pinId, client, own, outputBytes, output, written);
      // STATUS_NOT_IMPLEMENTED passes the same pair to the default. A success, a buffer-size
      // status or any other failure from either one ends the whole request.
      if (status == STATUS_NOT_IMPLEMENTED) status = DefaultDataIntersection(*client, *own, outputBytes, output, written);
      if (status != STATUS_NO_MATCH) return status;
    }
    // Entries are padded to 8 bytes, so after a range of FormatSize 68 the next one starts 72
    // bytes on.
    offset += alignedTo8(client->FormatSize);
    if (offset > ranges->Size) offset = ranges->Size;
  }
  *written = 0;
  return STATUS_NO_MATCH;
}
