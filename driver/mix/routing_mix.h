#pragma once
// The routing mix between the device and the four stream owners. Once per period the streaming
// engine hands it one complete capture period to distribute, and asks it for one playback
// period. It copies the physical input into the owners' capture rings, sums the owners'
// playback into the physical output with saturation, applies the loopback routes and virtual
// mixes of the settings, writes the peak meters and paces the streaming client.
//
// Who calls: the engine's completion path at dispatch level (asserted: anything else is a bug
// check), one capture and one playback chain at a time. The two calls may run on two processors
// at once; they share only the loopback storage, where the worst a collision does is mix one
// period's samples wrongly. Both work on the state's period size and do nothing before the
// state has started.
//
// What the caller checked: nothing. Every ring comes from the state's tables and is checked
// here to hold 32-bit samples; client rings are reached only through the tables' views bounded
// by their shared buffers, so a client rewriting its ring headers can garble its own audio but
// never make the mix touch memory outside its buffer.
//
// Everything it touches exists before streaming starts (the state's storage, the period ring's
// elements included, in which the playback sums are kept): no allocation, no page fault, no lock
// on the audio, and no system call but setting the buffer-switch event once per capture period.

#include <cstdint>

#include "driver/mix/mix_ring_cache.h"
#include "driver/mix/mix_settings_cache.h"
#include "driver/state/state_views.h"


class RoutingMix {
 public:
  // Passive level; `state` outlives the mix.
  explicit RoutingMix(MixStateView state);
  RoutingMix(const RoutingMix&) = delete;
  RoutingMix& operator=(const RoutingMix&) = delete;

  // `period`: one capture ring element, the state's period size of interleaved stereo frames.
  // `streamExists`: whether the engine has a stream object; without one the meters read 0.
  void DistributeCapturePeriod(const int32_t* period, bool streamExists);

  // Produces the next element of the playback period ring. When the ring has no free element
  // nothing is produced, but the owners' rings are consumed and the loopback fed all the same.
  void MixPlaybackPeriod(bool streamExists);

 private:
  MixStateView state_;
  // One per half: the two may run at once.
  MixRingCache captureRings_;
  MixRingCache playbackRings_;
  MixSettingsCache captureSettings_;
  MixSettingsCache playbackSettings_;
};
