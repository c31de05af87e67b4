/*
 * Pool blocks come from the non-paged arena and are tracked in one map, keyed by address, that
 * records each live block's tag, requested size, page count and allocation sequence. An allocation
 * first checks for injected failures, then takes a kept run of the same page count from the run
 * cache, and only then goes to the arena. A free looks the block up, bug checks on an unknown
 * pointer or a wrong tag, zeros the run and hands it to the cache, whose overflow goes back to the
 * arena. The test hooks read the same map and counters under the same mutex.
 */
#include "platform/kernel/pool.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/kernel/arena.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool_run_cache.h"

namespace {

constexpr uint8_t kFreshFill = 0xA5;
constexpr size_t kPage = NonPagedArena::kPageSize;

#ifdef PELLOX_POOL_GUARD_FREED_PAGES
constexpr bool kGuardFreedPages = true;
#else
constexpr bool kGuardFreedPages = false;
#endif

// One live block. `sequence` increases with each allocation, so a Snapshot splits blocks allocated
// before it from those allocated after it.
struct Block {
  ULONG tag;
  size_t bytes;
  size_t pages;
  uint64_t sequence;
};

// `mutex` guards the map, the cache and the injection state. Arena calls and memsets are made
// outside it.
struct Pool {
  std::mutex mutex;
  std::unordered_map<const void*, Block> blocks;
  PoolRunCache cache{pool_hooks::kCacheHighWaterPages};
  uint64_t nextSequence = 1;
  // Counts down once for each allocation that reaches the injection check.
  unsigned allocationsUntilFailure = 0;  // 0: none injected
  std::set<ULONG> failingTags;
  bool failAll = false;
  uint64_t refused = 0;
};

Pool& pool() {
  // Never destroyed, like the arena: static destructors may still free blocks at exit.
  static Pool* instance = [] {
    auto* state = new Pool;
    state->blocks.reserve(1024);
    return state;
  }();
  return *instance;
}

// Rounds up to whole pages: with a page of P bytes, P bytes need 1 page and P + 1 bytes need 2.
size_t pagesFor(size_t bytes) { return (bytes + kPage - 1) / kPage; }

bool takeInjectedFailure(Pool& state, ULONG tag) {
  // With n = 2, the first allocation takes the counter from 2 to 1, and the second takes it from 1
  // to 0 and fails. The counter then stays at 0, so the failure fires once.
  const bool nthFails = state.allocationsUntilFailure != 0 && --state.allocationsUntilFailure == 0;
  const bool fails = nthFails || state.failAll || state.failingTags.count(tag) != 0;
  if (fails) ++state.refused;
  return fails;
}

void giveBack(NonPagedArena& arena, const std::vector<PoolRunCache::Run>& runs) {
  for (const PoolRunCache::Run& run : runs) {
    // A run hidden while it was kept is made accessible again before the arena takes it back.
    if (kGuardFreedPages) arena.setRunAccessible(run.first, run.pages, true);
    arena.releasePages(run.first, run.pages);
  }
}

// When the arena has no run long enough, the cache goes back to it (where freed runs join up)
// and it is asked once more.
void* takePagesFromArena(Pool& state, size_t pages) {
  NonPagedArena& arena = KiNonPagedArena();
  void* first = arena.allocatePages(pages);
  if (first != nullptr) return first;
  std::vector<PoolRunCache::Run> cached;
  {
    // The cache is emptied under the lock but given back outside it, so the arena is never called
    // with the pool lock held.
    std::lock_guard lock(state.mutex);
    state.cache.takeAll(cached);
  }
  giveBack(arena, cached);
  // One retry only. It still returns null if the arena is truly exhausted.
  return arena.allocatePages(pages);
}

void freeBlock(PVOID block, const ULONG* expectedTag) {
  const auto address = reinterpret_cast<uintptr_t>(block);
  const KIRQL level = KeGetCurrentIrql();
  if (level > DISPATCH_LEVEL) KeBugCheckEx(BAD_POOL_CALLER, pool_bug::LevelTooHigh, level, NonPagedPool, 0);
  NonPagedArena& arena = KiNonPagedArena();
  Pool& state = pool();
  std::unique_lock lock(state.mutex);
  auto found = state.blocks.find(block);
  // Not a live block. Whether the arena contains the address tells a double free from a foreign
  // pointer.
  if (found == state.blocks.end()) {
    lock.unlock();
    const bool inArena = arena.contains(block);
    KeBugCheckEx(BAD_POOL_CALLER, inArena ? pool_bug::FreeOfFreedBlock : pool_bug::FreeOfForeignPointer, address,
                 0, 0);
  }
  // Copied before the erase, because `found` is invalid afterwards.
  const Block record = found->second;
  if (expectedTag != nullptr && *expectedTag != record.tag) {
    lock.unlock();
    KeBugCheckEx(BAD_POOL_CALLER, pool_bug::WrongTag, address, *expectedTag, record.tag);
  }
  // Erased before the lock is dropped, so a second free of the same pointer bug checks instead of
  // caching the run twice.
  state.blocks.erase(found);
  lock.unlock();

  // A kept run reads as zero, as fresh pages do, so the next owner sees nothing of this one.
  // A run too long to keep goes back to the arena, which drops its contents itself.
  if (record.pages <= pool_hooks::kCacheHighWaterPages) std::memset(block, 0, record.pages * kPage);
  if (kGuardFreedPages) arena.setRunAccessible(block, record.pages, false);
  std::vector<PoolRunCache::Run> overflow;
  // The lock is taken again only for the cache. Runs evicted by `put` go back to the arena after
  // it is released.
  lock.lock();
  state.cache.put(PoolRunCache::Run{block, record.pages}, overflow);
  lock.unlock();
  giveBack(arena, overflow);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  const KIRQL level = KeGetCurrentIrql();
  // Paged pool may be allocated at APC level at most. Every other type may be allocated up to
  // dispatch level.
  const KIRQL highest = type == PagedPool ? APC_LEVEL : DISPATCH_LEVEL;
  if (level > highest) KeBugCheckEx(BAD_POOL_CALLER, pool_bug::LevelTooHigh, level, static_cast<uintptr_t>(type), 0);
  // Returns before the injection check, so a zero-byte request never counts toward
  // failNthAllocation or the refused count.
  if (bytes == 0) return nullptr;
  Pool& state = pool();
  const size_t pages = pagesFor(bytes);
  void* block;
  {
    std::lock_guard lock(state.mutex);
    if (takeInjectedFailure(state, tag)) return nullptr;
    block = state.cache.take(pages);
    // The record is inserted under the same lock as the take, so a reused run is never unrecorded
    // while another thread holds the lock.
    if (block != nullptr) state.blocks.emplace(block, Block{tag, bytes, pages, state.nextSequence++});
  }
  if (block != nullptr) {
    if (kGuardFreedPages) KiNonPagedArena().setRunAccessible(block, pages, true);
  } else {
    // Slow path. The arena is called without the pool lock, and the record is added afterwards
    // under a new lock.
    block = takePagesFromArena(state, pages);
    if (block == nullptr) return nullptr;
    std::lock_guard lock(state.mutex);
    state.blocks.emplace(block, Block{tag, bytes, pages, state.nextSequence++});
  }
  // Only the requested bytes are filled. The rest of the last page keeps the zeros from freeBlock
  // or from fresh arena pages.
  std::memset(block, kFreshFill, bytes);
  return block;
}

void ExFreePoolWithTag(PVOID block, ULONG tag) { freeBlock(block, &tag); }

void ExFreePool(PVOID block) { freeBlock(block, nullptr); }

namespace pool_hooks {

namespace {

template <typename Select>
Usage sumOutstanding(Select select) {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  Usage usage;
  for (const auto& [address, block] : state.blocks) {
    if (!select(block)) continue;
    ++usage.blocks;
    usage.bytes += block.bytes;
  }
  return usage;
}

}  // namespace

Usage outstanding() {
  return sumOutstanding([](const Block&) { return true; });
}

Usage outstanding(ULONG tag) {
  return sumOutstanding([tag](const Block& block) { return block.tag == tag; });
}

Usage outstandingSince(Snapshot since, ULONG tag) {
  // snapshot() returns the next sequence number to be handed out, so the first block allocated
  // after it has exactly that number and `>=` includes it.
  return sumOutstanding([&](const Block& block) { return block.tag == tag && block.sequence >= since.sequence; });
}

Snapshot snapshot() {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  return Snapshot{state.nextSequence};
}

std::string leakReport(Snapshot since) {
  std::map<ULONG, Usage> byTag;
  {
    Pool& state = pool();
    std::lock_guard lock(state.mutex);
    for (const auto& [address, block] : state.blocks) {
      // The same cut-off as outstandingSince. The std::map keeps the report lines in ascending tag
      // order.
      if (block.sequence < since.sequence) continue;
      Usage& usage = byTag[block.tag];
      ++usage.blocks;
      usage.bytes += block.bytes;
    }
  }
  std::string report;
  for (const auto& [tag, usage] : byTag) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "text" + std::string.
    report += '\'';
    report += tagName(tag);
    report += "': ";
    report += std::to_string(usage.blocks);
    report += usage.blocks == 1 ? " block, " : " blocks, ";
    report += std::to_string(usage.bytes);
    report += " bytes\n";
  }
  return report;
}

void failNthAllocation(unsigned n) {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  // The countdown restarts from `n` and replaces any pending one.
  state.allocationsUntilFailure = n;
}

void failTag(ULONG tag) {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  state.failingTags.insert(tag);
}

void failAllAllocations() {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  state.failAll = true;
}

void clearFailures() {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  state.allocationsUntilFailure = 0;
  state.failingTags.clear();
  state.failAll = false;
}

uint64_t refusedAllocations() {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  return state.refused;
}

CacheUsage cached() {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  return CacheUsage{state.cache.runs(), state.cache.pages()};
}

bool freedBlocksFault() { return kGuardFreedPages; }

// Reads the lowest byte first, as KiPoolTag packs it, so KiPoolTag("Mdl ") gives back "Mdl ".
// Bytes outside printable ASCII show as '?'.
std::string tagName(ULONG tag) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(tag >> (8 * i) & 0xFF);
    name += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return name;
}

}  // namespace pool_hooks
