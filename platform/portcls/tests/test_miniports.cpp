/*
 * Provides the miniports the test adapter binds and the streams the wave miniport creates. The
 * WavePci miniport describes a render path through a DAC node and a capture path through an ADC
 * node. The topology miniport has two straight-through bridge paths. Everything these objects
 * observe goes into the globals testWave and testTopology, and several of their answers are
 * steered by fields a test sets there beforehand. A stream moves data through mappings it takes
 * from its port stream in Service, releasing each at once or holding it for RevokeMappings.
 */
#include "platform/portcls/tests/test_miniports.h"

#include <cstring>

#include "platform/portcls/portcls.h"

// Globals because the port, not the test, creates the miniports and streams; PortClassTest::SetUp
// resets both.
TestWaveRecord testWave;
TestTopologyRecord testTopology;

namespace {

// ---- the wave filter

KSDATARANGE_AUDIO pcmRange = {
    {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    2, 16, 24, kTestRate, kTestRate};
// Bridge pins carry analog audio with no format specifier.
KSDATARANGE analogRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                           KSDATAFORMAT_SPECIFIER_NONE};
// The streaming pins' PCM range is stereo, 16 to 24 bits, with one rate that is rewritten from
// testWave.rate at each GetDescription.
PKSDATARANGE pcmRanges[] = {&pcmRange.DataRange};
PKSDATARANGE analogRanges[] = {&analogRange};

// Listed with get and basic support, yet every call fails, so a component ID request reaches the
// miniport and is refused there.
NTSTATUS componentId(PCPROPERTY_REQUEST*) { return STATUS_INVALID_DEVICE_REQUEST; }

// Set handler of the DAC node's channel configuration. A value shorter than KSAUDIO_CHANNEL_CONFIG
// is refused; otherwise the speaker mask and the request's minor target are recorded.
NTSTATUS channelConfig(PCPROPERTY_REQUEST* request) {
  if (request->ValueSize < sizeof(KSAUDIO_CHANNEL_CONFIG)) return STATUS_BUFFER_TOO_SMALL;
  testWave.channelConfig = static_cast<KSAUDIO_CHANNEL_CONFIG*>(request->Value)->ActiveSpeakerPositions;
  testWave.channelConfigMinorTarget = request->MinorTarget;
  return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM filterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     componentId}};
const PCAUTOMATION_TABLE filterAutomation = {sizeof(PCPROPERTY_ITEM), 1, filterProperties};
const PCPROPERTY_ITEM dacProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, PCPROPERTY_ITEM_FLAG_SET, channelConfig}};
const PCAUTOMATION_TABLE dacAutomation = {sizeof(PCPROPERTY_ITEM), 1, dacProperties};

// Pin 0 takes render PCM in and pin 2 gives capture PCM out, one instance each. Pins 1 and 3 are
// the analog bridge pins, out for render and in for capture.
const PCPIN_DESCRIPTOR wavePins[] = {
    {1, 1, 0, nullptr, {1, pcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr}},
    {0, 0, 0, nullptr, {1, analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr}},
    {1, 1, 0, nullptr, {1, pcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr}},
    {0, 0, 0, nullptr, {1, analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr}},
};
// Node 0 is the DAC, which carries the channel configuration property; node 1 is the ADC.
const PCNODE_DESCRIPTOR waveNodes[] = {{0, &dacAutomation, &KSNODETYPE_DAC, nullptr},
                                       {0, nullptr, &KSNODETYPE_ADC, nullptr}};
// Each entry reads from node, from pin, to node, to pin, with node pin 1 as input and 0 as output.
// Filter pin 0 feeds the DAC, which feeds filter pin 1. Filter pin 3 feeds the ADC, which feeds
// filter pin 2.
const PCCONNECTION_DESCRIPTOR waveConnections[] = {
    {PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}, {PCFILTER_NODE, 3, 1, 1}, {1, 0, PCFILTER_NODE, 2}};
const GUID waveCategories[] = {KSCATEGORY_AUDIO};
PCFILTER_DESCRIPTOR waveFilter = {0, &filterAutomation, sizeof(PCPIN_DESCRIPTOR), 4, wavePins,
                                  sizeof(PCNODE_DESCRIPTOR), 2, waveNodes, 4, waveConnections, 1, waveCategories};

// ---- the topology filter

const PCPIN_DESCRIPTOR topologyPins[] = {
    {0, 0, 0, nullptr, {1, analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr, nullptr}},
    {0, 0, 0, nullptr, {1, analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, nullptr}},
    {0, 0, 0, nullptr, {1, analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LINE_CONNECTOR, nullptr}},
    {0, 0, 0, nullptr, {1, analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LINE_CONNECTOR, nullptr}},
};
// A speaker path runs from pin 0 to pin 1 and a line path from pin 2 to pin 3, with no nodes
// between.
const PCCONNECTION_DESCRIPTOR topologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                       {PCFILTER_NODE, 2, PCFILTER_NODE, 3}};
PCFILTER_DESCRIPTOR topologyFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 4, topologyPins, sizeof(PCNODE_DESCRIPTOR),
                                      0, nullptr, 2, topologyConnections, 0, nullptr};

