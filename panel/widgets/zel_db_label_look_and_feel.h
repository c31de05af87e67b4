#pragma once
// The dB read-outs' look: the largest font, up to 20 pixels high, in which the widest text the
// label must ever hold fits its current width. The label's own font is not used.

#include <juce_gui_basics/juce_gui_basics.h>

class ZELdBLabelLookAndFeel : public juce::LookAndFeel_V4 {
 public:
  static constexpr int kLargestHeight = 20;

  ZELdBLabelLookAndFeel();

  void setSampleText(const juce::String& text) { sampleText = text; }
  // Any thread: measures under the message manager's lock, and returns the last font measured when
  // the lock cannot be had. For a label too narrow for the text at any height the search ends at
  // height 1.
  juce::Font getLabelFont(juce::Label& label) override;

 private:
  juce::Font sampleFont;
  juce::String sampleText;
};
