#pragma once
// A user process's handle table: HANDLE values to the descriptors behind them. The Win32
// stand-in creates and closes handles in it; the kernel resolves them through UserProcess.
// Events are eventfds (non-blocking, close-on-exec) whose counter is non-zero while the event is
// signalled. Handle values are multiples of 4 and never reused, so a stale handle stays invalid.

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
    int fd;  // owned by the table
    bool manualReset;
  };

  // Any thread. Returns the new event's handle, or null when no descriptor can be made.
  HANDLE createEvent(bool manualReset, bool initialState);
  // Any thread. False when `handle` is not open.
  bool closeHandle(HANDLE handle);
  // Any thread. The entry behind an open handle; its fd stays the table's and may be closed by a
  // concurrent closeHandle, so code that keeps it beyond a call uses resolve().
  std::optional<Entry> lookup(HANDLE handle) const;
  // Any thread. STATUS_INVALID_HANDLE when not open; otherwise `resolved` gets a duplicate
  // descriptor that the caller owns, and STATUS_INSUFFICIENT_RESOURCES when it cannot be made.
  NTSTATUS resolve(HANDLE handle, ResolvedUserHandle* resolved) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uintptr_t, Entry> entries_;
  uintptr_t nextValue_ = 4;
};
