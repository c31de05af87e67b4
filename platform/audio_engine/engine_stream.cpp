/*
 * Builds and runs the engine side of one stream. create sizes the shared memory, lays the ring
 * after kBlockHeaderBytes, takes the engine's Ring view once and marks the stream
 * WaitingForDevice. attach joins a PinMixer and sets Running; detach leaves it and stores a final
 * state. Both wake the client. Each period, mixPlayback pulls client frames through the StreamFeed
 * into period_ and adds them to 64-bit sums at 32-bit scale. captured converts pin samples to the
 * client's format when they differ before feeding the ring. The destructor detaches with Closed.
 */
#include "platform/audio_engine/engine_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/audio_engine/pin_mixer.h"
#include "platform/kernel/pool.h"

using audio_wire::Direction;
using audio_wire::SampleFormat;
using audio_wire::StreamState;

namespace {

// period_ is allocated and freed with this same tag.
constexpr ULONG kPeriodTag = KiPoolTag("AePd");
// Every conversion counts frames times two interleaved samples.
constexpr uint32_t kChannels = 2;

}  // namespace

std::unique_ptr<EngineStream> EngineStream::create(const StreamFormat& format, uint32_t bufferFrames,
                                                   uint32_t periodFrames, StreamClient client) {
  PAGED_CODE();
  // Same layout the client checks: header bytes plus bufferFrames times the frame size.
  const size_t bytes = audio_wire::kBlockHeaderBytes + size_t{bufferFrames} * format.frameBytes();
  std::unique_ptr<SharedStreamMemory> memory = SharedStreamMemory::create(bytes);
  if (memory == nullptr) return nullptr;
  auto& block = *reinterpret_cast<audio_wire::StreamBlock*>(memory->base());
  if (!Ring::initShared(block.ring, audio_wire::kBlockHeaderBytes, bufferFrames, format.frameBytes())) return nullptr;
  // The engine's view is taken once, here: the client may scribble on the header from now on.
  std::optional<Ring> ring = Ring::ofShared(block.ring, memory->base() + memory->bytes());
  if (!ring) return nullptr;
  // Stays WaitingForDevice until attach joins a mixer.
  block.state = StreamState::WaitingForDevice;
  std::unique_ptr<EngineStream> stream(
      new EngineStream(format, periodFrames, std::move(client), std::move(memory), block, *ring));
  // One period of client-format frames, used as scratch by mixPlayback and captured. If allocation
  // fails, the destructor still runs detach.
  stream->period_ = static_cast<uint8_t*>(
      ExAllocatePoolWithTag(NonPagedPool, size_t{periodFrames} * format.frameBytes(), kPeriodTag));
  if (stream->period_ == nullptr) return nullptr;
  return stream;
}

EngineStream::EngineStream(const StreamFormat& format, uint32_t periodFrames, StreamClient client,
                           std::unique_ptr<SharedStreamMemory> memory, audio_wire::StreamBlock& block, Ring ring)
    : format_(format),
      periodFrames_(periodFrames),
      client_(std::move(client)),
      memory_(std::move(memory)),
      block_(block),
      feed_(block, ring) {}

// Detaches first, so the mixer no longer reaches the stream before period_ is freed and the client
// sees Closed.
EngineStream::~EngineStream() {
  detach(StreamState::Closed);
  if (period_ != nullptr) ExFreePoolWithTag(period_, kPeriodTag);
}

// On a failed join, the state stays as it was and mixer_ stays null.
NTSTATUS EngineStream::attach(PinMixer& mixer, PFILE_OBJECT filter, const StreamFormat& pinFormat) {
  PAGED_CODE();
  const NTSTATUS status = mixer.join(*this, filter, pinFormat);
  if (!NT_SUCCESS(status)) return status;
  mixer_ = &mixer;
  audio_wire::StoreShared(block_.state, StreamState::Running);
  memory_->wake();
  return STATUS_SUCCESS;
}

// Leaves the mixer only when attached. The state store and the wake happen on every call, so the
// client's next checkStream sees `next`.
void EngineStream::detach(StreamState next) {
  PAGED_CODE();
  if (mixer_ != nullptr) mixer_->leave(*this);
  mixer_ = nullptr;
  audio_wire::StoreShared(block_.state, next);
  memory_->wake();
}

// Reads the whole period of frames from period_, whatever clientFrames is. Int16 is scaled to the
// 32-bit range, so 1000 adds 65,536,000; Int32 is added as is. The return goes to played().
uint32_t EngineStream::mixPlayback(int64_t* sums, uint32_t frames) {
  const uint32_t clientFrames = feed_.fillPlayback(period_, frames);
  const size_t samples = size_t{frames} * kChannels;
  if (format_.format == SampleFormat::Int16) {
    const auto* from = reinterpret_cast<const int16_t*>(period_);
    for (size_t i = 0; i < samples; ++i) sums[i] += int64_t{from[i]} * 65536;
  } else {
    const auto* from = reinterpret_cast<const int32_t*>(period_);
    for (size_t i = 0; i < samples; ++i) sums[i] += from[i];
  }
  return clientFrames;
}

void EngineStream::captured(const uint8_t* period, SampleFormat pinFormat, uint32_t frames) {
  // Clamped because period_ holds only one period.
  frames = std::min(frames, periodFrames_);
  const size_t samples = size_t{frames} * kChannels;
  if (pinFormat == format_.format) {
    feed_.captured(period, frames);
    return;
  }
  if (pinFormat == SampleFormat::Int32) {  // the client takes the top 16 bits
    const auto* from = reinterpret_cast<const int32_t*>(period);
    auto* to = reinterpret_cast<int16_t*>(period_);
    // The arithmetic shift keeps the top 16 bits: 0x12345600 becomes 0x1234.
    for (size_t i = 0; i < samples; ++i) to[i] = static_cast<int16_t>(from[i] >> 16);
  } else {
    const auto* from = reinterpret_cast<const int16_t*>(period);
    auto* to = reinterpret_cast<int32_t*>(period_);
    for (size_t i = 0; i < samples; ++i) to[i] = int32_t{from[i]} * 65536;
  }
  feed_.captured(period_, frames);
}

// A snapshot of the engine-written counters with acquire loads; the values may change right after.
StreamReport EngineStream::report() const {
  StreamReport report;
  report.client = client_;
  report.format = format_;
  report.position = audio_wire::LoadShared(block_.framesDone);
  report.xruns = audio_wire::LoadShared(block_.xruns);
  report.state = audio_wire::LoadShared(block_.state);
  return report;
}
