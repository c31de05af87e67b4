#pragma once
// Copies between this process's own memory and a buffer, made by the system instead of by loads
// and stores, so that a bad address is a status instead of a fault. Both user-process stand-ins
// use them: the in-process one (the kernel's process is the user's) and a socket client answering
// the kernel's callbacks for its own memory.
//
// Any thread, any level. A write is all or nothing: the whole destination is checked before a
// byte is written, so a refused write leaves the process's memory as it was (short of another
// thread of the process unmapping the range between the check and the copy).

#include <cstddef>
#include <cstdint>

#include "platform/base/ntstatus.h"

// STATUS_ACCESS_VIOLATION when any byte of the range is not readable (nothing is copied then).
NTSTATUS KiReadOwnMemory(uint64_t address, void* destination, size_t bytes);
// STATUS_ACCESS_VIOLATION, with nothing written, when any byte of the range is not writable.
NTSTATUS KiWriteOwnMemory(uint64_t address, const void* source, size_t bytes);
