#pragma once
// Pool tags of the client buffers' allocations, so a leak report names its owner.

#include "platform/kernel/pool.h"

constexpr ULONG kSharedBufferTag = KiPoolTag("PxSh");
