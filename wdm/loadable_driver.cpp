// The adapter as the loader opens it: a shared object whose only visible symbol is DriverEntry.

#include "wdm/adapter/adapter.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
  return AdapterDriverEntry(driverObject, registryPath);
}
