/*
 * Drives the isochronous streams at passive level. Attach allocates the transfer block, one
 * reusable request per transfer slot and the routing mix. StartStreaming picks the pipes and
 * creates capture before playback, and StopStreaming stops both and resets the period rings.
 * Teardown undoes Attach after unconfiguring the device. An engaged state_ marks the engine as
 * attached, and every passive entry point returns early without it.
 */
#include "driver/engine/iso_streaming_engine.h"

#include <new>

#include "driver/engine/pool_tags.h"
#include "driver/mix/routing_mix.h"
#include "driver/state/state_views.h"
#include "driver/state/shared_access.h"
#include "driver/usb/usb_control.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/irql.h"

namespace {

// Negative KeDelayExecutionThread intervals are relative: -10000 × 100 ns is 1 ms.
constexpr LONGLONG kOneMillisecond = -10'000;  // relative, in 100 ns units

bool IsIsochronous(const USBD_PIPE_INFORMATION& pipe) { return pipe.PipeType == UsbdPipeTypeIsochronous; }
// Bit 7 of a USB endpoint address marks an IN (device-to-host) endpoint, so 0x81 is taken as
// capture and 0x01 as playback.
bool IsIn(const USBD_PIPE_INFORMATION& pipe) { return (pipe.EndpointAddress & 0x80) != 0; }

// The device's capture data pipe: its feedback-style pipes (interval 7) are not ours.
constexpr UCHAR kSkippedCaptureInterval = 7;

}  // namespace

IsoStreamingEngine::IsoStreamingEngine(PDEVICE_OBJECT lowerDevice, UsbControl& usb) : lower_(lowerDevice), usb_(usb) {}

IsoStreamingEngine::~IsoStreamingEngine() { Teardown(); }

