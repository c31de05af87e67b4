// pellox-panel-parts: every widget of the control panel at its design size and at twice that,
// side by side, for screenshots and for the X tests. No device is needed.
//
//   pellox-panel-parts [--peaks FILE] [--tray]
//
// --peaks FILE  the meters show the first four bytes of FILE (in 1, in 2, out 1, out 2), mapped
//               shared, so another program changes them by writing the file
// --tray        docks the notification-area icon and shows its balloon
//
// It says on standard output what happens, one line each: "ready", "volume <face>.<group> <left>
// <right>", "tray docked <x> <y> <w> <h>" or "tray absent: ...", "balloon <x> <y> <w> <h>",
// "try_icon_clicked", "linked <face>.<group>" and "unlinked <face>.<group>".
//
//   pellox-panel-parts --tray-host   says "tray host present" or "tray host absent" and ends

#include <fcntl.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "panel/parts/parts_face.h"
#include "panel/tray/tray_host.h"
#include "panel/tray/zel_system_tray_icon_component.h"

namespace {

void say(const juce::String& line) {
  std::printf("%s\n", line.toRawUTF8());
  std::fflush(stdout);
}

juce::String boundsText(juce::Rectangle<int> r) {
  return juce::String(r.getX()) + " " + juce::String(r.getY()) + " " + juce::String(r.getWidth()) + " " +
         juce::String(r.getHeight());
}

// Four bytes of a file, shared with whoever writes it; a private block of zeros without a file.
class PeakBytes {
 public:
  explicit PeakBytes(const juce::String& path) {
    if (path.isNotEmpty()) {
      const int file = ::open(path.toRawUTF8(), O_RDWR);
      if (file >= 0) {
        void* mapped = ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, file, 0);
        ::close(file);
        if (mapped != MAP_FAILED) bytes_ = static_cast<const uint8_t*>(mapped);
      }
      if (bytes_ == nullptr) say("peaks: cannot map " + path + "; the meters stay at zero");
    }
    if (bytes_ == nullptr) bytes_ = zeros_;
  }
  ~PeakBytes() {
    if (bytes_ != zeros_) ::munmap(const_cast<uint8_t*>(bytes_), 4);
  }
  const uint8_t* bytes() const { return bytes_; }

 private:
  uint8_t zeros_[4] = {};
  const uint8_t* bytes_ = nullptr;
};

class PartsContent : public juce::Component, private juce::ActionListener, private juce::Timer {
 public:
  PartsContent(const uint8_t* peaks, bool tray)
      : design_("design", 1.0, peaks, reportVolume, reportLink), doubled_("double", 2.0, peaks, reportVolume, reportLink) {
    addAndMakeVisible(design_);
    addAndMakeVisible(doubled_);
    setSize(design_.getWidth() + kGap + doubled_.getWidth(), doubled_.getHeight());
    if (tray) {
      trayIcon_.setTooltip("Pellox Panel");
      trayIcon_.addActionListener(this);
      if (trayIcon_.dock(trayIconPicture())) {
        startTimer(50);  // the host gives the icon its place; report it once it has one
      } else {
        say("tray absent: no notification area is running, so the panel keeps its window on the screen");
      }
    }
  }
  ~PartsContent() override { trayIcon_.removeActionListener(this); }

  void resized() override {
    design_.setTopLeftPosition(0, 0);
    doubled_.setTopLeftPosition(design_.getRight() + kGap, 0);
  }
  void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xffd3d3d3)); }

 private:
  static constexpr int kGap = 8;

  static void reportVolume(const juce::String& group, double left, double right) {
    say("volume " + group + " " + juce::String(left) + " " + juce::String(right));
  }
  static void reportLink(const juce::String& group, bool linked) { say((linked ? "linked " : "unlinked ") + group); }

  void timerCallback() override {
    const juce::Rectangle<int> icon = trayIcon_.placeInTray();
    if (icon.isEmpty()) return;
    stopTimer();
    say("tray docked " + boundsText(icon));
    trayIcon_.showBalloon("TALVOR", "Pellox Panel");
    say("balloon " + boundsText(trayIcon_.balloon().getScreenBounds()));
  }

  void actionListenerCallback(const juce::String& message) override { say(message); }

  PartsFace design_;
  PartsFace doubled_;
  ZELSystemTrayIconComponent trayIcon_;
};

class PartsWindow : public juce::DocumentWindow {
 public:
  PartsWindow(const uint8_t* peaks, bool tray)
      : juce::DocumentWindow("pellox-panel-parts", juce::Colour(0xffd3d3d3), juce::DocumentWindow::closeButton,
                             false) {
    // Sized before it reaches the screen, so the window manager never sees another size.
    setUsingNativeTitleBar(true);
    setContentOwned(new PartsContent(peaks, tray), true);
    setTopLeftPosition(0, 0);
    addToDesktop();
    setVisible(true);
  }
  void closeButtonPressed() override { juce::JUCEApplication::quit(); }
};

class PartsApplication : public juce::JUCEApplication {
 public:
  const juce::String getApplicationName() override { return "pellox-panel-parts"; }
  const juce::String getApplicationVersion() override { return "1.0"; }
  bool moreThanOneInstanceAllowed() override { return true; }

  void initialise(const juce::String&) override {
    const juce::StringArray arguments = getCommandLineParameterArray();
    if (arguments.contains("--tray-host")) {
      say(trayHostPresent() ? "tray host present" : "tray host absent");
      quit();
      return;
    }
    const int peaksAt = arguments.indexOf("--peaks");
    peaks_ = std::make_unique<PeakBytes>(peaksAt >= 0 ? arguments[peaksAt + 1] : juce::String());
    window_ = std::make_unique<PartsWindow>(peaks_->bytes(), arguments.contains("--tray"));
    say("ready");
  }
  void shutdown() override {
    window_.reset();
    peaks_.reset();
  }

 private:
  std::unique_ptr<PeakBytes> peaks_;
  std::unique_ptr<PartsWindow> window_;
};

}  // namespace

START_JUCE_APPLICATION(PartsApplication)
