#pragma once
// Where the adapter's debug prints go: the same component and level as the USB driver's.

#include "platform/base/basetypes.h"

constexpr ULONG kAdapterTraceComponent = 79;
constexpr ULONG kAdapterTraceLevel = 0;
