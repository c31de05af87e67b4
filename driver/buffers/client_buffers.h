#pragma once
// What clients share with the driver through memory: the shared buffers that hold the streaming
// client's rings, the installation of those rings into the device state's ring tables, and the
// status block's two user mappings.
//
// Who calls, and what is checked where: control requests call everything here at passive level,
// inside the client's request (user addresses mean the caller's process) and under the device's
// control lock, which is the only serialisation these tables have. Every user address is
// checked here: addresses written through go through the user-memory services, addresses
// translated into kernel ones are bounded by the buffer they fall in.
//
// Against the completion path: the mix reaches buffer memory only through the shared rings of
// the device state's ring tables, and may be inside a ring it looked up a moment ago. Freeing a
// buffer therefore withdraws the rings first and, while streaming runs with rings installed,
// stops streaming around the release (stopping waits for every transfer, so no completion is left
// inside a ring) and starts it again with the channels that ran.

#include <cstdint>

#include "driver/buffers/shared_buffer_table.h"
#include "driver/driver_trace.h"
#include "driver/buffers/status_block_mappings.h"
#include "driver/state/device_state.h"

class ClientBuffers {
 public:
  ClientBuffers(DeviceState& state, StreamingEngine& engine) : state_(state), engine_(engine) {}
  ~ClientBuffers() { Teardown(); }
  ClientBuffers(const ClientBuffers&) = delete;
  ClientBuffers& operator=(const ClientBuffers&) = delete;

  // Size 0 releases every shared buffer. Key 0 prints and is refused with
  // STATUS_INVALID_PARAMETER (nothing is allocated, recorded or written). An existing key while owner 2 has an active channel is refused with
  // STATUS_UNSUCCESSFUL and 0 written through `resultAddressPtr`; an existing key while it is idle
  // replaces every buffer. Otherwise a zeroed buffer of `bytes` is mapped into the caller, its user
  // address written (8 bytes) through `resultAddressPtr`, and recorded under `key`.
  // Failures leave every buffer as it was: STATUS_INSUFFICIENT_RESOURCES (no memory, no mapping,
  // all eight slots taken), STATUS_INVALID_PARAMETER (size above the limit), or the copy's status
  // (STATUS_ACCESS_VIOLATION) when `resultAddressPtr` is not writable.
  NTSTATUS MapSharedBuffer(uint32_t bytes, uint32_t key, uint64_t resultAddressPtr);
  // Withdraws every client ring, then unmaps and frees every shared buffer.
  void ReleaseSharedBuffers();
  const SharedBufferRecord* FindSharedBuffer(uint32_t key) const { return table_.Find(key); }
  size_t sharedBufferCount() const { return table_.count(); }
  // Kernel address of `userAddress` in the buffer under `key`; null when 0, outside, or no such key.
  uint8_t* UserToKernel(uint32_t key, uint64_t userAddress) const { return table_.UserToKernel(key, userAddress); }

  // Installs owner 2's ring for (direction, channel): the RingHeader at `userAddress` in the buffer
  // under `key`. A header that does not lie wholly inside that buffer, is not aligned as a header,
  // or has no buffer installs no ring (the mix treats the ring as absent). STATUS_INVALID_PARAMETER
  // (nothing changes) for a direction or channel out of range; STATUS_SUCCESS otherwise.
  NTSTATUS InstallClientRing(uint32_t direction, uint32_t channel, uint32_t key, uint64_t userAddress);

  // The status block into the caller (see StatusBlockMappings::Map), and back out.
  NTSTATUS MapStatusBlock(StatusMappingSlot slot, StatusBlockMappingAnswer* answer);
  void UnmapStatusBlock(StatusMappingSlot slot) { mappings_.Unmap(slot); }
  bool statusBlockMapped(StatusMappingSlot slot) const { return mappings_.mapped(slot); }

  // Device teardown, with streaming already stopped: withdraws the rings, frees every buffer and
  // undoes both status-block mappings. Must run before the device state's Teardown.
  void Teardown();

 private:
  void WithdrawClientRings();

  DeviceState& state_;
  StreamingEngine& engine_;
  SharedBufferTable table_;
  StatusBlockMappings mappings_;
  uint32_t installedRings_ = 0;  // bit i: shared ring table entry i points into a buffer of ours
};
