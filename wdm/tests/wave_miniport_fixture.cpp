/*
 * Creates the miniport against the fake port and the fake USB interface, and checks that no stream
 * outlives a test. Streams are joined to their service groups the way the port's pin joins them,
 * and they leave those groups before their last release.
 */
#include "wdm/tests/wave_miniport_fixture.h"

void WaveMiniportTest::SetUp() {
  PoolCheckedTest::SetUp();
  port = new FakeWavePort();
  IUnknown* created = nullptr;
  // Create hands back an IUnknown, so the cast goes through IMiniportWavePci to reach the
  // WaveMiniport.
  ASSERT_EQ(WaveMiniport::Create(&created), STATUS_SUCCESS);
  miniport = static_cast<WaveMiniport*>(static_cast<IMiniportWavePci*>(created));
  IServiceGroup* group = nullptr;
  ASSERT_EQ(miniport->Init(AdapterObjectOf(&usb.usb), nullptr, port, &group), STATUS_SUCCESS);
  // Init gives the miniport itself no service group; streams get theirs from NewStream.
  EXPECT_EQ(group, nullptr);
}

void WaveMiniportTest::TearDown() {
  // Checked before the miniport is released, so a test that skipped ReleaseStream fails here.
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
  // The tests never use the DMA channel, so its reference is dropped at once.
  if (dma != nullptr) dma->Release();
  // As the port's pin does: served when the group is.
  if (group != nullptr && NT_SUCCESS(status)) {
    ComReference<IServiceSink> sink;
    (*stream)->QueryInterface(IID_IServiceSink, sink.putVoid());
    group->AddMember(sink.get());
    // detach keeps the sink's reference until ReleaseStream removes the membership and releases
    // it.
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
