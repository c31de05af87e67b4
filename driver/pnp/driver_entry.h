#pragma once
// The USB audio function driver's entry. The shared object exports it as DriverEntry; the driver
// loader calls it once per load at passive level. STATUS_UNSUCCESSFUL when the kernel lacks WDM
// 6.0, STATUS_INSUFFICIENT_RESOURCES when the registry path cannot be copied.

#include "platform/kernel/io.h"

NTSTATUS UsbAudioDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
