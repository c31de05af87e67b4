#pragma once
// What drivers call instead of touching user memory. User addresses are integers because they
// arrive in the 8-byte slots of command blocks; they mean something only in the calling process,
// through which every access goes (process.h), so a bad address is a status, never a fault.

#include <cstddef>
#include <cstdint>

#include "platform/base/ntstatus.h"

// Passive or APC level, inside a request (a bug check above APC level: user memory may not be
// touched from completion paths). Copies `bytes` from the calling process's `userSource` into
// kernel memory. STATUS_ACCESS_VIOLATION when any byte of the range is not readable user memory
// (the range wraps, is not mapped, or is kernel memory) or when no process context is current;
// zero bytes succeed without touching anything, but still need a process context.
NTSTATUS KiCopyFromUser(void* kernelDestination, uint64_t userSource, size_t bytes);
// As KiCopyFromUser, towards the caller: the range must be writable user memory. On failure
// nothing has been written: the whole range is checked before the first byte goes (a refused
// answer never leaves half of itself in the caller's memory).
NTSTATUS KiCopyToUser(uint64_t userDestination, const void* kernelSource, size_t bytes);
