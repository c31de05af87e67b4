// The per-transfer rules without a bus: what a completion does next, and how packets meet the
// period rings.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/engine/transfer_outcome.h"
#include "driver/engine/transfer_packing.h"
#include "platform/kernel/tests/pool_checked_test.h"

namespace {

struct OutcomeCase {
  const char* name;
  Direction direction;
  NTSTATUS requestStatus;
  bool cancelledByEngine;
  bool stopping;
  USBD_STATUS urbStatus;
  USBD_STATUS packetStatus;
  TransferOutcome outcome;
};

constexpr auto C = DIRECTION_CAPTURE;
constexpr auto P = DIRECTION_PLAYBACK;
constexpr auto Carry = TransferOutcome::Carry;
constexpr auto Missed = TransferOutcome::ResubmitMissed;
constexpr auto Retire = TransferOutcome::Retire;

const OutcomeCase kOutcomes[] = {
    {"served", C, STATUS_SUCCESS, false, false, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, Carry},
    {"served while stopping", P, STATUS_SUCCESS, false, true, USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, Retire},
    {"late packet", C, STATUS_UNSUCCESSFUL, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED,
     USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, Missed},
    {"late packet while stopping", C, STATUS_UNSUCCESSFUL, false, true, USBD_STATUS_ISOCH_REQUEST_FAILED,
     USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, Retire},
    // One failed packet fails the whole one-packet request; the device error still decides.
    {"capture not responding", C, STATUS_UNSUCCESSFUL, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED,
     USBD_STATUS_DEV_NOT_RESPONDING, Retire},
    {"playback not responding", P, STATUS_UNSUCCESSFUL, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED,
     USBD_STATUS_DEV_NOT_RESPONDING, Retire},
    {"capture transaction error", C, STATUS_UNSUCCESSFUL, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED,
     USBD_STATUS_XACT_ERROR, Retire},
    {"playback transaction error", P, STATUS_UNSUCCESSFUL, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED,
     USBD_STATUS_XACT_ERROR, Missed},
    {"capture overrun", C, STATUS_UNSUCCESSFUL, false, false, USBD_STATUS_ISOCH_REQUEST_FAILED,
     USBD_STATUS_DATA_OVERRUN, Missed},
    {"device gone", P, STATUS_DEVICE_NOT_CONNECTED, false, false, USBD_STATUS_DEVICE_GONE,
     USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, Retire},
    {"capture packet gone", C, STATUS_DEVICE_NOT_CONNECTED, false, false, USBD_STATUS_DEVICE_GONE,
     USBD_STATUS_DEVICE_GONE, Retire},
    {"cancelled by the engine", C, STATUS_CANCELLED, true, false, USBD_STATUS_CANCELED,
     USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, Retire},
    {"aborted by the stack before the frame", P, STATUS_CANCELLED, false, false, USBD_STATUS_CANCELED,
     USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, Missed},
    {"aborted by the stack after the frame", P, STATUS_CANCELLED, false, false, USBD_STATUS_CANCELED,
     USBD_STATUS_SUCCESS, Retire},
    {"refused request", C, STATUS_INVALID_PARAMETER, false, false, USBD_STATUS_INVALID_PIPE_HANDLE,
     USBD_STATUS_SUCCESS, Retire},
};

TEST(TransferOutcome, FollowsTheRetireAndResubmitRules) {
  for (const OutcomeCase& c : kOutcomes) {
    URB urb[2]{};  // room for the spare packet descriptor
    _URB_ISOCH_TRANSFER& transfer = urb[0].UrbIsochronousTransfer;
    transfer.Hdr.Status = c.urbStatus;
    transfer.NumberOfPackets = 1;
    transfer.IsoPacket[0].Status = c.packetStatus;
    EXPECT_EQ(DecideTransferOutcome(c.direction, transfer, 2, {c.requestStatus, c.cancelledByEngine, c.stopping}),
              c.outcome)
        << c.name;
  }
}

class TransferPacking : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    params = ComputeStreamParameters(48000, 256, SelectAltSettingsForRate(48000));
    ASSERT_EQ(rings.Allocate(params.periodCount, params.periodFrames), STATUS_SUCCESS);
  }
  void TearDown() override {
    rings.Free();
    PoolCheckedTest::TearDown();
  }

  Ring ring(Direction direction) { return *rings.ring(direction); }
  const int32_t* Element(Direction direction) {
    return reinterpret_cast<const int32_t*>(ring(direction).peekRead(1).first);
  }

  StreamParameters params;
  PeriodRings rings;
  PeriodProgress progress;
};

