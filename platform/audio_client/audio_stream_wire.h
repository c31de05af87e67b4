#pragma once
// What crosses between a client program and the machine's system audio engine. The client
// connects to the engine's socket in the machine's runtime folder (SOCK_SEQPACKET, the user's
// own: a peer of another user is refused) and sends one OpenRequest; the engine answers with one
// OpenAnswer and, on success, two descriptors: a sealed memfd holding the stream's block (below)
// and an eventfd the engine writes once per period. Nothing else is sent: the audio and the
// stream's progress go through the block, and the connection's end is the stream's end (a
// client that exits or is killed closes it, and the engine closes the stream).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "formats/ring.h"

namespace audio_wire {

constexpr uint32_t kVersion = 1;
constexpr char kSocketName[] = "audio.sock";

enum class Direction : uint32_t { Playback = 0, Capture = 1 };

// Interleaved samples; Int32 carries up to 24 valid bits left-justified (the device's own width).
enum class SampleFormat : uint32_t { Int16 = 1, Int32 = 2 };

constexpr uint32_t SampleBytes(SampleFormat format) { return format == SampleFormat::Int16 ? 2 : 4; }

struct OpenRequest {
  uint32_t version;        // kVersion
  Direction direction;
  uint32_t rate;           // Hz; 0: whatever the device runs at
  uint32_t channels;       // 2: the device's
  SampleFormat format;
  uint32_t bufferFrames;   // the ring's capacity: a power of two, kMinBufferFrames..kMaxBufferFrames
};
static_assert(sizeof(OpenRequest) == 24);

constexpr uint32_t kMinBufferFrames = 1024;
constexpr uint32_t kMaxBufferFrames = 65536;

enum class OpenStatus : uint32_t {
  Ok = 0,
  BadRequest = 1,      // not an OpenRequest of this version, or its fields out of range
  NoDevice = 2,        // no wave subdevice is registered
  FormatRefused = 3,   // the device runs at another rate, or takes no such format
  Busy = 4,            // the device's pin for that direction is taken
  NoResources = 5,     // the engine could not make the stream
};

struct OpenAnswer {
  OpenStatus status;
  uint32_t rate;           // the stream's (the device's)
  uint32_t periodFrames;   // the engine moves this many frames at a time, and wakes the client after each
  uint32_t bufferFrames;   // the ring's capacity
  uint64_t blockBytes;     // of the memfd
  char message[208];       // a sentence for the user when status is not Ok
};
static_assert(sizeof(OpenAnswer) == 232);

// Where a stream stands, as the engine says it in the block.
enum class StreamState : uint32_t {
  Running = 0,
  WaitingForDevice = 1,  // the wave subdevice went (unplug, rate change); the stream resumes when it
                         // comes back at the stream's rate
  FormatGone = 2,        // the device came back at a rate the stream does not have: it ends here
  Closed = 3,            // the engine ended the stream (the machine stops)
};

// The stream's block: this header, then the ring's elements (interleaved frames) from
// kBlockHeaderBytes on. The engine lays it; each side writes only its own fields.
struct StreamBlock {
  RingHeader ring;                 // 0: the client writes writeCount (playback) or readCount (capture)
  // Written by the engine.
  uint64_t framesTaken;            // 40: frames the engine took out of the ring (playback) or put in (capture)
  uint64_t framesDone;             // 48: of those, frames the device finished playing (capture: = framesTaken)
  uint32_t xruns;                  // 56: periods the ring could not serve: underruns or overruns
  StreamState state;               // 60
  // Written by the client.
  uint32_t draining;               // 64: 1 once the client wrote its last frame: an empty ring is no underrun
  uint32_t reserved;               // 68
};
static_assert(offsetof(StreamBlock, framesTaken) == 40);
static_assert(offsetof(StreamBlock, state) == 60);
static_assert(offsetof(StreamBlock, draining) == 64);

constexpr uint32_t kBlockHeaderBytes = 256;
static_assert(sizeof(StreamBlock) <= kBlockHeaderBytes);

// Loads and stores of the block's words from either side.
template <typename T>
T LoadShared(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}
template <typename T>
void StoreShared(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

}  // namespace audio_wire
