#pragma once
// The panel program: one main window whose content is the mixer component, living in the
// notification area (it hides itself 50 ms after the start, its close button only hides it, the
// tray icon shows it again). The window's position survives restarts in the settings file.
//
// Command lines acted on, whole and in any letter case: "/default" and "/defaults" apply the
// factory defaults and forget the window position; "/TOFRONT" brings the window to the front.
// A second start hands its command line to the running panel (SingleInstance) and ends.

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

#include "panel/app/border_bounds_constrainer.h"
#include "panel/app/main_component.h"

class KernelTransportScope;
class SingleInstance;
class AudioStatusWindow;

enum class PanelCommand { None, Defaults, ToFront };
PanelCommand panelCommandOf(const juce::String& commandLine);

class PelloxOEMPanel : public juce::JUCEApplication, private juce::Timer {
 public:
  // The instance guard the program's entry claimed; the application serves its socket.
  explicit PelloxOEMPanel(SingleInstance* instance);
  ~PelloxOEMPanel() override;

  const juce::String getApplicationName() override { return "Pellox"; }
  const juce::String getApplicationVersion() override { return "1.5.0.0"; }
  // SingleInstance guards the program, per user and machine.
  bool moreThanOneInstanceAllowed() override { return true; }
  void initialise(const juce::String& commandLine) override;
  void shutdown() override;
  void anotherInstanceStarted(const juce::String& commandLine) override;
  void systemRequestedQuit() override { quit(); }

  class MainWindow : public juce::DocumentWindow {
   public:
    explicit MainWindow(const juce::String& title);
    ~MainWindow() override;
    void closeButtonPressed() override;
    void resized() override;
    void moved() override;
    MainComponent* mixer() { return dynamic_cast<MainComponent*>(getContentComponent()); }

   private:
    // Takes `bounds` as the window's accepted place (traced as "window at x y w h").
    void settle(juce::Rectangle<int> bounds);

    std::unique_ptr<BorderBoundsConstrainer> constrainer_;
    // The bounds last accepted: the centre a new size is placed around.
    juce::Rectangle<int> settled_;
    bool constraining_ = false;
  };

 private:
  // Connects to the machine's kernel socket; false (noted once) when no machine runs yet.
  bool connectToMachine();
  // While no machine runs: tries again each second, and lets the mixer look for the device once
  // one does.
  void timerCallback() override;
  // "/default", "/defaults": the factory settings, and no stored window position.
  void resetToDefaults(MainComponent& mixer);
  void openAudioSettings();
  void watchTerminationSignals();

  SingleInstance* instance_;
  std::unique_ptr<KernelTransportScope> transport_;
  std::unique_ptr<MainWindow> mainWindow_;
  std::unique_ptr<AudioStatusWindow> audioSettings_;
  bool notedNoMachine_ = false;
};
