/*
 * FakeUsb fills a UsbAudioInterface whose MessageDispatch comes back to the object through its
 * context pointer, so a miniport handed `usb` talks only to the fake. Each dispatched message is
 * answered in place and then copied, answer included, into `sent`, which tests read to check the
 * order of calls. The rings and notification routines that streams install are kept per direction,
 * at index 0 or 1, so a test can read a ring or fire a notification. FakePortStream lends one
 * mapping at a time, and FakeWavePort records the DMA length it was asked for.
 */
#pragma once
// Test doubles around one wave miniport: the USB driver's MessageDispatch (recording every message,
// answering the rate and period, keeping the ring and notification the streams install), a WavePci
// port that serves notifications at once, and a port stream that cuts a client's bytes into
// mappings of a chosen size.

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/ring.h"
#include "formats/usb_audio_interface.h"
#include "platform/com/com_object.h"
#include "platform/portcls/dma_channel.h"
#include "platform/portcls/interfaces.h"
#include "wdm/usb_link.h"
#include "wdm/wave/wave_miniport.h"
#include "wdm/wave/wave_stream.h"

struct SentMessage {
  uint32_t type;
  DispatchMessage message;
};

class FakeUsb {
 public:
  FakeUsb() {
    // Zeroed first, so every field and callback not set below reads as zero or null to the code
    // under test.
    std::memset(&usb, 0, sizeof usb);
    usb.Size = sizeof usb;
    usb.Version = 1;
    usb.MessageDispatch = &FakeUsb::Dispatch;
    usb.dispatchContext = this;
  }

  // The answer goes into the field the asker reads: m1 for the rate, m0 for 256 buffer frames, m2
  // for MSG_GET_ZERO and m6 for the format status. The push comes after the switch, so each
  // recorded copy holds the answer.
  static void Dispatch(void* context, uint32_t type, DispatchMessage* message) {
    auto& self = *static_cast<FakeUsb*>(context);
    switch (type) {
      case MSG_GET_SAMPLE_RATE: message->m1 = static_cast<int32_t>(self.rate); break;
      case MSG_GET_BUFFER_FRAMES: message->m0 = 256; break;
      case MSG_GET_ZERO: message->m2 = 0; break;
      case MSG_SET_STREAM_FORMAT: message->m6 = self.formatAnswer; break;
      // These messages use m0 as the direction index into the two-entry arrays, and m3 or m4 as a
      // pointer carried in an integer.
      case MSG_SET_CHANNEL_RING: self.ring[message->m0] = reinterpret_cast<KernelRingHeader*>(message->m4); break;
      case MSG_REGISTER_NOTIFY:
        self.notify[message->m0] = reinterpret_cast<NotificationRoutine>(message->m3);
        self.notifyContext[message->m0] = reinterpret_cast<void*>(message->m4);
        break;
      case MSG_START_CHANNELS: self.started[message->m0] = true; break;
      case MSG_STOP_CHANNELS:
        // Other values of m0, such as the 4 sent on power-down, leave both flags as they are, but
        // the message is still recorded.
        if (message->m0 >= 0 && message->m0 <= 1) self.started[message->m0] = false;
        break;
      default: break;
    }
    self.sent.push_back({type, *message});
  }

  // The notification of `direction`, as the completion path calls it, at dispatch level.
  void Notify(int32_t direction, int32_t pin);
  // Gives only the message types, in the order they were sent, for comparing whole call sequences.
  std::vector<uint32_t> TypesSent() const {
    std::vector<uint32_t> types;
    for (const SentMessage& m : sent) types.push_back(m.type);
    return types;
  }

  UsbAudioInterface usb;
  // The rate is answered to MSG_GET_SAMPLE_RATE, and a test changes it before asking for a
  // description.
  uint32_t rate = 48000;
  // Returned in m6 for MSG_SET_STREAM_FORMAT, so setting an error here makes the format step fail.
  int32_t formatAnswer = STATUS_SUCCESS;
  std::vector<SentMessage> sent;
  KernelRingHeader* ring[2] = {};
  NotificationRoutine notify[2] = {};
  void* notifyContext[2] = {};
  bool started[2] = {};
};

// A client's bytes handed out in mappings of `mappingBytes`; what the stream released is counted.
class FakePortStream final : public ComObject<IPortWavePciStream> {
 public:
  explicit FakePortStream(std::vector<uint8_t> bytes, ULONG mappingBytes = 4096)
      : bytes(std::move(bytes)), mappingBytes(mappingBytes) {}
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    return answerQuery(iid, object, {{&IID_IUnknown, this}, {&IID_IPortWavePciStream, this}}, STATUS_INVALID_PARAMETER);
  }
  // Each call hands out the next slice, at most mappingBytes long. For example, 10000 bytes at
  // 4096 give 4096, 4096 and 1808, then STATUS_UNSUCCESSFUL. A call made while a mapping is still
  // held fails.
  NTSTATUS GetMapping(PVOID tag, PHYSICAL_ADDRESS*, PVOID* address, PULONG byteCount, PULONG flags) override {
    if (held) return STATUS_INVALID_PARAMETER;
    if (given == bytes.size()) return STATUS_UNSUCCESSFUL;
    const ULONG length = std::min<ULONG>(mappingBytes, static_cast<ULONG>(bytes.size() - given));
    *address = bytes.data() + given;
    *byteCount = length;
    *flags = 0;
    // `given` counts bytes lent out and `released` counts bytes given back. While a mapping is
    // held, they differ by heldBytes.
    given += length;
    heldBytes = length;
    heldTag = tag;
    held = true;
    return STATUS_SUCCESS;
  }
  NTSTATUS ReleaseMapping(PVOID tag) override {
    // Only the held mapping's tag is accepted, and only that mapping's length is added to
    // `released`.
    if (!held || tag != heldTag) return STATUS_INVALID_PARAMETER;
    held = false;
    released += heldBytes;
    return STATUS_SUCCESS;
  }
  NTSTATUS TerminatePacket() override { return STATUS_UNSUCCESSFUL; }

  std::vector<uint8_t> bytes;
  ULONG mappingBytes;
  size_t given = 0;
  size_t released = 0;
  bool held = false;
  ULONG heldBytes = 0;
  PVOID heldTag = nullptr;
};

class FakeWavePort final : public ComObject<IPortWavePci> {
 public:
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    return answerQuery(iid, object, {{&IID_IUnknown, this}, {&IID_IPortWavePci, this}}, STATUS_INVALID_PARAMETER);
  }
  NTSTATUS Init(PDEVICE_OBJECT, PIRP, IUnknown*, IUnknown*, IResourceList*) override { return STATUS_SUCCESS; }
  // Requests service at once on the caller's thread, so a notification is served before Notify
  // returns.
  void Notify(IServiceGroup* group) override {
    if (group != nullptr) group->RequestService();
  }
  NTSTATUS NewMasterDmaChannel(IDmaChannel** channel, IUnknown*, POOL_TYPE, IResourceList*, BOOLEAN, BOOLEAN, BOOLEAN,
                               BOOLEAN, DMA_WIDTH, DMA_SPEED, ULONG maximumLength, ULONG) override {
    // Records the requested length so a test can check the size the miniport asked for, which is
    // 262144 in the description test.
    dmaLength = maximumLength;
    return NewInertDmaChannel(channel, maximumLength);
  }
  ULONG dmaLength = 0;
};

// A KSDATAFORMAT_WAVEFORMATEX of PCM.
KSDATAFORMAT_WAVEFORMATEX PcmFormat(uint32_t rate, uint16_t bits, uint16_t channels = 2);
