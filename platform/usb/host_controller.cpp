/*
 * Simulates an isochronous schedule on a clock timer: frames of kFrameNanoseconds counted from
 * epoch_, each served once in order by onFrameTick. Transfers are IRPs queued per endpoint, with
 * their bookkeeping placed in DriverContext. Each frame serves one packet per open isochronous
 * endpoint from the head transfer, through the UsbFunction device. Queues and endpoint state
 * change only under lock_. Completions are collected on a local list and finished after the lock
 * is released. Cancellation is settled through IoSetCancelRoutine: whoever clears the routine
 * first completes the IRP. suspend and resume shift the epoch, so frame numbers stay continuous.
 */
#include "platform/usb/host_controller.h"

#include <algorithm>
#include <new>

#include "platform/usb/isochronous_urb.h"

// The controller's bookkeeping of a queued transfer, kept in the IRP's DriverContext while the
// bus owns the IRP, so queueing allocates nothing.
struct UsbHostController::QueuedTransfer {
  // The cancel routine receives only the IRP; this pointer leads it back to the controller.
  Endpoint* endpoint;
  uint64_t submittedAt;  // clock time
  // Packet i is served no earlier than frame firstFrame + i.
  uint64_t firstFrame;
  // Packets from here on count as not accessed when the transfer finishes.
  uint16_t packetsServed;
  Outcome outcome;
  // Taken off its queue by a frame or a pipe closing after IoCancelIrp had claimed it: the
  // cancel routine, waiting for the lock, completes it.
  bool detached;
};

namespace {

URB* urbOf(PIRP irp) { return static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1); }

PIRP irpAt(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

PIRP headOf(PLIST_ENTRY queue) { return IsListEmpty(queue) ? nullptr : irpAt(queue->Flink); }

}  // namespace

UsbHostController::QueuedTransfer& UsbHostController::queued(PIRP irp) {
  // DriverContext holds four pointers, so the bookkeeping must fit in that space.
  static_assert(sizeof(QueuedTransfer) <= sizeof irp->Tail.Overlay.DriverContext);
  // launder is needed because the object was created there by placement new in submitIsochronous.
  return *std::launder(reinterpret_cast<QueuedTransfer*>(irp->Tail.Overlay.DriverContext));
}

size_t UsbHostController::endpointIndex(UCHAR address) {
  // Indexes 0–15 are OUT endpoints and 16–31 are IN endpoints; for example, address 0x81 gives 1 +
  // 16 = 17.
  return (address & USB_ENDPOINT_NUMBER_MASK) + (USB_ENDPOINT_DIRECTION_IN(address) ? 16 : 0);
}

UsbHostController::UsbHostController(UsbFunction& device) : device_(device) {
  KeInitializeSpinLock(&lock_);
  for (Endpoint& endpoint : endpoints_) {
    // The back-pointer used by cancelQueuedTransfer.
    endpoint.controller = this;
    InitializeListHead(&endpoint.queue);
  }
}

UsbHostController::~UsbHostController() { stop(); }

NTSTATUS UsbHostController::start() {
  PAGED_CODE();
  // A controller that is already running is refused.
  if (timerId_ != 0) return STATUS_INVALID_DEVICE_REQUEST;
  clock_ = &KiCurrentClock();
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  epoch_ = clock_->nowNanoseconds();
  nextFrame_ = 0;
  stopped_ = false;
  KeReleaseSpinLock(&lock_, oldLevel);
  // The first tick comes when frame 0 has ended, and then one tick every frame.
  timerId_ = clock_->startTimer(epoch_ + kFrameNanoseconds, kFrameNanoseconds, [this] { onFrameTick(); });
  return STATUS_SUCCESS;
}

void UsbHostController::stop() {
  // The timer is cancelled before draining, and stopped_ makes both ticks and submissions refuse
  // from now on.
  if (timerId_ != 0) clock_->cancelTimer(timerId_);
  timerId_ = 0;
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  stopped_ = true;
  // Every queued transfer completes as gone once the lock is released.
  for (Endpoint& endpoint : endpoints_) drainQueue(endpoint, Outcome::Gone, &done);
  KeReleaseSpinLock(&lock_, oldLevel);
  finishAll(&done);
}

