// The wave miniport against a recording USB driver: its description, intersections, format
// check, one stream per pin, power and the channel-configuration property.

#include "wdm/tests/wave_miniport_fixture.h"
#include "wdm/wave/wave_format.h"

namespace {

// Each case starts from 16-bit stereo PCM at 48000 on a device at 48000, which is expected to
// pass, and changes only the fields its name is about.
struct FormatCase {
  const char* name = "";
  uint32_t rate = 48000;
  uint16_t bits = 16;
  uint16_t channels = 2;
  uint16_t tag = WAVE_FORMAT_PCM;
  uint32_t deviceRate = 48000;
  bool extensible = false;
  GUID extensibleSubformat = KSDATAFORMAT_SUBTYPE_PCM;
  uint16_t blockAlign = 0;  // 0: channels * bits / 8
  NTSTATUS expected = STATUS_SUCCESS;
};
// gtest prints a case by its name only.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatCheckTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatCheckTest, AcceptsWhatTheRingsCanCarry) {
  const FormatCase& c = GetParam();
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
  // For example, pcm24_packed gets 2 * 24 / 8 = 6. The twenty_bit case sets 6 itself because 2 *
  // 20 / 8 would give 5.
  const uint16_t blockAlign = c.blockAlign != 0 ? c.blockAlign : static_cast<uint16_t>(c.channels * c.bits / 8);
  GUID subformat = KSDATAFORMAT_SUBTYPE_PCM;
  // Data1 of the PCM subtype is replaced by the tag, so the subtype follows the tag; extensible
  // cases carry WAVE_FORMAT_EXTENSIBLE there.
  subformat.Data1 = c.extensible ? WAVE_FORMAT_EXTENSIBLE : c.tag;
  // Only extensible cases claim the full extensible size. The others claim the plain WAVEFORMATEX
  // size, so the extension fields lie beyond the stated format.
  format.DataFormat = {c.extensible ? ULONG{sizeof format} : ULONG{sizeof(KSDATAFORMAT_WAVEFORMATEX)}, 0, blockAlign, 0,
                       KSDATAFORMAT_TYPE_AUDIO, subformat, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  format.WaveFormatExt.Format = {c.extensible ? WAVE_FORMAT_EXTENSIBLE : c.tag, c.channels, c.rate, c.rate * blockAlign,
                                 blockAlign, c.bits, static_cast<WORD>(c.extensible ? 22 : 0)};
  format.WaveFormatExt.wValidBitsPerSample = c.bits;
  format.WaveFormatExt.SubFormat = c.extensibleSubformat;
  WaveFormatFacts facts;
  // On success, clientBytes must equal the container size: 2, 3 or 4 bytes for 16, 24 or 32 bits.
  // On failure, the facts are not read.
  EXPECT_EQ(CheckWaveFormat(format.DataFormat, c.deviceRate, &facts), c.expected);
  if (c.expected == STATUS_SUCCESS) {
    EXPECT_EQ(facts.clientBytes, c.bits / 8u);
  }
}

// The 0x92 case passes at 44100 on a 48000 device, while other_rate_than_device fails with the
// same rates, so the rate rule depends on the tag.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatCheckTest,
    testing::Values(
        FormatCase{.name = "pcm16"}, FormatCase{.name = "pcm24_packed", .bits = 24},
        FormatCase{.name = "pcm32", .bits = 32},
        FormatCase{.name = "extensible24in32", .bits = 32, .extensible = true},
        FormatCase{.name = "at96000", .rate = 96000, .deviceRate = 96000},
        FormatCase{.name = "other_rate_than_device", .rate = 44100, .expected = STATUS_INVALID_PARAMETER},
        FormatCase{.name = "unsupported_device_rate", .rate = 32000, .deviceRate = 32000,
                   .expected = STATUS_INVALID_PARAMETER},
        FormatCase{.name = "mono_pcm", .channels = 1, .expected = STATUS_INVALID_PARAMETER},
        FormatCase{.name = "eight_bit", .bits = 8, .expected = STATUS_INVALID_PARAMETER},
        // No conversion exists for a 20-bit sample in 3 bytes: it would be noise in the ring.
        FormatCase{.name = "twenty_bit", .bits = 20, .blockAlign = 6, .expected = STATUS_INVALID_PARAMETER},
        FormatCase{.name = "block_align_lies", .blockAlign = 8, .expected = STATUS_INVALID_PARAMETER},
        FormatCase{.name = "extensible_float", .bits = 32, .extensible = true,
                   .extensibleSubformat = {0x3, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}},
                   .expected = STATUS_INVALID_PARAMETER},
        FormatCase{.name = "passthrough_at_other_rate", .rate = 44100, .tag = 0x92},
        FormatCase{.name = "unknown_tag", .tag = 0x55, .expected = STATUS_INVALID_PARAMETER}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The range runs from 8000 Hz up to `rate`. A client at 44100 therefore spans 8000 to 44100 and
// misses a device at 48000.
KSDATARANGE_AUDIO ClientRange(uint32_t rate, uint32_t minBits, uint32_t maxBits, uint32_t channels = 2) {
  return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
           KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
          channels, minBits, maxBits, 8000, rate};
}

