#pragma once
// The device on the bus's one port, as the bus driver and the host controller talk to it: control
// transfers on the default pipe and one isochronous packet per endpoint and frame. The machine's
// virtual device answers these; UsbFunctionOf adapts any class with the same three members, so
// the USB stand-in does not depend on the machine.

#include <cstdint>

#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usbd_status.h"

struct UsbPacketResult {
  USBD_STATUS status;
  uint32_t length;  // bytes moved
};

class UsbFunction {
 public:
  virtual ~UsbFunction() = default;

  // Bus driver, passive level, one request at a time. `data` holds setup.wLength bytes, read for
  // host-to-device requests and written for device-to-host ones. USBD_STATUS_STALL_PID for a
  // refused request, USBD_STATUS_DEVICE_GONE once the device has left.
  virtual UsbPacketResult controlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* data) = 0;
  // Host controller's thread, dispatch level, once per frame and IN endpoint: the packet of this
  // frame, at most `capacity` bytes into `buffer`.
  virtual UsbPacketResult isoIn(UCHAR endpoint, void* buffer, uint32_t capacity) = 0;
  // Host controller's thread, dispatch level, once per frame and OUT endpoint that has data.
  virtual USBD_STATUS isoOut(UCHAR endpoint, const void* bytes, uint32_t length) = 0;
  // Host controller's thread, dispatch level, once per frame and OUT endpoint that had no packet
  // queued in time: the device's DAC runs on regardless.
  virtual void isoOutMissed(UCHAR endpoint) = 0;
};

template <class Device>
class UsbFunctionOf final : public UsbFunction {
 public:
  explicit UsbFunctionOf(Device& device) : device_(device) {}

  UsbPacketResult controlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* data) override {
    auto result = device_.controlTransfer(setup, data);
    return {result.status, result.length};
  }
  UsbPacketResult isoIn(UCHAR endpoint, void* buffer, uint32_t capacity) override {
    auto result = device_.isoIn(endpoint, buffer, capacity);
    return {result.status, result.length};
  }
  USBD_STATUS isoOut(UCHAR endpoint, const void* bytes, uint32_t length) override {
    return device_.isoOut(endpoint, bytes, length);
  }
  void isoOutMissed(UCHAR endpoint) override { device_.isoOutMissed(endpoint); }

 private:
  Device& device_;
};
