/*
 * Keeps one process-wide table, keyed by each shared allocation's kernel start address, holding
 * its memory file, size, user-mapping count and creation sequence. Allocation creates a sealed
 * memfd, maps it and records it. Lookups find which allocation holds, or merely overlaps, a range.
 * Mapping notes adjust the count that freeing checks, and the mark functions count allocations
 * newer than a mark. One mutex guards every table access, and freeing unmaps and closes only after
 * the entry is gone and the lock dropped.
 */
#include "platform/kernel/shared_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/kernel/arena.h"
#include "platform/kernel/irql.h"

namespace {

struct Allocation {
  int fd;
  size_t bytes;
  size_t userMappings;
  uint64_t sequence;
};

struct Table {
  std::mutex mutex;
  std::map<uintptr_t, Allocation> byStart;  // kernel address of the first page -> allocation
  // Total allocations ever made; never decreases and supplies each sequence number.
  uint64_t made = 0;
};

Table& table() {
  // Never destroyed: static destructors may still free blocks at exit.
  static Table* instance = new Table;
  return *instance;
}

size_t roundUpToPages(size_t bytes) {
  // Were the page 4096 bytes, 5000 rounds up to 8192 and 8192 stays 8192.
  return (bytes + NonPagedArena::kPageSize - 1) / NonPagedArena::kPageSize * NonPagedArena::kPageSize;
}

// The allocation holding [address, address + bytes), or end(). Caller holds the mutex.
std::map<uintptr_t, Allocation>::iterator holding(Table& state, uintptr_t address, size_t bytes) {
  // The last allocation starting at or before `address` is the only candidate, since kernel
  // mappings do not overlap.
  auto after = state.byStart.upper_bound(address);
  if (after == state.byStart.begin()) return state.byStart.end();
  auto found = std::prev(after);
  const uintptr_t end = found->first + found->second.bytes;
  // Compares against the room left rather than computing `address + bytes`, which could wrap; at
  // 0x1000 with 0x2000 bytes, 0x800 bytes from 0x2800 fit and 0x801 do not.
  if (address >= end || bytes > end - address) return state.byStart.end();
  return found;
}

}  // namespace

void* KiAllocateSharedPages(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t length = roundUpToPages(bytes);
  const int fd = memfd_create("pellox-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  void* kernel = MAP_FAILED;
  // Sealed before mapping, so a process later given this file cannot resize it, and no further
  // seals can be added.
  if (ftruncate(fd, static_cast<off_t>(length)) == 0 &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    kernel = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // On any failure the file is closed and nothing is recorded.
  if (kernel == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  Table& state = table();
  std::lock_guard lock(state.mutex);
  // The first allocation gets sequence 1, so a mark of 0 counts all of them.
  state.byStart.emplace(reinterpret_cast<uintptr_t>(kernel), Allocation{fd, length, 0, ++state.made});
  return kernel;
}

void KiFreeSharedPages(void* kernelBase) {
  Table& state = table();
  std::unique_lock lock(state.mutex);
  const auto address = reinterpret_cast<uintptr_t>(kernelBase);
  // Only an exact start address matches; a pointer into the middle of an allocation is a bug check
  // as well.
  auto found = state.byStart.find(address);
  if (found == state.byStart.end()) {
    lock.unlock();
    KeBugCheckEx(MEMORY_MANAGEMENT, memory_bug::ReleaseOfUnallocatedRun, address, 0, 0);
  }
  // Copied because `found` is invalid after the erase.
  const Allocation allocation = found->second;
  if (allocation.userMappings != 0) {
    lock.unlock();
    KeBugCheckEx(MEMORY_MANAGEMENT, memory_bug::ReleaseOfUserMappedPages, address,
                 allocation.bytes / NonPagedArena::kPageSize, 0);
  }
  // Removed under the lock, so lookups stop seeing it before the pages go away.
  state.byStart.erase(found);
  lock.unlock();
  munmap(kernelBase, allocation.bytes);
  close(allocation.fd);
}

bool KiFindSharedPages(const void* address, size_t bytes, SharedPagesSpan* span) {
  Table& state = table();
  std::lock_guard lock(state.mutex);
  const auto start = reinterpret_cast<uintptr_t>(address);
  auto found = holding(state, start, bytes);
  if (found == state.byStart.end()) return false;
  if (span != nullptr) {
    *span = SharedPagesSpan{found->second.fd, start - found->first, reinterpret_cast<void*>(found->first),
                            found->second.bytes};
  }
  return true;
}

bool KiOverlapsSharedPages(uint64_t address, size_t bytes) {
  Table& state = table();
  std::lock_guard lock(state.mutex);
  // The last allocation starting before the range ends is the only one that can reach back into
  // it; any earlier one ends before this one begins.
  auto after = state.byStart.lower_bound(static_cast<uintptr_t>(address + bytes));
  if (after == state.byStart.begin()) return false;
  auto last = std::prev(after);
  return last->first + last->second.bytes > address;
}

void KiNoteSharedPagesMapped(void* kernelBase) {
  Table& state = table();
  std::lock_guard lock(state.mutex);
  // Unknown addresses are ignored.
  if (auto found = state.byStart.find(reinterpret_cast<uintptr_t>(kernelBase)); found != state.byStart.end()) {
    ++found->second.userMappings;
  }
}

void KiNoteSharedPagesUnmapped(void* kernelBase) {
  Table& state = table();
  std::lock_guard lock(state.mutex);
  // The count never drops below zero, even on unmatched unmap notes.
  if (auto found = state.byStart.find(reinterpret_cast<uintptr_t>(kernelBase));
      found != state.byStart.end() && found->second.userMappings > 0) {
    --found->second.userMappings;
  }
}

uint64_t KiSharedPagesMark() {
  Table& state = table();
  std::lock_guard lock(state.mutex);
  return state.made;
}

size_t KiSharedPagesAliveSince(uint64_t mark) {
  Table& state = table();
  std::lock_guard lock(state.mutex);
  size_t alive = 0;
  // Counts only allocations made after the mark that are not yet freed.
  for (const auto& [start, allocation] : state.byStart) alive += allocation.sequence > mark ? 1 : 0;
  return alive;
}
