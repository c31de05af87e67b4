#include "driver/buffers/client_buffers.h"

#include "platform/kernel/irql.h"
#include "platform/kernel/trace.h"
#include "platform/kernel/user_memory.h"

NTSTATUS ClientBuffers::MapSharedBuffer(uint32_t bytes, uint32_t key, uint64_t resultAddressPtr) {
  PAGED_CODE();
  if (bytes == 0) {
    ReleaseSharedBuffers();
    return STATUS_SUCCESS;
  }
  // Such a buffer could never be found again, so it is not made at all; the caller, which would
  // otherwise wait for an address that never comes, hears why.
  if (key == 0) {
    DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "UPPPPSSSSS\n");
    return STATUS_INVALID_PARAMETER;
  }

  const bool replacing = table_.Find(key) != nullptr;
  if (replacing && state_.channelMasks().OwnerActive(OWNER_ASIO)) {
    DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "UPSSSS ASIO is runing \n");
    const uint64_t none = 0;
    KiCopyToUser(resultAddressPtr, &none, sizeof none);  // whole or not at all; a bad address changes nothing
    return STATUS_UNSUCCESSFUL;
  }
  // A buffer that cannot be recorded could never be released.
  if (!replacing && table_.full()) return STATUS_INSUFFICIENT_RESOURCES;

  SharedBufferRecord record;
  NTSTATUS status = SharedBufferTable::Allocate(bytes, key, &record);
  if (!NT_SUCCESS(status)) return status;
  // The address reaches the caller before anything old goes, so a bad address undoes only the
  // new buffer.
  status = KiCopyToUser(resultAddressPtr, &record.user, sizeof record.user);
  if (!NT_SUCCESS(status)) {
    SharedBufferTable::Free(record);
    return status;
  }
  if (replacing) ReleaseSharedBuffers();
  table_.Record(record);
  return STATUS_SUCCESS;
}

void ClientBuffers::ReleaseSharedBuffers() {
  PAGED_CODE();
  const bool quiesce = installedRings_ != 0 && engine_.IsStreaming();
  if (!quiesce) {
    WithdrawClientRings();
    table_.ReleaseAll();
    return;
  }
  // Stopping clears the masks; every channel that ran, runs on (owner 2's without its rings).
  const ChannelMasks::Snapshot running = state_.channelMasks().Save();
  engine_.StopStreaming();
  WithdrawClientRings();
  table_.ReleaseAll();
  engine_.StartStreaming();
  state_.channelMasks().Restore(running);
}

NTSTATUS ClientBuffers::InstallClientRing(uint32_t direction, uint32_t channel, uint32_t key, uint64_t userAddress) {
  PAGED_CODE();
  if (direction >= kDirectionCount || channel >= kChannelsPerDirection) return STATUS_INVALID_PARAMETER;
  const size_t index = RingTableIndex(OWNER_ASIO, direction, channel);

  RingHeader* header = nullptr;
  const void* bufferEnd = nullptr;
  if (const SharedBufferRecord* record = table_.Find(key)) {
    uint8_t* kernel = record->UserToKernel(userAddress, sizeof(RingHeader));
    if (kernel != nullptr && reinterpret_cast<uintptr_t>(kernel) % alignof(RingHeader) == 0) {
      header = reinterpret_cast<RingHeader*>(kernel);
      bufferEnd = record->kernel + record->bytes;
    }
  }
  state_.rings().InstallSharedRing(index, header, bufferEnd);
  if (header != nullptr) {
    installedRings_ |= 1u << index;
  } else {
    installedRings_ &= ~(1u << index);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ClientBuffers::MapStatusBlock(StatusMappingSlot slot, StatusBlockMappingAnswer* answer) {
  return mappings_.Map(slot, state_.statusBlock(), answer);
}

void ClientBuffers::Teardown() {
  PAGED_CODE();
  WithdrawClientRings();
  table_.ReleaseAll();
  mappings_.UnmapAll();
}

void ClientBuffers::WithdrawClientRings() {
  for (size_t index = 0; index < kRingTableEntries; ++index) {
    if ((installedRings_ >> index & 1) != 0) state_.rings().InstallSharedRing(index, nullptr, nullptr);
  }
  installedRings_ = 0;
}
