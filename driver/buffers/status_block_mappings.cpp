/*
 * Keeps at most one user-mode view of the status block per slot. Map describes the block with an
 * MDL, maps it into the current process and only then replaces the slot's old view, recording the
 * file it was asked through. The other methods sweep or read the table. A slot is in use exactly
 * when its mdl is non-null.
 */
#include "driver/buffers/status_block_mappings.h"

#include "platform/kernel/irql.h"

namespace {
uint32_t indexOf(StatusMappingSlot slot) { return static_cast<uint32_t>(slot); }
}  // namespace

NTSTATUS StatusBlockMappings::Map(StatusMappingSlot slot, StatusBlock* block, PFILE_OBJECT file,
                                  StatusBlockMappingAnswer* answer) {
  PAGED_CODE();
  // Rejects a slot outside the table before any allocation, so nothing needs undoing.
  if (indexOf(slot) >= kSlotCount || block == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  PMDL mdl = IoAllocateMdl(block, sizeof *block, 0, 0, nullptr);
  if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The block lives in nonpaged pool, so the MDL is filled without probing or locking pages.
  MmBuildMdlForNonPagedPool(mdl);
  void* user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, 0,
                                            HighPagePriority | MdlMappingNoExecute);
  if (user == nullptr) {
    IoFreeMdl(mdl);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  Unmap(slot);
  slots_[indexOf(slot)] = Mapping{mdl, reinterpret_cast<uint64_t>(user), file};
  // Skips 0 on wraparound, so a handle is never 0: after 0xFFFFFFFF comes 1.
  if (++lastHandle_ == 0) lastHandle_ = 1;
  *answer = StatusBlockMappingAnswer{reinterpret_cast<uint64_t>(user), lastHandle_};
  return STATUS_SUCCESS;
}

void StatusBlockMappings::Unmap(StatusMappingSlot slot) {
  PAGED_CODE();
  if (indexOf(slot) >= kSlotCount) return;
  Mapping& mapping = slots_[indexOf(slot)];
  if (mapping.mdl == nullptr) return;
  MmUnmapLockedPages(reinterpret_cast<void*>(mapping.user), mapping.mdl);
  IoFreeMdl(mapping.mdl);
  // Resetting the record clears mdl, so mapped and any report the slot free and a second Unmap
  // returns early.
  mapping = Mapping{};
}

void StatusBlockMappings::UnmapMadeThrough(PFILE_OBJECT file) {
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    if (slots_[i].mdl != nullptr && slots_[i].file == file) Unmap(static_cast<StatusMappingSlot>(i));
  }
}

void StatusBlockMappings::UnmapAll() {
  for (uint32_t i = 0; i < kSlotCount; ++i) Unmap(static_cast<StatusMappingSlot>(i));
}

bool StatusBlockMappings::mapped(StatusMappingSlot slot) const {
  return indexOf(slot) < kSlotCount && slots_[indexOf(slot)].mdl != nullptr;
}

bool StatusBlockMappings::any() const {
  for (const Mapping& mapping : slots_) {
    if (mapping.mdl != nullptr) return true;
  }
  return false;
}
