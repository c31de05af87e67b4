/*
 * Assembles the driver tests' device: a virtual clock installed as the kernel clock, the virtual
 * audio device, a USB function port around it, and a bus on that port. All of these live together
 * in Parts, and the bus is started by the constructor. The remaining members either read the
 * device's state, or arm device refusals for tests to trigger, or render the device's default-pipe
 * log as text lines.
 */
#include "driver/usb/tests/device_on_bus.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "machine/device/virtual_usb_audio_device.h"
#include "platform/kernel/virtual_clock.h"
#include "platform/usb/usb_bus.h"

// Members are built in declaration order and destroyed in reverse. The clock scope is therefore in
// force before the device and bus exist and until after they are gone, and the bus is destroyed
// before the port and device it refers to.
struct DeviceOnBus::Parts {
  explicit Parts(const DescriptorSetOptions& options) : device(options) {}
  VirtualClock clock;
  KernelClockScope useClock{clock};
  VirtualUsbAudioDevice device;
  UsbFunctionOf<VirtualUsbAudioDevice> port{device};
  UsbBus bus{port};
};

DeviceOnBus::DeviceOnBus(const DescriptorSetOptions& options) : parts_(std::make_unique<Parts>(options)) {
  // EXPECT rather than ASSERT, because a constructor cannot return early. A failed start is
  // reported but the object is still built.
  EXPECT_EQ(parts_->bus.start(), STATUS_SUCCESS);
}

DeviceOnBus::~DeviceOnBus() = default;

VirtualUsbAudioDevice& DeviceOnBus::device() { return parts_->device; }

PDEVICE_OBJECT DeviceOnBus::pdo() const { return parts_->bus.physicalDeviceObject(); }

std::vector<std::string> DeviceOnBus::requests() const {
  std::vector<std::string> lines;
  for (const ControlTransferRecord& record : parts_->device.controlLog()) {
    const USB_DEFAULT_PIPE_SETUP_PACKET& s = record.setup;
    char text[64];
    // For example, a device descriptor read shows as "80 06 0100 0000 18".
    std::snprintf(text, sizeof text, "%02X %02X %04X %04X %u", s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
    std::string line = text;
    if (!(s.bmRequestType & USB_REQUEST_DEVICE_TO_HOST) && !record.data.empty()) {
      line += " :";
      for (uint8_t byte : record.data) {
        std::snprintf(text, sizeof text, " %02X", byte);
        line += text;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

void DeviceOnBus::clearRequests() { parts_->device.clearControlLog(); }

UCHAR DeviceOnBus::alternateSetting(UCHAR interfaceNumber) const { return parts_->device.alternateSetting(interfaceNumber); }

void DeviceOnBus::failSetInterface(unsigned count) { parts_->device.failSetInterface(count); }

uint32_t DeviceOnBus::sampleRate(UCHAR endpoint) const { return parts_->device.sampleRate(endpoint); }

void DeviceOnBus::failClassRequests(unsigned count) { parts_->device.failClassRequests(count); }
