#pragma once
// Pool tags of the device state's allocations, so a leak report names its owner.

#include "platform/kernel/pool.h"

constexpr ULONG kPeriodRingTag = KiPoolTag("PxPR");
constexpr ULONG kLoopbackTag = KiPoolTag("PxLB");
