/*
 * Draws a vertical bar whose lit height follows a peak byte owned elsewhere. A repaint timer runs
 * for the meter's whole life. Each paint reads the byte, turns it into a level through the meter
 * scale, combined with the level painted last time, and draws only the lit slice of the bar
 * picture. The layout keeps the unscaled picture and rescales it from that copy whenever the
 * scaled bounds change.
 */
#include "panel/widgets/level_meter.h"

#include "panel/widgets/meter_scale.h"

LevelMeter::LevelMeter() { startTimer(kRepaintMs); }

LevelMeter::~LevelMeter() {
  juce::Logger::writeToLog("del LevelMeter..");
  stopTimer();
}

void LevelMeter::setImage(const juce::Image& image) {
  // A private copy of the unscaled picture, so every rescale starts from the original rather than
  // from an earlier rescale.
  sourceImage_ = image.createCopy();
  barImage_ = image;
}

void LevelMeter::setLevelSource(const uint8_t* byte) {
  levelSource_ = byte;
  // A new source starts with no held level.
  heldLevel_ = 0;
}

void LevelMeter::placeInParent(juce::Component& parent, int x, int width, int offsetY) {
  parent.addAndMakeVisible(this);
  setBounds(x, kDesignY, width, kDesignHeight);
  // Records the unscaled bounds, with the menu bar offset added unscaled later when
  // getScaledBounds scales them.
  design_ = {x, kDesignY, width, kDesignHeight, offsetY};
}

juce::Rectangle<int> LevelMeter::getScaledBounds(double sx, double sy) {
  const juce::Rectangle<int> bounds = design_.scaled(sx, sy);
  // Empty bounds or a missing picture keep the last bar picture.
  if (bounds.getWidth() > 0 && bounds.getHeight() > 0 && sourceImage_.isValid()) {
    barImage_ = sourceImage_.rescaled(bounds.getWidth(), bounds.getHeight(), juce::Graphics::highResamplingQuality);
  }
  return bounds;
}

void LevelMeter::paint(juce::Graphics& g) {
  if (levelSource_ == nullptr) return;
  // Relaxed atomic read, since the byte may be written outside the message thread.
  const uint8_t peak = __atomic_load_n(levelSource_, __ATOMIC_RELAXED);
  const int level = fallBack(meterScaleOf(peak), heldLevel_);
  // Kept for the next paint's fallBack.
  heldLevel_ = level;
  if (!barImage_.isValid()) return;
  const int width = barImage_.getWidth();
  const int height = barImage_.getHeight();
  const int top = barTop(height, level);
  const juce::Rectangle<int> lit(0, top, width, height - top);
  if (!g.getClipBounds().intersects(lit)) return;
  // Copies the picture's own lit rows to the same place, so the bar rises from the bottom and its
  // colours stay fixed to their height.
  g.drawImage(barImage_, 0, top, width, height - top, 0, top, width, height - top);
}
