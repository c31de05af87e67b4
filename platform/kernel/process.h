#pragma once
// The user process on whose behalf the current thread runs a request. Kernel code never touches
// user memory or user handles directly: it goes through this interface, which the in-process
// transport implements on the kernel's own process (LocalProcess) and a socket transport
// implements by calling back into the client. Every operation reports failure with a status
// or a zero address; none may crash on a bad address or a vanished client.

#include <cstdint>
#include <memory>

#include "platform/base/basetypes.h"
#include "platform/base/ntstatus.h"

enum class UserObjectKind : uint32_t {
  Event = 1,
  File = 2,  // a file the kernel opened for the process; it has no descriptor in the process
};

// A user handle resolved for the kernel. The receiver owns `fd` and closes it.
struct ResolvedUserHandle {
  UserObjectKind kind = UserObjectKind::Event;
  int fd = -1;               // a descriptor of its own for the object (events: the eventfd)
  bool manualReset = false;  // events: manual reset (notification) or auto reset (synchronization)
};

class UserProcess {
 public:
  virtual ~UserProcess() = default;

  virtual uint32_t id() const = 0;

  // Passive level. Copy between the process's memory at `userAddress` and kernel memory.
  // STATUS_ACCESS_VIOLATION when any byte of the range is not readable (read) or writable
  // (write) user memory. A failed write writes nothing: the whole range is checked first (a
  // socket client does this per message of wire::kMaxPayload bytes; every answer the drivers
  // write fits in one).
  virtual NTSTATUS readMemory(uint64_t userAddress, void* destination, size_t bytes) = 0;
  virtual NTSTATUS writeMemory(uint64_t userAddress, const void* source, size_t bytes) = 0;

  // Passive level. Maps `bytes` of the memory file `fd` (shared pages, shared_pages.h) from the
  // page-aligned `offset` into the process, readable and writable, never executable; the process
  // may be handed the file itself. Returns the user address of the first byte, or 0 on failure.
  virtual uint64_t mapPages(int fd, uint64_t offset, size_t bytes) = 0;
  // Passive level. Undoes one mapPages (same address and size). STATUS_INVALID_PARAMETER when
  // there is no such mapping.
  virtual NTSTATUS unmapPages(uint64_t userAddress, size_t bytes) = 0;

  // Passive level. STATUS_INVALID_HANDLE when `handle` is not open in the process.
  virtual NTSTATUS resolveHandle(HANDLE handle, ResolvedUserHandle* resolved) = 0;
};

// Set by a transport for the duration of one request on the thread that runs it; scopes nest
// (the inner one wins until it ends).
class CurrentProcessScope {
 public:
  explicit CurrentProcessScope(std::shared_ptr<UserProcess> process);
  ~CurrentProcessScope();
  CurrentProcessScope(const CurrentProcessScope&) = delete;
  CurrentProcessScope& operator=(const CurrentProcessScope&) = delete;

 private:
  std::shared_ptr<UserProcess> previous_;
};

// The process of the request the current thread runs, or null (system threads, completion
// paths, anything outside a CurrentProcessScope).
std::shared_ptr<UserProcess> KiCurrentProcess();

using PEPROCESS = UserProcess*;
// Any level. The current request's process, or null outside a request.
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
// Any level. The current request's process id as a handle-sized value, or 0 outside a request.
HANDLE PsGetCurrentProcessId();
