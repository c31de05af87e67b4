/*
 * Forwards the filter device's internal device control requests through Pass, which either
 * completes a capture transfer at once as refused, keeps it in held_ and returns pending, or skips
 * its own stack location and sends it to the device below. Held requests leave only through
 * TakeHeld: ReleaseHeld completes them as cancelled, and PassHeldDown overwrites their buffers and
 * forwards them late. Before any of this, each isochronous request is compared with the held ones
 * by buffer address. The destructor releases what is held before it detaches, so no request stays
 * queued on a deleted device.
 */
#include "driver/engine/tests/holding_filter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/usb/urb.h"

namespace {

// The current stack location is the filter's own, both in Pass and for a held request, because a
// held request's location is never skipped.
URB* UrbOf(PIRP irp) { return static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1); }

bool IsIsochronous(const URB* urb) { return urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER; }

}  // namespace

HoldingFilter::HoldingFilter(PDEVICE_OBJECT lower) {
  EXPECT_EQ(KiCreateDriverObject(u"HoldingFilter", &driver_), STATUS_SUCCESS);
  driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
  EXPECT_EQ(IoCreateDevice(driver_, sizeof(HoldingFilter*), nullptr, FILE_DEVICE_SOUND, 0, 0, &device_), STATUS_SUCCESS);
  *static_cast<HoldingFilter**>(device_->DeviceExtension) = this;
  below_ = IoAttachDeviceToDeviceStack(device_, lower);
  device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

HoldingFilter::~HoldingFilter() {
  // Completing held requests first means none is still pending on the device when it is detached
  // and deleted below.
  ReleaseHeld();
  IoDetachDevice(below_);
  IoDeleteDevice(device_);
  KiDeleteDriverObject(driver_);
}

std::vector<PIRP> HoldingFilter::TakeHeld() {
  std::vector<PIRP> held;
  // Swapping empties held_ before the caller completes or forwards anything, so a request that
  // reaches Pass during that loop lands in a fresh held_ and not in the vector being walked.
  held.swap(held_);
  return held;
}

void HoldingFilter::ReleaseHeld() {
  for (PIRP irp : TakeHeld()) {
    // The URB status and the IRP status are both set, so the completion routine sees the same
    // cancellation whichever one it reads.
    UrbOf(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

void HoldingFilter::PassHeldDown() {
  for (PIRP irp : TakeHeld()) {
    const _URB_ISOCH_TRANSFER& transfer = UrbOf(irp)->UrbIsochronousTransfer;
    // Every byte of the buffer gets kLateWrite before the bus sees the request; a reader can then
    // spot this late write in whatever later uses the buffer.
    std::memset(transfer.TransferBuffer, kLateWrite, transfer.TransferBufferLength);
    // With the filter's location skipped, the bus completes the request straight into the engine's
    // completion routine.
    IoSkipCurrentIrpStackLocation(irp);
    IoCallDriver(below_, irp);
  }
}

NTSTATUS HoldingFilter::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  return (*static_cast<HoldingFilter**>(device->DeviceExtension))->Pass(irp);
}

NTSTATUS HoldingFilter::Pass(PIRP irp) {
  URB* urb = UrbOf(irp);
  if (IsIsochronous(urb)) {
    for (PIRP held : held_) {
      // Only buffer addresses are compared, and each matching held request adds one, so a transfer
      // into a held request's buffer counts once for each such request.
      if (UrbOf(held)->UrbIsochronousTransfer.TransferBuffer == urb->UrbIsochronousTransfer.TransferBuffer) {
        ++sharedBuffers_;
      }
    }
  }
  const bool captureTransfer =
      IsIsochronous(urb) && (urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  // Refusal is checked before holding: while both are armed, a capture transfer is refused and
  // holdNext_ stays set for a later one.
  if (refuse_ != 0 && captureTransfer) {
    --refuse_;
    urb->UrbHeader.Status = USBD_STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (holdNext_ && captureTransfer) {
    holdNext_ = false;
    // Marking the request pending is required before STATUS_PENDING is returned; it completes
    // later, from ReleaseHeld or PassHeldDown.
    IoMarkIrpPending(irp);
    held_.push_back(irp);
    return STATUS_PENDING;
  }
  // Counted before it goes down, so another thread that reads capturePassed sees the transfer as
  // soon as it has been forwarded.
  if (captureTransfer) ++capturePassed_;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(below_, irp);
}
