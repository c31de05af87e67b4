#pragma once
// A pair of vertical faders, the left and right channel of one direction. While the mouse rests
// between the two faders' centre lines (the link zone) the pair is linked: moving one fader moves
// the other by the same amount, and dragging or wheeling in the zone moves both. Every change the
// user makes ends with the action message "volume_update"; values the owner loads from the device
// (setValues) send nothing. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include "panel/widgets/design_rectangle.h"
#include "panel/widgets/zel_slider_look_and_feel.h"

class SliderStereoGroup : public juce::Component,
                          public juce::Slider::Listener,
                          private juce::Timer,
                          public juce::ActionBroadcaster {
 public:
  static constexpr int kLinkPollMs = 200;
  static constexpr int kLinkMargin = 2;
  // The faders inside the group, in design pixels relative to it.
  static constexpr DesignRectangle kLeftFaderDesign{3, 5, 16, 172};
  static constexpr DesignRectangle kRightFaderDesign{19, 5, 16, 172};

  explicit SliderStereoGroup(const juce::String& name);
  ~SliderStereoGroup() override;

  void resetInnerLayout();
  void setDesignBounds(int x, int y, int width, int height, int offsetY) { design_ = {x, y, width, height, offsetY}; }
  // The group's rectangle at scale (sx, sy); lays out the faders inside it at that scale and has
  // the thumb pictures rendered for it.
  juce::Rectangle<int> getScaledBounds(double sx, double sy);

  void setThumbLookAndFeel(ZelSliderLookAndFeel* lookAndFeel) { thumbLookAndFeel = lookAndFeel; }
  void setDefaultValue(double value) { defaultValue = value; }
  // Values from the device: both faders, without a message.
  void setValues(double left, double right);
  // The fader the user moved last; the left one before any change.
  juce::Slider* getLastChangedSlider() { return lastChangedSlider != nullptr ? lastChangedSlider : &leftSlider; }
  juce::Slider* getLeftSlider() { return &leftSlider; }
  juce::Slider* getRightSlider() { return &rightSlider; }

  // Links the faders when `position` (group coordinates) lies in the link zone, unlinks otherwise.
  void followMouseAt(juce::Point<int> position);
  bool isLinked() const { return linked; }
  const juce::Rectangle<int>& getLinkZone() const { return linkZone; }
  double getStepSize() const { return stepSize; }
  // Moves both faders one step: -1 raises them, +1 lowers them.
  void step(int direction);

  void mouseMove(const juce::MouseEvent& e) override;
  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;
  void mouseDoubleClick(const juce::MouseEvent& e) override;
  void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
  void paint(juce::Graphics&) override {}
  void resized() override;

  void sliderValueChanged(juce::Slider* slider) override;
  void sliderDragStarted(juce::Slider* slider) override;

 private:
  void timerCallback() override;
  void rereadValues();
  void showLink();

  juce::Slider leftSlider{"Left"};
  juce::Slider rightSlider{"Right"};
  bool linked = false;
  bool linkShown = false;
  double defaultValue = 0.0;
  double stepSize = 0.0;
  double lastLeftValue = 0.0;
  double lastRightValue = 0.0;
  juce::Slider* lastChangedSlider = nullptr;
  juce::String messageText{"volume_update"};
  ZelSliderLookAndFeel* thumbLookAndFeel = nullptr;
  DesignRectangle design_;
  DesignRectangle leftDesign_ = kLeftFaderDesign;
  DesignRectangle rightDesign_ = kRightFaderDesign;
  juce::Rectangle<int> leftCurrent_;
  juce::Rectangle<int> rightCurrent_;
  juce::Rectangle<int> linkZone;
};
