/*
 * Implements the linked fader pair. Both faders report to this group as their listener.
 * getScaledBounds computes their rectangles, and resized applies them and derives the link zone
 * and the step size from them. Mouse events and a 200 ms poll decide whether the pair is linked,
 * and showLink passes that on to the thumb look and feel. Every user change goes through
 * sliderValueChanged, step or mouseDoubleClick, which reread both cached values and post
 * messageText.
 */
#include "panel/widgets/slider_stereo_group.h"

namespace {

juce::Rectangle<int> unscaled(const DesignRectangle& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

SliderStereoGroup::SliderStereoGroup(const juce::String& name) : juce::Component(name) {
  resetInnerLayout();
  for (juce::Slider* slider : {&leftSlider, &rightSlider}) {
    slider->addListener(this);
    slider->setScrollWheelEnabled(true);
    // A click on the track does not make the thumb jump: it follows the drag from where it was.
    slider->setSliderSnapsToMousePosition(false);
    addAndMakeVisible(slider);
  }
  // Mouse events over a fader go to that fader rather than to the group, so this poll keeps the
  // link state following the mouse there.
  startTimer(kLinkPollMs);
}

SliderStereoGroup::~SliderStereoGroup() {
  stopTimer();
  leftSlider.removeListener(this);
  rightSlider.removeListener(this);
}

void SliderStereoGroup::resetInnerLayout() {
  leftDesign_ = kLeftFaderDesign;
  rightDesign_ = kRightFaderDesign;
  leftCurrent_ = unscaled(leftDesign_);
  rightCurrent_ = unscaled(rightDesign_);
}

juce::Rectangle<int> SliderStereoGroup::getScaledBounds(double sx, double sy) {
  // The height is the difference of the scaled edges, rounded once: at scale 2, 177 × 2 − 5 × 2
  // gives 344.
  const int height = juce::roundToInt((leftDesign_.height + leftDesign_.y) * sy - leftDesign_.y * sy);
  // A zero height, as at scale 0, keeps the last fader rectangles and thumb pictures.
  if (height != 0) {
    const int width = juce::roundToInt((leftDesign_.x + leftDesign_.width) * sx - leftDesign_.x * sx);
    const int y = juce::roundToInt(leftDesign_.y * sy);
    leftCurrent_ = {juce::roundToInt(leftDesign_.x * sx), y, width, height};
    rightCurrent_ = {juce::roundToInt(rightDesign_.x * sx), y, width, height};
    if (thumbLookAndFeel != nullptr) thumbLookAndFeel->rescaleThumbs(sx, sy);
  }
  return design_.scaled(sx, sy);
}

void SliderStereoGroup::resized() {
  // The left fader's y, width and height serve both.
  leftSlider.setBounds(leftCurrent_);
  rightSlider.setBounds(leftCurrent_.withX(rightCurrent_.getX()));
  const juce::Rectangle<int> l = leftSlider.getBounds();
  const juce::Rectangle<int> r = rightSlider.getBounds();
  const int m = kLinkMargin;
  // At the design size the faders span 3..19 and 19..35, so the zone runs from x 13 to 27 (14
  // wide), starts at y 3 and is 172 high.
  linkZone = {l.getX() + l.getWidth() / 2 + m, r.getY() - m,
              r.getX() + r.getWidth() / 2 - l.getX() - l.getWidth() / 2 - m, l.getHeight()};
  // Half a decibel's pixels, used as an amount of value: one step moves about 1.5 dB at the
  // design size, snapped by the faders' interval.
  const bool linear = rightSlider.isHorizontal() || rightSlider.isVertical();
  const float zero = linear ? rightSlider.getPositionOfValue(0.0) : 0.0f;
  const float half = linear ? rightSlider.getPositionOfValue(0.5) : 0.0f;
  // A vertical fader puts higher values at smaller y, so this difference is positive; a style that
  // is neither horizontal nor vertical gives 0.
  stepSize = static_cast<double>(zero - half);
}

void SliderStereoGroup::setValues(double left, double right) {
  lastLeftValue = left;
  lastRightValue = right;
  leftSlider.setValue(left, juce::dontSendNotification);
  rightSlider.setValue(right, juce::dontSendNotification);
}

// juce::Rectangle::contains leaves out the right and bottom edges, so the right fader's centre
// line itself does not link.
void SliderStereoGroup::followMouseAt(juce::Point<int> position) { linked = linkZone.contains(position); }

void SliderStereoGroup::timerCallback() {
  // A drag that started in the zone stays linked until every button is up.
  if (!juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown()) followMouseAt(getMouseXYRelative());
  showLink();
}

void SliderStereoGroup::showLink() {
  if (linked == linkShown) return;
  linkShown = linked;
  if (thumbLookAndFeel != nullptr) thumbLookAndFeel->setThumbHighlighted(linked);
  leftSlider.repaint();
  rightSlider.repaint();
}

void SliderStereoGroup::rereadValues() {
  lastRightValue = rightSlider.getValue();
  lastLeftValue = leftSlider.getValue();
}

// The first change of a drag is then measured from the fader's present value.
void SliderStereoGroup::sliderDragStarted(juce::Slider*) { rereadValues(); }

void SliderStereoGroup::sliderValueChanged(juce::Slider* slider) {
  if (linked) {
    const bool left = slider == &leftSlider;
    juce::Slider& other = left ? rightSlider : leftSlider;
    const double delta = slider->getValue() - (left ? lastLeftValue : lastRightValue);
    // The other fader is set without a notification, so it does not call back into this listener.
    // The delta is taken from the cached value. For example, with left at 12, moving right from 6
    // to 9 leaves left clamped at 12. Moving right back to 6 then takes left to 9.
    other.setValue(other.getValue() + delta, juce::dontSendNotification);
  }
  rereadValues();
  lastChangedSlider = slider;
  sendActionMessage(messageText);
}

void SliderStereoGroup::step(int direction) {
  // stepSize is positive on a vertical fader, so direction −1 adds it and raises both values.
  const double change = direction < 0 ? stepSize : -stepSize;
  leftSlider.setValue(leftSlider.getValue() + change, juce::dontSendNotification);
  rightSlider.setValue(rightSlider.getValue() + change, juce::dontSendNotification);
  rereadValues();
  sendActionMessage(messageText);
}

void SliderStereoGroup::mouseMove(const juce::MouseEvent& e) { followMouseAt(e.getPosition()); }

void SliderStereoGroup::mouseDown(const juce::MouseEvent& e) { followMouseAt(e.getPosition()); }

void SliderStereoGroup::mouseUp(const juce::MouseEvent& e) { juce::Component::mouseUp(e); }

void SliderStereoGroup::mouseDrag(const juce::MouseEvent& e) {
  if (!linked) return;
  // Only the sign of the distance from the press point counts. Each drag event above it steps both
  // faders up, each one below steps both down, and a level one does nothing.
  const int dy = juce::roundToInt(e.position.y - e.mouseDownPosition.y);
  if (dy < 0) step(-1);
  if (dy > 0) step(+1);
}

void SliderStereoGroup::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel) {
  // A zero vertical delta or an unlinked pair leaves the faders alone; otherwise a positive deltaY
  // steps with +1 and a negative one with −1.
  if (wheel.deltaY == 0.0f || !linked) return;
  step(wheel.deltaY > 0.0f ? +1 : -1);
}

void SliderStereoGroup::mouseDoubleClick(const juce::MouseEvent&) {
  // Both faders go to defaultValue, which stays 0.0 unless setDefaultValue changed it, and one
  // message covers the pair.
  leftSlider.setValue(defaultValue, juce::dontSendNotification);
  rightSlider.setValue(defaultValue, juce::dontSendNotification);
  rereadValues();
  sendActionMessage(messageText);
}
