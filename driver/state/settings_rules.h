#pragma once
// The rules a settings block from outside (the registry, a client) is held to before the driver
// uses it.

#include "formats/mixer_settings.h"

bool IsValidBufferFrames(int32_t frames);
bool IsValidPlaybackTransfers(int32_t transfers);

// Words 0-2 of a block read from the registry: anything out of range becomes its default.
void ReplaceInvalidStreamWords(MixerSettings& settings);

// Volume words: the device's control takes a signed 16-bit value, so anything beyond that range
// becomes its nearest end (and is stored so: the block says what the device was sent).
void ClampVolumeWords(MixerSettings& settings);

// Route entries: negative words 1, 3 and 5 become 0; a target owner or channel out of range
// becomes 0 and disables the entry. Returns whether routing is active afterwards: a virtual mix
// is on, or any entry enables a route or capture from loopback.
bool SanitizeRoutes(MixerSettings& settings);
