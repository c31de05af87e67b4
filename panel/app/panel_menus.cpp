/*
 * Builds the "File" and "Config" popups and maps a chosen item id back to its value. The Config
 * ticks come from comparing each item's value with the DeviceFigures passed in. The consecutive id
 * ranges tie each item to its rate, transfer count or latency, and the mixer component decodes its
 * selections through rateOf, usbBufferOf and latencyOf.
 */
#include "panel/app/panel_menus.h"

namespace PanelMenu {

juce::PopupMenu fileMenu(bool alwaysOnTop) {
  juce::PopupMenu menu;
  menu.addItem(kAlwaysOnTop, "Always on top", true, alwaysOnTop);
  menu.addSeparator();
  menu.addItem(kAudioSettings, "Windows Audio Settings", true, false);
  menu.addSeparator();
  menu.addItem(kClose, "Close", true, false);
  return menu;
}

juce::PopupMenu configMenu(const DeviceFigures& figures) {
  juce::PopupMenu menu;
  menu.addItem(kFactoryDefaults, "Factory Defaults", true, false);
  menu.addSeparator();

  juce::PopupMenu rates;
  for (size_t i = 0; i < kRates.size(); ++i) {
    // Two spaces before "Hz", as the items have always been written.
    rates.addItem(kRateIds[i], juce::String(kRates[i]) + "  Hz", true, figures.sampleRate == kRates[i]);
  }
  menu.addSubMenu("Sample rate", rates);
  menu.addSeparator();

  juce::PopupMenu usbBuffers;
  const juce::String usbBufferText(figures.usbBuffer);
  for (int id = kUsbBufferFirst; id <= kUsbBufferLast; ++id) {
    // Ids run consecutively from kUsbBufferFirst, so id 8706 reads "4". The tick compares text, so
    // a device figure outside 2..7 ticks nothing.
    const juce::String text(kFirstUsbBuffer + id - kUsbBufferFirst);
    usbBuffers.addItem(id, text, true, text == usbBufferText);
  }
  menu.addSubMenu("USB Buffer", usbBuffers);
  menu.addSeparator();

  juce::PopupMenu latencies;
  // The latency is compared as the text of an int: 256 gives "256", which ticks item 8963.
  const juce::String latencyText(static_cast<int>(figures.latency));
  for (size_t i = 0; i < kLatencies.size(); ++i) {
    const juce::String size(kLatencies[i]);
    // The sizes line up: the spaces fill each to five characters after at least one.
    const juce::String text = size + juce::String::repeatedString(" ", std::max(1, 5 - size.length())) + "samples";
    // Example: "64" becomes "64   samples" with three spaces, and "1024" becomes "1024 samples"
    // with one.
    latencies.addItem(kLatencyFirst + static_cast<int>(i), text, true, size == latencyText);
  }
  menu.addSubMenu("Latency", latencies);
  return menu;
}

int rateOf(int id) {
  for (size_t i = 0; i < kRateIds.size(); ++i) {
    if (kRateIds[i] == id) return kRates[i];
  }
  return 0;
}

// Example: 8709 gives 2 + (8709 - 8704) = 7.
int usbBufferOf(int id) { return id >= kUsbBufferFirst && id <= kUsbBufferLast ? kFirstUsbBuffer + id - kUsbBufferFirst : 0; }

int latencyOf(int id) {
  return id >= kLatencyFirst && id <= kLatencyLast ? kLatencies[static_cast<size_t>(id - kLatencyFirst)] : 0;
}

}  // namespace PanelMenu

// Value-initialised, so every field not set below is zero.
MixerSettings factoryDefaultSettings() {
  MixerSettings block{};
  block.sampleRate = 48000;
  block.bufferFrames = 256;
  block.playbackTransfers = 4;
  block.startMarker = 1;
  return block;
}
