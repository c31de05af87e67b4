/*
 * Implements the port's side of one WavePci streaming pin, which queues client stream requests and
 * lends their buffers to the miniport's stream. The stream takes slices through GetMapping and
 * returns them through ReleaseMapping. A request completes once every byte is given out and back,
 * reporting the bytes released. Per-request progress lives in the IRP's driver context; the queue,
 * mapping slots and starved_ share lock_, while propertyLock_ serializes property requests and
 * cleanup. Requests also leave by cancellation, by the flush on reaching KSSTATE_STOP, or through
 * TerminatePacket, and always complete after lock_ is dropped.
 */
#include "platform/portcls/wave_pci_pin.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/kernel/list.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/data_intersection.h"

namespace {

// Tag of the pool copies of the data format: the one made at creation and each one set later.
constexpr ULONG kFormatTag = KiPoolTag("PcFm");

// A stream request's progress, kept in the IRP's driver context while the pin owns it.
enum Progress : size_t { kGiven = 0, kReleased = 1, kOutstanding = 2, kFlags = 3 };
// Bits in the kFlags slot. kCancelRan decides which side completes a cancelled request:
// retireIfDone completes only a request whose cancel routine it took back, or whose cancel routine
// has already run or been taken over.
enum Flags : ULONG_PTR {
  kQueued = 1,       // in the pin's queue
  kCancelled = 2,    // cancelled: nothing more is given out; it ends when its mappings are back
  kCancelRan = 4,    // the cancel routine ran and left the completion to the pin
  kTerminated = 8,   // TerminatePacket: it ends where it has been given out
};

// Each field is one DriverContext slot holding a count or flags as a pointer-sized integer; stream
// zeroes every slot before queueing.
ULONG_PTR progress(PIRP irp, Progress field) { return reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[field]); }
void setProgress(PIRP irp, Progress field, ULONG_PTR value) {
  irp->Tail.Overlay.DriverContext[field] = reinterpret_cast<PVOID>(value);
}
// Adding ULONG_PTR(-1) wraps around and subtracts one.
void addProgress(PIRP irp, Progress field, ULONG_PTR delta) { setProgress(irp, field, progress(irp, field) + delta); }
void setFlags(PIRP irp, ULONG_PTR flags) { setProgress(irp, kFlags, progress(irp, kFlags) | flags); }

// Every queued request carries one KSSTREAM_HEADER in Type3InputBuffer, checked by stream before
// queueing.
KSSTREAM_HEADER& headerOf(PIRP irp) {
  return *static_cast<KSSTREAM_HEADER*>(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer);
}

// The file holds one reference, dropped by abandon; the miniport's stream gets this object as its
// port stream.
class WavePciPin final : public ComObject<IPortWavePciStream, IServiceSink>, public KsFile, public PoolObject {
 public:

  // A pin whose data flows out of the filter is a capture pin. Opening counts the pin on the port
  // and the device, and abandon undoes both.
  WavePciPin(FilterFile& filter, ULONG pinId, KSDATAFORMAT* format)
      : filter_(filter), pinId_(pinId),
        capture_(filter.descriptor().Pins[pinId].KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT), format_(format) {
    InitializeListHead(&queue_);
    filter.port().openPins.fetch_add(1);
    if (PortClassDevice* device = filter.port().device()) device->fileOpened(true);
  }

  ~WavePciPin() override {
    // format_ is owned here: the pool copy made by NewWavePciPin or swapped in by setFormat.
    if (format_ != nullptr) ExFreePoolWithTag(format_, kFormatTag);
  }

  // Everything NewStream returns is adopted before the status is checked, so abandon releases it
  // even after a failed call. A successful call without a stream still fails. With a service
  // group, the pin joins as a sink so the group's notifications reach RequestService.
  NTSTATUS start(IMiniportWavePci& miniport) {
    IMiniportWavePciStream* stream = nullptr;
    IDmaChannel* dma = nullptr;
    IServiceGroup* group = nullptr;
    const NTSTATUS status = miniport.NewStream(&stream, nullptr, NonPagedPool, this, pinId_, capture_, format_, &dma,
                                               &group);
    stream_.reset(stream);
    dma_.reset(dma);
    group_.reset(group);
    if (!NT_SUCCESS(status)) return status;
    if (!stream_) return STATUS_UNSUCCESSFUL;
    return group_ ? group_->AddMember(static_cast<IServiceSink*>(this)) : STATUS_SUCCESS;
  }

