// The driver as the loader opens it: a shared object whose only visible symbol is DriverEntry.

#include "driver/pnp/driver_entry.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
  return UsbAudioDriverEntry(driverObject, registryPath);
}
