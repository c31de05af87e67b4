// The module's exports: what a host's COM loader calls. The driver's registration is made by its
// installer (pellox-com-register), not by the module.

#include "asio/asio_driver.h"
#include "asio/pipe_server.h"
#include "asio/process_state.h"
#include "formats/interface_ids.h"
#include "platform/com/server_objects.h"
#include "platform/win32/libraries.h"

namespace {

const CFactoryTemplate kTemplates[] = {{L"Asio 2.0", &CLSID_PELLOX_ASIO, AsioDirectSound::createInstance, nullptr}};

}  // namespace

#define PELLOX_EXPORT extern "C" __attribute__((visibility("default")))

PELLOX_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    asioProcess().clientKey = reinterpret_cast<uintptr_t>(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    stopPipeServer();
  }
  return 1;
}

PELLOX_EXPORT HRESULT DllGetClassObject(REFCLSID classId, REFIID iid, PVOID* object) {
  return GetClassObjectFrom(kTemplates, 1, classId, iid, object);
}

PELLOX_EXPORT HRESULT DllCanUnloadNow() { return CanUnloadNow(); }
