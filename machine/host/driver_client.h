#pragma once
// The command line as an ordinary user process of the machine: it connects to the kernel socket,
// finds the USB audio device through the device access library and talks to its driver, as the
// panel would. This is how `volume` changes the device's gain.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "machine/host/machine_folders.h"

class DriverClient {
 public:
  // Null with a sentence in *error when the machine is not running or has no device. Each of the
  // machine's answers is waited for at most `answerLimit`.
  static std::unique_ptr<DriverClient> open(const MachineFolders& folders, std::chrono::milliseconds answerLimit,
                                            std::string* error);
  ~DriverClient();
  DriverClient(const DriverClient&) = delete;
  DriverClient& operator=(const DriverClient&) = delete;

  // Sets both channels of the input (ADC) or output (DAC) feature unit, in dB (1/256 dB steps,
  // clamped to the device's range by the driver). False with a sentence in *error when the device
  // went away or the driver could not save the settings (they are set all the same).
  bool setVolume(bool input, double decibels, std::string* error);

 private:
  struct Parts;
  explicit DriverClient(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};
