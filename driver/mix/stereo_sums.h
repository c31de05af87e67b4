#pragma once
// The playback mix's sums: one period of interleaved stereo frames, zeroed when the period
// starts, into which each step of the mix adds its sources with saturation. Adding onto silence
// is the copy a channel's first source makes, so every source is simply added; and keeping both
// channels in the frames they leave in lets a step move both of its channels in one pass where
// their layout allows: both channels of one interleaved stereo ring are one run of samples, two
// mono rings one zipped pass. Any level; no allocation.

#include <cstdint>

#include "driver/mix/sample_ops.h"

// Adds `left` into channel 0 and `right` into channel 1 of n frames, with saturation as
// SaturatingAdd. A null source adds nothing; a source adds only the samples it has, up to n.
// Nothing happens if frames is null.
void AddIntoStereo(int32_t* frames, const SampleSource* left, const SampleSource* right, uint32_t n);
