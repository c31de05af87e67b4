#pragma once
// The client's side of the kernel's callbacks: what the kernel may do to a user process while it
// serves it. Memory is read and written in place, so a bad address is an error answer, never a
// fault; handles are resolved in the process's table and their eventfd sent along; shared pages
// are mapped from the descriptor that came with the callback. Mappings the kernel made are
// removed when this object goes, as they would be at process exit.

#include <map>
#include <mutex>

#include "platform/ipc/seqpacket.h"
#include "platform/kernel/user_handles.h"

class ClientCallbacks {
 public:
  explicit ClientCallbacks(UserHandleTable& handles);
  ~ClientCallbacks();
  ClientCallbacks(const ClientCallbacks&) = delete;
  ClientCallbacks& operator=(const ClientCallbacks&) = delete;

  // Whether `operation` is one of the kernel's callbacks.
  static bool isCallback(wire::Operation operation);
  // Any thread: answers the callback `message` on `socket`; `descriptor` came with it (-1: none)
  // and is consumed. Returns 0 or the errno of the answer's send.
  int answer(int socket, const wire::Message& message, int descriptor);

  size_t mappings() const;

 private:
  uint64_t map(int descriptor, uint64_t offset, uint64_t bytes);
  NTSTATUS unmap(uint64_t address, uint64_t bytes);

  UserHandleTable& handles_;
  mutable std::mutex mutex_;
  std::map<uint64_t, size_t> mappings_;  // address -> bytes
};
