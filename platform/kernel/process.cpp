/*
 * Keeps the request's process in a thread-local pointer that CurrentProcessScope swaps in and
 * restores, and answers the Ps and Io queries from it.
 */
#include "platform/kernel/process.h"

#include <utility>

namespace {
thread_local std::shared_ptr<UserProcess> currentProcess;
}  // namespace

// Saves the outer scope's process so that the destructor restores it when scopes nest.
CurrentProcessScope::CurrentProcessScope(std::shared_ptr<UserProcess> process)
    : previous_(std::exchange(currentProcess, std::move(process))) {}

CurrentProcessScope::~CurrentProcessScope() { currentProcess = std::move(previous_); }

std::shared_ptr<UserProcess> KiCurrentProcess() { return currentProcess; }

PEPROCESS PsGetCurrentProcess() { return currentProcess.get(); }

PEPROCESS IoGetCurrentProcess() { return currentProcess.get(); }

HANDLE PsGetCurrentProcessId() {
  return currentProcess ? reinterpret_cast<HANDLE>(static_cast<uintptr_t>(currentProcess->id())) : nullptr;
}
