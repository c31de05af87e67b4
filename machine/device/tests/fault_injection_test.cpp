// Injected faults behave as asked and only for as long as asked.

#include <gtest/gtest.h>

#include "machine/device/level_meter.h"
#include "machine/device/tests/device_requests.h"
#include "platform/usb/descriptor_walker.h"
#include "platform/usb/interface_collection.h"

using namespace device_requests;

// The header's wTotalLength (bytes 2 and 3, little-endian) claims 5, fewer than the 9-byte header
// itself; a 4096-byte read still returns the whole set, and the validator rejects it with
// STATUS_DEVICE_DATA_ERROR.
TEST(DescriptorFaults, ConfigurationClaimingFiveBytes) {
  VirtualUsbAudioDevice device({.claimedTotalLength = 5});
  Reply header = getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
  ASSERT_EQ(header.status, USBD_STATUS_SUCCESS);
  ASSERT_EQ(header.data.size(), 9u);
  EXPECT_EQ(header.data[2] | header.data[3] << 8, 5);
  std::vector<uint8_t> all = getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 4096).data;
  EXPECT_GT(all.size(), 9u);  // the device still sends what it has
  EXPECT_EQ(validateConfigurationDescriptor(all.data(), all.size()), STATUS_DEVICE_DATA_ERROR);
}

// The extra interface is the fifth default interface and reports 32 endpoints, but appendPipes
// with a limit of 30 returns 30, and its last pointer is Pipes[29], so the first thirty pipes are
// kept in order. Selecting alternate 0 of that interface still succeeds.
TEST(DescriptorFaults, MoreThanThirtyEndpointsKeepOnlyTheFirstThirtyPipes) {
  VirtualUsbAudioDevice device({.extraInterfaceEndpoints = 32});
  std::vector<uint8_t> bytes = getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 4096).data;
  ASSERT_EQ(validateConfigurationDescriptor(bytes.data(), bytes.size()), STATUS_SUCCESS);
  auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes.data());
  USBD_INTERFACE_LIST_ENTRY list[8];
  size_t count = 0;
  ASSERT_EQ(collectDefaultInterfaces(config, list, 8, &count), STATUS_SUCCESS);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(list[4].InterfaceDescriptor->bNumEndpoints, 32);

  // Sized for 32 pipes so fillInterfaceInformation has room for every endpoint; Length tells it
  // that size.
  alignas(USBD_INTERFACE_INFORMATION) uint8_t storage[GET_USBD_INTERFACE_SIZE(32)] = {};
  auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(storage);
  info->Length = sizeof storage;
  info->InterfaceNumber = kExtraInterface;
  ASSERT_EQ(fillInterfaceInformation(config, info), STATUS_SUCCESS);
  const USBD_PIPE_INFORMATION* pipes[30];
  EXPECT_EQ(appendPipes(info, pipes, 0, 30), 30u);
  EXPECT_EQ(pipes[29], &info->Pipes[29]);

  configure(device);
  EXPECT_EQ(setInterface(device, kExtraInterface, 0), USBD_STATUS_SUCCESS);
}

// Two reads lose 3 bytes each: the 18-byte device descriptor comes back as 15, the 9-byte
// configuration header as 6, and the third read is whole. One failing read then stalls and the
// next succeeds.
TEST(DescriptorFaults, ShortAndFailingReadsLastTheirCount) {
  VirtualUsbAudioDevice device;
  device.shortenDescriptorReads(2, 3);
  EXPECT_EQ(getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).data.size(), 15u);
  EXPECT_EQ(getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9).data.size(), 6u);
  EXPECT_EQ(getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).data.size(), 18u);

  device.failDescriptorReads(1);
  EXPECT_EQ(getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).status, USBD_STATUS_SUCCESS);
}

// Both stalls are spent by the volume request and the first rate request, leaving the volume at 0
// and the capture rate at kDeviceStartRate; the repeated rate request succeeds. One failed
// SET_INTERFACE likewise leaves playback at alternate 0.
TEST(RequestFaults, ClassRequestsAndSetInterfaceStallTheirCount) {
  VirtualUsbAudioDevice device;
  configure(device);
  device.failClassRequests(2);
  EXPECT_EQ(setVolume(device, kInputUnit, 1, 0xFF00), USBD_STATUS_STALL_PID);
  EXPECT_EQ(setRate(device, kCaptureEndpoint, 44100), USBD_STATUS_STALL_PID);
  EXPECT_EQ(device.volume(kInputUnit, 1), 0);
  EXPECT_EQ(device.sampleRate(kCaptureEndpoint), kDeviceStartRate);
  EXPECT_EQ(setRate(device, kCaptureEndpoint, 44100), USBD_STATUS_SUCCESS);

  device.failSetInterface(1);
  EXPECT_EQ(setInterface(device, kPlaybackInterface, 2), USBD_STATUS_STALL_PID);
  EXPECT_EQ(device.alternateSetting(kPlaybackInterface), 0);
  EXPECT_EQ(setInterface(device, kPlaybackInterface, 2), USBD_STATUS_SUCCESS);
}

