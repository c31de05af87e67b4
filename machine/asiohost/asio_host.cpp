/*
 * Implements the ASIO host. load finds the driver among the registrations, creates it as an
 * in-process COM object and initialises it. start sets the rate, builds four buffers (inputs 0-1,
 * outputs 0-1) and starts the stream, and stop and release undo those steps in reverse. The
 * driver's static callbacks carry no context, so they reach the host through currentHost, which
 * load sets; onSwitch then hands the half at the given index to HostAudio. A reset request only
 * sets a flag on the callback thread, and serviceResetRequest acts on it from the program's
 * thread, retrying every 500 ms.
 */
#include "machine/asiohost/asio_host.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/com/com_loader.h"
#include "platform/com/registration.h"
#include "platform/win32/messages.h"

namespace {

// The one host of this process, for the driver's callbacks (the interface passes no context).
std::atomic<AsioHost*> currentHost{nullptr};

// Monotonic nanoseconds, so late-wake timing and the retry deadline ignore wall-clock changes;
// seconds are scaled by 1e9 in 64 bits before the nanoseconds are added.
uint64_t nowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

AsioHost::~AsioHost() {
  release();
  // The driver goes with its last object, as a host unloads it before it ends.
  CoFreeUnusedLibraries();
  // currentHost is cleared only when it still points here, so a host that never loaded leaves
  // another host's registration in place.
  AsioHost* self = this;
  currentHost.compare_exchange_strong(self, nullptr);
}

bool AsioHost::load(const std::string& name, std::string* error) {
  const Registration registration = ReadRegistrations();
  const AsioDriverEntry* entry = nullptr;
  // An empty name takes the first entry in the order ReadRegistrations lists them.
  for (const AsioDriverEntry& driver : registration.asioDrivers) {
    if (name.empty() || driver.name == name) {
      entry = &driver;
      break;
    }
  }
  if (entry == nullptr) {
    *error = name.empty() ? "no ASIO driver is registered (./pellox install-asio registers ours)"
                          : "no ASIO driver named \"" + name + "\" is registered";
    return false;
  }
  driverName_ = entry->name;
  PVOID object = nullptr;
  // The class id is passed as both the class and the interface to request, so object comes back as
  // the driver's IASIO pointer.
  const HRESULT created = CoCreateInstance(entry->classId, nullptr, CLSCTX_INPROC_SERVER, entry->classId, &object);
  if (FAILED(created)) {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<uint32_t>(created));
    *error = "the driver \"" + entry->name + "\" cannot be created (" + code + ")";
    return false;
  }
  driver_ = static_cast<IASIO*>(object);
  // Set before init so that any callback the driver makes while it initialises already finds this
  // host.
  currentHost = this;
  if (driver_->init(nullptr) != ASIOTrue) {
    char text[124] = {};
    driver_->getErrorMessage(text);
    *error = text;
    // release drops the COM object and nulls driver_, so facts and start see no driver after a
    // failed init.
    release();
    return false;
  }
  return true;
}

