/*
 * Keeps the panel's window position in a per-user XML properties file under the user
 * application-data folder. The file is opened lazily on the first read, write or save. The
 * destructor saves only if the file was ever opened. A file that cannot be read or written is
 * reported on standard error, and the panel carries on.
 */
#include "panel/app/panel_settings.h"

#include <cstdio>

namespace {

void note(const juce::String& text) {
  std::fprintf(stderr, "pellox-panel: %s\n", text.toRawUTF8());
  std::fflush(stderr);
}

}  // namespace

juce::PropertiesFile::Options PanelSettings::options() {
  juce::PropertiesFile::Options options;
  options.applicationName = "PelloxPan";
  options.filenameSuffix = ".settings";
  // A full path: the framework would otherwise put a folder of this name in the home folder.
  options.folderName =
      juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("PelloxPan").getFullPathName();
  options.osxLibrarySubFolder = "Application Support";
  options.commonToAllUsers = false;
  options.ignoreCaseOfKeyNames = false;
  options.doNotSave = false;
  // Changes are also written on their own three seconds after they are made.
  options.millisecondsBeforeSaving = 3000;
  options.storageFormat = juce::PropertiesFile::storeAsXML;
  return options;
}

PanelSettings::PanelSettings() { properties_.setStorageParameters(options()); }

PanelSettings::~PanelSettings() {
  if (opened_) save();
}

// The first call marks the file as opened and reports an invalid file once; later calls only
// return it.
juce::PropertiesFile& PanelSettings::userSettings() {
  juce::PropertiesFile& settings = *properties_.getUserSettings();
  if (!opened_) {
    opened_ = true;
    if (!settings.isValidFile()) {
      note("the settings file " + settings.getFile().getFullPathName() +
           " cannot be read; the panel starts from its defaults and writes a new one");
    }
  }
  return settings;
}

juce::String PanelSettings::windowPosition() { return userSettings().getValue(kWindowPositionKey, {}); }

void PanelSettings::setWindowPosition(const juce::String& state) { userSettings().setValue(kWindowPositionKey, state); }

bool PanelSettings::save() {
  juce::PropertiesFile& settings = userSettings();
  // saveIfNeeded also returns true when nothing has changed, so only a failed write reaches the
  // note.
  if (settings.saveIfNeeded()) return true;
  note("the settings file " + settings.getFile().getFullPathName() + " cannot be written; the window position is not kept");
  return false;
}
