/*
 * Runs PanelSettings against a temporary home, so the settings file lands under .config/PelloxPan
 * inside it. The tests check that the window position survives a new instance, and that a damaged
 * or unreadable file falls back to defaults with notes on standard error. They also check that
 * panelCommandOf accepts only one whole command word in any case.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "panel/app/panel_application.h"
#include "panel/app/panel_settings.h"
#include "panel/testing/juce_test_environment.h"

namespace {

// A home folder of the test's own, so the settings file lands in it.
class PanelSettingsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX and creates the folder. HOME is moved and XDG_CONFIG_HOME removed
  // before any PanelSettings exists, so the path built by settingsFile() follows the temporary
  // folder.
  void SetUp() override {
    char pattern[] = "/tmp/pellox-panel-home-XXXXXX";
    home_ = mkdtemp(pattern);
    // An unset HOME comes back as an empty value rather than unset.
    oldHome_ = getenv("HOME") != nullptr ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(home_);
  }
  std::string settingsFile() const { return home_ + "/.config/PelloxPan/PelloxPan.settings"; }

  std::string home_;
  std::string oldHome_;
};

TEST_F(PanelSettingsTest, TheWindowPositionSurvivesARestartInTheUsersConfigFolder) {
  EXPECT_EQ(PanelSettings::options().getDefaultFile().getFullPathName().toStdString(), settingsFile());
  {
    // Releasing this object at the end of the block writes the file, which the check after the
    // block relies on.
    PanelSettings settings;
    EXPECT_EQ(settings.windowPosition(), "") << "nothing stored on a first start";
    settings.setWindowPosition("100 120 228 314");
  }
  ASSERT_TRUE(std::filesystem::exists(settingsFile()));
  PanelSettings restarted;
  EXPECT_EQ(restarted.windowPosition(), "100 120 228 314");
  // Storing an empty position and saving leaves a new instance reading "".
  restarted.setWindowPosition({});
  EXPECT_TRUE(restarted.save());
  EXPECT_EQ(PanelSettings().windowPosition(), "");
}

TEST_F(PanelSettingsTest, ACorruptOrUnwritableFileGivesTheDefaultsAndNoCrash) {
  std::filesystem::create_directories(home_ + "/.config/PelloxPan");
  // The XML stops partway through an attribute, so it cannot be parsed.
  std::ofstream(settingsFile()) << "<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"WindowPosition\" val";
  {
    PanelSettings settings;
    // Capture starts before the first read because the file is opened on first use, and that is
    // when the note is printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(settings.windowPosition(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be read"), std::string::npos);
    settings.setWindowPosition("1 2 228 314");
    EXPECT_TRUE(settings.save()) << "a new file replaces the damaged one";
  }
  EXPECT_EQ(PanelSettings().windowPosition(), "1 2 228 314");

  // A folder where the file should be: nothing can read or replace it, whoever runs the test.
  std::filesystem::remove(settingsFile());
  // A folder at the file's path can be neither read nor replaced, so both notes must appear.
  std::filesystem::create_directories(settingsFile());
  PanelSettings settings;
  testing::internal::CaptureStderr();
  EXPECT_EQ(settings.windowPosition(), "");
  settings.setWindowPosition("5 6 228 314");
  EXPECT_FALSE(settings.save());
  const std::string notes = testing::internal::GetCapturedStderr();
  EXPECT_NE(notes.find("cannot be read"), std::string::npos) << notes;
  EXPECT_NE(notes.find("cannot be written"), std::string::npos) << notes;
}

TEST(PanelCommandTest, OnlyTheWholeWordsInAnyCaseAreCommands) {
  struct Case {
    const char* commandLine;
    PanelCommand command;
  };
  // Only "/default", "/defaults" and "/tofront" alone, in any case, are commands. A missing slash,
  // a leading space, a trailing word or two commands all give None.
  const Case cases[] = {
      {"/default", PanelCommand::Defaults}, {"/defaults", PanelCommand::Defaults},
      {"/DEFAULTS", PanelCommand::Defaults}, {"/DeFaUlT", PanelCommand::Defaults},
      {"/TOFRONT", PanelCommand::ToFront},   {"/tofront", PanelCommand::ToFront},
      {"", PanelCommand::None},              {"/default /TOFRONT", PanelCommand::None},
      {"/defaults now", PanelCommand::None}, {"default", PanelCommand::None},
      {" /TOFRONT", PanelCommand::None},
  };
  for (const Case& c : cases) EXPECT_EQ(panelCommandOf(c.commandLine), c.command) << '"' << c.commandLine << '"';
}

}  // namespace
