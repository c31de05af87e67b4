// The baseline for the panel's CPU figure: a JUCE window of the panel's size with one 50 ms timer
// that only repaints a small area, run beside the panel in the same measurement
// (measure_panel_cpu.sh).

#include <juce_gui_extra/juce_gui_extra.h>

namespace {

class Ticking : public juce::Component, private juce::Timer {
 public:
  Ticking() {
    setSize(228, 314);
    startTimer(50);
  }
  void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkgrey); }

 private:
  void timerCallback() override { repaint(0, 0, 9, 159); }
};

class IdleWindow : public juce::DocumentWindow {
 public:
  IdleWindow() : juce::DocumentWindow("idle", juce::Colours::black, juce::DocumentWindow::closeButton) {
    setUsingNativeTitleBar(true);
    setContentOwned(new Ticking(), true);
    setVisible(true);
  }
  void closeButtonPressed() override { juce::JUCEApplication::quit(); }
};

class IdleApplication : public juce::JUCEApplication {
 public:
  const juce::String getApplicationName() override { return "idle-window"; }
  const juce::String getApplicationVersion() override { return "1"; }
  bool moreThanOneInstanceAllowed() override { return true; }
  void initialise(const juce::String&) override { window_ = std::make_unique<IdleWindow>(); }
  void shutdown() override { window_.reset(); }

 private:
  std::unique_ptr<IdleWindow> window_;
};

}  // namespace

START_JUCE_APPLICATION(IdleApplication)
