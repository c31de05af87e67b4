// The loaded adapter on the USB driver's child, with the virtual device, on virtual time: its
// subdevices and their names, the rate-change bracket through its control interface (also as the
// device access library sends it), audio through its wave filter opened as a kernel client opens
// it, and the device leaving.

#include <algorithm>
#include <mutex>

#include "driver/pnp/tests/plugged_device.h"
#include "formats/interface_ids.h"
#include "formats/sample_rates.h"
#include "machine/device/adc_source.h"
#include "machine/device/loopback_cable.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/file_io.h"
#include "platform/kernel/power_manager.h"
#include "platform/portcls/ks_client.h"
#include "platform/portcls/portcls.h"
#include "wdm/adapter/subdevice_names.h"
#include "wdm/tests/client_rate_change.h"

namespace {

// Everything the DAC played, kept in memory reserved up front (the frame path must not allocate).
class DacRecording final : public DacSink {
 public:
  // Reserves 400000 stereo frames, so consume never grows the vector and the frame path never
  // allocates.
  DacRecording() { frames_.reserve(2 * 400000); }
  void consume(const int32_t* frames, size_t count, uint32_t) override {
    std::lock_guard lock(mutex_);
    // Room is counted in frames; whatever would pass the capacity is dropped, so a recording
    // longer than the reservation is cut short instead of reallocated.
    const size_t room = (frames_.capacity() - frames_.size()) / 2;
    frames_.insert(frames_.end(), frames, frames + 2 * std::min(count, room));
  }
  std::vector<int32_t> Take() {
    std::lock_guard lock(mutex_);
    // Copies under the lock and then clears; clear keeps the capacity, so the reservation serves
    // the next recording too.
    std::vector<int32_t> taken(frames_);
    frames_.clear();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> frames_;
};

// One pin of the wave filter with its buffers, as a kernel client (the system audio engine) uses
// it.
struct WavePin {
  // Completion callback for each submitted header: every completion is counted, but only a
  // successful one adds its DataUsed to bytesDone.
  static void Done(NTSTATUS status, KSSTREAM_HEADER* header, void* context) {
    auto* pin = static_cast<WavePin*>(context);
    if (status == STATUS_SUCCESS) pin->bytesDone += header->DataUsed;
    ++pin->completed;
  }

  NTSTATUS Open(const std::string& link, ULONG pinId, const KSDATAFORMAT& format) {
    // The pin is made only when the filter opened; on failure either handle may stay null, which
    // Close tolerates.
    NTSTATUS status = KsOpenFilter(link, &filter);
    if (NT_SUCCESS(status)) status = KsCreatePin(filter, pinId, format, &pin);
    return status;
  }
  // Queues `buffers` of `bytes` each: filled with `data` for render, to be filled for capture.
  void Queue(bool render, size_t buffers, size_t bytes, const std::vector<uint8_t>& data = {}) {
    // Storage and headers are indexed from zero, so each pin is queued once; for render, data must
    // hold at least buffers times bytes bytes, and buffer i takes the i-th slice.
    for (size_t i = 0; i < buffers; ++i) {
      storage.emplace_back(bytes);
      if (render) std::copy(data.begin() + i * bytes, data.begin() + (i + 1) * bytes, storage.back().begin());
    }
    headers.resize(buffers);
    for (size_t i = 0; i < buffers; ++i) {
      // FrameExtent is the whole buffer; DataUsed is the whole buffer for render and zero for
      // capture, whose completed header reports what was recorded.
      headers[i] = KSSTREAM_HEADER{sizeof(KSSTREAM_HEADER), 0, 0, 0, static_cast<ULONG>(bytes),
                                   render ? static_cast<ULONG>(bytes) : 0, storage[i].data(), 0, 0};
      // Each submission must be left pending and complete later through Done, with this pin as
      // context.
      EXPECT_EQ(KsSubmitStreamBuffer(pin, render, &headers[i], Done, this, nullptr), STATUS_PENDING);
    }
  }
  uint64_t Position() {
    KSAUDIO_POSITION position{};
    ULONG written = 0;
    // The audio position property; its play offset is what the tests compare.
    EXPECT_EQ(KsGetProperty(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, &position, sizeof position, &written),
              STATUS_SUCCESS);
    return position.PlayOffset;
  }
  void Close() {
    if (pin != nullptr) KsCloseFile(pin);
    if (filter != nullptr) KsCloseFile(filter);
    pin = filter = nullptr;
  }

