#pragma once
// Keeps the panel's face (the window less its native frame and the menu bar) at its design aspect
// ratio and size limits, and lets a resized window grow or shrink around its previous centre.

#include <juce_gui_basics/juce_gui_basics.h>

class BorderBoundsConstrainer : public juce::ComponentBoundsConstrainer {
 public:
  void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous, const juce::Rectangle<int>& limits,
                   bool stretchingTop, bool stretchingLeft, bool stretchingBottom, bool stretchingRight) override;

  // The native frame around the client area (all zero until set).
  juce::BorderSize<int> frameBorder;
  // The menu bar's strip at the top of the content (0 until set).
  int menuBarHeight = 0;
};
