#pragma once
// The engine's two period rings (capture and playback): `periodCount` elements of one period of
// interleaved stereo 32-bit frames each, in one non-paged allocation.
//
// Allocate and Free run at passive level while streaming is stopped; the completion path makes a
// Ring view per use. A ring that is not allocated has no valid geometry, so its view is absent and
// the engine treats it as having nothing to read and no room to write.

#include <cstdint>
#include <optional>

#include "formats/ring.h"
#include "formats/stream_owner.h"
#include "platform/base/ntstatus.h"

class PeriodRings {
 public:
  static constexpr uint32_t kBytesPerFrame = 8;  // two 32-bit samples

  PeriodRings() = default;
  ~PeriodRings() { Free(); }
  PeriodRings(const PeriodRings&) = delete;
  PeriodRings& operator=(const PeriodRings&) = delete;

  // Replaces both rings with fresh zeroed ones. STATUS_NO_MEMORY leaves both rings absent (never
  // the old storage with the new geometry). periodCount must be a power of two.
  NTSTATUS Allocate(uint32_t periodCount, uint32_t periodFrames);
  void Free();

  // DIRECTION_CAPTURE: the capture ring; DIRECTION_PLAYBACK: the playback ring.
  KernelRingHeader& header(Direction direction) { return headers_[direction == DIRECTION_CAPTURE ? 0 : 1]; }
  std::optional<Ring> ring(Direction direction) { return Ring::ofKernel(header(direction)); }

  // Zeroes the ring's periods and resets its counters; nothing when absent.
  void ClearAndReset(Direction direction);
  void ClearAndResetBoth();

 private:
  KernelRingHeader headers_[2]{};
  void* storage_ = nullptr;
};
