// The engine's own share of the completion path at 96000 Hz: unpacking a capture transfer into
// the capture period ring (16-bit wire, then zeroing the transfer buffer) and packing a playback
// transfer from the playback period ring (24-bit wire), for 32, 256 and 1024 frames (one period
// of that size per iteration; a real transfer carries 96, which the transfer benchmark unpacks
// into periods of those sizes). Each routine is reported beside a memcpy of the bytes it reads.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "driver/engine/transfer_block.h"
#include "driver/engine/transfer_packing.h"
#include "driver/state/period_rings.h"
#include "driver/state/stream_parameters.h"
#include "formats/bench/beside_memcpy.h"

namespace {

constexpr uint32_t kRate = 96000;

struct PeriodSetup {
  explicit PeriodSetup(uint32_t frames)
      : params(ComputeStreamParameters(kRate, frames, SelectAltSettingsForRate(kRate))) {
    rings.Allocate(params.periodCount, params.periodFrames);
  }
  StreamParameters params;
  PeriodRings rings;
  PeriodProgress progress;
};

void BM_UnpackCapture(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  PeriodSetup setup(frames);
  const uint32_t bytes = frames * setup.params.captureBytesPerFrame;
  std::vector<uint8_t> wire(bytes, 0x3C);
  URB urb[2]{};
  _URB_ISOCH_TRANSFER& transfer = urb[0].UrbIsochronousTransfer;
  transfer.NumberOfPackets = 1;
  Ring ring = *setup.rings.ring(DIRECTION_CAPTURE);
  BesideMemcpy(state, bytes, [&] {
    transfer.IsoPacket[0].Length = bytes;
    UnpackCapture(transfer, wire.data(), bytes, 1, setup.params, setup.rings, setup.progress);
    ring.commitRead(1);  // the distribution keeps pace
  });
}

// The transfer the device really sends at 96000 Hz: one packet of 96 frames in a capture buffer
// of TransferBlock's size, the buffer's last bytes left over. Into periods of 32 frames it spans
// several elements; into 256 it lands inside the element being filled or runs on into the next;
// into 1024 it mostly lands inside. Beside a memcpy of the packet.
void BM_UnpackCaptureTransfer(benchmark::State& state) {
  PeriodSetup setup(static_cast<uint32_t>(state.range(0)));
  const uint32_t bytes = kRate / 1000 * setup.params.captureBytesPerFrame;
  std::vector<uint8_t> wire(TransferBlock::kCaptureBufferBytes, 0x3C);
  URB urb[2]{};
  _URB_ISOCH_TRANSFER& transfer = urb[0].UrbIsochronousTransfer;
  transfer.NumberOfPackets = 1;
  Ring ring = *setup.rings.ring(DIRECTION_CAPTURE);
  BesideMemcpy(state, bytes, [&] {
    transfer.IsoPacket[0].Length = bytes;
    UnpackCapture(transfer, wire.data(), static_cast<uint32_t>(wire.size()), 1, setup.params, setup.rings,
                  setup.progress);
    ring.commitRead(ring.filled());  // the distribution keeps pace
  });
}

void BM_PackPlayback(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  PeriodSetup setup(frames);
  Ring ring = *setup.rings.ring(DIRECTION_PLAYBACK);
  for (uint32_t e = 0; e < ring.capacity(); ++e) {
    auto* samples = reinterpret_cast<int32_t*>(ring.elements() + size_t{e} * ring.elementBytes());
    for (uint32_t i = 0; i < 2 * frames; ++i) samples[i] = static_cast<int32_t>((i * 2654435761u) & 0xFFFFFF00u);
  }
  std::vector<uint8_t> wire(size_t{frames} * setup.params.playbackBytesPerFrame);
  BesideMemcpy(state, size_t{frames} * PeriodRings::kBytesPerFrame, [&] {
    ring.commitWrite(1);  // the mix keeps pace
    PackPlayback(wire.data(), frames, frames, setup.params, setup.rings, setup.progress);
  });
}

void Periods(benchmark::internal::Benchmark* b) { b->Arg(32)->Arg(256)->Arg(1024); }

}  // namespace

BENCHMARK(BM_UnpackCapture)->Apply(Periods);
BENCHMARK(BM_UnpackCaptureTransfer)->Apply(Periods);
BENCHMARK(BM_PackPlayback)->Apply(Periods);