void UsbHostController::suspend() {
  PAGED_CODE();
  // Nothing happens if the controller never started or is already suspended.
  if (timerId_ == 0 || suspended()) return;
  clock_->cancelTimer(timerId_);
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  // Submissions made while suspended take this as their current time.
  suspendedAt_ = clock_->nowNanoseconds();
  suspended_.store(true, std::memory_order_release);
  KeReleaseSpinLock(&lock_, oldLevel);
}

void UsbHostController::resume() {
  PAGED_CODE();
  if (!suspended()) return;
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  // The schedule and every queued transfer move by the time asleep, so that the bus's time goes
  // on from where it stood.
  const uint64_t asleep = clock_->nowNanoseconds() - suspendedAt_;
  // For example, suspending at 10 ms and resuming at 15 ms moves the epoch and every submittedAt
  // by 5 ms. Frame numbers and the lateness test in serveEndpoint are then unchanged.
  epoch_ += asleep;
  for (Endpoint& endpoint : endpoints_) {
    for (PLIST_ENTRY entry = endpoint.queue.Flink; entry != &endpoint.queue; entry = entry->Flink) {
      queued(irpAt(entry)).submittedAt += asleep;
    }
  }
  suspended_.store(false, std::memory_order_release);
  // The timer resumes at the end of the next frame still to be served.
  const uint64_t firstDue = frameStart(nextFrame_ + 1);
  KeReleaseSpinLock(&lock_, oldLevel);
  timerId_ = clock_->startTimer(firstDue, kFrameNanoseconds, [this] { onFrameTick(); });
}

UsbHostController::Endpoint* UsbHostController::openEndpoint(USBD_PIPE_HANDLE pipe) const {
  auto at = reinterpret_cast<uintptr_t>(pipe);
  auto first = reinterpret_cast<uintptr_t>(endpoints_.data());
  // A handle is accepted only if it points exactly at an element of endpoints_. Any other pointer
  // is rejected without being dereferenced.
  if (at < first || (at - first) % sizeof(Endpoint) != 0 || (at - first) / sizeof(Endpoint) >= kEndpoints)
    return nullptr;
  auto* endpoint = const_cast<Endpoint*>(&endpoints_[(at - first) / sizeof(Endpoint)]);
  return endpoint->open ? endpoint : nullptr;
}

void UsbHostController::openPipes(USBD_INTERFACE_INFORMATION& info) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  for (ULONG p = 0; p < info.NumberOfPipes; ++p) {
    USBD_PIPE_INFORMATION& pipe = info.Pipes[p];
    // The element is chosen by endpoint address, so the same address in a later interface takes
    // over the element.
    Endpoint& endpoint = endpoints_[endpointIndex(pipe.EndpointAddress)];
    // Transfers left on a reused endpoint are aborted.
    drainQueue(endpoint, Outcome::Aborted, &done);
    endpoint.open = true;
    endpoint.streaming = false;
    endpoint.address = pipe.EndpointAddress;
    endpoint.interfaceNumber = info.InterfaceNumber;
    endpoint.type = pipe.PipeType;
    endpoint.maxPacketSize = pipe.MaximumPacketSize;
    // The handle is the element's address, which openEndpoint checks later.
    pipe.PipeHandle = &endpoint;
  }
  KeReleaseSpinLock(&lock_, oldLevel);
  finishAll(&done);
}

template <class Match>
void UsbHostController::closeWhere(Match match) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  for (Endpoint& endpoint : endpoints_) {
    if (!endpoint.open || !match(endpoint)) continue;
    drainQueue(endpoint, Outcome::Aborted, &done);
    endpoint.open = false;
    endpoint.streaming = false;
  }
  KeReleaseSpinLock(&lock_, oldLevel);
  // IoCompleteRequest may run a completion routine that resubmits and takes lock_, so completions
  // run only after the release.
  finishAll(&done);
}

void UsbHostController::closePipes(UCHAR interfaceNumber) {
  closeWhere([interfaceNumber](const Endpoint& endpoint) { return endpoint.interfaceNumber == interfaceNumber; });
}

void UsbHostController::closeAllPipes() {
  closeWhere([](const Endpoint&) { return true; });
}

