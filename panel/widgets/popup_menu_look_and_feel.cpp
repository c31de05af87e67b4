/*
 * Draws the menu bar flat: the background is a plain fill in kBarColour, and each item's text is
 * centred in kTextColour, with the hover and open flags ignored.
 */
#include "panel/widgets/popup_menu_look_and_feel.h"

#include <cmath>

void PopupMenuLookandFeel::drawMenuBarBackground(juce::Graphics& g, int width, int height, bool,
                                                 juce::MenuBarComponent&) {
  g.setColour(juce::Colour(kBarColour));
  g.fillRect(0, 0, width, height);
}

int PopupMenuLookandFeel::getMenuBarItemWidth(juce::MenuBarComponent& menuBar, int itemIndex,
                                              const juce::String& itemText) {
  const juce::Font font = getMenuBarFont(menuBar, itemIndex, itemText);
  // Rounding up keeps the item no narrower than its text: a text 20.3 pixels wide gives 21 + 10 =
  // 31.
  return static_cast<int>(std::ceil(font.getStringWidthFloat(itemText))) + kItemPadding;
}

void PopupMenuLookandFeel::drawMenuBarItem(juce::Graphics& g, int width, int height, int, const juce::String& itemText,
                                           bool, bool, bool, juce::MenuBarComponent&) {
  g.setColour(juce::Colour(kTextColour));
  g.drawText(itemText, 0, 0, width, height, juce::Justification::centred, false);
}
