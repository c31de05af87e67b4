/*
 * Draws vertical faders as a knob picture centred on the thumb position. The pictures are decoded
 * once, rescaled at each layout and swapped between plain and highlighted. setThumbImages must
 * come first: until it sets the design size, rescaling gives empty pictures and nothing is drawn.
 */
#include "panel/widgets/zel_slider_look_and_feel.h"

void ZelSliderLookAndFeel::setThumbImages(const void* plainData, int plainSize, const void* highlightData,
                                          int highlightSize) {
  plainThumbSource = juce::ImageCache::getFromMemory(plainData, plainSize);
  highlightThumbSource = juce::ImageCache::getFromMemory(highlightData, highlightSize);
  thumbDesignWidth = kThumbDesignWidth;
  thumbDesignHeight = kThumbDesignHeight;
}

void ZelSliderLookAndFeel::rescaleThumbs(double sx, double sy) {
  // At scale 2 the thumbs become 22 by 34 pixels; a zero or negative scale gives empty pictures.
  const int w = juce::roundToInt(thumbDesignWidth * sx);
  const int h = juce::roundToInt(thumbDesignHeight * sy);
  // Image::rescaled of an empty picture, or to an empty size, gives an empty picture.
  auto rescale = [w, h](const juce::Image& source) {
    if (!source.isValid() || w <= 0 || h <= 0) return juce::Image();
    return source.rescaled(w, h, juce::Graphics::highResamplingQuality);
  };
  thumbImage = rescale(plainThumbSource);
  plainThumb = rescale(plainThumbSource);
  highlightThumb = rescale(highlightThumbSource);
  // The line goes on after rescaling, so it stays half a pixel thick at any scale, from x 1 to the
  // width minus 1.
  if (highlightThumb.isValid()) {
    juce::Graphics g(highlightThumb);
    g.setColour(juce::Colour(0xffff0000));
    const float middle = static_cast<float>(highlightThumb.getHeight()) / 2.0f;
    g.drawLine(1.0f, middle, static_cast<float>(highlightThumb.getWidth() - 1), middle, 0.5f);
  }
}

void ZelSliderLookAndFeel::setThumbHighlighted(bool on) { thumbImage = on ? highlightThumb : plainThumb; }

void ZelSliderLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                            float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                            juce::Slider& slider) {
  drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
}

void ZelSliderLookAndFeel::drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height,
                                                 float sliderPos, float minSliderPos, float maxSliderPos,
                                                 juce::Slider::SliderStyle style, juce::Slider& slider) {
  // Horizontal sliders draw no thumb at all; styles other than linear vertical keep the stock
  // drawing.
  if (style == juce::Slider::LinearHorizontal) return;
  if (style != juce::Slider::LinearVertical) {
    juce::LookAndFeel_V2::drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                                slider);
    return;
  }
  // A disabled fader never shows the highlighted picture, even under the mouse.
  const bool active = slider.isEnabled() && (slider.isMouseOverOrDragging() || slider.isMouseButtonDown());
  const juce::Image& picture = active ? highlightThumb : thumbImage;
  if (!picture.isValid() || g.getClipBounds().isEmpty()) return;
  // Centres the picture on sliderPos: with a 17-pixel thumb half is 8, so at sliderPos 100 it is
  // drawn from y 92.
  const int half = thumbImage.isValid() ? thumbImage.getHeight() / 2 : 0;
  g.drawImageAt(picture, x, static_cast<int>(sliderPos - static_cast<float>(half)));
}

int ZelSliderLookAndFeel::getSliderThumbRadius(juce::Slider&) {
  // Same half height as the drawing offset, so the thumb's centre reaches both ends of the track.
  return thumbImage.isValid() ? thumbImage.getHeight() / 2 : 0;
}
