#pragma once
// The virtual device on a started bus, on virtual time, with requests sent to its PDO the way a
// function driver sends them, and rings of isochronous transfers that resubmit themselves from
// their completion routines the way the streaming engine does.

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "machine/device/virtual_usb_audio_device.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/kernel/real_clock.h"
#include "platform/kernel/virtual_clock.h"
#include "platform/usb/interface_collection.h"
#include "platform/usb/usb_audio.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usbd_config.h"

namespace bus_test {

constexpr ULONG kTestTag = KiPoolTag("UsbT");

// IOCTL_INTERNAL_USB_SUBMIT_URB down to `pdo`, waiting if it pends.
inline NTSTATUS submitUrb(PDEVICE_OBJECT pdo, URB* urb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK result{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE_B, &done, &result);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IoCallDriver(pdo, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
    status = result.Status;
  }
  return status;
}

// A select-interface request with room for one pipe.
struct SelectInterfaceUrb {
  alignas(URB) uint8_t bytes[GET_SELECT_INTERFACE_REQUEST_SIZE(1)] = {};
  URB* urb() { return reinterpret_cast<URB*>(bytes); }
  USBD_INTERFACE_INFORMATION& info() { return urb()->UrbSelectInterface.Interface; }
};

struct StreamingPipes {
  USBD_PIPE_HANDLE capture = nullptr;
  USBD_PIPE_HANDLE playback = nullptr;
};

// The ramp both streams carry: frame k holds k in its 24 bits (wrapping), left-justified as the
// device keeps samples, on both channels.
inline int32_t rampSample(uint64_t frame) { return static_cast<int32_t>(static_cast<uint32_t>(frame & 0xFFFFFF) << 8); }

// A 24-bit subframe on the wire: the sample's top three bytes, lowest first.
inline void putSubframe24(int32_t sample, uint8_t* bytes) {
  for (int i = 0; i < 3; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(sample) >> (8 * (i + 1)));
}
inline int32_t getSubframe24(const uint8_t* bytes) {
  return static_cast<int32_t>(uint32_t{bytes[0]} << 8 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 24);
}

class RampSource final : public AdcSource {
 public:
  void render(int32_t* frames, size_t count, uint32_t) override {
    for (size_t i = 0; i < count; ++i, ++next_) frames[2 * i] = frames[2 * i + 1] = rampSample(next_);
  }

 private:
  uint64_t next_ = 0;
};

// Counts what the DAC played and checks that it is the playback ramp without gaps. A USB frame
// the host left empty plays as a packet of silence: those frames are counted apart.
class RampSink final : public DacSink {
 public:
  void consume(const int32_t* frames, size_t count, uint32_t) override {
    if (count != 0 && std::all_of(frames, frames + 2 * count, [](int32_t s) { return s == 0; }) &&
        rampSample(frames_) != 0) {
      silent_ += count;
      return;
    }
    for (size_t i = 0; i < count; ++i, ++frames_) {
      if (frames[2 * i] != rampSample(frames_)) ++wrong_;
    }
  }
  uint64_t frames() const { return frames_; }
  uint64_t wrongFrames() const { return wrong_; }
  uint64_t silentFrames() const { return silent_; }

 private:
  uint64_t frames_ = 0;
  uint64_t wrong_ = 0;
  uint64_t silent_ = 0;
};

template <class Clock>
class UsbBusTestOn : public PoolCheckedTest {
 protected:
  explicit UsbBusTestOn(DescriptorSetOptions options = {}) : device(options) {}

  void SetUp() override {
    PoolCheckedTest::SetUp();
    bus = std::make_unique<UsbBus>(port);
    ASSERT_EQ(bus->start(), STATUS_SUCCESS);
  }
  void TearDown() override {
    bus.reset();
    PoolCheckedTest::TearDown();
  }

  PDEVICE_OBJECT pdo() const { return bus->physicalDeviceObject(); }
  UsbHostController& controller() { return bus->hostController(); }
  void advanceFrames(unsigned frames) { clock.advance(std::chrono::milliseconds(frames)); }

