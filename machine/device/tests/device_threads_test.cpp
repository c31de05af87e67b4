// The host controller's thread plays and records frames while another thread reconfigures the
// device and swaps its sources and sinks. Run under the sanitizers, this catches a source or sink
// freed while the frame path still uses it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "machine/device/level_meter.h"
#include "machine/device/loopback_cable.h"
#include "machine/device/tests/device_requests.h"

using namespace device_requests;

TEST(DeviceThreads, FramesKeepFlowingWhileSourcesSinksAndSettingsChange) {
  VirtualUsbAudioDevice device;
  startStreaming(device, 48000);
  auto meter = std::make_shared<LevelMeter>();
  device.addSink(meter);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> frames{0};
  size_t capturedBytes = 0;

  std::thread controller([&] {
    const std::vector<uint8_t> packet = playbackPacket(std::vector<int32_t>(48 * kChannels, leftJustify24(0x100000)));
    uint8_t buffer[400];
    while (!stop.load()) {
      device.isoOut(kPlaybackEndpoint, packet.data(), static_cast<uint32_t>(packet.size()));
      capturedBytes += device.isoIn(kCaptureEndpoint, buffer, sizeof buffer).length;
      ++frames;
    }
  });

  for (unsigned round = 0; round < 300; ++round) {
    while (frames.load() < round) std::this_thread::yield();  // keep both threads busy together
    switch (round % 4) {
      case 0: device.setSource(std::make_shared<ToneSource>(440.0 + round, -12.0)); break;
      case 1: device.setSource(std::make_shared<LoopbackCable>(round)); break;
      case 2: device.setSource(nullptr); break;
      case 3: {
        auto extra = std::make_shared<LevelMeter>();
        device.addSink(extra);
        device.removeSink(extra.get());
        break;
      }
    }
    setVolume(device, kOutputUnit, static_cast<uint8_t>(1 + round % 2), static_cast<uint16_t>(-256 * int(round % 20)));
    setMute(device, kInputUnit, round % 3 == 0);
    setInterface(device, kCaptureInterface, round % 5 == 0 ? 1 : 2);
  }
  stop = true;
  controller.join();
  EXPECT_GT(meter->reading().frames, 0u);
  EXPECT_GT(capturedBytes, 0u);
}
