// Devices that are not quite ours: each altered set is refused cleanly at start (one trace line
// naming what does not fit, nothing configured, no interface, no child, nothing left in the pool)
// or, where it still fits, streams as our own does, with no packet past its endpoint's
// wMaxPacketSize.

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "driver/pnp/tests/plugged_device.h"
#include "formats/interface_ids.h"
#include "formats/ring.h"
#include "formats/sample_rates.h"
#include "formats/stream_owner.h"
#include "machine/device/adc_source.h"
#include "machine/device/tests/descriptor_edits.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/usb/usb_audio.h"

namespace {

using descriptor_edits::Bytes;
using descriptor_edits::find;
using descriptor_edits::kAny;

// The class-specific interface descriptor type, used as the type filter of most searches below.
constexpr uint8_t CS = USB_AUDIO_CS_INTERFACE;

// Offsets inside our own descriptors.
constexpr size_t kFormatChannels = 4, kFormatSubframe = 5, kFormatBits = 6, kFormatRateCount = 7, kFormatRates = 8;
// wMaxPacketSize of a standard endpoint descriptor, stored little-endian at bytes 4 and 5.
constexpr size_t kEndpointMaxPacket = 4;

// Offset of the class-specific format-type descriptor of that interface and alternate setting; the
// offsets above are added to it.
size_t format(const Bytes& s, uint8_t interfaceNumber, uint8_t alternate) {
  return find(s, interfaceNumber, alternate, CS, USB_AUDIO_AS_FORMAT_TYPE);
}
size_t endpoint(const Bytes& s, uint8_t interfaceNumber, uint8_t alternate) {
  return find(s, interfaceNumber, alternate, USB_ENDPOINT_DESCRIPTOR_TYPE);
}
// Units and terminals are looked up by their ID in interface 1, alternate setting 0.
size_t unit(const Bytes& s, uint8_t id) { return find(s, 1, 0, CS, USB_AUDIO_AC_FEATURE_UNIT, id); }
size_t terminal(const Bytes& s, uint8_t subtype, uint8_t id) { return find(s, 1, 0, CS, subtype, id); }
// Little-endian, as USB descriptors store it: 576 is 0x0240, written as 0x40 and then 0x02.
void setU16(Bytes& s, size_t at, unsigned value) {
  s[at] = static_cast<uint8_t>(value);
  s[at + 1] = static_cast<uint8_t>(value >> 8);
}

struct LayoutCase {
  const char* name = "";
  // When null, our own set is plugged unchanged.
  std::function<void(Bytes&)> alter = nullptr;
  const char* refusal = nullptr;  // null: the set still fits and streams
};

// Prints only the case's name, so gtest messages about a parameter stay readable.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Keeps what the DAC played: how many frames were the expected pair, and how many were neither
// that nor silence.
class PlayedFrames final : public DacSink {
 public:
  PlayedFrames(int32_t left, int32_t right) : left_(left), right_(right) {}
  // Frames are interleaved left/right pairs. Silent frames count as neither, so the gaps before
  // and between streams never fail a check.
  void consume(const int32_t* frames, size_t count, uint32_t) override {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
      const int32_t l = frames[2 * i], r = frames[2 * i + 1];
      if (l == left_ && r == right_) {
        ++expected_;
      } else if (l != 0 || r != 0) {
        ++other_;
      }
    }
  }
  // Taken under the same mutex that consume holds, so the counts can be read while frames are
  // being played.
  std::pair<size_t, size_t> counts() {
    std::lock_guard lock(mutex_);
    return {expected_, other_};
  }

 private:
  std::mutex mutex_;
  const int32_t left_, right_;
  size_t expected_ = 0, other_ = 0;
};

