/*
 * Serves clients' memory requests per calling process: each process gets a ProcessViews record,
 * taken by ViewsOfCaller on its first view and dropped by ForgetIfEmpty once it holds nothing.
 * MapSharedBuffer makes buffers, InstallClientRing points owner 2's ring table entries into them,
 * and ringBuffers_ mirrors those entries so that ReleaseBuffers can find and withdraw every ring
 * inside a buffer before freeing it. When such a ring is installed while streaming runs, the
 * release is bracketed by a stop and a restart that puts back the saved channel masks.
 */
#include "driver/buffers/client_buffers.h"

#include "platform/kernel/irql.h"
#include "platform/kernel/trace.h"
#include "platform/kernel/user_memory.h"

NTSTATUS ClientBuffers::MapSharedBuffer(PFILE_OBJECT file, uint32_t bytes, uint32_t key, uint64_t resultAddressPtr) {
  PAGED_CODE();
  // A size of 0 is the release request whatever the key; nothing is allocated and the caller's
  // address is not written.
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

  ProcessViews* views = ViewsOfCaller(true);
  if (views == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Replacing is decided within the calling process only: another process holding the same key
  // does not count.
  const bool replacing = views->buffers.Find(key) != nullptr;
  if (replacing && state_.channelMasks().OwnerActive(OWNER_ASIO)) {
    DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "UPSSSS ASIO is runing \n");
    const uint64_t none = 0;
    KiCopyToUser(resultAddressPtr, &none, sizeof none);  // whole or not at all; a bad address changes nothing
    return STATUS_UNSUCCESSFUL;
  }
  // A buffer that cannot be recorded could never be released.
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  SharedBufferRecord record;
  // A process holding all eight slots can still replace, because replacing frees every one of its
  // buffers before Record, so Record below always finds a free slot.
  if (replacing || !views->buffers.full()) status = SharedBufferTable::Allocate(bytes, key, file, &record);
  // The address reaches the caller before anything old goes, so a bad address undoes only the
  // new buffer.
  if (NT_SUCCESS(status)) status = KiCopyToUser(resultAddressPtr, &record.user, sizeof record.user);
  if (!NT_SUCCESS(status)) {
    // Allocate empties the record before it can fail, so Free does nothing after a failed
    // allocation and undoes only the new buffer after a failed copy; ForgetIfEmpty drops a record
    // that ViewsOfCaller just took for a first-time caller.
    SharedBufferTable::Free(record);
    ForgetIfEmpty(*views);
    return status;
  }
  // Every buffer of the process goes, not only the one under key: with keys 5 and 7 held, mapping
  // 5 again leaves just the new buffer under 5.
  if (replacing) ReleaseBuffers(*views, false, nullptr);
  views->buffers.Record(record);
  return STATUS_SUCCESS;
}

void ClientBuffers::ReleaseSharedBuffers() {
  PAGED_CODE();
  ProcessViews* views = ViewsOfCaller(false);
  if (views == nullptr) return;
  ReleaseBuffers(*views, false, nullptr);
  ForgetIfEmpty(*views);
}

