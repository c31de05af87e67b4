/*
 * Spreads rate's thousandths of a frame over 1 ms packets.
 */
#include "driver/state/playback_pacer.h"

void PlaybackPacer::Reset(uint32_t framesPerMs, uint32_t frameRemainder) {
  framesPerMs_ = framesPerMs;
  frameRemainder_ = frameRemainder;
  accumulator_ = 0;
  precomputed_ = NextPacketFrames();
}

uint32_t PlaybackPacer::NextPacketFrames() {
  // At 44100 Hz (44, remainder 100), ten packets of 44 bring the accumulator to 1000; the eleventh
  // returns 45 and leaves 100.
  if (accumulator_ < 1000) {
    accumulator_ += frameRemainder_;
    return framesPerMs_;
  }
  accumulator_ = accumulator_ - 1000 + frameRemainder_;
  return framesPerMs_ + 1;
}

uint32_t PlaybackPacer::TakeTransferFrames() {
  uint32_t frames = precomputed_;
  precomputed_ = NextPacketFrames();
  return frames;
}
