/*
 * Covers the driver's side channels: parsing the fixed 20-byte messages from the control panel,
 * acting on them, receiving them through the named pipe server, answering device-change messages
 * in the listener window, and launching the panel program. Size and rate messages reach the host
 * as reset requests, and only removal of the driver's own interface does the same.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "asio/control_panel.h"
#include "asio/device_listener.h"
#include "asio/pipe_message.h"
#include "asio/pipe_server.h"
#include "asio/tests/asio_fixture.h"
#include "formats/interface_ids.h"
#include "platform/win32/device_notifications.h"
#include "platform/win32/files.h"
#include "platform/win32/system_time.h"
#include "platform/win32/window.h"

namespace {

// Panel messages are fixed at 20 bytes; the text is copied in and the rest stays zero.
std::string panelMessage(const char* text) {
  std::string bytes(20, '\0');
  std::memcpy(bytes.data(), text, std::strlen(text));
  return bytes;
}

TEST(PipeMessageTest, OnlySupportedRatesAndAllowedSizesAreActedOn) {
  struct Case {
    std::string bytes;
    PipeCommand command;
    uint32_t value = 0;
  };
  // Only the rates 44100 and 96000 appear here as accepted; 88200 is ignored. Sizes from 32 to
  // 1024 are allowed, while 48, 16 and 2048 are ignored. An empty number, an unterminated run of
  // digits, an unknown prefix or a 2-byte message are ignored too.
  const Case cases[] = {
      {.bytes = panelMessage("sr96000"), .command = PipeCommand::SampleRate, .value = 96000},
      {.bytes = panelMessage("sr44100"), .command = PipeCommand::SampleRate, .value = 44100},
      {.bytes = panelMessage("sr88200"), .command = PipeCommand::Ignored},
      {.bytes = panelMessage("lc256"), .command = PipeCommand::BufferSize, .value = 256},
      {.bytes = panelMessage("lc1024"), .command = PipeCommand::BufferSize, .value = 1024},
      {.bytes = panelMessage("lc48"), .command = PipeCommand::Ignored},
      {.bytes = panelMessage("lc2048"), .command = PipeCommand::Ignored},
      {.bytes = panelMessage("lc16"), .command = PipeCommand::Ignored},
      {.bytes = panelMessage("lc"), .command = PipeCommand::Ignored},
      {.bytes = "lc99999999999999999999", .command = PipeCommand::Ignored},
      {.bytes = panelMessage("END"), .command = PipeCommand::End},
      {.bytes = panelMessage("xx256"), .command = PipeCommand::Ignored},
      {.bytes = "sr", .command = PipeCommand::Ignored},
  };
  for (const Case& c : cases) {
    const PipeMessage message = parsePipeMessage(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(message.command, c.command) << c.bytes.c_str();
    // Only rate and size commands carry a value, so only those are checked.
    if (c.command != PipeCommand::Ignored && c.command != PipeCommand::End) {
      EXPECT_EQ(message.value, c.value);
    }
  }
}

// A size message stops a running stream, applies the new period on the device, and then tells the
// host of the size change and asks it to reset, in that order.
TEST_F(AsioDriverTest, ASizeMessageStopsTheStreamSetsTheSizeAndAsksTheHostToReset) {
  createInitialised();
  ASIOBufferInfo info{1, 0, {}};
  ASSERT_EQ(object->createBuffers(&info, 1, 128, &callbacks), ASE_OK);
  object->started = true;
  actOnPipeMessage({PipeCommand::BufferSize, 256});
  EXPECT_FALSE(object->started);
  EXPECT_EQ(devices[0]->audio().state.periodFrames(), 256u);
  EXPECT_EQ(host.selectorsSeen(), (std::vector<int32_t>{kAsioBufferSizeChange, kAsioResetRequest}));
}

// A rate message only forwards the rate to the host and asks for a reset; the driver and device
// keep 48000 until the host sets the rate itself.
TEST_F(AsioDriverTest, ARateMessageTellsTheHostWithoutChangingTheDriversRate) {
  createInitialised();
  ASIOBufferInfo info{1, 0, {}};
  ASSERT_EQ(object->createBuffers(&info, 1, 256, &callbacks), ASE_OK);
  actOnPipeMessage({PipeCommand::SampleRate, 96000});
  EXPECT_EQ(host.rateChanges, std::vector<double>{96000});
  EXPECT_EQ(host.selectorsSeen(), std::vector<int32_t>{kAsioResetRequest});
  EXPECT_EQ(object->sampleRate, 48000);
  EXPECT_EQ(devices[0]->audio().state.currentRate(), 48000u);
}

TEST_F(AsioDriverTest, ThePanelsMessagesArriveThroughThePipeAndEndEndsItsThread) {
  createInitialised();
  ASSERT_TRUE(pipeServerRunning()) << "init starts it";
  ASIOBufferInfo info{1, 0, {}};
  ASSERT_EQ(object->createBuffers(&info, 1, 256, &callbacks), ASE_OK);

  // Opens the panel pipe, writes one 20-byte message and closes it, returning false if no pipe
  // instance is open to connect to.
  auto send = [](const char* text) {
    HANDLE pipe = CreateFileA(kPanelPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    const std::string bytes = panelMessage(text);
    DWORD written = 0;
    const BOOL wrote = WriteFile(pipe, bytes.data(), 20, &written, nullptr);
    CloseHandle(pipe);
    return wrote != 0;
  };
  // Between messages the server makes the next instance; a sender that comes in between retries.
  const auto within10s = [](const auto& attempt) {
    for (int i = 0; i < 10000; ++i) {
      if (attempt()) return true;
      Sleep(1);
    }
    return false;
  };
  ASSERT_TRUE(within10s([&] { return send("sr96000"); }));
  // The host's first selector shows the server has acted on the rate message.
  ASSERT_TRUE(within10s([&] { return !host.selectorsSeen().empty(); }));
  EXPECT_EQ(host.rateChanges, std::vector<double>{96000});

  ASSERT_TRUE(within10s([&] { return send("END"); }));
  // END ends the server thread; controlPanel then starts a new one.
  ASSERT_TRUE(within10s([] { return !pipeServerRunning(); }));
  EXPECT_EQ(object->controlPanel(), ASE_OK);
  EXPECT_TRUE(pipeServerRunning()) << "controlPanel starts a new one";
}

// Builds a device-interface broadcast record carrying the given interface class.
DEV_BROADCAST_DEVICEINTERFACE_A removal(const GUID& interfaceClass) {
  DEV_BROADCAST_DEVICEINTERFACE_A broadcast{};
  broadcast.dbcc_size = sizeof broadcast;
  broadcast.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  broadcast.dbcc_classguid = interfaceClass;
  return broadcast;
}

// The listener answers 1 only for records of the driver's own interface class; only a removal of
// that class asks the host to reset, while an arrival does not.
TEST_F(AsioDriverTest, OnlyTheDriversInterfaceRemovalAsksTheHostToReset) {
  createInitialised();
  ASIOBufferInfo info{1, 0, {}};
  ASSERT_EQ(object->createBuffers(&info, 1, 256, &callbacks), ASE_OK);
  DEV_BROADCAST_DEVICEINTERFACE_A other = removal(GUID_PELLOX_ADAPTER_INTERFACE);
  DEV_BROADCAST_DEVICEINTERFACE_A ours = removal(GUID_PELLOX_USBAUDIO_INTERFACE);
  DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_VOLUME, 0};
  struct Case {
    const char* what;
    WPARAM event;
    LPARAM record;
    LRESULT answer;
    size_t resets;
  };
  const Case cases[] = {
      {.what = "another class", .event = DBT_DEVICEREMOVECOMPLETE, .record = reinterpret_cast<LPARAM>(&other), .answer = 0, .resets = 0},
      {.what = "no record", .event = DBT_DEVICEREMOVECOMPLETE, .record = 0, .answer = 0, .resets = 0},
      {.what = "not an interface", .event = DBT_DEVICEREMOVECOMPLETE, .record = reinterpret_cast<LPARAM>(&volume), .answer = 0, .resets = 0},
      {.what = "our arrival", .event = DBT_DEVICEARRIVAL, .record = reinterpret_cast<LPARAM>(&ours), .answer = 1, .resets = 0},
      {.what = "our removal", .event = DBT_DEVICEREMOVECOMPLETE, .record = reinterpret_cast<LPARAM>(&ours), .answer = 1, .resets = 1},
  };
  // init makes the listener window, found here by its class name.
  HWND window = FindWindowExA(nullptr, nullptr, "ZELASIODeviceListener", nullptr);
  ASSERT_NE(window, nullptr) << "init made the window";
  for (const Case& c : cases) {
    host.selectors.clear();
    EXPECT_EQ(deviceListenerProcedure(window, WM_DEVICECHANGE, c.event, c.record), c.answer) << c.what;
    EXPECT_EQ(host.selectorsSeen().size(), c.resets) << c.what;
  }
}

// A script named as the panel program is placed first in PATH and appends its arguments to a log.
// With no panel window open, controlPanel starts it twice, each time with /TOFRONT.
TEST_F(AsioDriverTest, ControlPanelStartsThePanelProgramTwiceWhenItHasNoWindow) {
  char pattern[] = "/tmp/pellox-panel-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string log = folder + "/started.log";
  const std::string script = folder + "/Pellox_USBPan";
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> \"" << log << "\"\n";
  chmod(script.c_str(), 0755);
  const std::string path = getenv("PATH");
  setenv("PATH", (folder + ":" + path).c_str(), 1);

  create();
  EXPECT_EQ(object->controlPanel(), ASE_OK);
  std::string started;
  // Polls the log for up to 5000 tries of 1 ms each until two lines have arrived.
  for (int i = 0; i < 5000 && std::count(started.begin(), started.end(), '\n') < 2; ++i) {
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    started = text.str();
    Sleep(1);
  }
  EXPECT_EQ(started, "/TOFRONT\n/TOFRONT\n");
  setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
