#include "platform/kernel/mdl.h"

#include <new>

#include "platform/kernel/arena.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kMdlTag = KiPoolTag("Mdl ");

// The page-aligned arena range that holds the described bytes, as a process maps it.
struct PageRange {
  uint64_t offset;
  size_t bytes;
  size_t firstByteOffset;  // of the described first byte within the range
};

PageRange pagesOf(const MDL& mdl) {
  const uint64_t start = KiNonPagedArena().offsetOf(mdl.virtualAddress);
  const uint64_t first = start / NonPagedArena::kPageSize * NonPagedArena::kPageSize;
  const uint64_t end = start + mdl.byteCount;
  const uint64_t last = (end + NonPagedArena::kPageSize - 1) / NonPagedArena::kPageSize * NonPagedArena::kPageSize;
  return PageRange{first, static_cast<size_t>(last - first), static_cast<size_t>(start - first)};
}

void assertUserMappingLevel(const MDL* mdl) {
  const KIRQL level = KeGetCurrentIrql();
  if (level > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, level, APC_LEVEL, 0, reinterpret_cast<uintptr_t>(mdl));
}

}  // namespace

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, IRP* irp) {
  if (length == 0 || irp != nullptr || !KiNonPagedArena().contains(virtualAddress, length)) return nullptr;
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), kMdlTag);
  if (block == nullptr) return nullptr;
  return new (block) MDL{nullptr, virtualAddress, length, false, 0, nullptr};
}

void IoFreeMdl(PMDL mdl) {
  if (mdl->userAddress != 0) {
    KeBugCheckEx(MEMORY_MANAGEMENT, memory_bug::MdlStillMappedToUser, reinterpret_cast<uintptr_t>(mdl),
                 mdl->userAddress, 0);
  }
  mdl->~MDL();
  ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->builtForNonPagedPool = true; }

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID requestedAddress,
                                   ULONG, ULONG) {
  if (!mdl->builtForNonPagedPool) {
    KeBugCheckEx(MEMORY_MANAGEMENT, memory_bug::MapOfUnbuiltMdl, reinterpret_cast<uintptr_t>(mdl), 0, 0);
  }
  if (accessMode == KernelMode) return mdl->virtualAddress;
  assertUserMappingLevel(mdl);
  std::shared_ptr<UserProcess> process = KiCurrentProcess();
  if (process == nullptr || mdl->userAddress != 0 || requestedAddress != nullptr) return nullptr;
  const PageRange pages = pagesOf(*mdl);
  const uint64_t base = process->mapArenaPages(pages.offset, pages.bytes);
  if (base == 0) return nullptr;
  KiNonPagedArena().noteUserMapping(pages.offset, pages.bytes);
  mdl->userAddress = base + pages.firstByteOffset;
  mdl->userProcess = std::move(process);
  return reinterpret_cast<PVOID>(mdl->userAddress);
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
  if (baseAddress == mdl->virtualAddress) return;
  const auto userAddress = reinterpret_cast<uint64_t>(baseAddress);
  if (mdl->userAddress == 0 || userAddress != mdl->userAddress) {
    KeBugCheckEx(MEMORY_MANAGEMENT, memory_bug::UnmapOfUnknownAddress, userAddress, reinterpret_cast<uintptr_t>(mdl),
                 0);
  }
  assertUserMappingLevel(mdl);
  const PageRange pages = pagesOf(*mdl);
  // A client that has gone away took its mapping with it; either way the pages are no longer
  // visible to it, so the status is not needed here.
  mdl->userProcess->unmapArenaPages(userAddress - pages.firstByteOffset, pages.bytes);
  KiNonPagedArena().forgetUserMapping(pages.offset, pages.bytes);
  mdl->userAddress = 0;
  mdl->userProcess.reset();
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) { return mdl->virtualAddress; }

PVOID MmGetMdlVirtualAddress(PMDL mdl) { return mdl->virtualAddress; }

ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->byteCount; }