  // ---- IUnknown
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    // IUnknown answers through the IPortWavePciStream base.
    IPortWavePciStream* stream = this;
    return answerQuery(iid, object,
                       {{&IID_IUnknown, stream},
                        {&IID_IPortWavePciStream, stream},
                        {&IID_IServiceSink, static_cast<IServiceSink*>(this)}},
                       STATUS_INVALID_PARAMETER);
  }

  // ---- IServiceSink: the stream's group was notified
  void RequestService() override {
    // The notification goes on to the miniport stream's Service, which calls GetMapping and
    // ReleaseMapping back on this pin.
    if (stream_) stream_->Service();
  }

  // ---- IPortWavePciStream
  NTSTATUS GetMapping(PVOID tag, PHYSICAL_ADDRESS* physicalAddress, PVOID* virtualAddress, PULONG byteCount,
                      PULONG flags) override {
    // A tag already held is refused. Otherwise a free slot and a request with bytes left are both
    // needed. Finding no request sets starved_, so the next arriving buffer wakes the stream
    // through MappingAvailable.
    KIRQL level;
    KeAcquireSpinLock(&lock_, &level);
    NTSTATUS status = STATUS_SUCCESS;
    Mapping* free = nullptr;
    for (Mapping& m : mappings_) {
      if (m.irp != nullptr && m.tag == tag) status = STATUS_INVALID_PARAMETER;
      if (m.irp == nullptr && free == nullptr) free = &m;
    }
    PIRP irp = NT_SUCCESS(status) ? nextToGive() : nullptr;
    if (NT_SUCCESS(status) && free == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status) && irp == nullptr) {
      starved_ = true;
      status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
      const ULONG given = static_cast<ULONG>(progress(irp, kGiven));
      // A slice starts where the last one ended and is at most kMaxMappingBytes. If that limit
      // were 4096, a 10000-byte render buffer would go out as 4096, 4096 and 1808 bytes, with
      // flags 1 only on the last.
      const ULONG bytes = std::min(bytesOf(irp) - given, kMaxMappingBytes);
      auto* address = static_cast<uint8_t*>(headerOf(irp).Data) + given;
      *free = Mapping{tag, irp, bytes};
      addProgress(irp, kGiven, bytes);
      addProgress(irp, kOutstanding, 1);
      *virtualAddress = address;
      physicalAddress->QuadPart = reinterpret_cast<LONGLONG>(address);
      *byteCount = bytes;
      *flags = progress(irp, kGiven) == bytesOf(irp) ? 1 : 0;
    }
    KeReleaseSpinLock(&lock_, level);
    return status;
  }

  // Credits the slice's bytes to its request and frees the slot; the request may then complete,
  // outside lock_. A tag that is not held answers STATUS_INVALID_PARAMETER.
  NTSTATUS ReleaseMapping(PVOID tag) override {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL level;
    KeAcquireSpinLock(&lock_, &level);
    auto found = std::find_if(std::begin(mappings_), std::end(mappings_),
                              [&](const Mapping& m) { return m.irp != nullptr && m.tag == tag; });
    const bool held = found != std::end(mappings_);
    if (held) {
      PIRP irp = found->irp;
      addProgress(irp, kReleased, found->bytes);
      addProgress(irp, kOutstanding, ULONG_PTR(-1));
      *found = Mapping{};
      retireIfDone(irp, &done);
    }
    KeReleaseSpinLock(&lock_, level);
    completeAll(&done);
    return held ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }

  // Marks the first queued request that is only partly given out, so bytesOf ends it at what was
  // given. No more slices come from it, and it completes when those out are released. Fails when
  // no such request is queued.
  NTSTATUS TerminatePacket() override {
    KIRQL level;
    KeAcquireSpinLock(&lock_, &level);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (PLIST_ENTRY entry = queue_.Flink; entry != &queue_; entry = entry->Flink) {
      PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
      const ULONG given = static_cast<ULONG>(progress(irp, kGiven));
      if (given != 0 && given < bytesOf(irp)) {
        setFlags(irp, kTerminated);
        status = STATUS_SUCCESS;
        break;
      }
    }
    KeReleaseSpinLock(&lock_, level);
    return status;
  }

  // ---- KsFile
  NTSTATUS property(PropertyCall& call) override;
  NTSTATUS stream(PIRP irp, bool write) override;
  void cleanup() override;
  void close() override;
  // Passive level. Undoes the pin without touching the filter's counts: a failed start, or the
  // first half of close().
  void abandon();

  static void cancelQueued(PDEVICE_OBJECT, PIRP irp);

 private:
  struct Mapping {
    PVOID tag = nullptr;
    PIRP irp = nullptr;  // null: the slot is free
    ULONG bytes = 0;
  };

  // Bytes the request moves: what a render buffer holds, what a capture buffer can take; a
  // terminated request ends where it was given out.
  ULONG bytesOf(PIRP irp) const {
    if ((progress(irp, kFlags) & kTerminated) != 0) return static_cast<ULONG>(progress(irp, kGiven));
    const KSSTREAM_HEADER& header = headerOf(irp);
    return capture_ ? header.FrameExtent : header.DataUsed;
  }
  // Under lock_. The first request with bytes not yet given out.
  PIRP nextToGive() const {
    for (PLIST_ENTRY entry = queue_.Flink; entry != &queue_; entry = entry->Flink) {
      PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
      // Cancelled requests are skipped, as are those already fully given out.
      if ((progress(irp, kFlags) & kCancelled) == 0 && progress(irp, kGiven) < bytesOf(irp)) return irp;
    }
    return nullptr;
  }
  // Under lock_. A request whose every byte is given out and back (or that was cancelled and has
  // nothing out) leaves the queue for `done`, unless its cancel routine is about to run and will
  // complete it.
  void retireIfDone(PIRP irp, PLIST_ENTRY done) {
    const ULONG_PTR flags = progress(irp, kFlags);
    // Outstanding mappings keep a request queued, even a cancelled one; the last ReleaseMapping,
    // or flush, retires it later.
    if (progress(irp, kOutstanding) != 0) return;
    if ((flags & kCancelled) == 0 && progress(irp, kGiven) < bytesOf(irp)) return;
    // A null previous routine means the cancel routine was taken by the I/O manager; unless
    // kCancelRan is set, that routine completes the request, so it stays.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr && (flags & kCancelRan) == 0) return;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    // Clearing kQueued tells a cancel routine still to come that the request has been handed on.
    setProgress(irp, kFlags, flags & ~ULONG_PTR{kQueued});
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
  }
  // At the caller's level, outside lock_: completion routines may queue the next buffer.
  void completeAll(PLIST_ENTRY done) {
    while (!IsListEmpty(done)) {
      PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
      // DataUsed reports the bytes released, so a cancelled or terminated request reports what was
      // actually moved.
      headerOf(irp).DataUsed = static_cast<ULONG>(progress(irp, kReleased));
      irp->IoStatus.Status = (progress(irp, kFlags) & kCancelled) != 0 ? STATUS_CANCELLED : STATUS_SUCCESS;
      irp->IoStatus.Information = sizeof(KSSTREAM_HEADER);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
  }

  NTSTATUS setState(KSSTATE target);
  void flush();
  NTSTATUS setFormat(PropertyCall& call);

  FilterFile& filter_;
  const ULONG pinId_;
  const bool capture_;
  KSDATAFORMAT* format_;  // pool copy, what the stream was given
  ComReference<IMiniportWavePciStream> stream_;
  ComReference<IDmaChannel> dma_;
  ComReference<IServiceGroup> group_;

  std::mutex propertyLock_;       // one property request (or the cleanup) at a time
  KSSTATE state_ = KSSTATE_STOP;  // under propertyLock_
  // Sum of bytesOf at queueing, reported as the write offset of the audio position; it only grows.
  ULONGLONG bytesQueued_ = 0;     // under lock_

  KSPIN_LOCK lock_ = 0;
  LIST_ENTRY queue_;              // stream requests in arrival order, linked by Tail.Overlay.ListEntry
  // At most kMaxHeldMappings slices are lent at once; beyond that GetMapping answers
  // STATUS_INSUFFICIENT_RESOURCES.
  Mapping mappings_[kMaxHeldMappings];
  bool starved_ = false;          // a GetMapping found nothing since the last buffer arrived
};

