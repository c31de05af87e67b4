#pragma once
// Test helper: one driver with devices stacked on one another (index 0 at the bottom). Every
// request a device receives goes to `dispatch`, which the test sets, with the device's index.

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/io.h"

class DeviceStack {
 public:
  using Dispatch = std::function<NTSTATUS(int index, PDEVICE_OBJECT device, PIRP irp)>;

  explicit DeviceStack(int depth) {
    EXPECT_EQ(KiCreateDriverObject(u"TestStack", &driver_), STATUS_SUCCESS);
    for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) driver_->MajorFunction[major] = route;
    for (int index = 0; index < depth; ++index) {
      PDEVICE_OBJECT device = nullptr;
      EXPECT_EQ(IoCreateDevice(driver_, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &device), STATUS_SUCCESS);
      *static_cast<Extension*>(device->DeviceExtension) = Extension{this, index};
      if (!devices_.empty()) IoAttachDeviceToDeviceStack(device, devices_.back());
      device->Flags &= ~DO_DEVICE_INITIALIZING;
      devices_.push_back(device);
    }
  }

  ~DeviceStack() {
    for (auto device = devices_.rbegin(); device != devices_.rend(); ++device) {
      if ((*device)->attachedTo != nullptr) IoDetachDevice((*device)->attachedTo);
      IoDeleteDevice(*device);
    }
    KiDeleteDriverObject(driver_);
  }

  DeviceStack(const DeviceStack&) = delete;
  DeviceStack& operator=(const DeviceStack&) = delete;

  PDEVICE_OBJECT device(int index) const { return devices_[static_cast<size_t>(index)]; }
  PDEVICE_OBJECT top() const { return devices_.back(); }
  PDRIVER_OBJECT driver() const { return driver_; }

  // The index of a device of this stack (-1 for null).
  int indexOf(PDEVICE_OBJECT device) const {
    return device == nullptr ? -1 : static_cast<Extension*>(device->DeviceExtension)->index;
  }

  // Builds an IRP for the whole stack whose first location is set up by the test.
  PIRP allocateIrp(UCHAR major) const {
    PIRP irp = IoAllocateIrp(top()->StackSize, 0);
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    return irp;
  }

  Dispatch dispatch;

 private:
  struct Extension {
    DeviceStack* stack;
    int index;
  };

  static NTSTATUS route(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<Extension*>(device->DeviceExtension);
    return extension->stack->dispatch(extension->index, device, irp);
  }

  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> devices_;
};
