// Stream objects: creation with every transfer record and URB, the stop that cancels and waits,
// and the records of transfers whose completion never came. Passive level.

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/driver_trace.h"
#include "driver/engine/iso_streaming_engine.h"
#include "driver/engine/iso_urb.h"
#include "driver/engine/pool_tags.h"
#include "driver/state/state_views.h"
#include "driver/state/shared_access.h"
#include "driver/usb/usb_control.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/trace.h"

namespace {

constexpr ULONG kCancelStallSteps = 100;         // × 100 µs: the 10 ms the cancellations get
constexpr ULONG kCancelStallMicroseconds = 100;
constexpr LONGLONG kWaitStep = -100 * 10'000;    // 100 ms, relative, in 100 ns units
constexpr int kWaitSteps = 40;

// The record and its URB share one pool block, the URB on its own alignment after the record.
constexpr size_t kUrbOffset = (sizeof(TransferContext) + alignof(URB) - 1) / alignof(URB) * alignof(URB);

}  // namespace

TransferContext* AllocateTransferRecord() {
  void* block = ExAllocatePoolWithTag(NonPagedPool, kUrbOffset + kIsoUrbBytes, kTransferContextTag);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, kUrbOffset + kIsoUrbBytes);
  auto* transfer = new (block) TransferContext;
  transfer->urb = reinterpret_cast<URB*>(static_cast<uint8_t*>(block) + kUrbOffset);
  transfer->urbBytes = kIsoUrbBytes;
  return transfer;
}

void FreeTransferRecord(TransferContext* transfer) {
  transfer->~TransferContext();
  ExFreePoolWithTag(transfer, kTransferContextTag);
}

NTSTATUS IsoStreamingEngine::CreateStream(Direction direction, const USBD_PIPE_INFORMATION& pipe) {
  usb_.ResetPipe(pipe.PipeHandle);

  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(IsoStream), kIsoStreamTag);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* stream = new (memory) IsoStream;
  stream->engine = this;
  stream->direction = direction;
  KeInitializeEvent(&stream->idle, NotificationEvent, 0);
  stream->pipe = pipe.PipeHandle;
  stream->endpointAddress = pipe.EndpointAddress;
  stream->transferCount = direction == DIRECTION_CAPTURE
                              ? kCaptureTransfers
                              : std::min<uint32_t>(state_->playbackTransfers(), TransferBlock::kTransfersPerDirection);
  streams_[direction] = stream;

  // Every record is allocated and every URB built before the first submission: an early
  // transfer's completion never meets a half-built stream, and playback takes its packet sizes
  // from the pacer in submission order.
  for (uint32_t i = 0; i < stream->transferCount; ++i) {
    const NTSTATUS status = PrepareTransfer(*stream, i);
    if (!NT_SUCCESS(status)) return status;
  }

  running_[direction].store(true, std::memory_order_relaxed);
  InterlockedExchange(&stream->inFlight, static_cast<LONG>(stream->transferCount));
  NTSTATUS status = STATUS_SUCCESS;
  for (uint32_t i = 0; i < stream->transferCount; ++i) status = Submit(*stream->transfers[i]);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS IsoStreamingEngine::PrepareTransfer(IsoStream& stream, uint32_t index) {
  const Direction direction = stream.direction;
  PIRP& request = requests_[direction][index];
  if (request == nullptr) request = IoAllocateIrp(static_cast<CCHAR>(lower_->StackSize + 1), 0);
  TransferContext* transfer = request != nullptr ? AllocateTransferRecord() : nullptr;
  if (transfer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Never a buffer an orphan may still be written into: its twin then, or no transfer at all.
  const std::optional<uint32_t> slot = block_.TakeBuffer(direction, index);
  if (!slot) {
    FreeTransferRecord(transfer);
    DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "DRV transfer %u of direction %u has no free buffer\n", index,
               static_cast<unsigned>(direction));
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  transfer->index = index;
  transfer->direction = direction;
  transfer->irp = request;
  transfer->stream = &stream;
  transfer->bufferSlot = *slot;
  transfer->buffer = block_.Buffer(direction, *slot);
  const StreamParameters& params = state_->streamParameters();
  if (direction == DIRECTION_CAPTURE) {
    transfer->bufferBytes = std::min<uint32_t>(params.capturePacketBytes * kPacketsPerTransfer,
                                               TransferBlock::kCaptureBufferBytes);
    BuildCaptureUrb(*transfer, stream.pipe, params);
  } else {
    transfer->bufferBytes = TransferBlock::kPlaybackBufferBytes;
    BuildPlaybackUrb(*transfer, stream.pipe, params, state_->pacer());
  }
  // The first packets of a stream are silence, not whatever the previous stream left here.
  std::memset(transfer->buffer, 0, transfer->bufferBytes);
  stream.transfers[index] = transfer;
  return STATUS_SUCCESS;
}

NTSTATUS IsoStreamingEngine::Submit(TransferContext& transfer) {
  PIRP irp = transfer.irp;
  IoReuseIrp(irp, STATUS_SUCCESS);
  IoSetNextIrpStackLocation(irp);  // the engine's own location, the one extra
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = transfer.urb;
  IoSetCompletionRoutineEx(nullptr, irp,
                           transfer.direction == DIRECTION_CAPTURE ? OnCaptureTransferDone : OnPlaybackTransferDone,
                           &transfer, TRUE_B, TRUE_B, TRUE_B);
  transfer.phase.store(TransferPhase::Submitted, std::memory_order_release);
  return IoCallDriver(lower_, irp);
}

void IsoStreamingEngine::StopStream(Direction direction) {
  IsoStream* stream = streams_[direction];
  if (stream == nullptr) return;
  // Before the transfers are looked at: a completion that resubmits looks at it last.
  stopping_.store(true, std::memory_order_seq_cst);

  for (uint32_t i = 0; i < stream->transferCount; ++i) {
    TransferContext* transfer = stream->transfers[i];
    if (transfer != nullptr && transfer->phase.load(std::memory_order_acquire) == TransferPhase::Submitted) {
      IoCancelIrp(transfer->irp);
    }
  }
  for (ULONG i = 0; i < kCancelStallSteps; ++i) KeStallExecutionProcessor(kCancelStallMicroseconds);
  LARGE_INTEGER step;
  step.QuadPart = kWaitStep;
  for (int i = 0; i < kWaitSteps && __atomic_load_n(&stream->inFlight, __ATOMIC_ACQUIRE) != 0; ++i) {
    if (KeWaitForSingleObject(&stream->idle, Executive, KernelMode, 0, &step) != STATUS_TIMEOUT) break;
  }
  KeClearEvent(&stream->idle);

  for (uint32_t i = 0; i < stream->transferCount; ++i) {
    if (stream->transfers[i] != nullptr) ReleaseTransfer(stream->transfers[i]);
  }
  running_[direction].store(false, std::memory_order_relaxed);
  streams_[direction] = nullptr;
  stream->~IsoStream();
  ExFreePoolWithTag(stream, kIsoStreamTag);
}

void IsoStreamingEngine::ReleaseTransfer(TransferContext* transfer) {
  for (;;) {
    TransferPhase phase = transfer->phase.load(std::memory_order_acquire);
    if (phase == TransferPhase::Idle) {
      block_.GiveBack(transfer->direction, transfer->bufferSlot);
      FreeTransferRecord(transfer);
      return;
    }
    if (phase == TransferPhase::Submitted) {
      if (transfer->phase.compare_exchange_strong(phase, TransferPhase::Orphaned, std::memory_order_acq_rel)) {
        KeepOrphan(transfer);
        return;
      }
      continue;
    }
    // Its completion routine is running on another processor and is about to let go of it.
    KeStallExecutionProcessor(1);
  }
}

void IsoStreamingEngine::KeepOrphan(TransferContext* transfer) {
  // The request and the buffer go with the record: the next stream creation gives the transfer of
  // this index a fresh request and the buffer's twin.
  PIRP& slot = requests_[transfer->direction][transfer->index];
  if (slot == transfer->irp) slot = nullptr;
  transfer->stream = nullptr;
  transfer->nextOrphan = orphans_;
  orphans_ = transfer;
  const uint64_t abandoned = counters_.Add(EngineCounterSet::TransfersAbandoned);
  if (StatusBlock* status = state_->statusBlock()) StoreShared(status->transfersAbandoned, static_cast<uint32_t>(abandoned));
  DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "DRV transfer %u of direction %u still pending after stop, kept\n",
             transfer->index, static_cast<unsigned>(transfer->direction));
}

