#pragma once
// Where the settings block persists. Passive level; the status is returned but the in-memory
// block stays authoritative whatever it says.

#include "formats/mixer_settings.h"
#include "platform/base/ntstatus.h"

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual NTSTATUS SaveSettings(const MixerSettings& settings) = 0;
};