NTSTATUS ClientBuffers::InstallClientRing(uint32_t direction, uint32_t channel, uint32_t key, uint64_t userAddress) {
  PAGED_CODE();
  if (direction >= kDirectionCount || channel >= kChannelsPerDirection) return STATUS_INVALID_PARAMETER;
  const size_t index = RingTableIndex(OWNER_ASIO, direction, channel);

  RingHeader* header = nullptr;
  const SharedBufferRecord* holder = nullptr;
  const ProcessViews* views = ViewsOfCaller(false);
  // Without views, without the key, or with a misplaced header, header and holder stay null and
  // the entry below is cleared, so a failed install also withdraws whatever ring was there.
  if (const SharedBufferRecord* record = views != nullptr ? views->buffers.Find(key) : nullptr) {
    uint8_t* kernel = record->UserToKernel(userAddress, sizeof(RingHeader));
    if (kernel != nullptr && reinterpret_cast<uintptr_t>(kernel) % alignof(RingHeader) == 0) {
      header = reinterpret_cast<RingHeader*>(kernel);
      holder = record;
    }
  }
  // The end of the holding buffer goes with the header, so the ring table learns where the memory
  // that holds the ring stops.
  state_.rings().InstallSharedRing(index, header, holder != nullptr ? holder->kernel + holder->bytes : nullptr);
  // Kept in step with the ring table so that releasing a buffer can find every ring installed
  // inside it.
  ringBuffers_[index] = holder != nullptr ? holder->kernel : nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS ClientBuffers::MapStatusBlock(PFILE_OBJECT file, StatusMappingSlot slot, StatusBlockMappingAnswer* answer) {
  PAGED_CODE();
  ProcessViews* views = ViewsOfCaller(true);
  if (views == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // ForgetIfEmpty frees a record taken just now when the mapping did not take.
  const NTSTATUS status = views->statusMappings.Map(slot, state_.statusBlock(), file, answer);
  ForgetIfEmpty(*views);
  return status;
}

void ClientBuffers::UnmapStatusBlock(StatusMappingSlot slot) {
  PAGED_CODE();
  ProcessViews* views = ViewsOfCaller(false);
  if (views == nullptr) return;
  views->statusMappings.Unmap(slot);
  ForgetIfEmpty(*views);
}

void ClientBuffers::ReleaseFile(PFILE_OBJECT file) {
  PAGED_CODE();
  // Every process is walked because cleanup may run outside the process that made the views.
  for (ProcessViews& views : processes_) {
    if (views.process == nullptr) continue;
    ReleaseBuffers(views, true, file);
    views.statusMappings.UnmapMadeThrough(file);
    ForgetIfEmpty(views);
  }
}

void ClientBuffers::Teardown() {
  PAGED_CODE();
  for (ProcessViews& views : processes_) {
    if (views.process == nullptr) continue;
    ReleaseBuffers(views, false, nullptr);
    views.statusMappings.UnmapAll();
    ForgetIfEmpty(views);
  }
}

const SharedBufferRecord* ClientBuffers::FindSharedBuffer(const UserProcess* process, uint32_t key) const {
  const ProcessViews* views = ViewsOf(process);
  return views != nullptr ? views->buffers.Find(key) : nullptr;
}

uint8_t* ClientBuffers::UserToKernel(const UserProcess* process, uint32_t key, uint64_t userAddress) const {
  const ProcessViews* views = ViewsOf(process);
  return views != nullptr ? views->buffers.UserToKernel(key, userAddress) : nullptr;
}

bool ClientBuffers::statusBlockMapped(const UserProcess* process, StatusMappingSlot slot) const {
  const ProcessViews* views = ViewsOf(process);
  return views != nullptr && views->statusMappings.mapped(slot);
}

size_t ClientBuffers::sharedBufferCount() const {
  size_t count = 0;
  for (const ProcessViews& views : processes_) count += views.buffers.count();
  return count;
}

ProcessViews* ClientBuffers::ViewsOfCaller(bool create) {
  const UserProcess* caller = PsGetCurrentProcess();
  if (caller == nullptr) return nullptr;
  ProcessViews* free = nullptr;
  // The caller's own record wins; otherwise, with create, the first free one is taken. With all 16
  // records naming other processes, a new caller gets null.
  for (ProcessViews& views : processes_) {
    if (views.process == caller) return &views;
    if (views.process == nullptr && free == nullptr) free = &views;
  }
  if (!create || free == nullptr) return nullptr;
  free->process = caller;
  return free;
}

const ProcessViews* ClientBuffers::ViewsOf(const UserProcess* process) const {
  if (process == nullptr) return nullptr;
  for (const ProcessViews& views : processes_) {
    if (views.process == process) return &views;
  }
  return nullptr;
}

void ClientBuffers::ForgetIfEmpty(ProcessViews& views) {
  if (views.holdsNothing()) views.process = nullptr;
}

void ClientBuffers::ReleaseBuffers(ProcessViews& views, bool onlyFile, PFILE_OBJECT file) {
  const auto chosen = [&](const SharedBufferRecord& record) {
    return record.holdsBuffer() && (!onlyFile || record.file == file);
  };
  // This first pass only looks: streaming is stopped only when a chosen buffer holds an installed
  // ring, so releasing buffers with no ring inside leaves streaming untouched.
  bool ringInside = false;
  for (const SharedBufferRecord& record : views.buffers.slots()) {
    if (!chosen(record)) continue;
    for (const uint8_t* holder : ringBuffers_) ringInside = ringInside || holder == record.kernel;
  }
  // Stopping clears the masks; every channel that ran, runs on (owner 2's without these rings).
  const bool quiesce = ringInside && engine_.IsStreaming();
  ChannelMasks::Snapshot running{};
  if (quiesce) {
    // Saved before stopping, since stopping clears the masks.
    running = state_.channelMasks().Save();
    engine_.StopStreaming();
  }
  for (SharedBufferRecord& record : views.buffers.slots()) {
    if (!chosen(record)) continue;
    WithdrawRingsInside(record);
    SharedBufferTable::Free(record);
  }
  if (quiesce) {
    engine_.StartStreaming();
    // The saved masks go back after the restart, returning every channel that ran.
    state_.channelMasks().Restore(running);
  }
}

void ClientBuffers::WithdrawRingsInside(const SharedBufferRecord& record) {
  // Several entries may hold rings in the same buffer, so every entry is checked rather than
  // stopping at the first match.
  for (size_t index = 0; index < kRingTableEntries; ++index) {
    if (ringBuffers_[index] != record.kernel) continue;
    state_.rings().InstallSharedRing(index, nullptr, nullptr);
    ringBuffers_[index] = nullptr;
  }
}
