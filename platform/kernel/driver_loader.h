#pragma once
// Driver installation and loading. The installation table works like INF files: each package
// names a driver (its service) and the hardware and compatible IDs it installs on. A driver is a
// shared object exporting
//     extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
// opened with dlopen when the first device needing it appears and closed after DriverUnload once
// its last device is gone; tests may give an entry point of the running program instead. Each
// loaded driver has one driver object, "\Driver\<service>", shared by all its devices, and its
// DriverEntry gets "\Registry\Machine\System\CurrentControlSet\Services\<service>".
//
// Matching follows the device's hardware IDs in order, then its compatible IDs; for each, the
// packages in the order they were installed.

#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/io.h"

struct KiDriverPackage {
  std::u16string service;            // letters, digits and '_'
  std::vector<std::u16string> ids;   // hardware or compatible IDs it installs on (letter case ignored)
  std::string imagePath;             // the shared object, or empty ...
  PDRIVER_INITIALIZE entry = nullptr;  // ... for an entry point in the running program
};

// Passive level. Adds `package` to the table, then plugs again the devices that had no driver (so
// it may load the driver and start devices before it returns). STATUS_INVALID_PARAMETER: a bad
// service name or one already installed, no ID or an invalid one, or not exactly one of imagePath
// and entry.
NTSTATUS KiInstallDriver(const KiDriverPackage& package);

// Passive level. Takes the package of `service` out of the table, closing its driver if it stayed
// loaded without devices. STATUS_OBJECT_NAME_NOT_FOUND: not installed; STATUS_INVALID_DEVICE_REQUEST:
// a device node still uses the driver, or the driver still has device objects.
NTSTATUS KiUninstallDriver(std::u16string_view service);

// Any thread. The services whose drivers are loaded now.
std::vector<std::u16string> KiListLoadedDrivers();

// ---- for the Plug and Play manager, inside its operations

// Passive level. The driver of the first package matching `ids` (see above), loaded when it is not,
// counted as serving one device more. STATUS_NO_MATCH: no package lists any of the IDs;
// STATUS_OBJECT_NAME_NOT_FOUND: the image or its DriverEntry could not be found (the loader's
// message is traced); STATUS_INSUFFICIENT_RESOURCES: the pool failed; otherwise the failure
// DriverEntry returned.
NTSTATUS KiReferenceDriverFor(const std::vector<std::u16string>& ids, PDRIVER_OBJECT* driverObject);

// Passive level. One device less for the driver. After its last device, when the driver has no
// device object left, DriverUnload runs, the driver object goes and the image is closed; a driver
// with devices left or without DriverUnload stays loaded (the first is traced).
void KiDereferenceDriver(PDRIVER_OBJECT driverObject);
