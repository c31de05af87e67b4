/*
 * Moves audio between the client's buffers, taken one mapping at a time from the port stream, and
 * a ring of 32-bit samples that the USB driver reads or fills. Run allocates and installs the
 * ring, registers the miniport's notification and starts the channels. Each notification has the
 * port notify the stream's service group, and Service, which for capture counts a block owed, runs
 * RenderCopy or CaptureCopy, as MappingAvailable does too. lock_ covers running_, ringStorage_,
 * the current mapping and the copy counters, and is dropped around GetMapping in RenderCopy.
 * Stopping clears the running group, stops the channels, withdraws the ring and frees it after one
 * USB period.
 */
#include "wdm/wave/wave_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/kernel/irql.h"
#include "platform/portcls/portcls.h"
#include "wdm/wave/client_samples.h"
#include "wdm/wave/wave_miniport.h"

namespace {

constexpr uint32_t kBlockFrames = 256;
// The block size is chosen in Create from the device rate: 192000 Hz gives 512-frame blocks, and
// 96000 Hz and below give 256.
constexpr uint32_t kLongBlockFrames = 512;  // above 96000 Hz
constexpr int kCaptureRoundsPerCall = 10;
// The first service calls of a new capture stream leave the USB driver time to fill its ring.
constexpr uint64_t kCaptureCallsSkipped = 2;
constexpr ULONG kFramingRequirements = 0x80000002;
constexpr ULONG kLongWordAlignment = 3;
constexpr uint64_t k100nsPerSecond = 10'000'000;

// The ring's reset flag is shared with the USB driver, so it is read and written atomically, with
// acquire and release order.
uint32_t LoadFlag(uint32_t& word) { return std::atomic_ref<uint32_t>(word).load(std::memory_order_acquire); }
void StoreFlag(uint32_t& word, uint32_t value) {
  std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}

class SpinLockScope {
 public:
  explicit SpinLockScope(KSPIN_LOCK& lock) : lock_(lock) { KeAcquireSpinLock(&lock_, &level_); }
  ~SpinLockScope() {
    if (held_) KeReleaseSpinLock(&lock_, level_);
  }
  SpinLockScope(const SpinLockScope&) = delete;
  SpinLockScope& operator=(const SpinLockScope&) = delete;
  // Release and Acquire let a caller drop the lock around a call that must not run under it; the
  // destructor releases only if the lock is held again.
  void Release() {
    KeReleaseSpinLock(&lock_, level_);
    held_ = false;
  }
  void Acquire() {
    KeAcquireSpinLock(&lock_, &level_);
    held_ = true;
  }

 private:
  KSPIN_LOCK& lock_;
  KIRQL level_ = PASSIVE_LEVEL;
  bool held_ = true;
};

}  // namespace

WaveStream::WaveStream(WaveMiniport& miniport, IPortWavePciStream* portStream, ULONG pin, bool capture)
    : miniport_(miniport), portStream_(portStream), capture_(capture), pin_(pin) {
  static_cast<IMiniportWavePci&>(miniport_).AddRef();
  portStream_->AddRef();
  KeInitializeSpinLock(&lock_);
}

WaveStream::~WaveStream() {
  // Channels stop and the ring is freed first, then StreamGone frees the pin slot, and the
  // miniport's reference goes last so miniport_ stays valid to the end.
  StopChannels();
  WithdrawRing();
  miniport_.StreamGone(this, capture_, pin_);
  serviceGroup_.reset();
  portStream_->Release();
  static_cast<IMiniportWavePci&>(miniport_).Release();
}

