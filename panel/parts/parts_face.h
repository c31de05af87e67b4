#pragma once
// Every widget of the panel's face at one scale, as the mixer lays them out (no device behind
// them): the background, the flat menu bar, two fader pairs with their dB labels, two mute
// buttons and four level meters showing four peak bytes the caller owns.

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>

#include "panel/widgets/level_meter.h"
#include "panel/widgets/popup_menu_look_and_feel.h"
#include "panel/widgets/slider_stereo_group.h"
#include "panel/widgets/zel_db_label_look_and_feel.h"
#include "panel/widgets/zel_image_button.h"
#include "panel/widgets/zel_label.h"
#include "panel/widgets/zel_slider_look_and_feel.h"

class PartsFace : public juce::Component,
                  public juce::MenuBarModel,
                  private juce::ActionListener,
                  private juce::Timer {
 public:
  static constexpr int kDesignWidth = 228;
  static constexpr int kDesignHeight = 290;

  // (face.group, left, right) after every fader change; (face.group, linked) when a pair's link
  // shows or goes.
  using VolumeReport = std::function<void(const juce::String&, double, double)>;
  using LinkReport = std::function<void(const juce::String&, bool)>;

  // `peaks` are the meters' bytes (in 1, in 2, out 1, out 2).
  PartsFace(const juce::String& name, double scale, const uint8_t* peaks, VolumeReport onVolume, LinkReport onLink);
  ~PartsFace() override;

  SliderStereoGroup& inputGroup() { return groupIn_; }
  SliderStereoGroup& outputGroup() { return groupOut_; }

  void paint(juce::Graphics& g) override;
  void resized() override;

  juce::StringArray getMenuBarNames() override { return {"File", "Config"}; }
  juce::PopupMenu getMenuForIndex(int, const juce::String&) override { return {}; }
  void menuItemSelected(int, int) override {}

 private:
  void actionListenerCallback(const juce::String& message) override;
  void timerCallback() override;
  void showValue(SliderStereoGroup& group, ZELLabel& label);

  const int menuBarHeight_;
  VolumeReport onVolume_;
  LinkReport onLink_;
  bool inputLinked_ = false;
  bool outputLinked_ = false;
  PopupMenuLookandFeel menuLook_;
  ZelSliderLookAndFeel sliderLook_;
  ZELdBLabelLookAndFeel labelLook_;
  juce::Image background_;
  juce::MenuBarComponent menuBar_{this};
  SliderStereoGroup groupIn_{"sliderInGroup"};
  SliderStereoGroup groupOut_{"sliderOutGroup"};
  ZELLabel labelIn_;
  ZELLabel labelOut_;
  ZELImageButton muteIn_{"MuteIn"};
  ZELImageButton muteOut_{"MuteOut"};
  std::array<LevelMeter, 4> meters_;
};
