#pragma once
// The whole visible panel: the background with two fader pairs, two dB read-outs, two mute buttons
// and four level meters, under the menu bar "File" / "Config". User changes go to the device
// through the panel's accessors; rate and buffer-size changes are told to the streaming driver on
// its pipe; device arrival and removal (from the device listener) switch between the live face
// and the no-device face and create or drop the notification-area icon. It owns the settings file.
//
// Everything runs on the message thread. Trace lines go to juce::Logger (standard error when no
// logger is set).

#include <juce_gui_extra/juce_gui_extra.h>

#include <array>
#include <functional>
#include <memory>

#include "formats/status_block.h"
#include "panel/app/panel_menus.h"
#include "panel/app/panel_settings.h"
#include "panel/device/device_listener.h"
#include "panel/tray/zel_system_tray_icon_component.h"
#include "panel/widgets/level_meter.h"
#include "panel/widgets/popup_menu_look_and_feel.h"
#include "panel/widgets/slider_stereo_group.h"
#include "panel/widgets/zel_db_label_look_and_feel.h"
#include "panel/widgets/zel_image_button.h"
#include "panel/widgets/zel_label.h"
#include "panel/widgets/zel_slider_look_and_feel.h"

class MainComponent : public juce::Component,
                      public juce::Button::Listener,
                      public juce::MenuBarModel,
                      public juce::ChangeBroadcaster,
                      public juce::ActionListener,
                      public juce::MultiTimer,
                      public DeviceEventReceiver {
 public:
  static constexpr int kUserEditingTimer = 4096;  // 50 ms after the last user change
  static constexpr int kStartHiddenTimer = 4097;  // 50 ms after construction
  static constexpr int kMenuRefreshTimer = 4098;  // every 500 ms
  static constexpr int kBalloonTimer = 4099;      // waits for the tray host to place the icon
  static constexpr int kDesignWidth = 228;
  static constexpr int kDesignHeight = 290;

  MainComponent();
  ~MainComponent() override;

  // Sends the factory settings, the buffer size 256 and the rate 48000, and shows what the device
  // then holds.
  void applyFactoryDefaults();
  juce::String getWindowPosition() { return settings_.windowPosition(); }
  void setWindowPosition(const juce::String& state) { settings_.setWindowPosition(state); }
  PanelSettings& settings() { return settings_; }

  void deviceCallback(DeviceList* list, ZEL_CallbackEvent event) override;
  // For a machine reached only after the start: the listener registers with it and scans again.
  void restartDeviceListener();
  void createTrayIcon();
  void showTrayBalloon();

  int getMenuBarHeight() const { return menuBarHeight_; }
  bool hasTrayIcon() const { return trayIcon_ != nullptr; }
  // "Windows Audio Settings" runs this (the machine's device and stream status).
  std::function<void()> onAudioSettings;

  void visibilityChanged() override;
  void paint(juce::Graphics& g) override;
  void resized() override;
  void buttonClicked(juce::Button* button) override;
  juce::StringArray getMenuBarNames() override { return {"File", "Config"}; }
  juce::PopupMenu getMenuForIndex(int index, const juce::String& name) override;
  void menuItemSelected(int id, int topLevelMenuIndex) override;
  void menuBarActivated(bool) override {}
  void actionListenerCallback(const juce::String& message) override;
  void timerCallback(int timerId) override;

 private:
  void startUserEditing();
  void refreshFadersFromDevice();
  void refreshMutesFromDevice();
  void showValue(SliderStereoGroup& group, ZELLabel& label);
  void enterNoDeviceFace();
  void mapStatusBlock();
  void unmapStatusBlock();
  void showLatencyRefusal();

  PanelSettings settings_;
  ZELImageButton muteOut_{"MuteOut"};
  ZELImageButton muteIn_{"MuteIn"};
  SliderStereoGroup sliderGroupOut_{"SliderGroupOut"};
  SliderStereoGroup sliderGroupIn_{"SliderGroupIn"};
  ZELLabel dBLabelOut_;
  ZELLabel dBLabelIn_;
  std::array<LevelMeter, 4> meters_;  // in 1, in 2, out 1, out 2
  std::unique_ptr<ZELSystemTrayIconComponent> trayIcon_;
  juce::MenuBarComponent menuBar_{this};
  std::unique_ptr<PopupMenuLookandFeel> popupLookAndFeel_;
  ZelSliderLookAndFeel sliderLookAndFeel_;
  ZELdBLabelLookAndFeel dBLabelLookAndFeel_;
  int menuBarHeight_ = 24;
  juce::Image backgroundPicture_;
  juce::Image background_;
  double designWidth_ = kDesignWidth;
  double designHeight_ = kDesignHeight;
  bool userEditing_ = false;
  StatusBlock* statusBlock_ = nullptr;
  uintptr_t statusKey_ = 0;
  int balloonWaitsLeft_ = 0;
};
