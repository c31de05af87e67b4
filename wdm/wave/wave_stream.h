#pragma once
// One render or capture stream of the wave miniport: it moves audio between the port's mappings
// of the client's buffers and one ring it shares with the USB driver, converting samples on the
// way (client_samples.h).
//
// Ring. Allocated at RUN and registered with the USB driver (with the miniport's notification),
// kept through PAUSE, withdrawn at STOP. The USB driver drains a render ring and fills a capture
// ring from its completion path; each side moves only its own counter (the adapter a render
// ring's writeCount and a capture ring's readCount), except the render overrun reset and the
// capture underrun skip. Memory of a ring is freed only after the USB driver was told to let go
// of it (channels stopped, ring and notification withdrawn) and a period has passed.
//
// Blocks. The ring is written and read a block at a time (256 frames, 512 above 96000 Hz); the
// capacity (8192 frames) is a whole number of blocks, so no block wraps. Client bytes go through
// one current mapping at a time; a sample split between two mappings is carried over.
//
// Levels: SetFormat, SetState, GetPosition and the rest at passive level; Service at dispatch
// level from the port's service group; MappingAvailable at passive level. The copies run under
// the stream's spin lock (dropped around the render copy's GetMapping) and re-check after taking
// it that the stream still runs with the ring they started on.

#include <cstdint>

#include "formats/ring.h"
#include "formats/usb_audio_interface.h"
#include "platform/com/com_object.h"
#include "platform/kernel/spinlock.h"
#include "platform/portcls/interfaces.h"
#include "platform/portcls/pool_object.h"
#include "wdm/pool_tags.h"
#include "wdm/wave/wave_format.h"

class WaveMiniport;

class WaveStream final : public ComObject<IMiniportWavePciStream, IServiceSink>, public TaggedPoolObject<kStreamTag> {
 public:
  static constexpr uint32_t kRingFrames = 8192;
  static constexpr uint32_t kRingSampleBytes = 4;

  // Passive level, by the miniport's NewStream (the format has passed CheckWaveFormat). A stopped
  // stream with one reference for the caller, or the failure: STATUS_INSUFFICIENT_RESOURCES when
  // the pool fails, SetFormat's status when the USB driver refuses the format.
  static NTSTATUS Create(WaveMiniport& miniport, IPortWavePciStream* portStream, ULONG pin, bool capture,
                         PKSDATAFORMAT format, WaveStream** stream);

  HRESULT QueryInterface(REFIID iid, PVOID* object) override;

  // ---- IMiniportWavePciStream
  // STATUS_INVALID_DEVICE_REQUEST while running or for a format that does not pass the check at
  // the device rate; else the USB driver's answer to SetStreamFormat. On success every size the
  // copies use follows the new format.
  NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) override;
  NTSTATUS SetState(KSSTATE state) override;
  // Render: bytes played, less the block the start put ahead of the device. Capture: bytes
  // written into the client's buffers. 0 while not running.
  NTSTATUS GetPosition(ULONGLONG* position) override;
  // Bytes of this format to 100 ns units.
  NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) override;
  NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* allocatorFraming) override;
  NTSTATUS RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG mappingsRevoked) override;
  void MappingAvailable() override;
  void Service() override;
  // ---- IServiceSink
  void RequestService() override { Service(); }

  IServiceGroup* serviceGroup() const { return serviceGroup_.get(); }
  bool capture() const { return capture_; }
  ULONG pin() const { return pin_; }
  uint32_t blockFrames() const { return blockFrames_; }
  uint32_t clientBlockBytes() const { return clientBlockBytes_; }
  const WaveFormatFacts& facts() const { return facts_; }

 private:
  struct Mapping {
    uint8_t* address = nullptr;
    ULONG remaining = 0;
    bool held = false;
  };

  WaveStream(WaveMiniport& miniport, IPortWavePciStream* portStream, ULONG pin, bool capture);
  ~WaveStream() override;

  void DeriveSizes();
  DispatchMessage ChannelMessage() const;
  NTSTATUS Run();
  // Channels stopped, and the group no longer served. Passive level.
  void StopChannels();
  // Ring and notification withdrawn, a period waited out, storage freed. Passive level.
  void WithdrawRing();
  // Under lock_. Gives the current mapping back and drops what was split off it.
  void ReleaseCurrentMapping();
  // Under lock_. Gives back the current mapping, used up; a split sample or frame stays.
  void ReleaseUsedMapping();
  void ClearCopyState();

  NTSTATUS RenderCopy();
  NTSTATUS CaptureCopy();
  // Under lock_. The next mapping into current_; the port's status when there is none.
  NTSTATUS TakeMapping();
  PVOID tag() { return &mappingCount_; }

  WaveMiniport& miniport_;               // referenced
  IPortWavePciStream* portStream_;       // referenced
  ComReference<IServiceGroup> serviceGroup_;
  const bool capture_;
  const ULONG pin_;
  PKSDATAFORMAT format_ = nullptr;       // the port's copy, alive for the pin's life
  WaveFormatFacts facts_;
  uint32_t blockFrames_ = 256;
  uint32_t frameBytes_ = 0;              // client bytes per frame
  uint32_t ringBlockBytes_ = 0;
  uint32_t clientBlockBytes_ = 0;

  KernelRingHeader ring_{};
  uint8_t* ringStorage_ = nullptr;       // changed under lock_
  bool ringInstalled_ = false;
  bool running_ = false;                 // changed under lock_

  KSPIN_LOCK lock_ = 0;                  // guards the copy state below
  Mapping current_;
  // A client sample or frame split between two mappings. Render: the first bytes of a sample
  // not yet converted (partialBytes_ of them). Capture: a converted frame whose last
  // partialBytes_ bytes still go to the next mapping.
  uint8_t partial_[8] = {};
  uint32_t partialBytes_ = 0;
  uint32_t ringPos_ = 0;                 // bytes into the ring block being written or read
  uint32_t pendingFrames_ = 0;           // capture: frames owed to the client
  uint32_t blockPos_ = 0;                // render: client bytes into the block, mod 2 blocks
  uint64_t copiedBytes_ = 0;             // render: bytes copied since the last accounted block
  uint64_t position_ = 0;
  uint64_t mappingCount_ = 0;
  uint64_t serviceCalls_ = 0;
};
