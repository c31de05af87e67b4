#pragma once
// Pool tags of the I/O manager's own allocations, shared by the files that allocate and free them.

#include "platform/kernel/pool.h"

constexpr ULONG kIrpTag = KiPoolTag("Irp ");
constexpr ULONG kSystemBufferTag = KiPoolTag("IoSb");
