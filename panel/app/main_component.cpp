/*
 * Builds the panel's face from embedded images: two stereo fader groups with dB labels, two mute
 * buttons and four peak meters, placed by design coordinates below the menu bar and rescaled in
 * resized. A device listener drives the face. When a device attaches, the controls are enabled,
 * faders and mutes are loaded from the device, a tray icon is made and a shared status block is
 * mapped whose peak fields feed the meters. When it detaches, these steps are undone and the
 * no-device face returns. User edits go straight to the device, and a flag set on each edit and
 * cleared 50 ms later stops an attach from overwriting the faders. Four timers share timerCallback
 * and are told apart by id.
 */
#include "panel/app/main_component.h"

#include "BinaryData.h"
#include "panel/device/panel_device.h"
#include "panel/device/volume_words.h"
#include "panel/tray/tray_host.h"

namespace {

// juce::ImageCache keeps decoded images, so a picture loaded again from the same data comes from
// the cache.
juce::Image picture(const char* data, int size) { return juce::ImageCache::getFromMemory(data, size); }

// The menu bar's command manager, shared by the application and made by its first user.
std::unique_ptr<juce::ApplicationCommandManager> commandManager;

}  // namespace

MainComponent::MainComponent() {
  popupLookAndFeel_ = std::make_unique<PopupMenuLookandFeel>();
  // The manager is a single namespace-level instance made only if absent; the destructor resets
  // it, so a later MainComponent makes a new one.
  if (commandManager == nullptr) commandManager = std::make_unique<juce::ApplicationCommandManager>();
  setApplicationCommandManagerToWatch(commandManager.get());

  addAndMakeVisible(menuBar_);
  menuBar_.setLookAndFeel(popupLookAndFeel_.get());
  // The height comes from this component's look and feel, not the popup one given to the bar, and
  // every design y position below is offset by it.
  menuBarHeight_ = getLookAndFeel().getDefaultMenuBarHeight();
  const int mb = menuBarHeight_;

  backgroundPicture_ = picture(BinaryData::QMXmain_background_png, BinaryData::QMXmain_background_pngSize);
  juce::Logger::writeToLog(juce::String(backgroundPicture_.getWidth()) + "--" +
                           juce::String(backgroundPicture_.getHeight()));
  // The design size is the background picture's size with the menu strip added to the height;
  // resized divides the current size by it to scale each control.
  designWidth_ = backgroundPicture_.getWidth();
  designHeight_ = backgroundPicture_.getHeight() + mb;
  setSize(backgroundPicture_.getWidth(), backgroundPicture_.getHeight() + mb);

  sliderLookAndFeel_.setThumbImages(BinaryData::QMXknob_off_png, BinaryData::QMXknob_off_pngSize,
                                    BinaryData::QMXknob_on_png, BinaryData::QMXknob_on_pngSize);
  const juce::Image muteOff = picture(BinaryData::QMXmute_off_png, BinaryData::QMXmute_off_pngSize);
  const juce::Image muteOn = picture(BinaryData::QMXmute_on_png, BinaryData::QMXmute_on_pngSize);
  // Both mute buttons share one image set: off for normal and hover, on for pressed. Clicking
  // toggles the state, and buttonClicked sends that state to the device.
  for (auto [button, x] : {std::pair{&muteIn_, 40}, std::pair{&muteOut_, 151}}) {
    button->setImages(false, false, false, muteOff, 1.0f, juce::Colours::transparentWhite, muteOff, 1.0f,
                      juce::Colours::transparentWhite, muteOn, 1.0f, juce::Colours::transparentWhite, 0.0f);
    button->setClickingTogglesState(true);
    addAndMakeVisible(button);
    button->addListener(this);
    button->setDesignBounds(x, mb + 255, 40, 23, mb);
    button->setEnabled(true);
  }

  dBLabelOut_.setName("dBLabelOut");
  dBLabelIn_.setName("dBLabelIn");
  sliderGroupOut_.setName("sliderOutGroup");
  sliderGroupIn_.setName("sliderInGroup");
  struct Side {
    SliderStereoGroup& group;
    ZELLabel& label;
    int groupX, labelX;
    double low, high;
  };
  dBLabelLookAndFeel_.setSampleText("-40.5 dB");
  // Input faders span -40 to +12 dB and output faders -55 to 0 dB, both in 0.5 dB steps starting
  // at 0 dB. Each group's action messages reach actionListenerCallback.
  for (const Side& side : {Side{sliderGroupIn_, dBLabelIn_, 43, 34, -40.0, 12.0},
                           Side{sliderGroupOut_, dBLabelOut_, 152, 143, -55.0, 0.0}}) {
    side.group.resetInnerLayout();
    for (juce::Slider* slider : {side.group.getLeftSlider(), side.group.getRightSlider()}) {
      slider->setRange(side.low, side.high, 0.5);
      slider->setValue(0.0, juce::dontSendNotification);
      slider->setColour(juce::Slider::backgroundColourId, juce::Colour(0x00969798));
      slider->setColour(juce::Slider::trackColourId, juce::Colour(0x0016181a));
      slider->setSliderStyle(juce::Slider::LinearVertical);
      slider->setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
      slider->setLookAndFeel(&sliderLookAndFeel_);
    }
    side.group.setValues(0.0, 0.0);
    side.group.setThumbLookAndFeel(&sliderLookAndFeel_);
    side.group.addActionListener(this);
    addAndMakeVisible(side.group);
    side.group.setDesignBounds(side.groupX, 65, 34, 180, mb);

    addAndMakeVisible(side.label);
    showValue(side.group, side.label);
    side.label.setJustificationType(juce::Justification::centred);
    side.label.setColour(juce::Label::textColourId, juce::Colours::white);
    side.label.setLookAndFeel(&dBLabelLookAndFeel_);
    side.label.setDesignPosition(side.labelX, mb);
  }

  // The peak bar picture is rescaled once to 9 pixels wide at the meter's design height. That one
  // image is shared by all four meters at x 34, 77, 143 and 186: left and right input, then left
  // and right output.
  const juce::Image bar = picture(BinaryData::QMXpeak_png, BinaryData::QMXpeak_pngSize)
                              .rescaled(9, LevelMeter::kDesignHeight, juce::Graphics::highResamplingQuality);
  const int meterXs[] = {34, 77, 143, 186};
  for (size_t i = 0; i < meters_.size(); ++i) {
    meters_[i].setImage(bar);
    meters_[i].placeInParent(*this, meterXs[i], 9, mb);
  }

  // Starts on the no-device face; the attach callback shows the controls once a device is found.
  enterNoDeviceFace();
  startDeviceListener(*this);
  resized();
  // After 50 ms the window hides into the notification area, unless there is no notification area.
  startTimer(kStartHiddenTimer, 50);
  // Every 500 ms the menu items are refreshed while the status block is mapped.
  startTimer(kMenuRefreshTimer, 500);
}

