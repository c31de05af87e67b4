#pragma once
// Whether a device has the one layout this driver streams on. Checked at start, once the
// configuration set has been read and validated and before the configuration is selected, so a
// device the driver cannot serve is never configured, its interface never enabled and its child
// never made.
//
// What the driver needs follows from its own rules rather than from a copy of them: for every rate
// it offers, the alternate settings and subframe sizes its stream parameters pick, the endpoint
// each streams on with the rate request it takes, and the largest packet the playback pacing sends
// (or the capture endpoint must carry) at that rate; the feature units the mixer settings go to,
// with the controls their requests address, on the paths they serve. Every audio interface must
// speak Audio Class 1.0, and every class-specific descriptor of one must read whole.
//
// Any level; no allocation. `set` holds a configuration set of `length` bytes that
// validateConfigurationDescriptor accepted.

#include <cstddef>

// True when the set fits. Otherwise false, with one line in `reason` (no newline, cut to
// `reasonBytes`) naming the first thing that does not fit.
bool CheckDeviceLayout(const void* set, size_t length, char* reason, size_t reasonBytes);
