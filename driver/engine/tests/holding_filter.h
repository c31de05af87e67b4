#pragma once
// A filter device between the engine and the bus that can keep a transfer: it takes the next
// isochronous IN transfer and never passes it on nor lets it be cancelled, as a stack that lost a
// request would, until the test lets it go: completed as cancelled, or passed down late to the bus
// (which then serves or refuses it) after the filter wrote over its buffer, as a late controller
// would. It can also refuse IN transfers at once, as a stack out of resources does. Everything
// else goes down unchanged; the filter notes each transfer that goes down into the buffer of one
// it holds.

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/kernel/io.h"

class HoldingFilter {
 public:
  static constexpr uint8_t kLateWrite = 0xE7;  // what a held transfer's buffer gets on its way down

  // Passive level. Attaches a new device on top of the stack that contains `lower`.
  explicit HoldingFilter(PDEVICE_OBJECT lower);
  // Releases what it still holds, then detaches and deletes its device.
  ~HoldingFilter();
  HoldingFilter(const HoldingFilter&) = delete;
  HoldingFilter& operator=(const HoldingFilter&) = delete;

  PDEVICE_OBJECT device() const { return device_; }
  void HoldNextCaptureTransfer() { holdNext_ = true; }
  // The next `count` capture transfers fail at once with STATUS_INSUFFICIENT_RESOURCES.
  void RefuseCaptureTransfers(uint32_t count) { refuse_ = count; }
  size_t held() const { return held_.size(); }
  // Completes every held transfer as a cancelled one (STATUS_CANCELLED, USBD_STATUS_CANCELED).
  void ReleaseHeld();
  // Fills each held transfer's buffer with kLateWrite and passes it down to the bus.
  void PassHeldDown();
  // Transfers that went down into a buffer a held transfer still had.
  uint32_t sharedBuffers() const { return sharedBuffers_; }
  // Capture transfers passed down to the bus so far.
  uint32_t capturePassed() const { return capturePassed_.load(); }

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
  NTSTATUS Pass(PIRP irp);
  std::vector<PIRP> TakeHeld();

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  PDEVICE_OBJECT below_ = nullptr;
  bool holdNext_ = false;
  uint32_t refuse_ = 0;
  std::vector<PIRP> held_;
  uint32_t sharedBuffers_ = 0;
  std::atomic<uint32_t> capturePassed_{0};
};
