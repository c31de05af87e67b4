/*
 * Places a label from its design rectangle and derives its font height from how far the scaled
 * width strays from the design width.
 */
#include "panel/widgets/zel_label.h"

ZELLabel::ZELLabel() : juce::Label({}, {}) {
  setFont(juce::Font(static_cast<float>(kDesignFontHeight)));
  setJustificationType(juce::Justification::horizontallyCentred);
}

void ZELLabel::setDesignPosition(int x, int offsetY) { design_ = {x, kDesignY, kDesignWidth, kDesignHeight, offsetY}; }

// Example: 55 designed pixels at scale 1.25 give 68.75, rounded to 69, so 14 extra, 14 / 6 = 2 and
// height 12.
int ZELLabel::fontHeightFor(double exactScaledWidth, int designWidth) {
  // Integer division truncates toward zero, so a narrower label keeps 10 until 6 pixels are lost.
  return kDesignFontHeight + juce::roundToInt(exactScaledWidth - designWidth) / 6;
}

juce::Rectangle<int> ZELLabel::getScaledBounds(double sx, double sy) {
  const juce::Rectangle<int> bounds = design_.scaled(sx, sy);
  const juce::Font wanted(static_cast<float>(fontHeightFor(design_.exactScaledWidth(sx), design_.width)));
  if (wanted != getFont()) setFont(wanted);
  return bounds;
}
