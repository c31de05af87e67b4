#pragma once
// Everything a started function device owns: the USB configuration, the settings store, the
// streaming engine and the audio object built on them. Plug and Play makes one at each start and
// destroys it at stop or removal; requests reach only its audio object, through FdoExtension.
//
// All of it runs at passive level on the Plug and Play thread. The caller keeps requests away:
// during Create and Destroy the extension's `audio` is null; SignalRemoval runs under the control
// lock.

#include "driver/engine/iso_streaming_engine.h"
#include "driver/pnp/audio_object.h"
#include "driver/registry/registry_settings_store.h"
#include "driver/usb/usb_control.h"
#include "platform/kernel/io.h"

// The registry store, open only while the device's start is going through or done: a start that
// failed never held the stored settings in memory, so its teardown must not write over them.
class StartedDeviceSettingsStore final : public SettingsStore {
 public:
  explicit StartedDeviceSettingsStore(PDEVICE_OBJECT physicalDevice) : registry_(physicalDevice) {}
  // STATUS_INVALID_DEVICE_REQUEST (nothing written) while closed.
  NTSTATUS SaveSettings(const MixerSettings& settings) override {
    return open_ ? registry_.SaveSettings(settings) : STATUS_INVALID_DEVICE_REQUEST;
  }
  void SetOpen(bool open) { open_ = open; }

 private:
  RegistrySettingsStore registry_;
  bool open_ = false;
};

class DeviceAudio {
 public:
  // The device start's audio part: descriptors and configuration, the engine bound to the state,
  // the settings from the registry, then the state's start (rate, settings, streaming). Any
  // failure undoes everything and gives STATUS_INSUFFICIENT_RESOURCES.
  static NTSTATUS Create(PDEVICE_OBJECT lowerDevice, PDEVICE_OBJECT physicalDevice, DeviceAudio** created);
  // Removal signalling (if not done yet), engine teardown, then the audio object; frees `audio`.
  static void Destroy(DeviceAudio* audio);

  // The device is going away: streaming stops for good, the settings are saved and the
  // device-removed event is set six times, after which every event slot is empty. Idempotent;
  // the cleanup commands keep working afterwards.
  void SignalRemoval();

  AudioObject& audio() { return audio_; }
  uint32_t currentRate() const { return audio_.state.currentRate(); }

 private:
  DeviceAudio(PDEVICE_OBJECT lowerDevice, PDEVICE_OBJECT physicalDevice);
  ~DeviceAudio() = default;
  NTSTATUS Start(PDEVICE_OBJECT physicalDevice);

  UsbControl usb_;
  StartedDeviceSettingsStore store_;
  IsoStreamingEngine engine_;
  AudioObject audio_;
  bool removalSignalled_ = false;
};