bool UsbHostController::pipeEndpoint(USBD_PIPE_HANDLE pipe, UCHAR* endpointAddress) const {
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  const Endpoint* endpoint = openEndpoint(pipe);
  if (endpoint) *endpointAddress = endpoint->address;
  KeReleaseSpinLock(&lock_, oldLevel);
  return endpoint != nullptr;
}

void UsbHostController::resetPipe(USBD_PIPE_HANDLE pipe) {
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  if (Endpoint* endpoint = openEndpoint(pipe)) endpoint->streaming = false;
  KeReleaseSpinLock(&lock_, oldLevel);
}

// The result is read before IoCompleteRequest, after which the IRP belongs to its owner again.
NTSTATUS UsbHostController::completeAtOnce(PIRP irp, USBD_STATUS status) {
  urbOf(irp)->UrbHeader.Status = status;
  irp->IoStatus.Status = ntStatusOfUsbd(status);
  irp->IoStatus.Information = 0;
  NTSTATUS result = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return result;
}

NTSTATUS UsbHostController::submitIsochronous(PIRP irp) {
  _URB_ISOCH_TRANSFER& transfer = urbOf(irp)->UrbIsochronousTransfer;
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  // Once stopped or gone, a transfer is completed at once as gone and never queued.
  if (stopped_ || gone_.load(std::memory_order_relaxed)) {
    KeReleaseSpinLock(&lock_, oldLevel);
    return completeAtOnce(irp, USBD_STATUS_DEVICE_GONE);
  }
  Endpoint* endpoint = openEndpoint(transfer.PipeHandle);
  if (!endpoint || endpoint->type != UsbdPipeTypeIsochronous) {
    KeReleaseSpinLock(&lock_, oldLevel);
    return completeAtOnce(irp, USBD_STATUS_INVALID_PIPE_HANDLE);
  }

  // While suspended, time stands still at the moment of suspension.
  const uint64_t now = suspended() ? suspendedAt_ : clock_->nowNanoseconds();
  uint64_t firstFrame;
  if (PIRP tail = IsListEmpty(&endpoint->queue) ? nullptr : irpAt(endpoint->queue.Blink)) {
    // The transfer continues right after the last transfer queued; for example, one starting at
    // frame 100 with 8 packets is followed at 108.
    firstFrame = queued(tail).firstFrame + urbOf(tail)->UrbIsochronousTransfer.NumberOfPackets;
  } else {
    // Ceiling division gives the first frame starting at or after now; for example, 2.3 frames
    // after the epoch gives 3. The result is never below nextFrame_.
    const uint64_t beginsAtOrAfterNow = (now - epoch_ + kFrameNanoseconds - 1) / kFrameNanoseconds;
    firstFrame = std::max(nextFrame_, beginsAtOrAfterNow);
  }
  new (irp->Tail.Overlay.DriverContext) QueuedTransfer{endpoint, now, firstFrame, 0, Outcome::Served, false};
  transfer.Hdr.Status = USBD_STATUS_PENDING;
  transfer.StartFrame = static_cast<ULONG>(firstFrame);
  transfer.ErrorCount = 0;
  for (ULONG i = 0; i < transfer.NumberOfPackets; ++i) {
    transfer.IsoPacket[i].Status = USBD_STATUS_PENDING;
    // IN lengths start at 0, so a packet that is never served reports no data.
    if (USB_ENDPOINT_DIRECTION_IN(endpoint->address)) transfer.IsoPacket[i].Length = 0;
  }

  // Pending before it is visible to the frame path, which may complete it on another thread.
  IoMarkIrpPending(irp);
  InsertTailList(&endpoint->queue, &irp->Tail.Overlay.ListEntry);
  // A streaming endpoint counts frames that have no transfer due as dropped packets.
  endpoint->streaming = true;
  IoSetCancelRoutine(irp, cancelQueuedTransfer);
  // Cancelled before the routine was set: IoCancelIrp found none, so the cancellation is ours.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    endpoint->streaming = false;
    queued(irp).outcome = Outcome::Cancelled;
    KeReleaseSpinLock(&lock_, oldLevel);
    finish(irp);
    return STATUS_PENDING;
  }
  KeReleaseSpinLock(&lock_, oldLevel);
  return STATUS_PENDING;
}

