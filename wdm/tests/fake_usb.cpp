#include "wdm/tests/fake_usb.h"

#include "platform/kernel/irql.h"

void FakeUsb::Notify(int32_t direction, int32_t pin) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  if (notify[direction] != nullptr) notify[direction](direction, pin, notifyContext[direction]);
  KeLowerIrql(old);
}

KSDATAFORMAT_WAVEFORMATEX PcmFormat(uint32_t rate, uint16_t bits, uint16_t channels) {
  KSDATAFORMAT_WAVEFORMATEX format{};
  const auto blockAlign = static_cast<uint16_t>(channels * bits / 8);
  format.DataFormat = {sizeof format, 0, blockAlign, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  format.WaveFormatEx = {WAVE_FORMAT_PCM, channels, rate, rate * blockAlign, blockAlign, bits, 0};
  return format;
}

void WaveMiniportTest::SetUp() {
  PoolCheckedTest::SetUp();
  port = new FakeWavePort();
  IUnknown* created = nullptr;
  ASSERT_EQ(WaveMiniport::Create(&created), STATUS_SUCCESS);
  miniport = static_cast<WaveMiniport*>(static_cast<IMiniportWavePci*>(created));
  IServiceGroup* group = nullptr;
  ASSERT_EQ(miniport->Init(AdapterObjectOf(&usb.usb), nullptr, port, &group), STATUS_SUCCESS);
  EXPECT_EQ(group, nullptr);
}

void WaveMiniportTest::TearDown() {
  EXPECT_TRUE(serviceGroups.empty()) << "a stream was not released";
  static_cast<IMiniportWavePci*>(miniport)->Release();
  port->Release();
  PoolCheckedTest::TearDown();
}

NTSTATUS WaveMiniportTest::NewStream(ULONG pin, KSDATAFORMAT& format, FakePortStream* portStream,
                                     IMiniportWavePciStream** stream) {
  IDmaChannel* dma = nullptr;
  IServiceGroup* group = nullptr;
  const NTSTATUS status =
      miniport->NewStream(stream, nullptr, NonPagedPool, portStream, pin, pin == kWaveCapturePin, &format, &dma, &group);
  if (dma != nullptr) dma->Release();
  // As the port's pin does: served when the group is.
  if (group != nullptr && NT_SUCCESS(status)) {
    ComReference<IServiceSink> sink;
    (*stream)->QueryInterface(IID_IServiceSink, sink.putVoid());
    group->AddMember(sink.get());
    serviceGroups.push_back({*stream, group, sink.detach()});
  }
  return status;
}

void WaveMiniportTest::ReleaseStream(IMiniportWavePciStream* stream) {
  for (auto it = serviceGroups.begin(); it != serviceGroups.end(); ++it) {
    if (it->stream != stream) continue;
    it->group->RemoveMember(it->sink);
    it->sink->Release();
    it->group->Release();
    serviceGroups.erase(it);
    break;
  }
  stream->Release();
}
