/*
 * Forwards each KernelTransport call to a KernelSession bound to one LocalProcess, on the caller's
 * thread. Device-control buffers go through a kernel-side copy: input is read through the
 * process's readMemory, the session runs on that copy, and the reported bytes are written back
 * through writeMemory.
 */
#include "platform/ipc/in_process_transport.h"

#include <algorithm>
#include <vector>

namespace {

uint64_t addressOf(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

}  // namespace

InProcessTransport::InProcessTransport(std::shared_ptr<LocalProcess> process)
    : process_(process != nullptr ? std::move(process) : std::make_shared<LocalProcess>()), session_(process_) {}

UserHandleTable& InProcessTransport::handles() { return process_->handles(); }

NTSTATUS InProcessTransport::openInterface(std::string_view path, KernelFileId* file) {
  return session_.openInterface(path, file);
}

NTSTATUS InProcessTransport::deviceIoControl(KernelFileId file, uint32_t ioControlCode, const void* input,
                                             uint32_t inputLength, void* output, uint32_t outputLength,
                                             uint32_t* bytesReturned) {
  *bytesReturned = 0;
  // One buffer is both input and output, sized to the larger length, e.g. inputLength 8 and
  // outputLength 64 give 64 bytes with the input in the first 8.
  std::vector<uint8_t> buffer(std::max(inputLength, outputLength));
  if (inputLength != 0 && !NT_SUCCESS(process_->readMemory(addressOf(input), buffer.data(), inputLength))) {
    return STATUS_ACCESS_VIOLATION;
  }
  uint32_t returned = 0;
  const NTSTATUS status =
      session_.deviceIoControl(file, ioControlCode, buffer.data(), inputLength, buffer.data(), outputLength, &returned);
  // Only the reported bytes are copied out; a failed copy replaces the driver's status and leaves
  // *bytesReturned at 0.
  if (returned != 0 && !NT_SUCCESS(process_->writeMemory(addressOf(output), buffer.data(), returned))) {
    return STATUS_ACCESS_VIOLATION;
  }
  *bytesReturned = returned;
  return status;
}

NTSTATUS InProcessTransport::close(KernelFileId file) { return session_.close(file); }

NTSTATUS InProcessTransport::listInterfaces(const GUID& interfaceClass, std::vector<std::string>* paths) {
  return session_.listInterfaces(interfaceClass, paths);
}

DeviceBroadcastSubscription InProcessTransport::subscribeBroadcasts(DeviceBroadcastListener listener) {
  return KiSubscribeDeviceBroadcasts(std::move(listener));
}

void InProcessTransport::unsubscribeBroadcasts(DeviceBroadcastSubscription subscription) {
  KiUnsubscribeDeviceBroadcasts(subscription);
}