  PFILE_OBJECT filter = nullptr;
  PFILE_OBJECT pin = nullptr;
  std::vector<std::vector<uint8_t>> storage;
  std::vector<KSSTREAM_HEADER> headers;
  size_t completed = 0;
  uint64_t bytesDone = 0;
};

// 16-bit stereo PCM at the given rate: four bytes a frame, so 48000 Hz carries 192000 bytes a
// second.
KSDATAFORMAT_WAVEFORMATEX Pcm16(uint32_t rate) {
  KSDATAFORMAT_WAVEFORMATEX format{};
  format.DataFormat = {sizeof format, 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
  return format;
}

class AdapterDeviceTest : public PluggedDeviceTest {
 protected:
  AdapterDeviceTest() { adapterPackage = {u"Pellox_USBWDM", {u"TALVOR\\Pellox_01"}, PELLOX_USBWDM_PATH, nullptr}; }

  // The registered subdevices, by name.
  static std::vector<std::u16string> Subdevices() {
    std::vector<std::u16string> names;
    for (const PcSubdeviceInfo& info : KiListPortClassSubdevices()) names.push_back(info.name);
    // Sorted so the comparison with NamesAt does not depend on registration order.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Topology first, then wave, because "ZEL_Mixer" sorts before "ZEL_Wave", matching the sorted
  // list.
  static std::vector<std::u16string> NamesAt(uint32_t rate) { return {TopologySubdeviceName(rate), WaveSubdeviceName(rate)}; }

  // The enabled interface of `category` whose reference string is `name`; empty when none.
  static std::string LinkOf(const GUID& category, const std::u16string& name) {
    // Each UTF-16 unit is narrowed to one char, which keeps the ASCII names used here intact; a
    // link matches when it ends in a backslash followed by the name.
    const std::string suffix = "\\" + std::string(name.begin(), name.end());
    for (const std::string& link : KiListDeviceInterfaces(category)) {
      if (link.ends_with(suffix)) return link;
    }
    return {};
  }
  static std::string ControlLink() {
    const std::vector<std::string> links = KiListDeviceInterfaces(GUID_PELLOX_ADAPTER_INTERFACE);
    // Empty unless exactly one control interface is enabled, so a second registration makes every
    // request through Control fail to open.
    return links.size() == 1 ? links[0] : std::string();
  }

  // One request on the control interface, opened and closed by the client; `bytes` of the block.
  NTSTATUS Control(uint32_t command, uint32_t rate, ULONG bytes = sizeof(ControlBlock),
                   ULONG code = IOCTL_ADAPTER_COMMAND) {
    // Opened in the client's process, as a user-mode caller opens it; each call opens and closes
    // its own handle.
    CurrentProcessScope inClient{client};
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = KiOpenDeviceInterfaceFile(ControlLink(), &file);
    if (!NT_SUCCESS(status)) return status;
    ControlBlock block = CommandBlock(GROUP_GENERAL, command);
    // The rate travels in the block's bufferBytes field; one buffer of `bytes` serves as input and
    // output, so a smaller `bytes` sends a truncated block.
    block.bufferBytes = rate;
    IO_STATUS_BLOCK ioStatus{};
    status = KiDeviceIoControlFile(file, code, &block, bytes, &block, bytes, &ioStatus);
    // No request returns data, whatever its outcome.
    EXPECT_EQ(ioStatus.Information, 0u);
    KiCloseFile(file);
    return status;
  }

  void ChangeRate(uint32_t from, uint32_t to) { ChangeRateAsClient(client, from, to); }
};

TEST_F(AdapterDeviceTest, StartRegistersTheSubdevicesOfTheDeviceRateAndTheControlInterface) {
  Plug();
  EXPECT_EQ(Subdevices(), NamesAt(48000));
  const std::vector<PcConnectionInfo> connections = KiListPortClassConnections();
  // The wave filter's pin 1 feeds the topology filter's pin 0, and a second connection joins pin 3
  // of the one to pin 3 of the other.
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].fromName, u"ZEL_Wave1_48");
  EXPECT_EQ(connections[0].fromPin, 1u);
  EXPECT_EQ(connections[0].toName, u"ZEL_Mixer1_48");
  EXPECT_EQ(connections[0].toPin, 0u);
  EXPECT_EQ(connections[1].fromPin, 3u);
  EXPECT_EQ(connections[1].toPin, 3u);
  EXPECT_FALSE(ControlLink().empty());
  // The one wave subdevice is registered under both the render and the capture category.
  EXPECT_FALSE(LinkOf(KSCATEGORY_RENDER, u"ZEL_Wave1_48").empty());
  EXPECT_FALSE(LinkOf(KSCATEGORY_CAPTURE, u"ZEL_Wave1_48").empty());
  EXPECT_FALSE(LinkOf(KSCATEGORY_TOPOLOGY, u"ZEL_Mixer1_48").empty());
  EXPECT_TRUE(trace->contains("TALVOR"));
}

// Each step is one request on the control interface; the names registered after it.
TEST_F(AdapterDeviceTest, TheBracketTakesTheSubdevicesDownAndBuildsThemAgain) {
  Plug();
  struct Step {
    const char* what;
    uint32_t command;
    uint32_t rate;
    ULONG bytes = sizeof(ControlBlock);
    std::vector<std::u16string> after;
  };
  // Commands 15 and 16 are the begin and the end of the bracket, as the step descriptions say; the
  // end's rate, when supported, is the rate the subdevices are rebuilt at.
  const Step steps[] = {
      {.what = "an end without a begin changes nothing", .command = 16, .rate = 96000, .after = NamesAt(48000)},
      {.what = "a begin toward an unsupported rate does nothing", .command = 15, .rate = 32000, .after = NamesAt(48000)},
      {.what = "a begin too short to carry its rate is no notice", .command = 15, .rate = 96000, .bytes = 70,
       .after = NamesAt(48000)},
      {.what = "another command does nothing", .command = 14, .rate = 96000, .after = NamesAt(48000)},
      {.what = "a begin takes them down", .command = 15, .rate = 96000, .after = {}},
      {.what = "a second begin does nothing", .command = 15, .rate = 44100, .after = {}},
      {.what = "the end builds them at the new rate", .command = 16, .rate = 96000, .after = NamesAt(96000)},
      {.what = "a begin again", .command = 15, .rate = 44100, .after = {}},
      {.what = "an end at an unsupported rate rebuilds the previous one", .command = 16, .rate = 32000,
       .after = NamesAt(96000)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Every request succeeds even when it is ignored, so only the names and connections show its
    // effect.
    EXPECT_EQ(Control(step.command, step.rate, step.bytes), STATUS_SUCCESS);
    EXPECT_EQ(Subdevices(), step.after);
    // Two connections whenever the subdevices exist, none while the bracket holds them down.
    EXPECT_EQ(KiListPortClassConnections().size(), step.after.empty() ? 0u : 2u);
  }
  // After the last step the subdevices are up at 96000 Hz, and a request with another control code
  // leaves them there.
  EXPECT_EQ(Control(15, 48000, sizeof(ControlBlock), IOCTL_USBAUDIO_COMMAND), STATUS_INVALID_DEVICE_REQUEST)
      << "another control code is the port class library's";
  EXPECT_EQ(Subdevices(), NamesAt(96000));
}

TEST_F(AdapterDeviceTest, TheControlInterfaceIsNotAFilterOfTheLibrary) {
  Plug();
  PFILE_OBJECT control = nullptr;
  PFILE_OBJECT filter = nullptr;
  {
    CurrentProcessScope inClient{client};
    ASSERT_EQ(KiOpenDeviceInterfaceFile(ControlLink(), &control), STATUS_SUCCESS);
  }
  ASSERT_EQ(KsOpenFilter(LinkOf(KSCATEGORY_AUDIO, u"ZEL_Wave1_48"), &filter), STATUS_SUCCESS);
  const std::vector<PcSubdeviceInfo> subdevices = KiListPortClassSubdevices();
  ULONG filters = 0;
  // openFilters counts only opens that the library handled, so the control interface's open,
  // served by the adapter, adds nothing.
  for (const PcSubdeviceInfo& info : subdevices) filters += info.openFilters;
  EXPECT_EQ(filters, 1u) << "only the wave filter's open went through the library";
  KsCloseFile(filter);
  {
    CurrentProcessScope inClient{client};
    KiCloseFile(control);
  }
}

// The adapter lets go of the USB driver's interface when asked whether it may go, so an orderly
// removal goes through; while a filter is open the library refuses and the adapter holds on.
TEST_F(AdapterDeviceTest, SafeRemovalGoesThroughOnlyWithoutOpenFilters) {
  Plug();
  PFILE_OBJECT filter = nullptr;
  ASSERT_EQ(KsOpenFilter(LinkOf(KSCATEGORY_AUDIO, u"ZEL_Wave1_48"), &filter), STATUS_SUCCESS);
  // Refused while the filter is open, and the subdevices stay registered.
  EXPECT_NE(SafelyRemove(), STATUS_SUCCESS);
  EXPECT_EQ(Subdevices(), NamesAt(48000));
  KsCloseFile(filter);
  // With no filter open the query succeeds and the removal completes, emptying the subdevice list.
  EXPECT_EQ(SafelyRemove(), STATUS_SUCCESS);
  FinishRemoval();
  EXPECT_TRUE(Subdevices().empty());
}

// A stereo 16-bit ramp with no zero sample at the lengths used here: left is 1 + 3i and right is
// -(1 + 5i), so frame 0 is 01 00 FF FF, and left first wraps to zero only at frame 21845.
std::vector<uint8_t> Ramp(size_t frames) {
  std::vector<uint8_t> bytes(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    const auto left = static_cast<uint16_t>(1 + 3 * i);
    const auto right = static_cast<uint16_t>(-static_cast<int32_t>(1 + 5 * i));
    bytes[4 * i] = static_cast<uint8_t>(left);
    bytes[4 * i + 1] = static_cast<uint8_t>(left >> 8);
    bytes[4 * i + 2] = static_cast<uint8_t>(right);
    bytes[4 * i + 3] = static_cast<uint8_t>(right >> 8);
  }
  return bytes;
}

// The DAC frames from the first that is not silence, as 16-bit pairs.
std::vector<uint8_t> FromFirstSound(const std::vector<int32_t>& dac) {
  size_t first = 0;
  while (first < dac.size() && dac[first] == 0 && dac[first + 1] == 0) first += 2;
  std::vector<uint8_t> bytes;
  for (size_t i = first; i < dac.size(); ++i) {
    // The top 16 bits of each 32-bit DAC sample, little-endian: 0x00010000 gives bytes 01 00,
    // frame 0's left sample.
    const auto top = static_cast<uint16_t>(static_cast<uint32_t>(dac[i]) >> 16);
    bytes.push_back(static_cast<uint8_t>(top));
    bytes.push_back(static_cast<uint8_t>(top >> 8));
  }
  return bytes;
}

TEST_F(AdapterDeviceTest, SixteenBitRenderReachesTheDacExactlyAtEveryRate) {
  Plug();
  auto dac = std::make_shared<DacRecording>();
  device().addSink(dac);
  uint32_t rate = 48000;
  // Each supported rate in turn, changed from the previous one; a step at the current rate makes
  // no change.
  for (uint32_t next : kSupportedRates) {
    SCOPED_TRACE(next);
    if (next != rate) ChangeRate(rate, next);
    rate = next;
    ASSERT_EQ(Subdevices(), NamesAt(rate));
    // Whole blocks: the ring takes a client's audio a block (256 frames) at a time.
    const size_t bufferFrames = 1024;
    // Ten buffers of 1024 frames, four whole blocks each: 10240 frames, about 213 ms at 48000 Hz,
    // inside the 400 ms advanced below.
    const std::vector<uint8_t> ramp = Ramp(10 * bufferFrames);
    WavePin render;
    const auto format = Pcm16(rate);
    ASSERT_EQ(render.Open(LinkOf(KSCATEGORY_RENDER, WaveSubdeviceName(rate)), 0, format.DataFormat), STATUS_SUCCESS);
    render.Queue(true, 10, bufferFrames * 4, ramp);
    // Discards whatever the DAC played before this pin runs.
    dac->Take();
    ASSERT_EQ(KsSetPinState(render.pin, KSSTATE_RUN), STATUS_SUCCESS);
    Advance(std::chrono::milliseconds(100));
    // After 100 ms the position has moved, and by the end it has not gone back.
    const uint64_t midway = render.Position();
    EXPECT_GT(midway, 0u);
    Advance(std::chrono::milliseconds(300));
    EXPECT_EQ(render.completed, 10u);
    EXPECT_EQ(render.bytesDone, ramp.size());
    EXPECT_GE(render.Position(), midway);
    ASSERT_EQ(KsSetPinState(render.pin, KSSTATE_STOP), STATUS_SUCCESS);
    render.Close();
    std::vector<uint8_t> played = FromFirstSound(dac->Take());
    ASSERT_GE(played.size(), ramp.size());
    // Compared over the ramp's length only; whatever the DAC played after the stream is cut off.
    played.resize(ramp.size());
    const auto mismatch = std::mismatch(played.begin(), played.end(), ramp.begin());
    EXPECT_TRUE(mismatch.first == played.end())
        << "the DAC's top 16 bits differ from the stream from byte " << (mismatch.first - played.begin());
  }
}

TEST_F(AdapterDeviceTest, ACaptureStreamRecordsTheInputTone) {
  Plug();
  device().setSource(std::make_shared<ToneSource>(1000.0, -6.0));
  WavePin capture;
  const auto format = Pcm16(48000);
  ASSERT_EQ(capture.Open(LinkOf(KSCATEGORY_CAPTURE, u"ZEL_Wave1_48"), 2, format.DataFormat), STATUS_SUCCESS);
  // Eight buffers of 4800 frames, 100 ms each at 48000 Hz; after 300 ms at least two have
  // completed.
  capture.Queue(false, 8, 4800 * 4);
  ASSERT_EQ(KsSetPinState(capture.pin, KSSTATE_RUN), STATUS_SUCCESS);
  Advance(std::chrono::milliseconds(300));
  EXPECT_GE(capture.completed, 2u);
  EXPECT_GE(capture.Position(), capture.bytesDone) << "the position counts what was recorded";
  int16_t peak = 0;
  size_t crossings = 0;
  const auto& first = capture.storage[1];  // the first buffer may begin before the tone reaches the ring
  // Steps one frame at a time over the left channel, tracking the largest magnitude and counting
  // sign changes between neighbouring samples.
  for (size_t i = 0; i + 4 < first.size(); i += 4) {
    const auto sample = static_cast<int16_t>(first[i] | first[i + 1] << 8);
    const auto next = static_cast<int16_t>(first[i + 4] | first[i + 5] << 8);
    peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(sample)));
    if ((sample < 0) != (next < 0)) ++crossings;
  }
  // -6 dBFS is about half of full scale, near 16400, so 8000 leaves a wide margin.
  EXPECT_GT(peak, 8000) << "a -6 dBFS tone";
  // A 1000 Hz tone crosses zero twice a cycle: 200 crossings in the buffer's 100 ms, within four.
  EXPECT_NEAR(static_cast<double>(crossings), 2.0 * 1000 * 0.1, 4.0) << "1 kHz over 100 ms";
  ASSERT_EQ(KsSetPinState(capture.pin, KSSTATE_STOP), STATUS_SUCCESS);
  capture.Close();
}

// Both pins at once, the device's output wired to its input: the capture stream records exactly
// what the render stream played.
TEST_F(AdapterDeviceTest, WhatOnePinPlaysTheOtherRecordsThroughTheLoopbackCable) {
  Plug();
  device().setSource(std::make_shared<LoopbackCable>(0));
  const auto format = Pcm16(48000);
  WavePin render, capture;
  ASSERT_EQ(render.Open(LinkOf(KSCATEGORY_RENDER, u"ZEL_Wave1_48"), 0, format.DataFormat), STATUS_SUCCESS);
  ASSERT_EQ(capture.Open(LinkOf(KSCATEGORY_CAPTURE, u"ZEL_Wave1_48"), 2, format.DataFormat), STATUS_SUCCESS);
  const std::vector<uint8_t> ramp = Ramp(10 * 1024);
  render.Queue(true, 10, 1024 * 4, ramp);
  // Ten capture buffers of 2048 frames, twice what render plays, so the recording has room for
  // whatever comes before the first played frame.
  capture.Queue(false, 10, 2048 * 4);
  // Capture runs before render so the first played frame cannot be missed.
  ASSERT_EQ(KsSetPinState(capture.pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(KsSetPinState(render.pin, KSSTATE_RUN), STATUS_SUCCESS);
  Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(render.completed, 10u);
  for (WavePin* pin : {&render, &capture}) ASSERT_EQ(KsSetPinState(pin->pin, KSSTATE_STOP), STATUS_SUCCESS);
  std::vector<uint8_t> recorded;
  for (size_t i = 0; i < capture.headers.size(); ++i) {
    const auto& data = capture.storage[i];
    // Only each buffer's DataUsed bytes count as recorded.
    recorded.insert(recorded.end(), data.begin(), data.begin() + capture.headers[i].DataUsed);
  }
  render.Close();
  capture.Close();
  // Finds frame 0's four bytes, then requires the whole ramp to follow unchanged.
  const auto start = std::search(recorded.begin(), recorded.end(), ramp.begin(), ramp.begin() + 4);
  ASSERT_NE(start, recorded.end()) << "the first played frame never came back";
  ASSERT_GE(static_cast<size_t>(recorded.end() - start), ramp.size());
  EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), start)) << "the recording differs from what was played";
}

