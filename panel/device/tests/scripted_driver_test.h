/*
 * Builds two scripted devices that share one request log. The USB driver answers panel commands
 * from a MixerSettings block held in the fixture, and the audio adapter records each control call
 * as a notice. SetUp installs a fresh PanelDevice::deviceList over the USB device. The failReads
 * and keepRate flags let a test make reads fail or make the driver ignore rate changes.
 */
#pragma once
// Test fixture: the panel's device list over a scripted USB driver in this process.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devaccess/tests/driver_devices.h"
#include "panel/device/panel_device.h"
#include "platform/kernel/user_memory.h"

// A USB driver that keeps a settings block, can refuse reads, and can keep its rate whatever it is
// sent; and the audio adapter's control interface beside it, for the rate-change notices.
class ScriptedDriverTest : public InProcessWin32Test {
 protected:
  void SetUp() override {
    InProcessWin32Test::SetUp();
    stored = MixerSettings::defaults();
    // Word 0 gets 48000 and word i gets 1000 + i (word 6 holds 1006), so every word differs and a
    // write to the wrong one shows up.
    for (int i = 0; i < 78; ++i) stored.setWord(static_cast<size_t>(i), i == 0 ? 48000 : 1000 + i);
    usb = std::make_unique<ScriptedDevice>("USB", log, GUID_PELLOX_USBAUDIO_INTERFACE,
                                           [this](ControlBlock& block) { return answer(block); });
    adapter = std::make_unique<ScriptedDevice>("adapter", log, GUID_PELLOX_ADAPTER_INTERFACE,
                                               [this](ControlBlock& block) {
                                                 // The notice records the command, resultAddressPtr
                                                 // as the old rate and bufferBytes as the new one.
                                                 notices.push_back({block.command, block.resultAddressPtr,
                                                                    block.bufferBytes});
                                                 return STATUS_SUCCESS;
                                               });
    PanelDevice::deviceList = std::make_unique<DeviceList>();
    // Setup fails unless discovery finds exactly one device. That device is selected, and the log
    // is cleared so tests see only their own requests.
    ASSERT_EQ(PanelDevice::deviceList->ensureDiscovered(), 1);
    PanelDevice::deviceList->select(0);
    log.clear();
  }
  void TearDown() override {
    // The list's handles are closed while both scripted devices still exist.
    PanelDevice::releaseDevice();
    adapter.reset();
    usb.reset();
    InProcessWin32Test::TearDown();
  }

  NTSTATUS answer(ControlBlock& block) {
    if (block.group == GROUP_GENERAL && block.command == general_command::QueryInterfaceVersion) {
      block.mapRequest = 1;
      block.userPointer = 0;
      return STATUS_SUCCESS;
    }
    // Requests other than the general version query and the panel group succeed without effect.
    if (block.group != GROUP_PANEL) return STATUS_SUCCESS;
    switch (block.command) {
      case panel_command::GetMixerSettings:
        if (failReads) return STATUS_UNSUCCESSFUL;
        return KiCopyToUser(block.userPointer, &stored, sizeof stored);
      case panel_command::SetMixerSettings: {
        MixerSettings next{};
        const NTSTATUS status = KiCopyFromUser(&next, block.userPointer, sizeof next);
        // What the panel sent is recorded before keepRate restores the old rate, so `written`
        // shows the request and `stored` shows what the driver kept.
        written.push_back(next);
        if (keepRate) next.sampleRate = stored.sampleRate;
        stored = next;
        return status;
      }
      case panel_command::SetBufferSize:
        // Sizes below 32 frames are refused, as the setLatency tests expect.
        if (block.bufferFrames < 32) return STATUS_INVALID_PARAMETER;
        stored.bufferFrames = static_cast<int32_t>(block.bufferFrames);
        return STATUS_SUCCESS;
      case panel_command::GetBufferSize:
        block.bufferFrames = static_cast<uint32_t>(stored.bufferFrames);
        return STATUS_SUCCESS;
      default:
        return STATUS_SUCCESS;
    }
  }

  RequestLog log;
  std::unique_ptr<ScriptedDevice> usb;
  std::unique_ptr<ScriptedDevice> adapter;
  MixerSettings stored{};
  // Every block received by SetMixerSettings, in order of arrival.
  std::vector<MixerSettings> written;
  struct Notice {
    uint32_t command;
    uint64_t oldRate;
    uint64_t newRate;
    bool operator==(const Notice&) const = default;
  };
  std::vector<Notice> notices;
  bool failReads = false;
  bool keepRate = false;
};
