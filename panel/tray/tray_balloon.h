#pragma once
// A small note next to the tray icon (title and text) that closes itself after a few seconds or
// when clicked: JUCE draws none on Linux, so the panel draws its own.

#include <juce_gui_basics/juce_gui_basics.h>

class TrayBalloon : public juce::Component, private juce::Timer {
 public:
  static constexpr int kWidth = 180;
  static constexpr int kHeight = 54;
  static constexpr int kGap = 4;
  static constexpr int kShownMs = 6000;

  // Where a balloon of `size` goes for an icon at `icon` (screen coordinates) inside `area` (the
  // display's usable area): centred under the icon, above it when there is no room below, and
  // moved sideways to stay inside the area.
  static juce::Rectangle<int> placeFor(juce::Rectangle<int> icon, juce::Point<int> size, juce::Rectangle<int> area);

  TrayBalloon() = default;
  ~TrayBalloon() override;

  // Shows (or shows again) the note beside `icon`.
  void show(const juce::String& title, const juce::String& text, juce::Rectangle<int> icon);
  void dismiss();

  const juce::String& title() const { return title_; }
  const juce::String& text() const { return text_; }

  void paint(juce::Graphics& g) override;
  void mouseUp(const juce::MouseEvent&) override { dismiss(); }

 private:
  void timerCallback() override { dismiss(); }

  juce::String title_;
  juce::String text_;
};
