#pragma once
// A user process's handle table: HANDLE values to the descriptors behind them. The Win32
// stand-in creates and closes handles in it; the kernel resolves them through UserProcess.
// Events are eventfds (non-blocking, close-on-exec) whose counter is non-zero while the event is
// signalled. Files name a file object the kernel opened through the process's transport, which
// the Win32 stand-in closes there when it closes the handle. Handle values are multiples of 4 and
// never reused, so a stale handle stays invalid.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/kernel/process.h"

class UserHandleTable {
 public:
  UserHandleTable() = default;
  ~UserHandleTable();  // closes every handle still open
  UserHandleTable(const UserHandleTable&) = delete;
  UserHandleTable& operator=(const UserHandleTable&) = delete;

  struct Entry {
    UserObjectKind kind;
    int fd;  // owned by the table; -1 for a file
    bool manualReset;
    uint64_t kernelFile;  // files: the transport's name of the kernel's file object
  };

  // Any thread. Returns the new event's handle, or null when no descriptor can be made.
  HANDLE createEvent(bool manualReset, bool initialState);
  // Any thread. Returns a new handle for the kernel file `kernelFile` (never null).
  HANDLE insertFile(uint64_t kernelFile);
  // Any thread. False when `handle` is not open. Of concurrent closes of one handle exactly one
  // succeeds, so the caller that gets true is the one to release what a file entry names.
  bool closeHandle(HANDLE handle);
  // Any thread. The entry behind an open handle; its fd stays the table's and may be closed by a
  // concurrent closeHandle, so code that keeps it beyond a call uses resolve().
  std::optional<Entry> lookup(HANDLE handle) const;
  // Any thread. STATUS_INVALID_HANDLE when not open; STATUS_OBJECT_TYPE_MISMATCH for a file (the
  // kernel reaches files through its own table, not through the process); otherwise `resolved`
  // gets a duplicate descriptor that the caller owns, and STATUS_INSUFFICIENT_RESOURCES when it
  // cannot be made.
  NTSTATUS resolve(HANDLE handle, ResolvedUserHandle* resolved) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uintptr_t, Entry> entries_;
  uintptr_t nextValue_ = 4;
};
