#pragma once
// Between the wire and the period rings: a capture transfer's packets are unpacked into the
// capture period ring, and a playback transfer is packed from the playback period ring. Both
// follow one period element at a time with an offset in frames, so periods and packets of any
// sizes meet.
//
// Completion path (dispatch level), one capture and one playback chain at a time; the stop and
// start paths reset the progress at passive level while no stream runs. What is checked here:
// packet offsets and lengths against the buffer (they come back from the USB stack), and the
// ring's geometry against the period size; a ring that does not match is treated as absent.

#include <atomic>
#include <cstdint>
#include <optional>

#include "driver/state/period_rings.h"
#include "driver/state/stream_parameters.h"
#include "platform/usb/urb.h"

struct PeriodProgress {
  uint32_t captureOffset = 0;   // frames written into the capture ring's writable element
  uint32_t playbackOffset = 0;  // frames taken from the playback ring's readable element
  // Set by the packing side, taken by the completion that acts on it; cleared from passive level
  // by channel starts and stops, hence atomic.
  std::atomic<bool> capturePeriodReady{false};
  std::atomic<bool> playbackPeriodConsumed{false};

  void ClearFlags() {
    capturePeriodReady.store(false, std::memory_order_relaxed);
    playbackPeriodConsumed.store(false, std::memory_order_relaxed);
  }
  void Reset() {
    captureOffset = 0;
    playbackOffset = 0;
    ClearFlags();
  }
};

// The period ring of `direction` when its elements hold a whole period of `periodFrames`
// interleaved stereo frames; absent otherwise (not allocated, or left from another period size).
// Inline, so that the view lives in registers: a view returned through memory is read back in
// other pieces than it was written, which stalls the completion on the store buffer.
inline std::optional<Ring> PeriodRingOf(PeriodRings& rings, Direction direction, uint32_t periodFrames) {
  std::optional<Ring> ring = rings.ring(direction);
  if (ring && (periodFrames == 0 || ring->elementBytes() < periodFrames * PeriodRings::kBytesPerFrame)) ring.reset();
  return ring;
}

// A completed capture transfer: when the URB came back with `expectedPackets` packets, their data
// (compacted in place first when there are several) is converted frame by frame into the capture
// ring (what does not fit a full ring is dropped), completing elements as they fill and setting
// capturePeriodReady. The buffer (`bufferBytes`) is zeroed in every case, the converted bytes as
// they are read. Returns the frames received (0 for a URB with another packet count).
uint32_t UnpackCapture(_URB_ISOCH_TRANSFER& urb, uint8_t* buffer, uint32_t bufferBytes, uint32_t expectedPackets,
                       const StreamParameters& params, PeriodRings& rings, PeriodProgress& progress);

// Fills `frames` frames of a playback buffer from the playback ring, committing each element as
// it is used up; frames no element covers are silence. Sets playbackPeriodConsumed when the ring
// was empty (the buffer is all silence) or when the transfer built next (`nextFrames`) would
// reach past the current element, so the next completion mixes a period in time.
void PackPlayback(uint8_t* buffer, uint32_t frames, uint32_t nextFrames, const StreamParameters& params,
                  PeriodRings& rings, PeriodProgress& progress);
