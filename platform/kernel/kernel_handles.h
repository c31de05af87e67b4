#pragma once
// Kernel handles: the handles kernel code gets from the Zw routines and IoOpenDeviceRegistryKey
// and gives back with ZwClose. They live in one table of the kernel, apart from every user
// process's table (user_handles.h). Values have the top bit set, as Windows kernel handles do, so
// they never look like a user handle, and are never reused, so a stale handle stays invalid.
//
// Access masks are recorded by whoever creates a handle but never checked: kernel-mode callers
// are trusted with every access, as on Windows for handles a kernel caller opened and uses.

#include <cstddef>
#include <memory>

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"

enum class KernelObjectType { RegistryKey };

// Passive level. For the stand-in routines that open objects: a new handle naming `object`,
// which the table keeps alive until ZwClose. Never fails.
HANDLE KiInsertKernelHandle(KernelObjectType type, std::shared_ptr<void> object);

// Passive level. The object behind an open handle, kept alive for the caller even if another
// thread closes the handle meanwhile. STATUS_INVALID_HANDLE: the handle is not open;
// STATUS_OBJECT_TYPE_MISMATCH: it names an object of another type.
NTSTATUS KiReferenceKernelHandle(HANDLE handle, KernelObjectType type, std::shared_ptr<void>* object);

// Passive level. Closes a kernel handle. STATUS_INVALID_HANDLE when it is not open (closed
// already, never opened, or a user handle).
NTSTATUS ZwClose(HANDLE handle);

// Any thread. Handles open now, for leak checks.
size_t KiOpenKernelHandleCount();
