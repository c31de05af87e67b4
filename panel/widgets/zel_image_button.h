#pragma once
// An image button that knows where it sits in the design space.

#include <juce_gui_basics/juce_gui_basics.h>

#include "panel/widgets/design_rectangle.h"

class ZELImageButton : public juce::ImageButton {
 public:
  explicit ZELImageButton(const juce::String& name) : juce::ImageButton(name) {}

  void setDesignBounds(int x, int y, int width, int height, int offsetY) { design_ = {x, y, width, height, offsetY}; }
  juce::Rectangle<int> getScaledBounds(double sx, double sy) const { return design_.scaled(sx, sy); }

  const DesignRectangle& design() const { return design_; }

 private:
  DesignRectangle design_;
};
