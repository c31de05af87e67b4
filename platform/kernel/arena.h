#pragma once
// The non-paged arena: the kernel's pool memory. It is one sparse memfd mapped once into the
// kernel, handed out in runs of whole pages. No process ever receives it: memory shown to a
// process is shared pages (shared_pages.h), each allocation a memory file of its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

// Bug check for a broken memory-manager rule (arena misuse, memory descriptor misuse). The first
// parameter says which rule, from the list below.
constexpr uint32_t MEMORY_MANAGEMENT = 0x1A;
namespace memory_bug {
constexpr uintptr_t ReleaseOfUnallocatedRun = 1;   // p2: address, p3: page count
constexpr uintptr_t ReleaseOfUserMappedPages = 2;  // shared pages; p2: address, p3: page count
constexpr uintptr_t MdlStillMappedToUser = 3;      // p2: MDL, p3: user address
constexpr uintptr_t UnmapOfUnknownAddress = 4;     // p2: address, p3: MDL
constexpr uintptr_t MapOfUnbuiltMdl = 5;           // p2: MDL
}  // namespace memory_bug

class NonPagedArena {
 public:
  static constexpr size_t kPageSize = 4096;

  // Reserves `capacityBytes` (rounded up to pages) of address space and file size; pages use
  // memory only once touched. Aborts the program when the memfd or the mapping cannot be made.
  explicit NonPagedArena(size_t capacityBytes);
  ~NonPagedArena();
  NonPagedArena(const NonPagedArena&) = delete;
  NonPagedArena& operator=(const NonPagedArena&) = delete;

  // Any level. Returns the kernel address of `pageCount` fresh pages, or null when no free run is
  // long enough. Pages of a run that was released before read as zero.
  void* allocatePages(size_t pageCount);
  // Any level. Gives back a run exactly as allocatePages returned it; anything else is a bug check.
  // Its memory goes back to the system and its pages become inaccessible again.
  void releasePages(void* first, size_t pageCount);
  // Any level. Makes an allocated run inaccessible in the kernel mapping, or accessible again,
  // keeping its contents: a checked pool hides the runs it keeps for reuse, so that a use after
  // free faults. Aborts the program when the protection cannot be changed.
  void setRunAccessible(void* first, size_t pageCount, bool accessible);

  // Whether [address, address + bytes) lies inside the arena (bytes 0: whether address does).
  bool contains(const void* address, size_t bytes = 0) const;
  // Offset of an arena address from the start of the memfd; the address must be inside.
  uint64_t offsetOf(const void* address) const;
  void* addressAt(uint64_t offset) const;
  int fd() const { return fd_; }
  size_t capacity() const { return capacity_; }

 private:
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  size_t capacity_ = 0;
  mutable std::mutex mutex_;
  std::map<size_t, size_t> freeRuns_;            // first page -> page count, never adjacent
  std::map<size_t, size_t> allocatedRuns_;       // first page -> page count
};

// The arena that the pool and the memory descriptor routines use; made on first use, lives until
// the process ends.
NonPagedArena& KiNonPagedArena();
