/*
 * Simulates a user process that shares this process's address space. Reads and writes first pass
 * isUserRange, which refuses the kernel's arena and shared pages, and then go to the own-memory
 * helpers. mapPages maps a shared-pages file a second time with mmap and records the start and the
 * rounded length in mappings_. unmapPages removes only a recorded mapping, and the destructor
 * unmaps whatever is left. mutex_ guards mappings_ and failMappings_.
 */
#include "platform/kernel/local_process.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/kernel/arena.h"
#include "platform/kernel/own_memory.h"
#include "platform/kernel/shared_pages.h"

namespace {

// Linux process ids stay below 2^22.
std::atomic<uint32_t> nextId{0x40000000};

// Whether [address, address + bytes) is a range the kernel may treat as this process's memory.
bool isUserRange(uint64_t address, size_t bytes) {
  // A range whose end wraps past 2^64 is refused before any comparison can be fooled by the wrap.
  if (address + bytes < address) return false;
  const NonPagedArena& arena = KiNonPagedArena();
  const auto arenaStart = reinterpret_cast<uintptr_t>(arena.addressAt(0));
  const uint64_t arenaEnd = arenaStart + arena.capacity();
  // The whole range must lie either wholly below or wholly above the arena, and must touch no
  // shared pages.
  return (address + bytes <= arenaStart || address >= arenaEnd) && !KiOverlapsSharedPages(address, bytes);
}

size_t roundUpToPages(size_t bytes) {
  // Rounds up to a whole number of pages: one byte more than a page becomes two pages, and an
  // exact page stays one.
  return (bytes + NonPagedArena::kPageSize - 1) / NonPagedArena::kPageSize * NonPagedArena::kPageSize;
}

}  // namespace

// fetch_add gives every object a distinct id, counting up from 0x40000000.
LocalProcess::LocalProcess() : id_(nextId.fetch_add(1)) {}

LocalProcess::~LocalProcess() {
  for (const auto& [address, bytes] : mappings_) munmap(reinterpret_cast<void*>(address), bytes);
}

uint32_t LocalProcess::id() const { return id_; }

NTSTATUS LocalProcess::readMemory(uint64_t userAddress, void* destination, size_t bytes) {
  // A zero-byte copy succeeds without any range check, so even a null address is accepted.
  if (bytes == 0) return STATUS_SUCCESS;
  if (!isUserRange(userAddress, bytes)) return STATUS_ACCESS_VIOLATION;
  return KiReadOwnMemory(userAddress, destination, bytes);
}

NTSTATUS LocalProcess::writeMemory(uint64_t userAddress, const void* source, size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  if (!isUserRange(userAddress, bytes)) return STATUS_ACCESS_VIOLATION;
  return KiWriteOwnMemory(userAddress, source, bytes);
}

uint64_t LocalProcess::mapPages(int fd, uint64_t offset, size_t bytes) {
  // mmap requires a page-aligned file offset. 0 is the failure value, since mmap never returns 0
  // for a null hint.
  if (bytes == 0 || offset % NonPagedArena::kPageSize != 0) return 0;
  const size_t length = roundUpToPages(bytes);
  std::lock_guard lock(mutex_);
  if (failMappings_) return 0;
  // MAP_SHARED, so a write through either the kernel's mapping or this one is seen through the
  // other.
  void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) return 0;
  const auto userAddress = reinterpret_cast<uint64_t>(address);
  mappings_.emplace(userAddress, length);
  return userAddress;
}

NTSTATUS LocalProcess::unmapPages(uint64_t userAddress, size_t bytes) {
  std::lock_guard lock(mutex_);
  auto mapping = mappings_.find(userAddress);
  // The size must round to the recorded length. A 5000-byte mapping can be removed with any size
  // that rounds to the same number of pages, but not with a size that rounds to a different
  // number.
  if (mapping == mappings_.end() || mapping->second != roundUpToPages(bytes)) return STATUS_INVALID_PARAMETER;
  munmap(reinterpret_cast<void*>(userAddress), mapping->second);
  mappings_.erase(mapping);
  return STATUS_SUCCESS;
}

NTSTATUS LocalProcess::resolveHandle(HANDLE handle, ResolvedUserHandle* resolved) {
  return handles_.resolve(handle, resolved);
}

size_t LocalProcess::mappings() const {
  std::lock_guard lock(mutex_);
  return mappings_.size();
}

void LocalProcess::failMappings(bool fail) {
  std::lock_guard lock(mutex_);
  failMappings_ = fail;
}
