/*
 * Sends a single command on a freshly opened, non-overlapped handle and closes the handle at once.
 * openInterfaceOnce() asks the configuration manager for the present interfaces of a class and
 * opens the first path. sendOnce() wraps that open with one command block and reports only whether
 * the open worked; the command's own success goes out through *sent. The adapter's rate-change
 * notices and the panel's one-shot buffer-size command are built on it.
 */
#include "devaccess/one_shot.h"

#include <cstdio>
#include <vector>

#include "devaccess/command_block.h"
#include "formats/interface_ids.h"
#include "platform/win32/config_manager.h"
#include "platform/win32/win32_errors.h"

namespace {

// One request on the first present interface of `interfaceClass`; false when it cannot be opened.
bool sendOnce(const GUID& interfaceClass, uint32_t ioControlCode, ControlBlock& block, BOOL* sent) {
  HANDLE device = openInterfaceOnce(interfaceClass);
  // On a failed open *sent keeps the caller's value, which is 0 in every caller here.
  if (device == INVALID_HANDLE_VALUE) return false;
  *sent = sendCommandBlock(device, ioControlCode, block);
  CloseHandle(device);
  return true;
}

}  // namespace

HANDLE openInterfaceOnce(const GUID& interfaceClass) {
  GUID asked = interfaceClass;
  std::vector<char> list;
  ULONG length = 0;
  // The size counts characters of a list of null-terminated paths closed by an extra null, so an
  // empty list is just that terminator and its first path is empty.
  if (CM_Get_Device_Interface_List_Size_ExA(&length, &asked, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT,
                                            nullptr) == CR_SUCCESS) {
    list.assign(length, '\0');
    if (CM_Get_Device_Interface_List_ExA(&asked, nullptr, list.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT,
                                         nullptr) != CR_SUCCESS) {
      // A list that cannot be read is dropped and treated like no list.
      list.clear();
    }
  }
  // Without a list there is no path to open, which fails like an empty one.
  const char* firstPath = list.empty() ? "" : list.data();
  // Opened without FILE_FLAG_OVERLAPPED, unlike the handles discover() keeps.
  HANDLE device = CreateFileA(firstPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    std::printf("Failed to open device. Error %d\n", static_cast<int>(GetLastError()));
    std::fflush(stdout);
  }
  return device;
}

BOOL setBufferSizeOnce(uint32_t frames) {
  ControlBlock block = newCommandBlock(GROUP_PANEL, panel_command::SetBufferSize);
  block.bufferFrames = frames;
  BOOL sent = 0;
  // The open result is not needed, because a failed open leaves sent at 0.
  sendOnce(GUID_PELLOX_USBAUDIO_INTERFACE, IOCTL_USBAUDIO_COMMAND, block, &sent);
  return sent;
}

uint32_t notifyAdapterRateChangeBegin(uint32_t oldRate, uint32_t newRate) {
  ControlBlock block = newCommandBlock(GROUP_GENERAL, general_command::AdapterRateChangeBegin);
  // The rates travel in general-purpose fields: bufferBytes carries the new rate and
  // resultAddressPtr the old one.
  block.bufferBytes = newRate;
  block.resultAddressPtr = oldRate;
  BOOL sent = 0;
  if (!sendOnce(GUID_PELLOX_ADAPTER_INTERFACE, IOCTL_ADAPTER_COMMAND, block, &sent)) return 0;
  // The block is answered in place, so this is mapRequest as the adapter left it. It is 0 from the
  // zeroed block when nothing was written back, even when the send itself failed.
  return block.mapRequest;
}

uint32_t notifyAdapterRateChangeEnd(uint32_t newRate) {
  ControlBlock block = newCommandBlock(GROUP_GENERAL, general_command::AdapterRateChangeEnd);
  block.bufferBytes = newRate;
  BOOL sent = 0;
  if (!sendOnce(GUID_PELLOX_ADAPTER_INTERFACE, IOCTL_ADAPTER_COMMAND, block, &sent)) return 0;
  return block.mapRequest;
}
