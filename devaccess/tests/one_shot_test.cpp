/*
 * Drives the one-shot entry points and the device list against in-process devices: a
 * UsbAudioDevice running the driver's own dispatch and a ScriptedDevice on the adapter interface
 * whose answers the test writes. Each test reads the shared RequestLog to check which device was
 * opened, sent which group/command and closed, and in what order, and captured stdout covers the
 * case with no device present.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devaccess/device_list.h"
#include "devaccess/one_shot.h"
#include "devaccess/tests/driver_devices.h"
#include "platform/win32/files.h"

namespace {

using OneShotTest = InProcessWin32Test;

struct Notice {
  uint32_t command;
  uint64_t newRate;
  uint64_t oldRate;
};

TEST_F(OneShotTest, ARateChangeFromTheClientIsBracketedByTheAdaptersNotices) {
  RequestLog log;
  UsbAudioDevice usb("USB", log);
  std::vector<Notice> notices;
  ScriptedDevice adapter("ADAPTER", log, GUID_PELLOX_ADAPTER_INTERFACE, [&](ControlBlock& block) {
    // The test reads the notice's new rate from bufferBytes and its old rate from
    // resultAddressPtr; the end notice leaves the old rate at 0, as checked below.
    notices.push_back({block.command, block.bufferBytes, block.resultAddressPtr});
    return STATUS_SUCCESS;
  });
  DeviceList list;
  ASSERT_EQ(list.ensureDiscovered(), 1);
  list.select(0);
  // Entries made by discovery and selection are left out, so only what the rate change sends is
  // compared.
  const size_t before = log.size();

  EXPECT_TRUE(list.setSampleRateFromClient(48000, 44100));
  // Each notice opens the adapter, sends one command and closes it again, and the rate reaches the
  // USB device between the two notices.
  const std::vector<std::string> expected{
      "ADAPTER open", "ADAPTER 1/15", "ADAPTER cleanup", "ADAPTER close", "USB 2/2",
      "ADAPTER open", "ADAPTER 1/16", "ADAPTER cleanup", "ADAPTER close",
  };
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), expected);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].newRate, 44100u);
  EXPECT_EQ(notices[0].oldRate, 48000u);
  EXPECT_EQ(notices[1].newRate, 44100u);
  EXPECT_EQ(notices[1].oldRate, 0u);
  uint32_t rate = 0;
  ASSERT_TRUE(list.readSampleRate(&rate));
  EXPECT_EQ(rate, 44100u);
  list.closeAll();
}

TEST_F(OneShotTest, NoticesAnswerTheAdaptersWordAndZeroWithoutAnAdapter) {
  RequestLog log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(notifyAdapterRateChangeBegin(48000, 96000), 0u);
  EXPECT_EQ(notifyAdapterRateChangeEnd(96000), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to open device. Error 3\nFailed to open device. Error 3\n");

  ScriptedDevice adapter("ADAPTER", log, GUID_PELLOX_ADAPTER_INTERFACE, [](ControlBlock& block) {
    block.mapRequest = block.command;  // an adapter that answers, to see the word come back
    return STATUS_SUCCESS;
  });
  // The returned value is what the adapter wrote into mapRequest, here its own command number: 15
  // for the begin notice, 16 for the end.
  EXPECT_EQ(notifyAdapterRateChangeBegin(48000, 96000), 15u);
  EXPECT_EQ(notifyAdapterRateChangeEnd(96000), 16u);
  EXPECT_EQ(transport->session().openFiles(), 0u);
}

TEST_F(OneShotTest, TheBufferSizeCommandOpensSendsAndCloses) {
  RequestLog log;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(setBufferSizeOnce(128));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open device. Error 3\n");

  UsbAudioDevice usb("USB", log);
  EXPECT_TRUE(setBufferSizeOnce(128));
  // The request for 16 reaches the device (the log shows a second 3/4) but fails, so 128 stays, as
  // getBufferSize shows below.
  EXPECT_FALSE(setBufferSizeOnce(16));
  EXPECT_EQ(log, (std::vector<std::string>{"USB open", "USB 3/4", "USB cleanup", "USB close", "USB open", "USB 3/4",
                                           "USB cleanup", "USB close"}));
  DeviceList list;
  ASSERT_EQ(list.ensureDiscovered(), 1);
  list.select(0);
  EXPECT_EQ(list.getBufferSize(), 128u);
  list.closeAll();

  HANDLE opened = openInterfaceOnce(GUID_PELLOX_USBAUDIO_INTERFACE);
  ASSERT_NE(opened, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(opened));
  EXPECT_EQ(transport->session().openFiles(), 0u);
}

}  // namespace