NTSTATUS IsoStreamingEngine::Attach(DeviceState& state) {
  PAGED_CODE();
  if (state_) return STATUS_INVALID_DEVICE_REQUEST;

  NTSTATUS status = block_.Allocate();
  // Allocation stops at the first failure; requests allocated so far stay in requests_ and the
  // rest stay null, which FreeRequests skips.
  for (auto& direction : requests_) {
    for (PIRP& request : direction) {
      if (!NT_SUCCESS(status)) break;
      request = IoAllocateIrp(static_cast<CCHAR>(lower_->StackSize + 1), 0);
      if (request == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  void* mixMemory = nullptr;
  if (NT_SUCCESS(status)) {
    mixMemory = ExAllocatePoolWithTag(NonPagedPool, sizeof(RoutingMix), kRoutingMixTag);
    if (mixMemory == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(status)) {
    FreeRequests();
    block_.Free();
    return status;
  }

  state_.emplace(state);
  // The mix is built in pool memory with placement new, so Teardown calls its destructor
  // explicitly before freeing it with the same tag.
  mix_ = new (mixMemory) RoutingMix(state_->mix());
  progress_.Reset();
  return STATUS_SUCCESS;
}

void IsoStreamingEngine::Teardown() {
  PAGED_CODE();
  if (!state_) return;
  StopStreaming();
  LARGE_INTEGER delay;
  delay.QuadPart = kOneMillisecond;
  KeDelayExecutionThread(KernelMode, 0, &delay);
  usb_.Unconfigure();
  usb_.FreeDescriptors();
  state_->SaveSettings();

  AwaitOrphans();
  HandOverOrphans();
  FreeRequests();
  mix_->~RoutingMix();
  ExFreePoolWithTag(mix_, kRoutingMixTag);
  mix_ = nullptr;
  // Disengaging state_ last makes a second Teardown, StartStreaming or StopStreaming return at its
  // first check.
  state_.reset();
}

void IsoStreamingEngine::FreeRequests() {
  for (auto& direction : requests_) {
    for (PIRP& request : direction) {
      if (request != nullptr) IoFreeIrp(request);
      request = nullptr;
    }
  }
}

NTSTATUS IsoStreamingEngine::StartStreaming() {
  PAGED_CODE();
  if (!state_) return STATUS_INVALID_DEVICE_REQUEST;
  // A stream object still present is reported as streaming, and no second one is built over it.
  if (streams_[DIRECTION_PLAYBACK] != nullptr || streams_[DIRECTION_CAPTURE] != nullptr) {
    streaming_.store(true, std::memory_order_relaxed);
    return STATUS_INVALID_PARAMETER;
  }
  FreeCompletedOrphans();

  stopping_.store(false, std::memory_order_relaxed);
  streaming_.store(false, std::memory_order_relaxed);
  progress_.Reset();
  playbackSurplus_ = 0;
  if (StatusBlock* status = state_->statusBlock()) StoreShared(status->clientPrimeCount, int32_t{0});
  state_->ClearPeaks();

  if (!alternatesSelected_) alternatesSelected_ = NT_SUCCESS(usb_.SelectStreamingAlternates(*state_));

  const USBD_PIPE_INFORMATION* playbackPipe = nullptr;
  const USBD_PIPE_INFORMATION* capturePipe = nullptr;
  const UsbDescriptorState& descriptors = usb_.descriptors();
  // When several pipes qualify, the last one in descriptor order wins in each direction; IN pipes
  // with interval 7 are never taken for capture.
  for (ULONG i = 0; i < descriptors.pipeCount; ++i) {
    const USBD_PIPE_INFORMATION* pipe = descriptors.pipes[i];
    if (pipe == nullptr || !IsIsochronous(*pipe)) continue;
    if (!IsIn(*pipe)) {
      playbackPipe = pipe;
    } else if (pipe->Interval != kSkippedCaptureInterval) {
      capturePipe = pipe;
    }
  }

  if (capturePipe != nullptr) {
    const NTSTATUS status = CreateStream(DIRECTION_CAPTURE, *capturePipe);
    // Capture must have at least one transfer in flight; a stream created with none submitted
    // counts as failure, reported as STATUS_DEVICE_NOT_CONNECTED when CreateStream itself
    // succeeded.
    if (!NT_SUCCESS(status) || transfersInFlight(DIRECTION_CAPTURE) == 0) {
      StopStream(DIRECTION_CAPTURE);
      return NT_SUCCESS(status) ? STATUS_DEVICE_NOT_CONNECTED : status;
    }
  }
  if (playbackPipe != nullptr) {
    const NTSTATUS status = CreateStream(DIRECTION_PLAYBACK, *playbackPipe);
    if (!NT_SUCCESS(status)) {
      StopStream(DIRECTION_PLAYBACK);
      return status;
    }
    streaming_.store(true, std::memory_order_relaxed);
    return STATUS_SUCCESS;
  }
  if (capturePipe != nullptr) {
    streaming_.store(true, std::memory_order_relaxed);
    return STATUS_SUCCESS;
  }
  // With neither pipe found, StopStreaming still runs, which selects the idle alternates again
  // since no stream object exists.
  StopStreaming();
  return STATUS_INVALID_PARAMETER;
}

void IsoStreamingEngine::StopStreaming() {
  PAGED_CODE();
  if (!state_) return;
  state_->ClearChannels();
  // Taken before the streams are stopped, so the rings below are reset only when a playback stream
  // was present.
  const bool playbackExisted = streams_[DIRECTION_PLAYBACK] != nullptr;

  // A caller that finds the guard already set skips stopping the streams but still runs the resets
  // below.
  if (!stopGuard_.exchange(true, std::memory_order_acquire)) {
    streaming_.store(false, std::memory_order_relaxed);
    StopStream(DIRECTION_PLAYBACK);
    StopStream(DIRECTION_CAPTURE);
    state_->ClearPeaks();
    stopGuard_.store(false, std::memory_order_release);
  }
  // Emptied once no completion can be writing them any more.
  if (playbackExisted) {
    state_->periodRings().ClearAndResetBoth();
    state_->loopback().Clear();
    progress_.captureOffset = 0;
    progress_.playbackOffset = 0;
  }

  alternatesSelected_ = false;
  if (streams_[DIRECTION_PLAYBACK] == nullptr && streams_[DIRECTION_CAPTURE] == nullptr) usb_.SelectIdleAlternates();
  stopping_.store(true, std::memory_order_relaxed);
  FreeCompletedOrphans();
}

bool IsoStreamingEngine::TransfersShortOfTarget(Direction direction) const {
  if (direction >= kDirectionCount || streams_[direction] == nullptr) return false;
  // Capture aims at kCaptureTransfers and playback at the state's current playbackTransfers; any
  // difference, above or below, reports true.
  const LONG target =
      direction == DIRECTION_CAPTURE ? LONG{kCaptureTransfers} : static_cast<LONG>(state_->playbackTransfers());
  return transfersInFlight(direction) != target;
}

LONG IsoStreamingEngine::transfersInFlight(Direction direction) const {
  if (direction >= kDirectionCount) return 0;
  const IsoStream* stream = streams_[direction];
  // Completions change inFlight with interlocked operations, so it is read atomically with acquire
  // ordering.
  return stream == nullptr ? 0 : __atomic_load_n(&stream->inFlight, __ATOMIC_ACQUIRE);
}
