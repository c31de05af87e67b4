/*
 * Checks that BorderBoundsConstrainer keeps the face below the menu bar at 228:290 and within its
 * size limits. A bottom-right stretch must hold the previous centre, a plain move must keep its
 * position, and a frame border must be removed before the face is measured. Each case uses a fresh
 * constrainer run once through checkBounds, and sizes are compared within one pixel.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "panel/app/border_bounds_constrainer.h"
#include "panel/testing/juce_test_environment.h"

namespace {

// As the main window sets it up: a 24-pixel menu bar above a face of 228 x 290 to 456 x 580.
void setUpAsTheWindowDoes(BorderBoundsConstrainer& constrainer) {
  // The ratio and the limits apply to the face only, so window heights are the face plus 24: 290 +
  // 24 = 314 and 580 + 24 = 604.
  constrainer.menuBarHeight = 24;
  constrainer.setFixedAspectRatio(228.0 / 290.0);
  constrainer.setSizeLimits(228, 290, 456, 580);
}

struct Proposal {
  const char* what;
  juce::Rectangle<int> previous;
  juce::Rectangle<int> proposed;
  bool stretchingBottomRight;
  juce::Point<int> expectedSize;  // of the whole window, menu bar included
};

TEST(BorderBoundsConstrainerTest, TheFaceKeepsItsAspectAndLimitsAndAResizeKeepsTheCentre) {
  // 228 x 314 is the smallest face, 228 x 290, plus the bar. Its centre is (514, 357).
  const juce::Rectangle<int> design(400, 200, 228, 314);
  const Proposal proposals[] = {
      {.what = "twice the design", .previous = design, .proposed = {400, 200, 456, 604}, .stretchingBottomRight = true,
       .expectedSize = {456, 604}},
      {.what = "smaller than the design", .previous = design, .proposed = {400, 200, 100, 100},
       .stretchingBottomRight = true, .expectedSize = {228, 314}},
      {.what = "larger than twice", .previous = design, .proposed = {400, 200, 1000, 1200},
       .stretchingBottomRight = true, .expectedSize = {456, 604}},
      {.what = "a wide drag", .previous = design, .proposed = {400, 200, 342, 314}, .stretchingBottomRight = true,
       .expectedSize = {342, 459}},
      {.what = "a tall drag", .previous = design, .proposed = {400, 200, 228, 459}, .stretchingBottomRight = true,
       .expectedSize = {342, 459}},
      {.what = "a move keeps size and corner", .previous = design, .proposed = {10, 20, 228, 314},
       .stretchingBottomRight = false, .expectedSize = {228, 314}},
  };
  for (const Proposal& p : proposals) {
    SCOPED_TRACE(p.what);
    BorderBoundsConstrainer constrainer;
    setUpAsTheWindowDoes(constrainer);
    juce::Rectangle<int> bounds = p.proposed;
    const juce::Rectangle<int> limits(0, 0, 4000, 4000);
    // The flags are top, left, bottom and right stretching. A bottom-right drag sets the last two,
    // while the move case sets none.
    constrainer.checkBounds(bounds, p.previous, limits, false, false, p.stretchingBottomRight, p.stretchingBottomRight);
    const int faceHeight = bounds.getHeight() - 24;
    // The cross-multiplied difference may be at most 290, which puts the width within one pixel of
    // what the face height calls for. For a wide drag, width 342 gives a face of 342 * 290 / 228 =
    // 435, so the window height is 435 + 24 = 459.
    EXPECT_LE(std::abs(bounds.getWidth() * 290 - faceHeight * 228), 290) << bounds.toString();
    EXPECT_LE(std::abs(bounds.getWidth() - p.expectedSize.x), 1) << bounds.toString();
    EXPECT_LE(std::abs(bounds.getHeight() - p.expectedSize.y), 1) << bounds.toString();
    if (p.stretchingBottomRight) {
      EXPECT_LE(std::abs(bounds.getCentreX() - p.previous.getCentreX()), 1) << bounds.toString();
      EXPECT_LE(std::abs(bounds.getCentreY() - p.previous.getCentreY()), 1) << bounds.toString();
    } else {
      // A move keeps the proposed corner rather than the previous centre.
      EXPECT_EQ(bounds.getPosition(), p.proposed.getPosition());
    }
  }
}

TEST(BorderBoundsConstrainerTest, AFrameIsTakenOffBeforeTheFaceIsMeasured) {
  BorderBoundsConstrainer constrainer;
  setUpAsTheWindowDoes(constrainer);
  // The border is top 20, left 3, bottom 3, right 3. The face is therefore the width less 6 and
  // the height less 23 and the 24-pixel bar, so the previous 234 x 337 is exactly the 228 x 290
  // face.
  constrainer.frameBorder = juce::BorderSize<int>(20, 3, 3, 3);
  juce::Rectangle<int> bounds(0, 0, 234 + 100, 337 + 100);
  constrainer.checkBounds(bounds, {0, 0, 234, 337}, {0, 0, 4000, 4000}, false, false, true, true);
  const int faceWidth = bounds.getWidth() - 6;
  const int faceHeight = bounds.getHeight() - 23 - 24;
  EXPECT_LE(std::abs(faceWidth * 290 - faceHeight * 228), 290) << bounds.toString();
  // The previous window's centre (117, 168) stays where it was.
  EXPECT_LE(std::abs(bounds.getCentreX() - 117), 1);
  EXPECT_LE(std::abs(bounds.getCentreY() - 168), 1);
}

}  // namespace
