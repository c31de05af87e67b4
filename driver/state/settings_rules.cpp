/*
 * Repairs a settings block in place rather than rejecting it. Stream words fall back to their
 * defaults, volumes are clamped to the int16 range, and route words that are negative or out of
 * range are zeroed. SanitizeRoutes also reports whether any routing is still active afterwards.
 */
#include "driver/state/settings_rules.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "formats/sample_rates.h"
#include "formats/stream_owner.h"

bool IsValidBufferFrames(int32_t frames) { return frames >= kMinBufferFrames && frames <= kMaxBufferFrames; }

bool IsValidPlaybackTransfers(int32_t transfers) {
  return transfers >= kMinPlaybackTransfers && transfers <= kMaxPlaybackTransfers;
}

void ReplaceInvalidStreamWords(MixerSettings& settings) {
  // Each word is checked on its own, so one bad word does not reset the others.
  if (!isSupportedRate(settings.sampleRate)) settings.sampleRate = kDefaultSampleRate;
  if (!IsValidBufferFrames(settings.bufferFrames)) settings.bufferFrames = kDefaultBufferFrames;
  if (!IsValidPlaybackTransfers(settings.playbackTransfers)) settings.playbackTransfers = kDefaultPlaybackTransfers;
}

void ClampVolumeWords(MixerSettings& settings) {
  for (int32_t* volumes : {settings.unit16Volume, settings.unit14Volume}) {
    for (int j = 0; j < 2; ++j) {
      // For example, 40000 becomes 32767 and -40000 becomes -32768.
      volumes[j] = std::clamp<int32_t>(volumes[j], std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
    }
  }
}

bool SanitizeRoutes(MixerSettings& settings) {
  // Starting from the virtual-mix switches means routing can be active even when every entry is
  // disabled.
  bool routingActive = settings.mixVirtual12 != 0 || settings.mixVirtual34 != 0;
  for (RouteEntry& entry : settings.routes) {
    if (entry.routeExclusive < 0) entry.routeExclusive = 0;
    if (entry.captureFromLoopback < 0) entry.captureFromLoopback = 0;
    if (entry.panelWordA < 0) entry.panelWordA = 0;
    if (entry.targetChannel < 0 || entry.targetChannel >= static_cast<int32_t>(kChannelsPerDirection)) {
      entry.targetChannel = 0;
      // Zeroing the target alone would send the entry to target 0, so the entry is disabled as
      // well.
      entry.routeEnabled = 0;
    }
    if (entry.targetOwner < 0 || entry.targetOwner >= static_cast<int32_t>(kStreamOwnerCount)) {
      entry.targetOwner = 0;
      entry.routeEnabled = 0;
    }
    // This test runs after the repairs: an entry with owner 7 and captureFromLoopback 1 loses
    // routeEnabled but still makes routing active.
    if (entry.routeEnabled != 0 || entry.captureFromLoopback != 0) routingActive = true;
  }
  return routingActive;
}
