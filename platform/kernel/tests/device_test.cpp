/*
 * Tests device and driver objects: the state of a newly created device, how attaching stacks
 * devices and sizes their stacks, deletion deferred while a reference is held, the default
 * dispatch for a major the driver does not handle, and the bug check for deleting a device that is
 * still part of a stack.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "platform/kernel/io.h"
#include "platform/kernel/object.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

class DeviceTest : public PoolCheckedTest {};

TEST_F(DeviceTest, NewDeviceIsInitialisingWithAZeroedExtensionAndItsName) {
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(KiCreateDriverObject(u"Pellox_USBDRV", &driver), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / 2), u"\\Driver\\Pellox_USBDRV");
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Test0");
  PDEVICE_OBJECT device = nullptr;

  ASSERT_EQ(IoCreateDevice(driver, 5000, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, 0, &device), STATUS_SUCCESS);

  EXPECT_EQ(device->DriverObject, driver);
  EXPECT_EQ(driver->DeviceObject, device);
  // A new device carries only DO_DEVICE_INITIALIZING; DeviceStack clears it after attaching.
  EXPECT_EQ(device->Flags, DO_DEVICE_INITIALIZING);
  // A device with nothing beneath it needs one stack location.
  EXPECT_EQ(device->StackSize, 1);
  EXPECT_EQ(device->Characteristics, FILE_DEVICE_SECURE_OPEN);
  const auto* extension = static_cast<const unsigned char*>(device->DeviceExtension);
  EXPECT_EQ(std::count(extension, extension + 5000, 0), 5000) << "pool is not zeroed; the extension must be";
  EXPECT_EQ(std::u16string(device->deviceName.Buffer, device->deviceName.Length / 2), u"\\Device\\Test0");
  EXPECT_TRUE(KiIsDeviceObject(device));

  IoDeleteDevice(device);
  // With no reference left, deletion frees the object at once and unlinks it from its driver.
  EXPECT_FALSE(KiIsDeviceObject(device));
  EXPECT_EQ(driver->DeviceObject, nullptr);
  KiDeleteDriverObject(driver);
}

TEST_F(DeviceTest, AttachingStacksDevicesAndSizesTheirStacks) {
  DeviceStack stack(3);

  // Each attached device's StackSize is one more than the device it sits on, so the sizes are 1, 2
  // and 3.
  for (int index = 0; index < 3; ++index) EXPECT_EQ(stack.device(index)->StackSize, index + 1);
  EXPECT_EQ(stack.device(0)->AttachedDevice, stack.device(1));
  EXPECT_EQ(stack.device(2)->attachedTo, stack.device(1));
  EXPECT_EQ(IoGetAttachedDevice(stack.device(0)), stack.top());

  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(stack.device(0));
  EXPECT_EQ(top, stack.top());
  // Two references: the one from creation and the one this call took, which is dropped just below.
  EXPECT_EQ(top->ReferenceCount, 2);
  ObDereferenceObject(top);
}

TEST_F(DeviceTest, ReferencedDeviceOutlivesItsDeletion) {
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(KiCreateDriverObject(u"Test", &driver), STATUS_SUCCESS);
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &device), STATUS_SUCCESS);
  // The extra reference keeps the object alive through IoDeleteDevice, which only marks it
  // delete-pending.
  ObReferenceObject(device);

  IoDeleteDevice(device);
  EXPECT_TRUE(KiIsDeviceObject(device));
  EXPECT_TRUE(device->deletePending);
  // Dropping that last reference returns 0 and frees the object.
  EXPECT_EQ(ObDereferenceObject(device), 0);
  EXPECT_FALSE(KiIsDeviceObject(device));
  KiDeleteDriverObject(driver);
}

TEST_F(DeviceTest, DefaultDispatchRefusesTheRequest) {
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(KiCreateDriverObject(u"Test", &driver), STATUS_SUCCESS);
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &device), STATUS_SUCCESS);
  PIRP irp = IoAllocateIrp(1, 0);
  // The major is written to the next location because IoCallDriver moves the IRP on to it before
  // calling the driver.
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;

  // The driver set no MajorFunction entries, so the default dispatch refuses the request and
  // completes the IRP with the same status.
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);

  IoFreeIrp(irp);
  IoDeleteDevice(device);
  KiDeleteDriverObject(driver);
}

TEST_F(DeviceTest, DeletingADeviceStillInAStackIsABugCheck) {
  // Deleting the top device, which is still attached to the one below it, and deleting the bottom
  // device, which still has a device attached above it, are both bug checks.
  EXPECT_DEATH(
      {
        DeviceStack stack(2);
        IoDeleteDevice(stack.device(1));
      },
      "INVALID_IO_REQUEST");
  EXPECT_DEATH(
      {
        DeviceStack stack(2);
        IoDeleteDevice(stack.device(0));
      },
      "INVALID_IO_REQUEST");
}

}  // namespace