// The file object's FsContext holds the KsFile the request arrived on.
WavePciPin& pinOf(PIRP irp) {
  return dynamic_cast<WavePciPin&>(*static_cast<KsFile*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext));
}

// The cancel spin lock is dropped before lock_ is taken. A request no longer marked queued was
// already handed to completion, so it is left alone. Otherwise kCancelRan lets retireIfDone
// complete it now, or at the last ReleaseMapping while mappings are still out.
void WavePciPin::cancelQueued(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  WavePciPin& pin = pinOf(irp);
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL level;
  KeAcquireSpinLock(&pin.lock_, &level);
  if ((progress(irp, kFlags) & kQueued) != 0) {
    setFlags(irp, kCancelled | kCancelRan);
    pin.retireIfDone(irp, &done);
  }
  KeReleaseSpinLock(&pin.lock_, level);
  pin.completeAll(&done);
}

NTSTATUS WavePciPin::stream(PIRP irp, bool write) {
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const auto* header = static_cast<const KSSTREAM_HEADER*>(location->Parameters.DeviceIoControl.Type3InputBuffer);
  NTSTATUS invalid = STATUS_SUCCESS;
  // Writes go only to render pins and reads only to capture pins.
  if (write == capture_) invalid = STATUS_INVALID_DEVICE_REQUEST;
  else if (header == nullptr || location->Parameters.DeviceIoControl.InputBufferLength < sizeof(KSSTREAM_HEADER) ||
           header->Size != sizeof(KSSTREAM_HEADER) || header->Data == nullptr ||
           (!capture_ && header->DataUsed > header->FrameExtent)) {
    // A render header may not claim more data than its frame holds.
    invalid = STATUS_INVALID_PARAMETER;
  }
  if (invalid != STATUS_SUCCESS) {
    irp->IoStatus.Status = invalid;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return invalid;
  }
  // Progress starts at zero for every request.
  for (PVOID& slot : irp->Tail.Overlay.DriverContext) slot = nullptr;
  setProgress(irp, kFlags, kQueued);
  IoMarkIrpPending(irp);
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL level;
  KeAcquireSpinLock(&lock_, &level);
  InsertTailList(&queue_, &irp->Tail.Overlay.ListEntry);
  bytesQueued_ += bytesOf(irp);
  // The routine is set under lock_, so cancelQueued cannot act on the request before it is fully
  // queued.
  IoSetCancelRoutine(irp, cancelQueued);
  // Cancelled before the routine was set: if the routine is taken back here, kCancelRan lets
  // retireIfDone complete the request; if not, the cancel routine is already on its way and
  // completes it.
  if (irp->Cancel) {
    setFlags(irp, kCancelled);
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) setFlags(irp, kCancelRan);
  }
  retireIfDone(irp, &done);  // an empty buffer, or one cancelled already
  // At dispatch level this may be a completion routine running inside the stream's own copy
  // (under its lock): the stream then finds the buffer at its next service instead.
  const bool wake = starved_ && level == PASSIVE_LEVEL;
  // starved_ is cleared only when the wake is sent.
  if (wake) starved_ = false;
  KeReleaseSpinLock(&lock_, level);
  completeAll(&done);
  if (wake && stream_) stream_->MappingAvailable();
  // IoMarkIrpPending was called, so STATUS_PENDING is returned even when the request already
  // completed above.
  return STATUS_PENDING;
}

