// Kernel streaming through the library, as the system audio engine will use it: a filter opened
// by its interface, its properties, data-range intersection, a pin created with a format, its
// states, the client's buffers cut into mappings, service, position.

#include <cstring>
#include <memory>
#include <numeric>

#include "platform/portcls/ks_client.h"
#include "platform/portcls/tests/test_adapter.h"
#include "platform/portcls/tests/test_miniports.h"

namespace {

KSDATAFORMAT_WAVEFORMATEX PcmFormat(WORD channels = 2, WORD bits = 16, DWORD rate = kTestRate) {
  KSDATAFORMAT_WAVEFORMATEX format{};
  // Block alignment is channels times bits over 8. For example, 2 × 16 / 8 = 4, PcmFormat(1) gives
  // 2 and PcmFormat(2, 24) gives 6. The cast is needed because the product is computed as int. The
  // same value serves as the header's sample size, and bytes per second is the rate times it.
  const WORD blockAlign = static_cast<WORD>(channels * bits / 8);
  format.DataFormat = {sizeof format, 0, blockAlign, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  format.WaveFormatEx = {WAVE_FORMAT_PCM, channels, rate, rate * blockAlign, blockAlign, bits, 0};
  return format;
}

// A client's buffer and what its request's completion reported.
struct ClientBuffer {
  explicit ClientBuffer(size_t bytes, uint8_t first = 0) : data(bytes) {
    // std::iota counts in uint8_t, so byte i holds (first + i) mod 256; with first 200, a 100-byte
    // buffer runs 200..255 and then 0..43. The pattern lets a test compare moved audio byte for
    // byte, and the header points at this data with its length.
    std::iota(data.begin(), data.end(), first);
    header = KSSTREAM_HEADER{sizeof(KSSTREAM_HEADER), 0, 0, 0, static_cast<ULONG>(bytes), static_cast<ULONG>(bytes),
                             data.data(), 0, 0};
  }
  // Runs once per completion. It checks that the callback is handed this buffer's own header, then
  // records the status and counts the calls so tests can prove a buffer completes exactly once.
  static void done(NTSTATUS status, KSSTREAM_HEADER* header, void* context) {
    auto* buffer = static_cast<ClientBuffer*>(context);
    EXPECT_EQ(header, &buffer->header);
    buffer->status = status;
    ++buffer->completions;
  }

  std::vector<uint8_t> data;
  KSSTREAM_HEADER header;
  // Stays STATUS_PENDING until done runs.
  NTSTATUS status = STATUS_PENDING;
  int completions = 0;
  // Filled in by KsSubmitStreamBuffer, so a test can cancel the client's request with IoCancelIrp.
  PIRP request = nullptr;
};

class StreamingTest : public PortClassTest {
 protected:
  // Every streaming test starts with a started device and the wave filter opened through its
  // render link. TearDown closes the recorded pins before that filter.
  void SetUp() override {
    PortClassTest::SetUp();
    Plug();
    ASSERT_EQ(KsOpenFilter(LinkOf(KSCATEGORY_RENDER, u"Wave48"), &filter_), STATUS_SUCCESS);
  }
  void TearDown() override {
    for (PFILE_OBJECT pin : pins_) KsCloseFile(pin);
    if (filter_ != nullptr) KsCloseFile(filter_);
    PortClassTest::TearDown();
  }

  // Only pins that opened are recorded for TearDown. The optional out parameter gets whatever
  // KsCreatePin left in created, which is null unless it set it.
  NTSTATUS CreatePin(ULONG pinId, const KSDATAFORMAT& format, PFILE_OBJECT* pin = nullptr) {
    PFILE_OBJECT created = nullptr;
    const NTSTATUS status = KsCreatePin(filter_, pinId, format, &created);
    if (NT_SUCCESS(status)) pins_.push_back(created);
    if (pin != nullptr) *pin = created;
    return status;
  }
  void ClosePin(PFILE_OBJECT pin) {
    // The pin is dropped from the record first, so TearDown does not close it a second time.
    std::erase(pins_, pin);
    KsCloseFile(pin);
  }
  NTSTATUS Submit(PFILE_OBJECT pin, bool render, ClientBuffer& buffer) {
    // The buffer is its own completion context, and its request slot receives the submitted
    // request.
    return KsSubmitStreamBuffer(pin, render, &buffer.header, ClientBuffer::done, &buffer, &buffer.request);
  }
  // The pin set's property of one pin.
  NTSTATUS PinProperty(ULONG id, ULONG pinId, void* value, ULONG bytes, ULONG* written) {
    // The property header names the pin set, the item and a get; the pin id follows, with the
    // reserved word 0.
    const KSP_PIN request{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pinId, 0};
    return KsProperty(filter_, &request, sizeof request, value, bytes, written);
  }
  // Notify as the miniport's notification routine does, from the device's completion path.
  static void ServeFromDispatchLevel(TestWaveStream& stream) {
    // The pin is the member of the stream's service group: serving it reaches the stream's Service.
    ComReference<IServiceSink> sink;
    ASSERT_EQ(stream.portStream->QueryInterface(IID_IServiceSink, sink.putVoid()), STATUS_SUCCESS);
    KIRQL level;
    KeRaiseIrql(DISPATCH_LEVEL, &level);
    sink->RequestService();
    KeLowerIrql(level);
  }

  PFILE_OBJECT filter_ = nullptr;
  std::vector<PFILE_OBJECT> pins_;
};

TEST_F(StreamingTest, FilterAnswersFromTheDescriptorAndTheMiniportsTables) {
  ULONG written = 0;
  ULONG count = 0;
  EXPECT_EQ(KsGetProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &count, 0, &written), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(written, sizeof(ULONG)) << "an empty buffer learns the size";
  ASSERT_EQ(KsGetProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &count, sizeof count, &written),
            STATUS_SUCCESS);
  // There are four pins, ids 0 to 3. The rows below use 0 for render, 1 for a bridge and 2 for
  // capture, so 4 is already out of range.
  EXPECT_EQ(count, 4u);

  struct Case {
    const char* what;
    ULONG id;
    ULONG pin;
    NTSTATUS status;
    // Only the first 32-bit word is compared. For the category that word is the GUID's Data1. For
    // the data ranges it is the list's total size: a 64-byte KSDATARANGE plus five 32-bit audio
    // fields makes 84, padded to 88.
    ULONG value = 0;  // the first word of the answer
  };
  const Case cases[] = {
      {.what = "render pin flows in", .id = KSPROPERTY_PIN_DATAFLOW, .pin = 0, .status = STATUS_SUCCESS,
       .value = KSPIN_DATAFLOW_IN},
      {.what = "capture pin flows out", .id = KSPROPERTY_PIN_DATAFLOW, .pin = 2, .status = STATUS_SUCCESS,
       .value = KSPIN_DATAFLOW_OUT},
      {.what = "a bridge", .id = KSPROPERTY_PIN_COMMUNICATION, .pin = 1, .status = STATUS_SUCCESS,
       .value = KSPIN_COMMUNICATION_NONE},
      {.what = "one instance possible", .id = KSPROPERTY_PIN_CINSTANCES, .pin = 0, .status = STATUS_SUCCESS,
       .value = 1},
      {.what = "category", .id = KSPROPERTY_PIN_CATEGORY, .pin = 0, .status = STATUS_SUCCESS,
       .value = KSCATEGORY_AUDIO.Data1},
      {.what = "no name", .id = KSPROPERTY_PIN_NAME, .pin = 0, .status = STATUS_NOT_FOUND},
      {.what = "ranges: header and one padded range", .id = KSPROPERTY_PIN_DATARANGES, .pin = 0,
       .status = STATUS_SUCCESS, .value = sizeof(KSMULTIPLE_ITEM) + 88},
      {.what = "a pin the filter lacks", .id = KSPROPERTY_PIN_DATAFLOW, .pin = 4, .status = STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer buffer is zeroed, so any word the answer does not reach compares as 0.
    ULONG value[32] = {};
    EXPECT_EQ(PinProperty(c.id, c.pin, value, sizeof value, &written), c.status);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(value[0], c.value);
    }
  }

  // The miniport's own filter property answers for itself; what nobody serves is not found.
  ULONG id = 0;
  EXPECT_EQ(KsGetProperty(filter_, KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, &id, sizeof id, &written),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(KsSetProperty(filter_, KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, &id, sizeof id),
            STATUS_INVALID_DEVICE_REQUEST)
      << "a verb the item does not serve";
  EXPECT_EQ(KsGetProperty(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, &id, sizeof id, &written),
            STATUS_NOT_FOUND);

  // A node's property reaches its handler with the node's number.
  KSAUDIO_CHANNEL_CONFIG config{0x33};
  for (ULONG node : {0u, 1u, 2u}) {
    const KSP_NODE request{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                            KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY},
                           node, 0};
    // Only node 0 takes the set; node 1 is answered STATUS_NOT_FOUND and node 2
    // STATUS_INVALID_PARAMETER.
    const NTSTATUS expected = node == 0 ? STATUS_SUCCESS : node == 1 ? STATUS_NOT_FOUND : STATUS_INVALID_PARAMETER;
    EXPECT_EQ(KsProperty(filter_, &request, sizeof request, &config, sizeof config, &written), expected) << node;
  }
  // All three requests send 0x33, so this shows the value arrived but not through which node.
  EXPECT_EQ(testWave.channelConfig, 0x33);
  EXPECT_EQ(testWave.channelConfigMinorTarget, nullptr) << "asked of the filter, not of a stream";
}

// The client's ranges, one list per request; the miniport answers first, the library when it
// declines (and always for the topology filter, whose miniport declines everything).
TEST_F(StreamingTest, IntersectionIsTheMiniportsAnswerOrTheLibrarysDefault) {
  PFILE_OBJECT topology = nullptr;
  ASSERT_EQ(KsOpenFilter(LinkOf(KSCATEGORY_TOPOLOGY, u"Topo48"), &topology), STATUS_SUCCESS);
  // The request is laid out as a client sends it: the pin property, then a list header counting
  // one range, then that range. pad brings the range to the 88 bytes that the list's Size claims
  // for it.
  struct Request {
    KSP_PIN pin;
    KSMULTIPLE_ITEM list;
    KSDATARANGE_AUDIO range;
    uint8_t pad[4];
  };
  auto request = [](ULONG pinId, KSDATARANGE_AUDIO range) {
    Request r{{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, pinId, 0},
              {sizeof(KSMULTIPLE_ITEM) + 88, 1}, range, {}};
    return r;
  };
  // PCM from 8 to 24 bits, up to 8 channels, 8000 to 192000 Hz. only96k narrows the rates to one.
  const KSDATARANGE_AUDIO upTo24 = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                     KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                    8, 8, 24, 8000, 192000};
  KSDATARANGE_AUDIO only96k = upTo24;
  only96k.MinimumSampleFrequency = only96k.MaximumSampleFrequency = 96000;
  // The wildcard range's FormatSize covers only the bare KSDATARANGE, with no audio fields after
  // it.
  KSDATARANGE_AUDIO anyAnalog{};
  anyAnalog.DataRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_WILDCARD,
                         KSDATAFORMAT_SPECIFIER_WILDCARD};
  struct Case {
    const char* what;
    PFILE_OBJECT* filter;
    bool decline = false;
    ULONG pin = 0;
    KSDATARANGE_AUDIO range;
    ULONG outputBytes = 128;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG written = 0;
    WORD bits = 0;  // of the answer's wave format
    DWORD rate = 0;
  };
  // The library's own answer is 82 bytes: a 64-byte KSDATAFORMAT and an 18-byte WAVEFORMATEX. The
  // miniport's answer is 104, which leaves 40 bytes after the header, and an analog answer is the
  // 64-byte header alone. With 0 output bytes the size comes back with STATUS_BUFFER_OVERFLOW,
  // while 100 bytes, short of 104, gets STATUS_BUFFER_TOO_SMALL and 0 written.
  const Case cases[] = {
      {.what = "the miniport's answer", .filter = &filter_, .range = upTo24, .written = 104, .bits = 32,
       .rate = kTestRate},
      {.what = "the miniport's answer, size only", .filter = &filter_, .range = upTo24, .outputBytes = 0,
       .status = STATUS_BUFFER_OVERFLOW, .written = 104},
      {.what = "the miniport's answer, buffer short", .filter = &filter_, .range = upTo24, .outputBytes = 100,
       .status = STATUS_BUFFER_TOO_SMALL},
      {.what = "declined: widest sample, most channels, the rate", .filter = &filter_, .decline = true,
       .range = upTo24, .written = 82, .bits = 24, .rate = kTestRate},
      {.what = "declined, size only", .filter = &filter_, .decline = true, .range = upTo24, .outputBytes = 0,
       .status = STATUS_BUFFER_OVERFLOW, .written = 82},
      {.what = "declined, no common rate", .filter = &filter_, .decline = true, .range = only96k,
       .status = STATUS_NO_MATCH},
      {.what = "a bridge pin's analog range", .filter = &filter_, .pin = 1, .range = anyAnalog, .written = 64},
      {.what = "the topology filter's pins", .filter = &topology, .pin = 3, .range = anyAnalog, .written = 64},
      {.what = "PCM asked of an analog pin", .filter = &topology, .pin = 0, .range = upTo24,
       .status = STATUS_NO_MATCH},
      {.what = "a pin the filter lacks", .filter = &filter_, .pin = 7, .range = upTo24,
       .status = STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag is set on every row, so a declining row cannot carry into the next.
    testWave.declineIntersection = c.decline;
    Request r = request(c.pin, c.range);
    uint8_t answer[128] = {};
    ULONG written = 0;
    // outputBytes is the length passed, not the array's, so the size-only and short-buffer rows
    // are limited by it alone.
    EXPECT_EQ(KsProperty(*c.filter, &r, sizeof r, answer, c.outputBytes, &written), c.status);
    EXPECT_EQ(written, c.written);
    if (c.status != STATUS_SUCCESS) continue;
    KSDATAFORMAT header;
    // The answer is a byte array, so its header and wave format are copied out with memcpy rather
    // than read through a cast.
    std::memcpy(&header, answer, sizeof header);
    EXPECT_EQ(header.FormatSize, c.written);
    EXPECT_EQ(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    // bits is 0 only on the analog rows, which carry no wave format.
    if (c.bits == 0) {
      EXPECT_EQ(header.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG) << "the pin's own, for the client's wildcard";
      continue;
    }
    WAVEFORMATEX wave;
    std::memcpy(&wave, answer + sizeof(KSDATAFORMAT), sizeof wave);
    EXPECT_EQ(wave.nChannels, 2) << "the pin's maximum below the client's";
    EXPECT_EQ(wave.wBitsPerSample, c.bits);
    EXPECT_EQ(wave.nSamplesPerSec, c.rate);
    // For example, 32 bits gives 2 × 32 / 8 = 8, and 24 bits gives 6.
    EXPECT_EQ(wave.nBlockAlign, 2 * c.bits / 8);
  }

  // A list that claims more than it holds is refused, not read past.
  Request broken = request(0, upTo24);
  // The list claims 4096 bytes where the request holds 88 for its one range. With the list size
  // right again, the range itself then claims 200 bytes of those 88.
  broken.list.Size = 4096;
  uint8_t answer[128];
  ULONG written = 0;
  EXPECT_EQ(KsProperty(filter_, &broken, sizeof broken, answer, sizeof answer, &written), STATUS_INVALID_PARAMETER);
  broken.list.Size = sizeof(KSMULTIPLE_ITEM) + 88;
  broken.range.DataRange.FormatSize = 200;
  EXPECT_EQ(KsProperty(filter_, &broken, sizeof broken, answer, sizeof answer, &written), STATUS_INVALID_PARAMETER);
  // Closed by hand because TearDown only knows filter_ and the recorded pins.
  KsCloseFile(topology);
}

TEST_F(StreamingTest, PinCreationChecksThePinItsInstancesAndTheFormat) {
  KSDATAFORMAT_WAVEFORMATEX video = PcmFormat();
  // The major format is replaced by a GUID that is not the audio major type, so the pin's ranges
  // cannot match it.
  video.DataFormat.MajorFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
  KSDATAFORMAT_WAVEFORMATEX truncated = PcmFormat();
  truncated.WaveFormatEx.cbSize = 22;  // claims an extension the format does not carry
  struct Case {
    const char* what;
    ULONG pin;
    KSDATAFORMAT_WAVEFORMATEX format;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"a bridge pin", 1, PcmFormat(), STATUS_INVALID_DEVICE_REQUEST},
      {"a pin the filter lacks", 9, PcmFormat(), STATUS_INVALID_PARAMETER},
      {"a format of another major type", 0, video, STATUS_NO_MATCH},
      {"a wave format running past its size", 0, truncated, STATUS_NO_MATCH},
  };
  // None of these rows creates a pin, so nothing enters the record for TearDown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CreatePin(c.pin, c.format.DataFormat), c.status);
  }
  // newStreamStatus makes the miniport refuse the stream; its status reaches the client unchanged
  // and is reset before the real creation.
  testWave.newStreamStatus = STATUS_DEVICE_DATA_ERROR;
  EXPECT_EQ(CreatePin(0, PcmFormat().DataFormat), STATUS_DEVICE_DATA_ERROR) << "the miniport's refusal";
  testWave.newStreamStatus = STATUS_SUCCESS;

  PFILE_OBJECT render = nullptr;
  ASSERT_EQ(CreatePin(0, PcmFormat().DataFormat, &render), STATUS_SUCCESS);
  ASSERT_NE(testWave.lastStream, nullptr);
  EXPECT_FALSE(testWave.lastStream->capture);
  // Pin 0 allows one instance, as its CINSTANCES answer said, so a second create fails while
  // render is open and records nothing.
  EXPECT_EQ(CreatePin(0, PcmFormat().DataFormat), STATUS_INSUFFICIENT_RESOURCES) << "a second stream on a busy pin";
  EXPECT_EQ(CreatePin(2, PcmFormat().DataFormat), STATUS_SUCCESS) << "capture is another pin";
  EXPECT_TRUE(testWave.lastStream->capture);
  // Two pins are open on subdevice 0, the wave filter: render on pin 0 and capture on pin 2.
  EXPECT_EQ(KiListPortClassSubdevices()[0].openPins, 2u);
  ClosePin(render);
  EXPECT_EQ(CreatePin(0, PcmFormat().DataFormat), STATUS_SUCCESS) << "the instance came back with the close";
}

