#include "machine/host/driver_client.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "devaccess/device_list.h"
#include "formats/interface_ids.h"
#include "platform/ipc/socket_transport.h"
#include "platform/win32/win32_errors.h"

struct DriverClient::Parts {
  std::shared_ptr<SocketTransport> socket;
  std::unique_ptr<KernelTransportScope> transport;
  DeviceList devices;
  StatusBlock* statusBlock = nullptr;
  uintptr_t mapping = 0;

  // The device's removal reaches us on the transport's own thread, never through the machine's
  // control socket, which may be busy with the very plug that waits for us to let go.
  DeviceBroadcastSubscription removalWatch = 0;
  std::thread releaser;
  std::mutex mutex;  // held across every use of `devices`
  std::condition_variable changed;
  bool removed = false;
  bool ending = false;
  bool released = false;

  ~Parts() {
    if (removalWatch != 0) socket->unsubscribeBroadcasts(removalWatch);
    {
      std::lock_guard lock(mutex);
      ending = true;
      changed.notify_all();
    }
    if (releaser.joinable()) releaser.join();
    release();
  }

  void watchForRemoval() {
    removalWatch = socket->subscribeBroadcasts([this](const DeviceBroadcast& broadcast) {
      if (broadcast.kind != DeviceBroadcastKind::InterfaceRemoval ||
          broadcast.interfaceClass != GUID_PELLOX_USBAUDIO_INTERFACE) {
        return;
      }
      std::lock_guard lock(mutex);
      removed = true;
      changed.notify_all();
    });
    releaser = std::thread([this] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return removed || ending; });
      lock.unlock();
      if (removed) release();
    });
  }

  // Lets go of the device, once: the unplugged device's removal waits for our file.
  void release() {
    std::lock_guard lock(mutex);
    if (released) return;
    released = true;
    if (statusBlock != nullptr) devices.mapPanelStatusBlock(false, &mapping, &statusBlock);
    devices.closeAll();
  }
};

DriverClient::DriverClient(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

DriverClient::~DriverClient() = default;

std::unique_ptr<DriverClient> DriverClient::open(const MachineFolders& folders, bool withMeters, std::string* error) {
  auto parts = std::make_unique<Parts>();
  const NTSTATUS connected = SocketTransport::connect(folders.kernelSocket(), &parts->socket);
  if (connected == STATUS_ACCESS_DENIED) {
    *error = "refused: the machine at " + folders.kernelSocket() + " serves only the user it runs as";
    return nullptr;
  }
  if (!NT_SUCCESS(connected)) {
    *error = "no machine is running (nothing listens on " + folders.kernelSocket() + ")";
    return nullptr;
  }
  parts->transport = std::make_unique<KernelTransportScope>(parts->socket);
  // Watching before the device is looked up, so that no removal falls between the two.
  parts->watchForRemoval();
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

bool DriverClient::deviceGone() {
  std::lock_guard lock(parts_->mutex);
  return parts_->released;
}

bool DriverClient::read(DriverStatus* status) {
  std::lock_guard lock(parts_->mutex);
  MixerSettings settings{};
  if (parts_->released || !parts_->devices.getMixerSettings(&settings)) return false;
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
  status->resubmitsRefused = __atomic_load_n(&block->resubmitsRefused, __ATOMIC_RELAXED);
  status->transfersAbandoned = __atomic_load_n(&block->transfersAbandoned, __ATOMIC_RELAXED);
  return true;
}

bool DriverClient::setVolume(bool input, double decibels, std::string* error) {
  std::lock_guard lock(parts_->mutex);
  MixerSettings settings{};
  if (parts_->released || !parts_->devices.getMixerSettings(&settings)) {
    *error = "the device went away";
    return false;
  }
  const auto steps = static_cast<int32_t>(std::lround(std::clamp(decibels, -127.0, 127.0) * 256));
  int32_t* volume = input ? settings.unit14Volume : settings.unit16Volume;
  volume[0] = volume[1] = steps;
  SetLastError(ERROR_SUCCESS);
  parts_->devices.setMixerSettings(settings);
  // The driver applies the block whether or not it could store it; a failed save says why.
  switch (const DWORD failure = GetLastError()) {
    case ERROR_SUCCESS:
      return true;
    case ERROR_DISK_FULL:
    case ERROR_ACCESS_DENIED:
    case ERROR_REGISTRY_CORRUPT:
    case ERROR_REGISTRY_IO_FAILED:
      *error = "the volume is set but could not be saved (" +
               std::string(failure == ERROR_DISK_FULL ? "the disk is full" : "the stored settings cannot be written") +
               "); it lasts until the device is unplugged; the machine's status says more";
      return false;
    default:
      *error = "the device went away";
      return false;
  }
}
