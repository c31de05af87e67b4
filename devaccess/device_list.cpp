/*
 * Finds the driver's device interfaces through the setup API, keeps the handles of those that
 * answer the wanted interface version, and maps client indices onto the kept slots. discover()
 * fills handles_ from slot 0 upward and advances current_ and count_ together, so it ends with
 * current equal to count, and a caller must select() before any command goes to selectedHandle().
 * closeAll() empties the list before each discovery and on destruction. The reference count lets a
 * list made with new be shared and deleted by its last release().
 */
#include "devaccess/device_list.h"

#include <memory>

#include "devaccess/command_block.h"
#include "formats/interface_ids.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/win32_errors.h"

namespace {

// Preset into both answer fields of the version probe, so a call that succeeds without writing
// them reads as version 255.255.
constexpr uint32_t kProbeAnswer = 0xFF;

// The device path of member `index` of `set`, or false when the detail cannot be had.
bool devicePathOf(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& member, std::unique_ptr<char[]>* storage) {
  DWORD required = 0;
  // The first call passes no buffer and only learns the needed size into `required`.
  SetupDiGetDeviceInterfaceDetailA(set, &member, nullptr, 0, &required, nullptr);
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
  storage->reset(new char[required]());
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage->get());
  // cbSize is the fixed structure size, not `required`, as the setup API expects.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  return SetupDiGetDeviceInterfaceDetailA(set, &member, detail, required, nullptr, nullptr) != 0;
}

}  // namespace

DeviceList::~DeviceList() { closeAll(); }

HANDLE DeviceList::handle(int32_t slot) const {
  return slot >= 0 && slot < kMaxDevices ? handles_[slot] : nullptr;
}

bool DeviceList::queryVersion(HANDLE device, uint32_t major, uint32_t minor) {
  ControlBlock block = newCommandBlock(GROUP_GENERAL, general_command::QueryInterfaceVersion);
  block.mapRequest = kProbeAnswer;
  block.userPointer = kProbeAnswer;
  if (!sendCommandBlock(device, IOCTL_USBAUDIO_COMMAND, block)) return false;
  return block.mapRequest == major && static_cast<uint32_t>(block.userPointer) == minor;
}

int32_t DeviceList::discover(const GUID& interfaceClass, uint32_t major, uint32_t minor) {
  closeAll();
  HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return count_;

  SP_DEVICE_INTERFACE_DATA member{};
  member.cbSize = sizeof member;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &member); ++index) {
    std::unique_ptr<char[]> detail;
    // A member whose path cannot be had ends the enumeration, so later members are not visited.
    if (!devicePathOf(set, member, &detail)) break;
    const char* path = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail.get())->DevicePath;
    HANDLE device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) continue;
    // The list has eight slots: an accepted device beyond them is let go like a refused one.
    if (queryVersion(device, major, minor) && current_ < kMaxDevices) {
      handles_[current_] = device;
      ++current_;
      ++count_;
    } else {
      CloseHandle(device);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return count_;
}

int32_t DeviceList::ensureDiscovered() {
  // A list whose discovery kept nothing is discovered again on every call.
  if (count_ != 0) return count_;
  return discover(GUID_PELLOX_USBAUDIO_INTERFACE, 1, 0);
}

void DeviceList::select(int32_t index) {
  // With count 3, index 0 gives 2, index 2 gives 0, and index 5 falls back to 2. With count 0 and
  // index 0 it gives -1, which handle() turns into null.
  current_ = index + 1 <= count_ ? count_ - 1 - index : count_ - 1;
}

void DeviceList::closeAll() {
  for (int32_t slot = count_ - 1; slot >= 0; --slot) {
    current_ = slot;
    if (handles_[slot] != nullptr) CloseHandle(handles_[slot]);
    handles_[slot] = nullptr;
  }
  count_ = 0;
  current_ = 0;
}

bool DeviceList::checkVersion() { return queryVersion(selectedHandle(), 1, 0); }

void DeviceList::addRef() { ++refs_; }

void DeviceList::release() {
  // refs_ starts at 0 and is decremented before the test, so each owner calls addRef() before its
  // release().
  if (--refs_ == 0) delete this;
}