TEST_F(StreamingTest, StatesAreWalkedOneStepAtATimeAndFormatsChangeThroughTheStream) {
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(0, PcmFormat().DataFormat, &pin), STATUS_SUCCESS);
  TestWaveStream& stream = *testWave.lastStream;
  ASSERT_EQ(KsSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // Going from STOP to RUN, the stream is told of each state in between; the way back walks the
  // same states in reverse.
  EXPECT_EQ(stream.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
  ASSERT_EQ(KsSetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(stream.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                                 KSSTATE_ACQUIRE, KSSTATE_STOP}));

  // A refusal stops the walk where it happened.
  stream.states.clear();
  ASSERT_EQ(KsSetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  stream.setStateStatus = STATUS_DEVICE_DATA_ERROR;
  // The stream now refuses, so the move from PAUSE to RUN fails and the pin stays in PAUSE, as
  // read back below.
  EXPECT_EQ(KsSetPinState(pin, KSSTATE_RUN), STATUS_DEVICE_DATA_ERROR);
  KSSTATE state = KSSTATE_RUN;
  ULONG written = 0;
  ASSERT_EQ(KsGetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &state, sizeof state, &written),
            STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_PAUSE);
  stream.setStateStatus = STATUS_SUCCESS;
  // KSSTATE runs from STOP to RUN; 7 lies outside it and is refused.
  EXPECT_EQ(KsSetPinState(pin, static_cast<KSSTATE>(7)), STATUS_INVALID_PARAMETER);

  // The stream refuses mono; its format stays.
  const KSDATAFORMAT_WAVEFORMATEX mono = PcmFormat(1);
  EXPECT_EQ(KsSetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, &mono, sizeof mono),
            STATUS_INVALID_PARAMETER);
  const KSDATAFORMAT_WAVEFORMATEX wide = PcmFormat(2, 24);
  // Stereo 24-bit has a block alignment of 6. Once the stream accepts it, both the pin's read-back
  // and the stream's format pointer show 24 bits.
  ASSERT_EQ(KsSetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, &wide, sizeof wide),
            STATUS_SUCCESS);
  KSDATAFORMAT_WAVEFORMATEX now{};
  ASSERT_EQ(KsGetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, &now, sizeof now, &written),
            STATUS_SUCCESS);
  EXPECT_EQ(now.WaveFormatEx.wBitsPerSample, 24);
  EXPECT_EQ(reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(stream.format)->WaveFormatEx.wBitsPerSample, 24)
      << "the stream holds the pin's copy";
}

