#pragma once
// One pin of the wave filter shared by every stream of its direction: the miniport takes one
// instance of each pin, and programs expect to play (and record) at the same time. The pin runs
// in the format the engine picks for it (stereo at the device's rate, 32-bit where the device
// takes 24 bits, else 16-bit) with kBufferCount period buffers of the mixer's own: as the pin
// finishes one, its completion mixes the playing streams' next periods into it (summed, the total
// clipped at full scale) or hands the captured period to every recording stream, wakes them and gives the
// buffer back to the pin.
//
// join and leave are for the engine's thread at passive level, under its lock; the pin starts
// with the first stream and closes after the last. The completions run at dispatch level on
// whichever thread finished the buffer, one at a time, and reach the streams through slots that
// join fills and leave empties (leave waits until no completion can still hold the stream).

#include <atomic>
#include <cstdint>

#include "platform/audio_engine/engine_stream.h"
#include "platform/kernel/io.h"
#include "platform/portcls/ks.h"

struct KsStreamRequest;

class PinMixer {
 public:
  static constexpr uint32_t kBufferCount = 3;
  static constexpr size_t kMaxStreams = 32;

  PinMixer(audio_wire::Direction direction, uint32_t periodFrames);
  ~PinMixer();  // stop()
  PinMixer(const PinMixer&) = delete;
  PinMixer& operator=(const PinMixer&) = delete;

  // Adds `stream` (of this direction) to the pin, which opens on `filter` in `pinFormat` and starts
  // running first if this is the first stream. STATUS_INSUFFICIENT_RESOURCES when every slot is
  // taken, the pin is taken or the pool fails; the miniport's refusal of the format otherwise.
  NTSTATUS join(EngineStream& stream, PFILE_OBJECT filter, const StreamFormat& pinFormat);
  // Takes `stream` off the pin; after the last, stops the pin (every buffer comes back first) and
  // closes it, the frames it still held counted as played.
  void leave(EngineStream& stream);
  // Stops and closes the pin with every stream still on it (the device goes): each stream's frames
  // in it count as played. The streams leave afterwards.
  void stop() { closePin(); }

  bool running() const { return pin_ != nullptr; }
  const StreamFormat& pinFormat() const { return pinFormat_; }

 private:
  struct Buffer {
    KSSTREAM_HEADER header;
    KsStreamRequest* request;
    PinMixer* mixer;
    uint8_t* data;                         // one period in the pin's format
    int64_t* sums;                         // playback: one period of stereo sums
    uint32_t clientFrames[kMaxStreams];    // playback: each slot's frames in it
    uint32_t generation[kMaxStreams];      // ... for the slot's stream of this generation
  };

  NTSTATUS openPin(PFILE_OBJECT filter);
  void closePin();
  // Fills (playback) and hands `buffer` to the pin.
  void submit(Buffer& buffer);
  void fillPlayback(Buffer& buffer);
  void deliverCapture(const Buffer& buffer, uint32_t frames);
  // The streams whose frames `buffer` carries hear that the device has them (or lost them).
  void creditPlayed(Buffer& buffer);
  void wakeStreams();
  static void bufferDone(NTSTATUS status, KSSTREAM_HEADER* header, void* context);

  const audio_wire::Direction direction_;
  const uint32_t periodFrames_;
  StreamFormat pinFormat_;
  PFILE_OBJECT pin_ = nullptr;
  Buffer* buffers_[kBufferCount] = {};
  std::atomic<EngineStream*> streams_[kMaxStreams] = {};
  std::atomic<uint32_t> generations_[kMaxStreams] = {};
  size_t members_ = 0;  // engine's thread only
  std::atomic<bool> stopping_{false};
  std::atomic<int> completing_{0};   // completions inside their resubmission
  std::atomic<int> outstanding_{0};  // buffers the pin holds
};
