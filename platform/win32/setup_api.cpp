/*
 * Snapshots one interface class's device paths from the current kernel transport into a heap
 * DeviceInfoSet, whose address serves as the HDEVINFO. Every call that uses a set first checks,
 * under the registry lock, that the address is live. Enumeration stores the member index plus one
 * in the interface data's Reserved field, and the detail call decodes it back into a path index.
 * Destroying a set removes it from the registry before freeing it.
 */
#include "platform/win32/setup_api.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/ipc/kernel_transport.h"
#include "platform/win32/win32_errors.h"

namespace {

struct DeviceInfoSet {
  GUID interfaceClass;
  // Paths as listed when the set was made; they never change afterwards.
  std::vector<std::string> paths;
};

// Sets are handed out as pointers; only those still in this registry are dereferenced, so a
// destroyed or made-up set is an error, not a crash.
struct SetRegistry {
  std::mutex lock;
  std::unordered_set<DeviceInfoSet*> live;
};

SetRegistry& sets() {
  // Never freed, so it outlives every caller.
  static auto* registry = new SetRegistry;
  return *registry;
}

BOOL failWith(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND, DWORD flags) {
  if ((flags & DIGCF_DEVICEINTERFACE) == 0 || (flags & DIGCF_ALLCLASSES) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  if (classGuid == nullptr || enumerator != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<KernelTransport> transport = currentKernelTransport();
  if (transport == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return INVALID_HANDLE_VALUE;
  }
  // Owned by unique_ptr until registered, so a failed listing frees it.
  auto set = std::make_unique<DeviceInfoSet>(DeviceInfoSet{*classGuid, {}});
  const NTSTATUS status = transport->listInterfaces(*classGuid, &set->paths);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard guard(sets().lock);
  sets().live.insert(set.get());
  // Registered only after the listing succeeded, then released to become the caller's handle.
  return set.release();
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData) {
  // The lock is held for the whole call, so a concurrent destroy cannot free the set while it is
  // in use.
  std::lock_guard guard(sets().lock);
  auto* set = static_cast<DeviceInfoSet*>(deviceInfoSet);
  if (sets().live.count(set) == 0) return failWith(ERROR_INVALID_HANDLE);
  if (deviceInfoData != nullptr || interfaceClassGuid == nullptr || interfaceData == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return failWith(ERROR_INVALID_USER_BUFFER);
  // A mismatched class yields ERROR_NO_MORE_ITEMS, so an enumeration loop simply ends.
  if (!(*interfaceClassGuid == set->interfaceClass) || memberIndex >= set->paths.size()) {
    return failWith(ERROR_NO_MORE_ITEMS);
  }
  interfaceData->InterfaceClassGuid = set->interfaceClass;
  interfaceData->Flags = SPINT_ACTIVE;
  // Example: memberIndex 0 is stored as 1, so a zero Reserved marks data this set never filled.
  interfaceData->Reserved = memberIndex + 1;
  return 1;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData) {
  std::lock_guard guard(sets().lock);
  auto* set = static_cast<DeviceInfoSet*>(deviceInfoSet);
  if (sets().live.count(set) == 0) return failWith(ERROR_INVALID_HANDLE);
  if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      interfaceData->Reserved == 0 || interfaceData->Reserved > set->paths.size()) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  const size_t member = interfaceData->Reserved - 1;
  const std::string& path = set->paths[member];
  // Example: a 20-byte path needs 4 + 20 + 1 = 25 bytes, the path's null included.
  const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  // Reported before the buffer checks, so the size query still receives it.
  if (requiredSize != nullptr) *requiredSize = needed;
  if (detail == nullptr) return failWith(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return failWith(ERROR_INVALID_USER_BUFFER);
  if (detailSize < needed) return failWith(ERROR_INSUFFICIENT_BUFFER);
  if (deviceInfoData != nullptr) {
    if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return failWith(ERROR_INVALID_USER_BUFFER);
    deviceInfoData->ClassGuid = GUID{};
    // Member index plus one; ClassGuid is left zero.
    deviceInfoData->DevInst = static_cast<DWORD>(member + 1);
    deviceInfoData->Reserved = 0;
  }
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return 1;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
  auto* set = static_cast<DeviceInfoSet*>(deviceInfoSet);
  {
    std::lock_guard guard(sets().lock);
    // Erased under the lock and freed after it; a second destroy of the same set fails here rather
    // than freeing twice.
    if (sets().live.erase(set) == 0) return failWith(ERROR_INVALID_HANDLE);
  }
  delete set;
  return 1;
}
