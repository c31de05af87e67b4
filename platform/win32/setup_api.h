#pragma once
// SetupAPI as far as device-interface discovery goes: a snapshot of the present interfaces of one
// class, enumerated by index, each with its device path. The snapshot is taken from the kernel
// (through the installed transport) when the set is made; later arrivals and removals do not
// change it.

#include <cstddef>

#include "platform/win32/windows_types.h"

using HDEVINFO = void*;

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPINT_ACTIVE = 0x00000001;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;          // SPINT_ACTIVE
  ULONG_PTR Reserved;   // ours: which member of the set this is
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

// A variable-length record: cbSize holds sizeof the record (8 on 64-bit), the path follows.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);

// Any thread. A set of the present interfaces of `classGuid`. Only DIGCF_DEVICEINTERFACE sets of
// one class are made here (DIGCF_PRESENT is implied: absent interfaces are not kept).
// INVALID_HANDLE_VALUE with the last error: ERROR_INVALID_FLAGS without DIGCF_DEVICEINTERFACE or
// with DIGCF_ALLCLASSES, ERROR_INVALID_PARAMETER for a null class or an enumerator filter,
// ERROR_NOT_READY without a transport.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);

// Any thread. Fills `interfaceData` (whose cbSize the caller set) for member `memberIndex` of the
// set's interfaces of `interfaceClassGuid`. FALSE with the last error: ERROR_NO_MORE_ITEMS past
// the last member (or for another class), ERROR_INVALID_HANDLE for an unknown set,
// ERROR_INVALID_USER_BUFFER for a wrong cbSize, ERROR_INVALID_PARAMETER for a null class or data
// or a device filter (`deviceInfoData`, not provided here).
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData);

// Any thread. The device path of the member `interfaceData` names. `*requiredSize` (when given)
// receives the bytes the detail record needs. A null `detail` with size 0 is the size query: it
// fails with ERROR_INSUFFICIENT_BUFFER. Other failures: ERROR_INSUFFICIENT_BUFFER for a smaller
// `detailSize`, ERROR_INVALID_USER_BUFFER for a detail cbSize other than 8 (or a null detail with
// a size), ERROR_INVALID_PARAMETER for interface data not from this set, ERROR_INVALID_HANDLE for
// an unknown set. `deviceInfoData`, when given, receives the member's device number.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData);

// Any thread. FALSE with ERROR_INVALID_HANDLE for an unknown set.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet);
