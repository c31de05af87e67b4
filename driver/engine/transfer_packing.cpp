#include "driver/engine/transfer_packing.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "formats/sample_conversion.h"

namespace {

int32_t* FrameAt(const RingRegion& region, uint32_t frame) {
  return reinterpret_cast<int32_t*>(region.first) + size_t{frame} * kPeriodChannels;
}

// Moves each packet's data (as long as its descriptor says, within the buffer) to follow the
// previous packet's. Returns the bytes received.
uint32_t CompactPackets(_URB_ISOCH_TRANSFER& urb, uint8_t* buffer, uint32_t bufferBytes) {
  uint32_t total = 0;
  for (ULONG i = 0; i < urb.NumberOfPackets; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = urb.IsoPacket[i];
    if (packet.Offset >= bufferBytes) continue;
    const uint32_t length = std::min<uint32_t>(packet.Length, bufferBytes - packet.Offset);
    if (packet.Offset != total) std::memmove(buffer + total, buffer + packet.Offset, length);
    total += length;
  }
  return total;
}

}  // namespace

std::optional<Ring> PeriodRingOf(PeriodRings& rings, Direction direction, uint32_t periodFrames) {
  std::optional<Ring> ring = rings.ring(direction);
  if (!ring || periodFrames == 0 || ring->elementBytes() < periodFrames * PeriodRings::kBytesPerFrame) return std::nullopt;
  return ring;
}

uint32_t UnpackCapture(_URB_ISOCH_TRANSFER& urb, uint8_t* buffer, uint32_t bufferBytes, uint32_t expectedPackets,
                       const StreamParameters& params, PeriodRings& rings, PeriodProgress& progress) {
  uint32_t frames = 0;
  if (urb.NumberOfPackets == expectedPackets && params.captureBytesPerFrame != 0) {
    frames = CompactPackets(urb, buffer, bufferBytes) / params.captureBytesPerFrame;
  }

  const uint32_t periodFrames = params.periodFrames;
  std::optional<Ring> ring = PeriodRingOf(rings, DIRECTION_CAPTURE, periodFrames);
  const uint8_t* wire = buffer;
  uint32_t left = ring ? frames : 0;
  if (progress.captureOffset >= periodFrames) progress.captureOffset = 0;
  while (left > 0) {
    const RingRegion element = ring->peekWrite(1);
    if (element.count() == 0) break;  // full: the client side fell behind, the rest is lost
    const uint32_t n = std::min(left, periodFrames - progress.captureOffset);
    UnpackSubframesToS32(wire, params.captureSubframeBytes, FrameAt(element, progress.captureOffset), n);
    wire += size_t{n} * params.captureBytesPerFrame;
    left -= n;
    progress.captureOffset += n;
    if (progress.captureOffset == periodFrames) {
      ring->commitWrite(1);
      progress.captureOffset = 0;
      progress.capturePeriodReady.store(true, std::memory_order_relaxed);
    }
  }

  std::memset(buffer, 0, bufferBytes);
  return frames;
}

void PackPlayback(uint8_t* buffer, uint32_t frames, uint32_t nextFrames, const StreamParameters& params,
                  PeriodRings& rings, PeriodProgress& progress) {
  const uint32_t periodFrames = params.periodFrames;
  const uint32_t bytesPerFrame = params.playbackBytesPerFrame;
  std::optional<Ring> ring = PeriodRingOf(rings, DIRECTION_PLAYBACK, periodFrames);
  if (!ring || ring->filled() == 0) {
    std::memset(buffer, 0, size_t{frames} * bytesPerFrame);
    progress.playbackOffset = 0;
    progress.playbackPeriodConsumed.store(true, std::memory_order_relaxed);
    return;
  }

  if (progress.playbackOffset >= periodFrames) progress.playbackOffset = 0;
  uint8_t* wire = buffer;
  uint32_t left = frames;
  while (left > 0) {
    const RingRegion element = ring->peekRead(1);
    if (element.count() == 0) {
      std::memset(wire, 0, size_t{left} * bytesPerFrame);
      break;
    }
    const uint32_t n = std::min(left, periodFrames - progress.playbackOffset);
    PackS32ToSubframes(FrameAt(element, progress.playbackOffset), params.playbackSubframeBytes, wire, n);
    wire += size_t{n} * bytesPerFrame;
    left -= n;
    progress.playbackOffset += n;
    if (progress.playbackOffset == periodFrames) {
      ring->commitRead(1);
      progress.playbackOffset = 0;
    }
  }

  if (progress.playbackOffset + nextFrames >= periodFrames) {
    progress.playbackPeriodConsumed.store(true, std::memory_order_relaxed);
  }
}
