#pragma once
// One client's stream in the system audio engine: its shared block, and while the wave filter is
// there, a pin of it fed from the block's ring. The pin always has kBufferCount period buffers of
// the engine's own (kernel memory): as the pin finishes one, its completion moves the next period
// between buffer and ring, wakes the client and hands the buffer back to the pin.
//
// attach, detach and the destructor are for the engine at passive level, under its lock; the
// completions run at dispatch level on whichever thread finished the buffer.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_client/audio_stream_wire.h"
#include "platform/audio_engine/shared_stream_memory.h"
#include "platform/audio_engine/stream_feed.h"
#include "platform/kernel/io.h"
#include "platform/portcls/ks.h"

struct StreamFormat {
  audio_wire::Direction direction = audio_wire::Direction::Playback;
  uint32_t rate = 0;
  uint32_t channels = 2;
  audio_wire::SampleFormat format = audio_wire::SampleFormat::Int16;

  uint32_t frameBytes() const { return channels * audio_wire::SampleBytes(format); }
};

struct KsStreamRequest;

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

class EngineStream {
 public:
  static constexpr uint32_t kBufferCount = 3;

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
  bool attached() const { return pin_ != nullptr; }

  // Creates the stream's pin on the open wave `filter` (pin 0 for playback, 2 for capture) with a
  // request for each buffer, sets it running and gives it every buffer. Returns the pin's status:
  // STATUS_INSUFFICIENT_RESOURCES when the pin is taken or the pool fails, the miniport's refusal
  // of the format otherwise.
  NTSTATUS attach(PFILE_OBJECT filter);
  // Stops and closes the pin (every buffer comes back first), says `next` in the block and wakes
  // the client. Without a pin, it only says `next`.
  void detach(audio_wire::StreamState next);

  StreamReport report() const;
  const StreamClient& client() const { return client_; }

 private:
  struct Buffer {
    KSSTREAM_HEADER header;
    KsStreamRequest* request;  // while the pin is there
    EngineStream* stream;
    uint32_t clientFrames;  // playback: the client's frames in it
    uint8_t* data;
  };

  EngineStream(const StreamFormat& format, uint32_t periodFrames, StreamClient client,
               std::unique_ptr<SharedStreamMemory> memory, audio_wire::StreamBlock& block, Ring ring);
  static void bufferDone(NTSTATUS status, KSSTREAM_HEADER* header, void* context);
  // Prepares `buffer` for the pin and hands it over.
  void submit(Buffer& buffer);
  // Stops and closes the pin, after its requests are gone.
  void closePin();

  const StreamFormat format_;
  const uint32_t periodFrames_;
  const StreamClient client_;
  std::unique_ptr<SharedStreamMemory> memory_;
  audio_wire::StreamBlock& block_;
  StreamFeed feed_;
  Buffer* buffers_[kBufferCount] = {};
  PFILE_OBJECT pin_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<int> completing_{0};    // completions inside their resubmission
  std::atomic<int> outstanding_{0};   // buffers the pin holds
};
