// Test library: a shared object with a DllMain, as an in-process server is. Each call appends a
// line to the file named by PELLOX_TEST_DLLMAIN_LOG.

#include <cstdio>
#include <cstdlib>

#include "platform/win32/libraries.h"

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (const char* log = std::getenv("PELLOX_TEST_DLLMAIN_LOG"); log != nullptr) {
    if (FILE* file = std::fopen(log, "a"); file != nullptr) {
      std::fprintf(file, "%u %p\n", reason, static_cast<void*>(instance));
      std::fclose(file);
    }
  }
  return std::getenv("PELLOX_TEST_DLLMAIN_REFUSE") == nullptr;
}

extern "C" __attribute__((visibility("default"))) int answerOfTheLibrary() { return 42; }