  // Selects the configuration (every interface at alternate 0) from the device's own descriptors.
  USBD_CONFIGURATION_HANDLE configure() {
    configuration = device.descriptors().configuration;
    auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration.data());
    USBD_INTERFACE_LIST_ENTRY list[8];
    size_t count = 0;
    EXPECT_EQ(collectDefaultInterfaces(config, list, 8, &count), STATUS_SUCCESS);
    URB* urb = USBD_CreateConfigurationRequestEx(config, list);
    EXPECT_EQ(submitUrb(pdo(), urb), STATUS_SUCCESS);
    configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(urb);
    return configurationHandle;
  }

  NTSTATUS selectInterface(USBD_CONFIGURATION_HANDLE handle, UCHAR interfaceNumber, UCHAR alternate,
                           USBD_PIPE_HANDLE* pipe = nullptr) {
    SelectInterfaceUrb request;
    UsbBuildSelectInterfaceRequest(request.urb(), sizeof request.bytes, handle, interfaceNumber, alternate);
    request.info().Length = GET_USBD_INTERFACE_SIZE(1);
    NTSTATUS status = submitUrb(pdo(), request.urb());
    if (pipe != nullptr) *pipe = request.info().NumberOfPipes ? request.info().Pipes[0].PipeHandle : nullptr;
    return status;
  }

  NTSTATUS sendRate(UCHAR endpoint, uint32_t rate) {
    uint8_t data[4] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate >> 16), 0};
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0x01,
                          USB_AUDIO_SET_CUR, 0x0100, endpoint, data, nullptr, sizeof data, nullptr);
    return submitUrb(pdo(), &urb);
  }

  // Configured, both streaming alternates of `rate` selected, the rate sent to both endpoints.
  StreamingPipes startStreaming(uint32_t rate) {
    StreamingPipes pipes;
    USBD_CONFIGURATION_HANDLE handle = configure();
    EXPECT_EQ(selectInterface(handle, kCaptureInterface, rate == 96000 ? 1 : 2, &pipes.capture), STATUS_SUCCESS);
    EXPECT_EQ(selectInterface(handle, kPlaybackInterface, 2, &pipes.playback), STATUS_SUCCESS);
    EXPECT_EQ(sendRate(kPlaybackEndpoint, rate), STATUS_SUCCESS);
    EXPECT_EQ(sendRate(kCaptureEndpoint, rate), STATUS_SUCCESS);
    return pipes;
  }

  Clock clock;
  KernelClockScope useClock{clock};
  VirtualUsbAudioDevice device;
  UsbFunctionOf<VirtualUsbAudioDevice> port{device};
  std::unique_ptr<UsbBus> bus;
  std::vector<uint8_t> configuration;
  USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
};

using UsbBusTest = UsbBusTestOn<VirtualClock>;

struct IsoCompletion {
  size_t transfer;
  NTSTATUS status;
  USBD_STATUS urbStatus;
  ULONG startFrame;
  ULONG errorCount;
  bool cancelFlag;
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
  std::vector<uint8_t> data;  // the transfer buffer as it came back (IN)
};

