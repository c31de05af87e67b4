/*
 * Builds the mixer face's widgets once in the constructor, places them in resized by one
 * horizontal and one vertical scale, and reports user changes through the two callbacks it was
 * given. Fader moves arrive as "volume_update" action messages from the two stereo groups, which
 * refresh both dB labels and report both pairs. A 50 ms timer polls each pair's link state and
 * reports only changes. The meters read the caller's peak bytes through pointers on each paint, so
 * those bytes must stay valid while the face exists.
 */
#include "panel/parts/parts_face.h"

#include "BinaryData.h"

namespace {

juce::Image picture(const char* data, int size) { return juce::ImageCache::getFromMemory(data, size); }

}  // namespace

PartsFace::PartsFace(const juce::String& name, double scale, const uint8_t* peaks, VolumeReport onVolume,
                     LinkReport onLink)
    : juce::Component(name),
      menuBarHeight_(getLookAndFeel().getDefaultMenuBarHeight()),
      onVolume_(std::move(onVolume)),
      onLink_(std::move(onLink)) {
  // Stretched in paint over everything below the menu bar.
  background_ = picture(BinaryData::QMXmain_background_png, BinaryData::QMXmain_background_pngSize);
  menuBar_.setLookAndFeel(&menuLook_);
  addAndMakeVisible(menuBar_);
  sliderLook_.setThumbImages(BinaryData::QMXknob_off_png, BinaryData::QMXknob_off_pngSize, BinaryData::QMXknob_on_png,
                             BinaryData::QMXknob_on_pngSize);
  labelLook_.setSampleText("-40.5 dB");

  const juce::Image muteOff = picture(BinaryData::QMXmute_off_png, BinaryData::QMXmute_off_pngSize);
  const juce::Image muteOn = picture(BinaryData::QMXmute_on_png, BinaryData::QMXmute_on_pngSize);
  const int mb = menuBarHeight_;
  // One entry per side, holding references to that side's members, its design x positions and its
  // fader range in dB: input from -40 to +12, output from -55 to 0.
  struct Side {
    SliderStereoGroup& group;
    ZELLabel& label;
    ZELImageButton& mute;
    int groupX, labelX, muteX;
    double low, high;
  };
  for (const Side& side : {Side{groupIn_, labelIn_, muteIn_, 43, 34, 40, -40.0, 12.0},
                           Side{groupOut_, labelOut_, muteOut_, 152, 143, 151, -55.0, 0.0}}) {
    // The normal and hover pictures are both muteOff, and the down picture is muteOn, which an
    // image button also shows while it is toggled on.
    side.mute.setImages(false, false, false, muteOff, 1.0f, juce::Colours::transparentWhite, muteOff, 1.0f,
                        juce::Colours::transparentWhite, muteOn, 1.0f, juce::Colours::transparentWhite, 0.0f);
    side.mute.setClickingTogglesState(true);
    side.mute.setDesignBounds(side.muteX, mb + 255, 40, 23, mb);
    addAndMakeVisible(side.mute);

    for (juce::Slider* slider : {side.group.getLeftSlider(), side.group.getRightSlider()}) {
      slider->setSliderStyle(juce::Slider::LinearVertical);
      slider->setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
      // With a step of 0.5, the input faders stop at -40, -39.5, ... up to 12.
      slider->setRange(side.low, side.high, 0.5);
      slider->setLookAndFeel(&sliderLook_);
    }
    side.group.setThumbLookAndFeel(&sliderLook_);
    side.group.setValues(-10.0, -20.0);
    // The group's action messages come back through actionListenerCallback.
    side.group.addActionListener(this);
    side.group.setDesignBounds(side.groupX, 65, 34, 180, mb);
    addAndMakeVisible(side.group);

    side.label.setLookAndFeel(&labelLook_);
    side.label.setJustificationType(juce::Justification::centred);
    side.label.setColour(juce::Label::textColourId, juce::Colours::white);
    side.label.setDesignPosition(side.labelX, mb);
    addAndMakeVisible(side.label);
    // Fills the label at once, so it shows a value before any fader moves.
    showValue(side.group, side.label);
  }

  // Rescaled once to the meters' design width of 9; each meter keeps a copy and rescales it again
  // for every scale in getScaledBounds.
  const juce::Image bar = picture(BinaryData::QMXpeak_png, BinaryData::QMXpeak_pngSize)
                              .rescaled(9, LevelMeter::kDesignHeight, juce::Graphics::highResamplingQuality);
  // The order in 1, in 2, out 1, out 2 matches the peak bytes, so meter i reads peaks[i].
  const int meterXs[] = {34, 77, 143, 186};
  for (size_t i = 0; i < meters_.size(); ++i) {
    meters_[i].setImage(bar);
    meters_[i].placeInParent(*this, meterXs[i], 9, mb);
    meters_[i].setLevelSource(peaks + i);
  }
  // At scale 2 the face is 456 wide and 580 plus the menu bar high; the menu bar itself is never
  // scaled.
  setSize(juce::roundToInt(kDesignWidth * scale), juce::roundToInt(kDesignHeight * scale) + mb);
  startTimer(50);
}

