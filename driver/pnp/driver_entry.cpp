/*
 * Driver initialization: checks the WDM level, keeps a zero-terminated copy of the service key
 * path, installs the unload routine, AddDevice and the dispatch routines, and registers a
 * reinitialization callback that does nothing. The path copy lives in a file-scope string that
 * unload frees.
 */
#include "driver/pnp/driver_entry.h"

#include <cstring>

#include "driver/driver_trace.h"
#include "driver/pnp/driver_dispatch.h"
#include "driver/pnp/pool_tags.h"
#include "platform/kernel/driver_reinitialization.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/trace.h"

namespace {

// The driver's copy of its service key; nothing reads it yet, and it goes with the driver.
UNICODE_STRING registryPathCopy{};

// Allocates one character more than the path, so the copy is always zero-terminated. A null path
// gives an empty string with a 2-byte buffer. A 20-byte path gets 22 bytes, with the zero at index
// 10.
bool CopyRegistryPath(PCUNICODE_STRING path) {
  const USHORT bytes = path != nullptr ? path->Length : 0;
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kRegistryPathTag));
  if (buffer == nullptr) return false;
  if (bytes != 0) std::memcpy(buffer, path->Buffer, bytes);
  buffer[bytes / sizeof(WCHAR)] = 0;
  registryPathCopy = UNICODE_STRING{bytes, static_cast<USHORT>(bytes + sizeof(WCHAR)), buffer};
  return true;
}

void DriverUnload(PDRIVER_OBJECT) {
  DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "DRV DriverUnload >>>>>>\n");
  if (registryPathCopy.Buffer != nullptr) ExFreePoolWithTag(registryPathCopy.Buffer, kRegistryPathTag);
  // Emptied after the free so the buffer pointer is not left dangling.
  registryPathCopy = UNICODE_STRING{};
}

void Reinitialize(PDRIVER_OBJECT, PVOID, ULONG) {}

}  // namespace

NTSTATUS UsbAudioDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  PAGED_CODE();
  DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel,
             "[CNTRL Built version - " __DATE__ " " __TIME__ " TALVOR ]----------------------------------\n");
  // Loading fails on systems whose WDM version is below 6.0.
  if (!IoIsWdmVersionAvailable(6, 0)) return STATUS_UNSUCCESSFUL;
  if (!CopyRegistryPath(registryPath)) return STATUS_INSUFFICIENT_RESOURCES;

  driverObject->DriverUnload = DriverUnload;
  driverObject->DriverExtension->AddDevice = AddDevice;
  driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControlRequest;
  driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
  driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPassDown;
  IoRegisterDriverReinitialization(driverObject, Reinitialize, nullptr);
  return STATUS_SUCCESS;
}
