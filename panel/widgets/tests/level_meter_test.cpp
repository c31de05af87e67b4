/*
 * Tests the meter in two layers. First, meterScaleOf and fallBack are checked against fixed values
 * and a full fall from the top. Then a LevelMeter is painted into images, and its lit rows are
 * counted to follow the hold through source changes and to check the one-time rendering of its bar
 * picture on rescaling.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "panel/widgets/level_meter.h"
#include "panel/widgets/meter_scale.h"

namespace {

struct ScaleCase {
  int peak;
  int level;
};

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << "peak " << c.peak; }

class MeterScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(MeterScaleTest, LogarithmicScaleTopsOutAt126) {
  EXPECT_EQ(meterScaleOf(static_cast<uint8_t>(GetParam().peak)), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Table, MeterScaleTest,
                         ::testing::Values(ScaleCase{.peak = 0, .level = 0}, ScaleCase{.peak = 1, .level = 18},
                                           ScaleCase{.peak = 2, .level = 28}, ScaleCase{.peak = 10, .level = 63},
                                           ScaleCase{.peak = 63, .level = 109}, ScaleCase{.peak = 100, .level = 121},
                                           ScaleCase{.peak = 123, .level = 126}, ScaleCase{.peak = 127, .level = 126},
                                           // Never written by the driver; a full bar, not a
                                           // logarithm of a negative number.
                                           ScaleCase{.peak = 128, .level = 126},
                                           ScaleCase{.peak = 255, .level = 126}));

TEST(MeterHoldTest, AFullBarFallsBackToEmptyIn64Repaints) {
  // A hold of 0 with a full byte jumps to 126 at once.
  int held = fallBack(meterScaleOf(127), 0);
  ASSERT_EQ(held, 126);
  int repaints = 0;
  while (held > 0) {
    const int next = fallBack(meterScaleOf(0), held);
    EXPECT_EQ(held - next, held > 2 ? 2 : 1) << "from " << held;
    held = next;
    ++repaints;
  }
  // Going from 126 down to 2 takes 62 steps of 2, then 2 → 1 → 0 takes two more: 64 in all.
  EXPECT_EQ(repaints, 64);
  EXPECT_EQ(fallBack(meterScaleOf(0), 0), 0);
  EXPECT_EQ(fallBack(63, 100), 98) << "a level under the hold shows the hold falling";
  EXPECT_EQ(fallBack(99, 100), 98);
  EXPECT_EQ(fallBack(110, 100), 110) << "a higher level shows at once";
}

// A meter painted into a picture: how many rows are lit.
class LevelMeterPaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 145-row picture differs from the meter's 159 rows, so the paint test can tell that
    // getScaledBounds re-rendered it. Filling it opaque makes every drawn row count.
    juce::Image bar(juce::Image::ARGB, 9, 145, true);
    bar.clear(bar.getBounds(), juce::Colours::green);
    meter.setImage(bar);
    meter.placeInParent(parent, 34, 9, 24);
    meter.setBounds(meter.getScaledBounds(1.0, 1.0));
  }

  int litRowsAfterRepaint() {
    juce::Image canvas(juce::Image::ARGB, meter.getWidth(), meter.getHeight(), true);
    {
      juce::Graphics g(canvas);
      meter.paint(g);
    }
    int lit = 0;
    // Column 4 is the middle of the 9-pixel bar; a row counts as lit when anything was drawn
    // there.
    for (int y = 0; y < canvas.getHeight(); ++y) lit += canvas.getPixelAt(4, y).getAlpha() > 0 ? 1 : 0;
    return lit;
  }

  juce::Component parent;
  LevelMeter meter;
};

TEST_F(LevelMeterPaintTest, TheBarShowsTheHeldLevelOfItsByte) {
  EXPECT_EQ(meter.barImage().getHeight(), 159) << "the bar picture is rendered at the meter's size";
  EXPECT_EQ(litRowsAfterRepaint(), 0) << "no source draws nothing";
  uint8_t peak = 127;
  meter.setLevelSource(&peak);
  // 126/128 of 159 rows: 159 - (159 * 126) / 128 = 3 is the top row.
  EXPECT_EQ(litRowsAfterRepaint(), 156);
  EXPECT_EQ(meter.heldLevel(), 126);
  peak = 0;
  // The byte is now 0, but the hold falls by only 2, to level 124. The top row is 159 − 154 = 5,
  // so 154 rows are lit.
  EXPECT_EQ(litRowsAfterRepaint(), 159 - barTop(159, 124));
  uint8_t other = 10;
  meter.setLevelSource(&other);
  EXPECT_EQ(meter.heldLevel(), 0) << "a new source resets the hold";
  // With the hold reset, byte 10 shows at once as level 63: 159 × 63 / 128 gives 78 lit rows.
  EXPECT_EQ(litRowsAfterRepaint(), 159 - barTop(159, 63));
  other = 0;
  // From 63 the hold reaches 0 in 32 repaints (31 steps of 2, then 1 to 0), so 40 repaints are
  // more than enough.
  for (int i = 0; i < 40; ++i) litRowsAfterRepaint();
  EXPECT_EQ(litRowsAfterRepaint(), 0);
  meter.setLevelSource(nullptr);
  EXPECT_EQ(litRowsAfterRepaint(), 0);
}

TEST_F(LevelMeterPaintTest, ScalingRendersTheBarOnceAtTheNewSize) {
  const juce::Rectangle<int> bounds = meter.getScaledBounds(2.0, 2.0);
  EXPECT_EQ(bounds, juce::Rectangle<int>(68, 176, 18, 318));
  EXPECT_EQ(meter.barImage().getBounds(), juce::Rectangle<int>(0, 0, 18, 318));
  const juce::Image before = meter.barImage();
  // Scale 0 gives an empty rectangle at y 0 + 24, with the offset unscaled.
  EXPECT_EQ(meter.getScaledBounds(0.0, 0.0), juce::Rectangle<int>(0, 24, 0, 0));
  EXPECT_EQ(meter.barImage(), before) << "an empty rectangle keeps the picture";
}

}  // namespace
