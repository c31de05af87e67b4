#pragma once
// Kernel pool. Every block comes from the non-paged arena (memory.h), page-aligned and owning
// whole pages, so any block can later be mapped into a user process without exposing its
// neighbours. Blocks are counted per tag so tests can check for leaks and make allocations fail.

#include "platform/base/basetypes.h"

enum POOL_TYPE : int32_t {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolNx = 512,
};

// Any level up to dispatch. Returns null when the arena is exhausted or a failure was injected.
// The block's contents are not zeroed (callers zero what they need, as on Windows).
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// Any level up to dispatch. `tag` must be the allocation's tag; a mismatch, a double free or a
// pointer that is not a pool block is a bug check.
void ExFreePoolWithTag(PVOID block, ULONG tag);