void IsoStreamingEngine::FreeCompletedOrphans() {
  for (TransferContext** link = &orphans_; *link != nullptr;) {
    TransferContext* transfer = *link;
    if (transfer->phase.load(std::memory_order_acquire) != TransferPhase::OrphanDone) {
      link = &transfer->nextOrphan;
      continue;
    }
    *link = transfer->nextOrphan;
    block_.GiveBack(transfer->direction, transfer->bufferSlot);
    IoFreeIrp(transfer->irp);
    FreeTransferRecord(transfer);
  }
}

void IsoStreamingEngine::AwaitOrphans() {
  FreeCompletedOrphans();
  LARGE_INTEGER step;
  step.QuadPart = kWaitStep;
  for (int i = 0; i < kWaitSteps && orphans_ != nullptr; ++i) {
    KeDelayExecutionThread(KernelMode, 0, &step);
    FreeCompletedOrphans();
  }
}

void IsoStreamingEngine::HandOverOrphans() {
  uint32_t count = 0;
  for (TransferContext* transfer = orphans_; transfer != nullptr; transfer = transfer->nextOrphan) ++count;
  // Memory the USB stack may still write into is never given back while it may: each orphan
  // still out frees its own record and request when its completion comes, and the last one the
  // transfer block.
  uint8_t* block = block_.HandOverToOrphans(count);
  if (count == 0) return;
  DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "DRV %u transfers never completed, left to free themselves\n",
             count);
  while (TransferContext* transfer = orphans_) {
    orphans_ = transfer->nextOrphan;
    transfer->releasedBlock = block;
    TransferPhase expected = TransferPhase::Orphaned;
    if (transfer->phase.compare_exchange_strong(expected, TransferPhase::Released, std::memory_order_acq_rel)) continue;
    // Its completion came after the last look.
    IoFreeIrp(transfer->irp);
    FreeTransferRecord(transfer);
    TransferBlock::DropOrphanReference(block);
  }
}
