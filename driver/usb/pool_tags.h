#pragma once
// Pool tags of the USB configuration code, so a leak report names its owner.

#include "platform/kernel/pool.h"

constexpr ULONG kUsbDescriptorTag = KiPoolTag("PxUD");  // descriptors read from the device
constexpr ULONG kUsbInterfaceTag = KiPoolTag("PxUI");   // interface information copies and their table
constexpr ULONG kUsbRequestTag = KiPoolTag("PxUR");     // requests of variable size