using WaveDescriptionTest = WaveMiniportTest;

// The description is fetched again after each change to usb.rate, so the ranges follow the rate
// the device answers. Pin 0 is render and pin 2 is capture.
TEST_F(WaveDescriptionTest, RangesCarryTheDeviceRateAndCaptureIsSixteenBitAt96000) {
  struct Case {
    uint32_t rate;
    ULONG captureMaxBits;
  };
  for (const Case c : {Case{48000, 24}, Case{96000, 16}, Case{44100, 24}}) {
    SCOPED_TRACE(c.rate);
    usb.rate = c.rate;
    PCFILTER_DESCRIPTOR* filter = nullptr;
    ASSERT_EQ(miniport->GetDescription(&filter), STATUS_SUCCESS);
    ASSERT_EQ(filter->PinCount, 4u);
    EXPECT_EQ(filter->NodeCount, 2u);
    EXPECT_EQ(filter->ConnectionCount, 4u);
    const auto& render = *reinterpret_cast<const KSDATARANGE_AUDIO*>(filter->Pins[0].KsPinDescriptor.DataRanges[0]);
    const auto& capture = *reinterpret_cast<const KSDATARANGE_AUDIO*>(filter->Pins[2].KsPinDescriptor.DataRanges[0]);
    EXPECT_EQ(render.MinimumSampleFrequency, c.rate);
    EXPECT_EQ(render.MaximumSampleFrequency, c.rate);
    EXPECT_EQ(render.MinimumBitsPerSample, 16u);
    EXPECT_EQ(render.MaximumBitsPerSample, 24u);
    EXPECT_EQ(capture.MaximumSampleFrequency, c.rate);
    EXPECT_EQ(capture.MaximumBitsPerSample, c.captureMaxBits);
  }
  // The length was asked for during Init; the loop above does not change it.
  EXPECT_EQ(port->dmaLength, 262144u);
}

