#pragma once
// A wave miniport and a topology miniport of the shape the real adapter's are (a render and a
// capture streaming pin with two bridge pins and a node each; four bridge pins straight through),
// recording what the port does to them, and a wave stream that moves its client's buffers the
// way a real one does: each Service takes mappings, copies them to or from its own memory, and
// releases them.

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/portcls/interfaces.h"
#include "platform/portcls/pool_object.h"

constexpr ULONG kTestRate = 48000;

class TestWaveStream;

// What the tests set and read back; reset for each test.
struct TestWaveRecord {
  // Set by the test.
  bool declineIntersection = false;         // answer STATUS_NOT_IMPLEMENTED
  NTSTATUS initStatus = STATUS_SUCCESS;     // of Init
  NTSTATUS newStreamStatus = STATUS_SUCCESS;
  ULONG serviceBytes = 4096;                // what a stream moves per Service at most
  ULONG rate = kTestRate;                   // the streaming pins' one rate, read at GetDescription

  // Read back.
  int initCalls = 0;
  IUnknown* adapterSeen = nullptr;
  ULONG dmaLength = 0;                      // of the DMA channel the miniport got
  std::vector<DEVICE_POWER_STATE> powerChanges;
  LONG channelConfig = 0;                   // set through the DAC node's property
  IUnknown* channelConfigMinorTarget = nullptr;
  TestWaveStream* lastStream = nullptr;     // not referenced
  std::atomic<int> miniportServiceCalls{0};
};
extern TestWaveRecord testWave;

struct TestTopologyRecord {
  int initCalls = 0;
};
extern TestTopologyRecord testTopology;

class TestWaveStream final : public ComObject<IMiniportWavePciStream>, public PoolObject {
 public:
  TestWaveStream(IPortWavePciStream* portStream, bool capture, PKSDATAFORMAT format);
  ~TestWaveStream() override;
  HRESULT QueryInterface(REFIID iid, PVOID* object) override;

  NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) override;
  NTSTATUS SetState(KSSTATE state) override;
  NTSTATUS GetPosition(ULONGLONG* position) override;
  NTSTATUS NormalizePhysicalPosition(LONGLONG*) override { return STATUS_SUCCESS; }
  NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* framing) override;
  NTSTATUS RevokeMappings(PVOID, PVOID, PULONG revoked) override;
  void MappingAvailable() override { ++mappingAvailableCalls; }
  void Service() override;

  IPortWavePciStream* portStream;           // referenced
  const bool capture;
  PKSDATAFORMAT format;
  std::vector<KSSTATE> states;              // every SetState, in order
  NTSTATUS setStateStatus = STATUS_SUCCESS; // answer of the next SetState calls
  std::atomic<int> serviceCalls{0};
  std::atomic<int> mappingAvailableCalls{0};
  int revokeCalls = 0;
  ULONGLONG position = 0;                   // what GetPosition answers
  std::vector<uint8_t> rendered;            // render: every byte taken from mappings
  uint8_t captureFill = 0;                  // capture: the byte value written, counting up
  std::vector<PVOID> heldTags;              // mappings taken and not yet released by Service
  bool holdMappings = false;                // Service keeps its mappings instead of releasing them
};

// Factories as an adapter's: one reference for the caller, null when the pool fails.
IUnknown* NewTestWaveMiniport();
IUnknown* NewTestTopologyMiniport();
