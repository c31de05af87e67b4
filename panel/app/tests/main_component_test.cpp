/*
 * Drives MainComponent over a scripted driver and a test pipe server. It covers factory defaults,
 * fader writes, arrivals during an edit, device removal and return, scaling below the menu bar,
 * and menu items. Each test acts on the component and then checks the inherited `written` list,
 * the `stored` block, the pipe messages and named child controls found by child<T>().
 */
#include <gtest/gtest.h>

#include "panel/app/main_component.h"
#include "panel/app/panel_menus.h"
#include "panel/device/tests/scripted_driver_test.h"
#include "panel/device/volume_words.h"
#include "panel/pipe/tests/test_pipe_server.h"
#include "panel/testing/juce_test_environment.h"

namespace {

// Only direct children are searched, and the first name match wins. A missing name throws
// runtime_error and a wrong type throws bad_cast, so a bad lookup fails the test instead of
// crashing it.
template <typename T>
T& child(juce::Component& parent, const juce::String& name) {
  for (juce::Component* c : parent.getChildren()) {
    if (c->getName() == name) return dynamic_cast<T&>(*c);
  }
  throw std::runtime_error(("no child " + name).toStdString());
}

// The mixer over a scripted driver whose settings words are 1000 + index (rate 48000); the
// listener's first scan finds the device at construction.
class MainComponentTest : public ScriptedDriverTest {
 protected:
  void SetUp() override {
    ScriptedDriverTest::SetUp();
    mixer = std::make_unique<MainComponent>();
    // Cleared after construction, so each test sees only the writes its own actions caused.
    written.clear();
  }
  void TearDown() override {
    mixer.reset();
    ScriptedDriverTest::TearDown();
  }

  SliderStereoGroup& group(const char* name) { return child<SliderStereoGroup>(*mixer, name); }
  juce::Label& label(const char* name) { return child<juce::Label>(*mixer, name); }
  juce::Button& button(const char* name) { return child<juce::Button>(*mixer, name); }

