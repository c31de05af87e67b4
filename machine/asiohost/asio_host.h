#pragma once
// A host of ASIO drivers, as audio programs are: it loads a driver through its registration (never
// by linking it), asks it what it offers, and streams two inputs and two outputs at a chosen
// buffer size and rate. Audio moves in the driver's buffer-switch callback, which only copies
// between the driver's halves and buffers made before the start. A driver's reset request is
// noted there and acted on by the program's own thread (dispose, re-init, carry on), as hosts do;
// the driver's other messages are counted.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "asio/host_interface.h"

// What the host plays and records, one frame (left, right) per sample index.
class HostAudio {
 public:
  virtual ~HostAudio() = default;
  // The buffer-switch thread. Fill `frames` output samples of each channel, store the inputs.
  virtual void process(const int32_t* inputLeft, const int32_t* inputRight, int32_t* outputLeft, int32_t* outputRight,
                       uint32_t frames) = 0;
};

struct DriverFacts {
  std::string name;
  int32_t inputs = 0;
  int32_t outputs = 0;
  std::vector<std::string> channelNames;
  std::vector<double> rates;
  int32_t minimumSize = 0;
  int32_t maximumSize = 0;
  int32_t preferredSize = 0;
  int32_t granularity = 0;
  double rate = 0;
  int32_t inputLatency = 0;
  int32_t outputLatency = 0;
};

struct HostCounters {
  std::atomic<uint64_t> switches{0};
  std::atomic<uint64_t> switchesSinceStart{0};  // since the last (re)start
  std::atomic<uint64_t> lateWakes{0};  // a switch more than the period (in whole ms) + 0.5 ms after the one before
  std::atomic<uint64_t> resets{0};
  std::atomic<int32_t> lastSelector{0};
};

class AsioHost {
 public:
  AsioHost() = default;
  ~AsioHost();
  AsioHost(const AsioHost&) = delete;
  AsioHost& operator=(const AsioHost&) = delete;

  // Creates and initialises the registered driver `name` (empty: the first registered). False
  // with a sentence in *error (the driver's own error text when its init fails).
  bool load(const std::string& name, std::string* error);
  // What the loaded driver reports now.
  DriverFacts facts();
  // Sets the rate when it differs, makes buffers for inputs 0-1 and outputs 0-1 and starts.
  bool start(int32_t bufferSize, double rate, HostAudio* audio, std::string* error);
  void stop();
  // The program's thread. Acts on a reset the driver asked for since the last call: stop,
  // dispose, release, load and start again at the driver's rate and preferred buffer size. A
  // restart that fails (the device is gone) is tried again at most every 500 ms. True when it
  // tried (`*error` then says why it failed, if it did).
  bool serviceResetRequest(std::string* error);
  // The program's thread. Lets the driver's device-change window see its messages.
  void pumpMessages();

  const HostCounters& counters() const { return counters_; }
  int32_t bufferSize() const { return bufferSize_; }
  double rate() const { return rate_; }
  bool running() const { return driver_ != nullptr && running_; }

 private:
  static void bufferSwitch(int32_t index, ASIOBool direct);
  static ASIOTime* bufferSwitchTimeInfo(ASIOTime* time, int32_t index, ASIOBool direct);
  static void sampleRateDidChange(double rate);
  static int32_t asioMessage(int32_t selector, int32_t value, void* message, double* opt);
  void onSwitch(int32_t index);
  void release();

  std::string driverName_;
  IASIO* driver_ = nullptr;
  ASIOBufferInfo buffers_[4] = {};
  ASIOCallbacks callbacks_{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
  HostAudio* audio_ = nullptr;
  int32_t bufferSize_ = 0;
  double rate_ = 0;
  bool running_ = false;
  std::atomic<bool> resetRequested_{false};
  bool restartPending_ = false;
  uint64_t nextRestartNs_ = 0;
  uint64_t lastSwitchNs_ = 0;
  HostCounters counters_;
};
