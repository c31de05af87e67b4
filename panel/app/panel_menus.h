#pragma once
// The panel's two menus, "File" and "Config", built from what the device reports, and the factory
// settings block. The actions behind the items are the mixer component's.

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

#include "formats/mixer_settings.h"

namespace PanelMenu {

enum ItemId : int {
  kAlwaysOnTop = 8192,
  kAudioSettings = 8193,
  kClose = 8194,
  kFactoryDefaults = 8195,
  kRate44100 = 8448,
  kRate48000 = 8449,
  kRate96000 = 8451,
  kUsbBufferFirst = 8704,  // "2" .. "7": 8704 .. 8709
  kUsbBufferLast = 8709,
  kLatencyFirst = 8960,  // 32 .. 1024 samples: 8960 .. 8965
  kLatencyLast = 8965,
};

constexpr std::array<int, 3> kRates = {44100, 48000, 96000};
constexpr std::array<int, 3> kRateIds = {kRate44100, kRate48000, kRate96000};
constexpr int kFirstUsbBuffer = 2;
constexpr std::array<int, 6> kLatencies = {32, 64, 128, 256, 512, 1024};

// What the "Config" ticks follow; 0 for each with no device.
struct DeviceFigures {
  double sampleRate = 0;
  int usbBuffer = 0;
  unsigned latency = 0;
};

juce::PopupMenu fileMenu(bool alwaysOnTop);
juce::PopupMenu configMenu(const DeviceFigures& figures);

// The rate of a sample-rate item, the transfer count of a "USB Buffer" item, the size of a
// "Latency" item; 0 for any other id.
int rateOf(int id);
int usbBufferOf(int id);
int latencyOf(int id);

}  // namespace PanelMenu

// The block "Factory Defaults" sends first: 48000 Hz, 256 frames, 4 playback transfers, the start
// marker, and zero everywhere else (0 dB, mutes off, no virtual mixes, no routes).
MixerSettings factoryDefaultSettings();
