#include "driver/engine/tests/holding_filter.h"

#include <gtest/gtest.h>

#include "platform/usb/urb.h"

HoldingFilter::HoldingFilter(PDEVICE_OBJECT lower) {
  EXPECT_EQ(KiCreateDriverObject(u"HoldingFilter", &driver_), STATUS_SUCCESS);
  driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
  EXPECT_EQ(IoCreateDevice(driver_, sizeof(HoldingFilter*), nullptr, FILE_DEVICE_SOUND, 0, 0, &device_), STATUS_SUCCESS);
  *static_cast<HoldingFilter**>(device_->DeviceExtension) = this;
  below_ = IoAttachDeviceToDeviceStack(device_, lower);
  device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

HoldingFilter::~HoldingFilter() {
  ReleaseHeld();
  IoDetachDevice(below_);
  IoDeleteDevice(device_);
  KiDeleteDriverObject(driver_);
}

void HoldingFilter::ReleaseHeld() {
  std::vector<PIRP> held;
  held.swap(held_);
  for (PIRP irp : held) {
    auto* urb = static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

NTSTATUS HoldingFilter::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  return (*static_cast<HoldingFilter**>(device->DeviceExtension))->Pass(irp);
}

NTSTATUS HoldingFilter::Pass(PIRP irp) {
  auto* urb = static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  const bool captureTransfer = urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER &&
                               (urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  if (holdNext_ && captureTransfer) {
    holdNext_ = false;
    IoMarkIrpPending(irp);
    held_.push_back(irp);
    return STATUS_PENDING;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(below_, irp);
}
