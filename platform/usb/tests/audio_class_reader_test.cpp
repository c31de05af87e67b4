// The class-specific reader: every count inside its descriptor's bLength or the descriptor is
// Truncated; lying totals accepted; graph walks that end on loops.

#include "platform/usb/audio_class_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/usb/usb_audio.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Views the vector's bytes in place. Readers then take bLength and type from its first two bytes.
const USB_COMMON_DESCRIPTOR* asDescriptor(const Bytes& b) { return reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(b.data()); }

// Descriptors of the audio control interface, each with its bLength first.
Bytes inputTerminal(uint8_t id, uint8_t channels) { return {12, 0x24, 2, id, 0x01, 0x01, 0, channels, 3, 0, 0, 0}; }
// In each helper the first byte equals the size of the vector it returns, so the descriptor is
// whole.
Bytes outputTerminal(uint8_t id, uint8_t source) { return {9, 0x24, 3, id, 0x01, 0x03, 0, source, 0}; }
Bytes featureUnit(uint8_t id, uint8_t source) { return {10, 0x24, 6, id, source, 1, 0x01, 0x02, 0x02, 0}; }
Bytes selectorUnit(uint8_t id, std::vector<uint8_t> sources) {
  // With two sources this gives 8 bytes: five leading bytes, the two sources and one trailing
  // byte.
  Bytes b = {static_cast<uint8_t>(6 + sources.size()), 0x24, 5, id, static_cast<uint8_t>(sources.size())};
  for (uint8_t source : sources) b.push_back(source);
  b.push_back(0);
  return b;
}

// Concatenates descriptors end to end, as they sit in a set read from a device.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The name also picks the readers: an "as_" prefix sends the bytes to the streaming readers.
struct CountCase {
  std::string name;
  Bytes descriptor;
  AudioRead expected;
};

// Makes gtest print the case name on failure instead of the raw bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CountsInsideTheirLength : public testing::TestWithParam<CountCase> {};

// Every reader in turn; the first that knows the descriptor answers.
AudioRead readAny(const Bytes& b, bool streaming) {
  const USB_COMMON_DESCRIPTOR* d = asDescriptor(b);
  // Class-specific endpoint descriptors go to the endpoint reader whatever `streaming` says.
  if (d->bDescriptorType == USB_AUDIO_CS_ENDPOINT) {
    AudioStreamingEndpoint endpoint;
    return readAudioStreamingEndpoint(d, &endpoint);
  }
  if (streaming) {
    AudioStreamingGeneral general;
    AudioRead read = readAudioStreamingGeneral(d, &general);
    // Only NotThisKind moves on to the next reader; Whole or Truncated is the answer.
    if (read != AudioRead::NotThisKind) return read;
    AudioFormatTypeI format;
    return readAudioFormatTypeI(d, &format);
  }
  AudioControlHeader header;
  AudioRead read = readAudioControlHeader(d, &header);
  // The header reader is tried first, then the entity reader, mirroring the streaming branch.
  if (read != AudioRead::NotThisKind) return read;
  AudioEntity entity;
  return readAudioEntity(d, &entity);
}

TEST_P(CountsInsideTheirLength, ReadWholeOrTruncated) {
  const CountCase& c = GetParam();
  // An exact-size copy: a read past bLength shows under the address sanitizer.
  const Bytes exact(c.descriptor);
  // rfind from position 0 is a prefix test.
  const bool streaming = c.name.rfind("as_", 0) == 0;
  EXPECT_EQ(readAny(exact, streaming), c.expected);
}

