#pragma once
// Who owns channels in the USB driver, and the direction numbering every record uses.

#include <cstdint>

enum StreamOwner : uint32_t {
  OWNER_WDM_A = 0,  // the audio adapter's ordinary devices
  OWNER_WDM_B = 1,  // the audio adapter's device kind 9
  OWNER_ASIO = 2,   // the streaming client of control group 2
  OWNER_INPUT = 3,  // no client: the physical input as a routing source
};
constexpr uint32_t kStreamOwnerCount = 4;

enum Direction : uint32_t {
  DIRECTION_PLAYBACK = 0,  // host to device (OUT)
  DIRECTION_CAPTURE = 1,   // device to host (IN)
};
constexpr uint32_t kDirectionCount = 2;

// Physical channels per direction; mask bits above these are virtual or unused.
constexpr uint32_t kChannelsPerDirection = 2;
