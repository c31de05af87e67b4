/*
 * Handles the device file calls. A pipe name is handed to named_pipes; every other path goes
 * through the transport. Opening resolves the path to a kernel file id and stores it in the handle
 * table; device control looks up that entry and forwards the request; close removes the entry and
 * then releases the kernel file. Local objects such as threads are closed through local_objects
 * and never touch the handle table.
 */
#include "platform/win32/files.h"

#include <memory>
#include <optional>

#include "platform/ipc/kernel_transport.h"
#include "platform/win32/events.h"
#include "platform/win32/local_objects.h"
#include "platform/win32/named_pipes.h"
#include "platform/win32/win32_errors.h"

namespace {

BOOL failWith(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD, HANDLE) {
  // The pipe test comes before the transport check, so pipe clients can open without a transport.
  if (isPipeName(fileName)) {
    if (creationDisposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    return openNamedPipeClient(fileName);
  }
  std::shared_ptr<KernelTransport> transport = currentKernelTransport();
  if (transport == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return INVALID_HANDLE_VALUE;
  }
  if (fileName == nullptr || fileName[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (creationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  KernelFileId file = 0;
  const NTSTATUS status = transport->openInterface(fileName, &file);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  return transport->handles().insertFile(file);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  std::shared_ptr<KernelTransport> transport = currentKernelTransport();
  if (transport == nullptr) return failWith(ERROR_NOT_READY);
  // At least one of the two is needed to report the byte count back.
  if (bytesReturned == nullptr && overlapped == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  std::optional<UserHandleTable::Entry> entry = transport->handles().lookup(device);
  // An event entry fails here as well: only File entries carry a kernel file.
  if (!entry || entry->kind != UserObjectKind::File) return failWith(ERROR_INVALID_HANDLE);

  uint32_t returned = 0;
  const NTSTATUS status = transport->deviceIoControl(entry->kernelFile, ioControlCode, inBuffer, inBufferSize,
                                                     outBuffer, outBufferSize, &returned);
  // The count is written even when the driver fails the request.
  if (bytesReturned != nullptr) *bytesReturned = returned;
  if (overlapped != nullptr) {
    // The NTSTATUS is stored as its 32-bit pattern in Internal and the count in InternalHigh. The
    // event is signalled after the request has already completed, whether it succeeded or failed.
    overlapped->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(status));
    overlapped->InternalHigh = returned;
    if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
  }
  if (!NT_SUCCESS(status)) return failWith(RtlNtStatusToDosError(status));
  return 1;
}

BOOL CloseHandle(HANDLE object) {
  if (isLocalHandle(object)) {
    std::shared_ptr<LocalObject> local = takeLocalObject(object);
    if (local == nullptr) return failWith(ERROR_INVALID_HANDLE);
    // Taking the object out of the local table first means a second close of the same handle finds
    // nothing and fails.
    local->closeHandle();
    return 1;
  }
  std::shared_ptr<KernelTransport> transport = currentKernelTransport();
  if (transport == nullptr) return failWith(ERROR_NOT_READY);
  std::optional<UserHandleTable::Entry> entry = transport->handles().lookup(object);
  // Only the close that takes the entry out releases the kernel file: handle values are never
  // reused, so the entry looked up is the one removed.
  if (!entry || !transport->handles().closeHandle(object)) return failWith(ERROR_INVALID_HANDLE);
  // Events have no kernel file, so only File entries reach the transport's close.
  if (entry->kind == UserObjectKind::File) transport->close(entry->kernelFile);
  return 1;
}
