#pragma once
// One client process's shared buffers: pages of their own mapped into the process, where the
// streaming client lays its channel rings. Eight slots, each holding one buffer under a key of
// the process's own choosing and remembering the file it was asked through.
//
// Passive level, under the device's control lock: the table has no lock of its own. The
// completion path never looks at the table; it reaches buffer memory only through the ring
// tables, so whoever frees a buffer withdraws those rings first (ClientBuffers does).

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/ntstatus.h"
#include "platform/kernel/io.h"
#include "platform/kernel/mdl.h"

struct SharedBufferRecord {
  PMDL mdl = nullptr;        // the buffer's pages; mapped into the client at `user`
  uint8_t* kernel = nullptr;
  uint64_t user = 0;
  uint32_t bytes = 0;
  uint32_t key = 0;          // never 0 in a recorded slot
  PFILE_OBJECT file = nullptr;  // the file of the request that made it

  bool holdsBuffer() const { return kernel != nullptr; }
  // The kernel address of [userAddress, userAddress + length) if that range lies inside the
  // buffer, else null.
  uint8_t* UserToKernel(uint64_t userAddress, size_t length = 1) const;
};

class SharedBufferTable {
 public:
  static constexpr size_t kSlotCount = 8;
  // Far more than a client's rings need (32808 bytes per channel), far less than the pool: a
  // client cannot pin down the non-paged memory every other driver lives on.
  static constexpr uint32_t kMaxBufferBytes = 16u << 20;

  SharedBufferTable() = default;
  ~SharedBufferTable() { ReleaseAll(); }
  SharedBufferTable(const SharedBufferTable&) = delete;
  SharedBufferTable& operator=(const SharedBufferTable&) = delete;

  // Passive level, inside the client's request made through `file`. A zeroed buffer of `bytes`
  // (1..kMaxBufferBytes), described and mapped into the calling process, not yet recorded. STATUS_INVALID_PARAMETER
  // for a size out of range; STATUS_INSUFFICIENT_RESOURCES when memory, descriptor or mapping
  // fail (nothing stays allocated).
  static NTSTATUS Allocate(uint32_t bytes, uint32_t key, PFILE_OBJECT file, SharedBufferRecord* record);
  // Passive level. Unmaps and frees what Allocate made; the record is emptied.
  static void Free(SharedBufferRecord& record);

  bool full() const;
  // Stores an allocated record in the first free slot; false (nothing stored) when all are taken.
  bool Record(const SharedBufferRecord& record);
  // The first slot whose record carries `key`; null for key 0 or when none does.
  const SharedBufferRecord* Find(uint32_t key) const;
  // Kernel address of `userAddress` inside the buffer recorded under `key`; null when the address
  // is 0, outside that buffer, or no buffer carries the key.
  uint8_t* UserToKernel(uint32_t key, uint64_t userAddress) const;
  size_t count() const;
  // Frees every buffer and empties every slot.
  void ReleaseAll();
  // Every slot, for releasing some of them (Free empties a slot).
  std::array<SharedBufferRecord, kSlotCount>& slots() { return slots_; }

 private:
  std::array<SharedBufferRecord, kSlotCount> slots_{};
};
