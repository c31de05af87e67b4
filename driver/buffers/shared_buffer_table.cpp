/*
 * Allocates, maps, looks up and frees one process's shared buffers. Allocate and Free are static
 * and work on a lone record, so a caller can make a buffer, hand its address out and only then
 * store it in a slot with Record; Find and UserToKernel look up recorded slots by key.
 */
#include "driver/buffers/shared_buffer_table.h"

#include <cstring>

#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"

uint8_t* SharedBufferRecord::UserToKernel(uint64_t userAddress, size_t length) const {
  // Checking length against bytes first keeps bytes - length from wrapping. With user 0x1000,
  // bytes 256 and length 16, address 0x10F0 gives offset 240, equal to 256 - 16, and is accepted;
  // 0x10F1 gives 241 and is refused.
  if (!holdsBuffer() || userAddress == 0 || userAddress < user || length > bytes) return nullptr;
  const uint64_t offset = userAddress - user;
  if (offset > bytes - length) return nullptr;
  return kernel + offset;
}

NTSTATUS SharedBufferTable::Allocate(uint32_t bytes, uint32_t key, PFILE_OBJECT file, SharedBufferRecord* record) {
  PAGED_CODE();
  *record = SharedBufferRecord{};
  if (bytes == 0 || bytes > kMaxBufferBytes) return STATUS_INVALID_PARAMETER;

  // Pages of its own, zeroed: what the client receives to map them reaches nothing else.
  PMDL mdl = MmAllocatePagesForMdlEx({}, {}, {}, bytes, MmCached, MM_ALLOCATE_FULLY_REQUIRED);
  if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* memory = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  void* user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, 0,
                                            NormalPagePriority | MdlMappingNoExecute);
  // Mapping failed: pages and descriptor go back, leaving nothing allocated.
  if (user == nullptr) {
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *record = SharedBufferRecord{mdl, memory, reinterpret_cast<uint64_t>(user), bytes, key, file};
  return STATUS_SUCCESS;
}

void SharedBufferTable::Free(SharedBufferRecord& record) {
  PAGED_CODE();
  if (!record.holdsBuffer()) return;
  // The user mapping goes before the pages it maps are freed.
  MmUnmapLockedPages(reinterpret_cast<void*>(record.user), record.mdl);
  MmFreePagesFromMdl(record.mdl);
  ExFreePool(record.mdl);
  record = SharedBufferRecord{};
}

bool SharedBufferTable::full() const {
  for (const SharedBufferRecord& slot : slots_) {
    if (!slot.holdsBuffer()) return false;
  }
  return true;
}

bool SharedBufferTable::Record(const SharedBufferRecord& record) {
  for (SharedBufferRecord& slot : slots_) {
    if (slot.holdsBuffer()) continue;
    slot = record;
    return true;
  }
  return false;
}

const SharedBufferRecord* SharedBufferTable::Find(uint32_t key) const {
  if (key == 0) return nullptr;
  for (const SharedBufferRecord& slot : slots_) {
    if (slot.holdsBuffer() && slot.key == key) return &slot;
  }
  return nullptr;
}

uint8_t* SharedBufferTable::UserToKernel(uint32_t key, uint64_t userAddress) const {
  const SharedBufferRecord* record = Find(key);
  return record != nullptr ? record->UserToKernel(userAddress) : nullptr;
}

size_t SharedBufferTable::count() const {
  size_t used = 0;
  for (const SharedBufferRecord& slot : slots_) used += slot.holdsBuffer() ? 1 : 0;
  return used;
}

void SharedBufferTable::ReleaseAll() {
  for (SharedBufferRecord& slot : slots_) Free(slot);
}