MainComponent::~MainComponent() {
  // All timers stop first so that none fires during the teardown below.
  stopTimer(kUserEditingTimer);
  stopTimer(kStartHiddenTimer);
  stopTimer(kMenuRefreshTimer);
  stopTimer(kBalloonTimer);
  // The status block is unmapped before the device is released, because unmapping goes through the
  // device list.
  unmapStatusBlock();
  PanelDevice::releaseDevice();
  menuBar_.setModel(nullptr);
  menuBar_.setLookAndFeel(nullptr);
  // Look-and-feel pointers are cleared because the look-and-feel objects are members destroyed
  // together with this component.
  for (SliderStereoGroup* group : {&sliderGroupIn_, &sliderGroupOut_}) {
    group->removeActionListener(this);
    group->setThumbLookAndFeel(nullptr);
    group->getLeftSlider()->setLookAndFeel(nullptr);
    group->getRightSlider()->setLookAndFeel(nullptr);
  }
  dBLabelIn_.setLookAndFeel(nullptr);
  dBLabelOut_.setLookAndFeel(nullptr);
  if (trayIcon_ != nullptr) trayIcon_->removeActionListener(this);
  setApplicationCommandManagerToWatch(nullptr);
  // Resetting the shared manager means the next MainComponent makes a fresh one.
  commandManager.reset();
}

