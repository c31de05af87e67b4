#pragma once
// The command line as an ordinary user process of the machine: it connects to the kernel socket,
// finds the USB audio device through the device access library and talks to its driver, as the
// panel would. This is how `status` shows what only the driver knows and how `volume` changes
// the device's gain.

#include <cstdint>
#include <memory>
#include <string>

#include "machine/host/machine_folders.h"

struct DriverStatus {
  uint32_t rate = 0;
  uint32_t bufferFrames = 0;
  uint32_t playbackTransfers = 0;
  uint8_t inputPeak[2] = {};   // 0..127
  uint8_t outputPeak[2] = {};  // 0..127
  uint32_t resubmitsRefused = 0;    // transfers the USB stack refused to take back
  uint32_t transfersAbandoned = 0;  // transfers a stop gave up waiting for
};

class DriverClient {
 public:
  // Null with a sentence in *error when the machine is not running or has no device. With
  // `withMeters` the client takes the device's one panel mapping of the status block (a later
  // taker moves it into its own process), which read() needs for the peaks.
  static std::unique_ptr<DriverClient> open(const MachineFolders& folders, bool withMeters, std::string* error);
  ~DriverClient();
  DriverClient(const DriverClient&) = delete;
  DriverClient& operator=(const DriverClient&) = delete;

  // False when the device went away. The peaks and the transfer faults read 0 without meters.
  bool read(DriverStatus* status);
  // Whether the device was unplugged: the client has let go of it by itself (so the removal
  // never waits for whoever holds the client) and serves nothing more.
  bool deviceGone();
  // Sets both channels of the input (ADC) or output (DAC) feature unit, in dB (1/256 dB steps,
  // clamped to the device's range by the driver). False with a sentence in *error when the device
  // went away or the driver could not save the settings (they are set all the same).
  bool setVolume(bool input, double decibels, std::string* error);

 private:
  struct Parts;
  explicit DriverClient(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};
