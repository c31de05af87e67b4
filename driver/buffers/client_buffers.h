#pragma once
// What clients share with the driver through memory: the shared buffers that hold the streaming
// client's rings, the installation of those rings into the device state's ring tables, and the
// status block's user mappings.
//
// Every view belongs to the process that asked for it (ProcessViews): a process's requests see
// and change only its own buffers and mappings, whatever another process does with the same
// keys or slots, and the cleanup of a file releases what was made through it. Owner 2's rings are
// one set for the device, so a ring installed from one process's buffer stays until that process
// replaces, withdraws or releases it, or another process installs its own in that place.
//
// Who calls, and what is checked where: control requests call everything here at passive level,
// inside the client's request (user addresses and the current process are the caller's) and
// under the device's control lock, which is the only serialisation these tables have. Every user
// address is checked here: addresses written through go through the user-memory services,
// addresses translated into kernel ones are bounded by the buffer they fall in.
//
// Against the completion path: the mix reaches buffer memory only through the shared rings of
// the device state's ring tables, and may be inside a ring it looked up a moment ago. Freeing a
// buffer therefore withdraws the rings inside it first and, while streaming runs with such a
// ring installed, stops streaming around the release (stopping waits for every transfer, so no
// completion is left inside a ring) and starts it again with the channels that ran.

#include <array>
#include <cstdint>

#include "driver/buffers/process_views.h"
#include "driver/driver_trace.h"
#include "driver/state/device_state.h"

class ClientBuffers {
 public:
  // Processes that may hold views at once; one more is refused with STATUS_INSUFFICIENT_RESOURCES.
  static constexpr size_t kMaxProcesses = 16;

  ClientBuffers(DeviceState& state, StreamingEngine& engine) : state_(state), engine_(engine) {}
  ~ClientBuffers() { Teardown(); }
  ClientBuffers(const ClientBuffers&) = delete;
  ClientBuffers& operator=(const ClientBuffers&) = delete;

  // For the calling process, asked through `file`. Size 0 releases every shared buffer of the
  // process. Key 0 prints and is refused with STATUS_INVALID_PARAMETER (nothing is allocated,
  // recorded or written). An existing key while owner 2 has an active channel is refused with
  // STATUS_UNSUCCESSFUL and 0 written through `resultAddressPtr`; an existing key while it is idle
  // replaces every buffer of the process. Otherwise a zeroed buffer of `bytes` is mapped into the
  // caller, its user address written (8 bytes) through `resultAddressPtr`, and recorded under
  // `key`. Failures leave every buffer as it was: STATUS_INSUFFICIENT_RESOURCES (no memory, no
  // mapping, all eight slots taken, too many processes), STATUS_INVALID_PARAMETER (size above the
  // limit), or the copy's status (STATUS_ACCESS_VIOLATION) when `resultAddressPtr` is not
  // writable.
  NTSTATUS MapSharedBuffer(PFILE_OBJECT file, uint32_t bytes, uint32_t key, uint64_t resultAddressPtr);
  // Withdraws the rings inside the calling process's buffers, then unmaps and frees them.
  void ReleaseSharedBuffers();

  // Installs owner 2's ring for (direction, channel): the RingHeader at `userAddress` in the
  // calling process's buffer under `key`. A header that does not lie wholly inside that buffer, is
  // not aligned as a header, or has no buffer installs no ring (the mix treats the ring as
  // absent). STATUS_INVALID_PARAMETER (nothing changes) for a direction or channel out of range;
  // STATUS_SUCCESS otherwise.
  NTSTATUS InstallClientRing(uint32_t direction, uint32_t channel, uint32_t key, uint64_t userAddress);

  // The status block into the calling process's slot (see StatusBlockMappings::Map), and back out
  // of it.
  NTSTATUS MapStatusBlock(PFILE_OBJECT file, StatusMappingSlot slot, StatusBlockMappingAnswer* answer);
  void UnmapStatusBlock(StatusMappingSlot slot);

  // Cleanup of `file` (any process context): every view asked for through it goes, with the rings
  // inside its buffers.
  void ReleaseFile(PFILE_OBJECT file);

  // Device teardown, with streaming already stopped: withdraws the rings, frees every buffer and
  // undoes every status-block mapping of every process. Must run before the device state's
  // Teardown.
  void Teardown();

  // What `process` holds (tests and diagnostics).
  const SharedBufferRecord* FindSharedBuffer(const UserProcess* process, uint32_t key) const;
  // Kernel address of `userAddress` in `process`'s buffer under `key`; null when 0, outside, or
  // no such key.
  uint8_t* UserToKernel(const UserProcess* process, uint32_t key, uint64_t userAddress) const;
  bool statusBlockMapped(const UserProcess* process, StatusMappingSlot slot) const;
  // Shared buffers of every process.
  size_t sharedBufferCount() const;

 private:
  // The calling process's views; with `create`, a free record is taken for it. Null outside a
  // request, or when none exists (or none is free).
  ProcessViews* ViewsOfCaller(bool create);
  const ProcessViews* ViewsOf(const UserProcess* process) const;
  // Frees the record once it holds nothing, so it never outlives the process's last view.
  static void ForgetIfEmpty(ProcessViews& views);
  // Frees the buffers of `views` that `file` made (null file: all of them), withdrawing the rings
  // inside them first.
  void ReleaseBuffers(ProcessViews& views, bool onlyFile, PFILE_OBJECT file);
  void WithdrawRingsInside(const SharedBufferRecord& record);

  DeviceState& state_;
  StreamingEngine& engine_;
  std::array<ProcessViews, kMaxProcesses> processes_{};
  // For each ring table entry of owner 2: the kernel address of the shared buffer that holds the
  // installed ring, or null when none of ours is installed there.
  std::array<const uint8_t*, kRingTableEntries> ringBuffers_{};
};
