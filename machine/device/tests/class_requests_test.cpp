// Audio class requests: volume and mute per feature unit, sampling frequency per endpoint, and a
// stall for everything the descriptors do not promise.

#include <gtest/gtest.h>

#include "machine/device/tests/device_requests.h"

using namespace device_requests;

namespace {

// Selects the configuration before each test, since class requests stall until then; a failing
// SetUp ends the test.
class ClassRequests : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(configure(device), USBD_STATUS_SUCCESS); }
  VirtualUsbAudioDevice device;
};

}  // namespace

TEST_F(ClassRequests, VolumeF600ForUnit14Channel2ChangesOnlyThatChannel) {
  // The request exactly as the driver sends it.
  ASSERT_EQ(set(device, 0x21, USB_AUDIO_SET_CUR, 0x0202, 0x0E01, {0x00, 0xF6}), USBD_STATUS_SUCCESS);
  // 0xF600 read as int16 is -2560, in steps of 1/256 dB.
  EXPECT_EQ(device.volume(kInputUnit, 2), -2560);  // -10 dB
  EXPECT_EQ(device.volume(kInputUnit, 1), 0);
  EXPECT_EQ(device.volume(kOutputUnit, 2), 0);
  EXPECT_EQ(get(device, 0xA1, USB_AUDIO_GET_CUR, 0x0202, 0x0E01, 2).data, (std::vector<uint8_t>{0x00, 0xF6}));
}

TEST_F(ClassRequests, VolumeRangeIsReportedAndEnforced) {
  // Unit 16, channel 1: the minimum bytes are 0x8100 (-127 dB), the maximum 0x0C00 (+12 dB) and
  // the resolution 0x0001, one 1/256 dB step.
  EXPECT_EQ(get(device, 0xA1, USB_AUDIO_GET_MIN, 0x0201, 0x1001, 2).data, (std::vector<uint8_t>{0x00, 0x81}));
  EXPECT_EQ(get(device, 0xA1, USB_AUDIO_GET_MAX, 0x0201, 0x1001, 2).data, (std::vector<uint8_t>{0x00, 0x0C}));
  EXPECT_EQ(get(device, 0xA1, USB_AUDIO_GET_RES, 0x0201, 0x1001, 2).data, (std::vector<uint8_t>{0x01, 0x00}));
  // Values outside the range succeed and are clamped to the nearest limit rather than refused.
  ASSERT_EQ(setVolume(device, kOutputUnit, 1, 0x7FFF), USBD_STATUS_SUCCESS);
  EXPECT_EQ(device.volume(kOutputUnit, 1), FeatureUnit::kMaxVolume);
  ASSERT_EQ(setVolume(device, kOutputUnit, 1, 0x8001), USBD_STATUS_SUCCESS);
  EXPECT_EQ(device.volume(kOutputUnit, 1), FeatureUnit::kMinVolume);
  ASSERT_EQ(setVolume(device, kOutputUnit, 1, 0x8000), USBD_STATUS_SUCCESS);  // silence is its own value
  EXPECT_EQ(device.volume(kOutputUnit, 1), static_cast<int16_t>(0x8000));
}

TEST_F(ClassRequests, MuteOnTheMasterChannelOfEitherUnit) {
  ASSERT_EQ(setMute(device, kOutputUnit, true), USBD_STATUS_SUCCESS);
  EXPECT_TRUE(device.mute(kOutputUnit));
  EXPECT_FALSE(device.mute(kInputUnit));
  // Control 1 on channel 0 is mute on the master channel, read as one byte.
  EXPECT_EQ(get(device, 0xA1, USB_AUDIO_GET_CUR, 0x0100, 0x1001, 1).data, std::vector<uint8_t>{1});
  ASSERT_EQ(set(device, 0x21, USB_AUDIO_SET_CUR, 0x0100, 0x1001, {0}), USBD_STATUS_SUCCESS);
  EXPECT_FALSE(device.mute(kOutputUnit));
}

TEST_F(ClassRequests, SamplingFrequencyIsKeptPerEndpoint) {
  ASSERT_EQ(setRate(device, kCaptureEndpoint, 44100), USBD_STATUS_SUCCESS);
  EXPECT_EQ(device.sampleRate(kCaptureEndpoint), 44100u);
  // Setting the capture rate leaves the playback endpoint's rate where it started.
  EXPECT_EQ(device.sampleRate(kPlaybackEndpoint), kDeviceStartRate);
  ASSERT_EQ(setRate(device, kPlaybackEndpoint, 96000), USBD_STATUS_SUCCESS);
  EXPECT_EQ(device.sampleRate(kPlaybackEndpoint), 96000u);
  // Three bytes, as the class defines the control.
  ASSERT_EQ(set(device, 0x22, USB_AUDIO_SET_CUR, 0x0100, kCaptureEndpoint, {0x00, 0x77, 0x01}), USBD_STATUS_SUCCESS);
  EXPECT_EQ(device.sampleRate(kCaptureEndpoint), 96000u);
  EXPECT_EQ(get(device, 0xA2, USB_AUDIO_GET_CUR, 0x0100, kPlaybackEndpoint, 3).data, (std::vector<uint8_t>{0x00, 0x77, 0x01}));

  // 88200 is not among the rates the set lists, and 0 is no rate, so both stall, and the check
  // below shows a stalled request leaves the rate alone.
  EXPECT_EQ(setRate(device, kCaptureEndpoint, 88200), USBD_STATUS_STALL_PID);
  EXPECT_EQ(setRate(device, kPlaybackEndpoint, 0), USBD_STATUS_STALL_PID);
  EXPECT_EQ(device.sampleRate(kCaptureEndpoint), 96000u);
}

