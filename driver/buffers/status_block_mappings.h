#pragma once
// One process's two user mappings of the status block: one for the streaming client, one for
// the panel. Each slot holds at most one mapping; each mapping remembers the file it was asked
// through, so that the file's cleanup can undo it.
//
// Passive level, under the device's control lock. The status block itself belongs to the device
// state; every mapping must be undone (UnmapAll) before the state frees the block.

#include <cstdint>

#include "formats/status_block.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/io.h"
#include "platform/kernel/mdl.h"

enum class StatusMappingSlot : uint32_t {
  Client = 0,
  Panel = 1,
};

struct StatusBlockMappingAnswer {
  uint64_t userAddress = 0;
  // Names the mapping to the client; an opaque non-zero number, never a kernel address. Nothing
  // takes it back: unmapping goes by slot.
  uint32_t mappingHandle = 0;
};

class StatusBlockMappings {
 public:
  static constexpr uint32_t kSlotCount = 2;

  StatusBlockMappings() = default;
  ~StatusBlockMappings() { UnmapAll(); }
  StatusBlockMappings(const StatusBlockMappings&) = delete;
  StatusBlockMappings& operator=(const StatusBlockMappings&) = delete;

  // Passive level, inside a request of the process these mappings belong to, made through
  // `file`. Maps `block` (read/write, cached) into that process. A mapping the slot held before is
  // undone only once the new one exists, so on failure the slot keeps what it had.
  // STATUS_INVALID_DEVICE_REQUEST without a block; STATUS_INSUFFICIENT_RESOURCES when the
  // descriptor or the mapping fail (the descriptor is freed, nothing is answered).
  NTSTATUS Map(StatusMappingSlot slot, StatusBlock* block, PFILE_OBJECT file, StatusBlockMappingAnswer* answer);
  // Passive level. Undoes the slot's mapping, if any.
  void Unmap(StatusMappingSlot slot);
  // Passive level. Undoes the mappings asked for through `file`.
  void UnmapMadeThrough(PFILE_OBJECT file);
  void UnmapAll();
  bool mapped(StatusMappingSlot slot) const;
  bool any() const;

 private:
  struct Mapping {
    PMDL mdl = nullptr;
    uint64_t user = 0;
    PFILE_OBJECT file = nullptr;
  };

  Mapping slots_[kSlotCount] = {};
  uint32_t lastHandle_ = 0;
};
