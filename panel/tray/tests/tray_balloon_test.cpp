/*
 * Checks TrayBalloon::placeFor on a fixed screen with a balloon of the fixed size: below a top
 * icon, above a bottom icon, and pushed sideways at either screen edge.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "panel/tray/tray_balloon.h"

namespace {

struct PlaceCase {
  const char* what;
  juce::Rectangle<int> icon;
  juce::Rectangle<int> expected;
};

void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.what; }

class BalloonPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

// On a 1024 x 768 screen, a 180 x 54 balloon.
TEST_P(BalloonPlaceTest, NextToTheIconAndInsideTheScreen) {
  // Top middle case: y is the icon bottom 24 plus the gap 4, giving 28, and x is the icon centre
  // 512 minus 90, giving 422.
  EXPECT_EQ(TrayBalloon::placeFor(GetParam().icon, {180, 54}, {0, 0, 1024, 768}), GetParam().expected);
}

// Bottom case: 772 + 54 overflows 768, so y = 744 - 4 - 54 = 686. In the right corner x = 922 is
// clamped to 1024 - 180 = 844. In the left corner x = -78 is clamped to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, BalloonPlaceTest,
    ::testing::Values(PlaceCase{.what = "icon at the top, in the middle", .icon = {500, 0, 24, 24},
                                .expected = {422, 28, 180, 54}},
                      PlaceCase{.what = "icon at the bottom: above it", .icon = {500, 744, 24, 24},
                                .expected = {422, 686, 180, 54}},
                      PlaceCase{.what = "icon in the top right corner", .icon = {1000, 0, 24, 24},
                                .expected = {844, 28, 180, 54}},
                      PlaceCase{.what = "icon in the bottom left corner", .icon = {0, 744, 24, 24},
                                .expected = {0, 686, 180, 54}}));

}  // namespace