TEST_F(AdapterDeviceTest, ARateChangeWhileStreamingRegistersTheNewNamesAndThePinPlaysOn) {
  Plug();
  WavePin render;
  const auto format = Pcm16(48000);
  ASSERT_EQ(render.Open(LinkOf(KSCATEGORY_RENDER, u"ZEL_Wave1_48"), 0, format.DataFormat), STATUS_SUCCESS);
  // 960-frame buffers are 20 ms each at 48000 Hz; the ten of them outlast the rate change made
  // after 50 ms.
  render.Queue(true, 10, 960 * 4, Ramp(9600));
  ASSERT_EQ(KsSetPinState(render.pin, KSSTATE_RUN), STATUS_SUCCESS);
  Advance(std::chrono::milliseconds(50));
  // The bracket runs while the pin plays; the pin opened at 48000 Hz keeps its format and its
  // queued buffers.
  ChangeRate(48000, 96000);
  EXPECT_EQ(Subdevices(), NamesAt(96000));
  EXPECT_EQ(device().sampleRate(kPlaybackEndpoint), 96000u);
  Advance(std::chrono::milliseconds(300));
  EXPECT_EQ(render.completed, 10u) << "the open pin went on to the end of its buffers";
  ASSERT_EQ(KsSetPinState(render.pin, KSSTATE_STOP), STATUS_SUCCESS);
  render.Close();
}

