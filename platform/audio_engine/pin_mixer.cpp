/*
 * Runs one kernel-streaming pin shared by every stream of one direction. join puts a stream in a
 * free slot and opens the pin for the first one; openPin allocates the buffers, sets the pin
 * running and submits them all. Each completion in bufferDone then credits or delivers its period,
 * wakes the streams and resubmits the same buffer, until stopping_ is set. closePin is reached
 * from leave on the last stream, from stop and from the destructor; it waits on completing_ and
 * outstanding_ before freeing the buffers. generations_ keeps a buffer's frames from being
 * credited to a later stream in the same slot.
 */
#include "platform/audio_engine/pin_mixer.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

#include "platform/kernel/pool.h"
#include "platform/portcls/ks_client.h"

using audio_wire::Direction;
using audio_wire::SampleFormat;

namespace {

constexpr ULONG kBufferTag = KiPoolTag("AeBf");
constexpr uint32_t kChannels = 2;

// Builds the pin's format from a StreamFormat: block alignment is the frame size and bits are
// eight per sample byte. With 2 channels of 2-byte samples at 48000 Hz this gives blockAlign 4,
// bits 16 and 192000 average bytes per second.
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

PinMixer::PinMixer(Direction direction, uint32_t periodFrames) : direction_(direction), periodFrames_(periodFrames) {}

PinMixer::~PinMixer() { closePin(); }

NTSTATUS PinMixer::join(EngineStream& stream, PFILE_OBJECT filter, const StreamFormat& pinFormat) {
  PAGED_CODE();
  size_t slot = 0;
  while (slot < kMaxStreams && streams_[slot].load() != nullptr) ++slot;
  if (slot == kMaxStreams) return STATUS_INSUFFICIENT_RESOURCES;
  // The slot's stream is in place before the pin's first buffers are filled.
  generations_[slot].fetch_add(1);
  // The generation is raised before the store, so a buffer filled for this slot's previous stream
  // carries an older generation, and creditPlayed will not credit it to this one.
  streams_[slot].store(&stream);
  ++members_;
  if (pin_ == nullptr) {
    pinFormat_ = pinFormat;
    const NTSTATUS status = openPin(filter);
    if (!NT_SUCCESS(status)) {
      streams_[slot].store(nullptr);
      --members_;
      return status;
    }
  }
  return STATUS_SUCCESS;
}

void PinMixer::leave(EngineStream& stream) {
  PAGED_CODE();
  for (auto& slot : streams_) {
    if (slot.load() != &stream) continue;
    if (members_ == 1) closePin();  // its last frames come back to it as played
    slot.store(nullptr);
    --members_;
    // A completion that read the slot before it emptied is done with the stream once it is out.
    WaitUntilZero(completing_);
    return;
  }
}

NTSTATUS PinMixer::openPin(PFILE_OBJECT filter) {
  const KSDATAFORMAT_WAVEFORMATEX format = PinFormat(pinFormat_);
  const ULONG pinId = direction_ == Direction::Playback ? 0 : 2;
  NTSTATUS status = KsCreatePin(filter, pinId, format.DataFormat, &pin_);
  if (!NT_SUCCESS(status)) {
    pin_ = nullptr;
    return status;
  }
  const size_t periodBytes = size_t{periodFrames_} * pinFormat_.frameBytes();
  const size_t sumBytes = size_t{periodFrames_} * kChannels * sizeof(int64_t);
  // Each buffer is one pool block: the Buffer header, then periodFrames_ stereo int64 sums, then
  // one period in the pin's format. A failure stops the loop, and closePin frees the buffers made
  // so far, skipping null ones.
  for (Buffer*& buffer : buffers_) {
    if (!NT_SUCCESS(status)) break;
    buffer = static_cast<Buffer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Buffer) + periodBytes + sumBytes, kBufferTag));
    if (buffer == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    *buffer = Buffer{};
    buffer->mixer = this;
    buffer->sums = reinterpret_cast<int64_t*>(buffer + 1);
    buffer->data = reinterpret_cast<uint8_t*>(buffer->sums) + sumBytes;
    status = KsAllocateStreamRequest(pin_, direction_ == Direction::Playback, &buffer->request);
  }
  if (NT_SUCCESS(status)) status = KsSetPinState(pin_, KSSTATE_RUN);
  if (!NT_SUCCESS(status)) {
    closePin();
    return status;
  }
  // stopping_ is cleared before the first submit, because a completion that sees it set hands its
  // buffer back instead of resubmitting it.
  stopping_.store(false);
  for (Buffer* buffer : buffers_) {
    outstanding_.fetch_add(1);
    submit(*buffer);
  }
  wakeStreams();
  return STATUS_SUCCESS;
}

