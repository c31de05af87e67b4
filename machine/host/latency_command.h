#pragma once
// `pellox-machine latency`: the OS path's round trip, measured with pulses through the device's
// loopback cable by a program that plays and records period by period, beside what the two
// streams report as their delays.

#include <cstdint>

#include "machine/host/machine_folders.h"

// `cableDelay`: the frames the cable itself adds. Prints the median of a few pulses; 1 with a
// sentence when no stream opens or no pulse comes back.
int MeasureLatency(const MachineFolders& folders, uint32_t cableDelay);
