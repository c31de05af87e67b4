#pragma once
// The registry as drivers use it: a device's driver key opened by device object, values queried
// and set by name, the key closed again. Each key is one file under the registry folder (the
// machine's state folder; tests use a temporary one), read whole on every query and replaced
// atomically on every write (registry_key_file.h), so a restarted machine reads what was last
// written and a killed one never leaves half a value.
//
// Which key belongs to which device: the Plug and Play manager names every physical device
// object it creates with its device instance path, "<device ID>\<instance ID>" from the bus
// driver's IRP_MN_QUERY_ID answers (BusQueryDeviceID, BusQueryInstanceID), before the first
// driver loads on it (KiSetDeviceInstancePath), and forgets the name when it deletes the object
// (KiForgetDeviceInstancePath). The driver key of a device is the file
//   <folder>/<instance path>.driver.key
// with '\' written as '#', ASCII letters in upper case (instance paths ignore case, as on
// Windows) and characters other than letters, digits and "_&.-{}+" as %XX. The same device
// plugged again, or found again after a restart, gets the same instance path and so the same key.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/io.h"
#include "platform/kernel/kernel_handles.h"
#include "platform/kernel/object.h"
#include "platform/kernel/registry_status.h"

// Access a driver asks for when it opens its key (recorded, not checked).
constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;

// IoOpenDeviceRegistryKey key types.
constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// Value types. The type is stored and reported, never checked against the data.
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;

enum KEY_VALUE_INFORMATION_CLASS : int32_t {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

// What ZwQueryValueKey writes for KeyValueFullInformation: this header, the name at Name (not
// terminated), zero padding up to DataOffset (the next multiple of 8), then the data.
struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;  // always 0
  ULONG Type;
  ULONG DataOffset;  // from the start of the record, even when the data did not fit
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);

// Passive level. Opens the driver key of `deviceObject`, which must be a physical device object
// the Plug and Play manager has named (KiSetDeviceInstancePath). A key nothing was written to yet
// opens as an empty key. `desiredAccess` is recorded, not checked (kernel_handles.h). Close the
// handle with ZwClose. STATUS_INVALID_PARAMETER: another key type, or a null `deviceRegKey`;
// STATUS_INVALID_DEVICE_REQUEST: not a named physical device object (a function device, say);
// STATUS_OBJECT_PATH_NOT_FOUND: no registry folder is set or it does not exist.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 HANDLE* deviceRegKey);

// Passive level. Reads the value `valueName` (ASCII letters in either case) from the key's file.
// Only KeyValueFullInformation. `*resultLength` always receives the bytes the whole record
// needs. STATUS_BUFFER_TOO_SMALL: `length` cannot hold the fixed header (nothing written);
// STATUS_BUFFER_OVERFLOW: it holds the header but not the whole record (the header and as much
// of the name as fits are written, no data). STATUS_OBJECT_NAME_NOT_FOUND: no such value;
// STATUS_INVALID_HANDLE / STATUS_OBJECT_TYPE_MISMATCH: not an open key handle;
// STATUS_INVALID_PARAMETER: another information class, a malformed name, a null `resultLength`
// or a null buffer with a non-zero length; STATUS_REGISTRY_CORRUPT: the key's file was damaged
// and has been set aside (registry_key_file.h; the key is empty from now on);
// STATUS_UNKNOWN_REVISION / STATUS_REGISTRY_IO_FAILED / STATUS_ACCESS_DENIED: the key's file
// cannot be used.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                         ULONG length, ULONG* resultLength);

// Passive level. Creates or replaces the value `valueName` with `type` and `dataSize` bytes of
// `data`, and writes the key's file atomically before returning; concurrent writers are
// serialised. `titleIndex` is ignored. A key file that does not decode is set aside and replaced
// by one holding only this value; one that cannot be read is left alone and the write fails with
// the read's status, so nothing stored is lost. STATUS_INVALID_PARAMETER: a malformed
// name, a name of more than 16383 characters, or null data with a non-zero size;
// STATUS_INSUFFICIENT_RESOURCES: more than 1 MiB of data, or a key file that would exceed 4 MiB;
// STATUS_UNKNOWN_REVISION: the key file is of a later format (left alone); the handle and file
// statuses as for ZwQueryValueKey, and those of WriteKeyFileAtomically.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);

// ---- stand-in hooks for the machine, the Plug and Play manager and tests

// What the registry did with a key file, for the machine to tell its user. Drivers only see
// statuses (a damaged key reads as STATUS_REGISTRY_CORRUPT once, then as empty); the machine
// hears the whole story.
enum class RegistryEventKind {
  Read,              // a key file was read (or found missing: an empty key)
  ReadFailed,        // it could not be read (`status`); writes to it are refused until it can
  SetAside,          // it was damaged and renamed to `keptAs` (`status`: of the rename)
  Written,           // a write replaced it
  WriteFailed,       // a write failed (`status`): the file holds what it held before
  FolderUnreadable,  // KiCheckRegistryFolder could not list the folder (`status`)
};
struct RegistryEvent {
  RegistryEventKind kind;
  std::string folder;
  std::string fileName;  // empty for FolderUnreadable
  std::string keptAs;
  NTSTATUS status;
};
using RegistryEventListener = std::function<void(const RegistryEvent&)>;

// Any thread. `listener` (empty: none) hears every event from now on, on the thread of the
// registry call that caused it, with the registry's write lock held: it must be quick and must
// not call the registry.
void KiSetRegistryEventListener(RegistryEventListener listener);

// Passive level, at machine start. Reads every key file in the registry folder as a query
// would, so that a damaged one is set aside and an unreadable one reported before any device
// starts. STATUS_ACCESS_DENIED / STATUS_OBJECT_PATH_NOT_FOUND when the folder cannot be listed.
NTSTATUS KiCheckRegistryFolder();

// Passive level. The folder key files live in; it must exist (the machine creates it). Keys
// opened before keep the folder they were opened in. An empty string leaves no registry: every
// open fails with STATUS_OBJECT_PATH_NOT_FOUND.
void KiSetRegistryFolder(std::string folder);

// Passive level, for the Plug and Play manager. Names `physicalDeviceObject` with its device
// instance path (see above), replacing an earlier name; the registry holds a reference on the
// object until KiForgetDeviceInstancePath, so a name never outlives its device.
// STATUS_INVALID_DEVICE_REQUEST: not a live device object; STATUS_INVALID_PARAMETER: an empty
// path, a path of more than 200 characters, a space, a comma or a character outside printable
// ASCII (as Windows instance IDs), or a path whose key file name would exceed 255 bytes.
NTSTATUS KiSetDeviceInstancePath(PDEVICE_OBJECT physicalDeviceObject, std::u16string_view instancePath);
// Passive level. Drops the name and the reference; a device without a name is left alone.
void KiForgetDeviceInstancePath(PDEVICE_OBJECT physicalDeviceObject);

// Passive level. The file name (without folder) of the driver key for `instancePath`, or empty
// for a path KiSetDeviceInstancePath refuses. For tests and tools that inspect the folder.
std::string KiDriverKeyFileName(std::u16string_view instancePath);
