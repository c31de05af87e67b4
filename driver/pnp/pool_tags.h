#pragma once
// Pool tags of the driver's Plug and Play side, so a leak report names its owner.

#include "platform/kernel/pool.h"

constexpr ULONG kDeviceAudioTag = KiPoolTag("PxAu");
constexpr ULONG kRegistryPathTag = KiPoolTag("PxRp");
constexpr ULONG kRelationsTag = KiPoolTag("PxRl");
constexpr ULONG kChildIdTag = KiPoolTag("PxId");