void MainComponent::resized() {
  const int w = getWidth();
  const int h = getHeight();
  const int mb = menuBarHeight_;
  menuBar_.setBounds(0, 0, w, std::min(h, mb));
  // The background is rescaled only for a face of positive size; a window no taller than the menu
  // bar keeps the last image.
  if (backgroundPicture_.isValid() && w > 0 && h - mb > 0) {
    background_ = backgroundPicture_.rescaled(w, h - mb, juce::Graphics::highResamplingQuality);
  }
  juce::Logger::writeToLog(juce::String(static_cast<double>(w) / (h - mb)));
  const double fx = w / designWidth_;
  const double fy = (h - mb) / designHeight_;
  sliderGroupIn_.setBounds(sliderGroupIn_.getScaledBounds(fx, fy));
  sliderGroupOut_.setBounds(sliderGroupOut_.getScaledBounds(fx, fy));
  for (LevelMeter& meter : meters_) meter.setBounds(meter.getScaledBounds(fx, fy));
  dBLabelIn_.setBounds(dBLabelIn_.getScaledBounds(fx, fy));
  dBLabelOut_.setBounds(dBLabelOut_.getScaledBounds(fx, fy));
  muteIn_.setBounds(muteIn_.getScaledBounds(fx, fy));
  muteOut_.setBounds(muteOut_.getScaledBounds(fx, fy));
}

void MainComponent::paint(juce::Graphics& g) {
  // The background is drawn below the menu strip, and only when the clip region is not empty.
  if (background_.isValid() && !g.getClipBounds().isEmpty()) g.drawImageAt(background_, 0, menuBarHeight_);
}

void MainComponent::visibilityChanged() {
  // When the window holding this component is hidden and a tray icon exists, the balloon points to
  // where the panel went.
  if (getParentComponent() != nullptr && !getParentComponent()->isVisible() && trayIcon_ != nullptr) showTrayBalloon();
}

void MainComponent::showValue(SliderStereoGroup& group, ZELLabel& label) {
  // Shows the group's most recently changed slider with a sign: 3.5 gives "+3.5 dB", 0 gives "0
  // dB" and -6 gives "-6 dB".
  const double value = group.getLastChangedSlider()->getValue();
  label.setText((value > 0 ? "+" : "") + juce::String(value) + " dB", juce::dontSendNotification);
}

// Device refreshes leave the faders alone until 50 ms after the user's last change.
void MainComponent::startUserEditing() {
  userEditing_ = true;
  // Each edit restarts the 50 ms timer, so the flag stays set throughout a continuous drag.
  startTimer(kUserEditingTimer, 50);
}

void MainComponent::buttonClicked(juce::Button* button) {
  startUserEditing();
  // Direction 0 is output and 1 is input, the same numbering the volume and meter calls use.
  if (button == &muteOut_) PanelDevice::setMute(0, muteOut_.getToggleState());
  if (button == &muteIn_) PanelDevice::setMute(1, muteIn_.getToggleState());
}

void MainComponent::actionListenerCallback(const juce::String& message) {
  // A tray click raises a visible window, or shows a hidden one along with this component, which
  // the start-hidden timer also hid.
  if (message == ZELSystemTrayIconComponent::kClickedMessage) {
    juce::Component* window = getParentComponent();
    if (window == nullptr) return;
    if (window->isVisible()) {
      window->toFront(true);
    } else {
      window->setVisible(true);
      setVisible(true);
    }
  } else if (message == "volume_update") {
    // Any fader change sends all four channels, each converted from dB by volumeWordOf, then
    // updates both labels.
    startUserEditing();
    PanelDevice::setVolume(1, 0, volumeWordOf(sliderGroupIn_.getLeftSlider()->getValue()));
    PanelDevice::setVolume(1, 1, volumeWordOf(sliderGroupIn_.getRightSlider()->getValue()));
    PanelDevice::setVolume(0, 0, volumeWordOf(sliderGroupOut_.getLeftSlider()->getValue()));
    PanelDevice::setVolume(0, 1, volumeWordOf(sliderGroupOut_.getRightSlider()->getValue()));
    showValue(sliderGroupIn_, dBLabelIn_);
    showValue(sliderGroupOut_, dBLabelOut_);
  }
}