// A render buffer is cut into mappings in order; it completes once every mapping came back, and
// what the stream read is what the client wrote.
TEST_F(StreamingTest, ServiceMovesTheClientsBuffersThroughMappings) {
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(0, PcmFormat().DataFormat, &pin), STATUS_SUCCESS);
  TestWaveStream& stream = *testWave.lastStream;
  ASSERT_EQ(KsSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);

  testWave.serviceBytes = 5000;
  // Serving before any buffer arrives runs Service once with nothing to move.
  ServeFromDispatchLevel(stream);
  EXPECT_EQ(stream.serviceCalls.load(), 1);
  EXPECT_TRUE(stream.rendered.empty()) << "no buffer yet";

  ClientBuffer first(6000, 0), second(100, 200);
  EXPECT_EQ(Submit(pin, true, first), STATUS_PENDING);
  EXPECT_EQ(stream.mappingAvailableCalls.load(), 1) << "the stream had found nothing";
  // The second submit brings no further MappingAvailable call.
  EXPECT_EQ(Submit(pin, true, second), STATUS_PENDING);
  EXPECT_EQ(stream.mappingAvailableCalls.load(), 1);

  ServeFromDispatchLevel(stream);  // 4096 + 1904: the first buffer
  EXPECT_EQ(first.completions, 1);
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.header.DataUsed, 6000u);
  EXPECT_EQ(second.completions, 0);
  // The next service takes the 100-byte buffer whole, and the rendered bytes are the two buffers
  // back to back.
  ServeFromDispatchLevel(stream);
  EXPECT_EQ(second.completions, 1);
  std::vector<uint8_t> expected = first.data;
  expected.insert(expected.end(), second.data.begin(), second.data.end());
  EXPECT_EQ(stream.rendered, expected);

  ULONG written = 0;
  KSAUDIO_POSITION position{};
  // The play offset is whatever the stream reports, here 3072. The write offset counts the
  // submitted bytes, 6000 + 100 = 6100.
  stream.position = 3072;
  ASSERT_EQ(KsGetProperty(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, &position, sizeof position, &written),
            STATUS_SUCCESS);
  EXPECT_EQ(position.PlayOffset, 3072u) << "the stream's own account";
  EXPECT_EQ(position.WriteOffset, 6100u) << "every byte handed to the pin";
}