  std::unique_ptr<MainComponent> mixer;
};

TEST_F(MainComponentTest, FactoryDefaultsSendExactlyTheFactoryBlockThenTheTransfersBufferAndRate) {
  TestPipeServer asioDriver;
  mixer->applyFactoryDefaults();
  ASSERT_GE(written.size(), 2u);
  const MixerSettings factory = factoryDefaultSettings();
  // Every word of the factory block is 0 except word 0 (48000), word 1 (256), word 2 (4) and word
  // 12 (1). The block must also match factoryDefaultSettings() word for word.
  for (size_t i = 0; i < 78; ++i) {
    EXPECT_EQ(written[0].word(i), i == 0 ? 48000 : i == 1 ? 256 : i == 2 ? 4 : i == 12 ? 1 : 0) << "word " << i;
    EXPECT_EQ(written[0].word(i), factory.word(i)) << "word " << i;
  }
  EXPECT_EQ(written[1].playbackTransfers, 4) << "the block read back, with the transfers set again";
  EXPECT_EQ(stored.bufferFrames, 256);
  EXPECT_EQ(stored.sampleRate, 48000);
  // Pipe messages are 20 bytes: "lc256" is 5 characters followed by 15 zero bytes.
  EXPECT_EQ(asioDriver.messages(1).at(0), std::string("lc256") + std::string(15, '\0'));
  EXPECT_EQ(label("dBLabelIn").getText(), "0 dB");
  EXPECT_EQ(label("dBLabelOut").getText(), "0 dB");
  EXPECT_FALSE(button("MuteIn").getToggleState());
}

TEST_F(MainComponentTest, MovingOneFaderWritesAllFourVolumeWords) {
  // The synchronous notification runs the slider listener at once. The device writes follow
  // through messages, which is why the next line pumps.
  group("sliderOutGroup").getRightSlider()->setValue(-40.5, juce::sendNotificationSync);
  ASSERT_TRUE(runMessagesUntil([&] { return written.size() >= 4; }));
  // Pumping more messages, then asserting exactly four writes, shows that no fifth write follows.
  runPendingMessages(20);
  ASSERT_EQ(written.size(), 4u);
  // Input left and right, then output left and right, each a read-modify-write of its own.
  EXPECT_EQ(written[0].unit14Volume[0], volumeWordOf(decibelsOf(1010)));
  EXPECT_EQ(written[1].unit14Volume[1], volumeWordOf(decibelsOf(1011)));
  EXPECT_EQ(written[2].unit16Volume[0], 0) << "+3.5 dB is beyond the output fader's top";
  // The right output carries the moved fader's -40.5 dB as this volume word.
  EXPECT_EQ(written[3].unit16Volume[1], -10368);
  // Each write is a whole block, so the last write still carries the input word written first.
  EXPECT_EQ(written[3].unit14Volume[0], volumeWordOf(decibelsOf(1010)));
  EXPECT_EQ(label("dBLabelOut").getText(), "-40.5 dB");
}

TEST_F(MainComponentTest, AnArrivalWhileTheUserEditsLeavesTheFadersButSetsTheMutes) {
  const double before = group("sliderOutGroup").getLeftSlider()->getValue();
  // Starts the edit hold, during which an arrival updates the mutes but leaves the faders alone.
  mixer->actionListenerCallback("volume_update");
  stored.unit16Volume[0] = volumeWordOf(-30);
  stored.unit16Mute[0] = 1;
  // The arrival reads the changed block: output left at -30 dB and muted.
  mixer->deviceCallback(PanelDevice::deviceList.get(), ZEL_CallbackEvent_DeviceAttached);
  EXPECT_EQ(group("sliderOutGroup").getLeftSlider()->getValue(), before);
  EXPECT_TRUE(button("MuteOut").getToggleState());
  // 50 ms after the last change the device's values are shown again.
  runMessagesUntil([] { return false; }, 120);
  mixer->deviceCallback(PanelDevice::deviceList.get(), ZEL_CallbackEvent_DeviceAttached);
  EXPECT_EQ(group("sliderOutGroup").getLeftSlider()->getValue(), -30.0);
}

TEST_F(MainComponentTest, ARemovalShowsTheNoDeviceFaceAndAnArrivalBringsItBack) {
  EXPECT_TRUE(group("sliderInGroup").isVisible());
  EXPECT_TRUE(button("MuteIn").isEnabled());
  // After a removal, both fader groups are hidden, the labels are empty, the mutes are disabled
  // and there is no tray icon.
  mixer->deviceCallback(PanelDevice::deviceList.get(), ZEL_CallbackEvent_DeviceDetached);
  EXPECT_FALSE(group("sliderInGroup").isVisible());
  EXPECT_FALSE(group("sliderOutGroup").isVisible());
  EXPECT_EQ(label("dBLabelIn").getText(), "");
  EXPECT_FALSE(button("MuteIn").isEnabled());
  EXPECT_FALSE(button("MuteOut").isEnabled());
  EXPECT_FALSE(mixer->hasTrayIcon());
  mixer->deviceCallback(PanelDevice::deviceList.get(), ZEL_CallbackEvent_DeviceAttached);
  EXPECT_TRUE(group("sliderInGroup").isVisible());
  EXPECT_TRUE(button("MuteOut").isEnabled());
  EXPECT_EQ(label("dBLabelIn").getText(), "+3.5 dB") << "word 1010";
}

TEST_F(MainComponentTest, TheFaceScalesWithTheWindowBelowTheMenuBar) {
  EXPECT_EQ(mixer->getWidth(), 228);
  EXPECT_EQ(mixer->getHeight(), 314);
  // At the design size the input group sits 60 pixels below the 24-pixel bar.
  EXPECT_EQ(group("sliderInGroup").getBounds(), juce::Rectangle<int>(43, 24 + 60, 34, 166));
  // Twice the design below a 24-pixel bar: fx = 2, fy = 580 / 314.
  mixer->setSize(456, 604);
  EXPECT_EQ(group("sliderInGroup").getBounds(), juce::Rectangle<int>(86, 24 + 120, 68, 332));
  EXPECT_EQ(button("MuteOut").getBounds(), juce::Rectangle<int>(302, 24 + juce::roundToInt(279 * 580.0 / 314), 80, 42));
}

TEST_F(MainComponentTest, MenuItemsReachTheDeviceAndThePipe) {
  TestPipeServer asioDriver;
  // The rate and latency items each send one pipe message, and the USB buffer item sends none, so
  // exactly two messages arrive. kUsbBufferFirst + 5 is the item for 7, since the first item is 2.
  mixer->menuItemSelected(PanelMenu::kRate96000, 1);
  EXPECT_EQ(stored.sampleRate, 96000);
  mixer->menuItemSelected(PanelMenu::kUsbBufferFirst + 5, 1);
  EXPECT_EQ(stored.playbackTransfers, 7);
  mixer->menuItemSelected(PanelMenu::kLatencyLast, 1);
  EXPECT_EQ(stored.bufferFrames, 1024);
  const std::vector<std::string> messages = asioDriver.messages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], std::string("sr96000") + std::string(13, '\0'));
  EXPECT_EQ(messages[1], std::string("lc1024") + std::string(14, '\0'));
  // The menu at index 2 has no items.
  EXPECT_EQ(mixer->getMenuForIndex(2, {}).getNumItems(), 0);
}

}  // namespace