void MainComponent::timerCallback(int timerId) {
  switch (timerId) {
    case kUserEditingTimer:
      // One-shot timer: the editing period ends 50 ms after the last edit.
      stopTimer(kUserEditingTimer);
      userEditing_ = false;
      break;
    case kStartHiddenTimer:
      stopTimer(kStartHiddenTimer);
      // Hidden, the panel is found again through its icon: with no notification area at all it
      // stays on the screen.
      if (!trayHostPresent()) {
        juce::Logger::writeToLog("no notification area: the window stays on the screen");
        break;
      }
      if (getParentComponent() != nullptr) getParentComponent()->setVisible(false);
      setVisible(false);
      juce::Logger::writeToLog("hidden in the notification area");
      break;
    case kMenuRefreshTimer:
      // Menu items are refreshed only while the status block is mapped.
      if (statusBlock_ != nullptr) menuItemsChanged();
      break;
    case kBalloonTimer:
      // Counts down from 100 waits of 50 ms, about five seconds, then gives up. The balloon shows
      // once the tray host reports a non-empty place for the icon.
      if (trayIcon_ == nullptr || --balloonWaitsLeft_ < 0) {
        stopTimer(kBalloonTimer);
      } else if (!trayIcon_->placeInTray().isEmpty()) {
        stopTimer(kBalloonTimer);
        const juce::Rectangle<int> place = trayIcon_->placeInTray();
        juce::Logger::writeToLog("tray icon at " + juce::String(place.getX()) + " " + juce::String(place.getY()) + " " +
                                 juce::String(place.getWidth()) + " " + juce::String(place.getHeight()));
        showTrayBalloon();
      }
      break;
    default:
      break;
  }
}

void MainComponent::refreshFadersFromDevice() {
  // Each device volume word is read as signed 32-bit and turned back into dB by decibelsOf.
  sliderGroupIn_.setValues(decibelsOf(static_cast<int32_t>(PanelDevice::getVolume(1, 0))),
                           decibelsOf(static_cast<int32_t>(PanelDevice::getVolume(1, 1))));
  sliderGroupOut_.setValues(decibelsOf(static_cast<int32_t>(PanelDevice::getVolume(0, 0))),
                            decibelsOf(static_cast<int32_t>(PanelDevice::getVolume(0, 1))));
  showValue(sliderGroupIn_, dBLabelIn_);
  showValue(sliderGroupOut_, dBLabelOut_);
}

void MainComponent::refreshMutesFromDevice() {
  muteIn_.setToggleState(PanelDevice::getMute(1), juce::dontSendNotification);
  muteOut_.setToggleState(PanelDevice::getMute(0), juce::dontSendNotification);
}

void MainComponent::enterNoDeviceFace() {
  sliderGroupIn_.setVisible(false);
  sliderGroupOut_.setVisible(false);
  for (LevelMeter& meter : meters_) meter.setLevelSource(nullptr);
  dBLabelIn_.setText({}, juce::dontSendNotification);
  dBLabelOut_.setText({}, juce::dontSendNotification);
  muteIn_.setEnabled(false);
  muteOut_.setEnabled(false);
}

