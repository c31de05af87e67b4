#pragma once
// Frames per playback packet. Each 1 ms packet carries framesPerMs frames; the fraction
// (frameRemainder / 1000 of a frame) accumulates and is paid out as one extra frame whenever a
// whole frame is owed, so the device receives exactly `rate` frames per second on average.
//
// Used by the playback completion path (dispatch level, one chain at a time) and reset by the
// device state while streaming is stopped, so it needs no synchronisation of its own.

#include <cstdint>

class PlaybackPacer {
 public:
  // Clears the accumulator and precomputes the first transfer's frames.
  void Reset(uint32_t framesPerMs, uint32_t frameRemainder);

  // Advances the accumulator by one packet and returns that packet's frames. The extra frame is
  // decided on the accumulator before it grows, so a frame owed is paid one packet late.
  uint32_t NextPacketFrames();

  // For building a transfer: returns the frames precomputed for it and precomputes the next.
  uint32_t TakeTransferFrames();
  // The frames the next transfer will carry (packing looks one transfer ahead).
  uint32_t precomputedFrames() const { return precomputed_; }

 private:
  uint32_t framesPerMs_ = 0;
  uint32_t frameRemainder_ = 0;
  uint32_t accumulator_ = 0;
  uint32_t precomputed_ = 0;
};
