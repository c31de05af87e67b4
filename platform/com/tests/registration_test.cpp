/*
 * Tests Registration's in-memory edits, its round trip through WriteRegistration and
 * ReadRegistration, the reader's line-numbered errors, and how RegistrationFiles chooses files
 * from the environment. Each test works in its own temporary folder, which TearDown removes.
 */
#include "platform/com/registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

constexpr CLSID kDriverClass = {0x2992D59A, 0xA735, 0x4454, {0xBE, 0x43, 0x2E, 0xC1, 0x5C, 0xA1, 0x43, 0xB9}};

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pellox-com-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string file(const char* name) const { return folder_ + "/" + name; }

  std::string folder_;
};

TEST_F(RegistrationTest, WhatIsWrittenReadsBackAndAnInstallReplacesItsEntries) {
  Registration registration;
  registration.addServer(kDriverClass, "/old/Pellox_USBasio.so");
  registration.addAsioDriver({"Pellox USB", kDriverClass, "old"});
  // Adding the same class and driver name a second time keeps only the later entries, as an
  // install over an older one needs; the read-back below expects just the new path and
  // description.
  registration.addServer(kDriverClass, "/lib/Pellox_USBasio.so");
  registration.addAsioDriver({"Pellox USB", kDriverClass, "TALVOR Pellox ASIO DRIVER"});
  std::string error;
  // The sub folder does not exist yet, so the write must create it.
  ASSERT_TRUE(WriteRegistration(file("sub/registration.ini"), registration, &error)) << error;

  Registration read;
  ASSERT_TRUE(ReadRegistration(file("sub/registration.ini"), &read, &error)) << error;
  EXPECT_EQ(read.serverPath(kDriverClass), "/lib/Pellox_USBasio.so");
  ASSERT_EQ(read.asioDrivers.size(), 1u);
  EXPECT_EQ(read.asioDrivers[0].name, "Pellox USB");
  EXPECT_EQ(read.asioDrivers[0].classId, kDriverClass);
  EXPECT_EQ(read.asioDrivers[0].description, "TALVOR Pellox ASIO DRIVER");

  // Removing the driver also drops the server path of its class, so a second removal finds nothing
  // and returns false.
  EXPECT_TRUE(read.removeAsioDriver("Pellox USB"));
  EXPECT_EQ(read.serverPath(kDriverClass), "");
  EXPECT_FALSE(read.removeAsioDriver("Pellox USB"));

  Registration missing;
  // A missing file reads as an empty registration and not as an error, so a first install can
  // start from nothing.
  EXPECT_TRUE(ReadRegistration(file("none.ini"), &missing, &error));
  EXPECT_TRUE(missing.asioDrivers.empty());
}

TEST_F(RegistrationTest, ABrokenLineIsReportedWithItsPlace) {
  struct Case {
    const char* text;
    const char* reported;
  };
  const Case cases[] = {
      {.text = "Path=/x.so\n", .reported = ":1: expected a [section]"},
      {.text = "[HKCU\\Other]\n", .reported = ":1: unknown section"},
      {.text = "# note\n[CLSID\\{nonsense}\\InprocServer32]\nPath=/x.so\n", .reported = ":3: not a class identifier"},
      {.text = "[ASIO\\X]\nCLSID=12\n", .reported = ":2: not a class identifier"},
      {.text = "[ASIO\\X]\nColour=red\n", .reported = ":2: unknown key Colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary ofstream is flushed and closed at the end of this statement, before the reader
    // opens the file.
    std::ofstream(file("broken.ini")) << c.text;
    Registration read;
    std::string error;
    EXPECT_FALSE(ReadRegistration(file("broken.ini"), &read, &error));
    EXPECT_NE(error.find(c.reported), std::string::npos) << error;
  }
}

TEST_F(RegistrationTest, TheUsersRegistrationWinsOverTheSystemsAndTheEnvironmentNamesOneFile) {
  // With the override unset, the user's file under XDG_CONFIG_HOME comes first and the system's
  // second; the earlier file wins.
  unsetenv("PELLOX_COM_REGISTRATION");
  setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
  const std::vector<std::string> files = RegistrationFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], folder_ + "/pellox/registration.ini");
  EXPECT_EQ(files[1], "/etc/pellox/registration.ini");

  // Setting the variable replaces both files with the one it names. That file is also where
  // default writes go.
  setenv("PELLOX_COM_REGISTRATION", file("only.ini").c_str(), 1);
  EXPECT_EQ(RegistrationFiles(), std::vector<std::string>{file("only.ini")});
  EXPECT_EQ(DefaultRegistrationFile(), file("only.ini"));
  // Both variables are cleared so they do not leak into later tests in the same process.
  unsetenv("PELLOX_COM_REGISTRATION");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