TEST_F(StreamingTest, MappingTagsAreTheStreamsNamesForWhatItHolds) {
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(0, PcmFormat().DataFormat, &pin), STATUS_SUCCESS);
  IPortWavePciStream& port = *testWave.lastStream->portStream;
  ClientBuffer buffer(5000);
  ASSERT_EQ(Submit(pin, true, buffer), STATUS_PENDING);

  // Any distinct pointer values serve as tags here.
  PVOID a = reinterpret_cast<PVOID>(1), b = reinterpret_cast<PVOID>(2);
  PHYSICAL_ADDRESS physical;
  PVOID address = nullptr;
  ULONG bytes = 0, flags = 0;
  ASSERT_EQ(port.GetMapping(a, &physical, &address, &bytes, &flags), STATUS_SUCCESS);
  EXPECT_EQ(address, buffer.data.data());
  // Mappings are at most 4096 bytes here. The 5000-byte buffer gives 4096 and then 5000 - 4096 =
  // 904, the second flagged as the buffer's end. A third tag finds nothing left.
  EXPECT_EQ(bytes, 4096u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(port.GetMapping(a, &physical, &address, &bytes, &flags), STATUS_INVALID_PARAMETER) << "tag in use";
  ASSERT_EQ(port.GetMapping(b, &physical, &address, &bytes, &flags), STATUS_SUCCESS);
  EXPECT_EQ(address, buffer.data.data() + 4096);
  EXPECT_EQ(bytes, 904u);
  EXPECT_EQ(flags, 1u) << "it ends the buffer";
  EXPECT_EQ(port.GetMapping(reinterpret_cast<PVOID>(3), &physical, &address, &bytes, &flags), STATUS_UNSUCCESSFUL);

  // Released out of order; the buffer waits for both.
  EXPECT_EQ(port.ReleaseMapping(b), STATUS_SUCCESS);
  // The buffer stays pending while tag a is still out.
  EXPECT_EQ(buffer.completions, 0);
  // Tag 9 was never given out.
  EXPECT_EQ(port.ReleaseMapping(reinterpret_cast<PVOID>(9)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port.ReleaseMapping(a), STATUS_SUCCESS);
  EXPECT_EQ(buffer.completions, 1);
  EXPECT_EQ(port.ReleaseMapping(a), STATUS_INVALID_PARAMETER) << "given back already";

  // A packet ended early completes with what was given out of it.
  ClientBuffer cut(6000);
  ASSERT_EQ(Submit(pin, true, cut), STATUS_PENDING);
  EXPECT_EQ(port.TerminatePacket(), STATUS_UNSUCCESSFUL) << "nothing given out of it yet";
  ASSERT_EQ(port.GetMapping(a, &physical, &address, &bytes, &flags), STATUS_SUCCESS);
  // Ending the packet after one 4096-byte mapping drops its other 1904 bytes. Releasing that
  // mapping then completes the buffer with DataUsed 4096.
  EXPECT_EQ(port.TerminatePacket(), STATUS_SUCCESS);
  EXPECT_EQ(port.ReleaseMapping(a), STATUS_SUCCESS);
  EXPECT_EQ(cut.completions, 1);
  EXPECT_EQ(cut.header.DataUsed, 4096u);
}

TEST_F(StreamingTest, CaptureFillsTheClientsBufferAndReportsWhatItWrote) {
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(2, PcmFormat().DataFormat, &pin), STATUS_SUCCESS);
  TestWaveStream& stream = *testWave.lastStream;
  ClientBuffer playing(64);
  // A render submit on a capture pin fails at once, yet the completion callback still runs once
  // for it.
  EXPECT_EQ(Submit(pin, true, playing), STATUS_INVALID_DEVICE_REQUEST) << "a capture pin takes no audio";
  EXPECT_EQ(playing.completions, 1);

  ClientBuffer buffer(1000);
  // Filling with 0xEE over the counting pattern makes any byte the capture skipped show up.
  std::fill(buffer.data.begin(), buffer.data.end(), 0xEE);
  // The buffer is queued before the pin runs; the service after RUN fills it.
  ASSERT_EQ(Submit(pin, false, buffer), STATUS_PENDING);
  ASSERT_EQ(KsSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ServeFromDispatchLevel(stream);
  ASSERT_EQ(buffer.completions, 1);
  EXPECT_EQ(buffer.header.DataUsed, 1000u);
  // Each byte must equal its index modulo 256.
  for (size_t i = 0; i < buffer.data.size(); ++i) ASSERT_EQ(buffer.data[i], static_cast<uint8_t>(i)) << i;
}

// Stopping takes back what the stream holds and returns every queued buffer; a cancelled buffer
// waits for the mapping the stream holds of it.
TEST_F(StreamingTest, StopAndCancelReturnBuffersOnlyOnceTheStreamLetGo) {
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(0, PcmFormat().DataFormat, &pin), STATUS_SUCCESS);
  TestWaveStream& stream = *testWave.lastStream;
  ASSERT_EQ(KsSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // holdMappings makes the stream keep what it takes. With serviceBytes 100, one service takes a
  // single 4096-byte mapping of the first buffer, as the one held tag shows.
  stream.holdMappings = true;
  testWave.serviceBytes = 100;

  ClientBuffer held(5000), queued(5000);
  ASSERT_EQ(Submit(pin, true, held), STATUS_PENDING);
  ASSERT_EQ(Submit(pin, true, queued), STATUS_PENDING);
  ServeFromDispatchLevel(stream);
  ASSERT_EQ(stream.heldTags.size(), 1u);

  // The queued buffer has nothing given out, so cancelling completes it at once as cancelled.
  EXPECT_TRUE(IoCancelIrp(queued.request));
  EXPECT_EQ(queued.completions, 1);
  EXPECT_EQ(queued.status, STATUS_CANCELLED);
  EXPECT_TRUE(IoCancelIrp(held.request));
  EXPECT_EQ(held.completions, 0) << "the stream still holds a mapping of it";
  // Giving the held mapping back is what lets the cancelled buffer complete, and its DataUsed of
  // 4096 counts the one mapping handed out. The tag list is cleared so the stream's record
  // matches.
  stream.portStream->ReleaseMapping(stream.heldTags.front());
  stream.heldTags.clear();
  EXPECT_EQ(held.completions, 1);
  EXPECT_EQ(held.status, STATUS_CANCELLED);
  EXPECT_EQ(held.header.DataUsed, 4096u);

  ClientBuffer a(5000), b(5000);
  ASSERT_EQ(Submit(pin, true, a), STATUS_PENDING);
  ASSERT_EQ(Submit(pin, true, b), STATUS_PENDING);
  ServeFromDispatchLevel(stream);
  ASSERT_EQ(KsSetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  // Stopping makes the library revoke what the stream holds, once. Then a and b both come back
  // cancelled, whether or not a mapping of them was out.
  EXPECT_EQ(stream.revokeCalls, 1);
  EXPECT_EQ(a.completions, 1);
  EXPECT_EQ(a.status, STATUS_CANCELLED);
  EXPECT_EQ(b.completions, 1);
  EXPECT_EQ(b.status, STATUS_CANCELLED);

  // Closing with a buffer queued returns it as well.
  ClientBuffer last(64);
  ASSERT_EQ(Submit(pin, true, last), STATUS_PENDING);
  // ClosePin also drops the pin from the record, so TearDown does not close it again.
  ClosePin(pin);
  EXPECT_EQ(last.completions, 1);
  EXPECT_EQ(last.status, STATUS_CANCELLED);
}

}  // namespace
