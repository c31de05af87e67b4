/*
 * Plug and Play's AddDevice step: creates the function device with an FdoExtension, registers its
 * device interface on the physical device and attaches it above that device, undoing the earlier
 * steps when a later one fails.
 */
#include "driver/pnp/driver_dispatch.h"
#include "formats/interface_ids.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/power_manager.h"

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice) {
  PAGED_CODE();
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driverObject, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, 0, &device);
  if (!NT_SUCCESS(status)) return status;
  FdoExtension& extension = FdoExtensionOf(device);
  InitializeFdoExtension(extension, device);
  extension.pdo = physicalDevice;
  extension.driver = driverObject;

  status = IoRegisterDeviceInterface(physicalDevice, &GUID_PELLOX_USBAUDIO_INTERFACE, nullptr, &extension.interfaceLink);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  // A null lower device means attaching failed; the interface link string from the registration is
  // freed before the device is deleted.
  extension.lower = IoAttachDeviceToDeviceStack(device, physicalDevice);
  if (extension.lower == nullptr) {
    RtlFreeUnicodeString(&extension.interfaceLink);
    IoDeleteDevice(device);
    return STATUS_DEVICE_REMOVED;
  }
  device->Flags |= DO_POWER_PAGABLE;
  POWER_STATE working;
  working.DeviceState = PowerDeviceD0;
  PoSetPowerState(device, DevicePowerState, working);
  // Cleared last, so the device takes requests only once its extension and stack are complete.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