void PinMixer::closePin() {
  if (pin_ == nullptr) return;
  // A completion that saw no stop yet may be handing its buffer back right now: once it is out,
  // the stop below finds every buffer in the pin and returns it cancelled.
  stopping_.store(true);
  WaitUntilZero(completing_);
  // Stopping the pin returns each held buffer through bufferDone. Seeing stopping_, that
  // completion credits the buffer's frames and decrements outstanding_, so the next wait covers
  // all kBufferCount buffers.
  KsSetPinState(pin_, KSSTATE_STOP);
  WaitUntilZero(outstanding_);
  for (Buffer*& buffer : buffers_) {
    if (buffer == nullptr) continue;
    KsFreeStreamRequest(buffer->request);
    ExFreePoolWithTag(buffer, kBufferTag);
    buffer = nullptr;
  }
  KsCloseFile(pin_);
  pin_ = nullptr;
}

void PinMixer::submit(Buffer& buffer) {
  const ULONG bytes = periodFrames_ * pinFormat_.frameBytes();
  const bool playback = direction_ == Direction::Playback;
  if (playback) fillPlayback(buffer);
  // For playback the whole period is data; for capture DataUsed starts at 0 and is read back in
  // bufferDone as the bytes the pin filled.
  buffer.header = KSSTREAM_HEADER{sizeof(KSSTREAM_HEADER), 0, 0, 0, bytes, playback ? bytes : 0, buffer.data, 0, 0};
  KsSubmitStreamRequest(buffer.request, &buffer.header, bufferDone, &buffer);
}

// Sums every slot's stream in int64 so overlapping streams cannot overflow, records each slot's
// frames and generation for creditPlayed, and then clips once. Two streams each at 0x7FFF0000 sum
// to 0xFFFE0000, which is clamped to INT32_MAX; a 16-bit pin then gets 32767 after the shift.
void PinMixer::fillPlayback(Buffer& buffer) {
  const size_t samples = size_t{periodFrames_} * kChannels;
  std::memset(buffer.sums, 0, samples * sizeof(int64_t));
  for (size_t slot = 0; slot < kMaxStreams; ++slot) {
    buffer.clientFrames[slot] = 0;
    EngineStream* stream = streams_[slot].load();
    if (stream == nullptr) continue;
    buffer.generation[slot] = generations_[slot].load();
    buffer.clientFrames[slot] = stream->mixPlayback(buffer.sums, periodFrames_);
  }
  const auto clipped = [&](size_t i) { return std::clamp<int64_t>(buffer.sums[i], INT32_MIN, INT32_MAX); };
  if (pinFormat_.format == SampleFormat::Int32) {
    auto* to = reinterpret_cast<int32_t*>(buffer.data);
    for (size_t i = 0; i < samples; ++i) to[i] = static_cast<int32_t>(clipped(i));
  } else {
    auto* to = reinterpret_cast<int16_t*>(buffer.data);
    for (size_t i = 0; i < samples; ++i) to[i] = static_cast<int16_t>(clipped(i) >> 16);
  }
}

// Credits a slot only while it still holds a stream of the generation the buffer was filled for. A
// buffer filled at generation 4 that completes after its stream left and another joined at
// generation 5 credits nothing. Counts are zeroed afterwards so a buffer never credits twice.
void PinMixer::creditPlayed(Buffer& buffer) {
  for (size_t slot = 0; slot < kMaxStreams; ++slot) {
    if (buffer.clientFrames[slot] == 0) continue;
    EngineStream* stream = streams_[slot].load();
    if (stream != nullptr && generations_[slot].load() == buffer.generation[slot]) {
      stream->played(buffer.clientFrames[slot]);
    }
    buffer.clientFrames[slot] = 0;
  }
}

void PinMixer::deliverCapture(const Buffer& buffer, uint32_t frames) {
  for (auto& slot : streams_) {
    if (EngineStream* stream = slot.load()) stream->captured(buffer.data, pinFormat_.format, frames);
  }
}

void PinMixer::wakeStreams() {
  for (auto& slot : streams_) {
    if (EngineStream* stream = slot.load()) stream->wake();
  }
}

void PinMixer::bufferDone(NTSTATUS status, KSSTREAM_HEADER* header, void* context) {
  Buffer& buffer = *static_cast<Buffer*>(context);
  PinMixer& mixer = *buffer.mixer;
  // completing_ is raised before stopping_ is read. closePin sets stopping_ and then waits for
  // completing_ to reach zero, so it cannot stop the pin while this completion is still
  // resubmitting.
  mixer.completing_.fetch_add(1);
  if (NT_SUCCESS(status) && !mixer.stopping_.load()) {
    if (mixer.direction_ == Direction::Playback) {
      mixer.creditPlayed(buffer);
    } else {
      mixer.deliverCapture(buffer, header->DataUsed / mixer.pinFormat_.frameBytes());
    }
    mixer.wakeStreams();
    mixer.submit(buffer);
  } else {
    // Given back unplayed (a stop, the device gone): its frames are lost with the pin, and done as
    // far as the streams are concerned, or a drain would wait for them for ever.
    if (mixer.direction_ == Direction::Playback) mixer.creditPlayed(buffer);
    mixer.outstanding_.fetch_sub(1);
  }
  mixer.completing_.fetch_sub(1);
}