void UsbHostController::cancelQueuedTransfer(PDEVICE_OBJECT, PIRP irp) {
  // The cancel spin lock is released before lock_ is taken, so the two are never held together.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  QueuedTransfer& transfer = queued(irp);
  UsbHostController& self = *transfer.endpoint->controller;
  KIRQL oldLevel;
  KeAcquireSpinLock(&self.lock_, &oldLevel);
  // A detached IRP is already off its queue; removing it a second time would corrupt the list.
  if (!transfer.detached) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    transfer.endpoint->streaming = false;
  }
  transfer.outcome = Outcome::Cancelled;
  KeReleaseSpinLock(&self.lock_, oldLevel);
  self.finish(irp);
}

void UsbHostController::onFrameTick() {
  uint32_t delayed = delayedTicks_.load();
  // The next ticks are used up one per call, atomically, each doing nothing; the first undelayed
  // tick then serves every frame that has ended.
  while (delayed > 0 && !delayedTicks_.compare_exchange_weak(delayed, delayed - 1)) {
  }
  if (delayed > 0) return;
  // Every frame that has ended is served, so a tick that runs late catches up in order.
  const uint64_t now = clock_->nowNanoseconds();
  while (serveNextFrame(now)) {
  }
}

bool UsbHostController::serveNextFrame(uint64_t now) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  // The AtDpcLevel variant expects the caller to be at DISPATCH_LEVEL already.
  KeAcquireSpinLockAtDpcLevel(&lock_);
  const uint64_t frame = nextFrame_;
  // A frame is due once its end, which is the start of the following frame, has passed.
  const bool due = !stopped_ && frameStart(frame + 1) <= now;
  if (due) {
    for (Endpoint& endpoint : endpoints_) {
      if (endpoint.open && endpoint.type == UsbdPipeTypeIsochronous) serveEndpoint(endpoint, frame, &done);
    }
    nextFrame_ = frame + 1;
    framesServed_.fetch_add(1, std::memory_order_relaxed);
    // If the device was lost during this frame, everything queued fails as gone at the end of the
    // frame.
    if (gone_.load(std::memory_order_relaxed)) {
      for (Endpoint& endpoint : endpoints_) drainQueue(endpoint, Outcome::Gone, &done);
    }
  }
  KeReleaseSpinLockFromDpcLevel(&lock_);
  // The frame's completions run before the next frame is served: a resubmission from a completion
  // routine is scheduled against the frames as they stand after this one.
  finishAll(&done);
  return due;
}

void UsbHostController::dropPacket(Endpoint& endpoint) {
  ++endpoint.missedFrames;
  if (!USB_ENDPOINT_DIRECTION_IN(endpoint.address)) {
    // An OUT endpoint has the missing packet reported to the device.
    device_.isoOutMissed(endpoint.address);
    return;
  }
  // An IN packet is read into the scratch buffer and discarded; the length is capped at that
  // buffer's size.
  const uint32_t capacity = std::min<uint32_t>(endpoint.maxPacketSize, sizeof dropped_);
  if (device_.isoIn(endpoint.address, dropped_, capacity).status == USBD_STATUS_DEVICE_GONE) gone_.store(true);
}

void UsbHostController::serveEndpoint(Endpoint& endpoint, uint64_t frame, PLIST_ENTRY done) {
  PIRP irp = headOf(&endpoint.queue);
  // A head transfer whose next packet is not yet due counts as an empty frame.
  if (irp == nullptr || queued(irp).firstFrame + queued(irp).packetsServed > frame) {
    if (endpoint.streaming) dropPacket(endpoint);
    return;
  }

  QueuedTransfer& transfer = queued(irp);
  _URB_ISOCH_TRANSFER& urb = urbOf(irp)->UrbIsochronousTransfer;
  const ULONG index = transfer.packetsServed++;
  USBD_ISO_PACKET_DESCRIPTOR& packet = urb.IsoPacket[index];
  // A transfer submitted after this frame began arrived late, so this packet is lost and counts as
  // dropped.
  if (transfer.submittedAt > frameStart(frame)) {
    packet.Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    dropPacket(endpoint);
  } else {
    auto* data = static_cast<uint8_t*>(urb.TransferBuffer) + packet.Offset;
    const ULONG length = isochronousPacketLength(urb, index);
    if (USB_ENDPOINT_DIRECTION_IN(endpoint.address)) {
      UsbPacketResult result = device_.isoIn(endpoint.address, data, length);
      packet.Status = result.status;
      packet.Length = result.length;
    } else {
      packet.Status = device_.isoOut(endpoint.address, data, length);
    }
    if (packet.Status == USBD_STATUS_DEVICE_GONE) gone_.store(true);
  }
  // A transfer that met the device gone stays queued for the end of the frame, which fails
  // everything queued alike.
  if (transfer.packetsServed == urb.NumberOfPackets && !gone_.load(std::memory_order_relaxed))
    takeTransfer(irp, Outcome::Served, done);
}

