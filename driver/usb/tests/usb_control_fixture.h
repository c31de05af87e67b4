#pragma once
// A UsbControl on the virtual device's bus, with the pool checked for leaks after each test.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/usb/tests/device_on_bus.h"
#include "driver/usb/usb_control.h"
#include "driver/usb/usb_device_layout.h"
#include "platform/kernel/tests/pool_checked_test.h"

using Requests = std::vector<std::string>;

class UsbControlTest : public PoolCheckedTest {
 protected:
  explicit UsbControlTest(DescriptorSetOptions options = {}) : options_(options) {}
  void SetUp() override {
    PoolCheckedTest::SetUp();
    bus = std::make_unique<DeviceOnBus>(options_);
    control = std::make_unique<UsbControl>(bus->pdo());
  }
  void TearDown() override {
    control.reset();
    bus.reset();
    PoolCheckedTest::TearDown();
  }

  VirtualUsbAudioDevice& device() { return bus->device(); }
  Requests requests() const { return bus->requests(); }

  // Descriptors read and both streaming interfaces at their 24-bit alternates.
  void StartStreamingInterfaces() {
    ASSERT_EQ(control->ReadDescriptors(), STATUS_SUCCESS);
    ASSERT_EQ(control->SelectInterface(kPlaybackStreamingInterface, 2), STATUS_SUCCESS);
    ASSERT_EQ(control->SelectInterface(kCaptureStreamingInterface, 2), STATUS_SUCCESS);
  }
  std::vector<UCHAR> PipeAddresses() const {
    std::vector<UCHAR> addresses;
    const UsbDescriptorState& d = control->descriptors();
    for (ULONG i = 0; i < d.pipeCount; ++i) addresses.push_back(d.pipes[i]->EndpointAddress);
    return addresses;
  }

  std::unique_ptr<DeviceOnBus> bus;
  std::unique_ptr<UsbControl> control;

 private:
  DescriptorSetOptions options_;
};

// GET_DESCRIPTOR of `type` and `index` for `length` bytes, as DeviceOnBus::requests() shows it.
inline std::string Read(UCHAR type, UCHAR index, size_t length) {
  char text[32];
  std::snprintf(text, sizeof text, "80 06 %02X%02X 0000 %zu", type, index, length);
  return text;
}