NTSTATUS WaveStream::Create(WaveMiniport& miniport, IPortWavePciStream* portStream, ULONG pin, bool capture,
                            PKSDATAFORMAT format, WaveStream** stream) {
  PAGED_CODE();
  *stream = nullptr;
  auto* created = new WaveStream(miniport, portStream, pin, capture);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // A failure here or in the service group below destroys the half-made stream through Release.
  NTSTATUS status = created->SetFormat(format);
  if (NT_SUCCESS(status)) {
    created->blockFrames_ = miniport.usb().SampleRate() > 96000 ? kLongBlockFrames : kBlockFrames;
    // The sizes are derived again now that blockFrames_ is set.
    created->DeriveSizes();
    status = PcNewServiceGroup(created->serviceGroup_.put(), nullptr);
  }
  if (!NT_SUCCESS(status)) {
    created->Release();
    return status;
  }
  *stream = created;
  return STATUS_SUCCESS;
}

HRESULT WaveStream::QueryInterface(REFIID iid, PVOID* object) {
  IMiniportWavePciStream* stream = this;
  return answerQuery(iid, object,
                     {{&IID_IUnknown, stream},
                      {&IID_IMiniportWavePciStream, stream},
                      {&IID_IServiceSink, static_cast<IServiceSink*>(this)}},
                     STATUS_INVALID_PARAMETER);
}

void WaveStream::DeriveSizes() {
  SpinLockScope locked(lock_);
  // Stereo 24-bit samples in 256-frame blocks give 6-byte frames and 2 × 256 × 3 = 1536-byte
  // client blocks; the ring block uses the ring's sample size in place of 3.
  frameBytes_ = facts_.channels * facts_.clientBytes;
  ringBlockBytes_ = facts_.channels * blockFrames_ * kRingSampleBytes;
  clientBlockBytes_ = facts_.channels * blockFrames_ * facts_.clientBytes;
}

DispatchMessage WaveStream::ChannelMessage() const {
  return DispatchMessage{capture_ ? 1 : 0, miniport_.usb().mode(), static_cast<int32_t>(pin_), facts_.channels, 0, 0,
                         0};
}

