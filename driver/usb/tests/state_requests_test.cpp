// The requests the device state makes through UsbControl, against the virtual device: which
// endpoints take a rate, and the fallback of the streaming alternates.

#include <gtest/gtest.h>

#include <utility>

#include "driver/state/state_views.h"
#include "driver/state/tests/recording_ports.h"
#include "driver/usb/tests/usb_control_fixture.h"

// The device state decides which endpoints take the rate; the requests carry it in 4 bytes.
TEST_F(UsbControlTest, SamplingFrequencyAt96000GoesToCaptureOnlyWith16BitCapture) {
  ASSERT_EQ(control->ReadDescriptors(), STATUS_SUCCESS);
  const std::string playback = "22 01 0100 0003 4 : 00 77 01 00";
  const std::string capture = "22 01 0100 0082 4 : 00 77 01 00";
  for (const auto& [subframes, sent] : {std::pair{SubframeSizes{3, 2}, Requests{playback, capture}},
                                        std::pair{SubframeSizes{3, 3}, Requests{playback}}}) {
    RecordingPorts ports;
    DeviceState state{DeviceStatePorts{*control, ports, ports}};
    state.SetSubframeSizes(subframes);
    bus->clearRequests();
    EXPECT_EQ(state.SendRateToDevice(96000), STATUS_SUCCESS);
    EXPECT_EQ(requests(), sent) << "capture subframe " << subframes.capture;
  }
  EXPECT_EQ(bus->sampleRate(kPlaybackDataEndpoint), 96000u);
  EXPECT_EQ(bus->sampleRate(kCaptureDataEndpoint), 96000u);

  bus->failClassRequests(1);
  EXPECT_EQ(control->SendPlaybackSamplingFrequency(48000), STATUS_DEVICE_DATA_ERROR);
}

struct AlternatesCase {
  unsigned refusals;  // SET_INTERFACE requests the device refuses, from the first
  NTSTATUS status;
  UCHAR captureAlternate;
  UCHAR playbackAlternate;
  SubframeSizes subframes;
};

void PrintTo(const AlternatesCase& c, std::ostream* os) { *os << c.refusals << " refusals"; }

class StreamingAlternates : public UsbControlTest, public ::testing::WithParamInterface<AlternatesCase> {};

// At 48000 Hz the state asks for 24-bit both ways (alternates 2 and 2).
TEST_P(StreamingAlternates, FallBackTo16BitCaptureOnlyWhenBothAreRefused) {
  const AlternatesCase c = GetParam();
  ASSERT_EQ(control->ReadDescriptors(), STATUS_SUCCESS);
  RecordingPorts ports;
  DeviceState state{DeviceStatePorts{*control, ports, ports}};
  ASSERT_EQ(state.ComputeStreamParameters(true), STATUS_SUCCESS);
  bus->failSetInterface(c.refusals);

  EXPECT_EQ(control->SelectStreamingAlternates(EngineStateView(state)), c.status);
  EXPECT_EQ(bus->alternateSetting(kCaptureStreamingInterface), c.captureAlternate);
  EXPECT_EQ(bus->alternateSetting(kPlaybackStreamingInterface), c.playbackAlternate);
  EXPECT_EQ(state.subframeSizes(), c.subframes);
  EXPECT_EQ(state.streamParameters().captureAltSetting, c.subframes.capture == 2 ? 1u : 2u);
  EXPECT_EQ(state.streamParameters().rate, 48000u) << "recomputed without reselecting by rate";
}

INSTANTIATE_TEST_SUITE_P(Refusals, StreamingAlternates,
                         ::testing::Values(AlternatesCase{0, STATUS_SUCCESS, 2, 2, {3, 3}},
                                           AlternatesCase{1, STATUS_SUCCESS, 2, 0, {3, 3}},
                                           AlternatesCase{2, STATUS_SUCCESS, 1, 2, {3, 2}},
                                           AlternatesCase{6, STATUS_UNSUCCESSFUL, 0, 0, {3, 2}}));

