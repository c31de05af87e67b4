// Wave streams against a recording USB driver: the ring they install, the conversion both ways,
// the capture stream's first services, format changes, positions and the order of the stop.

#include <algorithm>

#include "wdm/pool_tags.h"
#include "wdm/tests/wave_miniport_fixture.h"

namespace {

std::vector<uint8_t> LittleEndian(const std::vector<uint32_t>& samples, uint32_t bytesPerSample) {
  std::vector<uint8_t> bytes;
  for (uint32_t sample : samples) {
    for (uint32_t i = 0; i < bytesPerSample; ++i) bytes.push_back(static_cast<uint8_t>(sample >> (8 * i)));
  }
  return bytes;
}

class WaveStreamTest : public WaveMiniportTest {
 protected:
  // A running stream of `pin` in `bits` over `portStream`.
  IMiniportWavePciStream* Run(ULONG pin, uint16_t bits, FakePortStream& portStream) {
    format_ = PcmFormat(usb.rate, bits);
    IMiniportWavePciStream* stream = nullptr;
    EXPECT_EQ(NewStream(pin, format_.DataFormat, &portStream, &stream), STATUS_SUCCESS);
    if (stream == nullptr) return nullptr;
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) EXPECT_EQ(stream->SetState(state), STATUS_SUCCESS);
    return stream;
  }
  void Stop(IMiniportWavePciStream* stream) {
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) EXPECT_EQ(stream->SetState(state), STATUS_SUCCESS);
  }

  KSDATAFORMAT_WAVEFORMATEX format_{};
};

// A client sample reaches the ring in its top bits, and a ring sample reaches the client as its
// top bits, for every sample size the format check accepts.
TEST_F(WaveStreamTest, SamplesAreConvertedBothWays) {
  struct Case {
    uint16_t bits;
    uint32_t client;    // one client sample
    uint32_t ring;      // the ring sample it becomes
    uint32_t ringIn;    // a captured ring sample ...
    uint32_t captured;  // ... and what the client receives
  };
  const Case cases[] = {
      {16, 0x1234, 0x12340000, 0x12345678, 0x1234},
      {16, 0x8001, 0x80010000, 0xFFFF0000, 0xFFFF},
      {24, 0x123456, 0x12345600, 0x12345678, 0x123456},
      {24, 0x800000, 0x80000000, 0x7FFFFF00, 0x7FFFFF},
      {32, 0x12345678, 0x12345678, 0x87654321, 0x87654321},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const uint32_t bytes = c.bits / 8u;
    // Render: one block of frames, every sample the case's, in mappings that split samples when
    // the sample is 3 bytes.
    FakePortStream renderClient(LittleEndian(std::vector<uint32_t>(2 * 256, c.client), bytes), 4096);
    IMiniportWavePciStream* render = Run(kWaveRenderPin, c.bits, renderClient);
    ASSERT_NE(render, nullptr);
    auto ring = RingOf(0);
    ASSERT_TRUE(ring);
    ASSERT_EQ(ring->filled(), 256u) << "the start puts one block ahead of the device";
    std::vector<int32_t> played(2 * 256);
    ring->read(played.data(), 256);
    EXPECT_TRUE(std::all_of(played.begin(), played.end(), [&](int32_t s) { return static_cast<uint32_t>(s) == c.ring; }));
    Stop(render);
    ReleaseStream(render);

    // Capture: one block of the case's ring sample, delivered on the third service.
    FakePortStream captureClient(std::vector<uint8_t>(2 * 256 * bytes, 0xEE), 4096);
    IMiniportWavePciStream* capture = Run(kWaveCapturePin, c.bits, captureClient);
    ASSERT_NE(capture, nullptr);
    auto captureRing = RingOf(1);
    ASSERT_TRUE(captureRing);
    std::vector<int32_t> recorded(2 * 256, static_cast<int32_t>(c.ringIn));
    captureRing->write(recorded.data(), 256);
    for (int i = 0; i < 3; ++i) usb.Notify(1, kWaveCapturePin);
    EXPECT_EQ(captureClient.released, captureClient.bytes.size());
    EXPECT_EQ(captureClient.bytes, LittleEndian(std::vector<uint32_t>(2 * 256, c.captured), bytes));
    Stop(capture);
    ReleaseStream(capture);
  }
}

TEST_F(WaveStreamTest, ANewCaptureStreamDeliversNothingOnItsFirstTwoServices) {
  FakePortStream client(std::vector<uint8_t>(4 * 1024, 0), 4096);
  IMiniportWavePciStream* capture = Run(kWaveCapturePin, 16, client);
  ASSERT_NE(capture, nullptr);
  std::vector<int32_t> block(2 * 256, 0x10000);
  RingOf(1)->write(block.data(), 256);
  usb.Notify(1, kWaveCapturePin);
  usb.Notify(1, kWaveCapturePin);
  EXPECT_EQ(client.given, 0u);
  ULONGLONG position = 0;
  EXPECT_EQ(capture->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 0u);
  usb.Notify(1, kWaveCapturePin);
  EXPECT_EQ(RingOf(1)->filled(), 0u) << "the third takes a block";
  EXPECT_EQ(capture->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 1024u) << "a recorder's position moves with what it recorded";
  Stop(capture);
  ReleaseStream(capture);
}

