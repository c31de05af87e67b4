#pragma once
// The panel's per-user settings file: "PelloxPan.settings" in the folder "PelloxPan" of the user's
// application-data folder (~/.config on Linux), in the framework's XML properties format, opened
// on first use and written 3 s after a change, on save() and when released (the framework writes
// it through a temporary file that replaces the old one). It holds the main window's position.
//
// A file that cannot be read leaves the defaults in force and one note on standard error; a file
// that cannot be written is noted when a save fails. Neither stops the panel. Message thread.

#include <juce_data_structures/juce_data_structures.h>

class PanelSettings {
 public:
  static constexpr const char* kWindowPositionKey = "WindowPosition";

  static juce::PropertiesFile::Options options();

  PanelSettings();
  ~PanelSettings();

  // The window state string (empty: none stored).
  juce::String windowPosition();
  void setWindowPosition(const juce::String& state);
  // Writes what changed now; false (noted) when the file cannot be written.
  bool save();
  juce::File file() const { return options().getDefaultFile(); }

 private:
  juce::PropertiesFile& userSettings();

  juce::ApplicationProperties properties_;
  bool opened_ = false;
};
