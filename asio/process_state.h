#pragma once
// What the ASIO driver keeps once per process, shared by the driver object, the buffer thread, the
// pipe server and the device-change window. There is one driver object per process; the others
// reach it through driverObject, which its constructor sets and its destructor clears.
//
// The device list is used from the host's threads, the buffer thread and the pipe server; every
// select() and the command after it run under deviceLock, since the list's selection is one word
// for all of them. No lock is taken on the streaming path (the buffer thread's wakes).

#include <atomic>
#include <cstdint>
#include <mutex>

#include "devaccess/device_list.h"
#include "formats/status_block.h"

class AsioDirectSound;

struct AsioProcessState {
  std::atomic<AsioDirectSound*> driverObject{nullptr};
  std::recursive_mutex deviceLock;
  DeviceList* deviceList = nullptr;  // made by init, deleted on the driver object's destruction
  std::atomic<StatusBlock*> statusBlock{nullptr};
  // The module instance handle from DllMain; mapStatusBlock overwrites it with the mapping handle.
  uintptr_t clientKey = 0;
  std::atomic<int32_t> globalBufferSize{256};
  uint32_t playbackTransferSetting = 4;
};

AsioProcessState& asioProcess();