// A capture URB of `packets` packets, each `frames` 24-bit frames long, laid into `buffer` at
// offsets 294 apart with 0x11 filler between them; frame f of the whole transfer carries
// sample bytes f, f+1, f+2 on channel 0 and their complements on channel 1.
std::vector<URB> CaptureUrb(std::vector<uint8_t>& buffer, uint32_t packets, uint32_t frames) {
  std::vector<URB> urb(2);
  _URB_ISOCH_TRANSFER& transfer = urb[0].UrbIsochronousTransfer;
  transfer.NumberOfPackets = packets;
  buffer.assign(294 * packets, 0x11);
  uint32_t frame = 0;
  for (uint32_t p = 0; p < packets; ++p) {
    transfer.IsoPacket[p].Offset = 294 * p;
    transfer.IsoPacket[p].Length = frames * 6;
    for (uint32_t f = 0; f < frames; ++f, ++frame) {
      uint8_t* at = buffer.data() + 294 * p + 6 * f;
      for (uint32_t b = 0; b < 3; ++b) {
        at[b] = static_cast<uint8_t>(frame + b);
        at[3 + b] = static_cast<uint8_t>(~(frame + b));
      }
    }
  }
  return urb;
}

int32_t CapturedSample(uint32_t frame, uint32_t channel) {
  uint32_t value = 0;
  for (uint32_t b = 0; b < 3; ++b) value |= uint32_t{static_cast<uint8_t>(channel == 0 ? frame + b : ~(frame + b))} << (8 * (b + 1));
  return static_cast<int32_t>(value);
}

TEST_F(TransferPacking, CapturePacketsAreCompactedIntoPeriodsAndTheBufferIsZeroed) {
  std::vector<uint8_t> buffer;
  // Two packets of 48 frames at offsets 0 and 294: 96 frames, read as one run.
  for (int transfer = 0; transfer < 3; ++transfer) {
    std::vector<URB> urb = CaptureUrb(buffer, 2, 48);
    EXPECT_EQ(UnpackCapture(urb[0].UrbIsochronousTransfer, buffer.data(), static_cast<uint32_t>(buffer.size()), 2, params,
                            rings, progress),
              96u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0));
  }
  // 288 frames: one whole period and 32 frames of the next.
  EXPECT_EQ(ring(DIRECTION_CAPTURE).filled(), 1u);
  EXPECT_EQ(progress.captureOffset, 32u);
  EXPECT_TRUE(progress.capturePeriodReady.load());
  const int32_t* period = Element(DIRECTION_CAPTURE);
  for (uint32_t f = 0; f < 256; ++f) {
    ASSERT_EQ(period[2 * f], CapturedSample(f % 96, 0)) << f;
    ASSERT_EQ(period[2 * f + 1], CapturedSample(f % 96, 1)) << f;
  }
}

TEST_F(TransferPacking, OnePacketIsReadWhereItLandedAndRunsOnPastTheRingsLastElement) {
  // The write position on the last element, 240 frames into it: 16 frames finish it, 32 go to
  // element 0 through the wrap.
  Ring capture = ring(DIRECTION_CAPTURE);
  const uint32_t last = capture.capacity() - 1;
  capture.commitWrite(last);
  capture.commitRead(last);
  progress.captureOffset = 240;
  std::vector<uint8_t> packed;
  std::vector<URB> urb = CaptureUrb(packed, 1, 48);
  std::vector<uint8_t> buffer(100, 0x11);
  buffer.insert(buffer.end(), packed.begin(), packed.end());
  urb[0].UrbIsochronousTransfer.IsoPacket[0].Offset = 100;

  EXPECT_EQ(UnpackCapture(urb[0].UrbIsochronousTransfer, buffer.data(), static_cast<uint32_t>(buffer.size()), 1, params,
                          rings, progress),
            48u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0));
  EXPECT_EQ(capture.filled(), 1u);
  EXPECT_EQ(progress.captureOffset, 32u);
  EXPECT_TRUE(progress.capturePeriodReady.load());
  const uint8_t* elements = capture.elements();
  const auto* lastElement = reinterpret_cast<const int32_t*>(elements + size_t{last} * capture.elementBytes());
  const auto* firstElement = reinterpret_cast<const int32_t*>(elements);
  for (uint32_t f = 0; f < 48; ++f) {
    const int32_t* at = f < 16 ? lastElement + 2 * (240 + f) : firstElement + 2 * (f - 16);
    ASSERT_EQ(at[0], CapturedSample(f, 0)) << f;
    ASSERT_EQ(at[1], CapturedSample(f, 1)) << f;
  }
}

