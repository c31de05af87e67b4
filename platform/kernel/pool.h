#pragma once
// Kernel pool. Every block comes from the non-paged arena (arena.h), page-aligned and owning
// whole pages. No block is ever mapped into a user process (memory for that is shared pages,
// shared_pages.h). Blocks are counted per tag so tests can check for leaks and make allocations fail.
//
// Freed runs are zeroed and kept for reuse by blocks of the same page count, up to a high-water
// mark, so that allocating and freeing takes no system call and no page fault; past the mark
// runs go back to the arena, which returns their memory to the system. A kept run stays
// accessible in the kernel mapping, so a use after free reads zeros; checked builds
// (PELLOX_SANITIZE) hide kept runs instead, so that a use after free faults.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/basetypes.h"

enum POOL_TYPE : int32_t {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolNx = 512,
};

// Tags are four characters; the first is the lowest byte, so a memory dump reads them in order.
constexpr ULONG KiPoolTag(const char (&name)[5]) {
  return static_cast<ULONG>(static_cast<uint8_t>(name[0])) | static_cast<ULONG>(static_cast<uint8_t>(name[1])) << 8 |
         static_cast<ULONG>(static_cast<uint8_t>(name[2])) << 16 | static_cast<ULONG>(static_cast<uint8_t>(name[3])) << 24;
}

// Any level up to dispatch (paged pool: up to APC level). Returns null for zero bytes, when the
// arena is exhausted or when a failure was injected. The contents are not zeroed (callers zero
// what they need, as on Windows): the requested bytes of a fresh block are filled with 0xA5 so
// that code relying on zeroed pool fails its tests; the rest of its last page reads zero.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// Any level up to dispatch. `tag` must be the allocation's tag; a mismatch, a double free or a
// pointer that is not a pool block is a bug check (BAD_POOL_CALLER).
void ExFreePoolWithTag(PVOID block, ULONG tag);
// As ExFreePoolWithTag without the tag check.
void ExFreePool(PVOID block);

// Bug check for a broken pool rule; the first parameter says which.
constexpr uint32_t BAD_POOL_CALLER = 0xC2;
namespace pool_bug {
constexpr uintptr_t WrongTag = 1;             // p2: block, p3: tag given, p4: tag allocated
constexpr uintptr_t FreeOfFreedBlock = 2;     // p2: block (inside the arena, not a live block)
constexpr uintptr_t FreeOfForeignPointer = 3; // p2: pointer (outside the arena)
constexpr uintptr_t LevelTooHigh = 4;         // p2: current level, p3: pool type
}  // namespace pool_bug

// Stand-in hooks for tests: accounting, leak checks and failure injection. Any thread.
namespace pool_hooks {

struct Usage {
  size_t blocks = 0;
  size_t bytes = 0;  // as requested, not rounded to pages
  bool operator==(const Usage&) const = default;
};
Usage outstanding();
Usage outstanding(ULONG tag);

// A point in the pool's history; blocks allocated after it are told apart from older ones.
struct Snapshot {
  uint64_t sequence = 0;
};
Snapshot snapshot();
// Blocks allocated since `since` that are still outstanding, with `tag` or of every tag.
Usage outstandingSince(Snapshot since, ULONG tag);
// The same for every tag as text, one line per tag ("'Mdl ': 2 blocks, 120 bytes"); empty when
// nothing allocated since `since` is outstanding.
std::string leakReport(Snapshot since);

// The n-th allocation from now (1: the next one) fails, once. 0 cancels.
void failNthAllocation(unsigned n);
// Every allocation with `tag` fails until clearFailures(); several tags may fail at once.
void failTag(ULONG tag);
// Every allocation fails until clearFailures(): for paths that must allocate nothing.
void failAllAllocations();
void clearFailures();
// Allocations refused by injected failures since the process started.
uint64_t refusedAllocations();

// The freed runs kept for reuse. The pool keeps at most kCacheHighWaterPages pages; when a free
// would pass that, it trims the cache to three quarters of it.
constexpr size_t kCacheHighWaterPages = 1024;
struct CacheUsage {
  size_t runs = 0;
  size_t pages = 0;
};
CacheUsage cached();
// Whether touching a freed block faults (checked builds) rather than reading zeros.
bool freedBlocksFault();

std::string tagName(ULONG tag);

}  // namespace pool_hooks
