/*
 * Checks how design rectangles become screen rectangles. One table runs each case through
 * DesignRectangle::scaled and through a ZELImageButton given the same design bounds, so the two
 * must agree. A second table follows ZELLabel's font height as its scaled width changes. A last
 * test pins down a fresh label's defaults.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "panel/widgets/design_rectangle.h"
#include "panel/widgets/zel_image_button.h"
#include "panel/widgets/zel_label.h"

namespace {

// One row holds a design rectangle with its offsetY, the scale and the expected screen rectangle;
// `what` names the row in test output.
struct ScaleCase {
  const char* what;
  DesignRectangle design;
  double sx = 1.0;
  double sy = 1.0;
  juce::Rectangle<int> expected;
};

// Lets GoogleTest print a failing row by its name instead of its raw bytes.
void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.what; }

class ScaledRectangleTest : public ::testing::TestWithParam<ScaleCase> {};

// Both edges are scaled and rounded to nearest, ties to even, so neighbours stay flush.
TEST_P(ScaledRectangleTest, EdgesRoundToNearestEven) {
  const ScaleCase& c = GetParam();
  EXPECT_EQ(c.design.scaled(c.sx, c.sy), c.expected);
  ZELImageButton button("Mute");
  button.setDesignBounds(c.design.x, c.design.y, c.design.width, c.design.height, c.design.offsetY);
  EXPECT_EQ(button.getScaledBounds(c.sx, c.sy), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScaledRectangleTest,
    ::testing::Values(
        ScaleCase{.what = "meter at the design size", .design = {34, 76, 9, 159, 24}, .expected = {34, 100, 9, 159}},
        // 580 / 314: twice the width of a window whose menu bar is counted in the design height.
        ScaleCase{.what = "meter at 2 x 580/314",
                  .design = {34, 76, 9, 159, 24},
                  .sx = 2.0,
                  .sy = 580.0 / 314.0,
                  .expected = {68, 164, 18, 294}},
        ScaleCase{.what = "fader group at 2 x 580/314",
                  .design = {43, 65, 34, 180, 24},
                  .sx = 2.0,
                  .sy = 580.0 / 314.0,
                  .expected = {86, 144, 68, 332}},
        ScaleCase{.what = "mute button (its y holds the menu bar already)",
                  .design = {40, 24 + 255, 40, 23, 24},
                  .sx = 2.0,
                  .sy = 580.0 / 314.0,
                  .expected = {80, 539, 80, 42}},
        // 1.5 -> 2 and 2.5 -> 2: halves go to the even neighbour.
        ScaleCase{.what = "halves at scale 0.5", .design = {3, 5, 16, 172, 0}, .sx = 0.5, .sy = 0.5,
                  .expected = {2, 2, 8, 86}},
        ScaleCase{.what = "halves down and up", .design = {5, 1, 3, 3, 0}, .sx = 0.5, .sy = 0.5,
                  .expected = {2, 0, 2, 2}},
        ScaleCase{.what = "label at 1.5", .design = {143, 250, 55, 15, 24}, .sx = 1.5, .sy = 1.5,
                  .expected = {214, 399, 82, 22}}));

struct LabelFontCase {
  const char* what;
  double scale;
  int fontHeight;
};

void PrintTo(const LabelFontCase& c, std::ostream* out) { *out << c.what; }

class LabelFontTest : public ::testing::TestWithParam<LabelFontCase> {};

// The expected height is 10 plus the width gained over 55, divided by 6 and truncated: 60 wide
// adds 0, and 61 wide adds 1.
TEST_P(LabelFontTest, FontGrowsOnePixelPerSixOfWidth) {
  const LabelFontCase& c = GetParam();
  ZELLabel label;
  label.setDesignPosition(34, 24);
  const juce::Rectangle<int> bounds = label.getScaledBounds(c.scale, c.scale);
  EXPECT_EQ(bounds, label.design().scaled(c.scale, c.scale));
  EXPECT_FLOAT_EQ(label.getFont().getHeight(), static_cast<float>(c.fontHeight));
}

INSTANTIATE_TEST_SUITE_P(Table, LabelFontTest,
                         ::testing::Values(LabelFontCase{.what = "design size", .scale = 1.0, .fontHeight = 10},
                                           // 110 - 55 = 55 pixels more: 9 steps of 6.
                                           LabelFontCase{.what = "double size", .scale = 2.0, .fontHeight = 19},
                                           LabelFontCase{.what = "5 pixels more", .scale = 60.0 / 55, .fontHeight = 10},
                                           LabelFontCase{.what = "6 pixels more", .scale = 61.0 / 55, .fontHeight = 11},
                                           // Truncation toward zero: 11 pixels less is one step.
                                           LabelFontCase{.what = "narrower", .scale = 0.8, .fontHeight = 9}));

TEST(ZELLabelTest, StartsCentredAtTheDesignFont) {
  ZELLabel label;
  EXPECT_FLOAT_EQ(label.getFont().getHeight(), 10.0f);
  EXPECT_EQ(label.getJustificationType(), juce::Justification::horizontallyCentred);
  EXPECT_TRUE(label.getText().isEmpty());
  // A label never given a design position scales to an empty rectangle.
  EXPECT_EQ(label.design().scaled(2, 2), juce::Rectangle<int>());
}

}  // namespace