// Every buffer leaves: the mappings the stream still holds are revoked, and the queue completes
// with STATUS_CANCELLED (reporting what was moved).
void WavePciPin::flush() {
  // Held slots are checked under lock_, but the stream is asked to revoke outside it; afterwards
  // every slot is cleared, whatever the stream answered.
  KIRQL level;
  KeAcquireSpinLock(&lock_, &level);
  const bool held = std::any_of(std::begin(mappings_), std::end(mappings_), [](const Mapping& m) { return m.irp; });
  KeReleaseSpinLock(&lock_, level);
  if (held && stream_) {
    ULONG revoked = 0;
    stream_->RevokeMappings(nullptr, nullptr, &revoked);
  }
  LIST_ENTRY done;
  InitializeListHead(&done);
  KeAcquireSpinLock(&lock_, &level);
  for (Mapping& m : mappings_) {
    // Each cleared slot drops its request's outstanding count, so the requests below complete with
    // what was released.
    if (m.irp != nullptr) addProgress(m.irp, kOutstanding, ULONG_PTR(-1));
    m = Mapping{};
  }
  while (!IsListEmpty(&queue_)) {
    PIRP irp = CONTAINING_RECORD(queue_.Flink, IRP, Tail.Overlay.ListEntry);
    setFlags(irp, kCancelled);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr && (progress(irp, kFlags) & kCancelRan) == 0) {
      // Its cancel routine is on its way: it still finds the request marked queued and completes
      // it; the request is out of the queue already (unlinking it again changes nothing).
      RemoveEntryList(&irp->Tail.Overlay.ListEntry);
      InitializeListHead(&irp->Tail.Overlay.ListEntry);
      setFlags(irp, kCancelRan);
      continue;
    }
    // Every request whose cancel routine was taken back here completes now as cancelled.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    setProgress(irp, kFlags, progress(irp, kFlags) & ~ULONG_PTR{kQueued});
    InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
  }
  // No buffer is left to wait for, so the next arrival does not wake the stream.
  starved_ = false;
  KeReleaseSpinLock(&lock_, level);
  completeAll(&done);
}

