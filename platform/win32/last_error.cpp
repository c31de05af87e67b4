/*
 * Each thread keeps its own last error, starting at ERROR_SUCCESS.
 */
#include "platform/win32/win32_errors.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }
