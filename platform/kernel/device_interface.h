#pragma once
// Device interfaces: how user mode finds a device. A driver registers an interface class on the
// physical device object (PDO) at the bottom of its stack and enables it once the device can take
// requests; user mode lists the enabled interfaces of a class and opens one by its symbolic link
// (file_io.h), which sends the requests to the top of that PDO's stack.
//
// Symbolic links read  \\?\PELLOX#<BUS>#<NNNN>#{<class, lower case>}[\<reference string>]
// where <BUS> is the name of the PDO's driver (upper case, other than letters and digits as '_')
// and <NNNN> numbers the PDOs in the order they first registered an interface (from 0001).
// Links are ASCII and compared without regard to letter case, as Windows compares them.
//
// The registry holds a reference on each PDO that registered an interface until
// KiRemoveDeviceInterfaces, so a link never names freed memory.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guiddef.h"
#include "platform/kernel/io.h"

// Passive level. Registers (or finds again: the same PDO, class and reference string give the
// same link) an interface of `interfaceClassGuid` on `physicalDeviceObject`, disabled until
// IoSetDeviceInterfaceState. `referenceString` may be null; it must be ASCII without '\' or '/'.
// `*symbolicLinkName` receives the link in a pool buffer the caller frees with
// RtlFreeUnicodeString. STATUS_INVALID_DEVICE_REQUEST: not a live device object or a device being
// deleted; STATUS_INVALID_PARAMETER: a bad reference string or a null argument;
// STATUS_INSUFFICIENT_RESOURCES: the pool failed.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);

// Passive level. Enables or disables the interface named by `symbolicLinkName`; repeating the
// current state succeeds. A change is broadcast (device_broadcast.h) before this returns, except
// that an interface enabled while its device starts is announced (broadcast, and listed) only
// once the start has completed: whoever acts on an arrival finds the device started. A removal is
// broadcast only for an interface whose arrival was. STATUS_OBJECT_NAME_NOT_FOUND when no
// interface has that link. Disabling does not touch files already open on it.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);

// Passive level. For the Plug and Play manager around IRP_MN_START_DEVICE: from Hold on, the
// interfaces enabled on `physicalDeviceObject` wait unannounced. Release ends the wait; with
// `announce` (the start completed) it broadcasts the arrival of those enabled by then, without
// (the start failed) they stay unannounced until they are disabled.
void KiHoldInterfaceArrivals(PDEVICE_OBJECT physicalDeviceObject);
void KiReleaseInterfaceArrivals(PDEVICE_OBJECT physicalDeviceObject, bool announce);

// Passive level. For the Plug and Play manager when a device was pulled out: disables every
// enabled interface of `physicalDeviceObject`, broadcasting each removal, so nobody opens it anew.
void KiDisableDeviceInterfaces(PDEVICE_OBJECT physicalDeviceObject);

// Passive level. For the Plug and Play manager when it deletes a PDO (and for tests that play
// it): forgets every interface of `physicalDeviceObject` (broadcasting the removal of those still
// enabled) and drops the registry's references.
void KiRemoveDeviceInterfaces(PDEVICE_OBJECT physicalDeviceObject);

// Passive level. The links of the enabled and announced interfaces of `interfaceClassGuid` whose
// PDO is not being deleted, in the order they were registered.
std::vector<std::string> KiListDeviceInterfaces(const GUID& interfaceClassGuid);

// Passive level. For the I/O manager's open: the PDO of the enabled interface named `link`, with
// a reference for the caller (ObDereferenceObject), and its reference string.
// STATUS_OBJECT_NAME_NOT_FOUND when no enabled interface has that link.
NTSTATUS KiLookupDeviceInterface(std::string_view link, PDEVICE_OBJECT* physicalDeviceObject,
                                 std::u16string* referenceString);
