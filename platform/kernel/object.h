#pragma once
// The object manager, as far as drivers use it: user handles referenced as kernel objects. An
// object is a reference-counted pool block (tag 'ObEv' for events) whose body is what the caller
// gets: for an event, a KEVENT that works on its own duplicate of the user's eventfd, so it stays
// valid after the user closes the handle, and KeSetEvent on it wakes the user.

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/irql.h"

struct OBJECT_TYPE {
  const char* name;
};
using POBJECT_TYPE = OBJECT_TYPE*;
// As on Windows, the exported names point at the type: drivers pass *ExEventObjectType.
extern POBJECT_TYPE* ExEventObjectType;
// Known types that no user handle resolves to yet; asking for them gives a type mismatch.
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* IoFileObjectType;

using ACCESS_MASK = ULONG;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;

struct OBJECT_HANDLE_INFORMATION;

// Passive level, inside a request: the handle is looked up in the current process. User
// handles carry every access, so `desiredAccess` and `accessMode` are not checked. On success
// `*object` holds a new reference. STATUS_INVALID_HANDLE: no process context, or the handle is
// not open in the process; STATUS_OBJECT_TYPE_MISMATCH: the handle is of another type than
// `objectType` (a null type accepts any); STATUS_INSUFFICIENT_RESOURCES: the object could not
// be allocated; STATUS_INVALID_PARAMETER: `handleInformation` is not null (not provided here).
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   OBJECT_HANDLE_INFORMATION* handleInformation);

// Any level up to dispatch. Adds or drops one reference to an object from
// ObReferenceObjectByHandle and returns the new count; the last dereference closes the object's
// descriptor and frees it. A pointer that is not such an object is a bug check; a freed object's
// pages are inaccessible, so touching it again faults.
LONG_PTR ObfReferenceObject(PVOID object);
LONG_PTR ObfDereferenceObject(PVOID object);
inline LONG_PTR ObReferenceObject(PVOID object) { return ObfReferenceObject(object); }
inline LONG_PTR ObDereferenceObject(PVOID object) { return ObfDereferenceObject(object); }

// Bug check for a pointer handed to the reference routines that is not an object. p1: the pointer.
constexpr uint32_t REFERENCE_BY_POINTER = 0x18;