void MainComponent::mapStatusBlock() {
  // Without a device list, nothing is mapped and statusBlock_ is left untouched.
  if (!PanelDevice::deviceList) return;
  // Cleared first so that a failed mapping leaves it null, which the check below and the other
  // methods treat as unmapped.
  statusBlock_ = nullptr;
  PanelDevice::deviceList->mapPanelStatusBlock(true, &statusKey_, &statusBlock_);
  if (statusBlock_ == nullptr) return;
  // metersEnabled is written with an atomic store because the block lives in mapped shared memory.
  // Inputs then feed meters 0 and 1, and outputs feed meters 2 and 3.
  __atomic_store_n(&statusBlock_->metersEnabled, 1u, __ATOMIC_RELAXED);
  meters_[0].setLevelSource(&statusBlock_->inputPeak[0]);
  meters_[1].setLevelSource(&statusBlock_->inputPeak[1]);
  meters_[2].setLevelSource(&statusBlock_->outputPeak[0]);
  meters_[3].setLevelSource(&statusBlock_->outputPeak[1]);
}

void MainComponent::unmapStatusBlock() {
  // Meters drop their sources before the block is unmapped, so none reads from the released
  // mapping.
  for (LevelMeter& meter : meters_) meter.setLevelSource(nullptr);
  if (statusBlock_ == nullptr) return;
  // metersEnabled is cleared before the unmap call, and the key is reset to 0 afterwards.
  __atomic_store_n(&statusBlock_->metersEnabled, 0u, __ATOMIC_RELAXED);
  if (PanelDevice::deviceList) PanelDevice::deviceList->mapPanelStatusBlock(false, &statusKey_, &statusBlock_);
  statusBlock_ = nullptr;
  statusKey_ = 0;
}

void MainComponent::deviceCallback(DeviceList*, ZEL_CallbackEvent event) {
  // Holding the message manager lock lets this callback touch components whatever thread delivers
  // it.
  const juce::MessageManagerLock lock;
  switch (event) {
    case ZEL_CallbackEvent_Init:
      juce::Logger::writeToLog("Device INIT");
      break;
    case ZEL_CallbackEvent_DeviceAttached:
      juce::Logger::writeToLog("device attached");
      muteIn_.setEnabled(true);
      muteOut_.setEnabled(true);
      // Mixer settings are read into PanelDevice::settings before the faders and mutes are read
      // back from the device.
      if (PanelDevice::deviceList) PanelDevice::deviceList->getMixerSettings(&PanelDevice::settings);
      menuItemsChanged();
      // Faders are skipped while the user is editing, but mutes are always refreshed.
      if (!userEditing_) refreshFadersFromDevice();
      refreshMutesFromDevice();
      sliderGroupIn_.setVisible(true);
      sliderGroupOut_.setVisible(true);
      // createTrayIcon replaces any existing icon, so a repeated attach still leaves one icon.
      createTrayIcon();
      // A second arrival keeps the mapping it has.
      if (statusBlock_ == nullptr) mapStatusBlock();
      break;
    case ZEL_CallbackEvent_DeviceDetached:
      juce::Logger::writeToLog("device detached");
      sliderGroupIn_.setVisible(false);
      sliderGroupOut_.setVisible(false);
      if (trayIcon_ != nullptr) {
        trayIcon_->removeActionListener(this);
        trayIcon_.reset();
      }
      unmapStatusBlock();
      enterNoDeviceFace();
      break;
    default:
      break;
  }
}

void MainComponent::restartDeviceListener() {
  stopDeviceListener();
  startDeviceListener(*this);
}

void MainComponent::createTrayIcon() {
  // The old icon's listener is removed before the assignment below destroys it.
  if (trayIcon_ != nullptr) trayIcon_->removeActionListener(this);
  trayIcon_ = std::make_unique<ZELSystemTrayIconComponent>();
  trayIcon_->setTooltip("Pellox Panel");
  // If docking fails, the icon object remains and still gets this listener, but no balloon is
  // scheduled.
  if (!trayIcon_->dock(trayIconPicture())) {
    juce::Logger::writeToLog("no notification area: the panel has no tray icon");
  } else {
    // The balloon needs the icon's place, which the tray host gives a moment later.
    balloonWaitsLeft_ = 100;
    startTimer(kBalloonTimer, 50);
  }
  trayIcon_->addActionListener(this);
}

void MainComponent::showTrayBalloon() {
  if (trayIcon_ != nullptr) trayIcon_->showBalloon("TALVOR", "Pellox Panel");
}
