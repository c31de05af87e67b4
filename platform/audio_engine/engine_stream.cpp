#include "platform/audio_engine/engine_stream.h"

#include <sched.h>

#include "platform/kernel/pool.h"
#include "platform/portcls/ks_client.h"

using audio_wire::Direction;
using audio_wire::StreamState;

namespace {

constexpr ULONG kBufferTag = KiPoolTag("AeBf");

KSDATAFORMAT_WAVEFORMATEX PinFormat(const StreamFormat& format) {
  const WORD bits = static_cast<WORD>(8 * audio_wire::SampleBytes(format.format));
  const WORD blockAlign = static_cast<WORD>(format.frameBytes());
  KSDATAFORMAT_WAVEFORMATEX pin{};
  pin.DataFormat = {sizeof pin, 0, blockAlign, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                    KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  pin.WaveFormatEx = {WAVE_FORMAT_PCM, static_cast<WORD>(format.channels), format.rate, format.rate * blockAlign,
                      blockAlign, bits, 0};
  return pin;
}

// Waits at passive level for the last of something the completion path holds.
void WaitUntilZero(const std::atomic<int>& count) {
  while (count.load() != 0) sched_yield();
}

}  // namespace

std::unique_ptr<EngineStream> EngineStream::create(const StreamFormat& format, uint32_t bufferFrames,
                                                   uint32_t periodFrames, StreamClient client) {
  PAGED_CODE();
  const size_t bytes = audio_wire::kBlockHeaderBytes + size_t{bufferFrames} * format.frameBytes();
  std::unique_ptr<SharedStreamMemory> memory = SharedStreamMemory::create(bytes);
  if (memory == nullptr) return nullptr;
  auto& block = *reinterpret_cast<audio_wire::StreamBlock*>(memory->base());
  if (!Ring::initShared(block.ring, audio_wire::kBlockHeaderBytes, bufferFrames, format.frameBytes())) return nullptr;
  // The engine's view is taken once, here: the client may scribble on the header from now on.
  std::optional<Ring> ring = Ring::ofShared(block.ring, memory->base() + memory->bytes());
  if (!ring) return nullptr;
  block.state = StreamState::WaitingForDevice;
  std::unique_ptr<EngineStream> stream(
      new EngineStream(format, periodFrames, std::move(client), std::move(memory), block, *ring));
  const size_t periodBytes = size_t{periodFrames} * format.frameBytes();
  for (Buffer*& buffer : stream->buffers_) {
    buffer = static_cast<Buffer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Buffer) + periodBytes, kBufferTag));
    if (buffer == nullptr) return nullptr;
    *buffer = Buffer{{}, nullptr, stream.get(), 0, reinterpret_cast<uint8_t*>(buffer + 1)};
  }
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

EngineStream::~EngineStream() {
  detach(StreamState::Closed);
  for (Buffer* buffer : buffers_) {
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kBufferTag);
  }
}

NTSTATUS EngineStream::attach(PFILE_OBJECT filter) {
  PAGED_CODE();
  const KSDATAFORMAT_WAVEFORMATEX format = PinFormat(format_);
  const ULONG pinId = format_.direction == Direction::Playback ? 0 : 2;
  NTSTATUS status = KsCreatePin(filter, pinId, format.DataFormat, &pin_);
  if (!NT_SUCCESS(status)) {
    pin_ = nullptr;
    return status;
  }
  const bool render = format_.direction == Direction::Playback;
  for (Buffer* buffer : buffers_) {
    if (NT_SUCCESS(status)) status = KsAllocateStreamRequest(pin_, render, &buffer->request);
  }
  if (NT_SUCCESS(status)) status = KsSetPinState(pin_, KSSTATE_RUN);
  if (!NT_SUCCESS(status)) {
    closePin();
    return status;
  }
  stopping_.store(false);
  audio_wire::StoreShared(block_.state, StreamState::Running);
  for (Buffer* buffer : buffers_) {
    outstanding_.fetch_add(1);
    submit(*buffer);
  }
  memory_->wake();
  return STATUS_SUCCESS;
}

void EngineStream::detach(StreamState next) {
  PAGED_CODE();
  if (pin_ != nullptr) {
    // A completion that saw no stop yet may be handing its buffer back right now: once it is out,
    // the stop below finds every buffer in the pin and returns it cancelled.
    stopping_.store(true);
    WaitUntilZero(completing_);
    KsSetPinState(pin_, KSSTATE_STOP);
    WaitUntilZero(outstanding_);
    closePin();
  }
  audio_wire::StoreShared(block_.state, next);
  memory_->wake();
}

void EngineStream::submit(Buffer& buffer) {
  const uint32_t frameBytes = format_.frameBytes();
  const ULONG bytes = periodFrames_ * frameBytes;
  const bool playback = format_.direction == Direction::Playback;
  if (playback) buffer.clientFrames = feed_.fillPlayback(buffer.data, periodFrames_);
  buffer.header = KSSTREAM_HEADER{sizeof(KSSTREAM_HEADER), 0, 0, 0, bytes, playback ? bytes : 0, buffer.data, 0, 0};
  KsSubmitStreamRequest(buffer.request, &buffer.header, bufferDone, &buffer);
}

void EngineStream::closePin() {
  for (Buffer* buffer : buffers_) {
    KsFreeStreamRequest(buffer->request);
    buffer->request = nullptr;
  }
  KsCloseFile(pin_);
  pin_ = nullptr;
}

void EngineStream::bufferDone(NTSTATUS status, KSSTREAM_HEADER* header, void* context) {
  Buffer& buffer = *static_cast<Buffer*>(context);
  EngineStream& stream = *buffer.stream;
  stream.completing_.fetch_add(1);
  if (NT_SUCCESS(status) && !stream.stopping_.load()) {
    if (stream.format_.direction == Direction::Playback) {
      stream.feed_.played(buffer.clientFrames);
    } else {
      stream.feed_.captured(buffer.data, header->DataUsed / stream.format_.frameBytes());
    }
    stream.memory_->wake();
    stream.submit(buffer);
  } else {
    // Given back unplayed (a stop, the device gone): its frames are lost with the pin, and done as
    // far as the client is concerned, or a drain would wait for them for ever.
    if (stream.format_.direction == Direction::Playback) stream.feed_.played(buffer.clientFrames);
    buffer.clientFrames = 0;
    stream.outstanding_.fetch_sub(1);
  }
  stream.completing_.fetch_sub(1);
}

StreamReport EngineStream::report() const {
  StreamReport report;
  report.client = client_;
  report.format = format_;
  report.position = audio_wire::LoadShared(block_.framesDone);
  report.xruns = audio_wire::LoadShared(block_.xruns);
  report.state = audio_wire::LoadShared(block_.state);
  return report;
}
