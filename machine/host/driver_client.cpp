/*
 * Connects to the machine's kernel socket, finds the USB audio device interface and changes its
 * mixer volume, turning each failure into one sentence for the user. Parts keeps the transport
 * scope and the device list together. setVolume reads, edits and writes back the whole mixer
 * settings block.
 */
#include "machine/host/driver_client.h"

#include <cmath>

#include "devaccess/device_list.h"
#include "formats/interface_ids.h"
#include "platform/ipc/socket_transport.h"
#include "platform/win32/win32_errors.h"

struct DriverClient::Parts {
  std::unique_ptr<KernelTransportScope> transport;
  DeviceList devices;

  // closeAll runs in the destructor body, before either member is destroyed, so the devices close
  // while the transport scope still exists.
  ~Parts() { devices.closeAll(); }
};

DriverClient::DriverClient(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

DriverClient::~DriverClient() = default;

namespace {

std::string NoAnswer(std::chrono::milliseconds limit) {
  // Whole seconds only: a limit of 2500 ms reads as 2 s.
  return "the machine did not answer within " + std::to_string(limit.count() / 1000) +
         " s; it may be stopped or stuck (see its log)";
}

}  // namespace

std::unique_ptr<DriverClient> DriverClient::open(const MachineFolders& folders, std::chrono::milliseconds answerLimit,
                                                 std::string* error) {
  std::shared_ptr<SocketTransport> transport;
  const NTSTATUS connected = SocketTransport::connect(folders.kernelSocket(), &transport, answerLimit);
  // Timeout and refusal each get their own sentence; any other failure is taken as nothing
  // listening.
  if (connected == STATUS_IO_TIMEOUT) {
    *error = NoAnswer(answerLimit);
    return nullptr;
  }
  if (connected == STATUS_ACCESS_DENIED) {
    *error = "refused: the machine at " + folders.kernelSocket() + " serves only the user it runs as";
    return nullptr;
  }
  if (!NT_SUCCESS(connected)) {
    *error = "no machine is running (nothing listens on " + folders.kernelSocket() + ")";
    return nullptr;
  }
  auto parts = std::make_unique<Parts>();
  parts->transport = std::make_unique<KernelTransportScope>(transport);
  // Cleared first so that a zero count can be told apart afterwards: a timeout reads as no answer,
  // anything else as no started device.
  SetLastError(ERROR_SUCCESS);
  if (parts->devices.discover(GUID_PELLOX_USBAUDIO_INTERFACE, 1, 0) == 0) {
    *error = GetLastError() == ERROR_SEM_TIMEOUT ? NoAnswer(answerLimit)
                                                 : "no started USB audio device on the machine";
    return nullptr;
  }
  // The first device found is the one used.
  parts->devices.select(0);
  return std::unique_ptr<DriverClient>(new DriverClient(std::move(parts)));
}

bool DriverClient::setVolume(bool input, double decibels, std::string* error) {
  MixerSettings settings{};
  if (!parts_->devices.getMixerSettings(&settings)) {
    *error = "the device went away";
    return false;
  }
  // Clamped to ±127 dB, then expressed in 1/256 dB steps: -6.5 dB gives -1664.
  const auto steps = static_cast<int32_t>(std::lround(std::clamp(decibels, -127.0, 127.0) * 256));
  int32_t* volume = input ? settings.unit14Volume : settings.unit16Volume;
  volume[0] = volume[1] = steps;
  // setMixerSettings reports its result only through the last error, so the code is cleared first;
  // a leftover code would pick a wrong case.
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
    case ERROR_SEM_TIMEOUT:
      *error = "the machine did not answer in time; it may be stopped or stuck (see its log)";
      return false;
    default:
      *error = "the device went away";
      return false;
  }
}
