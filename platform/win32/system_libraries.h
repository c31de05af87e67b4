#pragma once
// The system libraries of this stand-in that programs load by their Windows name, and the switch
// tests use to take one away.

#include "platform/win32/libraries.h"

struct SystemLibraryExport {
  const char* name;
  FARPROC routine;
};

// Any thread. The exports of the system library `fileName` (letter case ignored), ended by an
// entry with a null name; null when there is no such library or it was taken away.
const SystemLibraryExport* systemLibraryExports(LPCSTR fileName);

// Any thread (tests). Makes LoadLibraryA find the system library `fileName` or not.
void setSystemLibraryPresent(LPCSTR fileName, bool present);
