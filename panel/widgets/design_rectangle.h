#pragma once
// Where a widget sits in the design space of the background picture (228 x 290 pixels), and where
// that lands at the window's current scale. Every widget of the panel scales by the same rule, so
// that neighbours stay flush at any size: both edges are scaled, then rounded (ties to even, as
// juce::roundToInt does), and the vertical offset (the menu bar's height) is added unscaled.

#include <juce_graphics/juce_graphics.h>

struct DesignRectangle {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int offsetY = 0;

  juce::Rectangle<int> scaled(double sx, double sy) const {
    return {juce::roundToInt(x * sx), juce::roundToInt(y * sy) + offsetY,
            juce::roundToInt((x + width) * sx - x * sx), juce::roundToInt((y + height) * sy - y * sy)};
  }
  // The scaled width before rounding.
  double exactScaledWidth(double sx) const { return (x + width) * sx - x * sx; }
};
