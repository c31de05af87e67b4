#pragma once
// The library's objects (ports, service groups, filters, pins) live in non-paged pool under one
// tag (the devices' own state under another), so the pool's accounting shows a leaked reference
// as a leaked block.

#include <cstddef>

#include "platform/kernel/pool.h"

constexpr ULONG kPortClassPoolTag = KiPoolTag("PcOb");

template <ULONG Tag>
struct TaggedPoolObject {
  // Null when the pool fails: `new` then yields null instead of throwing.
  static void* operator new(size_t bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, Tag); }
  static void operator delete(void* block) noexcept {
    if (block != nullptr) ExFreePoolWithTag(block, Tag);
  }
};
using PoolObject = TaggedPoolObject<kPortClassPoolTag>;
