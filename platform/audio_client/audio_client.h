#pragma once
// A client program's stream to the machine's system audio engine (see audio_stream_wire.h for
// what crosses): `pellox-machine play` and `record` use it, and so will the ALSA plugin.
//
// The audio goes through a ring in memory shared with the engine; the engine wakes the stream's
// poll descriptor once per period. Writing or reading frames makes no system call unless it has
// to wait. One thread uses a stream at a time.
//
// Calls that move frames return the frames moved (>= 0) or a negative errno:
//   -EAGAIN  non-blocking, and nothing could be moved
//   -EPIPE   the engine found the ring empty (playback) or full (capture) since the last call: an
//            xrun; the stream goes on, the next call moves frames again
//   -ENODEV  the stream has ended: the machine stopped, or the device came back at another rate
//            (errorText() says which)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_client/audio_stream_wire.h"

struct AudioStreamOptions {
  audio_wire::Direction direction = audio_wire::Direction::Playback;
  uint32_t rate = 0;  // 0: the device's
  uint32_t channels = 2;
  audio_wire::SampleFormat format = audio_wire::SampleFormat::Int16;
  uint32_t bufferFrames = 8192;
  bool nonBlocking = false;
};

// The engine's socket inside a machine's runtime folder.
std::string AudioSocketPath(const std::string& runtimeFolder);

class AudioStream {
 public:
  // Connects to the engine at `socketPath` and opens a stream. Null with a sentence for the user
  // in *error when no machine runs there, it belongs to another user, no device is there, or the
  // engine refuses the format.
  static std::unique_ptr<AudioStream> open(const std::string& socketPath, const AudioStreamOptions& options,
                                           std::string* error);
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  uint32_t rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t frameBytes() const { return frameBytes_; }
  uint32_t periodFrames() const { return periodFrames_; }
  uint32_t bufferFrames() const { return bufferFrames_; }

  // Playback: copies `frames` frames in; blocking, it waits for room until all are in.
  long write(const void* data, uint32_t frames);
  // Capture: copies up to `frames` frames out; blocking, it waits until all are there.
  long read(void* data, uint32_t frames);
  // Frames that can be written (playback) or read (capture) now.
  uint32_t available() const;
  // Frames between the application and the device: playback, written and not yet played;
  // capture, captured and not yet read.
  uint32_t delay() const;
  // Frames the device has played (playback) or captured into the ring (capture) since the open.
  uint64_t position() const;
  uint32_t xruns() const;
  audio_wire::StreamState state() const;

  // Playback: no more frames come; blocks until every written frame was played, and then for
  // kDrainTailPeriods more (the frames the device's rings still hold). False when the stream ended
  // first.
  bool drain();
  static constexpr uint32_t kDrainTailPeriods = 4;

  // Readable once per period (and when the stream's state changes or the machine goes); call
  // acknowledgeWake() after it was.
  int pollDescriptor() const { return wake_; }
  void acknowledgeWake();
  void setNonBlocking(bool nonBlocking) { nonBlocking_ = nonBlocking; }

  // A sentence about the last -ENODEV.
  const std::string& errorText() const { return errorText_; }

 private:
  AudioStream() = default;
  // Blocks until the engine wakes the stream; false when the connection ended.
  bool waitForWake();
  // -ENODEV when the stream cannot go on; with `reportXrun`, -EPIPE once per new xrun; else 0.
  long checkStream(bool reportXrun);

  int socket_ = -1;
  int wake_ = -1;
  uint8_t* block_ = nullptr;
  size_t blockBytes_ = 0;
  audio_wire::StreamBlock* header_ = nullptr;
  std::optional<Ring> ring_;
  audio_wire::Direction direction_ = audio_wire::Direction::Playback;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint32_t frameBytes_ = 0;
  uint32_t periodFrames_ = 0;
  uint32_t bufferFrames_ = 0;
  bool nonBlocking_ = false;
  uint32_t xrunsSeen_ = 0;
  bool connectionEnded_ = false;
  std::string errorText_;
};
