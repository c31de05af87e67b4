/*
 * Carries DAC output back to capture after a fixed delay through a ring buffer: hearDac writes
 * frames at the absolute count played_, render reads them at heard_ minus the delay, and slack
 * bounds how far either side may run ahead before it is resynchronised.
 */
#include "machine/device/loopback_cable.h"

#include "machine/device/device_layout.h"

LoopbackCable::LoopbackCable(uint32_t delayFrames, uint32_t slackFrames)
    : delay_(delayFrames), slack_(slackFrames), capacity_(uint64_t{delayFrames} + slackFrames + 1) {
  ring_.assign(capacity_ * kChannels, 0);
}

void LoopbackCable::render(int32_t* frames, size_t count, uint32_t) {
  // If playback has run more than slack ahead, reading jumps to the playback position.
  if (played_ > heard_ + slack_) heard_ = played_;
  for (size_t i = 0; i < count; ++i, ++heard_) {
    // A frame is read only if it was played since playedFrom_ and still lies in the ring; e.g.
    // with delay 100, heard frame 100 reads played frame 0; anything else is silence.
    const bool available = heard_ >= delay_ && heard_ - delay_ >= playedFrom_ && heard_ - delay_ < played_ &&
                           played_ - (heard_ - delay_) <= capacity_;
    const uint64_t slot = available ? (heard_ - delay_) % capacity_ : 0;
    for (unsigned c = 0; c < kChannels; ++c) frames[i * kChannels + c] = available ? ring_[slot * kChannels + c] : 0;
  }
}

void LoopbackCable::hearDac(const int32_t* frames, size_t count) {
  // If reading has run more than slack ahead, playback restarts at the reading position and older
  // frames stop counting.
  if (heard_ > played_ + slack_) playedFrom_ = played_ = heard_;
  for (size_t i = 0; i < count; ++i, ++played_) {
    const uint64_t slot = played_ % capacity_;
    for (unsigned c = 0; c < kChannels; ++c) ring_[slot * kChannels + c] = frames[i * kChannels + c];
  }
}