class DeviceLayoutTest : public PluggedDeviceTest, public testing::WithParamInterface<LayoutCase> {
 protected:
  void ExpectRefused(const std::string& reason) {
    KiDeviceNodeInfo node;
    ASSERT_TRUE(KiQueryDeviceNode(pdo(), &node));
    // A refusal is a failed start: no child device, no interface and no bound adapter.
    EXPECT_EQ(node.state, KiDeviceNodeState::StartFailed);
    EXPECT_TRUE(node.children.empty());
    EXPECT_TRUE(KiListDeviceInterfaces(GUID_PELLOX_USBAUDIO_INTERFACE).empty());
    EXPECT_FALSE(testAdapter.bound);
    // Exactly one refusal line, and it must contain the case's reason.
    ASSERT_EQ(trace->count("DRV device refused: "), 1u);
    EXPECT_TRUE(trace->contains("DRV device refused: " + reason)) << testing::PrintToString(trace->lines());
    // Only its descriptors were read: the device was never configured.
    EXPECT_FALSE(device().configured());
    // Every control transfer the device received was GET_DESCRIPTOR.
    for (const ControlTransferRecord& request : device().controlLog())
      EXPECT_EQ(request.setup.bRequest, USB_REQUEST_GET_DESCRIPTOR);
    // Only the driver's own tags count, set against the snapshot taken just before the plug.
    EXPECT_EQ(DriverBlocks(pool_hooks::leakReport(beforePlug_)), "") << "the refused start left pool blocks";
  }

  // A tone into the device's input reaches the adapter's capture ring; a constant in the adapter's
  // playback ring reaches the DAC exactly, at every rate.
  void ExpectStreams() {
    ASSERT_FALSE(DriverLink().empty());
    ASSERT_TRUE(testAdapter.bound);
    EXPECT_FALSE(trace->contains("DRV device refused"));
    // Each frame of the playback ring holds this pair, so the DAC must play exactly it or silence.
    auto played = std::make_shared<PlayedFrames>(0x12345600, -0x65432100);
    device().addSink(played);
    device().setSource(std::make_shared<ToneSource>(1000.0, -6.0));
    TestAdapterRing capture, playback;
    std::vector<int32_t> constant(2 * TestAdapterRing::kFrames);
    // Fills a whole ring's worth of interleaved frames with the pair.
    for (size_t i = 0; i < constant.size(); i += 2) constant[i] = 0x12345600, constant[i + 1] = -0x65432100;
    Ring::ofKernel(playback.header)->write(constant.data(), TestAdapterRing::kFrames);
    // Notifications are registered and both pairs are started before the device is opened and the
    // rates are changed.
    testAdapter.RegisterNotifications();
    testAdapter.StartPair(DIRECTION_CAPTURE, &capture.header);
    testAdapter.StartPair(DIRECTION_PLAYBACK, &playback.header);
    Open();
    for (uint32_t rate : kSupportedRates) {
      SCOPED_TRACE(rate);
      SetRate(rate);
      // Drained before the measurement, so the capture check sees only samples from this rate.
      capture.Drain();
      const auto before = played->counts();
      Advance(std::chrono::milliseconds(40));
      EXPECT_EQ(device().sampleRate(kPlaybackEndpoint), rate);
      const std::vector<int32_t> captured = capture.Drain();
      EXPECT_TRUE(std::any_of(captured.begin(), captured.end(), [](int32_t s) { return s != 0; }));
      const auto after = played->counts();
      EXPECT_GT(after.first, before.first) << "the constant did not reach the DAC";
      // `other` is cumulative over all rates, so one wrong frame at any earlier rate fails every
      // later rate too.
      EXPECT_EQ(after.second, 0u) << "the DAC played something else";
      // Keep the playback ring from running dry.
      Ring::ofKernel(playback.header)->write(constant.data(), Ring::ofKernel(playback.header)->free());
    }
    // Checked once, for the whole run across every rate.
    EXPECT_EQ(device().oversizedPackets(), 0u);
  }