// Cases are named by the last argument, so each name must be unique and use only letters, digits
// and underscores. "extension" and "extension_whole" hold the same 15 bytes and differ only in
// bLength (14 against 15), so a reader must go by bLength, not by the bytes that happen to follow.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, CountsInsideTheirLength,
    testing::Values(
        CountCase{"header_two_interfaces", {10, 0x24, 1, 0, 1, 0x40, 0, 2, 2, 3}, AudioRead::Whole},
        CountCase{"header_total_lies", {10, 0x24, 1, 0, 1, 0xFF, 0xFF, 2, 2, 3}, AudioRead::Whole},
        CountCase{"header_collection_past_length", {9, 0x24, 1, 0, 1, 0x40, 0, 2, 2}, AudioRead::Truncated},
        CountCase{"input_terminal", inputTerminal(1, 2), AudioRead::Whole},
        CountCase{"input_terminal_short", {11, 0x24, 2, 1, 1, 1, 0, 2, 3, 0, 0}, AudioRead::Truncated},
        CountCase{"output_terminal_short", {8, 0x24, 3, 1, 1, 3, 0, 2}, AudioRead::Truncated},
        CountCase{"feature_unit", featureUnit(16, 10), AudioRead::Whole},
        CountCase{"feature_unit_control_size_0", {10, 0x24, 6, 16, 10, 0, 1, 2, 2, 0}, AudioRead::Truncated},
        CountCase{"feature_unit_controls_past_length", {8, 0x24, 6, 16, 10, 2, 1, 0}, AudioRead::Truncated},
        CountCase{"selector_pins_past_length", {7, 0x24, 5, 20, 4, 1, 2}, AudioRead::Truncated},
        CountCase{"selector", selectorUnit(20, {1, 2}), AudioRead::Whole},
        CountCase{"mixer_pins_past_length", {10, 0x24, 4, 21, 3, 1, 2, 3, 2, 0}, AudioRead::Truncated},
        CountCase{"mixer", {13, 0x24, 4, 21, 2, 1, 2, 2, 3, 0, 0, 0xFF, 0}, AudioRead::Whole},
        CountCase{"processing_controls_past_length", {14, 0x24, 7, 22, 1, 0, 1, 5, 2, 3, 0, 0, 4, 0},
                  AudioRead::Truncated},
        CountCase{"extension", {14, 0x24, 8, 23, 1, 0, 1, 5, 2, 3, 0, 0, 1, 0, 0}, AudioRead::Truncated},
        CountCase{"extension_whole", {15, 0x24, 8, 23, 1, 0, 1, 5, 2, 3, 0, 0, 1, 0, 0}, AudioRead::Whole},
        CountCase{"no_subtype", {2, 0x24}, AudioRead::Truncated},
        CountCase{"unknown_subtype", {3, 0x24, 0x0F}, AudioRead::NotThisKind},
        CountCase{"as_general", {7, 0x24, 1, 13, 1, 1, 0}, AudioRead::Whole},
        CountCase{"as_general_short", {6, 0x24, 1, 13, 1, 1}, AudioRead::Truncated},
        CountCase{"as_format_three_rates", {17, 0x24, 2, 1, 2, 3, 24, 3, 0x44, 0xAC, 0, 0x80, 0xBB, 0, 0, 0x77, 1},
                  AudioRead::Whole},
        CountCase{"as_format_rates_past_length", {14, 0x24, 2, 1, 2, 3, 24, 3, 0x44, 0xAC, 0, 0x80, 0xBB, 0},
                  AudioRead::Truncated},
        CountCase{"as_format_continuous_short", {11, 0x24, 2, 1, 2, 3, 24, 0, 0x44, 0xAC, 0}, AudioRead::Truncated},
        CountCase{"as_format_type_ii", {4, 0x24, 2, 2}, AudioRead::NotThisKind},
        CountCase{"as_endpoint", {7, 0x25, 1, 1, 0, 0, 0}, AudioRead::Whole},
        CountCase{"as_endpoint_short", {4, 0x25, 1, 1}, AudioRead::Truncated}),
    [](const testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// Reads back fields rather than only the Whole or Truncated verdict, using the same three-rate
// format as the parameterised cases.
TEST(AudioClassReader, FieldsOfWholeDescriptors) {
  const Bytes format = {17, 0x24, 2, 1, 2, 3, 24, 3, 0x44, 0xAC, 0, 0x80, 0xBB, 0, 0, 0x77, 1};
  AudioFormatTypeI f{};
  ASSERT_EQ(readAudioFormatTypeI(asDescriptor(format), &f), AudioRead::Whole);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.subframeBytes, 3);
  EXPECT_EQ(f.rate(2), 96000u);
  EXPECT_TRUE(f.supports(44100));
  EXPECT_FALSE(f.supports(32000));

  // Differs from `format` in having 0 where that one has a rate count, and is expected to accept
  // any rate between its bounds: 8000 and 96000 pass, 7999 does not.
  const Bytes continuous = {14, 0x24, 2, 1, 2, 2, 16, 0, 0x40, 0x1F, 0, 0x00, 0x77, 1};
  ASSERT_EQ(readAudioFormatTypeI(asDescriptor(continuous), &f), AudioRead::Whole);
  EXPECT_TRUE(f.supports(8000));
  EXPECT_TRUE(f.supports(96000));
  EXPECT_FALSE(f.supports(7999));

  AudioEntity unit;
  const Bytes fu = featureUnit(16, 10);
  ASSERT_EQ(readAudioEntity(asDescriptor(fu), &unit), AudioRead::Whole);
  EXPECT_EQ(unit.id, 16);
  EXPECT_EQ(unit.controlledChannels, 3);
  EXPECT_EQ(unit.controlsOf(0), USB_AUDIO_FU_CONTROL_MUTE);
  EXPECT_EQ(unit.controlsOf(2), USB_AUDIO_FU_CONTROL_VOLUME);
  // Index 3 equals controlledChannels, and the reader answers 0 for it.
  EXPECT_EQ(unit.controlsOf(3), 0u);
}

