#include "panel/tray/zel_system_tray_icon_component.h"

#include "BinaryData.h"
#include "panel/tray/tray_host.h"

bool ZELSystemTrayIconComponent::dock(const juce::Image& picture) {
  // Without a host the framework would still put the icon's window on the screen, alone.
  if (!picture.isValid() || !trayHostPresent()) return docked_ = false;
  // The framework maps the icon's window itself, and a window manager that sees it first frames
  // it as an ordinary window before the host can take it in. A window the manager leaves alone
  // (override-redirect, as the framework makes temporary windows) goes to the host every time. The
  // framework's constructor made an ordinary one; this makes it again.
  addToDesktop(juce::ComponentPeer::windowIsTemporary);
  setIconImage(picture, picture);
  picture_ = picture;
  retriesLeft_ = kDockRetries;
  startTimer(kDockRetryMs);
  return docked_ = true;
}

// A host that is still starting can let the framework's one dock request go by: ask again until
// the icon is taken in.
void ZELSystemTrayIconComponent::timerCallback() {
  const auto window = reinterpret_cast<unsigned long>(getWindowHandle());
  if (window == 0 || windowTakenIn(window) || --retriesLeft_ < 0) {
    stopTimer();
    return;
  }
  setIconImage(picture_, picture_);
}

juce::Rectangle<int> ZELSystemTrayIconComponent::placeInTray() const {
  if (!docked_ || getWindowHandle() == nullptr) return {};
  const auto placed = embeddedWindowOnScreen(reinterpret_cast<unsigned long>(getWindowHandle()));
  if (!placed) return {};
  return {placed->x, placed->y, placed->width, placed->height};
}

void ZELSystemTrayIconComponent::showBalloon(const juce::String& title, const juce::String& text) {
  const juce::Rectangle<int> icon = placeInTray();
  if (icon.isEmpty()) return;
  balloon_.show(title, text, icon);
}

juce::Image trayIconPicture() {
  return juce::ImageCache::getFromMemory(BinaryData::talvor_ico_png, BinaryData::talvor_ico_pngSize);
}
