#pragma once
// Creating objects of registered in-process servers, as a host does: the class identifier is
// looked up in the registration (registration.h), its library loaded (LoadLibraryA, which calls
// its DllMain), its DllGetClassObject asked for the class's factory, and the factory for the
// object. A server stays loaded until CoFreeUnusedLibraries finds that its DllCanUnloadNow
// allows it to go.

#include "platform/com/class_factory.h"
#include "platform/win32/windows_types.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0x0000FFFF) | 0x80070000);
}

// Any thread. The object in `*object` with a reference for the caller, and S_OK; otherwise
// `*object` null and: E_POINTER (null `object`), E_INVALIDARG (a context without
// CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG (no registration names the class),
// HRESULT_FROM_WIN32 of the loader's error when the library cannot be loaded, CO_E_ERRORINDLL
// when it exports no DllGetClassObject, or what the server's factory answered.
HRESULT CoCreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID iid, PVOID* object);

// Any thread. Unloads every server loaded by CoCreateInstance whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
