#pragma once
// Test helper: a device behind an enabled interface whose control requests exercise each way
// the kernel reaches into a client process, and which notes what it saw, so a test in the
// daemon's process can check what a client in another process made the kernel do.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kernel/event.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/user_memory.h"
#include "platform/win32/tests/interface_device.h"

namespace callback_device {

constexpr GUID kClass = {0x5eb1c0de, 0x1234, 0x4321, {0x9a, 0x8b, 0x7c, 0x6d, 0x5e, 0x4f, 0x30, 0x21}};
constexpr uint32_t code(uint32_t function) { return CTL_CODE(0x2A, function, METHOD_BUFFERED, FILE_ANY_ACCESS); }
// Word 0 of the buffer is doubled; no callback.
constexpr uint32_t kDouble = code(0x800);
// Input: UserRange. The range is read from the caller, reversed and written back.
constexpr uint32_t kReverseUserBuffer = code(0x801);
// Input: one 32-bit word. Maps a pool block into the caller, writes the word into it (through
// the kernel's address); output: the user address.
constexpr uint32_t kMapBlock = code(0x802);
// Input: one 32-bit word, written into the mapped block through the kernel's address.
constexpr uint32_t kPokeBlock = code(0x803);
constexpr uint32_t kUnmapBlock = code(0x804);
// Input: an event handle (8 bytes), which the kernel references and sets.
constexpr uint32_t kSetEvent = code(0x805);
// Input: UserRange. Waits in the driver until the test releases it, then writes the range.
constexpr uint32_t kHoldThenWrite = code(0x806);

struct UserRange {
  uint64_t address;
  uint64_t bytes;
};


class CallbackDevice {
 public:
  CallbackDevice() : device_(kClass) {
    device_.stack.dispatch = [this](int, PDEVICE_OBJECT, PIRP irp) { return dispatch(irp); };
  }
  ~CallbackDevice() { unmapBlock(); }
  CallbackDevice(const CallbackDevice&) = delete;
  CallbackDevice& operator=(const CallbackDevice&) = delete;

  const std::string& path() const { return device_.path(); }
  InterfaceDevice& interface() { return device_; }

  std::vector<UCHAR> majors() {
    std::lock_guard lock(mutex_);
    return majors_;
  }
  // Statuses of the kernel's copies from and to user memory, in order.
  std::vector<NTSTATUS> copies() {
    std::lock_guard lock(mutex_);
    return copies_;
  }
  bool blockMapped() {
    std::lock_guard lock(mutex_);
    return mdl_ != nullptr;
  }

  // Blocks until a kHoldThenWrite request has entered the driver.
  void awaitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void releaseHeld() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  NTSTATUS dispatch(PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    {
      std::lock_guard lock(mutex_);
      majors_.push_back(location->MajorFunction);
    }
    // A client that goes without unmapping leaves the unmap to the cleanup of its file.
    if (location->MajorFunction == IRP_MJ_CLEANUP) unmapBlock();
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL) return InterfaceDevice::complete(irp, STATUS_SUCCESS, 0);
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG inputLength = location->Parameters.DeviceIoControl.InputBufferLength;
    UserRange range{};
    if (inputLength >= sizeof range) std::memcpy(&range, buffer, sizeof range);
    switch (location->Parameters.DeviceIoControl.IoControlCode) {
      case kDouble: {
        uint32_t word;
        std::memcpy(&word, buffer, sizeof word);
        word *= 2;
        std::memcpy(buffer, &word, sizeof word);
        return InterfaceDevice::complete(irp, STATUS_SUCCESS, sizeof word);
      }
      case kReverseUserBuffer: {
        std::vector<uint8_t> copy(range.bytes);
        NTSTATUS status = note(KiCopyFromUser(copy.data(), range.address, copy.size()));
        if (NT_SUCCESS(status)) {
          std::reverse(copy.begin(), copy.end());
          status = note(KiCopyToUser(range.address, copy.data(), copy.size()));
        }
        return InterfaceDevice::complete(irp, status, 0);
      }
      case kMapBlock: {
        if (blockMapped()) return InterfaceDevice::complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        PMDL mdl = MmAllocatePagesForMdlEx({}, {}, {}, 64, MmCached, MM_ALLOCATE_FULLY_REQUIRED);
        if (mdl == nullptr) return InterfaceDevice::complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        auto* block = static_cast<uint32_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        std::memcpy(block, buffer, sizeof(uint32_t));
        void* user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, false, NormalPagePriority);
        if (user == nullptr) {
          MmFreePagesFromMdl(mdl);
          ExFreePool(mdl);
          return InterfaceDevice::complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        {
          std::lock_guard lock(mutex_);
          block_ = block;
          mdl_ = mdl;
          user_ = user;
        }
        const auto address = reinterpret_cast<uint64_t>(user);
        std::memcpy(buffer, &address, sizeof address);
        return InterfaceDevice::complete(irp, STATUS_SUCCESS, sizeof address);
      }
      case kPokeBlock: {
        std::lock_guard lock(mutex_);
        if (block_ == nullptr) return InterfaceDevice::complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        std::memcpy(block_, buffer, sizeof(uint32_t));
        return InterfaceDevice::complete(irp, STATUS_SUCCESS, 0);
      }
      case kUnmapBlock:
        unmapBlock();
        return InterfaceDevice::complete(irp, STATUS_SUCCESS, 0);
      case kSetEvent: {
        HANDLE handle;
        std::memcpy(&handle, buffer, sizeof handle);
        PVOID event = nullptr;
        const NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_ALL_ACCESS, *ExEventObjectType, UserMode,
                                                          &event, nullptr);
        if (NT_SUCCESS(status)) {
          KeSetEvent(static_cast<PRKEVENT>(event), 0, false);
          ObDereferenceObject(event);
        }
        return InterfaceDevice::complete(irp, status, 0);
      }
      case kHoldThenWrite: {
        {
          std::unique_lock lock(mutex_);
          held_ = true;
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_; });
        }
        const std::vector<uint8_t> bytes(range.bytes, 0x5A);
        return InterfaceDevice::complete(irp, note(KiCopyToUser(range.address, bytes.data(), bytes.size())), 0);
      }
      default:
        return InterfaceDevice::complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
  }

  NTSTATUS note(NTSTATUS status) {
    std::lock_guard lock(mutex_);
    copies_.push_back(status);
    return status;
  }

  // In the context of the request that asks for it (or of the file's cleanup).
  void unmapBlock() {
    PMDL mdl;
    void* user;
    {
      std::lock_guard lock(mutex_);
      mdl = std::exchange(mdl_, nullptr);
      user = std::exchange(user_, nullptr);
      block_ = nullptr;
    }
    if (mdl == nullptr) return;
    MmUnmapLockedPages(user, mdl);
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
  }

  InterfaceDevice device_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UCHAR> majors_;
  std::vector<NTSTATUS> copies_;
  void* block_ = nullptr;
  PMDL mdl_ = nullptr;
  void* user_ = nullptr;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace callback_device
