/*
 * Creates MDLs as placement-new objects in pool blocks, and maps them for the kernel or for a user
 * process. Kernel-mode mapping just returns virtualAddress. User-mode mapping locates the
 * page-aligned file range with sharedPagesOf and maps it through the current UserProcess. It
 * records the user address and the process in the MDL and counts the mapping with
 * KiNoteSharedPagesMapped. MmUnmapLockedPages reverses each of these steps. Freeing a descriptor
 * that still has a user address is a bug check.
 */
#include "platform/kernel/mdl.h"

#include <new>

#include "platform/kernel/arena.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/shared_pages.h"

namespace {

constexpr ULONG kMdlTag = KiPoolTag("Mdl ");

// The page-aligned range of a shared-pages file that holds the described bytes, as a process
// maps it.
struct PageRange {
  int fd;
  void* allocation;        // the kernel base of the allocation, which counts the mappings
  uint64_t offset;         // within the file
  size_t bytes;
  size_t firstByteOffset;  // of the described first byte within the range
};

// With 4096-byte pages, span.offset 5000 and byteCount 100 give first 4096, end 5100 and last
// 8192. The range is then one page, and firstByteOffset is 904.
bool sharedPagesOf(const MDL& mdl, PageRange* range) {
  SharedPagesSpan span;
  if (!KiFindSharedPages(mdl.virtualAddress, mdl.byteCount, &span)) return false;
  const uint64_t first = span.offset / NonPagedArena::kPageSize * NonPagedArena::kPageSize;
  const uint64_t end = span.offset + mdl.byteCount;
  const uint64_t last = (end + NonPagedArena::kPageSize - 1) / NonPagedArena::kPageSize * NonPagedArena::kPageSize;
  *range = PageRange{span.fd, span.kernelBase, first, static_cast<size_t>(last - first),
                     static_cast<size_t>(span.offset - first)};
  return true;
}

// p3 is 0 and the descriptor goes in p4.
void assertUserMappingLevel(const MDL* mdl) {
  const KIRQL level = KeGetCurrentIrql();
  if (level > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, level, APC_LEVEL, 0, reinterpret_cast<uintptr_t>(mdl));
}

// The block is built with placement new, so IoFreeMdl must run the destructor before returning the
// block. A new descriptor is unmapped (userAddress 0) and has no process.
PMDL newMdl(PVOID virtualAddress, ULONG length, bool built) {
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), kMdlTag);
  if (block == nullptr) return nullptr;
  return new (block) MDL{nullptr, virtualAddress, length, built, 0, nullptr};
}

}  // namespace

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, IRP* irp) {
  // Only arena memory or memory inside a single shared-pages allocation can be described. Anything
  // else could not be found again by sharedPagesOf or safely handed out.
  if (length == 0 || irp != nullptr) return nullptr;
  if (!KiNonPagedArena().contains(virtualAddress, length) && !KiFindSharedPages(virtualAddress, length)) return nullptr;
  return newMdl(virtualAddress, length, false);
}

PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T totalBytes,
                             MEMORY_CACHING_TYPE, ULONG) {
  PAGED_CODE();
  // byteCount is a ULONG, so sizes above UINT32_MAX are refused rather than truncated.
  if (totalBytes == 0 || totalBytes > UINT32_MAX) return nullptr;
  void* pages = KiAllocateSharedPages(totalBytes);
  if (pages == nullptr) return nullptr;
  PMDL mdl = newMdl(pages, static_cast<ULONG>(totalBytes), true);
  // The pages are released when the descriptor cannot be allocated, so a failed call leaves
  // nothing behind.
  if (mdl == nullptr) KiFreeSharedPages(pages);
  return mdl;
}

void MmFreePagesFromMdl(PMDL mdl) {
  PAGED_CODE();
  if (mdl->userAddress != 0) {
    KeBugCheckEx(MEMORY_MANAGEMENT, memory_bug::MdlStillMappedToUser, reinterpret_cast<uintptr_t>(mdl),
                 mdl->userAddress, 0);
  }
  KiFreeSharedPages(mdl->virtualAddress);
  // Cleared so the descriptor no longer names the freed pages; MmGetSystemAddressForMdlSafe then
  // returns null.
  mdl->virtualAddress = nullptr;
  mdl->byteCount = 0;
}

void IoFreeMdl(PMDL mdl) {
  if (mdl->userAddress != 0) {
    KeBugCheckEx(MEMORY_MANAGEMENT, memory_bug::MdlStillMappedToUser, reinterpret_cast<uintptr_t>(mdl),
                 mdl->userAddress, 0);
  }
  // Releases the userProcess shared_ptr, which placement new constructed inside the pool block.
  mdl->~MDL();
  ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->builtForNonPagedPool = true; }

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID requestedAddress,
                                   ULONG, ULONG) {
  if (!mdl->builtForNonPagedPool) {
    KeBugCheckEx(MEMORY_MANAGEMENT, memory_bug::MapOfUnbuiltMdl, reinterpret_cast<uintptr_t>(mdl), 0, 0);
  }
  // Nothing is recorded for a kernel mapping, so unmapping this address later takes the early
  // return in MmUnmapLockedPages.
  if (accessMode == KernelMode) return mdl->virtualAddress;
  assertUserMappingLevel(mdl);
  std::shared_ptr<UserProcess> process = KiCurrentProcess();
  if (process == nullptr || mdl->userAddress != 0 || requestedAddress != nullptr) return nullptr;
  PageRange pages;
  // Fails for pool memory, which belongs to no shared-pages file, so pool memory is never shown to
  // a process.
  if (!sharedPagesOf(*mdl, &pages)) return nullptr;
  const uint64_t base = process->mapPages(pages.fd, pages.offset, pages.bytes);
  if (base == 0) return nullptr;
  // Counts the allocation as user-visible until the matching KiNoteSharedPagesUnmapped.
  KiNoteSharedPagesMapped(pages.allocation);
  // mapPages returns the start of the page range. Adding firstByteOffset gives the address of the
  // described first byte, e.g. base + 904 in the example above.
  mdl->userAddress = base + pages.firstByteOffset;
  mdl->userProcess = std::move(process);
  return reinterpret_cast<PVOID>(mdl->userAddress);
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
  const auto userAddress = reinterpret_cast<uint64_t>(baseAddress);
  // Another process's address may equal the kernel's: the user mapping is looked at first.
  if (mdl->userAddress == 0 || userAddress != mdl->userAddress) {
    // The kernel address needs no undoing.
    if (baseAddress == mdl->virtualAddress) return;
    KeBugCheckEx(MEMORY_MANAGEMENT, memory_bug::UnmapOfUnknownAddress, userAddress, reinterpret_cast<uintptr_t>(mdl),
                 0);
  }
  assertUserMappingLevel(mdl);
  PageRange pages;
  sharedPagesOf(*mdl, &pages);  // mapped, so its pages are still there
  // A client that has gone away took its mapping with it; either way the pages are no longer
  // visible to it, so the status is not needed here.
  mdl->userProcess->unmapPages(userAddress - pages.firstByteOffset, pages.bytes);
  // The count is dropped whatever unmapPages returned, so freeing the pages is allowed again.
  KiNoteSharedPagesUnmapped(pages.allocation);
  mdl->userAddress = 0;
  // Drops the descriptor's share of the process, which may have been the last.
  mdl->userProcess.reset();
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) { return mdl->virtualAddress; }

PVOID MmGetMdlVirtualAddress(PMDL mdl) { return mdl->virtualAddress; }

ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->byteCount; }