// The miniport's own intersection: stereo, 24 valid bits in 32, at the one rate.
NTSTATUS answerExtensible(ULONG outputBytes, PVOID result, PULONG resultBytes) {
  *resultBytes = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
  // The required size is reported before any check; a zero-length buffer counts as a size query
  // and answers STATUS_BUFFER_OVERFLOW.
  if (outputBytes == 0) return STATUS_BUFFER_OVERFLOW;
  if (outputBytes < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) return STATUS_BUFFER_TOO_SMALL;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
  format.DataFormat = {sizeof format, 0, 8, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  // Two 32-bit containers make 8-byte blocks, so at 48000 Hz the average rate is 384000 bytes per
  // second; 22 is the size of the extensible part after WAVEFORMATEX.
  format.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, testWave.rate, testWave.rate * 8, 8, 32, 22};
  format.WaveFormatExt.wValidBitsPerSample = 24;
  // Mask 3 is front left plus front right.
  format.WaveFormatExt.dwChannelMask = 3;
  format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  std::memcpy(result, &format, sizeof format);
  return STATUS_SUCCESS;
}

class TestWaveMiniport final : public ComObject<IMiniportWavePci, IPowerNotify>, public PoolObject {
 public:
  // IUnknown and IMiniport are answered through the IMiniportWavePci base, so queries for either
  // return the same pointer.
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    IMiniportWavePci* wave = this;
    return answerQuery(iid, object,
                       {{&IID_IUnknown, wave},
                        {&IID_IMiniport, wave},
                        {&IID_IMiniportWavePci, wave},
                        {&IID_IPowerNotify, static_cast<IPowerNotify*>(this)}},
                       STATUS_INVALID_PARAMETER);
  }

  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    // The range is a shared static, so the rate set for this test applies to every wave filter
    // described after this call.
    pcmRange.MinimumSampleFrequency = pcmRange.MaximumSampleFrequency = testWave.rate;
    *description = &waveFilter;
    return STATUS_SUCCESS;
  }

  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE own, ULONG outputBytes, PVOID result,
                                 PULONG resultBytes) override {
    // Declines when the test asks it to, and for any of the miniport's own ranges that is not PCM,
    // such as the analog bridge ranges.
    if (testWave.declineIntersection || own->SubFormat != KSDATAFORMAT_SUBTYPE_PCM) return STATUS_NOT_IMPLEMENTED;
    return answerExtensible(outputBytes, result, resultBytes);
  }

  // The call is counted and the adapter recorded before the injected failure is checked, so a test
  // sees the attempt even when Init fails.
  NTSTATUS Init(IUnknown* adapter, IResourceList* resources, IPortWavePci* port, IServiceGroup** group) override {
    ++testWave.initCalls;
    testWave.adapterSeen = adapter;
    if (!NT_SUCCESS(testWave.initStatus)) return testWave.initStatus;
    if (resources != nullptr && resources->NumberOfEntries() != 0) return STATUS_INVALID_PARAMETER;
    // reset adopts the pointer without adding a reference, so AddRef first gives the miniport its
    // own.
    port->AddRef();
    port_.reset(port);
    // One master DMA channel of at most 2 * 131072 = 262144 bytes is shared by every stream; the
    // maximum it actually got is recorded for the tests.
    NTSTATUS status = port->NewMasterDmaChannel(dma_.put(), nullptr, NonPagedPool, nullptr, 1, 1, 0, 0, -1, -1,
                                                2 * 131072, 0);
    if (!NT_SUCCESS(status)) return status;
    testWave.dmaLength = dma_->MaximumBufferSize();
    // The new service group goes out through group; the miniport keeps no reference to it.
    status = PcNewServiceGroup(group, nullptr);
    return status;
  }

  NTSTATUS NewStream(IMiniportWavePciStream** stream, IUnknown*, POOL_TYPE, IPortWavePciStream* portStream, ULONG,
                     BOOLEAN capture, PKSDATAFORMAT format, IDmaChannel** dma, IServiceGroup** group) override {
    // An injected failure returns before anything is created.
    if (!NT_SUCCESS(testWave.newStreamStatus)) return testWave.newStreamStatus;
    auto* created = new TestWaveStream(portStream, capture != 0, format);
    if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Each stream gets its own new service group; if that fails, the stream's only reference is
    // dropped.
    const NTSTATUS status = PcNewServiceGroup(group, nullptr);
    if (!NT_SUCCESS(status)) {
      created->Release();
      return status;
    }
    // The shared channel goes out with a reference of its own for the caller.
    dma_->AddRef();
    *dma = dma_.get();
    *stream = created;
    // Remembered without a reference; the stream's destructor clears it.
    testWave.lastStream = created;
    return STATUS_SUCCESS;
  }

  void Service() override { ++testWave.miniportServiceCalls; }

  // Every device state the port notifies is recorded, in order.
  void PowerChangeNotify(POWER_STATE state) override { testWave.powerChanges.push_back(state.DeviceState); }

 private:
  ComReference<IPortWavePci> port_;
  ComReference<IDmaChannel> dma_;
};

