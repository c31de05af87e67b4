#pragma once
// The faders' look: a fader is nothing but a picture of its knob, drawn unscaled at the thumb's
// position, with no track and no text. The pictures are rescaled once per layout (rescaleThumbs),
// never while painting. One instance is shared by every fader of the panel, so the highlighted
// picture that marks linked faders shows on all of them while it is switched on.

#include <juce_gui_basics/juce_gui_basics.h>

class ZelSliderLookAndFeel : public juce::LookAndFeel_V4 {
 public:
  // The knob pictures are 13 pixels wide and drawn squeezed to this width.
  static constexpr int kThumbDesignWidth = 11;
  static constexpr int kThumbDesignHeight = 17;

  ZelSliderLookAndFeel() = default;

  // Decodes both pictures through the image cache (same bytes, same picture); an undecodable one
  // stays empty and draws nothing.
  void setThumbImages(const void* plainData, int plainSize, const void* highlightData, int highlightSize);
  // At every layout: both thumbs at the design size times the scale factors, the highlighted one
  // with a red centre line. The normal thumb is plain afterwards.
  void rescaleThumbs(double sx, double sy);
  // Makes the highlighted (or the plain) picture the normal thumb.
  void setThumbHighlighted(bool on);

  void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                        float maxSliderPos, juce::Slider::SliderStyle style, juce::Slider& slider) override;
  void drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                             float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                             juce::Slider& slider) override;
  // Half the thumb's height: the track is inset by it at both ends. 0 without pictures.
  int getSliderThumbRadius(juce::Slider& slider) override;

  const juce::Image& normalThumb() const { return thumbImage; }
  const juce::Image& highlightedThumb() const { return highlightThumb; }

 private:
  juce::Image plainThumbSource;
  juce::Image highlightThumbSource;
  juce::Image thumbImage;
  juce::Image plainThumb;
  juce::Image highlightThumb;
  int thumbDesignWidth = 0;
  int thumbDesignHeight = 0;
};
