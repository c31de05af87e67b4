#include "driver/engine/transfer_packing.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "formats/sample_conversion.h"

namespace {

int32_t* FrameAt(uint8_t* element, uint32_t frame) {
  return reinterpret_cast<int32_t*>(element) + size_t{frame} * kPeriodChannels;
}

// Element `index` of a peeked region, counting on through the wrap.
uint8_t* ElementAt(const RingRegion& region, uint32_t index, uint32_t elementBytes) {
  if (index < region.firstCount) return region.first + size_t{index} * elementBytes;
  return region.wrapped + size_t{index - region.firstCount} * elementBytes;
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

// The received data as one run. A single packet is read where it landed; several are compacted
// to the start of the buffer first.
struct ReceivedRun {
  uint8_t* data;
  uint32_t bytes;
};

ReceivedRun FindReceivedRun(_URB_ISOCH_TRANSFER& urb, uint8_t* buffer, uint32_t bufferBytes, uint32_t expectedPackets) {
  if (urb.NumberOfPackets != expectedPackets) return {buffer, 0};
  if (expectedPackets == 1) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = urb.IsoPacket[0];
    if (packet.Offset >= bufferBytes) return {buffer, 0};
    return {buffer + packet.Offset, std::min<uint32_t>(packet.Length, bufferBytes - packet.Offset)};
  }
  return {buffer, CompactPackets(urb, buffer, bufferBytes)};
}

// Whole frames in `bytes`; the wire's two frame sizes divide by a constant, not by a division
// instruction on every transfer.
uint32_t FramesIn(uint32_t bytes, uint32_t bytesPerFrame) {
  switch (bytesPerFrame) {
    case 0: return 0;
    case 4: return bytes / 4;
    case 6: return bytes / 6;
    default: return bytes / bytesPerFrame;
  }
}

// Converts `frames` frames from `wire` into the capture ring's writable elements from the
// progress offset on, committing the elements it fills; frames past the last writable element
// are dropped (the client side fell behind). Returns the end of what it read, and so zeroed.
//
// The common transfer lands inside the element being filled, or fills it and runs on into the
// next one. The element being filled goes first, straight from the offset, so that a transfer
// landing inside it costs one conversion and no loop; only what runs on past it goes through the
// loop, which starts every element at its beginning. The conversion is picked once per transfer,
// since neither the subframe size nor the processor changes from one element to the next.
uint8_t* ConvertIntoCaptureRing(uint8_t* wire, uint32_t frames, const StreamParameters& params, PeriodRings& rings,
                                PeriodProgress& progress) {
  const ZeroingUnpacker unpack = ZeroingUnpackerFor(params.captureSubframeBytes);
  const uint32_t bytesPerFrame = params.captureBytesPerFrame;
  const uint32_t periodFrames = params.periodFrames;
  if (frames == 0 || unpack == nullptr || bytesPerFrame != kPeriodChannels * params.captureSubframeBytes) return wire;
  std::optional<Ring> ring = PeriodRingOf(rings, DIRECTION_CAPTURE, periodFrames);
  if (!ring) return wire;
  const RingRegion writable = ring->peekWrite(ring->capacity());
  if (writable.count() == 0) return wire;

  const uint32_t offset = progress.captureOffset;
  const uint32_t room = periodFrames - offset;
  if (frames < room) {
    unpack(wire, FrameAt(writable.first, offset), frames);
    progress.captureOffset = offset + frames;
    return wire + size_t{frames} * bytesPerFrame;
  }
  unpack(wire, FrameAt(writable.first, offset), room);
  wire += size_t{room} * bytesPerFrame;

  uint32_t completed = 1;
  uint32_t left = frames - room;
  uint32_t endOffset = 0;
  while (left > 0 && completed < writable.count()) {
    const uint32_t n = std::min(left, periodFrames);
    unpack(wire, FrameAt(ElementAt(writable, completed, ring->elementBytes()), 0), n);
    wire += size_t{n} * bytesPerFrame;
    left -= n;
    if (n < periodFrames) {
      endOffset = n;
      break;
    }
    ++completed;
  }
  progress.captureOffset = endOffset;
  ring->commitWrite(completed);
  progress.capturePeriodReady.store(true, std::memory_order_relaxed);
  return wire;
}

// Nothing to clear is the common case at both ends of the buffer: no library call for it.
void ZeroBetween(uint8_t* from, uint8_t* to) {
  if (from != to) std::memset(from, 0, static_cast<size_t>(to - from));
}

}  // namespace

uint32_t UnpackCapture(_URB_ISOCH_TRANSFER& urb, uint8_t* buffer, uint32_t bufferBytes, uint32_t expectedPackets,
                       const StreamParameters& params, PeriodRings& rings, PeriodProgress& progress) {
  const ReceivedRun received = FindReceivedRun(urb, buffer, bufferBytes, expectedPackets);
  const uint32_t frames = FramesIn(received.bytes, params.captureBytesPerFrame);
  if (progress.captureOffset >= params.periodFrames) progress.captureOffset = 0;
  uint8_t* const converted = ConvertIntoCaptureRing(received.data, frames, params, rings, progress);

  // The conversion zeroed what it read; the rest of the buffer (a partial frame, frames dropped,
  // room the packet did not fill) is short or empty in the common case.
  ZeroBetween(buffer, received.data);
  ZeroBetween(converted, buffer + bufferBytes);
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
    PackS32ToSubframes(FrameAt(element.first, progress.playbackOffset), params.playbackSubframeBytes, wire, n);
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