// A ring of isochronous transfers on one pipe, resubmitted from their completion routines as the
// streaming engine does it: again after success and after USBD_STATUS_ISOCH_REQUEST_FAILED,
// retired after anything else or while stopping.
class IsoStream {
 public:
  // `packetBytes`: the room of each IN packet, the most an OUT packet carries.
  IsoStream(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, bool in, size_t transfers, ULONG packets, ULONG packetBytes)
      : pdo_(pdo), pipe_(pipe), in_(in), packets_(packets), packetBytes_(packetBytes), transfers_(transfers) {
    completionsOf.assign(transfers, 0);
    for (Transfer& t : transfers_) {
      t.stream = this;
      t.irp = IoAllocateIrp(pdo->StackSize, 0);
      t.urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, GET_ISO_URB_SIZE(packets), kTestTag));
      t.buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, packets * packetBytes, kTestTag));
    }
  }
  ~IsoStream() {
    EXPECT_EQ(inFlight, 0u) << "transfers still queued";
    for (Transfer& t : transfers_) {
      IoFreeIrp(t.irp);
      ExFreePoolWithTag(t.urb, kTestTag);
      ExFreePoolWithTag(t.buffer, kTestTag);
    }
  }
  IsoStream(const IsoStream&) = delete;
  IsoStream& operator=(const IsoStream&) = delete;

  void submitAll() {
    for (size_t i = 0; i < transfers_.size(); ++i) submit(i);
  }
  // Resubmits, in completion order, the transfers that completed while `hold` was set.
  void resubmitHeld() {
    std::vector<size_t> held;
    held.swap(held_);
    for (size_t i : held) submit(i);
  }
  void cancelAll() {
    for (Transfer& t : transfers_) IoCancelIrp(t.irp);
  }
  PIRP irp(size_t transfer) const { return transfers_[transfer].irp; }
  URB* urb(size_t transfer) const { return transfers_[transfer].urb; }

  // Fills an OUT packet and returns its bytes (at most packetBytes); by default a full packet of zeros.
  std::function<ULONG(uint8_t* packet)> fillPacket;
  bool hold = false;
  bool stopping = false;

  std::vector<IsoCompletion> completions;
  std::vector<unsigned> completionsOf;
  // Written by the completion routine after everything else it records.
  std::atomic<size_t> inFlight{0};

 private:
  struct Transfer {
    IsoStream* stream;
    PIRP irp;
    URB* urb;
    uint8_t* buffer;
  };

  void submit(size_t index) {
    Transfer& t = transfers_[index];
    std::memset(t.urb, 0, GET_ISO_URB_SIZE(packets_));
    _URB_ISOCH_TRANSFER& urb = t.urb->UrbIsochronousTransfer;
    urb.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets_));
    urb.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb.PipeHandle = pipe_;
    urb.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK | (in_ ? USBD_TRANSFER_DIRECTION_IN : 0);
    urb.TransferBuffer = t.buffer;
    urb.NumberOfPackets = packets_;
    ULONG offset = 0;
    for (ULONG p = 0; p < packets_; ++p) {
      urb.IsoPacket[p].Offset = offset;
      offset += in_ ? packetBytes_ : (fillPacket ? fillPacket(t.buffer + offset) : packetBytes_);
    }
    if (!in_ && !fillPacket) std::memset(t.buffer, 0, offset);
    urb.TransferBufferLength = offset;

    IoReuseIrp(t.irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t.urb;
    IoSetCompletionRoutine(t.irp, completed, &t, TRUE_B, TRUE_B, TRUE_B);
    ++inFlight;
    IoCallDriver(pdo_, t.irp);
  }

  static NTSTATUS completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& t = *static_cast<Transfer*>(context);
    IsoStream& stream = *t.stream;
    const size_t index = static_cast<size_t>(&t - stream.transfers_.data());
    const _URB_ISOCH_TRANSFER& urb = t.urb->UrbIsochronousTransfer;
    {
      // On real time a cancel on the test's thread and the frame path on the clock's thread
      // complete transfers at the same time. Not held across the resubmission, which may complete
      // at once on this thread.
      std::lock_guard recording(stream.recording_);
      stream.completions.push_back({index, irp->IoStatus.Status, urb.Hdr.Status, urb.StartFrame, urb.ErrorCount,
                                    irp->Cancel != 0,
                                    std::vector<USBD_ISO_PACKET_DESCRIPTOR>(urb.IsoPacket, urb.IsoPacket + urb.NumberOfPackets),
                                    std::vector<uint8_t>()});
      if (stream.in_) stream.completions.back().data.assign(t.buffer, t.buffer + urb.TransferBufferLength);
      ++stream.completionsOf[index];
    }
    --stream.inFlight;
    const bool again = NT_SUCCESS(irp->IoStatus.Status) || urb.Hdr.Status == USBD_STATUS_ISOCH_REQUEST_FAILED;
    if (again && !stream.stopping) {
      if (stream.hold) {
        stream.held_.push_back(index);
      } else {
        stream.submit(index);
      }
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  std::mutex recording_;
  PDEVICE_OBJECT pdo_;
  USBD_PIPE_HANDLE pipe_;
  bool in_;
  ULONG packets_;
  ULONG packetBytes_;
  std::vector<Transfer> transfers_;
  std::vector<size_t> held_;
};

}  // namespace bus_test