NTSTATUS WaveStream::SetFormat(PKSDATAFORMAT dataFormat) {
  PAGED_CODE();
  if (running_ || dataFormat == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  WaveFormatFacts facts;
  if (!NT_SUCCESS(CheckWaveFormat(*dataFormat, miniport_.usb().SampleRate(), &facts))) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  DispatchMessage message{miniport_.usb().mode(),
                          static_cast<int32_t>(facts.rate),
                          static_cast<int32_t>(facts.channels),
                          facts.bitsPerSample,
                          facts.passthrough ? 1 : 0,
                          capture_ ? 1 : 0,
                          0};
  miniport_.usb().Send(MSG_SET_STREAM_FORMAT, message);
  // The USB driver answers in m6; only on success are the pointer, facts and sizes replaced, so a
  // refused format leaves the old one in force.
  if (!NT_SUCCESS(message.m6)) return message.m6;
  format_ = dataFormat;
  facts_ = facts;
  DeriveSizes();
  return STATUS_SUCCESS;
}

NTSTATUS WaveStream::SetState(KSSTATE state) {
  PAGED_CODE();
  switch (state) {
    case KSSTATE_RUN:
      return Run();
    // Stop also withdraws and frees the ring; pause and acquire keep it installed, and set
    // position_ to 0 only for capture.
    case KSSTATE_STOP: {
      StopChannels();
      WithdrawRing();
      SpinLockScope locked(lock_);
      ReleaseCurrentMapping();
      ClearCopyState();
      return STATUS_SUCCESS;
    }
    case KSSTATE_ACQUIRE:
    case KSSTATE_PAUSE: {
      StopChannels();
      SpinLockScope locked(lock_);
      ReleaseCurrentMapping();
      ClearCopyState();
      if (capture_) position_ = 0;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_SUCCESS;
  }
}

NTSTATUS WaveStream::Run() {
  // A ring left from an earlier run is withdrawn and freed first, so each run starts with a new
  // ring.
  if (ringStorage_ != nullptr) WithdrawRing();
  const uint32_t elementBytes = kRingSampleBytes * facts_.channels;
  auto* storage = static_cast<uint8_t*>(
      ExAllocatePoolWithTag(NonPagedPool, size_t{kRingFrames} * elementBytes, kRingStorageTag));
  if (storage == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (!Ring::initKernel(ring_, storage, kRingFrames, elementBytes, facts_.channels)) {
    ExFreePoolWithTag(storage, kRingStorageTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ring_.userValue = facts_.clientBytes;
  {
    SpinLockScope locked(lock_);
    ringStorage_ = storage;
    ClearCopyState();
  }
  const UsbLink& usb = miniport_.usb();
  DispatchMessage notify = ChannelMessage();
  notify.m3 = reinterpret_cast<intptr_t>(&WaveMiniport::Notification);
  notify.m4 = reinterpret_cast<intptr_t>(&miniport_);
  usb.Send(MSG_REGISTER_NOTIFY, notify);
  DispatchMessage install = ChannelMessage();
  install.m4 = reinterpret_cast<intptr_t>(&ring_);
  install.m5 = static_cast<int32_t>(facts_.channels);
  usb.Send(MSG_SET_CHANNEL_RING, install);
  ringInstalled_ = true;
  // A Run on a stream already running only reinstalls the ring.
  if (running_) return STATUS_SUCCESS;

  {
    // running_ must be true before the priming copy below, since RenderCopy returns at once while
    // it is false.
    SpinLockScope locked(lock_);
    running_ = true;
  }
  // The device starts with one block of the client's audio ahead of it.
  if (!capture_) RenderCopy();
  DispatchMessage start = ChannelMessage();
  usb.Send(MSG_START_CHANNELS, start);
  // The group is published last, so notifications reach Service only once the channels have
  // started.
  miniport_.SetRunningGroup(capture_, pin_, serviceGroup_.get());
  return STATUS_SUCCESS;
}

void WaveStream::StopChannels() {
  // The group is cleared first so Notification stops serving this stream before the channels stop.
  miniport_.SetRunningGroup(capture_, pin_, nullptr);
  bool wasRunning = false;
  {
    SpinLockScope locked(lock_);
    wasRunning = running_;
    running_ = false;
  }
  // A stream that was not running sends no stop.
  if (!wasRunning) return;
  DispatchMessage stop = ChannelMessage();
  miniport_.usb().Send(MSG_STOP_CHANNELS, stop);
}

void WaveStream::WithdrawRing() {
  const UsbLink& usb = miniport_.usb();
  if (ringInstalled_) {
    DispatchMessage notify = ChannelMessage();
    notify.m3 = 0;  // no routine
    usb.Send(MSG_REGISTER_NOTIFY, notify);
    // As many channels as the ring was installed for, whatever the format says now.
    DispatchMessage withdraw = ChannelMessage();
    withdraw.m3 = ring_.channelsOrConsumed;
    usb.Send(MSG_SET_CHANNEL_RING, withdraw);
    ringInstalled_ = false;
  }
  // The storage is taken out under the lock so that a copy running now sees null and leaves the
  // ring alone.
  uint8_t* storage = nullptr;
  {
    SpinLockScope locked(lock_);
    storage = ringStorage_;
    ringStorage_ = nullptr;
  }
  if (storage == nullptr) return;
  // The USB driver may still be inside a period that took the ring before it was withdrawn.
  usb.WaitOutOnePeriod();
  ExFreePoolWithTag(storage, kRingStorageTag);
}

void WaveStream::ReleaseCurrentMapping() {
  if (current_.held) portStream_->ReleaseMapping(tag());
  current_ = Mapping{};
  partialBytes_ = 0;
}

void WaveStream::ReleaseUsedMapping() {
  // This is called only when a mapping is used up; partialBytes_ is kept so that a sample or frame
  // split across two mappings is finished from the next one.
  portStream_->ReleaseMapping(tag());
  current_ = Mapping{};
}

void WaveStream::ClearCopyState() {
  partialBytes_ = 0;
  ringPos_ = 0;
  pendingFrames_ = 0;
  blockPos_ = 0;
  copiedBytes_ = 0;
}

NTSTATUS WaveStream::TakeMapping() {
  PHYSICAL_ADDRESS physical{};
  PVOID address = nullptr;
  ULONG bytes = 0;
  ULONG flags = 0;
  const NTSTATUS status = portStream_->GetMapping(tag(), &physical, &address, &bytes, &flags);
  if (!NT_SUCCESS(status)) return status;
  current_ = Mapping{static_cast<uint8_t*>(address), bytes, true};
  ++mappingCount_;
  return STATUS_SUCCESS;
}

void WaveStream::Service() {
  {
    SpinLockScope locked(lock_);
    if (!running_) return;
    ++serviceCalls_;
    if (capture_) {
      // serviceCalls_ is counted before the test, so calls 1 and 2 of a capture stream copy
      // nothing.
      if (serviceCalls_ <= kCaptureCallsSkipped) return;
      // The USB driver reset the ring: its first block after a start.
      if (LoadFlag(ring_.resetFlag) != 0) {
        ringPos_ = 0;
        pendingFrames_ = 0;
        StoreFlag(ring_.resetFlag, 0);
        ReleaseCurrentMapping();
      }
      // Owed frames never exceed what the ring can hold, however long the client gave no buffer.
      pendingFrames_ = std::min(pendingFrames_ + blockFrames_, kRingFrames);
    }
  }
  capture_ ? CaptureCopy() : RenderCopy();
}

void WaveStream::MappingAvailable() {
  PAGED_CODE();
  capture_ ? CaptureCopy() : RenderCopy();
}

NTSTATUS WaveStream::RenderCopy() {
  SpinLockScope locked(lock_);
  uint8_t* const storage = ringStorage_;
  if (!running_ || storage == nullptr) return STATUS_SUCCESS;
  const uint32_t clientBytes = facts_.clientBytes;
  for (;;) {
    if (current_.remaining == 0) {
      // The loop ends once the mapping is used up and a whole client block has been copied; if
      // GetMapping fails first, its status is returned and the bytes so far wait in copiedBytes_.
      if (copiedBytes_ >= clientBlockBytes_) break;
      // The port may complete requests inside GetMapping; its lock, not ours, covers it. Only one
      // mapping is out at a time (one tag), so a copy that runs meanwhile finds none to take.
      locked.Release();
      PHYSICAL_ADDRESS physical{};
      PVOID address = nullptr;
      ULONG bytes = 0;
      ULONG flags = 0;
      const NTSTATUS status = portStream_->GetMapping(tag(), &physical, &address, &bytes, &flags);
      locked.Acquire();
      if (!NT_SUCCESS(status)) return status;
      current_ = Mapping{static_cast<uint8_t*>(address), bytes, true};
      ++mappingCount_;
      // A stop or a new ring while the lock was dropped means the new mapping goes back unused.
      if (!running_ || ringStorage_ != storage) {
        ReleaseCurrentMapping();
        return STATUS_SUCCESS;
      }
    }
    // A step never crosses a client block's end: with 1536-byte blocks, blockPos_ at 1000 and 4000
    // bytes left in the mapping, n is 536.
    const uint32_t n = std::min<uint32_t>(current_.remaining, clientBlockBytes_ - blockPos_ % clientBlockBytes_);
    Ring ring = *Ring::ofKernel(ring_);
    if (ring.free() < blockFrames_) {
      // The USB driver stopped draining: start the ring over rather than overwrite what it holds.
      ring.reset();
      ring.clear();
    }
    auto* ringSamples = reinterpret_cast<int32_t*>(ring.peekWrite(blockFrames_).first + ringPos_);
    const uint8_t* source = current_.address;
    uint32_t left = n;
    // A sample cut off by the last mapping's end is finished here: with 3-byte samples and 2 bytes
    // kept, 1 byte is taken and the whole sample is converted.
    if (partialBytes_ != 0) {
      const uint32_t take = std::min(clientBytes - partialBytes_, left);
      std::memcpy(partial_ + partialBytes_, source, take);
      partialBytes_ += take;
      source += take;
      left -= take;
      if (partialBytes_ == clientBytes) {
        ClientToRingSamples(partial_, clientBytes, ringSamples++, 1);
        ringPos_ += kRingSampleBytes;
        partialBytes_ = 0;
      }
    }
    const uint32_t samples = left / clientBytes;
    ClientToRingSamples(source, clientBytes, ringSamples, samples);
    ringPos_ += samples * kRingSampleBytes;
    source += samples * clientBytes;
    left -= samples * clientBytes;
    if (left != 0) {
      std::memcpy(partial_, source, left);
      partialBytes_ = left;
    }
    if (ringPos_ >= ringBlockBytes_) {
      ring.commitWrite(blockFrames_);
      ringPos_ -= ringBlockBytes_;
    }
    blockPos_ = (blockPos_ + n) % (2 * clientBlockBytes_);
    copiedBytes_ += n;
    current_.address += n;
    current_.remaining -= n;
    if (current_.remaining == 0) ReleaseUsedMapping();
  }
  // Each call moves one block out of copiedBytes_ and into position_; bytes beyond it count toward
  // the next call.
  copiedBytes_ -= clientBlockBytes_;
  position_ += clientBlockBytes_;
  return STATUS_SUCCESS;
}

NTSTATUS WaveStream::CaptureCopy() {
  SpinLockScope locked(lock_);
  if (!running_ || ringStorage_ == nullptr) return STATUS_SUCCESS;
  const uint32_t channels = facts_.channels;
  const uint32_t ringFrameBytes = channels * kRingSampleBytes;
  // Rounds stop after 10 or when no frames are owed.
  for (int round = 0; round < kCaptureRoundsPerCall && pendingFrames_ > 0; ++round) {
    if (current_.remaining == 0) {
      const NTSTATUS status = TakeMapping();
      if (!NT_SUCCESS(status)) return status;
    }
    Ring ring = *Ring::ofKernel(ring_);
    // The USB driver fell behind: the client gets the ring's previous contents, not a wait.
    if (ringPos_ == 0 && ring.filled() < blockFrames_) ring.commitWrite(blockFrames_);
    const auto* ringSamples = reinterpret_cast<const int32_t*>(ring.peekRead(blockFrames_).first + ringPos_);
    uint32_t written = 0;
    if (partialBytes_ != 0) {
      written = std::min(partialBytes_, current_.remaining);
      // The rest of a frame cut short by the last mapping goes first: with 6-byte frames and 4
      // bytes already sent, the last 2 bytes of partial_ follow.
      std::memcpy(current_.address, partial_ + (frameBytes_ - partialBytes_), written);
      partialBytes_ -= written;
    } else {
      const uint32_t framesLeftInBlock = (ringBlockBytes_ - ringPos_) / ringFrameBytes;
      const uint32_t frames =
          std::min({current_.remaining / frameBytes_, pendingFrames_, blockFrames_, framesLeftInBlock});
      if (frames != 0) {
        RingToClientSamples(ringSamples, current_.address, facts_.clientBytes, size_t{frames} * channels);
        written = frames * frameBytes_;
        ringPos_ += frames * ringFrameBytes;
        pendingFrames_ -= frames;
      } else {
        // Less than a frame of room left: the frame goes out in two pieces.
        RingToClientSamples(ringSamples, partial_, facts_.clientBytes, channels);
        written = current_.remaining;
        std::memcpy(current_.address, partial_, written);
        partialBytes_ = frameBytes_ - written;
        ringPos_ += ringFrameBytes;
        pendingFrames_ -= 1;
      }
    }
    position_ += written;
    // A ring block is given back to the USB driver only after all its frames have gone out.
    if (ringPos_ >= ringBlockBytes_) {
      ring.commitRead(blockFrames_);
      ringPos_ -= ringBlockBytes_;
    }
    current_.address += written;
    current_.remaining -= written;
    if (current_.remaining == 0) ReleaseUsedMapping();
  }
  return STATUS_SUCCESS;
}

NTSTATUS WaveStream::GetPosition(ULONGLONG* position) {
  PAGED_CODE();
  uint64_t accounted = 0;
  bool running = false;
  {
    SpinLockScope locked(lock_);
    accounted = position_;
    running = running_;
  }
  if (!running) {
    *position = 0;
    return STATUS_SUCCESS;
  }
  if (capture_) {
    *position = accounted;
    return STATUS_SUCCESS;
  }
  DispatchMessage zero{};
  miniport_.usb().Send(MSG_GET_ZERO, zero);
  // The block put ahead at the start is taken off, and m2, taken as frames, adds part of a block:
  // 4608 bytes counted, 6-byte frames, 1536-byte blocks and an m2 of 100 give 3072 + 600 = 3672.
  const uint64_t played = accounted >= clientBlockBytes_ ? accounted - clientBlockBytes_ : 0;
  *position = played + (uint64_t{frameBytes_} * static_cast<uint32_t>(zero.m2)) % clientBlockBytes_;
  return STATUS_SUCCESS;
}

NTSTATUS WaveStream::NormalizePhysicalPosition(LONGLONG* physicalPosition) {
  // Splitting into whole seconds and a remainder keeps bytes × 10^7 from overflowing: stereo
  // 16-bit at 48000 Hz is 192000 bytes a second, so 288000 bytes become 15000000, which is 1.5 s.
  const uint64_t bytesPerSecond = uint64_t{facts_.rate} * frameBytes_;
  if (bytesPerSecond == 0 || *physicalPosition < 0) return STATUS_INVALID_PARAMETER;
  const auto bytes = static_cast<uint64_t>(*physicalPosition);
  *physicalPosition = static_cast<LONGLONG>(bytes / bytesPerSecond * k100nsPerSecond +
                                            bytes % bytesPerSecond * k100nsPerSecond / bytesPerSecond);
  return STATUS_SUCCESS;
}

NTSTATUS WaveStream::GetAllocatorFraming(KSALLOCATOR_FRAMING* framing) {
  *framing = KSALLOCATOR_FRAMING{kFramingRequirements, NonPagedPool, 1, clientBlockBytes_, kLongWordAlignment, 0};
  return STATUS_SUCCESS;
}

NTSTATUS WaveStream::RevokeMappings(PVOID, PVOID, PULONG mappingsRevoked) {
  PAGED_CODE();
  bool wasRunning = false;
  ULONG revoked = 0;
  {
    SpinLockScope locked(lock_);
    wasRunning = running_;
    // At most one mapping is out at a time, so the count is 1 or 0.
    revoked = current_.held ? 1 : 0;
    // The port has taken them back: forgotten, not released.
    current_ = Mapping{};
    ClearCopyState();
    position_ = 0;
    // serviceCalls_ returns to 0 so a capture stream skips its first two calls again.
    serviceCalls_ = 0;
  }
  const UsbLink& usb = miniport_.usb();
  // A running stream's channels are stopped and started again so the USB driver starts over with
  // the reset state.
  if (wasRunning) {
    DispatchMessage stop = ChannelMessage();
    usb.Send(MSG_STOP_CHANNELS, stop);
    DispatchMessage start = ChannelMessage();
    usb.Send(MSG_START_CHANNELS, start);
  }
  *mappingsRevoked = revoked;
  return STATUS_SUCCESS;
}
