/*
 * Serves callbacks a peer sends into this process over a socket: reading and writing its memory,
 * resolving user handles to descriptors, and mapping or unmapping shared pages. answer dispatches
 * on the operation, and every path replies with a CallbackAnswer carrying the request's id. map
 * and unmap share mappings_ under mutex_, so only mappings made here can be undone. The destructor
 * unmaps whatever is left.
 */
#include "platform/ipc/client_callbacks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/kernel/own_memory.h"

namespace {

// Mapped offsets and lengths must both be multiples of this.
constexpr uint64_t kPageSize = 4096;

int sendAnswer(int socket, uint32_t id, NTSTATUS status, uint64_t value = 0, uint32_t detail = 0,
               const void* payload = nullptr, size_t payloadBytes = 0, int descriptor = -1) {
  const wire::AnswerBody body{status, detail, value};
  return sendMessage(socket, wire::Operation::CallbackAnswer, id, body, payload, payloadBytes, descriptor);
}

}  // namespace

ClientCallbacks::ClientCallbacks(UserHandleTable& handles) : handles_(handles) {}

ClientCallbacks::~ClientCallbacks() {
  for (const auto& [address, bytes] : mappings_) munmap(reinterpret_cast<void*>(address), bytes);
}

bool ClientCallbacks::isCallback(wire::Operation operation) {
  switch (operation) {
    case wire::Operation::ReadMemory:
    case wire::Operation::WriteMemory:
    case wire::Operation::ResolveHandle:
    case wire::Operation::MapPages:
    case wire::Operation::UnmapPages:
      return true;
    default:
      return false;
  }
}

int ClientCallbacks::answer(int socket, const wire::Message& message, int descriptor) {
  const uint32_t id = message.header.id;
  // Only MapPages uses a passed descriptor. A descriptor that arrives with any other request is
  // closed here so it does not leak.
  if (message.operation() != wire::Operation::MapPages && descriptor >= 0) {
    close(descriptor);
    descriptor = -1;
  }
  switch (message.operation()) {
    case wire::Operation::ReadMemory: {
      const auto body = message.bodyAs<wire::MemoryBody>();
      // Sent straight from the address: the socket layer reports an unreadable range as EFAULT
      // and sends nothing.
      const int sent = sendAnswer(socket, id, STATUS_SUCCESS, 0, 0, reinterpret_cast<const void*>(body.address),
                                  body.bytes);
      return sent == EFAULT ? sendAnswer(socket, id, STATUS_ACCESS_VIOLATION) : sent;
    }
    case wire::Operation::WriteMemory: {
      const auto body = message.bodyAs<wire::MemoryBody>();
      return sendAnswer(socket, id, KiWriteOwnMemory(body.address, message.payload, body.bytes));
    }
    case wire::Operation::ResolveHandle: {
      const auto body = message.bodyAs<wire::ResolveHandleBody>();
      ResolvedUserHandle resolved;
      const NTSTATUS status = handles_.resolve(reinterpret_cast<HANDLE>(body.handle), &resolved);
      if (!NT_SUCCESS(status)) return sendAnswer(socket, id, status);
      // The handle's kind goes in value, the manual-reset flag in detail, and its descriptor rides
      // along. The local copy is closed once it has been sent.
      const int sent = sendAnswer(socket, id, STATUS_SUCCESS, static_cast<uint64_t>(resolved.kind),
                                  resolved.manualReset ? 1 : 0, nullptr, 0, resolved.fd);
      close(resolved.fd);
      return sent;
    }
    case wire::Operation::MapPages: {
      const auto body = message.bodyAs<wire::MemoryBody>();
      // A zero address marks failure and becomes STATUS_INSUFFICIENT_RESOURCES. The descriptor is
      // closed either way, because a mapping made from it stays valid after the close.
      const uint64_t address = map(descriptor, body.address, body.bytes);
      if (descriptor >= 0) close(descriptor);
      return sendAnswer(socket, id, address != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, address);
    }
    case wire::Operation::UnmapPages: {
      const auto body = message.bodyAs<wire::MemoryBody>();
      return sendAnswer(socket, id, unmap(body.address, body.bytes));
    }
    default:
      // Operations outside isCallback's list are refused and not ignored, so the peer still gets
      // an answer for its id.
      return sendAnswer(socket, id, STATUS_INVALID_DEVICE_REQUEST);
  }
}

uint64_t ClientCallbacks::map(int descriptor, uint64_t offset, uint64_t bytes) {
  // Example: offset 8192 with 4096 bytes is mapped, while offset 100 or a length of 5000 returns 0
  // without calling mmap.
  if (descriptor < 0 || offset % kPageSize != 0 || bytes % kPageSize != 0) return 0;
  void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, static_cast<off_t>(offset));
  if (address == MAP_FAILED) return 0;
  std::lock_guard lock(mutex_);
  // Keyed by mapped address, so unmap can check that the length given back matches the length
  // mapped.
  mappings_[reinterpret_cast<uint64_t>(address)] = bytes;
  return reinterpret_cast<uint64_t>(address);
}

NTSTATUS ClientCallbacks::unmap(uint64_t address, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto mapping = mappings_.find(address);
  // Only an exact match is unmapped. An unknown address or a different length is refused, so no
  // mapping made elsewhere and no part of one is removed.
  if (mapping == mappings_.end() || mapping->second != bytes) return STATUS_INVALID_PARAMETER;
  munmap(reinterpret_cast<void*>(address), bytes);
  mappings_.erase(mapping);
  return STATUS_SUCCESS;
}

size_t ClientCallbacks::mappings() const {
  std::lock_guard lock(mutex_);
  return mappings_.size();
}
