/*
 * Creates objects of registered in-process servers and later unloads them. CoCreateInstance looks
 * up the class's library path in the merged registrations and loads each path once into a shared
 * map. It then asks the library's DllGetClassObject for a factory, and the factory for the object.
 * CoFreeUnusedLibraries walks the same map under the same mutex.
 */
#include "platform/com/com_loader.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/com/registration.h"
#include "platform/win32/libraries.h"
#include "platform/win32/win32_errors.h"

namespace {

// The servers CoCreateInstance loaded, by library path; each holds one use of its library.
struct LoadedServers {
  std::mutex mutex;
  std::map<std::string, HMODULE> byPath;
};

LoadedServers& loadedServers() {
  // Allocated and never deleted, so calls made during static destruction still find the map.
  static LoadedServers* const instance = new LoadedServers;
  return *instance;
}

template <typename Routine>
Routine entryPoint(HMODULE library, const char* name) {
  return reinterpret_cast<Routine>(GetProcAddress(library, name));
}

}  // namespace

HRESULT CoCreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID iid, PVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return E_INVALIDARG;
  const std::string path = ReadRegistrations().serverPath(classId);
  if (path.empty()) return REGDB_E_CLASSNOTREG;

  HMODULE library = nullptr;
  {
    LoadedServers& servers = loadedServers();
    std::lock_guard lock(servers.mutex);
    auto found = servers.byPath.find(path);
    if (found != servers.byPath.end()) {
      library = found->second;
    } else {
      // A failed load leaves nothing in the map, so the next call tries again.
      library = LoadLibraryA(path.c_str());
      if (library == nullptr) return HRESULT_FROM_WIN32(GetLastError());
      servers.byPath.emplace(path, library);
    }
  }
  // DllGetClassObject and the factory run after the lock is released.
  auto getClassObject = entryPoint<DllGetClassObjectRoutine>(library, kDllGetClassObjectName);
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;
  IClassFactory* factory = nullptr;
  HRESULT result = getClassObject(classId, IID_IClassFactory, reinterpret_cast<PVOID*>(&factory));
  if (FAILED(result)) return result;
  if (factory == nullptr) return E_UNEXPECTED;
  result = factory->CreateInstance(outer, iid, object);
  // The factory's reference is given back either way; the reference in `*object` stays the
  // caller's.
  factory->Release();
  return result;
}

void CoFreeUnusedLibraries() {
  LoadedServers& servers = loadedServers();
  std::lock_guard lock(servers.mutex);
  for (auto it = servers.byPath.begin(); it != servers.byPath.end();) {
    auto canUnloadNow = entryPoint<DllCanUnloadNowRoutine>(it->second, kDllCanUnloadNowName);
    // A server that exports no DllCanUnloadNow stays loaded.
    if (canUnloadNow != nullptr && canUnloadNow() == S_OK) {
      FreeLibrary(it->second);
      it = servers.byPath.erase(it);
    } else {
      ++it;
    }
  }
}
