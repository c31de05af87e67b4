/*
 * Checks how the panel program's path is chosen: a program installed in the module's folder is
 * used only when it exists and can be executed, and in every other case, including an empty
 * folder, the bare program name is returned.
 */
#include "asio/control_panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(ControlPanelProgramTest, ThePanelBesideTheModuleIsPreferredToTheOneInPath) {
  char pattern[] = "/tmp/pellox-installed-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  EXPECT_EQ(panelProgramIn(folder), "Pellox_USBPan.exe") << "nothing installed there";
  const std::string installed = folder + "/pellox-panel";
  std::ofstream(installed) << "#!/bin/sh\n";
  chmod(installed.c_str(), 0644);
  EXPECT_EQ(panelProgramIn(folder), "Pellox_USBPan.exe") << "a file that cannot run";
  chmod(installed.c_str(), 0755);
  EXPECT_EQ(panelProgramIn(folder), installed);
  EXPECT_EQ(panelProgramIn(""), "Pellox_USBPan.exe");
  std::filesystem::remove_all(folder);
}

}  // namespace