TEST_F(ClassRequests, AnythingTheDescriptorsDoNotPromiseStalls) {
  struct Case {
    const char* name;
    uint8_t type, request;
    uint16_t value, index;
    std::vector<uint8_t> data;
  };
  // Each case breaks one part of an otherwise valid request: entity, channel, length, control,
  // request code, direction, endpoint or recipient.
  const Case cases[] = {
      {"volume on interface 0", 0x21, USB_AUDIO_SET_CUR, 0x0201, 0x0E00, {0, 0}},
      {"unknown unit", 0x21, USB_AUDIO_SET_CUR, 0x0201, 0x0F01, {0, 0}},
      {"terminal has no controls", 0x21, USB_AUDIO_SET_CUR, 0x0201, 0x0C01, {0, 0}},
      {"volume on the master channel", 0x21, USB_AUDIO_SET_CUR, 0x0200, 0x0E01, {0, 0}},
      {"volume on channel 3", 0x21, USB_AUDIO_SET_CUR, 0x0203, 0x0E01, {0, 0}},
      {"volume with one byte", 0x21, USB_AUDIO_SET_CUR, 0x0201, 0x0E01, {0}},
      {"mute on channel 1", 0x21, USB_AUDIO_SET_CUR, 0x0101, 0x0E01, {1}},
      {"mute with two bytes", 0x21, USB_AUDIO_SET_CUR, 0x0100, 0x0E01, {1, 0}},
      {"bass control", 0x21, USB_AUDIO_SET_CUR, 0x0301, 0x0E01, {0}},
      {"SET_MIN", 0x21, 0x02, 0x0201, 0x0E01, {0, 0}},
      {"SET_CUR in the device-to-host direction", 0xA1, USB_AUDIO_SET_CUR, 0x0201, 0x0E01, {0, 0}},
      {"rate on an endpoint the device lacks", 0x22, USB_AUDIO_SET_CUR, 0x0100, 0x0081, {0x80, 0xBB, 0}},
      {"pitch control", 0x22, USB_AUDIO_SET_CUR, 0x0200, 0x0082, {1}},
      {"rate in two bytes", 0x22, USB_AUDIO_SET_CUR, 0x0100, 0x0082, {0x80, 0xBB}},
      {"rate with a non-zero fourth byte", 0x22, USB_AUDIO_SET_CUR, 0x0100, 0x0082, {0x80, 0xBB, 0, 1}},
      {"class request to the device", 0x20, USB_AUDIO_SET_CUR, 0x0100, 0, {0}},
      {"vendor request", 0x40, 0x01, 0, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = c.data;
    // wLength comes from each case's data size, so a request with too few or too many bytes
    // reaches the device as sent.
    UsbTransferResult r = device.controlTransfer(setup(c.type, c.request, c.value, c.index, static_cast<uint16_t>(data.size())), data.data());
    EXPECT_EQ(r.status, USBD_STATUS_STALL_PID) << c.name;
  }
  // None of the stalled requests may have changed the state of the device.
  EXPECT_EQ(device.volume(kInputUnit, 1), 0);
  EXPECT_FALSE(device.mute(kInputUnit));
  EXPECT_EQ(device.sampleRate(kCaptureEndpoint), kDeviceStartRate);
}

TEST(ClassRequestsUnconfigured, StallUntilTheConfigurationIsSelected) {
  VirtualUsbAudioDevice device;
  EXPECT_EQ(setVolume(device, kInputUnit, 1, 0), USBD_STATUS_STALL_PID);
  // Before SET_CONFIGURATION, feature units and endpoints answer no class request.
  EXPECT_EQ(setRate(device, kCaptureEndpoint, 44100), USBD_STATUS_STALL_PID);
}

TEST_F(ClassRequests, EveryTransferIsLoggedAsItCrossedTheWire) {
  device.clearControlLog();
  setVolume(device, kInputUnit, 2, 0xF600);
  setRate(device, kCaptureEndpoint, 88200);
  // The log keeps the setup packet, the data bytes and the status of each transfer, a stalled one
  // included.
  const std::vector<ControlTransferRecord> log = device.controlLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].setup.bmRequestType, 0x21);
  EXPECT_EQ(log[0].setup.wValue, 0x0202);
  EXPECT_EQ(log[0].setup.wIndex, 0x0E01);
  EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0x00, 0xF6}));
  EXPECT_EQ(log[0].status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(log[1].setup.wIndex, kCaptureEndpoint);
  EXPECT_EQ(log[1].status, USBD_STATUS_STALL_PID);
  // 88200 is 0x015888, logged in the four bytes that crossed the wire.
  EXPECT_EQ(log[1].data, (std::vector<uint8_t>{0x88, 0x58, 0x01, 0x00}));
}
