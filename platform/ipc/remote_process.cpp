/*
 * Stands for a client process on the kernel's side: memory reads and writes, page mappings and
 * handle lookups become callbacks answered by the client over a CallbackChannel. A RequestScope
 * binds, per thread, the channel of the connection whose request is running, so callbacks from
 * that request go back over it; other threads use the service channel. Once runDown or abandon
 * sets gone_, every callback fails, and mappings_ records what the client mapped so unmaps can be
 * checked.
 */
#include "platform/ipc/remote_process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/kernel/arena.h"

namespace {

// The process and channel of the request running on this thread; a RequestScope saves the previous
// pair and restores it, so scopes nest.
struct Binding {
  const RemoteProcess* process = nullptr;
  CallbackChannel* channel = nullptr;
};
thread_local Binding binding;

// Rounds up to a multiple of kPageSize: with a 4096-byte page, 1 byte gives 4096 and 4097 give
// 8192.
size_t roundUpToPages(size_t bytes) {
  return (bytes + NonPagedArena::kPageSize - 1) / NonPagedArena::kPageSize * NonPagedArena::kPageSize;
}

void closeDescriptor(CallbackReply& reply) {
  if (reply.descriptor >= 0) close(reply.descriptor);
  reply.descriptor = -1;
}

}  // namespace

RemoteProcess::RequestScope::RequestScope(const RemoteProcess& process, CallbackChannel& channel)
    : previousProcess_(binding.process), previousChannel_(binding.channel) {
  binding = Binding{&process, &channel};
}

RemoteProcess::RequestScope::~RequestScope() { binding = Binding{previousProcess_, previousChannel_}; }

RemoteProcess::RemoteProcess(uint32_t processId) : id_(processId) {}

uint32_t RemoteProcess::id() const { return id_; }

bool RemoteProcess::call(const CallbackRequest& request, CallbackReply* reply) {
  if (gone_.load()) return false;
  // On the thread running this process's request the call goes back over that request's
  // connection; any other thread uses the service channel, copied out under the lock so it stays
  // alive during the call.
  if (binding.process == this) return binding.channel->call(request, reply);
  std::shared_ptr<CallbackChannel> service;
  {
    std::lock_guard lock(mutex_);
    service = service_;
  }
  return service != nullptr && service->call(request, reply);
}

NTSTATUS RemoteProcess::readMemory(uint64_t userAddress, void* destination, size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  // A range that wraps past the end of the 64-bit space is refused before any callback is sent.
  if (userAddress + bytes < userAddress) return STATUS_ACCESS_VIOLATION;
  auto* out = static_cast<uint8_t*>(destination);
  while (bytes != 0) {
    // Larger transfers are split into kMaxPayload chunks, one callback each; a failed or short
    // answer fails the whole read, leaving earlier chunks already copied into destination.
    const size_t chunk = std::min(bytes, wire::kMaxPayload);
    const wire::MemoryBody body{userAddress, chunk};
    CallbackReply reply;
    const bool answered = call({wire::Operation::ReadMemory, &body, sizeof body}, &reply);
    closeDescriptor(reply);
    if (!answered || reply.answer.status != STATUS_SUCCESS || reply.payload.size() != chunk) {
      return STATUS_ACCESS_VIOLATION;
    }
    std::memcpy(out, reply.payload.data(), chunk);
    out += chunk;
    userAddress += chunk;
    bytes -= chunk;
  }
  return STATUS_SUCCESS;
}

NTSTATUS RemoteProcess::writeMemory(uint64_t userAddress, const void* source, size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  if (userAddress + bytes < userAddress) return STATUS_ACCESS_VIOLATION;
  const auto* in = static_cast<const uint8_t*>(source);
  while (bytes != 0) {
    const size_t chunk = std::min(bytes, wire::kMaxPayload);
    const wire::MemoryBody body{userAddress, chunk};
    CallbackReply reply;
    const bool answered = call({wire::Operation::WriteMemory, &body, sizeof body, in, chunk}, &reply);
    closeDescriptor(reply);
    if (!answered || reply.answer.status != STATUS_SUCCESS) return STATUS_ACCESS_VIOLATION;
    in += chunk;
    userAddress += chunk;
    bytes -= chunk;
  }
  return STATUS_SUCCESS;
}