// The system sleeps with a pin running (its device goes to D3 and back); the pin plays on after
// the wake.
TEST_F(AdapterDeviceTest, APinPlaysOnAfterTheSystemSleptAndWoke) {
  Plug();
  auto dac = std::make_shared<DacRecording>();
  device().addSink(dac);
  WavePin render;
  const auto format = Pcm16(48000);
  ASSERT_EQ(render.Open(LinkOf(KSCATEGORY_RENDER, u"ZEL_Wave1_48"), 0, format.DataFormat), STATUS_SUCCESS);
  // Twenty buffers of 1024 frames, about 427 ms, so audio is still queued when the system wakes
  // after 100 ms.
  render.Queue(true, 20, 1024 * 4, Ramp(20 * 1024));
  ASSERT_EQ(KsSetPinState(render.pin, KSSTATE_RUN), STATUS_SUCCESS);
  Advance(std::chrono::milliseconds(50));
  ASSERT_EQ(KiSuspendSystem(), STATUS_SUCCESS);
  Advance(std::chrono::milliseconds(50));
  ASSERT_EQ(KiResumeSystem(), STATUS_SUCCESS);
  // Counted and drained at the wake, so the checks below see only what played afterwards.
  const size_t completedAtWake = render.completed;
  dac->Take();
  Advance(std::chrono::milliseconds(200));
  EXPECT_GT(render.completed, completedAtWake);
  const std::vector<int32_t> played = dac->Take();
  EXPECT_TRUE(std::any_of(played.begin(), played.end(), [](int32_t s) { return s != 0; }));
  ASSERT_EQ(KsSetPinState(render.pin, KSSTATE_STOP), STATUS_SUCCESS);
  render.Close();
}

