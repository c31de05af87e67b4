#pragma once
// The device state's settings store, backed by the device's driver key. Plug and Play creates
// it with the physical device object before the device state and keeps it until the state is
// gone.

#include "driver/state/settings_store.h"
#include "platform/kernel/io.h"

class RegistrySettingsStore final : public SettingsStore {
 public:
  explicit RegistrySettingsStore(PDEVICE_OBJECT physicalDevice) : physicalDevice_(physicalDevice) {}

  // Passive level (the device state calls it under the control lock).
  NTSTATUS SaveSettings(const MixerSettings& settings) override;

 private:
  PDEVICE_OBJECT physicalDevice_;
};
