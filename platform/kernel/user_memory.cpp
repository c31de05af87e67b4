/*
 * Checks the interrupt level and the current process, then hands each user-memory copy to that
 * process's readMemory or writeMemory and returns its status.
 */
#include "platform/kernel/user_memory.h"

#include "platform/kernel/irql.h"
#include "platform/kernel/process.h"

namespace {

void assertUserAccessLevel(uint64_t userAddress, bool write) {
  const KIRQL level = KeGetCurrentIrql();
  // Passive and APC level pass. Above that, the bug check records the level, the highest allowed
  // level, whether it was a write, and the user address.
  if (level > APC_LEVEL) {
    KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, level, APC_LEVEL, write, static_cast<uintptr_t>(userAddress));
  }
}

}  // namespace

NTSTATUS KiCopyFromUser(void* kernelDestination, uint64_t userSource, size_t bytes) {
  assertUserAccessLevel(userSource, false);
  UserProcess* process = PsGetCurrentProcess();
  if (process == nullptr) return STATUS_ACCESS_VIOLATION;
  // The process check comes first, so a zero-byte copy without a process context still fails.
  if (bytes == 0) return STATUS_SUCCESS;
  return process->readMemory(userSource, kernelDestination, bytes);
}

NTSTATUS KiCopyToUser(uint64_t userDestination, const void* kernelSource, size_t bytes) {
  assertUserAccessLevel(userDestination, true);
  UserProcess* process = PsGetCurrentProcess();
  if (process == nullptr) return STATUS_ACCESS_VIOLATION;
  if (bytes == 0) return STATUS_SUCCESS;
  return process->writeMemory(userDestination, kernelSource, bytes);
}
