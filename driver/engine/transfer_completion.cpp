// The completion path: dispatch level, on the host controller's frame path. Each handler reads
// top to bottom: retire or carry on, move the data, let the mix and the notifications run,
// rebuild the URB, look at the stopping flag once more and hand the same request back to the USB
// stack.

#include "driver/engine/iso_streaming_engine.h"
#include "driver/engine/iso_urb.h"
#include "driver/engine/one_entry_guard.h"
#include "driver/mix/routing_mix.h"
#include "driver/state/state_views.h"
#include "driver/state/shared_access.h"
#include "platform/kernel/interlocked.h"

NTSTATUS IsoStreamingEngine::OnCaptureTransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto& transfer = *static_cast<TransferContext*>(context);
  if (EnterCompletion(transfer, irp)) transfer.stream->engine->CompleteCapture(transfer, irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS IsoStreamingEngine::OnPlaybackTransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto& transfer = *static_cast<TransferContext*>(context);
  if (EnterCompletion(transfer, irp)) transfer.stream->engine->CompletePlayback(transfer, irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

bool IsoStreamingEngine::EnterCompletion(TransferContext& transfer, PIRP irp) {
  TransferPhase expected = TransferPhase::Submitted;
  if (transfer.phase.compare_exchange_strong(expected, TransferPhase::Completing, std::memory_order_acq_rel)) return true;
  // A stop gave up on this transfer and freed its stream: only the record is left to hand back.
  if (expected == TransferPhase::Orphaned &&
      transfer.phase.compare_exchange_strong(expected, TransferPhase::OrphanDone, std::memory_order_acq_rel)) {
    return false;
  }
  // The engine is gone too and left the orphan to clean up after itself.
  if (expected == TransferPhase::Released) {
    uint8_t* block = transfer.releasedBlock;
    IoFreeIrp(irp);
    FreeTransferRecord(&transfer);
    TransferBlock::DropOrphanReference(block);
  }
  return false;
}

TransferOutcome IsoStreamingEngine::Decide(TransferContext& transfer, PIRP irp) {
  const TransferCompletion completion{irp->IoStatus.Status, __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != 0,
                                      stopping_.load(std::memory_order_relaxed)};
  const TransferOutcome outcome =
      DecideTransferOutcome(transfer.direction, transfer.urb->UrbIsochronousTransfer, kPacketsPerTransfer + 1, completion);
  if (outcome == TransferOutcome::ResubmitMissed) counters_.Add(EngineCounterSet::MissedTransfersResubmitted);
  return outcome;
}

void IsoStreamingEngine::CompleteCapture(TransferContext& transfer, PIRP irp) {
  if (Decide(transfer, irp) == TransferOutcome::Retire) {
    Retire(transfer);
    return;
  }

  OneEntryGuard guard(completionGuard_[DIRECTION_CAPTURE], kCaptureGuardSite);
  const EngineStateView& state = *state_;
  const StreamParameters& params = state.streamParameters();
  transfer.framesReceived = UnpackCapture(transfer.urb->UrbIsochronousTransfer, transfer.buffer, transfer.bufferBytes,
                                          kPacketsPerTransfer, params, state.periodRings(), progress_);
  counters_.Add(EngineCounterSet::CaptureFramesReceived, transfer.framesReceived);
  if (progress_.capturePeriodReady.exchange(false, std::memory_order_relaxed)) DistributeCapturePeriods(params);

  captureNotifyFrames_ += transfer.framesReceived;
  if (params.notifyPeriodFrames != 0 && captureNotifyFrames_ >= params.notifyPeriodFrames) {
    state.notifications().CaptureFramesReceived();
    captureNotifyFrames_ -= params.notifyPeriodFrames;
  }

  BuildCaptureUrb(transfer, transfer.stream->pipe, params);
  guard.Leave();
  Resubmit(transfer);
}

void IsoStreamingEngine::DistributeCapturePeriods(const StreamParameters& params) {
  std::optional<Ring> ring = PeriodRingOf(state_->periodRings(), DIRECTION_CAPTURE, params.periodFrames);
  if (!ring) return;
  while (ring->filled() > 0) {
    const RingRegion period = ring->peekRead(1);
    mix_->DistributeCapturePeriod(reinterpret_cast<const int32_t*>(period.first), true);
    ring->commitRead(1);
    counters_.Add(EngineCounterSet::CapturePeriodsDistributed);
  }
}

void IsoStreamingEngine::CompletePlayback(TransferContext& transfer, PIRP irp) {
  if (Decide(transfer, irp) == TransferOutcome::Retire) {
    Retire(transfer);
    return;
  }

  OneEntryGuard guard(completionGuard_[DIRECTION_PLAYBACK], kPlaybackGuardSite);
  const EngineStateView& state = *state_;
  const StreamParameters& params = state.streamParameters();
  BuildPlaybackUrb(transfer, transfer.stream->pipe, params, state.pacer());
  if (progress_.playbackPeriodConsumed.load(std::memory_order_relaxed)) {
    MixPlaybackPeriods(transfer.frames, params.periodFrames);
    progress_.playbackPeriodConsumed.store(false, std::memory_order_relaxed);
  }

  playbackNotifyFrames_ += transfer.frames;
  if (params.notifyPeriodFrames != 0 && playbackNotifyFrames_ >= params.notifyPeriodFrames) {
    state.notifications().PlaybackFramesSent();
    playbackNotifyFrames_ -= params.notifyPeriodFrames;
  }

  PackPlayback(transfer.buffer, transfer.frames, transfer.nextFrames, params, state.periodRings(), progress_);
  counters_.Add(EngineCounterSet::PlaybackFramesSent, transfer.frames);
  guard.Leave();
  Resubmit(transfer);
}

void IsoStreamingEngine::MixPlaybackPeriods(uint32_t transferFrames, uint32_t periodFrames) {
  if (periodFrames == 0) return;
  uint32_t periods = 1;
  // Periods shorter than a transfer: as many periods as the transfers' frames have paid for.
  if (transferFrames >= periodFrames) {
    periods = 0;
    for (playbackSurplus_ += static_cast<int32_t>(transferFrames); playbackSurplus_ > 0;
         playbackSurplus_ -= static_cast<int32_t>(periodFrames)) {
      ++periods;
    }
  }
  for (uint32_t i = 0; i < periods; ++i) mix_->MixPlaybackPeriod(true);
  counters_.Add(EngineCounterSet::PlaybackPeriodsMixed, periods);
}

void IsoStreamingEngine::Resubmit(TransferContext& transfer) {
  // A stop may have begun while the data moved: sent now, the transfer would only hold it up.
  // (One that slips past this look is cancelled by the stop or retires at its next completion.)
  if (stopping_.load(std::memory_order_seq_cst)) {
    Retire(transfer);
    return;
  }
  // A refusal has completed the request already (its completion retired it, nested in the call),
  // so only the engine's own count may be touched here, never the transfer.
  if (NT_SUCCESS(Submit(transfer))) return;
  const uint64_t refused = counters_.Add(EngineCounterSet::ResubmitsRefused);
  if (StatusBlock* status = state_->statusBlock()) StoreShared(status->resubmitsRefused, static_cast<uint32_t>(refused));
}

void IsoStreamingEngine::Retire(TransferContext& transfer) {
  counters_.Add(EngineCounterSet::TransfersRetired);
  IsoStream& stream = *transfer.stream;
  if (InterlockedDecrement(&stream.inFlight) == 0) {
    running_[stream.direction].store(false, std::memory_order_relaxed);
    KeSetEvent(&stream.idle, IO_NO_INCREMENT, 0);
  }
  // Last: from here on the stop path may free the record and the stream.
  transfer.phase.store(TransferPhase::Idle, std::memory_order_release);
}
