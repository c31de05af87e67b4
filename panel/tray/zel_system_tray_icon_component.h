#pragma once
// The panel's notification-area icon. A click on it (mouse-up) sends the action message
// "try_icon_clicked"; presses and double-clicks do nothing. On X the framework's tooltip and info
// bubble are empty stubs, so the icon keeps its tooltip itself (shown by a juce::TooltipWindow)
// and draws its own balloon. Message thread only.

#include <juce_gui_extra/juce_gui_extra.h>

#include "panel/tray/tray_balloon.h"

class ZELSystemTrayIconComponent : public juce::SystemTrayIconComponent,
                                   public juce::ActionBroadcaster,
                                   public juce::TooltipClient,
                                   private juce::Timer {
 public:
  // How often, and how many times, a dock request the host has not answered is sent again.
  static constexpr int kDockRetryMs = 500;
  static constexpr int kDockRetries = 10;

  static constexpr const char* kClickedMessage = "try_icon_clicked";

  // Docks the icon with `picture` (as colour and template picture) when a tray host is present.
  // False, and nothing on the screen, without one: the caller must then keep its window
  // reachable, since a hidden panel could not be found again.
  bool dock(const juce::Image& picture);
  ~ZELSystemTrayIconComponent() override { stopTimer(); }
  bool isDocked() const { return docked_; }

  void setTooltip(const juce::String& text) { tooltip_ = text; }
  juce::String getTooltip() override { return tooltip_; }
  // Where the tray host shows the icon: empty until the host has taken it in.
  juce::Rectangle<int> placeInTray() const;
  // Shows the balloon beside the icon (nothing until the host has taken the icon in).
  void showBalloon(const juce::String& title, const juce::String& text);
  const TrayBalloon& balloon() const { return balloon_; }

  void mouseDown(const juce::MouseEvent&) override {}
  void mouseUp(const juce::MouseEvent&) override { sendActionMessage(kClickedMessage); }
  void mouseDoubleClick(const juce::MouseEvent&) override {}

 private:
  void timerCallback() override;

  bool docked_ = false;
  juce::Image picture_;
  int retriesLeft_ = 0;
  juce::String tooltip_;
  TrayBalloon balloon_;
};

// "talvor_ico.png" (75 x 75) through the image cache.
juce::Image trayIconPicture();