class TestTopologyMiniport final : public ComObject<IMiniportTopology>, public PoolObject {
 public:
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    return answerQuery(iid, object, {{&IID_IUnknown, this}, {&IID_IMiniport, this}, {&IID_IMiniportTopology, this}},
                       STATUS_INVALID_PARAMETER);
  }
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    *description = &topologyFilter;
    return STATUS_SUCCESS;
  }
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Counts the binding and keeps a reference to the topology port for the miniport's lifetime.
  NTSTATUS Init(IUnknown*, IResourceList*, IPortTopology* port) override {
    ++testTopology.initCalls;
    port->AddRef();
    port_.reset(port);
    return STATUS_SUCCESS;
  }

 private:
  ComReference<IPortTopology> port_;
};

}  // namespace

// The stream holds a reference to its port stream for its whole life.
TestWaveStream::TestWaveStream(IPortWavePciStream* portStream, bool capture, PKSDATAFORMAT format)
    : portStream(portStream), capture(capture), format(format) {
  portStream->AddRef();
}

TestWaveStream::~TestWaveStream() {
  // lastStream is cleared only when it still names this stream.
  if (testWave.lastStream == this) testWave.lastStream = nullptr;
  portStream->Release();
}

HRESULT TestWaveStream::QueryInterface(REFIID iid, PVOID* object) {
  return answerQuery(iid, object, {{&IID_IUnknown, this}, {&IID_IMiniportWavePciStream, this}},
                     STATUS_INVALID_PARAMETER);
}

NTSTATUS TestWaveStream::SetFormat(PKSDATAFORMAT dataFormat) {
  // Only formats at least as large as KSDATAFORMAT_WAVEFORMATEX and with two channels are taken;
  // the pointer is kept, not copied.
  if (dataFormat->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_INVALID_PARAMETER;
  const auto* wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(dataFormat);
  if (wave->WaveFormatEx.nChannels != 2) return STATUS_INVALID_PARAMETER;
  format = dataFormat;
  return STATUS_SUCCESS;
}

// Every requested state is recorded, even when the answer set by the test refuses it.
NTSTATUS TestWaveStream::SetState(KSSTATE state) {
  states.push_back(state);
  return setStateStatus;
}

NTSTATUS TestWaveStream::GetPosition(ULONGLONG* result) {
  *result = position;
  return STATUS_SUCCESS;
}

// Answers fixed framing of one 1024-byte frame from nonpaged pool.
NTSTATUS TestWaveStream::GetAllocatorFraming(KSALLOCATOR_FRAMING* framing) {
  *framing = KSALLOCATOR_FRAMING{0x80000002, NonPagedPool, 1, 1024, 3, 0};
  return STATUS_SUCCESS;
}

// Counts the call and reports every held mapping as revoked; the tags are dropped without calling
// ReleaseMapping.
NTSTATUS TestWaveStream::RevokeMappings(PVOID, PVOID, PULONG revoked) {
  ++revokeCalls;
  *revoked = static_cast<ULONG>(heldTags.size());
  heldTags.clear();
  return STATUS_SUCCESS;
}

// One round: mappings until serviceBytes are moved or none is left.
void TestWaveStream::Service() {
  ++serviceCalls;
  ULONG moved = 0;
  // Ends once serviceBytes are moved or GetMapping fails. With serviceBytes at 4096 and mappings
  // of 3000 bytes, two are taken, 6000 bytes, before the round ends.
  while (moved < testWave.serviceBytes) {
    // Tags differ within a round by the number held and between rounds by serviceCalls * 64: in
    // the third round, with nothing held, the first tag is 0x1000 + 192.
    PVOID tag = reinterpret_cast<PVOID>(uintptr_t{0x1000} + heldTags.size() + serviceCalls * 64);
    PHYSICAL_ADDRESS physical{};
    PVOID address = nullptr;
    ULONG bytes = 0, flags = 0;
    if (!NT_SUCCESS(portStream->GetMapping(tag, &physical, &address, &bytes, &flags))) break;
    auto* data = static_cast<uint8_t*>(address);
    if (capture) {
      // Capture writes a counting byte pattern that wraps after 255 and carries over between
      // rounds.
      for (ULONG i = 0; i < bytes; ++i) data[i] = captureFill++;
    } else {
      // Render appends every mapped byte to rendered.
      rendered.insert(rendered.end(), data, data + bytes);
    }
    moved += bytes;
    // Held tags wait for RevokeMappings; otherwise each mapping goes back at once, before the next
    // GetMapping.
    if (holdMappings) {
      heldTags.push_back(tag);
    } else {
      portStream->ReleaseMapping(tag);
    }
  }
}

// The cast picks the IMiniportWavePci base, so the IUnknown returned is the one QueryInterface
// answers; the topology miniport has only one.
IUnknown* NewTestWaveMiniport() { return static_cast<IMiniportWavePci*>(new TestWaveMiniport()); }
IUnknown* NewTestTopologyMiniport() { return new TestTopologyMiniport(); }
