#pragma once
// A started device state with rings installed the way the clients install them, for the mix's
// tests and benchmarks: the state runs on the recording stand-in of its ports, adapter rings are
// interleaved kernel rings in pool memory, and the streaming client's channel rings lie in one
// pool buffer as the client lays them in its shared buffer.

#include <cstring>
#include <vector>

#include "driver/state/device_state.h"
#include "driver/state/tests/recording_ports.h"
#include "formats/asio_channel_ring.h"
#include "formats/ring.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"

namespace mix_fixture {

constexpr ULONG kTestRingTag = KiPoolTag("MxTR");

// An adapter ring: `frames` interleaved frames of `channels` samples in pool storage.
class AdapterRing {
 public:
  AdapterRing(uint32_t frames, uint32_t channels)
      : storage_(
            static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size_t{frames} * 4 * channels, kTestRingTag))) {
    Ring::initKernel(header, storage_, frames, 4 * channels, channels);
  }
  ~AdapterRing() { ExFreePoolWithTag(storage_, kTestRingTag); }
  AdapterRing(const AdapterRing&) = delete;
  AdapterRing& operator=(const AdapterRing&) = delete;

  Ring ring() { return *Ring::ofKernel(header); }
  uint32_t channels() const { return header.channelsOrConsumed; }
  // Producer side: interleaved frames in, as many as fit.
  uint32_t Write(const std::vector<int32_t>& interleaved) {
    return ring().write(interleaved.data(), static_cast<uint32_t>(interleaved.size() / channels()));
  }
  // Consumer side: up to `frames` interleaved frames out.
  std::vector<int32_t> Read(uint32_t frames) {
    std::vector<int32_t> samples(size_t{frames} * channels());
    samples.resize(size_t{ring().read(samples.data(), frames)} * channels());
    return samples;
  }

  KernelRingHeader header{};

 private:
  uint8_t* storage_;
};

// The streaming client's shared buffer: `count` channel ring slots, one after another.
class ClientBuffer {
 public:
  explicit ClientBuffer(uint32_t count)
      : size_(size_t{count} * kChannelRingSlotBytes),
        bytes_(static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size_, kTestRingTag))) {
    for (uint32_t k = 0; k < count; ++k) {
      Ring::initShared(header(k), kChannelRingHeaderBytes, kChannelRingCapacity, kChannelRingElementBytes);
    }
  }
  ~ClientBuffer() { ExFreePoolWithTag(bytes_, kTestRingTag); }
  ClientBuffer(const ClientBuffer&) = delete;
  ClientBuffer& operator=(const ClientBuffer&) = delete;

  RingHeader& header(uint32_t k) { return *reinterpret_cast<RingHeader*>(bytes_ + size_t{k} * kChannelRingSlotBytes); }
  Ring ring(uint32_t k) { return *Ring::ofShared(header(k), end()); }
  const void* end() const { return bytes_ + size_; }
  uint32_t Write(uint32_t k, const std::vector<int32_t>& samples) {
    return ring(k).write(samples.data(), static_cast<uint32_t>(samples.size()));
  }
  std::vector<int32_t> Read(uint32_t k, uint32_t n) {
    std::vector<int32_t> samples(n);
    samples.resize(ring(k).read(samples.data(), n));
    return samples;
  }

 private:
  size_t size_;
  uint8_t* bytes_;
};

// A device state started at `rate` with `frames` per period, streaming on the recording engine.
struct StartedState {
  StartedState(uint32_t rate, uint32_t frames) {
    ports.state = &state;
    MixerSettings settings = MixerSettings::defaults();
    settings.sampleRate = static_cast<int32_t>(rate);
    settings.bufferFrames = static_cast<int32_t>(frames);
    started = state.Start(settings);
  }
  ~StartedState() { state.Teardown(); }

  // Applies the current settings with `change` made to them.
  template <typename Change>
  void ChangeSettings(Change change) {
    MixerSettings settings = state.settings().Load();
    change(settings);
    state.ApplyMixerSettings(settings);
  }
  void Start(uint32_t owner, uint32_t direction, uint32_t channel) {
    state.SetChannelActive(owner, direction, channel, true);
  }

  RecordingPorts ports;
  DeviceState state{ports.ports()};
  NTSTATUS started = STATUS_UNSUCCESSFUL;
};

// The completion path's level, for as long as the object lives.
class AtDispatchLevel {
 public:
  AtDispatchLevel() : previous_(KeRaiseIrqlToDpcLevel()) {}
  ~AtDispatchLevel() { KeLowerIrql(previous_); }
  AtDispatchLevel(const AtDispatchLevel&) = delete;
  AtDispatchLevel& operator=(const AtDispatchLevel&) = delete;

 private:
  KIRQL previous_;
};

}  // namespace mix_fixture