  void SetRate(uint32_t rate) {
    // Reads the settings, changes only the rate and writes them back, so the other mixer settings
    // stay as they were.
    MixerSettings settings{};
    ControlBlock get = CommandBlock(GROUP_PANEL, panel_command::GetMixerSettings);
    get.userPointer = reinterpret_cast<uint64_t>(&settings);
    ASSERT_EQ(Send(get).status, STATUS_SUCCESS);
    settings.sampleRate = static_cast<int32_t>(rate);
    ControlBlock set = CommandBlock(GROUP_PANEL, panel_command::SetMixerSettings);
    set.userPointer = reinterpret_cast<uint64_t>(&settings);
    ASSERT_EQ(Send(set).status, STATUS_SUCCESS);
  }

  // The report's lines of the driver's own tags ('Px…'); the device's node, its PDO and the
  // loaded driver image stay until the device is unplugged, whatever the driver did.
  static std::string DriverBlocks(const std::string& report) {
    // Keeps each line that starts with 'Px; rfind from position 0 matches only at the start.
    std::istringstream lines(report);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("'Px", 0) == 0) kept += line + "\n";
    return kept;
  }

  // Taken again in the test, just before Plug.
  pool_hooks::Snapshot beforePlug_ = pool_hooks::snapshot();
};

TEST_P(DeviceLayoutTest, IsRefusedCleanlyOrStreams) {
  Bytes configuration = buildDescriptorSet().configuration;
  if (GetParam().alter) GetParam().alter(configuration);
  // Taken after the descriptors are built and altered, so the comparison starts right at the plug.
  beforePlug_ = pool_hooks::snapshot();
  Plug(descriptorSetAround(configuration));
  if (GetParam().refusal != nullptr) {
    ExpectRefused(GetParam().refusal);
  } else {
    ExpectStreams();
  }
}

