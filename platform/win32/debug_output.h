#pragma once
// Text for a debugger. There is no debugger to receive it here: it goes to the file that
// PELLOX_DEBUG_OUTPUT names ("-" for standard error), and nowhere when that is not set.

#include "platform/win32/windows_types.h"

// Any thread. Appends `text` as it is (callers end their lines themselves).
void OutputDebugStringA(LPCSTR text);
