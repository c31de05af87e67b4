// The bus test driver as a shared object: the loader finds this entry point by name.

#include "platform/kernel/tests/test_drivers/bus_function_driver.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
  return TestBusDriverEntry(driverObject, registryPath);
}