// Moves one state at a time: RUN to STOP is passed to the stream as PAUSE, ACQUIRE, then STOP. A
// refused step leaves state_ at the last state reached and returns the refusal. Reaching STOP
// flushes every buffer.
NTSTATUS WavePciPin::setState(KSSTATE target) {
  if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  while (state_ != target) {
    const auto next = static_cast<KSSTATE>(state_ + (target > state_ ? 1 : -1));
    const NTSTATUS status = stream_->SetState(next);
    if (!NT_SUCCESS(status)) return status;
    state_ = next;
    if (next == KSSTATE_STOP) flush();
  }
  return STATUS_SUCCESS;
}

// The new format must fit the pin's ranges. A pool copy goes to the stream and replaces format_
// only if the stream takes it; otherwise the old format stays and the copy is freed.
NTSTATUS WavePciPin::setFormat(PropertyCall& call) {
  const auto* format = call.setValue<KSDATAFORMAT>();
  if (format == nullptr || !FormatFitsPin(*format, call.valueBytes, filter_.descriptor().Pins[pinId_])) {
    return STATUS_NO_MATCH;
  }
  auto* copy = static_cast<KSDATAFORMAT*>(ExAllocatePoolWithTag(NonPagedPool, format->FormatSize, kFormatTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, format, format->FormatSize);
  const NTSTATUS status = stream_->SetFormat(copy);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(copy, kFormatTag);
    return status;
  }
  std::swap(copy, format_);
  ExFreePoolWithTag(copy, kFormatTag);
  return status;
}

