/*
 * Reads PELLOX_DEBUG_OUTPUT at every call, so a change takes effect at once; a named file is
 * opened for appending and closed again each time.
 */
#include "platform/win32/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void OutputDebugStringA(LPCSTR text) {
  const char* target = std::getenv("PELLOX_DEBUG_OUTPUT");
  if (text == nullptr || target == nullptr || target[0] == '\0') return;
  if (std::strcmp(target, "-") == 0) {
    std::fputs(text, stderr);
    return;
  }
  if (FILE* file = std::fopen(target, "a"); file != nullptr) {
    std::fputs(text, file);
    std::fclose(file);
  }
}
