/*
 * Function driver for the child device. addDevice attaches a function device above each PDO it is
 * given and registers an interface of kTestChildInterface on that PDO. A start is forwarded down
 * and waited on, and the interface is enabled only if the lower device succeeded. A removal
 * disables and frees the interface, passes the request down, then detaches and deletes the device.
 * Other PnP and power requests go down the stack, with device power states recorded first, and
 * create, cleanup and close succeed locally.
 */
#include "platform/kernel/tests/test_drivers/child_function_driver.h"

#include "platform/kernel/device_interface.h"
#include "platform/kernel/power_manager.h"
#include "platform/kernel/tests/test_drivers/test_driver_support.h"

namespace {

using namespace test_driver;

// Stored in the device extension, which IoCreateDevice sizes to this struct; link owns the
// interface name from IoRegisterDeviceInterface until removal frees it.
struct Extension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  UNICODE_STRING link;
};

Extension& extensionOf(PDEVICE_OBJECT device) { return *static_cast<Extension*>(device->DeviceExtension); }

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  tracePnp("child", irp);
  Extension& extension = extensionOf(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      const NTSTATUS status = forwardAndWait(extension.lower, irp);
      if (NT_SUCCESS(status)) IoSetDeviceInterfaceState(&extension.link, TRUE_B);
      return complete(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
      // The interface is disabled and its name freed before the device is deleted, because the
      // extension holding link goes away with the device.
      IoSetDeviceInterfaceState(&extension.link, 0);
      RtlFreeUnicodeString(&extension.link);
      const NTSTATUS status = passDownWithStatus(extension.lower, irp, STATUS_SUCCESS);
      // Detaching comes after the request has been passed down, and deletion comes last, so the
      // extension must not be touched after this point.
      IoDetachDevice(extension.lower);
      IoDeleteDevice(extension.self);
      return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return passDownWithStatus(extension.lower, irp, STATUS_SUCCESS);
    default:
      return passDown(extension.lower, irp);
  }
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  tracePower("child", irp);
  Extension& extension = extensionOf(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->MinorFunction == IRP_MN_SET_POWER && location->Parameters.Power.Type == DevicePowerState) {
    PoSetPowerState(extension.self, DevicePowerState, location->Parameters.Power.State);
  }
  // The next power request is let through before this stack location is handed to the lower
  // driver.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(extension.lower, irp);
}

NTSTATUS dispatchFile(PDEVICE_OBJECT, PIRP irp) {
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  trace("child", major == IRP_MJ_CREATE ? "CREATE" : major == IRP_MJ_CLOSE ? "CLOSE" : "CLEANUP");
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS addDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) {
  trace("childdriver", "ADD");
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driverObject, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, 0, &device);
  if (!NT_SUCCESS(status)) return status;
  Extension& extension = extensionOf(device);
  // Starting from an empty link lets the failure path below free it whether or not registration
  // filled it in.
  extension = Extension{device, nullptr, {}};
  status = IoRegisterDeviceInterface(pdo, &kTestChildInterface, nullptr, &extension.link);
  if (NT_SUCCESS(status)) {
    extension.lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (extension.lower == nullptr) status = STATUS_DEVICE_REMOVED;
  }
  if (!NT_SUCCESS(status)) {
    RtlFreeUnicodeString(&extension.link);
    IoDeleteDevice(device);
    return status;
  }
  device->Flags |= DO_POWER_PAGABLE;
  // Clearing this flag last means requests reach the device only once its extension is complete
  // and it is attached.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void unload(PDRIVER_OBJECT) { trace("childdriver", "UNLOAD"); }

}  // namespace

NTSTATUS TestChildDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
  trace("childdriver", "ENTRY");
  driverObject->DriverUnload = unload;
  driverObject->DriverExtension->AddDevice = addDevice;
  driverObject->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
  driverObject->MajorFunction[IRP_MJ_POWER] = dispatchPower;
  driverObject->MajorFunction[IRP_MJ_CREATE] = dispatchFile;
  driverObject->MajorFunction[IRP_MJ_CLEANUP] = dispatchFile;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = dispatchFile;
  return STATUS_SUCCESS;
}
