// Control requests as a hostile client sends them, through the real dispatch on a real IRP, to a
// started audio object (on the recording stand-ins for USB, engine and registry) in a process of
// the client's own. Each input is one client's life: the settings block it keeps in its memory,
// then requests until the input ends, after which the device goes and must leave nothing behind.
//
// Input: sizeof(MixerSettings) bytes of the client's settings block (cut short: the defaults fill
// the rest), then records of kRecordBytes:
//   options (1): bit 0 another control code (`code`), bit 1 input length `inputBytes` instead of
//                128, bit 2 output length `outputBytes` instead of 128, bits 3-4 the Plug and
//                Play state (0, 1: started; 2: surprise removed; 3: stop pending)
//   inputBytes (1), outputBytes (1), reserved (1), code (4), the 128-byte block.
// Address slots the driver reads or writes through are kept from reaching the fuzzer's own memory
// by chance: a slot whose top 16 bits are 0xC11E points into the client's area (offset: the low
// 12 bits), one tagged 0x5A5A into the shared buffer whose key is in bits 32-39 (offset: the low
// 16 bits), and any other value becomes one that is no user memory (page 0 or the kernel half).
// An event handle tagged 0xE7E7 names one of the client's two events.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "driver/pnp/audio_object.h"
#include "driver/pnp/fdo_extension.h"
#include "driver/protocol/control_dispatch.h"
#include "driver/state/tests/recording_ports.h"
#include "formats/control_block.h"
#include "platform/kernel/io.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/pool.h"

namespace {

constexpr size_t kRecordBytes = 8 + sizeof(ControlBlock);
constexpr uint64_t kTagMask = 0xFFFF'0000'0000'0000;
constexpr uint64_t kClientTag = 0xC11E'0000'0000'0000;
constexpr uint64_t kSharedTag = 0x5A5A'0000'0000'0000;
constexpr uint64_t kEventTag = 0xE7E7'0000'0000'0000;
constexpr size_t kAreaBytes = 8192;  // any 4 KiB offset leaves room for the largest record
constexpr size_t kCallerBytes = 256;
constexpr uint8_t kGuard = 0x3C;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The driver object and its device stay for the whole run; each input gets a new audio object.
struct Device {
  Device() {
    Check(KiCreateDriverObject(u"PelloxControlFuzz", &driver) == STATUS_SUCCESS);
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    Check(IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, 0,
                         &device) == STATUS_SUCCESS);
    InitializeFdoExtension(FdoExtensionOf(device), device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
};

class Client {
 public:
  Client(PDEVICE_OBJECT device, const uint8_t* settings, size_t settingsBytes)
      : device_(device), extension_(FdoExtensionOf(device)) {
    const MixerSettings defaults = MixerSettings::defaults();
    std::memcpy(area_, &defaults, sizeof defaults);
    std::memcpy(area_, settings, settingsBytes);
    events_[0] = reinterpret_cast<uint64_t>(process_->handles().createEvent(false, false));
    events_[1] = reinterpret_cast<uint64_t>(process_->handles().createEvent(true, false));
    audio_ = std::make_unique<AudioObject>(ports_.ports());
    ports_.state = &audio_->state;
    Check(audio_->state.Start(MixerSettings::defaults()) == STATUS_SUCCESS);
    ControlLockScope locked(extension_);
    extension_.audio = audio_.get();
    StorePnpState(extension_, PnpState::Started);
  }

  ~Client() {
    {
      ControlLockScope locked(extension_);
      extension_.audio = nullptr;
    }
    ports_.streaming = false;
    audio_.reset();
  }

  void send(const uint8_t* record) {
    const uint8_t options = record[0];
    ULONG code = IOCTL_USBAUDIO_COMMAND;
    if (options & 1) std::memcpy(&code, record + 4, sizeof code);
    const ULONG inputBytes = (options & 2) ? record[1] : sizeof(ControlBlock);
    const ULONG outputBytes = (options & 4) ? record[2] : sizeof(ControlBlock);
    constexpr PnpState kStates[] = {PnpState::Started, PnpState::Started, PnpState::SurpriseRemoved,
                                    PnpState::StopPending};
    StorePnpState(extension_, kStates[(options >> 3) & 3]);

    ControlBlock block;
    std::memcpy(&block, record + 8, sizeof block);
    block.userPointer = address(block.userPointer);
    block.resultAddressPtr = address(block.resultAddressPtr);
    if ((block.eventHandle & kTagMask) == kEventTag) block.eventHandle = events_[block.eventHandle & 1];
    if ((block.clientAddress() & kTagMask) == kSharedTag) block.setClientAddress(address(block.clientAddress()));

    uint8_t input[kCallerBytes];
    uint8_t output[kCallerBytes + 64];
    std::memset(input, kGuard, sizeof input);
    std::memset(output, kGuard, sizeof output);
    std::memcpy(input, &block, sizeof block);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, 0);
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS status;
    {
      CurrentProcessScope inClient{process_};
      PIRP irp = IoBuildDeviceIoControlRequest(code, device_, input, inputBytes, output, outputBytes, 0, &done,
                                               &ioStatus);
      Check(irp != nullptr);
      status = IoCallDriver(device_, irp);
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
    StorePnpState(extension_, PnpState::Started);
    Check(status == ioStatus.Status);
    Check(ioStatus.Information <= outputBytes);
    for (size_t i = ioStatus.Information; i < sizeof output; ++i) Check(output[i] == kGuard);
  }

 private:
  // Where a slot of the block points, kept inside the client's own memory or off it altogether.
  uint64_t address(uint64_t slot) const {
    if ((slot & kTagMask) == kClientTag) return reinterpret_cast<uint64_t>(area_) + (slot & 0xFFF);
    if ((slot & kTagMask) == kSharedTag) {
      const SharedBufferRecord* buffer = audio_->buffers.FindSharedBuffer(process_.get(), static_cast<uint8_t>(slot >> 32));
      if (buffer != nullptr && buffer->bytes != 0) return buffer->user + (slot & 0xFFFF) % buffer->bytes;
    }
    return (slot & 1) ? slot | uint64_t{1} << 63 : slot & 0xFFF;
  }

  PDEVICE_OBJECT device_;
  FdoExtension& extension_;
  std::shared_ptr<LocalProcess> process_ = std::make_shared<LocalProcess>();
  alignas(8) uint8_t area_[kAreaBytes] = {};
  uint64_t events_[2] = {};
  RecordingPorts ports_;
  std::unique_ptr<AudioObject> audio_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Device device;
  const pool_hooks::Usage before = pool_hooks::outstanding();
  {
    const size_t settingsBytes = std::min(size, sizeof(MixerSettings));
    Client client(device.device, data, settingsBytes);
    for (size_t at = settingsBytes; at + kRecordBytes <= size; at += kRecordBytes) client.send(data + at);
  }
  Check(pool_hooks::outstanding() == before);
  return 0;
}