// Stops the timer before anything else, so no link poll runs while members are being torn down. It
// then detaches the listener and the looks set in the constructor.
PartsFace::~PartsFace() {
  stopTimer();
  menuBar_.setLookAndFeel(nullptr);
  for (SliderStereoGroup* group : {&groupIn_, &groupOut_}) {
    group->removeActionListener(this);
    group->getLeftSlider()->setLookAndFeel(nullptr);
    group->getRightSlider()->setLookAndFeel(nullptr);
  }
  labelIn_.setLookAndFeel(nullptr);
  labelOut_.setLookAndFeel(nullptr);
}

void PartsFace::paint(juce::Graphics& g) {
  g.drawImage(background_, 0, menuBarHeight_, getWidth(), getHeight() - menuBarHeight_, 0, 0,
              background_.getWidth(), background_.getHeight());
}

void PartsFace::resized() {
  menuBar_.setBounds(0, 0, getWidth(), menuBarHeight_);
  // The mixer's own rule: the design height counts the menu bar, so widgets land at 290/314 of
  // their design y (the background is drawn for that).
  const double sx = getWidth() / static_cast<double>(kDesignWidth);
  // At scale 2 the width is 456, so sx = 456 / 228 = 2.
  const double sy = (getHeight() - menuBarHeight_) / static_cast<double>(kDesignHeight + menuBarHeight_);
  groupIn_.setBounds(groupIn_.getScaledBounds(sx, sy));
  groupOut_.setBounds(groupOut_.getScaledBounds(sx, sy));
  labelIn_.setBounds(labelIn_.getScaledBounds(sx, sy));
  labelOut_.setBounds(labelOut_.getScaledBounds(sx, sy));
  muteIn_.setBounds(muteIn_.getScaledBounds(sx, sy));
  muteOut_.setBounds(muteOut_.getScaledBounds(sx, sy));
  // A meter's getScaledBounds also rescales its bar picture to the new size.
  for (LevelMeter& meter : meters_) meter.setBounds(meter.getScaledBounds(sx, sy));
}

// The label follows whichever fader of the pair moved last. A positive value such as 3.5 gets a
// leading "+", while zero and negative values get no sign.
void PartsFace::showValue(SliderStereoGroup& group, ZELLabel& label) {
  const double value = group.getLastChangedSlider()->getValue();
  label.setText((value > 0 ? "+" : "") + juce::String(value) + " dB", juce::dontSendNotification);
}

// Both labels and both pairs are refreshed and reported, even when only one fader moved. Each
// report is keyed by the face's name, a dot and the group's name.
void PartsFace::actionListenerCallback(const juce::String& message) {
  if (message != "volume_update") return;
  showValue(groupIn_, labelIn_);
  showValue(groupOut_, labelOut_);
  for (SliderStereoGroup* group : {&groupIn_, &groupOut_}) {
    onVolume_(getName() + "." + group->getName(), group->getLeftSlider()->getValue(),
              group->getRightSlider()->getValue());
  }
}

void PartsFace::timerCallback() {
  // Both shown flags start false, so a pair that is already linked is reported on the first tick,
  // and after that only when its link state flips.
  for (auto [group, shown] : {std::pair{&groupIn_, &inputLinked_}, std::pair{&groupOut_, &outputLinked_}}) {
    if (group->isLinked() == *shown) continue;
    *shown = group->isLinked();
    onLink_(getName() + "." + group->getName(), *shown);
  }
}
