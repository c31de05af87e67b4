#pragma once
// A recording stand-in for everything the device state calls: USB class requests, the streaming
// engine and the settings store. Each call appends one line to `log`, in the order the state
// made them, so tests assert whole request sequences.

#include <cstdio>
#include <string>
#include <vector>

#include "driver/state/device_state.h"

class RecordingPorts final : public UsbClassRequests, public StreamingEngine, public SettingsStore {
 public:
  NTSTATUS SendPlaybackSamplingFrequency(uint32_t rate) override {
    log.push_back("rate out " + std::to_string(rate));
    return playbackRateStatus;
  }
  NTSTATUS SendCaptureSamplingFrequency(uint32_t rate) override {
    log.push_back("rate in " + std::to_string(rate));
    return captureRateStatus;
  }
  NTSTATUS SendUnitVolume(uint8_t unit, uint8_t channel, uint16_t value) override {
    char line[48];
    std::snprintf(line, sizeof line, "volume %u %u 0x%04X", unsigned{unit}, unsigned{channel}, unsigned{value});
    log.push_back(line);
    return unitStatus;
  }
  NTSTATUS SendUnitMute(uint8_t unit, uint8_t value) override {
    log.push_back("mute " + std::to_string(unit) + " " + std::to_string(value));
    return unitStatus;
  }

  NTSTATUS StartStreaming() override {
    log.push_back("start");
    streaming = startSucceeds;
    return startSucceeds ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  // As the engine does: stopping drops every channel.
  void StopStreaming() override {
    log.push_back("stop");
    streaming = false;
    if (state != nullptr) state->channelMasks().ClearAll();
  }
  bool IsStreaming() const override { return streaming; }
  bool TransfersShortOfTarget(Direction direction) const override { return shortOfTarget[direction]; }
  void ClearPeriodProgress() override { log.push_back("clear progress"); }

  NTSTATUS SaveSettings(const MixerSettings& settings) override {
    log.push_back("save");
    saved.push_back(settings);
    return STATUS_SUCCESS;
  }

  DeviceStatePorts ports() { return DeviceStatePorts{*this, *this, *this}; }
  void forget() {
    log.clear();
    saved.clear();
  }

  std::vector<std::string> log;
  std::vector<MixerSettings> saved;
  DeviceState* state = nullptr;
  bool streaming = false;
  bool startSucceeds = true;
  bool shortOfTarget[kDirectionCount] = {false, false};
  NTSTATUS playbackRateStatus = STATUS_SUCCESS;
  NTSTATUS captureRateStatus = STATUS_SUCCESS;
  NTSTATUS unitStatus = STATUS_SUCCESS;
};
