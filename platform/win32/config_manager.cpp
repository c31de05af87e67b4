/*
 * Answers the Configuration Manager's device interface list queries from the current kernel
 * transport. Both calls share presentInterfaces for the argument checks and the list of interface
 * paths. The size call returns the length in characters of the multi-string the list call writes,
 * so a caller sizes a buffer with the first and fills it with the second. Only the local machine
 * is served, with no device filter.
 */
#include "platform/win32/config_manager.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/kernel_transport.h"

namespace {

// The list behind both calls, after the checks they share.
CONFIGRET presentInterfaces(LPGUID interfaceClassGuid, DEVINSTID_A deviceId, ULONG flags, HMACHINE machine,
                            std::vector<std::string>* paths) {
  if (interfaceClassGuid == nullptr) return CR_INVALID_POINTER;
  // ALL_DEVICES is the only flag accepted.
  if ((flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0) return CR_INVALID_FLAG;
  if (deviceId != nullptr) return CR_INVALID_DEVICE_ID;
  if (machine != nullptr) return CR_INVALID_MACHINENAME;
  std::shared_ptr<KernelTransport> transport = currentKernelTransport();
  if (transport == nullptr) return CR_FAILURE;
  return NT_SUCCESS(transport->listInterfaces(*interfaceClassGuid, paths)) ? CR_SUCCESS : CR_FAILURE;
}

ULONG multiStringLength(const std::vector<std::string>& paths) {
  // The count includes the closing terminator: paths "ab" and "c" give 3 + 2 + 1 = 6. An empty
  // list gives 1.
  size_t characters = 1;
  for (const std::string& path : paths) characters += path.size() + 1;
  return static_cast<ULONG>(characters);
}

}  // namespace

CONFIGRET CM_Get_Device_Interface_List_Size_ExA(PULONG length, LPGUID interfaceClassGuid, DEVINSTID_A deviceId,
                                                ULONG flags, HMACHINE machine) {
  // A failing call after this check still leaves *length at 0.
  if (length == nullptr) return CR_INVALID_POINTER;
  *length = 0;
  std::vector<std::string> paths;
  const CONFIGRET result = presentInterfaces(interfaceClassGuid, deviceId, flags, machine, &paths);
  if (result != CR_SUCCESS) return result;
  *length = multiStringLength(paths);
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_List_ExA(LPGUID interfaceClassGuid, DEVINSTID_A deviceId, PZZSTR buffer,
                                           ULONG bufferLength, ULONG flags, HMACHINE machine) {
  if (buffer == nullptr) return CR_INVALID_POINTER;
  std::vector<std::string> paths;
  const CONFIGRET result = presentInterfaces(interfaceClassGuid, deviceId, flags, machine, &paths);
  if (result != CR_SUCCESS) return result;
  // The list is fetched again here, so the buffer is checked against its length now, which can
  // differ from an earlier size call.
  if (bufferLength < multiStringLength(paths)) {
    // A nonzero buffer that is too small is left holding a single NUL character.
    if (bufferLength != 0) buffer[0] = '\0';
    return CR_BUFFER_SMALL;
  }
  // Each path is copied with its own terminator, and one more NUL ends the list.
  char* next = buffer;
  for (const std::string& path : paths) {
    std::memcpy(next, path.c_str(), path.size() + 1);
    next += path.size() + 1;
  }
  *next = '\0';
  return CR_SUCCESS;
}
