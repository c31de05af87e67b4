/*
 * Maps HANDLE values to entries under one mutex. createEvent and insertFile take the next value, a
 * multiple of 4 starting at 4. closeHandle removes an entry and closes its eventfd, while lookup
 * and resolve read entries. Events own an eventfd descriptor; file entries hold only a number and
 * fd -1, so neither closing nor destruction releases anything for them.
 */
#include "platform/kernel/user_handles.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

UserHandleTable::~UserHandleTable() {
  // File entries carry -1 and are skipped; only event descriptors are closed here.
  for (const auto& [value, entry] : entries_) {
    if (entry.fd >= 0) close(entry.fd);
  }
}

HANDLE UserHandleTable::createEvent(bool manualReset, bool initialState) {
  // The descriptor is made before the lock is taken, so when eventfd fails no handle value is used
  // up.
  const int fd = eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  std::lock_guard lock(mutex_);
  const uintptr_t value = nextValue_;
  nextValue_ += 4;
  entries_.emplace(value, Entry{UserObjectKind::Event, fd, manualReset, 0});
  return reinterpret_cast<HANDLE>(value);
}

HANDLE UserHandleTable::insertFile(uint64_t kernelFile) {
  std::lock_guard lock(mutex_);
  const uintptr_t value = nextValue_;
  nextValue_ += 4;
  entries_.emplace(value, Entry{UserObjectKind::File, -1, false, kernelFile});
  return reinterpret_cast<HANDLE>(value);
}

bool UserHandleTable::closeHandle(HANDLE handle) {
  std::unique_lock lock(mutex_);
  auto entry = entries_.find(reinterpret_cast<uintptr_t>(handle));
  if (entry == entries_.end()) return false;
  const int fd = entry->second.fd;
  entries_.erase(entry);
  // The entry is erased before the lock drops, so no later lookup or resolve can reach the
  // descriptor while it is closed outside the lock.
  lock.unlock();
  if (fd >= 0) close(fd);
  return true;
}

std::optional<UserHandleTable::Entry> UserHandleTable::lookup(HANDLE handle) const {
  std::lock_guard lock(mutex_);
  auto entry = entries_.find(reinterpret_cast<uintptr_t>(handle));
  if (entry == entries_.end()) return std::nullopt;
  return entry->second;
}

NTSTATUS UserHandleTable::resolve(HANDLE handle, ResolvedUserHandle* resolved) const {
  std::lock_guard lock(mutex_);
  auto entry = entries_.find(reinterpret_cast<uintptr_t>(handle));
  if (entry == entries_.end()) return STATUS_INVALID_HANDLE;
  // Only events carry a descriptor; a file entry holds -1 and is refused here.
  if (entry->second.fd < 0) return STATUS_OBJECT_TYPE_MISMATCH;
  // Duplicated under the lock so a concurrent close cannot hand us a recycled descriptor.
  const int fd = fcntl(entry->second.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
  *resolved = ResolvedUserHandle{entry->second.kind, fd, entry->second.manualReset};
  return STATUS_SUCCESS;
}