TEST_F(TransferPacking, ACaptureUrbWithAnotherPacketCountOnlyZeroesItsBuffer) {
  std::vector<uint8_t> buffer;
  std::vector<URB> urb = CaptureUrb(buffer, 2, 48);
  EXPECT_EQ(UnpackCapture(urb[0].UrbIsochronousTransfer, buffer.data(), static_cast<uint32_t>(buffer.size()), 1, params,
                          rings, progress),
            0u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0));
  EXPECT_EQ(progress.captureOffset, 0u);
  EXPECT_EQ(ring(DIRECTION_CAPTURE).filled(), 0u);
  EXPECT_FALSE(progress.capturePeriodReady.load());
}

TEST_F(TransferPacking, AFullCaptureRingDropsWhatDoesNotFit) {
  Ring capture = ring(DIRECTION_CAPTURE);
  capture.commitWrite(capture.capacity());
  std::vector<uint8_t> buffer;
  std::vector<URB> urb = CaptureUrb(buffer, 1, 48);
  EXPECT_EQ(UnpackCapture(urb[0].UrbIsochronousTransfer, buffer.data(), 294, 1, params, rings, progress), 48u);
  EXPECT_EQ(progress.captureOffset, 0u);
  EXPECT_EQ(capture.filled(), capture.capacity());
  EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0));
}

// One packet against the edges of the element being filled (256 frames a period, 24-bit wire).
// The write position starts on element 1, `offset` frames into it, with `free` elements writable,
// so a long packet runs on through the ring's wrap.
struct CaptureEdge {
  const char* name;
  uint32_t offset;
  uint32_t frames;
  uint32_t free;
  uint32_t completed;  // elements committed
  uint32_t endOffset;
};

const CaptureEdge kCaptureEdges[] = {
    {"lands inside the element", 100, 48, 4, 0, 148},
    {"ends exactly at the element's end", 208, 48, 4, 1, 0},
    {"runs one frame past it", 209, 48, 4, 1, 1},
    {"fills the next element exactly", 208, 48 + 256, 4, 2, 0},
    {"spans several elements through the wrap", 200, 600, 4, 3, 32},  // 56 + 256 + 256 + 32
    {"only the element being filled has room", 240, 48, 1, 1, 0},
    {"no room at all", 100, 48, 0, 0, 100},
};

// Frame f of a packet: f + 1 on channel 0 and f with the top bit on channel 1 (24-bit values),
// so no frame reads as an untouched (zero) one and none repeats another.
int32_t EdgeSample(uint32_t frame, uint32_t channel) {
  const uint32_t value = channel == 0 ? frame + 1 : (frame | 0x800000u);
  return static_cast<int32_t>(value << 8);
}

