#pragma once
// The isochronous streaming engine: keeps the device's capture pipe busy with 10 transfers and
// its playback pipe with playbackTransfers (2-9), each carrying one 1 ms packet, for as long as
// the device is started, whether or not a client plays or records. Capture completions unpack
// into the capture period ring and hand each complete period to the routing mix; playback
// completions have the mix produce periods as they are used up and pack them into the next
// packet. Every 256 frames each direction calls the audio adapter's position notifications.
//
// Who calls what, at which level:
//   - Attach, StartStreaming, StopStreaming and Teardown: passive level, from
//     device start and removal and from the device state's operations, serialised by the
//     device's control lock (one at a time; StopStreaming also has its own one-entry guard).
//   - The completion routines: dispatch level, on the host controller's frame path, one capture
//     and one playback chain at a time. They allocate nothing, take no lock and make no system
//     call on the way (the mix sets the streaming client's event once per capture period); a
//     stream's idle event is set once, when its last transfer retires.
//   - counters(), transfersInFlight(), IsStreaming(): any level.
//
// Streaming alternates: StartStreaming selects the streaming alternate settings
// (UsbControl::SelectStreamingAlternates) whenever they are not selected; StopStreaming marks
// them unselected and, once no stream object is left, selects the idle alternates. So the state
// only ever calls StartStreaming, and a rate or format change takes effect at the next start.
//
// Stopping a stream cancels its transfers, stalls 10 ms and waits for their completions in
// 100 ms steps, at most 40 times. A transfer that still has not completed (an orphan) is not
// freed: its record, request and buffer are kept aside until the completion arrives and are freed
// at the next start, stop or teardown; meanwhile the transfer of its index in a new stream gets a
// fresh request and the buffer's twin. Teardown waits for orphans once more as long; those still
// out then free themselves when their completion comes, and the last one frees the transfer
// block.

#include <atomic>
#include <cstdint>
#include <optional>

#include "driver/engine/engine_counters.h"
#include "driver/engine/iso_stream.h"
#include "driver/engine/transfer_block.h"
#include "driver/engine/transfer_outcome.h"
#include "driver/engine/transfer_packing.h"
#include "driver/state/state_views.h"
#include "driver/state/streaming_engine.h"
#include "platform/kernel/io.h"

class DeviceState;
class RoutingMix;
class UsbControl;

class IsoStreamingEngine final : public StreamingEngine {
 public:
  static constexpr uint32_t kCaptureTransfers = TransferBlock::kTransfersPerDirection;
  static constexpr int kCaptureGuardSite = 5812;
  static constexpr int kPlaybackGuardSite = 5592;

  // `lowerDevice`: where the transfers go; `usb`: the device's configuration (pipes, alternates,
  // pipe resets). Both outlive the engine.
  IsoStreamingEngine(PDEVICE_OBJECT lowerDevice, UsbControl& usb);
  // Teardown() if the owner did not (the UsbControl must still exist then).
  ~IsoStreamingEngine() override;
  IsoStreamingEngine(const IsoStreamingEngine&) = delete;
  IsoStreamingEngine& operator=(const IsoStreamingEngine&) = delete;

  // Before state.Start: allocates the 20 requests (one stack location more than the lower device
  // needs), the transfer block and the routing mix, all kept until Teardown. `state` outlives the
  // engine's use of it (until Teardown). STATUS_INSUFFICIENT_RESOURCES (nothing kept) when the
  // pool fails; STATUS_INVALID_DEVICE_REQUEST when already attached.
  NTSTATUS Attach(DeviceState& state);

  // Device removal: stops streaming, waits 1 ms, unconfigures the device, drops its descriptors,
  // saves the settings (DeviceState::SaveSettings) and frees what Attach allocated. The state
  // frees its own storage in its Teardown, after this. Idempotent; nothing before Attach.
  void Teardown();

  // StreamingEngine. StartStreaming returns STATUS_INVALID_PARAMETER (and marks streaming) when
  // a stream object still exists, STATUS_INVALID_PARAMETER when the device offers no streaming
  // pipe, STATUS_INSUFFICIENT_RESOURCES when a transfer record cannot be allocated, the failed
  // submission's status when no capture transfer could be sent, STATUS_INVALID_DEVICE_REQUEST
  // before Attach or after Teardown.
  NTSTATUS StartStreaming() override;
  void StopStreaming() override;
  bool IsStreaming() const override { return streaming_.load(std::memory_order_relaxed); }
  bool TransfersShortOfTarget(Direction direction) const override;
  void ClearPeriodProgress() override { progress_.ClearFlags(); }

  EngineCounters counters() const { return counters_.Snapshot(); }
  // Transfers of `direction` submitted and not retired; 0 without a stream.
  LONG transfersInFlight(Direction direction) const;
  // A stream of `direction` exists and still has transfers in flight.
  bool running(Direction direction) const { return running_[direction].load(std::memory_order_relaxed); }

 private:
  // Completion routines (IoSetCompletionRoutineEx; context: the TransferContext).
  static NTSTATUS OnCaptureTransferDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  static NTSTATUS OnPlaybackTransferDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  // Claims a submitted transfer for its completion; false for an orphan, which it hands back (or,
  // after teardown, frees with its request `irp`).
  static bool EnterCompletion(TransferContext& transfer, PIRP irp);
  void CompleteCapture(TransferContext& transfer, PIRP irp);
  void CompletePlayback(TransferContext& transfer, PIRP irp);
  TransferOutcome Decide(TransferContext& transfer, PIRP irp);
  void DistributeCapturePeriods(const StreamParameters& params);
  void MixPlaybackPeriods(uint32_t transferFrames, uint32_t periodFrames);
  void Resubmit(TransferContext& transfer);
  void Retire(TransferContext& transfer);
  NTSTATUS Submit(TransferContext& transfer);

  // Stream objects (passive level).
  NTSTATUS CreateStream(Direction direction, const USBD_PIPE_INFORMATION& pipe);
  NTSTATUS PrepareTransfer(IsoStream& stream, uint32_t index);
  void StopStream(Direction direction);
  void ReleaseTransfer(TransferContext* transfer);
  void KeepOrphan(TransferContext* transfer);
  void FreeCompletedOrphans();
  void AwaitOrphans();
  void HandOverOrphans();
  void FreeRequests();

  PDEVICE_OBJECT lower_;
  UsbControl& usb_;
  std::optional<EngineStateView> state_;
  RoutingMix* mix_ = nullptr;
  TransferBlock block_;
  // Request i of each direction, reused for the device's lifetime; null while an abandoned
  // transfer still holds it (CreateStream then allocates a fresh one).
  PIRP requests_[kDirectionCount][TransferBlock::kTransfersPerDirection] = {};
  IsoStream* streams_[kDirectionCount] = {};
  TransferContext* orphans_ = nullptr;  // abandoned transfers, linked by nextOrphan
  bool alternatesSelected_ = false;

  std::atomic<bool> streaming_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_[kDirectionCount] = {};
  std::atomic<bool> stopGuard_{false};
  std::atomic<bool> completionGuard_[kDirectionCount] = {};

  // The chains' own state: each written by one chain only (and reset while stopped).
  PeriodProgress progress_;
  int32_t playbackSurplus_ = 0;  // frames of transfers not yet matched by mixed periods
  uint32_t captureNotifyFrames_ = 0;
  uint32_t playbackNotifyFrames_ = 0;

  EngineCounterSet counters_;
};
