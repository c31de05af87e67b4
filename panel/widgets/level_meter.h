#pragma once
// One level bar: shows a peak byte of the driver's status block on a logarithmic scale, with a
// hold that falls back slowly, repainting every 50 ms. Only the lit part of a prepared picture is
// drawn; the rest stays transparent, so the panel shows through. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

#include "panel/widgets/design_rectangle.h"

class LevelMeter : public juce::Component, private juce::Timer {
 public:
  static constexpr int kDesignY = 76;
  static constexpr int kDesignHeight = 159;
  static constexpr int kRepaintMs = 50;

  LevelMeter();
  ~LevelMeter() override;

  // A private copy becomes the master for rescaling; `image` itself is drawn until the next layout.
  void setImage(const juce::Image& image);
  // The byte to show (null: draw nothing), read once per repaint without a lock (the driver writes
  // it at any time; a byte cannot tear). Resets the hold, so the next repaint shows the new level.
  void setLevelSource(const uint8_t* byte);
  // Adds the meter to `parent`, at (x, 76, width, 159) in the design space below `offsetY`.
  void placeInParent(juce::Component& parent, int x, int width, int offsetY);
  // The rectangle at scale (sx, sy); renders the bar picture at that size (once per layout).
  juce::Rectangle<int> getScaledBounds(double sx, double sy);

  void paint(juce::Graphics& g) override;
  void resized() override {}

  int heldLevel() const { return heldLevel_; }
  const juce::Image& barImage() const { return barImage_; }

 private:
  void timerCallback() override { repaint(); }

  juce::Image sourceImage_;
  juce::Image barImage_;
  DesignRectangle design_;
  const uint8_t* levelSource_ = nullptr;
  int heldLevel_ = 0;
};
