/*
 * Loads libraries in two ways. A name without a slash is a system library, served from a built-in
 * export table; a path with a slash is opened with dlopen, and its DllMain, if exported, is called
 * on the first load and on the last free. One table under one mutex maps a key to a use-counted
 * Module. The Module's address serves as its HMODULE, so every lookup by handle scans the whole
 * table.
 */
#include "platform/win32/libraries.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/avrt.h"
#include "platform/win32/system_libraries.h"
#include "platform/win32/win32_errors.h"

namespace {

template <typename Routine>
FARPROC exported(Routine routine) {
  return reinterpret_cast<FARPROC>(routine);
}

// The list ends with a null name, which is where GetProcAddress stops searching.
const SystemLibraryExport kAvrtExports[] = {
    {"AvSetMmThreadCharacteristicsA", exported(&AvSetMmThreadCharacteristicsA)},
    {"AvSetMmThreadPriority", exported(&AvSetMmThreadPriority)},
    {"AvRevertMmThreadCharacteristics", exported(&AvRevertMmThreadCharacteristics)},
    {nullptr, nullptr},
};

struct SystemLibrary {
  const char* name;
  const SystemLibraryExport* exports;
  // Toggled by setSystemLibraryPresent. While false, the library cannot be loaded and its name
  // yields no exports.
  bool present;
};

// A loaded library. Its address is its module handle.
struct Module {
  std::string fileName;                             // "" for a system library
  std::string baseName;                             // what GetModuleHandleA matches
  void* library = nullptr;                          // dlopen's handle; null for a system library
  const SystemLibraryExport* exports = nullptr;     // a system library's
  int uses = 0;
};

struct ModuleTable {
  std::mutex mutex;
  SystemLibrary systemLibraries[1] = {{"avrt.dll", kAvrtExports, true}};
  std::map<std::string, std::unique_ptr<Module>> byKey;  // the file name, or the system name in lower case
};

ModuleTable& modules() {
  static ModuleTable* const instance = new ModuleTable;  // libraries may be freed after main
  return *instance;
}

// The cast to unsigned char keeps bytes above 127 valid as arguments to tolower.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Splits only on '/', then lower-cases. For example, "/opt/x/Lib.so" gives "lib.so".
std::string baseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return lowerCase(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The table's lock held. The module behind a handle, or null.
Module* findModuleLocked(ModuleTable& table, HMODULE handle) {
  for (auto& [key, module] : table.byKey) {
    if (reinterpret_cast<HMODULE>(module.get()) == handle) return module.get();
  }
  return nullptr;
}

// The address of a private static, which can never equal the address of any Module.
HINSTANCE programModule() {
  static int marker;
  return reinterpret_cast<HINSTANCE>(&marker);
}

}  // namespace

// Names match regardless of letter case. A library marked absent answers null, just like an
// unknown name.
const SystemLibraryExport* systemLibraryExports(LPCSTR fileName) {
  if (fileName == nullptr) return nullptr;
  ModuleTable& table = modules();
  std::lock_guard lock(table.mutex);
  for (const SystemLibrary& library : table.systemLibraries) {
    if (strcasecmp(library.name, fileName) == 0) return library.present ? library.exports : nullptr;
  }
  return nullptr;
}

void setSystemLibraryPresent(LPCSTR fileName, bool present) {
  ModuleTable& table = modules();
  std::lock_guard lock(table.mutex);
  for (SystemLibrary& library : table.systemLibraries) {
    if (strcasecmp(library.name, fileName) == 0) library.present = present;
  }
}

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || fileName[0] == '\0') {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const SystemLibraryExport* exports = systemLibraryExports(fileName);
  // For example, "AVRT.DLL" is a system library with key "avrt.dll"; "foo.dll" has no slash and no
  // table entry, so it fails as an unknown system library; "./x.so" goes to dlopen under the key
  // "./x.so", spelt exactly as given.
  const bool system = exports != nullptr || std::strchr(fileName, '/') == nullptr;
  const std::string key = system ? lowerCase(fileName) : std::string(fileName);
  ModuleTable& table = modules();
  std::unique_lock lock(table.mutex);
  if (auto found = table.byKey.find(key); found != table.byKey.end()) {
    // A repeated load only raises the count; DllMain is not called again.
    ++found->second->uses;
    return reinterpret_cast<HMODULE>(found->second.get());
  }
  auto module = std::make_unique<Module>();
  module->baseName = baseNameOf(fileName);
  if (system) {
    if (exports == nullptr) {
      // Returning here destroys the unfinished module, and nothing has been added to the table.
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    module->exports = exports;
  } else {
    module->fileName = fileName;
    module->library = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (module->library == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  module->uses = 1;
  auto* handle = reinterpret_cast<HMODULE>(module.get());
  Module* loaded = module.get();
  // The entry is added before DllMain runs, so a DllMain that loads this same library finds it
  // here and raises its count instead of opening it again.
  table.byKey.emplace(key, std::move(module));
  if (loaded->library == nullptr) return handle;

  // DllMain runs without the table's lock: it may load or look up libraries itself.
  lock.unlock();
  auto dllMain = reinterpret_cast<DllMainRoutine>(dlsym(loaded->library, "DllMain"));
  // DllMain returning FALSE undoes the load: the entry is erased under the lock, then the library
  // is closed outside it.
  if (dllMain == nullptr || dllMain(handle, DLL_PROCESS_ATTACH, nullptr)) return handle;
  lock.lock();
  void* library = loaded->library;
  table.byKey.erase(key);
  lock.unlock();
  dlclose(library);
  SetLastError(ERROR_DLL_INIT_FAILED);
  return nullptr;
}

BOOL FreeLibrary(HMODULE handle) {
  ModuleTable& table = modules();
  std::unique_lock lock(table.mutex);
  Module* module = findModuleLocked(table, handle);
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Only the last use removes the entry; earlier frees just lower the count.
  if (--module->uses > 0) return 1;
  void* library = module->library;
  for (auto it = table.byKey.begin(); it != table.byKey.end(); ++it) {
    if (it->second.get() == module) {
      table.byKey.erase(it);
      break;
    }
  }
  lock.unlock();
  // A system library has nothing to detach or close.
  if (library == nullptr) return 1;
  if (auto dllMain = reinterpret_cast<DllMainRoutine>(dlsym(library, "DllMain")); dllMain != nullptr) {
    dllMain(handle, DLL_PROCESS_DETACH, nullptr);
  }
  dlclose(library);
  return 1;
}

FARPROC GetProcAddress(HMODULE handle, LPCSTR name) {
  ModuleTable& table = modules();
  std::lock_guard lock(table.mutex);
  Module* module = findModuleLocked(table, handle);
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A system library's names are compared with exact case against its table; a loaded file is
  // searched with dlsym. A null name fails with ERROR_PROC_NOT_FOUND.
  if (name != nullptr && module->exports != nullptr) {
    for (const SystemLibraryExport* entry = module->exports; entry->name != nullptr; ++entry) {
      if (std::strcmp(entry->name, name) == 0) return entry->routine;
    }
  } else if (name != nullptr) {
    if (void* symbol = dlsym(module->library, name); symbol != nullptr) return reinterpret_cast<FARPROC>(symbol);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  // A null name asks for the program itself, which gets the marker handle and never touches the
  // table.
  if (moduleName == nullptr) return programModule();
  const std::string wanted = baseNameOf(moduleName);
  ModuleTable& table = modules();
  std::lock_guard lock(table.mutex);
  // The first match in key order wins when several modules share a base name.
  for (auto& [key, module] : table.byKey) {
    if (module->baseName == wanted) return reinterpret_cast<HMODULE>(module.get());
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}
