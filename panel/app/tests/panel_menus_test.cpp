/*
 * Checks the panel's popup menus as plain data: which items are ticked for given device figures,
 * the text of each item id, and the reverse maps from id to rate, USB buffer and latency. Both
 * helpers walk every item, submenus included, because each iterator is built with recursive search
 * on.
 */
#include <gtest/gtest.h>

#include <set>

#include "panel/app/panel_menus.h"
#include "panel/testing/juce_test_environment.h"

namespace {

// A set makes the comparison ignore item order.
std::set<int> tickedIds(const juce::PopupMenu& menu) {
  std::set<int> ticked;
  for (juce::PopupMenu::MenuItemIterator item(menu, true); item.next();) {
    if (item.getItem().isTicked) ticked.insert(item.getItem().itemID);
  }
  return ticked;
}

// "(none)" makes a missing id fail with a readable value.
juce::String textOf(const juce::PopupMenu& menu, int id) {
  for (juce::PopupMenu::MenuItemIterator item(menu, true); item.next();) {
    if (item.getItem().itemID == id) return item.getItem().text;
  }
  return "(none)";
}

TEST(PanelMenuTest, ConfigTicksFollowTheDevicesRateUsbBufferAndLatency) {
  struct Case {
    const char* what;
    PanelMenu::DeviceFigures figures;
    std::set<int> ticked;
  };
  // The ids form three runs: rates from 8448, USB buffers from 8704 and latencies from 8960.
  // Figures without a matching item tick nothing in their run, so the last case ticks only 48000.
  const Case cases[] = {
      {.what = "no device", .figures = {}, .ticked = {}},
      {.what = "factory", .figures = {.sampleRate = 48000, .usbBuffer = 4, .latency = 256}, .ticked = {8449, 8706, 8963}},
      {.what = "lowest", .figures = {.sampleRate = 44100, .usbBuffer = 2, .latency = 32}, .ticked = {8448, 8704, 8960}},
      {.what = "highest", .figures = {.sampleRate = 96000, .usbBuffer = 7, .latency = 1024}, .ticked = {8451, 8709, 8965}},
      {.what = "values without an item", .figures = {.sampleRate = 88200, .usbBuffer = 9, .latency = 100}, .ticked = {}},
      {.what = "USB buffer 8 and 1", .figures = {.sampleRate = 48000, .usbBuffer = 8, .latency = 1}, .ticked = {8449}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tickedIds(PanelMenu::configMenu(c.figures)), c.ticked) << c.what;
  }
}

TEST(PanelMenuTest, ItemsKeepTheirTextsAndIds) {
  const juce::PopupMenu config = PanelMenu::configMenu({});
  EXPECT_EQ(textOf(config, 8195), "Factory Defaults");
  EXPECT_EQ(textOf(config, 8448), "44100  Hz");
  EXPECT_EQ(textOf(config, 8451), "96000  Hz");
  EXPECT_EQ(textOf(config, 8704), "2");
  EXPECT_EQ(textOf(config, 8709), "7");
  EXPECT_EQ(textOf(config, 8960), "32   samples");
  EXPECT_EQ(textOf(config, 8962), "128  samples");
  EXPECT_EQ(textOf(config, 8965), "1024 samples");
  const juce::PopupMenu file = PanelMenu::fileMenu(true);
  // fileMenu(true) ticks item 8192, and fileMenu(false) ticks nothing.
  EXPECT_EQ(tickedIds(file), std::set<int>{8192});
  EXPECT_EQ(textOf(file, 8193), "Windows Audio Settings");
  EXPECT_EQ(textOf(file, 8194), "Close");
  EXPECT_TRUE(tickedIds(PanelMenu::fileMenu(false)).empty());

  EXPECT_EQ(PanelMenu::rateOf(8449), 48000);
  // An id with no item maps to 0. Here that covers the gap between the 48000 and 96000 ids and
  // each id one past a run's end.
  EXPECT_EQ(PanelMenu::rateOf(8450), 0) << "no item between 48000 and 96000";
  EXPECT_EQ(PanelMenu::usbBufferOf(8709), 7);
  EXPECT_EQ(PanelMenu::usbBufferOf(8710), 0);
  EXPECT_EQ(PanelMenu::latencyOf(8962), 128);
  EXPECT_EQ(PanelMenu::latencyOf(8966), 0);
}

}  // namespace
