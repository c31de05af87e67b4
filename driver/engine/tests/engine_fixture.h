#pragma once
// The engine with a started device state on the virtual device's bus, on virtual time, with the
// pool checked for leaks after each test. Tests feed and drain the clients' rings between
// milliseconds and read what the device's DAC played.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/engine/iso_streaming_engine.h"
#include "driver/engine/tests/holding_filter.h"
#include "driver/mix/tests/mix_fixture.h"
#include "driver/state/device_state.h"
#include "driver/usb/tests/device_on_bus.h"
#include "driver/usb/usb_control.h"
#include "machine/device/adc_source.h"
#include "machine/device/dac_sink.h"
#include "machine/device/virtual_usb_audio_device.h"
#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/kernel/virtual_clock.h"

namespace engine_fixture {

using mix_fixture::AdapterRing;
using mix_fixture::ClientBuffer;

// Sample n of a sequence in which every sample differs from its neighbours in its top 16 bits
// (so it survives 16-bit capture) and carries more in bits 8-15 (24-bit) and a low byte that the
// 24-bit wire drops. Channel 1 carries the complement.
inline int32_t RampSample(uint32_t n, uint32_t channel) {
  const uint32_t value = (n + 1) << 16 | (n * 37 & 0xFF) << 8 | 0x5A;
  return static_cast<int32_t>(channel == 0 ? value : ~value);
}
// The sample as a wire of `subframeBytes` delivers it: its top bytes.
inline int32_t OnTheWire(int32_t sample, uint32_t subframeBytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(sample) & (subframeBytes == 2 ? 0xFFFF0000u : 0xFFFFFF00u));
}

// What the DAC played: every frame, and the frames of each packet.
class DacRecorder final : public DacSink {
 public:
  DacRecorder() {
    samples_.reserve(1u << 21);
    packets_.reserve(1u << 16);
  }
  void consume(const int32_t* frames, size_t count, uint32_t) override {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), frames, frames + 2 * count);
    packets_.push_back(static_cast<uint32_t>(count));
  }
  std::vector<int32_t> channel(uint32_t c) const {
    std::lock_guard lock(mutex_);
    std::vector<int32_t> out;
    for (size_t i = c; i < samples_.size(); i += 2) out.push_back(samples_[i]);
    return out;
  }
  std::vector<uint32_t> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int32_t> samples_;
  std::vector<uint32_t> packets_;
};

// The ADC hears RampSample(n) in its frame n (left-justified 24-bit, as an ADC delivers).
class RampSource final : public AdcSource {
 public:
  void render(int32_t* frames, size_t count, uint32_t) override {
    for (size_t i = 0; i < count; ++i, ++next_) {
      for (uint32_t c = 0; c < 2; ++c) frames[2 * i + c] = OnTheWire(RampSample(next_, c), 3);
    }
  }

 private:
  uint32_t next_ = 0;
};

class EngineTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    bus = std::make_unique<DeviceOnBus>(DescriptorSetOptions{});
    dac = std::make_shared<DacRecorder>();
    device().addSink(dac);
    usb = std::make_unique<UsbControl>(bus->pdo());
  }

  void TearDown() override {
    if (engine) engine->Teardown();
    if (state) state->Teardown();
    state.reset();
    engine.reset();
    usb.reset();
    filter.reset();
    clients.clear();
    adapters.clear();
    bus.reset();
    PoolCheckedTest::TearDown();
  }

  // Reads the descriptors, attaches the engine (sending its transfers to `lower`, the bus's
  // device by default) and starts the device at `rate` with `frames` per period, with `change`
  // made to the default settings.
  void StartDevice(uint32_t rate, uint32_t frames, const std::function<void(MixerSettings&)>& change = nullptr,
                   PDEVICE_OBJECT lower = nullptr) {
    ASSERT_EQ(usb->ReadDescriptors(), STATUS_SUCCESS);
    engine = std::make_unique<IsoStreamingEngine>(lower != nullptr ? lower : bus->pdo(), *usb);
    state = std::make_unique<DeviceState>(DeviceStatePorts{*usb, *engine, store});
    ASSERT_EQ(engine->Attach(*state), STATUS_SUCCESS);
    MixerSettings settings = MixerSettings::defaults();
    settings.sampleRate = static_cast<int32_t>(rate);
    settings.bufferFrames = static_cast<int32_t>(frames);
    if (change) change(settings);
    ASSERT_EQ(state->Start(settings), STATUS_SUCCESS);
    ASSERT_TRUE(engine->IsStreaming());
  }

  VirtualUsbAudioDevice& device() { return bus->device(); }

  // Runs `ms` milliseconds of virtual time, calling `between` before each.
  static void Run(uint32_t ms, const std::function<void()>& between = nullptr) {
    for (uint32_t i = 0; i < ms; ++i) {
      if (between) between();
      KiCurrentClock().asVirtual()->advance(std::chrono::milliseconds(1));
    }
  }

  // The streaming client's rings: channel ring k of a new shared buffer installed for
  // (OWNER_ASIO, direction, channel k % 2); playback uses rings 0-1, capture 2-3.
  ClientBuffer& InstallClientRings() {
    clients.push_back(std::make_unique<ClientBuffer>(4));
    ClientBuffer& client = *clients.back();
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t direction = k < 2 ? DIRECTION_PLAYBACK : DIRECTION_CAPTURE;
      state->rings().InstallSharedRing(RingTableIndex(OWNER_ASIO, direction, k % 2), &client.header(k), client.end());
    }
    return client;
  }
  // One interleaved stereo adapter ring installed for both channels of (owner, direction).
  AdapterRing& InstallAdapterRing(uint32_t owner, uint32_t direction, uint32_t frames = 4096) {
    adapters.push_back(std::make_unique<AdapterRing>(frames, 2));
    AdapterRing& ring = *adapters.back();
    for (uint32_t c = 0; c < 2; ++c) state->rings().InstallWdmRing(RingTableIndex(owner, direction, c), &ring.header);
    return ring;
  }
  void StartChannels(uint32_t owner, uint32_t direction) {
    for (uint32_t c = 0; c < 2; ++c) ASSERT_EQ(state->SetChannelActive(owner, direction, c, true), STATUS_SUCCESS);
  }

  struct NullStore final : SettingsStore {
    NTSTATUS SaveSettings(const MixerSettings&) override { return STATUS_SUCCESS; }
  };

  std::unique_ptr<DeviceOnBus> bus;
  std::shared_ptr<DacRecorder> dac;
  std::unique_ptr<UsbControl> usb;
  std::unique_ptr<HoldingFilter> filter;  // between the engine and the bus, when a test puts one there
  NullStore store;
  std::unique_ptr<IsoStreamingEngine> engine;
  std::unique_ptr<DeviceState> state;
  std::vector<std::unique_ptr<ClientBuffer>> clients;
  std::vector<std::unique_ptr<AdapterRing>> adapters;
};

}  // namespace engine_fixture
