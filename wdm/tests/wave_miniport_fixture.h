#pragma once
// One wave miniport bound to the fake USB driver and port (fake_usb.h). The kernel runs on a
// virtual clock, so the streams' waits for a period pass at once.

#include <gtest/gtest.h>

#include <optional>

#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/kernel/virtual_clock.h"
#include "wdm/tests/fake_usb.h"

class WaveMiniportTest : public PoolCheckedTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A stream of `pin` with `format`; the stream's status.
  NTSTATUS NewStream(ULONG pin, KSDATAFORMAT& format, FakePortStream* portStream, IMiniportWavePciStream** stream);
  // Out of its service group (as the port's pin leaves it), then released.
  void ReleaseStream(IMiniportWavePciStream* stream);
  WaveStream& Stream(IMiniportWavePciStream* stream) { return static_cast<WaveStream&>(*stream); }
  std::optional<Ring> RingOf(int32_t direction) { return Ring::ofKernel(*usb.ring[direction]); }

  VirtualClock clock;
  KernelClockScope useClock{clock};
  FakeUsb usb;
  FakeWavePort* port = nullptr;
  WaveMiniport* miniport = nullptr;
  struct Membership {
    IMiniportWavePciStream* stream;
    IServiceGroup* group;  // referenced
    IServiceSink* sink;    // referenced
  };
  std::vector<Membership> serviceGroups;
};