TEST_F(WaveDescriptionTest, IntersectionGivesStereoExtensibleAtTheDeviceRate) {
  PCFILTER_DESCRIPTOR* filter = nullptr;
  struct Case {
    const char* name;
    uint32_t deviceRate;
    ULONG pin;
    KSDATARANGE_AUDIO client;
    ULONG bufferBytes;
    NTSTATUS status;
    WORD container, valid, blockAlign;
  };
  // 104 bytes is the size of the returned extensible format. A buffer of 0 asks for that size and
  // gets STATUS_BUFFER_OVERFLOW, and 103 is one byte short. A 32-bit container gives a block of 2
  // * 4 = 8 bytes and a 16-bit one gives 4. The last case has its minimum bits above its maximum.
  const Case cases[] = {
      {"up to 24 bits", 48000, 0, ClientRange(48000, 16, 24), 104, STATUS_SUCCESS, 32, 24, 8},
      {"up to 16 bits", 48000, 0, ClientRange(48000, 16, 16), 104, STATUS_SUCCESS, 16, 16, 4},
      {"capture at 96000 has 16 bits only", 96000, 2, ClientRange(96000, 16, 24), 104, STATUS_SUCCESS, 16, 16, 4},
      {"size asked", 48000, 0, ClientRange(48000, 16, 24), 0, STATUS_BUFFER_OVERFLOW, 0, 0, 0},
      {"short buffer", 48000, 0, ClientRange(48000, 16, 24), 103, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
      {"other rate", 48000, 0, ClientRange(44100, 16, 24), 104, STATUS_NO_MATCH, 0, 0, 0},
      {"mono client", 48000, 0, ClientRange(48000, 16, 24, 1), 104, STATUS_NO_MATCH, 0, 0, 0},
      {"beyond 24 bits", 48000, 0, ClientRange(48000, 16, 32), 104, STATUS_NO_MATCH, 0, 0, 0},
      {"eight-bit client", 48000, 0, ClientRange(48000, 8, 16), 104, STATUS_NO_MATCH, 0, 0, 0},
      {"bits that do not overlap ours", 48000, 0, ClientRange(48000, 20, 8), 104, STATUS_NO_MATCH, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usb.rate = c.deviceRate;
    ASSERT_EQ(miniport->GetDescription(&filter), STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    ULONG written = 0;
    KSDATARANGE_AUDIO client = c.client;
    // The pin's own range comes from the description fetched after the rate was set, so a match
    // carries the device's rate.
    EXPECT_EQ(miniport->DataRangeIntersection(c.pin, &client.DataRange, filter->Pins[c.pin].KsPinDescriptor.DataRanges[0],
                                              c.bufferBytes, &result, &written),
              c.status);
    if (c.status == STATUS_BUFFER_OVERFLOW) {
      // Even when only the size is asked for, `written` reports the full 104.
      EXPECT_EQ(written, 104u);
    }
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(written, 104u);
    EXPECT_EQ(result.DataFormat.FormatSize, 104u);
    EXPECT_EQ(result.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(result.WaveFormatExt.Format.nChannels, 2);
    EXPECT_EQ(result.WaveFormatExt.Format.nSamplesPerSec, c.deviceRate);
    EXPECT_EQ(result.WaveFormatExt.Format.wBitsPerSample, c.container);
    EXPECT_EQ(result.WaveFormatExt.wValidBitsPerSample, c.valid);
    EXPECT_EQ(result.WaveFormatExt.Format.nBlockAlign, c.blockAlign);
    // For example, 48000 * 8 gives 384000 bytes per second for the 24-bit case.
    EXPECT_EQ(result.WaveFormatExt.Format.nAvgBytesPerSec, c.deviceRate * c.blockAlign);
    // A mask of 3 is front left plus front right, matching the two channels.
    EXPECT_EQ(result.WaveFormatExt.dwChannelMask, 3u);
    EXPECT_EQ(result.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
  }
}

// While a render stream exists, a second one is refused with STATUS_INSUFFICIENT_RESOURCES.
// lastStream names the accepted stream and is cleared when that stream is released. The capture
// pin still rejects a 44100 format because the device is at 48000.
TEST_F(WaveDescriptionTest, OneStreamPerPinAndTheFormatIsCheckedAtTheDeviceRate) {
  // Empty bytes are enough, because the streams are only created and released, never run.
  FakePortStream portStream({});
  auto format = PcmFormat(48000, 16);
  IMiniportWavePciStream* first = nullptr;
  IMiniportWavePciStream* second = nullptr;
  ASSERT_EQ(NewStream(kWaveRenderPin, format.DataFormat, &portStream, &first), STATUS_SUCCESS);
  EXPECT_EQ(NewStream(kWaveRenderPin, format.DataFormat, &portStream, &second), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(miniport->lastStream(), &Stream(first));
  auto other = PcmFormat(44100, 16);
  EXPECT_EQ(NewStream(kWaveCapturePin, other.DataFormat, &portStream, &second), STATUS_INVALID_PARAMETER);
  ReleaseStream(first);
  EXPECT_EQ(miniport->lastStream(), nullptr);
  ASSERT_EQ(NewStream(kWaveRenderPin, format.DataFormat, &portStream, &second), STATUS_SUCCESS) << "the pin is free again";
  ReleaseStream(second);
}

// An accepted mask stores its count of set bits, so 0x70F stores 7 and 0x63F stores 8. A refused
// mask (0x7 or 0x4) leaves the previous count, so 0x7 after 0x33 keeps 4.
TEST_F(WaveDescriptionTest, ChannelConfigurationTakesOnlyKnownSpeakerMasks) {
  struct Case {
    LONG mask;
    NTSTATUS status;
    ULONG channels;  // stored afterwards
  };
  const Case cases[] = {{0x33, STATUS_SUCCESS, 4}, {0x7, STATUS_INVALID_PARAMETER, 4},  {0x107, STATUS_SUCCESS, 4},
                        {0x3F, STATUS_SUCCESS, 6}, {0x60F, STATUS_SUCCESS, 6},          {0x70F, STATUS_SUCCESS, 7},
                        {0xFF, STATUS_SUCCESS, 8}, {0x63F, STATUS_SUCCESS, 8},          {0x3, STATUS_SUCCESS, 2},
                        {0x4, STATUS_INVALID_PARAMETER, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    KSAUDIO_CHANNEL_CONFIG value{c.mask};
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = static_cast<IMiniport*>(miniport);
    request.Value = &value;
    request.ValueSize = sizeof value;
    EXPECT_EQ(WaveChannelConfigHandler(&request), c.status);
    EXPECT_EQ(miniport->channelCount(), c.channels);
  }
  PCPROPERTY_REQUEST shortRequest{};
  shortRequest.MajorTarget = static_cast<IMiniport*>(miniport);
  LONG value = 0x33;
  shortRequest.Value = &value;
  // A value size of 2 is below the 4-byte LONG, so the request is refused as too small.
  shortRequest.ValueSize = 2;
  EXPECT_EQ(WaveChannelConfigHandler(&shortRequest), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(WaveDescriptionTest, GoingToD3StopsTheDevicesStreamsOnce) {
  // Cleared so that only messages caused by the power changes below are counted.
  usb.sent.clear();
  for (DEVICE_POWER_STATE state : {PowerDeviceD0, PowerDeviceD3, PowerDeviceD3, PowerDeviceD0}) {
    POWER_STATE power;
    power.DeviceState = state;
    miniport->PowerChangeNotify(power);
  }
  // Repeating the current state sends nothing. The first D3 sends one stop, and returning to D0
  // sends nothing, so exactly one message arrives.
  ASSERT_EQ(usb.sent.size(), 1u);
  EXPECT_EQ(usb.sent[0].type, MSG_STOP_CHANNELS);
  // m0 of 4 is outside 0 and 1, so the fake leaves both started flags as they were.
  EXPECT_EQ(usb.sent[0].message.m0, 4);
  EXPECT_EQ(miniport->powerState(), PowerDeviceD0);
}

}  // namespace