TEST_F(WaveStreamTest, RenderPositionIsWhatWasAccountedLessTheStartBlock) {
  // 16-bit stereo: blocks of 1024 client bytes, mappings of one block each.
  FakePortStream client(std::vector<uint8_t>(8 * 1024, 0), 1024);
  IMiniportWavePciStream* render = Run(kWaveRenderPin, 16, client);
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(Stream(render).clientBlockBytes(), 1024u);
  ULONGLONG position = 0;
  ASSERT_EQ(render->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 0u);
  usb.Notify(0, kWaveRenderPin);
  usb.Notify(0, kWaveRenderPin);
  ASSERT_EQ(render->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 2048u) << "3072 accounted";
  LONGLONG physical = 192000;  // one second of 48 kHz 16-bit stereo
  ASSERT_EQ(render->NormalizePhysicalPosition(&physical), STATUS_SUCCESS);
  EXPECT_EQ(physical, 10'000'000);
  KSALLOCATOR_FRAMING framing{};
  ASSERT_EQ(render->GetAllocatorFraming(&framing), STATUS_SUCCESS);
  EXPECT_EQ(framing.FrameSize, 1024u);
  Stop(render);
  ASSERT_EQ(render->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 0u) << "not running";
  ReleaseStream(render);
}

TEST_F(WaveStreamTest, FormatChangesOnlyWhileNotRunningAndTakeEffect) {
  FakePortStream client(std::vector<uint8_t>(4096, 0));
  IMiniportWavePciStream* render = Run(kWaveRenderPin, 16, client);
  ASSERT_NE(render, nullptr);
  auto wider = PcmFormat(48000, 32);
  EXPECT_EQ(render->SetFormat(&wider.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
  ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  auto elsewhere = PcmFormat(44100, 16);
  EXPECT_EQ(render->SetFormat(&elsewhere.DataFormat), STATUS_INVALID_DEVICE_REQUEST) << "not the device rate";
  usb.formatAnswer = STATUS_INVALID_DEVICE_REQUEST;
  EXPECT_EQ(render->SetFormat(&wider.DataFormat), STATUS_INVALID_DEVICE_REQUEST) << "the USB driver's refusal";
  EXPECT_EQ(Stream(render).clientBlockBytes(), 1024u);
  usb.formatAnswer = STATUS_SUCCESS;
  ASSERT_EQ(render->SetFormat(&wider.DataFormat), STATUS_SUCCESS);
  EXPECT_EQ(Stream(render).clientBlockBytes(), 2048u) << "the copies follow the new sample size";
  const SentMessage& sent = usb.sent.back();
  EXPECT_EQ(sent.type, MSG_SET_STREAM_FORMAT);
  EXPECT_EQ(sent.message.m1, 48000);
  EXPECT_EQ(sent.message.m2, 2);
  EXPECT_EQ(sent.message.m3, 32);
  Stop(render);
  ReleaseStream(render);
}

// The USB driver is told to let go of a ring (channels stopped, notification and ring withdrawn)
// and a period passes before its memory goes.
TEST_F(WaveStreamTest, StopWithdrawsTheRingAndWaitsAPeriodBeforeFreeingIt) {
  FakePortStream client(std::vector<uint8_t>(4096, 0));
  IMiniportWavePciStream* render = Run(kWaveRenderPin, 16, client);
  ASSERT_NE(render, nullptr);
  EXPECT_TRUE(usb.started[0]);
  usb.sent.clear();
  const uint64_t before = clock.nowNanoseconds();
  ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_FALSE(usb.started[0]);
  EXPECT_NE(usb.ring[0], nullptr) << "a paused stream keeps its ring";
  ASSERT_EQ(render->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(render->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(usb.ring[0], nullptr);
  EXPECT_EQ(usb.notify[0], nullptr);
  EXPECT_EQ(usb.TypesSent(), (std::vector<uint32_t>{MSG_STOP_CHANNELS, MSG_REGISTER_NOTIFY, MSG_SET_CHANNEL_RING,
                                                    MSG_GET_BUFFER_FRAMES, MSG_GET_SAMPLE_RATE}));
  EXPECT_GE(clock.nowNanoseconds() - before, 256 * 1'000'000'000ull / 48000) << "a period passed before the free";
  expectNoBlocksTagged(kRingStorageTag);
  EXPECT_EQ(client.held, false) << "no mapping kept";
  ReleaseStream(render);
}

TEST_F(WaveStreamTest, ACaptureRingResetStartsTheClientOnAFreshBlock) {
  FakePortStream client(std::vector<uint8_t>(4096, 0xEE), 4096);
  IMiniportWavePciStream* capture = Run(kWaveCapturePin, 16, client);
  ASSERT_NE(capture, nullptr);
  std::vector<int32_t> block(2 * 256, 0x11110000);
  RingOf(1)->write(block.data(), 256);
  for (int i = 0; i < 3; ++i) usb.Notify(1, kWaveCapturePin);
  ASSERT_TRUE(client.held) << "a quarter of the mapping is filled";
  RingOf(1)->reset();
  std::vector<int32_t> next(2 * 256, 0x22220000);
  RingOf(1)->write(next.data(), 256);
  usb.Notify(1, kWaveCapturePin);
  EXPECT_EQ(client.released, 4096u) << "the mapping in progress went back";
  EXPECT_EQ(client.given, 4096u);
  Stop(capture);
  ReleaseStream(capture);
}

}  // namespace
