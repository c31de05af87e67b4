/*
 * Forwards the device state's save to SaveSettings with the physical device object it was created
 * with.
 */
#include "driver/registry/registry_settings_store.h"

#include "driver/registry/settings_registry.h"

NTSTATUS RegistrySettingsStore::SaveSettings(const MixerSettings& settings) {
  return ::SaveSettings(physicalDevice_, settings);
}
