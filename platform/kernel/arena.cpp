/*
 * Implements the arena as one memfd mapped inaccessible at construction, with a first-fit
 * allocator over two maps of page runs guarded by one mutex. allocatePages takes the
 * lowest-addressed free run that is long enough, splits off the rest, records the run as allocated
 * and only then opens its pages. releasePages requires an exact match with an allocation, punches
 * the pages out of the file, closes them, and then merges the run with adjacent free runs.
 * System-call failures abort the program; misuse raises a bug check.
 */
#include "platform/kernel/arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/kernel/irql.h"

namespace {

[[noreturn]] void failSetUp(const char* what) {
  std::fprintf(stderr, "non-paged arena: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// One GiB of address space and file size; only touched pages use memory.
constexpr size_t kDefaultCapacity = size_t{1} << 30;

}  // namespace

// Rounded up to whole pages: 5000 bytes gives 8192, two pages.
NonPagedArena::NonPagedArena(size_t capacityBytes)
    : capacity_((capacityBytes + kPageSize - 1) / kPageSize * kPageSize) {
  fd_ = memfd_create("pellox-nonpaged", MFD_CLOEXEC);
  if (fd_ < 0) failSetUp("memfd_create");
  if (ftruncate(fd_, static_cast<off_t>(capacity_)) != 0) failSetUp("ftruncate");
  // Free pages stay inaccessible in the kernel mapping, so a use after free faults at once.
  void* base = mmap(nullptr, capacity_, PROT_NONE, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) failSetUp("mmap");
  base_ = static_cast<uint8_t*>(base);
  // The whole arena starts as one free run at page 0.
  freeRuns_.emplace(0, capacity_ / kPageSize);
}

NonPagedArena::~NonPagedArena() {
  munmap(base_, capacity_);
  close(fd_);
}

void* NonPagedArena::allocatePages(size_t pageCount) {
  if (pageCount == 0) return nullptr;
  size_t first;
  {
    std::lock_guard lock(mutex_);
    auto run = freeRuns_.begin();
    while (run != freeRuns_.end() && run->second < pageCount) ++run;
    if (run == freeRuns_.end()) return nullptr;
    first = run->first;
    size_t remaining = run->second - pageCount;
    freeRuns_.erase(run);
    // Taking 3 pages from a 10-page run at page 4 leaves a free run of 7 pages at page 7.
    if (remaining != 0) freeRuns_.emplace(first + pageCount, remaining);
    allocatedRuns_.emplace(first, pageCount);
  }
  // The protection is changed outside the lock; the run is already recorded as allocated, so no
  // other caller can be handed it.
  uint8_t* address = base_ + first * kPageSize;
  if (mprotect(address, pageCount * kPageSize, PROT_READ | PROT_WRITE) != 0) failSetUp("mprotect");
  return address;
}

void NonPagedArena::releasePages(void* first, size_t pageCount) {
  auto* address = static_cast<uint8_t*>(first);
  const auto fail = [&](uintptr_t rule) {
    KeBugCheckEx(MEMORY_MANAGEMENT, rule, reinterpret_cast<uintptr_t>(first), pageCount, 0);
  };
  // Checked before taking the lock: an address outside the arena or off a page boundary cannot
  // start a run.
  if (!contains(address) || (address - base_) % kPageSize != 0) fail(memory_bug::ReleaseOfUnallocatedRun);
  const size_t firstPage = static_cast<size_t>(address - base_) / kPageSize;
  {
    std::unique_lock lock(mutex_);
    auto run = allocatedRuns_.find(firstPage);
    // The count must match as well, so releasing part of a run, or a run twice, is a bug check.
    if (run == allocatedRuns_.end() || run->second != pageCount) {
      lock.unlock();
      fail(memory_bug::ReleaseOfUnallocatedRun);
    }
    allocatedRuns_.erase(run);
  }
  // Drop the contents before the run can be handed out again: the memory goes back to the
  // system and the next owner starts from zero pages, never from a former owner's data.
  const off_t offset = static_cast<off_t>(firstPage * kPageSize);
  const off_t length = static_cast<off_t>(pageCount * kPageSize);
  // Between the two locked sections the run is in neither map, so no allocation can reach it while
  // it is punched and closed.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) failSetUp("fallocate");
  if (mprotect(address, pageCount * kPageSize, PROT_NONE) != 0) failSetUp("mprotect");

  std::lock_guard lock(mutex_);
  size_t start = firstPage;
  size_t count = pageCount;
  // lower_bound finds the first free run after this one. The run before merges when it ends
  // exactly here, and the run after when it starts right after. Freeing pages 4 to 6 between free
  // runs 0 to 3 and 7 to 9 leaves a single run 0 to 9.
  auto next = freeRuns_.lower_bound(start);
  if (next != freeRuns_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == start) {
      start = previous->first;
      count += previous->second;
      freeRuns_.erase(previous);
    }
  }
  // Compared with the released run's own end, since `start` may already have moved back to an
  // earlier neighbour.
  if (next != freeRuns_.end() && next->first == firstPage + pageCount) {
    count += next->second;
    freeRuns_.erase(next);
  }
  freeRuns_.emplace(start, count);
}

void NonPagedArena::setRunAccessible(void* first, size_t pageCount, bool accessible) {
  if (mprotect(first, pageCount * kPageSize, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) != 0) {
    failSetUp("mprotect");
  }
}

bool NonPagedArena::contains(const void* address, size_t bytes) const {
  const auto* byte = static_cast<const uint8_t*>(address);
  if (byte < base_ || byte >= base_ + capacity_) return false;
  // `byte` is inside, so the subtraction cannot wrap. In a 4-page arena, an address at the start
  // of page 3 holds at most 4096 bytes.
  return bytes <= static_cast<size_t>(base_ + capacity_ - byte);
}

uint64_t NonPagedArena::offsetOf(const void* address) const {
  return static_cast<uint64_t>(static_cast<const uint8_t*>(address) - base_);
}

void* NonPagedArena::addressAt(uint64_t offset) const { return base_ + offset; }

NonPagedArena& KiNonPagedArena() {
  // Never destroyed: pool blocks may still be freed by static destructors at exit.
  static NonPagedArena* arena = new NonPagedArena(kDefaultCapacity);
  return *arena;
}
