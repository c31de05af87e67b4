#pragma once
// Memory descriptors and their mappings. Pool blocks and pages from MmAllocatePagesForMdlEx can be
// described: IoAllocateMdl refuses anything else, so every later step can rely on it. Only the
// latter can be mapped into a process: each such allocation is a memory file of its own
// (shared_pages.h), so the process receives those pages and nothing else of the kernel's. A
// user-mode mapping maps the described pages a second time into the current request's process,
// at an address of its own; they stay counted as user-visible until MmUnmapLockedPages, and
// freeing them before that is a bug check.

#include <memory>

#include "platform/base/basetypes.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/process.h"

struct IRP;

using PHYSICAL_ADDRESS = LARGE_INTEGER;

enum MEMORY_CACHING_TYPE : int32_t {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
};

// Mapping priority, optionally or-ed with MdlMappingNoExecute. Arena pages are always mapped
// without execute permission and never fail for lack of system resources, so both are accepted
// and have no effect.
enum MM_PAGE_PRIORITY : uint32_t {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32,
};
constexpr ULONG MdlMappingNoExecute = 0x40000000;

struct MDL {
  MDL* next;
  PVOID virtualAddress;     // kernel address of the first described byte
  ULONG byteCount;
  bool builtForNonPagedPool;  // or made by MmAllocatePagesForMdlEx, whose pages are resident
  uint64_t userAddress;     // of the first described byte in `userProcess`, 0 when not mapped
  std::shared_ptr<UserProcess> userProcess;  // kept alive while its mapping exists
};
using PMDL = MDL*;

// Any level up to dispatch. Describes [virtualAddress, virtualAddress + length). Returns null
// when the range is empty or neither inside the non-paged arena nor inside one allocation of
// MmAllocatePagesForMdlEx, when `irp` is given (descriptors
// are not chained to requests here), or when the descriptor cannot be allocated (pool tag 'Mdl ').
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, IRP* irp);
// Any level up to dispatch. The descriptor must not be mapped into a process any more (bug check).
void IoFreeMdl(PMDL mdl);
// Any level up to dispatch. Marks the described pool memory as resident and kernel-mapped.
void MmBuildMdlForNonPagedPool(PMDL mdl);

// KernelMode: any level up to dispatch; returns the kernel address. UserMode: passive or APC
// level inside a request; maps the pages into the current process and returns the user address
// of the described first byte, or null when the pages are pool memory (never shown to a
// process), there is no process context, the descriptor is already mapped into a process,
// `requestedAddress` is not null, or the process cannot map.
// `bugCheckOnFailure` is ignored: failure always returns null. Mapping a descriptor that was
// not built is a bug check.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
// Passive or APC level for a user address, any level up to dispatch for the kernel address.
// Undoes a mapping made from `mdl`. The user mapping is removed from the process that received
// it, whichever request the caller is in now; if that process is gone the pages still count as
// unmapped. Any other address is a bug check.
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);

// Passive level. Zeroed pages of at least `totalBytes`, described by a new MDL (pool tag 'Mdl ')
// whose system address is their kernel mapping; null when they cannot be had. The address
// limits, `skipBytes`, the caching type and the flags are accepted and have no effect: the pages
// are never reached by a device here.
PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress, PHYSICAL_ADDRESS skipBytes,
                             SIZE_T totalBytes, MEMORY_CACHING_TYPE cacheType, ULONG flags);
// Passive level. Frees the pages of an MDL made by MmAllocatePagesForMdlEx; the MDL itself is then
// freed with ExFreePool. A descriptor still mapped into a process, or one whose pages some other
// descriptor still maps into a process, is a bug check.
void MmFreePagesFromMdl(PMDL mdl);
constexpr ULONG MM_ALLOCATE_FULLY_REQUIRED = 0x4;

// Any level. The kernel address of the described memory (never null here).
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
PVOID MmGetMdlVirtualAddress(PMDL mdl);
ULONG MmGetMdlByteCount(PMDL mdl);
