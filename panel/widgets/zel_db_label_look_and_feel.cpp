/*
 * Sizes the dB read-out font by measuring the sample text in a kept font, one pixel lower each
 * time, and hands back a new font of the height found.
 */
#include "panel/widgets/zel_db_label_look_and_feel.h"

ZELdBLabelLookAndFeel::ZELdBLabelLookAndFeel() : sampleFont(8.0f), sampleText("-63.5 dB") {}

juce::Font ZELdBLabelLookAndFeel::getLabelFont(juce::Label& label) {
  const juce::MessageManagerLock lock;
  if (!lock.lockWasGained()) return sampleFont;
  const auto available = static_cast<float>(label.getWidth());
  int height = kLargestHeight;
  sampleFont.setHeight(static_cast<float>(height));
  while (height > 1 && sampleFont.getStringWidthFloat(sampleText) > available) {
    --height;
    sampleFont.setHeight(static_cast<float>(height));
  }
  return juce::Font(static_cast<float>(height));
}
