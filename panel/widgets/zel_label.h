#pragma once
// A label that knows where it sits in the design space and grows its font with the window:
// 10 pixels at the design size, one more for every 6 pixels of extra width.

#include <juce_gui_basics/juce_gui_basics.h>

#include "panel/widgets/design_rectangle.h"

class ZELLabel : public juce::Label {
 public:
  static constexpr int kDesignY = 250;
  static constexpr int kDesignWidth = 55;
  static constexpr int kDesignHeight = 15;
  static constexpr int kDesignFontHeight = 10;

  ZELLabel();

  // Design rectangle (x, 250, 55, 15) below a strip of `offsetY` pixels.
  void setDesignPosition(int x, int offsetY);
  // The rectangle at scale (sx, sy); sets the label's font to the height that goes with it.
  juce::Rectangle<int> getScaledBounds(double sx, double sy);
  // The font height for a scaled width (before rounding) of a label designed `designWidth` wide.
  static int fontHeightFor(double exactScaledWidth, int designWidth);

  const DesignRectangle& design() const { return design_; }

 private:
  DesignRectangle design_;
};
