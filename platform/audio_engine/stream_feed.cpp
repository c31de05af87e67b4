/*
 * Moves periods between a stream's ring and the pin, publishing the stream's counters in its
 * shared block as it goes.
 */
#include "platform/audio_engine/stream_feed.h"

#include <cstring>

using audio_wire::LoadShared;
using audio_wire::StoreShared;

uint32_t StreamFeed::fillPlayback(uint8_t* period, uint32_t frames) {
  const uint32_t frameBytes = ring_.elementBytes();
  const uint32_t taken = ring_.read(period, frames);
  // If 256 frames are asked for and the ring holds 100, those 100 are read and the bytes of the
  // remaining 156 frames are zeroed.
  if (taken < frames) {
    std::memset(period + size_t{taken} * frameBytes, 0, size_t{frames - taken} * frameBytes);
    // Before its first frame the client is still starting; once it drains, the end is expected.
    if (clientStarted_ && LoadShared(block_.draining) == 0) StoreShared(block_.xruns, ++xruns_);
  }
  if (taken != 0) clientStarted_ = true;
  taken_ += taken;
  StoreShared(block_.framesTaken, taken_);
  return taken;
}

void StreamFeed::played(uint32_t clientFrames) {
  done_ += clientFrames;
  StoreShared(block_.framesDone, done_);
}

void StreamFeed::captured(const uint8_t* period, uint32_t frames) {
  const uint32_t stored = ring_.write(period, frames);
  if (stored < frames) StoreShared(block_.xruns, ++xruns_);
  taken_ += stored;
  StoreShared(block_.framesTaken, taken_);
  // Captured frames are done as soon as they land, so framesDone follows framesTaken.
  StoreShared(block_.framesDone, taken_);
}
