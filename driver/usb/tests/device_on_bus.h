#pragma once
// The virtual device on a started bus, on virtual time, for the driver's tests. The device's own
// headers stay in device_on_bus.cpp and in the tests that talk to the device directly, so a test
// of the driver sees the device only through this class.

#include <memory>
#include <string>
#include <vector>

#include "machine/device/descriptor_set.h"
#include "platform/kernel/io.h"

class VirtualUsbAudioDevice;

class DeviceOnBus {
 public:
  explicit DeviceOnBus(const DescriptorSetOptions& options);
  ~DeviceOnBus();

  VirtualUsbAudioDevice& device();
  PDEVICE_OBJECT pdo() const;

  // What the device saw on its default pipe, one line per request:
  // "bmRequestType bRequest wValue wIndex wLength", then " : " and the data bytes of
  // host-to-device requests.
  std::vector<std::string> requests() const;
  void clearRequests();
  UCHAR alternateSetting(UCHAR interfaceNumber) const;
  uint32_t sampleRate(UCHAR endpoint) const;
  void failSetInterface(unsigned count);
  void failClassRequests(unsigned count);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};
