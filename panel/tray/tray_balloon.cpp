/*
 * Places, shows and draws a note beside the tray icon. show fixes the text, picks the icon's
 * display area, positions the note with placeFor and puts it on the desktop once. It then starts a
 * countdown that, like a click, hides the note through dismiss.
 */
#include "panel/tray/tray_balloon.h"

#include <algorithm>

juce::Rectangle<int> TrayBalloon::placeFor(juce::Rectangle<int> icon, juce::Point<int> size,
                                           juce::Rectangle<int> area) {
  const int below = icon.getBottom() + kGap;
  // The note goes below the icon when it fits. Otherwise it goes above, but never higher than the
  // area's top.
  const int y = below + size.y <= area.getBottom() ? below : std::max(area.getY(), icon.getY() - kGap - size.y);
  const int centred = icon.getCentreX() - size.x / 2;
  // The upper bound is raised to the area's left edge so the clamp bounds stay ordered when the
  // area is narrower than the note, which then sits at the left edge.
  const int x = std::clamp(centred, area.getX(), std::max(area.getX(), area.getRight() - size.x));
  return {x, y, size.x, size.y};
}

TrayBalloon::~TrayBalloon() { stopTimer(); }

void TrayBalloon::show(const juce::String& title, const juce::String& text, juce::Rectangle<int> icon) {
  title_ = title;
  text_ = text;
  setName(title);  // the balloon's window is found by its title
  // Without a display for the icon, the note is placed within a 720 x 216 area centred on the
  // icon.
  const juce::Rectangle<int> area = juce::Desktop::getInstance().getDisplays().getDisplayForRect(icon) != nullptr
                                        ? juce::Desktop::getInstance().getDisplays().getDisplayForRect(icon)->userArea
                                        : icon.withSizeKeepingCentre(4 * kWidth, 4 * kHeight);
  setBounds(placeFor(icon, {kWidth, kHeight}, area));
  // The window is created only on the first show; later calls move and reuse it.
  if (!isOnDesktop()) {
    addToDesktop(juce::ComponentPeer::windowIsTemporary | juce::ComponentPeer::windowIgnoresKeyPresses);
  }
  setAlwaysOnTop(true);
  setVisible(true);
  toFront(false);
  repaint();
  // Restarting the timer gives a re-shown note its full six seconds again.
  startTimer(kShownMs);
}

// Hides the note but keeps its window on the desktop for the next show.
void TrayBalloon::dismiss() {
  stopTimer();
  setVisible(false);
}

void TrayBalloon::paint(juce::Graphics& g) {
  // Inset by half a pixel so the one-pixel outline falls inside the bounds.
  const juce::Rectangle<float> frame = getLocalBounds().toFloat().reduced(0.5f);
  g.setColour(juce::Colour(0xfff6f6e8));
  g.fillRoundedRectangle(frame, 5.0f);
  g.setColour(juce::Colour(0xff505050));
  g.drawRoundedRectangle(frame, 5.0f, 1.0f);
  juce::Rectangle<int> inside = getLocalBounds().reduced(10, 6);
  g.setColour(juce::Colours::black);
  g.setFont(juce::Font(15.0f, juce::Font::bold));
  // The title takes the top half of the padded area, and the text takes the rest.
  g.drawText(title_, inside.removeFromTop(inside.getHeight() / 2), juce::Justification::centredLeft, true);
  g.setFont(juce::Font(14.0f));
  g.drawText(text_, inside, juce::Justification::centredLeft, true);
}
