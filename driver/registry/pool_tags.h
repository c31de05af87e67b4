#pragma once
// Pool tags of the settings persistence, so a leak report names its owner.

#include "platform/kernel/pool.h"

constexpr ULONG kSettingsQueryTag = KiPoolTag("PxRg");
