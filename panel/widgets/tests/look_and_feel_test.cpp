/*
 * Checks three look-and-feel classes by drawing. For the slider look and feel it covers thumb
 * sizes at several scales, what a fader draws with and without pictures, and the highlight swap.
 * For the dB label it covers the font search against label widths, and for the menu bar the item
 * width and flat colours. Drawing goes into images or component snapshots, which are judged by
 * pixel alpha or brightness.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "BinaryData.h"
#include "panel/widgets/popup_menu_look_and_feel.h"
#include "panel/widgets/zel_db_label_look_and_feel.h"
#include "panel/widgets/zel_slider_look_and_feel.h"

namespace {

// Hands the off and on knob pictures compiled into BinaryData, in that order, to the look and
// feel.
void loadKnobs(ZelSliderLookAndFeel& lookAndFeel) {
  lookAndFeel.setThumbImages(BinaryData::QMXknob_off_png, BinaryData::QMXknob_off_pngSize, BinaryData::QMXknob_on_png,
                             BinaryData::QMXknob_on_pngSize);
}

struct ThumbCase {
  double scale;
  int width;
  int height;
  int radius;
};

void PrintTo(const ThumbCase& c, std::ostream* out) { *out << "scale " << c.scale; }

class ThumbSizeTest : public ::testing::TestWithParam<ThumbCase> {};

TEST_P(ThumbSizeTest, ThumbsScaleFromTheirDesignSize) {
  const ThumbCase& c = GetParam();
  ZelSliderLookAndFeel lookAndFeel;
  loadKnobs(lookAndFeel);
  juce::Slider slider;
  // Each row renders the thumbs at its own scale before reading their sizes.
  lookAndFeel.rescaleThumbs(c.scale, c.scale);
  EXPECT_EQ(lookAndFeel.normalThumb().getBounds(), juce::Rectangle<int>(0, 0, c.width, c.height));
  EXPECT_EQ(lookAndFeel.highlightedThumb().getBounds(), juce::Rectangle<int>(0, 0, c.width, c.height));
  EXPECT_EQ(lookAndFeel.getSliderThumbRadius(slider), c.radius);
}

// In each row the radius is half the thumb height, truncated: 17 → 8, 34 → 17, 8 → 4.
INSTANTIATE_TEST_SUITE_P(Table, ThumbSizeTest,
                         ::testing::Values(ThumbCase{.scale = 1.0, .width = 11, .height = 17, .radius = 8},
                                           ThumbCase{.scale = 2.0, .width = 22, .height = 34, .radius = 17},
                                           // 5.5 and 8.5 round to the even 6 and 8.
                                           ThumbCase{.scale = 0.5, .width = 6, .height = 8, .radius = 4}));

TEST(ZelSliderLookAndFeelTest, WithoutPicturesFadersDrawNothing) {
  ZelSliderLookAndFeel lookAndFeel;
  lookAndFeel.rescaleThumbs(1.0, 1.0);
  juce::Slider slider(juce::Slider::LinearVertical, juce::Slider::NoTextBox);
  slider.setLookAndFeel(&lookAndFeel);
  slider.setBounds(0, 0, 16, 172);
  // With no pictures loaded, the radius is 0 and the snapshot stays fully transparent.
  EXPECT_EQ(lookAndFeel.getSliderThumbRadius(slider), 0);
  const juce::Image snapshot = slider.createComponentSnapshot(slider.getLocalBounds());
  juce::Image::BitmapData pixels(snapshot, juce::Image::BitmapData::readOnly);
  // Every pixel must have zero alpha; the first drawn pixel stops the test and reports its
  // coordinates.
  for (int y = 0; y < snapshot.getHeight(); ++y) {
    for (int x = 0; x < snapshot.getWidth(); ++x) ASSERT_EQ(snapshot.getPixelAt(x, y).getAlpha(), 0) << x << "," << y;
  }
  slider.setLookAndFeel(nullptr);
}

// Counts the pixels a fader draws.
int drawnPixels(juce::Slider& slider) {
  const juce::Image snapshot = slider.createComponentSnapshot(slider.getLocalBounds());
  int drawn = 0;
  for (int y = 0; y < snapshot.getHeight(); ++y) {
    for (int x = 0; x < snapshot.getWidth(); ++x) drawn += snapshot.getPixelAt(x, y).getAlpha() > 0 ? 1 : 0;
  }
  return drawn;
}

TEST(ZelSliderLookAndFeelTest, VerticalFadersDrawOnlyTheirKnobAndHorizontalOnesNothing) {
  ZelSliderLookAndFeel lookAndFeel;
  loadKnobs(lookAndFeel);
  lookAndFeel.rescaleThumbs(1.0, 1.0);
  juce::Slider vertical(juce::Slider::LinearVertical, juce::Slider::NoTextBox);
  vertical.setLookAndFeel(&lookAndFeel);
  vertical.setBounds(0, 0, 16, 172);
  const int knob = drawnPixels(vertical);
  // More than half the 11 × 17 knob area must be drawn and nothing beyond it, so no track or
  // background is painted.
  EXPECT_GT(knob, 11 * 17 / 2);
  EXPECT_LE(knob, 11 * 17) << "nothing but the knob";
  juce::Slider horizontal(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
  horizontal.setLookAndFeel(&lookAndFeel);
  horizontal.setBounds(0, 0, 172, 16);
  // A horizontal fader draws nothing at all with this look and feel.
  EXPECT_EQ(drawnPixels(horizontal), 0);
  vertical.setLookAndFeel(nullptr);
  horizontal.setLookAndFeel(nullptr);
}

TEST(ZelSliderLookAndFeelTest, TheHighlightedThumbCarriesARedCentreLineAndSwitchesBack) {
  ZelSliderLookAndFeel lookAndFeel;
  loadKnobs(lookAndFeel);
  lookAndFeel.rescaleThumbs(2.0, 2.0);
  const juce::Image& highlighted = lookAndFeel.highlightedThumb();
  // At scale 2 the thumb is 22 × 34, so (11, 17) is its centre pixel.
  const juce::Colour middle = highlighted.getPixelAt(11, 17);
  EXPECT_GT(middle.getRed(), middle.getGreen() + 60) << "red line at half the height";
  EXPECT_NE(lookAndFeel.normalThumb().getPixelAt(11, 17), middle) << "the normal thumb starts plain";
  lookAndFeel.setThumbHighlighted(true);
  // Highlighting makes normalThumb the very picture that highlightedThumb holds; juce::Image
  // equality compares the shared image, not the pixels.
  EXPECT_EQ(lookAndFeel.normalThumb(), highlighted);
  lookAndFeel.setThumbHighlighted(false);
  EXPECT_NE(lookAndFeel.normalThumb().getPixelAt(11, 17), middle);
  lookAndFeel.setThumbHighlighted(true);
  lookAndFeel.rescaleThumbs(1.0, 1.0);
  // rescaleThumbs renders both pictures afresh, so a highlight set before it is gone afterwards.
  EXPECT_NE(lookAndFeel.normalThumb(), lookAndFeel.highlightedThumb()) << "a layout makes the thumb plain again";
}

struct LabelWidthCase {
  const char* what;
  int labelWidth;
};

void PrintTo(const LabelWidthCase& c, std::ostream* out) { *out << c.what; }

class DbLabelFontTest : public ::testing::TestWithParam<LabelWidthCase> {};

// The largest height up to 20 at which the sample text fits; height 1 when nothing fits.
TEST_P(DbLabelFontTest, FindsTheLargestFontThatFits) {
  ZELdBLabelLookAndFeel lookAndFeel;
  lookAndFeel.setSampleText("-40.5 dB");
  juce::Label label;
  label.setBounds(0, 0, GetParam().labelWidth, 15);
  const int height = static_cast<int>(lookAndFeel.getLabelFont(label).getHeight());
  // The found height must fit when it is above 1, and the next one up must not fit when it is
  // below 20. Both are measured with a plain juce::Font of that height against the label's width.
  auto fits = [&](int h) { return juce::Font(static_cast<float>(h)).getStringWidthFloat("-40.5 dB") <= label.getWidth(); };
  ASSERT_GE(height, 1);
  ASSERT_LE(height, 20);
  // Height 1 is the answer even when nothing fits, so it is not checked to fit.
  if (height > 1) {
    EXPECT_TRUE(fits(height)) << height;
  }
  if (height < 20) {
    EXPECT_FALSE(fits(height + 1)) << height;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DbLabelFontTest,
                         ::testing::Values(LabelWidthCase{.what = "design width", .labelWidth = 55},
                                           LabelWidthCase{.what = "double width", .labelWidth = 110},
                                           LabelWidthCase{.what = "wide", .labelWidth = 400},
                                           LabelWidthCase{.what = "too narrow for any height", .labelWidth = 0}));

TEST(DbLabelFontEndsTest, WideLabelsGetTwentyAndTooNarrowOnesEndAtOne) {
  ZELdBLabelLookAndFeel lookAndFeel;
  lookAndFeel.setSampleText("-40.5 dB");
  juce::Label label;
  label.setBounds(0, 0, 400, 15);
  EXPECT_FLOAT_EQ(lookAndFeel.getLabelFont(label).getHeight(), 20.0f);
  label.setBounds(0, 0, 0, 15);
  EXPECT_FLOAT_EQ(lookAndFeel.getLabelFont(label).getHeight(), 1.0f);
}

TEST(PopupMenuLookandFeelTest, BarItemsAreTheirTextPlusTenDrawnBlackOnGrey) {
  PopupMenuLookandFeel lookAndFeel;
  juce::MenuBarComponent bar;
  bar.setSize(228, 24);  // the bar's font follows its height
  const juce::Font font = lookAndFeel.getMenuBarFont(bar, 0, "File");
  EXPECT_EQ(lookAndFeel.getMenuBarItemWidth(bar, 0, "File"),
            static_cast<int>(std::ceil(font.getStringWidthFloat("File"))) + 10);

  auto render = [&](bool mouseOver, bool menuOpen) {
    juce::Image canvas(juce::Image::ARGB, 40, 24, true);
    juce::Graphics g(canvas);
    lookAndFeel.drawMenuBarBackground(g, 40, 24, mouseOver, bar);
    g.setFont(font);
    lookAndFeel.drawMenuBarItem(g, 40, 24, 0, "File", mouseOver, menuOpen, mouseOver, bar);
    return canvas;
  };
  const juce::Image plain = render(false, false);
  // The top-left corner shows only the background, in kBarColour.
  EXPECT_EQ(plain.getPixelAt(0, 0).getARGB(), 0xffd3d3d3u);
  int dark = 0;
  for (int y = 0; y < 24; ++y) {
    // Pixels darker than 0.3 brightness come from the text; more than 10 of them means the text
    // was drawn.
    for (int x = 0; x < 40; ++x) dark += plain.getPixelAt(x, y).getBrightness() < 0.3f ? 1 : 0;
  }
  EXPECT_GT(dark, 10) << "the text is black";
  const juce::Image hovered = render(true, true);
  for (int y = 0; y < 24; ++y) {
    // Mouse-over and an open menu must leave every pixel as it was in the plain rendering.
    for (int x = 0; x < 40; ++x) ASSERT_EQ(hovered.getPixelAt(x, y), plain.getPixelAt(x, y)) << "no hover highlight";
  }
}

}  // namespace
