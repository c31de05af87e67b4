#pragma once
// Memory that kernel code shares with user processes. Each allocation is a memory file of its own
// (a memfd, sealed against growing and shrinking) that the kernel maps once; a process that is
// given it receives that file and so reaches these pages and nothing else, and cannot shrink it
// under the kernel. Pool memory is never mapped into a process (mdl.h).

#include <cstddef>
#include <cstdint>

// What backs an address range of shared pages.
struct SharedPagesSpan {
  int fd = -1;           // the allocation's memory file; owned by the table
  uint64_t offset = 0;   // of the range's first byte within the file
  void* kernelBase = nullptr;
  size_t fileBytes = 0;  // whole pages
};

// Any level up to dispatch. Page-aligned, zeroed kernel memory of at least `bytes` in a memory
// file of its own, or null when the file or its mapping cannot be made.
void* KiAllocateSharedPages(size_t bytes);
// Any level up to dispatch. Gives back an allocation exactly as KiAllocateSharedPages returned
// it; freeing one that a process still maps, or anything else, is a bug check (MEMORY_MANAGEMENT).
void KiFreeSharedPages(void* kernelBase);

// Whether [address, address + bytes) lies inside one allocation; `span` gets what backs it.
bool KiFindSharedPages(const void* address, size_t bytes, SharedPagesSpan* span = nullptr);
// Whether [address, address + bytes) overlaps any allocation's kernel mapping.
bool KiOverlapsSharedPages(uint64_t address, size_t bytes);

// User mappings of an allocation, counted so that freeing pages a process can still see is
// caught.
void KiNoteSharedPagesMapped(void* kernelBase);
void KiNoteSharedPagesUnmapped(void* kernelBase);
// For leak checks: a mark of the allocations made so far, and how many made after a mark are
// alive now.
uint64_t KiSharedPagesMark();
size_t KiSharedPagesAliveSince(uint64_t mark);
