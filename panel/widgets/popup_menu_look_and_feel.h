#pragma once
// The menu bar's flat look: a light grey bar with black item names, the same whether the mouse is
// over an item or its menu is open. The menus themselves keep the base's drawing with the
// colours their owner sets.

#include <juce_gui_basics/juce_gui_basics.h>

class PopupMenuLookandFeel : public juce::LookAndFeel_V4 {
 public:
  static constexpr juce::uint32 kBarColour = 0xffd3d3d3;
  static constexpr juce::uint32 kTextColour = 0xff000000;
  static constexpr int kItemPadding = 10;

  void drawMenuBarBackground(juce::Graphics& g, int width, int height, bool isMouseOverBar,
                             juce::MenuBarComponent& menuBar) override;
  // The item text's width in the bar's font, rounded up, plus kItemPadding.
  int getMenuBarItemWidth(juce::MenuBarComponent& menuBar, int itemIndex, const juce::String& itemText) override;
  void drawMenuBarItem(juce::Graphics& g, int width, int height, int itemIndex, const juce::String& itemText,
                       bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                       juce::MenuBarComponent& menuBar) override;
};
