#pragma once
// IClassFactory and the in-process server's contract: a shared object that serves COM classes
// exports DllGetClassObject and DllCanUnloadNow (C names), and a host creates objects through the
// factory the first hands out.

#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

// {00000001-0000-0000-C000-000000000046}
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
  // A new object of the factory's class, asked for as `iid`. `outer`: the controlling object when
  // the new one is to be aggregated (then `iid` must be IID_IUnknown).
  virtual HRESULT CreateInstance(LPUNKNOWN outer, REFIID iid, PVOID* object) = 0;
  // Keeps the server loaded (lock nonzero) or lets it go again.
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The entry points an in-process server exports, by these names.
using DllGetClassObjectRoutine = HRESULT (*)(REFCLSID classId, REFIID iid, PVOID* object);
using DllCanUnloadNowRoutine = HRESULT (*)();
constexpr char kDllGetClassObjectName[] = "DllGetClassObject";
constexpr char kDllCanUnloadNowName[] = "DllCanUnloadNow";
