/*
 * Tests SliderStereoGroup set up like the panel's input faders. It covers layout and link zone at
 * two scales, linking by mouse position, and a table of linked and unlinked moves, including
 * clamping at both ends. It also covers steps and the double-click reset. Action messages are
 * counted after the message queue is drained, so each test also checks that a user change sends
 * exactly one volume_update and a device load sends none.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "panel/testing/juce_test_environment.h"
#include "panel/widgets/slider_stereo_group.h"

namespace {

// Counts only volume_update messages; any other text is ignored.
class MessageCounter : public juce::ActionListener {
 public:
  void actionListenerCallback(const juce::String& message) override {
    if (message == "volume_update") ++updates;
  }
  int updates = 0;
};

// A group configured as the panel's input side (-40 .. +12 dB in half decibels), laid out at the
// design size.
class SliderStereoGroupTest : public ::testing::Test {
 protected:
  SliderStereoGroupTest() {
    // The fixture, not the group, gives the faders their style, text box and 0.5-step range.
    for (juce::Slider* slider : {group.getLeftSlider(), group.getRightSlider()}) {
      slider->setSliderStyle(juce::Slider::LinearVertical);
      slider->setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
      slider->setRange(-40.0, 12.0, 0.5);
      slider->setValue(0.0, juce::dontSendNotification);
    }
    // Design y 65 with offset 24 puts the group at screen y 89 at scale 1.
    group.setDesignBounds(43, 65, 34, 180, 24);
    group.addActionListener(&counter);
  }
  ~SliderStereoGroupTest() override { group.removeActionListener(&counter); }

  void layOut(double scale) { group.setBounds(group.getScaledBounds(scale, scale)); }
  void link() {
    // The zone's centre lies inside it, so position alone links the pair.
    group.followMouseAt(group.getLinkZone().getCentre());
    ASSERT_TRUE(group.isLinked());
  }
  // The action messages are asynchronous: wait until `count` arrived, then for any stray one.
  int updatesAfterWaitingFor(int count) {
    runMessagesUntil([&] { return counter.updates >= count; });
    // Messages still queued after the count is met would show here as extra updates.
    runPendingMessages(20);
    return counter.updates;
  }

  SliderStereoGroup group{"SliderGroupIn"};
  MessageCounter counter;
};

TEST_F(SliderStereoGroupTest, FadersAndLinkZoneFollowTheScale) {
  layOut(1.0);
  EXPECT_EQ(group.getBounds(), juce::Rectangle<int>(43, 89, 34, 180));
  EXPECT_EQ(group.getLeftSlider()->getBounds(), juce::Rectangle<int>(3, 5, 16, 172));
  EXPECT_EQ(group.getRightSlider()->getBounds(), juce::Rectangle<int>(19, 5, 16, 172));
  // From 2 pixels right of the left fader's centre line to the right one's.
  EXPECT_EQ(group.getLinkZone(), juce::Rectangle<int>(3 + 8 + 2, 5 - 2, 27 - 11 - 2, 172));
  layOut(2.0);
  EXPECT_EQ(group.getLeftSlider()->getBounds(), juce::Rectangle<int>(6, 10, 32, 344));
  EXPECT_EQ(group.getRightSlider()->getBounds(), juce::Rectangle<int>(38, 10, 32, 344));
  // At scale 2 the centre lines are at 6 + 16 = 22 and 38 + 16 = 54, so the zone starts at x 24,
  // is 30 wide and starts at y 8.
  EXPECT_EQ(group.getLinkZone(), juce::Rectangle<int>(6 + 16 + 2, 10 - 2, 54 - 22 - 2, 344));
  EXPECT_GT(group.getStepSize(), 0.0) << "half a decibel's pixels, positive on a vertical fader";
}

TEST_F(SliderStereoGroupTest, TheMouseLinksOnlyInsideTheZone) {
  layOut(1.0);
  // x 1 lies on the left fader, left of the zone.
  group.followMouseAt({1, 50});
  EXPECT_FALSE(group.isLinked());
  group.followMouseAt({group.getLinkZone().getX(), 50});
  EXPECT_TRUE(group.isLinked());
  // getRight is one past the zone, so the right fader's centre line does not link.
  group.followMouseAt({group.getLinkZone().getRight(), 50});
  EXPECT_FALSE(group.isLinked());
}

struct LinkCase {
  const char* what;
  bool linked;
  double left;
  double right;
  bool moveLeft;
  double moveTo;
  double expectedLeft;
  double expectedRight;
  // An optional second move of the same fader, checked against thenLeft and thenRight.
  std::optional<double> thenMoveTo = std::nullopt;
  double thenLeft = 0.0;
  double thenRight = 0.0;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.what; }

class FaderLinkTest : public SliderStereoGroupTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(FaderLinkTest, OneMoveMovesThePairByTheSameAmount) {
  const LinkCase& c = GetParam();
  layOut(1.0);
  group.setValues(c.left, c.right);
  if (c.linked) link();
  juce::Slider* moved = c.moveLeft ? group.getLeftSlider() : group.getRightSlider();
  // sendNotificationSync runs sliderValueChanged before setValue returns, so the other fader can
  // be checked at once; the action message still arrives later.
  moved->setValue(c.moveTo, juce::sendNotificationSync);
  EXPECT_DOUBLE_EQ(group.getLeftSlider()->getValue(), c.expectedLeft);
  EXPECT_DOUBLE_EQ(group.getRightSlider()->getValue(), c.expectedRight);
  EXPECT_EQ(group.getLastChangedSlider(), moved);
  int expectedUpdates = 1;
  if (c.thenMoveTo) {
    moved->setValue(*c.thenMoveTo, juce::sendNotificationSync);
    EXPECT_DOUBLE_EQ(group.getLeftSlider()->getValue(), c.thenLeft);
    EXPECT_DOUBLE_EQ(group.getRightSlider()->getValue(), c.thenRight);
    ++expectedUpdates;
  }
  EXPECT_EQ(updatesAfterWaitingFor(expectedUpdates), expectedUpdates) << "one volume_update per change";
}

// In the bottom-end row, moving left from −30 to −35 is a delta of −5. Right would go from −38 to
// −43 but stops at −40. The next move of +5 is measured from −40, so right goes to −35.
INSTANTIATE_TEST_SUITE_P(
    Table, FaderLinkTest,
    ::testing::Values(
        LinkCase{.what = "linked, left moves",
                 .linked = true, .left = -10, .right = -20, .moveLeft = true, .moveTo = -5,
                 .expectedLeft = -5, .expectedRight = -15},
        // The left fader stops at its maximum, and the next move is measured from where it stopped.
        LinkCase{.what = "linked, the other fader at its end",
                 .linked = true, .left = 12, .right = 6, .moveLeft = false, .moveTo = 9,
                 .expectedLeft = 12, .expectedRight = 9, .thenMoveTo = 6, .thenLeft = 9, .thenRight = 6},
        LinkCase{.what = "unlinked, the other stays",
                 .linked = false, .left = -10, .right = -20, .moveLeft = true, .moveTo = -5,
                 .expectedLeft = -5, .expectedRight = -20},
        LinkCase{.what = "linked, the bottom end",
                 .linked = true, .left = -30, .right = -38, .moveLeft = true, .moveTo = -35,
                 .expectedLeft = -35, .expectedRight = -40, .thenMoveTo = -30, .thenLeft = -30,
                 .thenRight = -35}));

TEST_F(SliderStereoGroupTest, StepsMoveBothFadersAndDeviceValuesSendNothing) {
  layOut(1.0);
  EXPECT_EQ(group.getLastChangedSlider(), group.getLeftSlider()) << "before any change";
  // Device values are loaded silently, so only the two steps below should bring messages.
  group.setValues(-10, -20);
  group.step(-1);
  const double raised = group.getLeftSlider()->getValue();
  EXPECT_GT(raised, -10.0);
  // Both faders rise by the same amount, one step snapped to the 0.5 interval from starts that are
  // both whole multiples of it.
  EXPECT_DOUBLE_EQ(group.getRightSlider()->getValue() - -20.0, raised - -10.0);
  group.step(+1);
  // Stepping back by the same step size returns both faders to their exact starting values.
  EXPECT_DOUBLE_EQ(group.getLeftSlider()->getValue(), -10.0);
  EXPECT_DOUBLE_EQ(group.getRightSlider()->getValue(), -20.0);
  EXPECT_EQ(updatesAfterWaitingFor(2), 2) << "setValues sent nothing, each step one";
}

TEST_F(SliderStereoGroupTest, ADoubleClickResetsBothToTheDefault) {
  layOut(1.0);
  group.setValues(-10, 6);
  group.setDefaultValue(0.0);
  // A hand-built event with a click count of 2 calls the handler directly; its position plays no
  // part.
  group.mouseDoubleClick(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f,
                                          0.0f, 0.0f, 0.0f, &group, &group, juce::Time(), {}, juce::Time(), 2, false));
  EXPECT_DOUBLE_EQ(group.getLeftSlider()->getValue(), 0.0);
  EXPECT_DOUBLE_EQ(group.getRightSlider()->getValue(), 0.0);
  // Resetting both faders sends one message.
  EXPECT_EQ(updatesAfterWaitingFor(1), 1);
}

}  // namespace
