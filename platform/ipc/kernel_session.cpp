/*
 * Keeps a table from ids to shared OpenFile holders, each wrapping one kernel file object, and
 * runs opens, device-control requests and file closes inside a CurrentProcessScope for the client
 * process. A request takes its own reference through find() before calling the driver, so a close
 * that erases the table entry drops only one reference; whichever holder lets go last closes the
 * file object.
 */
#include "platform/ipc/kernel_session.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/file_io.h"

// One file object; the last holder (the table or a running request) closes it.
class KernelSession::OpenFile {
 public:
  OpenFile(PFILE_OBJECT fileObject, std::shared_ptr<UserProcess> process)
      : fileObject_(fileObject), process_(std::move(process)) {}
  // The close runs in the client process's context, on whichever thread drops the last reference.
  ~OpenFile() {
    CurrentProcessScope scope(process_);
    KiCloseFile(fileObject_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  PFILE_OBJECT fileObject() const { return fileObject_; }

 private:
  PFILE_OBJECT fileObject_;
  std::shared_ptr<UserProcess> process_;
};

KernelSession::KernelSession(std::shared_ptr<UserProcess> process) : process_(std::move(process)) {}

KernelSession::~KernelSession() {
  // The files are moved out under the lock and released after it, so the driver closes never run
  // with mutex_ held.
  std::unordered_map<KernelFileId, std::shared_ptr<OpenFile>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(files_);
  }
}

NTSTATUS KernelSession::openInterface(std::string_view path, KernelFileId* file) {
  *file = 0;
  PFILE_OBJECT fileObject = nullptr;
  NTSTATUS status;
  {
    CurrentProcessScope scope(process_);
    status = KiOpenDeviceInterfaceFile(path, &fileObject);
  }
  if (!NT_SUCCESS(status)) return status;
  auto opened = std::make_shared<OpenFile>(fileObject, process_);
  std::lock_guard lock(mutex_);
  *file = nextId_++;
  files_.emplace(*file, std::move(opened));
  return status;
}

NTSTATUS KernelSession::deviceIoControl(KernelFileId file, uint32_t ioControlCode, const void* input,
                                        uint32_t inputLength, void* output, uint32_t outputLength,
                                        uint32_t* bytesReturned) {
  *bytesReturned = 0;
  std::shared_ptr<OpenFile> open = find(file);
  if (open == nullptr) return STATUS_INVALID_HANDLE;
  IO_STATUS_BLOCK ioStatus{};
  CurrentProcessScope scope(process_);
  const NTSTATUS status =
      KiDeviceIoControlFile(open->fileObject(), ioControlCode, input, inputLength, output, outputLength, &ioStatus);
  // Warnings still report bytes, capped at outputLength: a driver claiming 100 bytes against a
  // 64-byte output returns 64.
  if (!NT_ERROR(status)) *bytesReturned = static_cast<uint32_t>(std::min<ULONG_PTR>(ioStatus.Information, outputLength));
  return status;
}

NTSTATUS KernelSession::close(KernelFileId file) {
  std::shared_ptr<OpenFile> closing;
  {
    std::lock_guard lock(mutex_);
    auto entry = files_.find(file);
    if (entry == files_.end()) return STATUS_INVALID_HANDLE;
    // The holder leaves the table under the lock but is released after it, so the driver's cleanup
    // runs without mutex_ held, or later if a running request still holds it.
    closing = std::move(entry->second);
    files_.erase(entry);
  }
  return STATUS_SUCCESS;
}

NTSTATUS KernelSession::listInterfaces(const GUID& interfaceClass, std::vector<std::string>* paths) {
  *paths = KiListDeviceInterfaces(interfaceClass);
  return STATUS_SUCCESS;
}

size_t KernelSession::openFiles() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

std::shared_ptr<KernelSession::OpenFile> KernelSession::find(KernelFileId file) const {
  std::lock_guard lock(mutex_);
  auto entry = files_.find(file);
  return entry == files_.end() ? nullptr : entry->second;
}