// The last lambda names each case by its `name` in test output. A case without a refusal must
// still stream, so these cases show which departures from our own set are tolerated.
INSTANTIATE_TEST_SUITE_P(
    AlteredSets, DeviceLayoutTest,
    testing::Values(
        LayoutCase{.name = "our_own_set"},
        LayoutCase{.name = "mono_capture",
                   .alter = [](Bytes& s) { s[format(s, 2, 2) + kFormatChannels] = 1; },
                   .refusal = "interface 2 alternate 2 is 1-channel, not stereo"},
        LayoutCase{.name = "six_channel_playback",
                   .alter = [](Bytes& s) { s[format(s, 3, 2) + kFormatChannels] = 6; },
                   .refusal = "interface 3 alternate 2 is 6-channel, not stereo"},
        LayoutCase{.name = "missing_feature_unit",
                   .alter = [](Bytes& s) { s[unit(s, 14) + 3] = 15; },
                   .refusal = "feature unit 14 is missing"},
        LayoutCase{.name = "no_volume_on_channel_2",
                   .alter = [](Bytes& s) { s[unit(s, 16) + 8] = 0; },
                   .refusal = "feature unit 16 has no volume on channel 2"},
        LayoutCase{.name = "rates_without_48000",
                   .alter = [](Bytes& s) { s[format(s, 3, 2) + kFormatRates + 3] = 0x00, s[format(s, 3, 2) + kFormatRates + 4] = 0x7D; },
                   .refusal = "interface 3 alternate 2 does not take 48000 Hz"},
        LayoutCase{.name = "sixteen_bit_only_playback",
                   .alter =
                       [](Bytes& s) {
                         // Subframe size and bit resolution change together, so the descriptor
                         // stays consistent and only the 2-byte subframe is at fault.
                         s[format(s, 3, 2) + kFormatSubframe] = 2;
                         s[format(s, 3, 2) + kFormatBits] = 16;
                       },
                   .refusal = "interface 3 alternate 2 has 2-byte subframes, not 3"},
        LayoutCase{.name = "endpoint_too_small",
                   .alter = [](Bytes& s) { setU16(s, endpoint(s, 3, 2) + kEndpointMaxPacket, 200); },
                   .refusal = "endpoint 0x03 of interface 3 alternate 2 takes 200-byte packets, the driver needs 576"},
        LayoutCase{.name = "capture_endpoint_too_small",
                   .alter = [](Bytes& s) { setU16(s, endpoint(s, 2, 1) + kEndpointMaxPacket, 380); },
                   .refusal = "endpoint 0x82 of interface 2 alternate 1 takes 380-byte packets, the driver needs 384"},
        LayoutCase{.name = "audio_class_2_protocol",
                   .alter = [](Bytes& s) { s[find(s, 1, 0, USB_INTERFACE_DESCRIPTOR_TYPE) + 7] = 0x20; },
                   .refusal = "interface 1 alternate 0 is Audio Class 2.0, not 1.0"},
        LayoutCase{.name = "counts_past_length",
                   .alter = [](Bytes& s) { s[format(s, 3, 2) + kFormatRateCount] = 4; },
                   .refusal = "class-specific descriptor 0x24 subtype 2 of interface 3 alternate 2 runs past its length"},
        LayoutCase{.name = "unit_graph_loop",
                   .alter = [](Bytes& s) { s[unit(s, 14) + 4] = 13; },
                   .refusal = "the unit graph loops upstream of unit 14"},
        LayoutCase{.name = "units_on_the_wrong_paths",
                   .alter =
                       [](Bytes& s) {
                         // bSourceID of an output terminal is at byte 7. Terminal 13 is now fed by
                         // unit 16 and terminal 18 by unit 14, so each feature unit sits on the
                         // other terminal's path.
                         s[terminal(s, USB_AUDIO_AC_OUTPUT_TERMINAL, 13) + 7] = 16;
                         s[terminal(s, USB_AUDIO_AC_OUTPUT_TERMINAL, 18) + 7] = 14;
                       },
                   .refusal = "the terminal 13 of interface 2 alternate 2 is not on the path of feature unit 14"},
        LayoutCase{.name = "no_rate_control",
                   .alter = [](Bytes& s) { s[find(s, 2, 2, USB_AUDIO_CS_ENDPOINT) + 3] = 0; },
                   .refusal = "endpoint 0x82 of interface 2 alternate 2 takes no sampling frequency"},
        LayoutCase{.name = "no_streaming_interfaces",
                   .alter =
                       [](Bytes& s) {
                         // With both streaming interfaces removed, the refusal names interface 2.
                         descriptor_edits::removeInterface(s, 3);
                         descriptor_edits::removeInterface(s, 2);
                       },
                   .refusal = "interface 2 has no idle alternate setting 0 without endpoints"},
        LayoutCase{.name = "control_header_total_lies",
                   .alter = [](Bytes& s) { setU16(s, find(s, 1, 0, CS, USB_AUDIO_AC_HEADER) + 5, 0xFFFF); }},
        LayoutCase{.name = "packets_exactly_as_large_as_needed",
                   .alter =
                       [](Bytes& s) {
                         // The refusals above show the driver needs 576 bytes on endpoint 0x03 and
                         // 384 on endpoint 0x82 in alternate 1, so exactly those sizes must be
                         // accepted.
                         setU16(s, endpoint(s, 3, 2) + kEndpointMaxPacket, 576);
                         setU16(s, endpoint(s, 2, 2) + kEndpointMaxPacket, 288);
                         setU16(s, endpoint(s, 2, 1) + kEndpointMaxPacket, 384);
                       }},
        LayoutCase{.name = "continuous_playback_rates",
                   .alter =
                       [](Bytes& s) {
                         // Keeps the 8-byte head of the format descriptor, up to bSamFreqType. A
                         // type of 0 means a continuous range of two 3-byte rates follows, so
                         // bLength becomes 8 + 6 = 14.
                         const size_t at = format(s, 3, 2);
                         Bytes range(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + 8));
                         range[0] = 14;
                         range[kFormatRateCount] = 0;
                         // Three little-endian bytes per rate: 0x001F40 is 8000 and 0x017700 is
                         // 96000.
                         range.insert(range.end(), {0x40, 0x1F, 0x00, 0x00, 0x77, 0x01});  // 8000 … 96000 Hz
                         descriptor_edits::replace(s, at, range);
                       }}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

}  // namespace
