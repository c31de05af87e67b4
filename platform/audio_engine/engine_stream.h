#pragma once
// One client's stream in the system audio engine: its shared block, and while the wave filter is
// there, a place on the pin of its direction (pin_mixer.h), whose completions move each period
// between the block's ring and the pin's buffer, converting between the client's samples and
// the pin's.
//
// attach, detach and the destructor are for the engine at passive level, under its lock; the
// calls from the mixer's completions run at dispatch level.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_client/audio_stream_wire.h"
#include "platform/audio_engine/shared_stream_memory.h"
#include "platform/audio_engine/stream_feed.h"
#include "platform/kernel/io.h"

struct StreamFormat {
  audio_wire::Direction direction = audio_wire::Direction::Playback;
  uint32_t rate = 0;
  uint32_t channels = 2;
  audio_wire::SampleFormat format = audio_wire::SampleFormat::Int16;

  uint32_t frameBytes() const { return channels * audio_wire::SampleBytes(format); }
};

// The client as the engine knows it (from its connection's credentials).
struct StreamClient {
  pid_t pid = 0;
  std::string program;
};

// What the status display shows of a stream.
struct StreamReport {
  StreamClient client;
  StreamFormat format;
  uint64_t position = 0;  // frames played or captured
  uint32_t xruns = 0;
  audio_wire::StreamState state = audio_wire::StreamState::Running;
};

class PinMixer;

class EngineStream {
 public:
  // Lays the shared block for `bufferFrames` frames of `format`. Null when the memory cannot be made.
  static std::unique_ptr<EngineStream> create(const StreamFormat& format, uint32_t bufferFrames,
                                              uint32_t periodFrames, StreamClient client);
  ~EngineStream();  // detach(Closed)
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;

  const SharedStreamMemory& memory() const { return *memory_; }
  const StreamFormat& format() const { return format_; }
  uint32_t periodFrames() const { return periodFrames_; }
  uint32_t bufferFrames() const { return feed_.ring().capacity(); }
  bool attached() const { return mixer_ != nullptr; }

  // Joins the pin of its direction (pin_mixer.h), which opens on `filter` in `pinFormat` if it is
  // not running yet, and says the stream runs. The mixer's status otherwise (nothing changes).
  NTSTATUS attach(PinMixer& mixer, PFILE_OBJECT filter, const StreamFormat& pinFormat);
  // Leaves the pin, says `next` in the block and wakes the client. Without a pin, it only says
  // `next`.
  void detach(audio_wire::StreamState next);

  StreamReport report() const;
  const StreamClient& client() const { return client_; }

  // ---- For the mixer's completions: dispatch level, one call at a time. No allocation, no lock.
  // Playback: adds the client's next `frames` frames (silence where its ring runs short) to
  // `sums`, stereo samples at 32-bit scale (the mixer clips the total once). Returns the client's
  // frames among them.
  uint32_t mixPlayback(int64_t* sums, uint32_t frames);
  // Playback: the device has (or lost) a period that held `clientFrames` of the client's frames.
  void played(uint32_t clientFrames) { feed_.played(clientFrames); }
  // Capture: the pin's period in `pinFormat`, converted into the client's ring.
  void captured(const uint8_t* period, audio_wire::SampleFormat pinFormat, uint32_t frames);
  void wake() const { memory_->wake(); }

 private:
  EngineStream(const StreamFormat& format, uint32_t periodFrames, StreamClient client,
               std::unique_ptr<SharedStreamMemory> memory, audio_wire::StreamBlock& block, Ring ring);

  const StreamFormat format_;
  const uint32_t periodFrames_;
  const StreamClient client_;
  std::unique_ptr<SharedStreamMemory> memory_;
  audio_wire::StreamBlock& block_;
  StreamFeed feed_;
  uint8_t* period_ = nullptr;  // one period in the client's format (kernel memory)
  PinMixer* mixer_ = nullptr;
};
