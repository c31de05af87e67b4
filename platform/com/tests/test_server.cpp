// Test library: an in-process server of one class, exporting the two entry points.

#include "platform/com/tests/test_greeter.h"

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID classId, REFIID iid, PVOID* object) {
  return GetClassObjectFrom(kGreeterTemplates, 1, classId, iid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return CanUnloadNow(); }
