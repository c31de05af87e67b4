#pragma once
// The 78-word settings block: the same bytes in the driver, in the registry value and in the
// panel's copy. Words are signed 32-bit, little-endian.

#include <cstddef>
#include <cstdint>
#include <cstring>

// Loopback routing of one source channel; entry k = 2 * owner + channel.
struct RouteEntry {
  int32_t routeEnabled;         // 0: copy the source into the target's loopback
  int32_t captureFromLoopback;  // 1: this owner's capture channel reads its own loopback
  int32_t targetOwner;          // 2: 0..3
  int32_t panelWordA;           // 3: stored, kept >= 0
  int32_t targetChannel;        // 4: 0..1
  int32_t routeExclusive;       // 5: 1 leaves a routed playback source out of the output
  int32_t panelWordB;           // 6: stored
};
static_assert(sizeof(RouteEntry) == 28);

constexpr size_t kMixerSettingsWords = 78;
constexpr size_t kRouteEntryCount = 8;

constexpr int32_t kDefaultSampleRate = 48000;
constexpr int32_t kDefaultBufferFrames = 256;
constexpr int32_t kDefaultPlaybackTransfers = 4;
constexpr int32_t kMinBufferFrames = 32;
constexpr int32_t kMaxBufferFrames = 1024;
constexpr int32_t kMinPlaybackTransfers = 2;
constexpr int32_t kMaxPlaybackTransfers = 9;

struct MixerSettings {
  int32_t sampleRate;           // 0
  int32_t bufferFrames;         // 1
  int32_t playbackTransfers;    // 2
  int32_t panelWord3;           // 3
  int32_t unit16Mute[2];        // 4, 5: output side
  int32_t unit16Volume[2];      // 6, 7: 1/256 dB
  int32_t unit14Mute[2];        // 8, 9: input side
  int32_t unit14Volume[2];      // 10, 11
  int32_t startMarker;          // 12
  int32_t storedWords13[4];     // 13-16
  int32_t mixVirtual12;         // 17
  int32_t mixVirtual34;         // 18
  int32_t storedWords19[3];     // 19-21
  RouteEntry routes[kRouteEntryCount];  // 22-77

  // Word-indexed access for code that walks the block as the registry and the panel see it.
  int32_t word(size_t index) const {
    int32_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(this) + 4 * index, sizeof value);
    return value;
  }
  void setWord(size_t index, int32_t value) {
    std::memcpy(reinterpret_cast<unsigned char*>(this) + 4 * index, &value, sizeof value);
  }

  // Words 0-2 at their defaults, everything else 0.
  static MixerSettings defaults() {
    MixerSettings settings{};
    settings.sampleRate = kDefaultSampleRate;
    settings.bufferFrames = kDefaultBufferFrames;
    settings.playbackTransfers = kDefaultPlaybackTransfers;
    return settings;
  }

  friend bool operator==(const MixerSettings& a, const MixerSettings& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
};

static_assert(sizeof(MixerSettings) == 312);
static_assert(offsetof(MixerSettings, sampleRate) == 4 * 0);
static_assert(offsetof(MixerSettings, bufferFrames) == 4 * 1);
static_assert(offsetof(MixerSettings, playbackTransfers) == 4 * 2);
static_assert(offsetof(MixerSettings, panelWord3) == 4 * 3);
static_assert(offsetof(MixerSettings, unit16Mute) == 4 * 4);
static_assert(offsetof(MixerSettings, unit16Volume) == 4 * 6);
static_assert(offsetof(MixerSettings, unit14Mute) == 4 * 8);
static_assert(offsetof(MixerSettings, unit14Volume) == 4 * 10);
static_assert(offsetof(MixerSettings, startMarker) == 4 * 12);
static_assert(offsetof(MixerSettings, storedWords13) == 4 * 13);
static_assert(offsetof(MixerSettings, mixVirtual12) == 4 * 17);
static_assert(offsetof(MixerSettings, mixVirtual34) == 4 * 18);
static_assert(offsetof(MixerSettings, storedWords19) == 4 * 19);
static_assert(offsetof(MixerSettings, routes) == 4 * 22);
static_assert(offsetof(MixerSettings, routes[7]) == 4 * (22 + 7 * 7));

// Entry of (owner, channel) in the route table.
constexpr size_t routeEntryIndex(uint32_t owner, uint32_t channel) { return 2 * owner + channel; }
