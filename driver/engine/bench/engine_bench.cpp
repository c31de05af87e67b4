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

// Unpacks one packet of `packetFrames` at the start of a capture buffer `spareBytes` longer, as
// the completion does, while the distribution keeps pace; beside a memcpy of the packet.
void UnpackOnePacket(benchmark::State& state, uint32_t periodFrames, uint32_t packetFrames, uint32_t spareBytes) {
  PeriodSetup setup(periodFrames);
  const uint32_t packetBytes = packetFrames * setup.params.captureBytesPerFrame;
  std::vector<uint8_t> wire(packetBytes + spareBytes, 0x3C);
  URB urb[2]{};
  _URB_ISOCH_TRANSFER& transfer = urb[0].UrbIsochronousTransfer;
  transfer.NumberOfPackets = 1;
  Ring ring = *setup.rings.ring(DIRECTION_CAPTURE);
  BesideMemcpy(state, packetBytes, [&] {
    transfer.IsoPacket[0].Length = packetBytes;
    UnpackCapture(transfer, wire.data(), static_cast<uint32_t>(wire.size()), 1, setup.params, setup.rings,
                  setup.progress);
    ring.commitRead(ring.filled());
  });
}

// One whole period per call.
void BM_UnpackCapture(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  UnpackOnePacket(state, frames, frames, 0);
}

// The transfer the device really sends at 96000 Hz: one packet of 96 frames (4 bytes each) in a
// capture buffer of TransferBlock's size, the buffer's last bytes left over. Into periods of 32
// frames it spans several elements; into 256 it lands inside the element being filled or runs on
// into the next; into 1024 it mostly lands inside.
void BM_UnpackCaptureTransfer(benchmark::State& state) {
  constexpr uint32_t kPacketFrames = kRate / 1000;
  static_assert(TransferBlock::kCaptureBufferBytes >= kPacketFrames * 4);
  UnpackOnePacket(state, static_cast<uint32_t>(state.range(0)), kPacketFrames,
                  TransferBlock::kCaptureBufferBytes - kPacketFrames * 4);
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
