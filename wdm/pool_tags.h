#pragma once
// The audio adapter's pool tags: one per kind of block, so a leak report names what leaked.

#include "platform/kernel/pool.h"

constexpr ULONG kAdapterContextTag = KiPoolTag("ZwCx");   // the adapter context
constexpr ULONG kSubdeviceEntryTag = KiPoolTag("ZwSd");   // subdevice registry entries
constexpr ULONG kMiniportTag = KiPoolTag("ZwMp");         // wave and topology miniports
constexpr ULONG kStreamTag = KiPoolTag("ZwSt");           // wave streams
constexpr ULONG kRingStorageTag = KiPoolTag("ZwRg");      // the streams' ring storage
