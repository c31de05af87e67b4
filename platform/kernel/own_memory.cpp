#include "platform/kernel/own_memory.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr uint64_t kPage = 4096;

// Asks the system to make the range's pages present and writable without storing anything: it
// fails on a hole, a read-only or inaccessible page. Kernels before 5.14 do not know the advice;
// there the copy itself is the only check.
bool PagesWritable(uint64_t address, size_t bytes) {
  static const bool known = [] {
    static char probe[1];
    const auto page = reinterpret_cast<uint64_t>(probe) & ~(kPage - 1);
    return madvise(reinterpret_cast<void*>(page), kPage, MADV_POPULATE_WRITE) == 0 || errno != EINVAL;
  }();
  if (!known) return true;
  const uint64_t first = address & ~(kPage - 1);
  const uint64_t end = address + bytes;
  const uint64_t last = (end + kPage - 1) & ~(kPage - 1);
  if (last < end) return false;
  return madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
}

}  // namespace

NTSTATUS KiReadOwnMemory(uint64_t address, void* destination, size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  if (address + bytes < address) return STATUS_ACCESS_VIOLATION;
  iovec local{destination, bytes};
  iovec remote{reinterpret_cast<void*>(address), bytes};
  const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  return copied == static_cast<ssize_t>(bytes) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS KiWriteOwnMemory(uint64_t address, const void* source, size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  if (address + bytes < address || !PagesWritable(address, bytes)) return STATUS_ACCESS_VIOLATION;
  iovec local{const_cast<void*>(source), bytes};
  iovec remote{reinterpret_cast<void*>(address), bytes};
  const ssize_t copied = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
  return copied == static_cast<ssize_t>(bytes) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}
