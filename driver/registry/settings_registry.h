#pragma once
// The settings block in the registry: one value under the device's driver key, the 78 words of
// MixerSettings as stored in memory (little-endian), under the name MixePellox100. Its type is
// REG_DWORD although the data is 312 bytes long: values already stored on machines carry that
// type, so it is kept, and the load never looks at it. The key is opened for each load or save
// and closed right after.
//
// Both run at passive level and take the physical device object the Plug and Play manager
// named. Nothing in the block is validated here: the device start replaces invalid stream words
// (DeviceState::Start), and every write comes from the device state, whose block holds to its
// rules.

#include "formats/mixer_settings.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/io.h"

// Bytes the query buffer has room for: the record header, the name and 312 bytes of data, with
// room to spare.
constexpr ULONG kSettingsQueryBufferBytes = 408;

// `*block` becomes the defaults with the stored value copied over its start when the value is at
// most 312 bytes long; a longer one is ignored (STATUS_BUFFER_TOO_SMALL), and any failure leaves
// the defaults. Traces "LoadRegistry %X" with the status of the key's opening when that failed,
// otherwise with the query's, and returns that status.
NTSTATUS LoadSettings(PDEVICE_OBJECT physicalDevice, MixerSettings* block);

// Writes the whole block as the value. Returns the registry's status; the block in memory stays
// authoritative whatever it says.
NTSTATUS SaveSettings(PDEVICE_OBJECT physicalDevice, const MixerSettings& block);
