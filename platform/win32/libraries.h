#pragma once
// Libraries loaded at run time. A file name is a shared object opened with dlopen; on its first
// load its exported `DllMain` (when it has one) is called with DLL_PROCESS_ATTACH and the module's
// handle, and on its last FreeLibrary with DLL_PROCESS_DETACH before it is closed. The system
// libraries this system asks for by their Windows name ("avrt.dll") are part of this stand-in and
// need no file; a test can take one away (system_libraries.h) to see a program do without it.

#include "platform/win32/window_types.h"

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;

using FARPROC = void (*)();
using DllMainRoutine = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);

// Any thread. Loads `fileName` (a system library's name in any letter case, or a shared object's
// path) and counts one more use. Null with the last error: ERROR_MOD_NOT_FOUND when there is no
// such library (or it cannot be opened), ERROR_DLL_INIT_FAILED when its DllMain refused the
// attach (the library is closed again).
HMODULE LoadLibraryA(LPCSTR fileName);

// Any thread. Counts one use fewer; the last one detaches and closes the library. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a loaded library.
BOOL FreeLibrary(HMODULE module);

// Any thread. The address of the exported routine `name`. Null with ERROR_PROC_NOT_FOUND, or
// ERROR_INVALID_HANDLE for a handle that is not a loaded library.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// Any thread. Null name: the program's own module (never null). Otherwise the loaded library of
// that name (its file name without the folder, letter case ignored), without counting a use; null
// with ERROR_MOD_NOT_FOUND when none is loaded.
HMODULE GetModuleHandleA(LPCSTR moduleName);