TEST(IsoFaults, PacketErrorsCarryTheirStatusAndNoData) {
  VirtualUsbAudioDevice device;
  startStreaming(device, 48000);
  auto meter = std::make_shared<LevelMeter>();
  device.addSink(meter);
  device.setSource(std::make_shared<ToneSource>(1000.0, -1.0));
  // Counts are per endpoint: two capture packets and one playback packet fail.
  device.failIsoPackets(kCaptureEndpoint, 2, USBD_STATUS_XACT_ERROR);
  device.failIsoPackets(kPlaybackEndpoint, 1, USBD_STATUS_DEV_NOT_RESPONDING);

  uint8_t buffer[400];
  for (int i = 0; i < 2; ++i) {
    UsbTransferResult r = device.isoIn(kCaptureEndpoint, buffer, sizeof buffer);
    EXPECT_EQ(r.status, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(r.length, 0u);
  }
  // The third packet is whole: 48 frames at 48 kHz times 6 bytes per 24-bit stereo frame is 288
  // bytes.
  EXPECT_EQ(device.isoIn(kCaptureEndpoint, buffer, sizeof buffer).length, 288u);

  // 0x700000 is 0.875 of 24-bit full scale, so the good packet's peak clears 0.8, while the failed
  // one only fed 48 frames of silence to the meter.
  const std::vector<uint8_t> loud = playbackPacket(std::vector<int32_t>(48 * kChannels, leftJustify24(0x700000)));
  EXPECT_EQ(device.isoOut(kPlaybackEndpoint, loud.data(), 288), USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(meter->reading().frames, 48u);  // the DAC played silence for the lost packet
  EXPECT_EQ(meter->reading().peak[0], 0.0);
  EXPECT_EQ(device.isoOut(kPlaybackEndpoint, loud.data(), 288), USBD_STATUS_SUCCESS);
  EXPECT_GT(meter->reading().peak[0], 0.8);
}

// 100 bytes hold 16 whole 6-byte frames, 96 bytes, of the packet's 48, so the status is an
// overrun. The playback endpoint is the wrong direction for isoIn, and alternate 0 leaves capture
// with no active format; both answer DEV_NOT_RESPONDING.
TEST(IsoFaults, ACaptureBufferTooSmallOverrunsAndAMissingEndpointDoesNotAnswer) {
  VirtualUsbAudioDevice device;
  startStreaming(device, 48000);
  uint8_t buffer[400];
  UsbTransferResult r = device.isoIn(kCaptureEndpoint, buffer, 100);
  EXPECT_EQ(r.status, USBD_STATUS_DATA_OVERRUN);
  EXPECT_EQ(r.length, 96u);  // the whole frames that fit
  EXPECT_EQ(device.isoIn(kPlaybackEndpoint, buffer, sizeof buffer).status, USBD_STATUS_DEV_NOT_RESPONDING);
  setInterface(device, kCaptureInterface, 0);
  EXPECT_EQ(device.isoIn(kCaptureEndpoint, buffer, sizeof buffer).status, USBD_STATUS_DEV_NOT_RESPONDING);
}

// Streaming was set up, yet after unplug the descriptor read, class request and both isochronous
// directions all return USBD_STATUS_DEVICE_GONE.
TEST(Unplug, EveryTransferFailsWithDeviceGone) {
  VirtualUsbAudioDevice device;
  startStreaming(device, 48000);
  device.unplug();
  EXPECT_FALSE(device.plugged());
  uint8_t buffer[400] = {};
  EXPECT_EQ(getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18).status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(setVolume(device, kOutputUnit, 1, 0), USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(device.isoIn(kCaptureEndpoint, buffer, sizeof buffer).status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(device.isoOut(kPlaybackEndpoint, buffer, 288), USBD_STATUS_DEVICE_GONE);
}