TEST(AudioControlGraph, FollowsSourcesAndEndsOnLoops) {
  // 1 (IT, 2 ch) → 14 (FU) → selector 20 (from 14 and 30) → 13 (OT); 30 ↔ 31 feed each other.
  const Bytes body = join({inputTerminal(1, 2), featureUnit(14, 1), selectorUnit(20, {14, 30}), outputTerminal(13, 20),
                           selectorUnit(30, {31}), selectorUnit(31, {30}), featureUnit(40, 41), featureUnit(41, 40),
                           featureUnit(50, 99)});
  // The graph is built over the concatenated body alone, without interface or configuration
  // descriptors around it.
  const AudioControlGraph graph(body.data(), body.size());

  EXPECT_TRUE(graph.feeds(14, 13));
  EXPECT_TRUE(graph.feeds(1, 13));
  EXPECT_FALSE(graph.feeds(13, 14));
  // The walk from 1 never enters 30, and the walks through the 30 and 31 pair must still end.
  EXPECT_FALSE(graph.feeds(1, 30));  // through the loop, which ends
  // 30 reaches itself through 31.
  EXPECT_TRUE(graph.feeds(30, 30));

  UCHAR channels = 0;
  EXPECT_EQ(graph.channelsOf(13, &channels), AudioControlGraph::Cluster::Found);
  EXPECT_EQ(channels, 2);
  // 40 and 41 only feed each other, so no terminal supplies a channel count.
  EXPECT_EQ(graph.channelsOf(40, &channels), AudioControlGraph::Cluster::Loop);
  // 50's source 99 appears nowhere in the body.
  EXPECT_EQ(graph.channelsOf(50, &channels), AudioControlGraph::Cluster::Missing);
}

TEST(AudioClassReader, FindsTheFirstTruncatedDescriptorOfAnAudioInterface) {
  // Interface 0's 3-byte class-specific descriptor would be Truncated if read as audio. The
  // expected failure is on interface 1, so the vendor interface is skipped.
  const Bytes set = join({{9, 2, 0, 0, 2, 1, 0, 0x80, 50},
                          {9, 4, 0, 0, 0, 0xFF, 1, 0, 0},  // vendor: its class-specific bytes are not audio
                          {3, 0x24, 6},
                          {9, 4, 1, 0, 0, 1, 1, 0, 0},
                          {9, 0x24, 1, 0, 1, 9, 0, 1, 2},
                          featureUnit(16, 10),
                          {8, 0x24, 6, 14, 12, 2, 1, 0}});
  InterfaceSpan span;
  ASSERT_TRUE(findInterfaceSpan(set.data(), set.size(), 1, 0, &span));
  // The body counts only the class-specific bytes after interface 1's descriptor: its three
  // descriptors of 9, 10 and 8 bytes.
  EXPECT_EQ(span.bodyLength, 9u + 10 + 8);
  TruncatedAudioDescriptor at{};
  // The last descriptor has the same shape as feature_unit_controls_past_length, so this read must
  // fail on it.
  ASSERT_FALSE(readAllAudioDescriptors(set.data(), set.size(), &at));
  EXPECT_EQ(at.interfaceNumber, 1);
  EXPECT_EQ(at.subtype, USB_AUDIO_AC_FEATURE_UNIT);
  // Without those last 8 bytes every descriptor is whole.
  const Bytes whole(set.begin(), set.end() - 8);
  EXPECT_TRUE(readAllAudioDescriptors(whole.data(), whole.size(), &at));
}

}  // namespace
