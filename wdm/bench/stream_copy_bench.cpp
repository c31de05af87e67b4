// The wave streams' copy of one block (what each notification of the USB driver costs them),
// beside a memcpy of the client bytes it moves: render and capture, 16-bit, 24-bit packed and
// 32-bit stereo.

#include <benchmark/benchmark.h>

#include "formats/bench/beside_memcpy.h"
#include "platform/portcls/portcls.h"
#include "wdm/tests/fake_usb.h"
#include "wdm/wave/wave_descriptor.h"

namespace {

// One running stream over a client buffer that never ends (the port stream is rewound), with the
// USB driver's side of the ring reduced to moving its counter.
class RunningStream {
 public:
  RunningStream(bool capture, uint16_t bits) : capture_(capture), client_(std::vector<uint8_t>(1 << 20, 0x5A)) {
    IUnknown* created = nullptr;
    WaveMiniport::Create(&created);
    miniport_ = static_cast<WaveMiniport*>(static_cast<IMiniportWavePci*>(created));
    IServiceGroup* none = nullptr;
    miniport_->Init(AdapterObjectOf(&usb_.usb), nullptr, &port_, &none);
    format_ = PcmFormat(48000, bits);
    IDmaChannel* dma = nullptr;
    miniport_->NewStream(&stream_, nullptr, NonPagedPool, &client_, capture ? kWaveCapturePin : kWaveRenderPin,
                         capture, &format_.DataFormat, &dma, &group_);
    dma->Release();
    stream_->QueryInterface(IID_IServiceSink, reinterpret_cast<PVOID*>(&sink_));
    group_->AddMember(sink_);
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) stream_->SetState(state);
    blockBytes_ = static_cast<WaveStream*>(stream_)->clientBlockBytes();
  }
  ~RunningStream() {
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) stream_->SetState(state);
    group_->RemoveMember(sink_);
    sink_->Release();
    group_->Release();
    stream_->Release();
    static_cast<IMiniportWavePci*>(miniport_)->Release();
  }

  // One notification: the USB driver has taken (render) or given (capture) a block.
  void Period() {
    Ring ring = *Ring::ofKernel(*usb_.ring[capture_ ? 1 : 0]);
    if (capture_) {
      ring.commitWrite(256);
    } else {
      ring.commitRead(std::min(ring.filled(), 256u));
    }
    if (client_.given + blockBytes_ > client_.bytes.size() && !client_.held) client_.given = 0;
    usb_.Notify(capture_ ? 1 : 0, static_cast<int32_t>(capture_ ? kWaveCapturePin : kWaveRenderPin));
  }
  size_t blockBytes() const { return blockBytes_; }

 private:
  bool capture_;
  FakeUsb usb_;
  FakeWavePort port_;
  FakePortStream client_;
  KSDATAFORMAT_WAVEFORMATEX format_{};
  WaveMiniport* miniport_ = nullptr;
  IMiniportWavePciStream* stream_ = nullptr;
  IServiceGroup* group_ = nullptr;
  IServiceSink* sink_ = nullptr;
  size_t blockBytes_ = 0;
};

void BM_StreamBlock(benchmark::State& state) {
  RunningStream stream(state.range(0) != 0, static_cast<uint16_t>(state.range(1)));
  BesideMemcpy(state, stream.blockBytes(), [&] { stream.Period(); });
}

}  // namespace

// (capture, bits)
BENCHMARK(BM_StreamBlock)->ArgNames({"capture", "bits"})->ArgsProduct({{0, 1}, {16, 24, 32}});