TEST_F(AdapterDeviceTest, UnplugWhileAPinStreamsAndPlugAgain) {
  Plug();
  WavePin render;
  const auto format = Pcm16(48000);
  ASSERT_EQ(render.Open(LinkOf(KSCATEGORY_RENDER, u"ZEL_Wave1_48"), 0, format.DataFormat), STATUS_SUCCESS);
  // Four buffers of 960 frames, 80 ms in all, still playing when the unplug comes at 20 ms.
  render.Queue(true, 4, 960 * 4, Ramp(3840));
  ASSERT_EQ(KsSetPinState(render.pin, KSSTATE_RUN), STATUS_SUCCESS);
  Advance(std::chrono::milliseconds(20));
  // The removal stays pending while the pin is open; closing the pin lets it go on.
  EXPECT_EQ(Unplug(), STATUS_PENDING) << "the open pin holds the device";
  Advance(std::chrono::milliseconds(20));
  render.Close();
  // Done ran once for each buffer, whatever its status.
  EXPECT_EQ(render.completed, 4u) << "every buffer came back";
  FinishRemoval();
  EXPECT_TRUE(Subdevices().empty());

  // A fresh plug builds the 48000 Hz subdevices again, since the registry was emptied at removal.
  Plug();
  EXPECT_EQ(Subdevices(), NamesAt(48000));
  WavePin again;
  ASSERT_EQ(again.Open(LinkOf(KSCATEGORY_RENDER, u"ZEL_Wave1_48"), 0, format.DataFormat), STATUS_SUCCESS);
  again.Queue(true, 2, 960 * 4, Ramp(1920));
  ASSERT_EQ(KsSetPinState(again.pin, KSSTATE_RUN), STATUS_SUCCESS);
  Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(again.completed, 2u);
  ASSERT_EQ(KsSetPinState(again.pin, KSSTATE_STOP), STATUS_SUCCESS);
  again.Close();
}

}  // namespace
