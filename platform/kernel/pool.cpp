#include "platform/kernel/pool.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/kernel/arena.h"
#include "platform/kernel/irql.h"

namespace {

constexpr uint8_t kFreshFill = 0xA5;

struct Block {
  ULONG tag;
  size_t bytes;
  size_t pages;
  uint64_t sequence;
};

struct Pool {
  std::mutex mutex;
  std::unordered_map<const void*, Block> blocks;
  uint64_t nextSequence = 1;
  unsigned allocationsUntilFailure = 0;  // 0: none injected
  std::set<ULONG> failingTags;
};

Pool& pool() {
  // Never destroyed, like the arena: static destructors may still free blocks at exit.
  static Pool* instance = new Pool;
  return *instance;
}

size_t pagesFor(size_t bytes) { return (bytes + NonPagedArena::kPageSize - 1) / NonPagedArena::kPageSize; }

bool takeInjectedFailure(Pool& state, ULONG tag) {
  if (state.allocationsUntilFailure != 0 && --state.allocationsUntilFailure == 0) return true;
  return state.failingTags.count(tag) != 0;
}

void freeBlock(PVOID block, const ULONG* expectedTag) {
  const auto address = reinterpret_cast<uintptr_t>(block);
  const KIRQL level = KeGetCurrentIrql();
  if (level > DISPATCH_LEVEL) KeBugCheckEx(BAD_POOL_CALLER, pool_bug::LevelTooHigh, level, NonPagedPool, 0);
  NonPagedArena& arena = KiNonPagedArena();
  Pool& state = pool();
  std::unique_lock lock(state.mutex);
  auto found = state.blocks.find(block);
  if (found == state.blocks.end()) {
    lock.unlock();
    const bool inArena = arena.contains(block);
    KeBugCheckEx(BAD_POOL_CALLER, inArena ? pool_bug::FreeOfFreedBlock : pool_bug::FreeOfForeignPointer, address,
                 0, 0);
  }
  const Block record = found->second;
  if (expectedTag != nullptr && *expectedTag != record.tag) {
    lock.unlock();
    KeBugCheckEx(BAD_POOL_CALLER, pool_bug::WrongTag, address, *expectedTag, record.tag);
  }
  state.blocks.erase(found);
  lock.unlock();
  arena.releasePages(block, record.pages);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  const KIRQL level = KeGetCurrentIrql();
  const KIRQL highest = type == PagedPool ? APC_LEVEL : DISPATCH_LEVEL;
  if (level > highest) KeBugCheckEx(BAD_POOL_CALLER, pool_bug::LevelTooHigh, level, static_cast<uintptr_t>(type), 0);
  if (bytes == 0) return nullptr;
  Pool& state = pool();
  {
    std::lock_guard lock(state.mutex);
    if (takeInjectedFailure(state, tag)) return nullptr;
  }
  const size_t pages = pagesFor(bytes);
  void* block = KiNonPagedArena().allocatePages(pages);
  if (block == nullptr) return nullptr;
  std::memset(block, kFreshFill, bytes);
  std::lock_guard lock(state.mutex);
  state.blocks.emplace(block, Block{tag, bytes, pages, state.nextSequence++});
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
      if (block.sequence < since.sequence) continue;
      Usage& usage = byTag[block.tag];
      ++usage.blocks;
      usage.bytes += block.bytes;
    }
  }
  std::string report;
  for (const auto& [tag, usage] : byTag) {
    report += "'" + tagName(tag) + "': " + std::to_string(usage.blocks) + (usage.blocks == 1 ? " block, " : " blocks, ") +
              std::to_string(usage.bytes) + " bytes\n";
  }
  return report;
}

void failNthAllocation(unsigned n) {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  state.allocationsUntilFailure = n;
}

void failTag(ULONG tag) {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  state.failingTags.insert(tag);
}

void clearFailures() {
  Pool& state = pool();
  std::lock_guard lock(state.mutex);
  state.allocationsUntilFailure = 0;
  state.failingTags.clear();
}

std::string tagName(ULONG tag) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(tag >> (8 * i) & 0xFF);
    name += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return name;
}

}  // namespace pool_hooks
