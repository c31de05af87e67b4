#pragma once
// The engine's hot path for one stream: a period moved between the client's ring and a buffer of
// the pin, with the stream's counters kept in the shared block. Called from the pin's buffer
// completions (up to dispatch level, on whichever thread completed the buffer); one call at a
// time per stream. Allocates nothing, takes no lock, makes no system call.

#include <cstdint>

#include "formats/ring.h"
#include "platform/audio_client/audio_stream_wire.h"

class StreamFeed {
 public:
  // `block` is the stream's shared block, laid by the engine; `ring` its view of the block's ring
  // (made by the engine when it laid it, so the client cannot change its geometry).
  StreamFeed(audio_wire::StreamBlock& block, Ring ring) : block_(block), ring_(ring) {}

  // Playback: fills `frames` frames of `period` from the ring, silence where the ring runs short;
  // a shortfall once the client has written and before it drains counts as an xrun. Returns the
  // client's frames in the period.
  uint32_t fillPlayback(uint8_t* period, uint32_t frames);
  // Playback: the device has played a period that held `clientFrames` of the client's frames (or
  // the period is lost: the pin gave it back unplayed or never took it).
  void played(uint32_t clientFrames);
  // Capture: puts the `frames` frames the device captured into the ring; what does not fit is
  // dropped and counts as an xrun.
  void captured(const uint8_t* period, uint32_t frames);

  const Ring& ring() const { return ring_; }

 private:
  audio_wire::StreamBlock& block_;
  Ring ring_;
  uint64_t taken_ = 0;
  uint64_t done_ = 0;
  uint32_t xruns_ = 0;
  bool clientStarted_ = false;
};
