#pragma once
// What this machine has for the system's audio settings: a window with the status of the machine's
// device and of the audio streams of its programs, as `pellox-machine status` shows it, read again
// every second. The status comes from this program run as `pellox-panel --machine-status`, so
// the message thread never waits on the machine.

#include <juce_gui_extra/juce_gui_extra.h>

constexpr const char* kMachineStatusOption = "--machine-status";

class AudioStatusWindow : public juce::DocumentWindow, private juce::Timer {
 public:
  static constexpr int kRefreshMs = 1000;

  AudioStatusWindow();
  ~AudioStatusWindow() override;
  void closeButtonPressed() override { setVisible(false); }
  juce::String shownText() const { return text_.getText(); }

 private:
  void timerCallback() override;
  void visibilityChanged() override;

  juce::TextEditor text_;
  juce::ChildProcess reader_;
  bool reading_ = false;
};
