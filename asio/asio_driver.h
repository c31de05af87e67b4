#pragma once
// AsioDirectSound, the driver object a host creates through COM: the host's IASIO side and the
// aggregatable COM object (CUnknown). It opens the USB audio driver through the device access
// library, reports channels, rates, latencies and buffer sizes, lays the host's double buffers and
// the per-channel rings the kernel reads and writes, and starts and stops streaming; the buffer
// thread (buffer_thread.h) moves the samples.
//
// The host calls the slots from its own threads; the buffer thread, the pipe server and the
// device-change window act on the same object. The flags they read are atomic words; the host
// buffers, rings and callbacks are set up before the buffer thread starts and torn down after it
// has ended.

#include <atomic>
#include <cstdint>

#include "asio/error_text.h"
#include "asio/host_interface.h"
#include "formats/ring.h"
#include "platform/com/server_objects.h"

constexpr int32_t kMaxActiveChannels = 64;
constexpr char kAsioDriverName[] = "TALVOR Pellox ASIO DRIVER";
constexpr double kSupportedRates[] = {44100.0, 48000.0, 96000.0};

class AsioDirectSound final : public IASIO, public CUnknown {
 public:
  explicit AsioDirectSound(IUnknown* outer);
  ~AsioDirectSound() override;

  // The factory's creation function: the new object's non-delegating side.
  static CUnknown* createInstance(IUnknown* outer, HRESULT* result);

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  HRESULT QueryInterface(REFIID iid, PVOID* object) override { return owner()->QueryInterface(iid, object); }
  ULONG AddRef() override { return owner()->AddRef(); }
  ULONG Release() override { return owner()->Release(); }

  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  int32_t getDriverVersion() override { return 2; }
  void getErrorMessage(char* text) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
  ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
  ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate rate) override;
  ASIOError getSampleRate(ASIOSampleRate* rate) override;
  ASIOError setSampleRate(ASIOSampleRate rate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
  ASIOError setClockSource(int32_t reference) override;
  ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(int32_t selector, void* opt) override;
  ASIOError outputReady() override;

  // Shared with the buffer thread, the pipe server and the device-change window.
  std::atomic<bool> initialised{false};
  std::atomic<bool> buffersCreated{false};
  std::atomic<bool> started{false};
  int32_t maxSwitchesPerWake = 1;
  uint32_t halfBytes = 0;
  std::atomic<ASIOCallbacks*> callbacks{nullptr};
  ASIOTime asioTime{};
  ASIOTimeStamp wakeTime{};
  double samplePosition = 0;
  double sampleRate = 100.0;
  int16_t numInputs = 0;
  int16_t numOutputs = 0;
  int32_t* inputBuffers[kMaxActiveChannels] = {};
  int32_t* outputBuffers[kMaxActiveChannels] = {};
  int32_t activeInputs = 0;
  int32_t activeOutputs = 0;
  int32_t inputChannels[kMaxActiveChannels] = {};
  int32_t outputChannels[kMaxActiveChannels] = {};
  int32_t bufferSize = 0;
  int32_t toggle = 0;
  // Wakes in a row that found a whole buffer still waiting in the first output ring (the buffer
  // thread's, see switchLoop).
  uint32_t wakesWithOutputWaiting = 0;
  bool timeInfoMode = false;
  RingHeader* inputRings[kMaxActiveChannels] = {};
  RingHeader* outputRings[kMaxActiveChannels] = {};
  void* sharedBase = nullptr;

  // The active channels on (start 1) or off (0): per device, its two-channel slices of both
  // directions, for devices with any channel in them.
  void switchChannels(uint32_t start);
  // The current rate: the status block's when mapped, else the settings', else 0.
  double currentRate();

 private:
  // Frees the host buffers and withdraws the rings (as disposeBuffers does), without the checks.
  void releaseBuffers();
  void closeDevice();

  ErrorText errorText_{kAsioDriverName};
};
