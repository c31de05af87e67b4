#include "machine/host/driver_client.h"

#include <cmath>

#include "devaccess/device_list.h"
#include "formats/interface_ids.h"
#include "platform/ipc/socket_transport.h"

struct DriverClient::Parts {
  std::unique_ptr<KernelTransportScope> transport;
  DeviceList devices;
  StatusBlock* statusBlock = nullptr;
  uintptr_t mapping = 0;

  ~Parts() {
    if (statusBlock != nullptr) devices.mapPanelStatusBlock(false, &mapping, &statusBlock);
    devices.closeAll();
  }
};

DriverClient::DriverClient(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

DriverClient::~DriverClient() = default;

std::unique_ptr<DriverClient> DriverClient::open(const MachineFolders& folders, bool withMeters, std::string* error) {
  std::shared_ptr<SocketTransport> transport;
  if (!NT_SUCCESS(SocketTransport::connect(folders.kernelSocket(), &transport))) {
    *error = "no machine is running (nothing listens on " + folders.kernelSocket() + ")";
    return nullptr;
  }
  auto parts = std::make_unique<Parts>();
  parts->transport = std::make_unique<KernelTransportScope>(transport);
  if (parts->devices.discover(GUID_PELLOX_USBAUDIO_INTERFACE, 1, 0) == 0) {
    *error = "no started USB audio device on the machine";
    return nullptr;
  }
  parts->devices.select(0);
  if (withMeters && parts->devices.mapPanelStatusBlock(true, &parts->mapping, &parts->statusBlock) == 0) {
    *error = "the driver did not share its status block";
    return nullptr;
  }
  return std::unique_ptr<DriverClient>(new DriverClient(std::move(parts)));
}

bool DriverClient::read(DriverStatus* status) {
  MixerSettings settings{};
  if (!parts_->devices.getMixerSettings(&settings)) return false;
  status->rate = static_cast<uint32_t>(settings.sampleRate);
  status->bufferFrames = static_cast<uint32_t>(settings.bufferFrames);
  status->playbackTransfers = static_cast<uint32_t>(settings.playbackTransfers);
  // The driver writes the peaks while we read: single bytes, each whole.
  const StatusBlock* block = parts_->statusBlock;
  if (block == nullptr) return true;
  for (int channel = 0; channel < 2; ++channel) {
    status->inputPeak[channel] = __atomic_load_n(&block->inputPeak[channel], __ATOMIC_RELAXED);
    status->outputPeak[channel] = __atomic_load_n(&block->outputPeak[channel], __ATOMIC_RELAXED);
  }
  return true;
}

bool DriverClient::setVolume(bool input, double decibels) {
  MixerSettings settings{};
  if (!parts_->devices.getMixerSettings(&settings)) return false;
  const auto steps = static_cast<int32_t>(std::lround(std::clamp(decibels, -127.0, 127.0) * 256));
  int32_t* volume = input ? settings.unit14Volume : settings.unit16Volume;
  volume[0] = volume[1] = steps;
  parts_->devices.setMixerSettings(settings);
  MixerSettings after{};
  return parts_->devices.getMixerSettings(&after);
}