uint64_t RemoteProcess::mapPages(int fd, uint64_t offset, size_t bytes) {
  // The offset must be page-aligned; the rounded length is recorded, and unmapPages must later
  // pass a size that rounds to the same length.
  if (bytes == 0 || offset % NonPagedArena::kPageSize != 0) return 0;
  const size_t length = roundUpToPages(bytes);
  const wire::MemoryBody body{offset, length};
  CallbackReply reply;
  const bool answered = call({wire::Operation::MapPages, &body, sizeof body, nullptr, 0, fd}, &reply);
  closeDescriptor(reply);
  const uint64_t address = reply.answer.value;
  if (!answered || reply.answer.status != STATUS_SUCCESS || address == 0 ||
      address % NonPagedArena::kPageSize != 0) {
    return 0;
  }
  // Checked under the lock runDown takes, so no mapping is recorded after the table was cleared.
  std::lock_guard lock(mutex_);
  // Run down while the answer travelled: the mapping went with the process.
  if (gone_.load()) return 0;
  mappings_[address] = length;
  return address;
}

NTSTATUS RemoteProcess::unmapPages(uint64_t userAddress, size_t bytes) {
  const size_t length = roundUpToPages(bytes);
  {
    std::lock_guard lock(mutex_);
    auto mapping = mappings_.find(userAddress);
    // After rundown the table is empty, so an unknown address then counts as success rather than
    // an error.
    if (mapping == mappings_.end()) return gone_.load() ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    // Partial unmaps are refused: the rounded size must match the recorded length exactly.
    if (mapping->second != length) return STATUS_INVALID_PARAMETER;
    mappings_.erase(mapping);
  }
  const wire::MemoryBody body{userAddress, length};
  CallbackReply reply;
  // A client that cannot unmap any more has gone or broke its connection; either way the kernel
  // no longer counts the mapping.
  call({wire::Operation::UnmapPages, &body, sizeof body}, &reply);
  closeDescriptor(reply);
  return STATUS_SUCCESS;
}

NTSTATUS RemoteProcess::resolveHandle(HANDLE handle, ResolvedUserHandle* resolved) {
  const wire::ResolveHandleBody body{reinterpret_cast<uint64_t>(handle)};
  CallbackReply reply;
  if (!call({wire::Operation::ResolveHandle, &body, sizeof body}, &reply)) return STATUS_INVALID_HANDLE;
  const NTSTATUS status = reply.answer.status;
  if (status != STATUS_SUCCESS) {
    closeDescriptor(reply);
    // Only the failures the handle table itself reports pass; anything else is a bad answer.
    const bool known = status == STATUS_INVALID_HANDLE || status == STATUS_OBJECT_TYPE_MISMATCH ||
                       status == STATUS_INSUFFICIENT_RESOURCES;
    return known ? status : STATUS_INVALID_HANDLE;
  }
  // Success must bring a descriptor, the event kind and a detail of 0 or 1, which becomes the
  // boolean in ResolvedUserHandle; anything else closes the descriptor.
  if (reply.descriptor < 0 || reply.answer.value != static_cast<uint64_t>(UserObjectKind::Event) ||
      reply.answer.detail > 1) {
    closeDescriptor(reply);
    return STATUS_INVALID_HANDLE;
  }
  *resolved = ResolvedUserHandle{UserObjectKind::Event, reply.descriptor, reply.answer.detail == 1};
  return STATUS_SUCCESS;
}

void RemoteProcess::setServiceChannel(std::shared_ptr<CallbackChannel> channel) {
  std::lock_guard lock(mutex_);
  service_ = std::move(channel);
}

void RemoteProcess::runDown() {
  std::lock_guard lock(mutex_);
  // Set under the lock that mapPages and addConnection also take, so neither can add to the tables
  // after they are cleared.
  gone_.store(true);
  mappings_.clear();
  service_.reset();
}

void RemoteProcess::abandon() {
  std::lock_guard lock(mutex_);
  gone_.store(true);
  // Shut down, not closed: each connection's thread sees its end and lets go of the process.
  for (int socket : connections_) shutdown(socket, SHUT_RDWR);
}

bool RemoteProcess::addConnection(int socket) {
  std::lock_guard lock(mutex_);
  // A gone process takes no new connections, so none can slip in after abandon has shut the others
  // down.
  if (gone_.load()) return false;
  connections_.insert(socket);
  return true;
}

void RemoteProcess::removeConnection(int socket) {
  std::lock_guard lock(mutex_);
  connections_.erase(socket);
}

size_t RemoteProcess::mappings() const {
  std::lock_guard lock(mutex_);
  return mappings_.size();
}
