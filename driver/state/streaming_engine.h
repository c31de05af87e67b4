#pragma once
// What the device state asks of the isochronous streaming engine. All calls at passive level.

#include "formats/stream_owner.h"
#include "platform/base/ntstatus.h"

class StreamingEngine {
 public:
  virtual ~StreamingEngine() = default;

  // Starts both streams with the current stream parameters and period rings.
  virtual NTSTATUS StartStreaming() = 0;
  // Stops both streams and waits for their transfers. Clears all 8 active-channel masks (callers
  // that keep channels running across a stop save and restore them).
  virtual void StopStreaming() = 0;
  virtual bool IsStreaming() const = 0;
  // True when a stream of `direction` exists whose transfers in flight differ from its target
  // (playback: playbackTransfers; capture: 10), that is, the device retired some of them.
  virtual bool TransfersShortOfTarget(Direction direction) const = 0;
  // Clears the period-progress flags (capture period ready, playback period consumed, spare).
  virtual void ClearPeriodProgress() = 0;
};
