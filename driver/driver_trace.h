#pragma once
// Every debug print of the USB driver goes to this component at level 0.

#include "platform/base/basetypes.h"

constexpr ULONG kDriverTraceComponent = 79;
constexpr ULONG kDriverTraceLevel = 0;