TEST_F(TransferPacking, OnePacketAtTheEdgesOfTheElementBeingFilled) {
  for (const CaptureEdge& c : kCaptureEdges) {
    SCOPED_TRACE(c.name);
    rings.ClearAndResetBoth();
    progress.Reset();
    Ring capture = ring(DIRECTION_CAPTURE);
    ASSERT_LE(c.free, capture.capacity());
    capture.commitWrite(1);
    capture.commitRead(1);
    capture.commitWrite(capture.capacity() - c.free);  // what the client side has not taken yet
    const RingRegion writable = capture.peekWrite(capture.capacity());
    auto frameAt = [&](uint32_t position) {  // frames from the start of the first writable element
      const uint32_t e = position / 256;
      uint8_t* element = e < writable.firstCount ? writable.first + size_t{e} * capture.elementBytes()
                                                 : writable.wrapped + size_t{e - writable.firstCount} * capture.elementBytes();
      return reinterpret_cast<const int32_t*>(element) + 2 * (position % 256);
    };
    const auto inRing = [&](uint32_t position) { return position / 256 < writable.count(); };
    progress.captureOffset = c.offset;

    // The packet at the start of a buffer 4 bytes longer, as a 96000 Hz packet in its buffer.
    std::vector<uint8_t> buffer(c.frames * 6 + 4, 0x11);
    for (uint32_t f = 0; f < c.frames; ++f) {
      for (uint32_t ch = 0; ch < 2; ++ch) {
        const auto value = static_cast<uint32_t>(EdgeSample(f, ch)) >> 8;
        for (uint32_t b = 0; b < 3; ++b) buffer[6 * f + 3 * ch + b] = static_cast<uint8_t>(value >> (8 * b));
      }
    }
    URB urb[2]{};
    _URB_ISOCH_TRANSFER& transfer = urb[0].UrbIsochronousTransfer;
    transfer.NumberOfPackets = 1;
    transfer.IsoPacket[0].Length = c.frames * 6;

    EXPECT_EQ(UnpackCapture(transfer, buffer.data(), static_cast<uint32_t>(buffer.size()), 1, params, rings, progress),
              c.frames);
    EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0));
    EXPECT_EQ(capture.filled(), capture.capacity() - c.free + c.completed);
    EXPECT_EQ(progress.captureOffset, c.endOffset);
    EXPECT_EQ(progress.capturePeriodReady.load(), c.completed > 0);
    for (uint32_t f = 0; f < c.frames && inRing(c.offset + f); ++f) {
      const int32_t* at = frameAt(c.offset + f);
      ASSERT_EQ(at[0], EdgeSample(f, 0)) << "frame " << f;
      ASSERT_EQ(at[1], EdgeSample(f, 1)) << "frame " << f;
    }
    // Nothing written just before the packet's first frame or just after its last.
    if (inRing(c.offset - 1)) {
      EXPECT_EQ(frameAt(c.offset - 1)[1], 0);
    }
    if (inRing(c.offset + c.frames)) {
      EXPECT_EQ(frameAt(c.offset + c.frames)[0], 0);
    }
  }
}

TEST_F(TransferPacking, AnEmptyPlaybackRingSendsSilenceAndAsksForAPeriod) {
  std::vector<uint8_t> packet(48 * 6, 0xEE);
  progress.playbackOffset = 100;
  PackPlayback(packet.data(), 48, 48, params, rings, progress);
  EXPECT_EQ(packet, std::vector<uint8_t>(48 * 6, 0));
  EXPECT_EQ(progress.playbackOffset, 0u);
  EXPECT_TRUE(progress.playbackPeriodConsumed.load());
}

TEST_F(TransferPacking, PlaybackTakesTheTopBytesAcrossPeriodsAndAsksForTheNextOneTransferAhead) {
  // Two periods whose frame f carries 0xAABBCCDD-like values unique per frame.
  Ring playback = ring(DIRECTION_PLAYBACK);
  auto sample = [](uint32_t frame, uint32_t channel) { return static_cast<int32_t>(frame * 0x01010100u + 0x7F + channel); };
  for (uint32_t period = 0; period < 2; ++period) {
    auto* frames = reinterpret_cast<int32_t*>(playback.peekWrite(1).first);
    for (uint32_t f = 0; f < 256; ++f) {
      for (uint32_t c = 0; c < 2; ++c) frames[2 * f + c] = sample(256 * period + f, c);
    }
    playback.commitWrite(1);
  }

  // 5 transfers of 48 reach offset 240: the next 48 would cross the period's end.
  std::vector<uint8_t> wire;
  for (uint32_t t = 0; t < 6; ++t) {
    std::vector<uint8_t> packet(48 * 6);
    PackPlayback(packet.data(), 48, 48, params, rings, progress);
    EXPECT_EQ(progress.playbackPeriodConsumed.exchange(false), t == 4) << "transfer " << t;
    wire.insert(wire.end(), packet.begin(), packet.end());
  }
  EXPECT_EQ(progress.playbackOffset, 32u);
  EXPECT_EQ(playback.filled(), 1u);
  for (uint32_t f = 0; f < 288; ++f) {
    for (uint32_t c = 0; c < 2; ++c) {
      const uint8_t* at = wire.data() + 6 * f + 3 * c;
      const auto top = static_cast<uint32_t>(sample(f, c)) >> 8;
      ASSERT_EQ(at[0] | at[1] << 8 | at[2] << 16, static_cast<int32_t>(top)) << f;
    }
  }

  // What the ring does not cover is silence.
  std::vector<uint8_t> packet(300 * 6, 0xEE);
  PackPlayback(packet.data(), 300, 48, params, rings, progress);
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 224 * 6, packet.end()), std::vector<uint8_t>(76 * 6, 0));
  EXPECT_EQ(playback.filled(), 0u);
}

}  // namespace
