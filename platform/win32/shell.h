#pragma once
// Starting programs as the shell would. A program named like "Pellox_USBPan.exe" is the program
// of that name without ".exe", looked up in the folders of PATH (or taken as given when the name
// has a slash). The started program runs on its own; nothing waits for it except a reaper that
// collects its exit status.

#include "platform/win32/window_types.h"

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

// ShellExecuteA's failures: values at or below 32.
constexpr uintptr_t SE_ERR_FNF = 2;
constexpr uintptr_t SE_ERR_PNF = 3;
constexpr uintptr_t SE_ERR_ACCESSDENIED = 5;
constexpr uintptr_t SE_ERR_OOM = 8;
constexpr uintptr_t SE_ERR_NOASSOC = 31;

constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;

struct SHELLEXECUTEINFOA {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpFile;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCSTR lpClass;
  void* hkeyClass;
  DWORD dwHotKey;
  union {
    HANDLE hIcon;
    HANDLE hMonitor;
  };
  HANDLE hProcess;
};
static_assert(sizeof(SHELLEXECUTEINFOA) == 112);
using LPSHELLEXECUTEINFOA = SHELLEXECUTEINFOA*;

// Any thread. Starts `file` with `parameters` (split at spaces; double quotes group) in
// `directory` (null: the caller's). Only the verbs null and "open" are known. `window` and `show`
// are accepted and not used. Returns a value above 32 when the program started, else SE_ERR_FNF
// (no such program), SE_ERR_PNF (no such directory), SE_ERR_ACCESSDENIED, SE_ERR_OOM or
// SE_ERR_NOASSOC (another verb).
HINSTANCE ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int show);

// Any thread. As ShellExecuteA with the record's fields; `hInstApp` gets the same answer. The
// masks SEE_MASK_DEFAULT only (a process handle is not offered). FALSE with the last error:
// ERROR_INVALID_PARAMETER for a null record, a wrong `cbSize` or another mask; ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY or ERROR_NO_ASSOCIATION.
BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info);
