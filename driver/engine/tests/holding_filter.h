#pragma once
// A filter device between the engine and the bus that can keep a transfer: it takes the next
// isochronous IN transfer and never passes it on nor lets it be cancelled, as a stack that lost a
// request would, until the test releases it. Everything else goes down unchanged.

#include <vector>

#include "platform/kernel/io.h"

class HoldingFilter {
 public:
  // Passive level. Attaches a new device on top of the stack that contains `lower`.
  explicit HoldingFilter(PDEVICE_OBJECT lower);
  // Releases what it still holds, then detaches and deletes its device.
  ~HoldingFilter();
  HoldingFilter(const HoldingFilter&) = delete;
  HoldingFilter& operator=(const HoldingFilter&) = delete;

  PDEVICE_OBJECT device() const { return device_; }
  void HoldNextCaptureTransfer() { holdNext_ = true; }
  size_t held() const { return held_.size(); }
  // Completes every held transfer as a cancelled one (STATUS_CANCELLED, USBD_STATUS_CANCELED).
  void ReleaseHeld();

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
  NTSTATUS Pass(PIRP irp);

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  PDEVICE_OBJECT below_ = nullptr;
  bool holdNext_ = false;
  std::vector<PIRP> held_;
};
