#pragma once
// Pacing of the streaming client (owner 2) by the capture periods. Dispatch level, from the
// capture distribution, once per period.

#include <cstdint>

#include "driver/state/state_views.h"

// While the client has any channel running: its frame counter restarts at 0 each period if it
// captures (it then counts from its capture rings), else it advances by the period; then its
// buffer-switch event is set.
void PaceClient(MixStateView state, uint32_t periodFrames);

// The client's prime count falls by one per period while non-zero. When it reaches 0 with the
// client running, its two playback rings are cleared and their write position moves on by one
// element.
void CountDownClientPrime(MixStateView state);