// Runs under propertyLock_, so state changes, format changes and cleanup never overlap. Node
// requests go to the node handlers; connection state, data format, allocator framing and audio
// position are answered here; everything else goes to the pin's automation table.
NTSTATUS WavePciPin::property(PropertyCall& call) {
  PAGED_CODE();
  std::lock_guard guard(propertyLock_);
  const GUID& set = call.property->Set;
  const ULONG id = call.property->Id;
  const ULONG verb = call.verb();
  if (call.isNodeRequest()) return CallNodeProperty(filter_.descriptor(), call, &filter_.miniport(), stream_.get());
  if (set == KSPROPSETID_Connection && id == KSPROPERTY_CONNECTION_STATE) {
    if (verb == KSPROPERTY_TYPE_GET) return call.answer(&state_, sizeof state_);
    if (verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
    const auto* state = call.setValue<KSSTATE>();
    return state != nullptr ? setState(*state) : STATUS_BUFFER_TOO_SMALL;
  }
  if (set == KSPROPSETID_Connection && id == KSPROPERTY_CONNECTION_DATAFORMAT) {
    if (verb == KSPROPERTY_TYPE_GET) return call.answer(format_, format_->FormatSize);
    return verb == KSPROPERTY_TYPE_SET ? setFormat(call) : STATUS_INVALID_DEVICE_REQUEST;
  }
  if (set == KSPROPSETID_Connection && id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING) {
    if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    KSALLOCATOR_FRAMING framing{};
    const NTSTATUS status = stream_->GetAllocatorFraming(&framing);
    return NT_SUCCESS(status) ? call.answer(&framing, sizeof framing) : status;
  }
  if (set == KSPROPSETID_Audio && id == KSPROPERTY_AUDIO_POSITION) {
    if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    KSAUDIO_POSITION position{};
    // The play offset comes from the stream, the write offset from the bytes queued so far.
    const NTSTATUS status = stream_->GetPosition(&position.PlayOffset);
    if (!NT_SUCCESS(status)) return status;
    KIRQL level;
    KeAcquireSpinLock(&lock_, &level);
    position.WriteOffset = bytesQueued_;
    KeReleaseSpinLock(&lock_, level);
    return call.answer(&position, sizeof position);
  }
  return CallAutomation(filter_.descriptor().Pins[pinId_].AutomationTable, call, &filter_.miniport(), stream_.get(),
                        ULONG(-1));
}

// Stops the stream, then flushes again: when the pin is already stopped, setState does nothing,
// and buffers queued meanwhile would otherwise stay.
void WavePciPin::cleanup() {
  PAGED_CODE();
  std::lock_guard guard(propertyLock_);
  setState(KSSTATE_STOP);
  flush();
}

// The stream goes first (it holds this pin as its port stream), then the file's reference.
void WavePciPin::abandon() {
  PAGED_CODE();
  if (group_) group_->RemoveMember(static_cast<IServiceSink*>(this));
  group_.reset();
  stream_.reset();
  dma_.reset();
  filter_.port().openPins.fetch_sub(1);
  if (PortClassDevice* device = filter_.port().device()) device->fileClosed(true);
  // Drops the file's reference; the pin may be destroyed here.
  Release();
}

// filter_ and pinId_ are copied first, since abandon may destroy the pin before the filter is
// told.
void WavePciPin::close() {
  FilterFile& filter = filter_;
  const ULONG pinId = pinId_;
  abandon();
  filter.pinClosed(pinId);
}

}  // namespace

// Fails when the filter's miniport is not a WavePci miniport. The format is copied into pool and
// owned by the pin from then on. A failed start goes through abandon, which releases the pin's
// reference.
NTSTATUS NewWavePciPin(FilterFile& filter, ULONG pinId, const KSDATAFORMAT& format, KsFile** pin) {
  PAGED_CODE();
  *pin = nullptr;
  PVOID miniport = nullptr;
  if (!NT_SUCCESS(filter.miniport().QueryInterface(IID_IMiniportWavePci, &miniport))) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  ComReference<IMiniportWavePci> wave(static_cast<IMiniportWavePci*>(miniport));
  auto* copy = static_cast<KSDATAFORMAT*>(ExAllocatePoolWithTag(NonPagedPool, format.FormatSize, kFormatTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, &format, format.FormatSize);
  auto* created = new WavePciPin(filter, pinId, copy);
  if (created == nullptr) {
    ExFreePoolWithTag(copy, kFormatTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = created->start(*wave.get());
  if (!NT_SUCCESS(status)) {
    created->abandon();
    return status;
  }
  *pin = created;
  return status;
}
