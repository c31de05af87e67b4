#include "driver/pnp/device_audio.h"

#include <new>

#include "driver/pnp/pool_tags.h"
#include "driver/registry/settings_registry.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"

DeviceAudio::DeviceAudio(PDEVICE_OBJECT lowerDevice, PDEVICE_OBJECT physicalDevice)
    : usb_(lowerDevice),
      store_(physicalDevice),
      engine_(lowerDevice, usb_),
      audio_(DeviceStatePorts{usb_, engine_, store_}) {}

NTSTATUS DeviceAudio::Create(PDEVICE_OBJECT lowerDevice, PDEVICE_OBJECT physicalDevice, DeviceAudio** created) {
  PAGED_CODE();
  *created = nullptr;
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceAudio), kDeviceAudioTag);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* audio = new (memory) DeviceAudio(lowerDevice, physicalDevice);
  if (!NT_SUCCESS(audio->Start(physicalDevice))) {
    // Nothing was announced yet, so there is nobody to tell.
    audio->removalSignalled_ = true;
    Destroy(audio);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *created = audio;
  return STATUS_SUCCESS;
}

NTSTATUS DeviceAudio::Start(PDEVICE_OBJECT physicalDevice) {
  NTSTATUS status = usb_.ReadDescriptors();
  if (!NT_SUCCESS(status)) return status;
  status = engine_.Attach(audio_.state);
  if (!NT_SUCCESS(status)) return status;
  MixerSettings loaded;
  // A missing or unreadable value leaves the defaults, which is a valid start.
  LoadSettings(physicalDevice, &loaded);
  store_.SetOpen(true);
  status = audio_.state.Start(loaded);
  if (!NT_SUCCESS(status)) store_.SetOpen(false);
  return status;
}

void DeviceAudio::SignalRemoval() {
  PAGED_CODE();
  if (removalSignalled_) return;
  removalSignalled_ = true;
  // Streaming stops before anyone is told, so a client that reacts finds no transfer running.
  engine_.StopStreaming();
  audio_.state.SaveSettings();
  audio_.state.events().SignalRemoval();
}

void DeviceAudio::Destroy(DeviceAudio* audio) {
  PAGED_CODE();
  if (audio == nullptr) return;
  audio->SignalRemoval();
  audio->engine_.Teardown();
  audio->~DeviceAudio();
  ExFreePoolWithTag(audio, kDeviceAudioTag);
}
