/*
 * Reads and writes the settings block as one registry value under the device's driver key. Each
 * entry point opens the key, builds the value name on its own stack, and closes the key before it
 * returns. The load first resets the block to the defaults, so any failure leaves them in place.
 * The query goes through a paged pool buffer that is freed on every path once the query has
 * returned. Data is copied only when the value is no longer than the block and lies inside that
 * buffer.
 */
#include "driver/registry/settings_registry.h"

#include <bit>
#include <cstring>

#include "driver/registry/pool_tags.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "driver/driver_trace.h"
#include "platform/kernel/trace.h"
#include "platform/kernel/wide_format.h"

namespace {

// The value holds the raw bytes of the block, so those bytes equal its words only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "the stored block is the in-memory block");

constexpr ULONG kSettingsBytes = sizeof(MixerSettings);

// The name buffer holds at most 17 characters and the terminator; a longer result is cut.
constexpr size_t kValueNameCharacters = 18;

struct SettingsValueName {
  WCHAR buffer[kValueNameCharacters];
  UNICODE_STRING string;

  SettingsValueName() {
    // The formatted name fits the 18-character buffer, so it is never cut.
    RtlStringCchPrintfW(buffer, kValueNameCharacters, u"%ls%d%d%d", u"MixePellox", 1, 0, 0);
    RtlInitUnicodeString(&string, buffer);
  }
  SettingsValueName(const SettingsValueName&) = delete;  // `string` points into `buffer`
  SettingsValueName& operator=(const SettingsValueName&) = delete;
};

NTSTATUS QuerySettingsValue(HANDLE key, MixerSettings* block) {
  auto* record = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, kSettingsQueryBufferBytes, kSettingsQueryTag));
  if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

  SettingsValueName name;
  ULONG resultLength = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name.string, KeyValueFullInformation, record, kSettingsQueryBufferBytes,
                                    &resultLength);
  // A value too long for the buffer still reports its header, and with it its length.
  if (status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) {
    KEY_VALUE_FULL_INFORMATION header;
    // Only the fixed fields before Name are copied; the name and the data follow them in the
    // record.
    std::memcpy(&header, record, offsetof(KEY_VALUE_FULL_INFORMATION, Name));
    // A value longer than the block is refused even when it fits the buffer. For example, 313
    // bytes gives STATUS_BUFFER_TOO_SMALL and leaves the defaults.
    if (header.DataLength > kSettingsBytes) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else if (status == STATUS_SUCCESS && header.DataOffset <= kSettingsQueryBufferBytes - header.DataLength) {
      std::memcpy(block, record + header.DataOffset, header.DataLength);
    }
  }
  ExFreePoolWithTag(record, kSettingsQueryTag);
  return status;
}

}  // namespace

NTSTATUS LoadSettings(PDEVICE_OBJECT physicalDevice, MixerSettings* block) {
  PAGED_CODE();
  *block = MixerSettings::defaults();
  HANDLE key = nullptr;
  NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key);
  if (NT_SUCCESS(status)) {
    status = QuerySettingsValue(key, block);
    ZwClose(key);
  }
  DbgPrintEx(kDriverTraceComponent, kDriverTraceLevel, "LoadRegistry %X\n", static_cast<unsigned>(status));
  return status;
}

NTSTATUS SaveSettings(PDEVICE_OBJECT physicalDevice, const MixerSettings& block) {
  PAGED_CODE();
  HANDLE key = nullptr;
  NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key);
  if (!NT_SUCCESS(status)) return status;
  SettingsValueName name;
  MixerSettings copy = block;
  // The whole block is written under the REG_DWORD type whatever its length, as the header
  // describes.
  status = ZwSetValueKey(key, &name.string, 0, REG_DWORD, &copy, kSettingsBytes);
  ZwClose(key);
  return status;
}