void UsbHostController::takeTransfer(PIRP irp, Outcome outcome, PLIST_ENTRY done) {
  QueuedTransfer& transfer = queued(irp);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  // A null routine means IoCancelIrp claimed the IRP. The cancel routine will complete it, and it
  // must not remove it again.
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
    transfer.detached = true;
    return;
  }
  transfer.outcome = outcome;
  InsertTailList(done, &irp->Tail.Overlay.ListEntry);
}

void UsbHostController::drainQueue(Endpoint& endpoint, Outcome outcome, PLIST_ENTRY done) {
  // streaming is cleared only when something was queued.
  if (!IsListEmpty(&endpoint.queue)) endpoint.streaming = false;
  while (PIRP irp = headOf(&endpoint.queue)) takeTransfer(irp, outcome, done);
}

void UsbHostController::finishAll(PLIST_ENTRY done) {
  while (!IsListEmpty(done)) finish(irpAt(RemoveHeadList(done)));
}

void UsbHostController::finish(PIRP irp) {
  const QueuedTransfer transfer = queued(irp);
  _URB_ISOCH_TRANSFER& urb = urbOf(irp)->UrbIsochronousTransfer;
  ULONG errors = 0;
  for (ULONG i = 0; i < urb.NumberOfPackets; ++i) {
    USBD_ISO_PACKET_DESCRIPTOR& packet = urb.IsoPacket[i];
    // Packets never served are marked as not accessed and count as errors.
    if (i >= transfer.packetsServed) packet.Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    if (USBD_ERROR(packet.Status)) ++errors;
  }
  urb.ErrorCount = errors;

  USBD_STATUS status = USBD_STATUS_SUCCESS;
  switch (transfer.outcome) {
    case Outcome::Served:
      // A transfer that ran but failed every packet fails as a whole; for example, 8 errors out of
      // 8 packets.
      if (errors == urb.NumberOfPackets) status = USBD_STATUS_ISOCH_REQUEST_FAILED;
      transfersCompleted_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Outcome::Cancelled:
    case Outcome::Aborted:
      status = USBD_STATUS_CANCELED;
      transfersCancelled_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Outcome::Gone:
      status = USBD_STATUS_DEVICE_GONE;
      break;
  }
  completeAtOnce(irp, status);
}

void UsbHostController::disconnect() {
  // gone_ is set before the lock is taken, so ticks and submissions see it even during the drain.
  gone_.store(true);
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  for (Endpoint& endpoint : endpoints_) drainQueue(endpoint, Outcome::Gone, &done);
  KeReleaseSpinLock(&lock_, oldLevel);
  finishAll(&done);
}

UsbControllerCounters UsbHostController::counters() const {
  return {framesServed_.load(std::memory_order_relaxed), transfersCompleted_.load(std::memory_order_relaxed),
          transfersCancelled_.load(std::memory_order_relaxed)};
}

uint64_t UsbHostController::missedFrames(UCHAR endpointAddress) const {
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  const uint64_t missed = endpoints_[endpointIndex(endpointAddress)].missedFrames;
  KeReleaseSpinLock(&lock_, oldLevel);
  return missed;
}

uint64_t UsbHostController::currentFrame() const {
  KIRQL oldLevel;
  KeAcquireSpinLock(&lock_, &oldLevel);
  // nextFrame_ is the number of the next frame to serve, counted from the epoch.
  const uint64_t frame = nextFrame_;
  KeReleaseSpinLock(&lock_, oldLevel);
  return frame;
}

// The next `ticks` timer ticks do nothing; the tick after them catches up on every frame that has
// ended.
void UsbHostController::delayFrameService(uint32_t ticks) { delayedTicks_.fetch_add(ticks); }
