// The mixer component as the model of its menu bar, and the factory defaults.

#include "panel/app/main_component.h"
#include "panel/device/panel_device.h"
#include "panel/pipe/pipe_client.h"

// Builds each menu afresh whenever the bar asks for it. Index 0 is "File", whose tick follows the
// parent window's always-on-top state and stays unticked when there is no parent. Index 1 is
// "Config", whose ticks follow the device figures read just now. Any other index gets an empty
// menu.
juce::PopupMenu MainComponent::getMenuForIndex(int index, const juce::String&) {
  if (index == 0) {
    const juce::Component* window = getParentComponent();
    return PanelMenu::fileMenu(window != nullptr && window->isAlwaysOnTop());
  }
  if (index != 1) return {};
  juce::Logger::writeToLog("CHANGE");
  const PanelMenu::DeviceFigures figures{.sampleRate = PanelDevice::getSampleRate(),
                                         .usbBuffer = PanelDevice::getUsbBuffer(),
                                         .latency = PanelDevice::getLatency()};
  juce::Logger::writeToLog("ticks: " + juce::String(figures.sampleRate) + " Hz, USB buffer " +
                           juce::String(figures.usbBuffer) + ", latency " + juce::String(figures.latency));
  // The shared popup look is recoloured on every build, before the Config menu is attached to it.
  popupLookAndFeel_->setColour(juce::PopupMenu::textColourId, juce::Colour(0xff000000));
  popupLookAndFeel_->setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xffd3d3d3));
  juce::PopupMenu menu = PanelMenu::configMenu(figures);
  menu.setLookAndFeel(popupLookAndFeel_.get());
  return menu;
}

// Tries the fixed ids first, then asks rateOf, usbBufferOf and latencyOf in turn; each returns 0
// for an id that is not its own. An id that matches none does nothing beyond the change message
// and the menu refresh. Example: id 8449 gives 48000, which goes to the device and as "sr48000" on
// the pipe.
void MainComponent::menuItemSelected(int id, int) {
  sendChangeMessage();
  juce::Component* window = getParentComponent();
  if (id == PanelMenu::kAlwaysOnTop) {
    if (window != nullptr) window->setAlwaysOnTop(!window->isAlwaysOnTop());
  } else if (id == PanelMenu::kAudioSettings) {
    if (onAudioSettings) onAudioSettings();
  } else if (id == PanelMenu::kClose) {
    if (window != nullptr) window->setVisible(false);
    showTrayBalloon();
  } else if (id == PanelMenu::kFactoryDefaults) {
    applyFactoryDefaults();
  } else if (const int rate = PanelMenu::rateOf(id); rate != 0) {
    juce::Logger::writeToLog("MENU SAMPLERATE.....");
    PanelDevice::setSampleRate(rate);
    // The streaming driver hears of the choice whether or not the device took it.
    sendPipeMessage("sr" + std::to_string(rate));
  } else if (const int transfers = PanelMenu::usbBufferOf(id); transfers != 0) {
    PanelDevice::setUsbBuffer(transfers);
  } else if (const int samples = PanelMenu::latencyOf(id); samples != 0) {
    if (!PanelDevice::setLatency(samples)) showLatencyRefusal();
  }
  // Rebuilds the menu bar so that the ticks show the figures after the change.
  menuItemsChanged();
}

void MainComponent::showLatencyRefusal() {
  juce::Logger::writeToLog("latency refused");
  // No one keeps this pointer: the last argument to enterModalState makes the window delete itself
  // when it is dismissed.
  auto* alert = new juce::AlertWindow("Failed change latency", {}, juce::MessageBoxIconType::InfoIcon);
  alert->addTextBlock("\nSome audio streams are open. \nPlease stop them and retry.");
  alert->addButton("OK", 1, juce::KeyPress(juce::KeyPress::returnKey));
  // Modal to the panel, but the message loop runs on: the device and the meters keep going.
  alert->enterModalState(true, nullptr, true);
}

void MainComponent::applyFactoryDefaults() {
  if (PanelDevice::deviceList) {
    PanelDevice::settings = factoryDefaultSettings();
    PanelDevice::deviceList->setMixerSettings(PanelDevice::settings);
    // Reads back what the device now holds into the shared block. On a nonzero result, the
    // playback transfers in whatever the read left are set to 4 and the block is written again.
    if (PanelDevice::deviceList->getMixerSettings(&PanelDevice::settings) != 0) {
      PanelDevice::settings.playbackTransfers = 4;
      PanelDevice::deviceList->setMixerSettings(PanelDevice::settings);
    }
  }
  // Latency and rate go through their own setters even when there is no device list. The faders
  // and mutes are then refreshed from what the device reports.
  PanelDevice::setLatency(256);
  PanelDevice::setSampleRate(48000);
  refreshFadersFromDevice();
  refreshMutesFromDevice();
}