DriverFacts AsioHost::facts() {
  DriverFacts facts;
  if (driver_ == nullptr) return facts;
  char name[32] = {};
  driver_->getDriverName(name);
  facts.name = name;
  driver_->getChannels(&facts.inputs, &facts.outputs);
  // Inputs come first, then outputs, so every input name precedes the output names; a channel
  // whose info call fails is skipped, so the name count can be lower than inputs plus outputs.
  for (ASIOBool input : {ASIOTrue, ASIOFalse}) {
    const int32_t count = input ? facts.inputs : facts.outputs;
    for (int32_t channel = 0; channel < count; ++channel) {
      ASIOChannelInfo info{};
      info.channel = channel;
      info.isInput = input;
      if (driver_->getChannelInfo(&info) == ASE_OK) facts.channelNames.push_back(info.name);
    }
  }
  // Only these six rates are probed, so any other rate the driver accepts never appears in rates.
  for (double rate : {32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
    if (driver_->canSampleRate(rate) == ASE_OK) facts.rates.push_back(rate);
  }
  driver_->getBufferSize(&facts.minimumSize, &facts.maximumSize, &facts.preferredSize, &facts.granularity);
  driver_->getSampleRate(&facts.rate);
  driver_->getLatencies(&facts.inputLatency, &facts.outputLatency);
  return facts;
}

bool AsioHost::start(int32_t bufferSize, double rate, HostAudio* audio, std::string* error) {
  if (driver_ == nullptr) {
    *error = "no driver is loaded";
    return false;
  }
  bufferSize_ = bufferSize;
  rate_ = rate;
  audio_ = audio;
  double current = 0;
  driver_->getSampleRate(&current);
  // setSampleRate is called only when the rate differs; a driver already at 48000 Hz that is asked
  // for 48000 is left alone.
  if (current != rate && driver_->setSampleRate(rate) != ASE_OK) {
    *error = "the driver cannot run at " + std::to_string(static_cast<int>(rate)) + " Hz";
    return false;
  }
  // The order matters: onSwitch reads entries 0 and 1 as the left and right inputs and entries 2
  // and 3 as the outputs.
  buffers_[0] = {ASIOTrue, 0, {}};
  buffers_[1] = {ASIOTrue, 1, {}};
  buffers_[2] = {ASIOFalse, 0, {}};
  buffers_[3] = {ASIOFalse, 1, {}};
  if (const ASIOError created = driver_->createBuffers(buffers_, 4, bufferSize, &callbacks_); created != ASE_OK) {
    char text[124] = {};
    driver_->getErrorMessage(text);
    *error = "createBuffers(" + std::to_string(bufferSize) + ") failed (" + std::to_string(created) + "): " + text;
    return false;
  }
  // Hosts clear both output halves before the first switch.
  for (int channel = 2; channel < 4; ++channel) {
    // Entries 2 and 3 are the outputs, each with two halves of bufferSize samples; both halves are
    // zeroed so neither plays stale memory.
    for (int half = 0; half < 2; ++half) {
      auto* samples = static_cast<int32_t*>(buffers_[channel].buffers[half]);
      for (int32_t i = 0; i < bufferSize; ++i) samples[i] = 0;
    }
  }
  // Zero means no switch yet, so the first onSwitch after this start is never counted late.
  lastSwitchNs_ = 0;
  counters_.switchesSinceStart = 0;
  if (driver_->start() != ASE_OK) {
    // The buffers already exist, so a failed start disposes of them; running_ stays false, so stop
    // will not dispose of them a second time.
    driver_->disposeBuffers();
    *error = "the driver did not start";
    return false;
  }
  running_ = true;
  return true;
}

void AsioHost::stop() {
  if (driver_ == nullptr || !running_) return;
  driver_->stop();
  driver_->disposeBuffers();
  running_ = false;
}

void AsioHost::release() {
  stop();
  if (driver_ != nullptr) driver_->Release();
  driver_ = nullptr;
}

bool AsioHost::serviceResetRequest(std::string* error) {
  if (resetRequested_.exchange(false)) {
    counters_.resets.fetch_add(1);
    // Keeps the fact that a stream was running (or that a restart was already owed), because
    // release clears running_ through stop.
    restartPending_ = running_ || restartPending_;
    release();
    // Allows the first attempt right away.
    nextRestartNs_ = 0;
  }
  // Nothing to do while a driver is loaded and no restart is owed; with no driver (after a failed
  // reload) the code goes on to retry.
  if (driver_ != nullptr && !restartPending_) return false;
  if (nowNs() < nextRestartNs_) return false;
  // A device that went away may come back: until then, try again every half second.
  nextRestartNs_ = nowNs() + 500'000'000;
  // A failed load returns true with error set; driverName_ keeps the earlier name, so the same
  // driver is tried on the next attempt.
  if (driver_ == nullptr && !load(driverName_, error)) return true;
  if (restartPending_) {
    // The reset came because the device changed: go on at its rate and preferred size now.
    const DriverFacts now = facts();
    // restartPending_ stays set when start fails, so the next call after the 500 ms deadline tries
    // again.
    restartPending_ = !start(now.preferredSize, now.rate, audio_, error);
  }
  return true;
}

void AsioHost::pumpMessages() { ::pumpMessages(); }

void AsioHost::bufferSwitch(int32_t index, ASIOBool) {
  if (AsioHost* host = currentHost.load(); host != nullptr) host->onSwitch(index);
}

ASIOTime* AsioHost::bufferSwitchTimeInfo(ASIOTime*, int32_t index, ASIOBool) {
  // The time-info form does the same work and returns no time info.
  bufferSwitch(index, ASIOTrue);
  return nullptr;
}

void AsioHost::sampleRateDidChange(double) {}

int32_t AsioHost::asioMessage(int32_t selector, int32_t value, void*, double*) {
  AsioHost* host = currentHost.load();
  switch (selector) {
    case kAsioSelectorSupported:
      // Answers the supported-selector query: true for the reset, engine-version, resync,
      // latency-changed and time-info selectors.
      return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
                     value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo
                 ? 1
                 : 0;
    case kAsioEngineVersion: return 2;
    case kAsioSupportsTimeInfo: return 1;
    case kAsioResetRequest:
      if (host != nullptr) host->resetRequested_ = true;
      break;
    default: break;
  }
  // Only the reset request and unknown selectors reach this point; the query, engine-version and
  // time-info cases return early and are not recorded.
  if (host != nullptr) host->counters_.lastSelector = selector;
  return 1;
}

void AsioHost::onSwitch(int32_t index) {
  const uint64_t now = nowNs();
  // Periods end on the device's 1 ms frames: one comes whole milliseconds after the one before,
  // up to the period rounded up. Later than that by half a frame is late.
  const double lateNs = (std::ceil(1e3 * bufferSize_ / rate_) + 0.5) * 1e6;
  if (lastSwitchNs_ != 0 && static_cast<double>(now - lastSwitchNs_) > lateNs) counters_.lateWakes.fetch_add(1);
  lastSwitchNs_ = now;
  counters_.switches.fetch_add(1);
  counters_.switchesSinceStart.fetch_add(1);
  // The counters advance even with no audio attached; the output halves are then left untouched.
  if (audio_ == nullptr) return;
  // index selects the half the driver handed over; inputs are read from that half and outputs are
  // written to the same half.
  audio_->process(static_cast<const int32_t*>(buffers_[0].buffers[index]),
                  static_cast<const int32_t*>(buffers_[1].buffers[index]), static_cast<int32_t*>(buffers_[2].buffers[index]),
                  static_cast<int32_t*>(buffers_[3].buffers[index]), static_cast<uint32_t>(bufferSize_));
}
