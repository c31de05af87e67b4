#pragma once
// IUnknown, the root of every COM-style object in the system: the port class objects in the
// kernel and the in-process COM server in user mode. Objects are reference counted: each holder
// of an interface pointer owns one reference and gives it back with Release; the object goes with
// its last reference. QueryInterface hands out another interface of the same object, with a
// reference, by its identifier.
//
// Kernel objects answer QueryInterface with NTSTATUS codes, user-mode ones with HRESULT codes;
// both are 32-bit and succeed at zero or above, so one declaration serves both.

#include <cstdint>

#include "platform/base/basetypes.h"
#include "platform/base/guiddef.h"

using HRESULT = int32_t;

// {00000000-0000-0000-C000-000000000046}
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
  // Any level (kernel objects: up to dispatch). On success `*object` holds the interface with a
  // reference for the caller; otherwise it is null and the object's "no such interface" code is
  // returned (STATUS_INVALID_PARAMETER in the kernel, E_NOINTERFACE in user mode).
  virtual HRESULT QueryInterface(REFIID iid, PVOID* object) = 0;
  // Any level. Return the new count, for diagnostics only.
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Objects go through Release, never through delete on an interface.
  ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;
