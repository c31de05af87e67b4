#pragma once
// Test helpers: devices that the library finds and talks to through the in-process transport.
//
// UsbAudioDevice is a function device of the USB audio driver as Plug and Play leaves it after
// start: the driver's own device-control dispatch on a started audio object (recording ports
// stand in for USB and the registry), under a PDO that carries the driver's interface.
// ScriptedDevice is a small device object under any interface class whose device-control
// requests a test answers itself (an old driver version, the audio adapter's notices, ...).
// Both note what they receive in a log the test shares between devices, so the order of requests
// across devices can be checked.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/pnp/audio_object.h"
#include "driver/pnp/fdo_extension.h"
#include "driver/protocol/control_dispatch.h"
#include "driver/state/tests/recording_ports.h"
#include "formats/control_block.h"
#include "formats/interface_ids.h"
#include "platform/kernel/device_interface.h"
#include "platform/win32/tests/interface_device.h"

using RequestLog = std::vector<std::string>;

inline std::string describeCommand(const std::string& device, const ControlBlock& block) {
  return device + " " + std::to_string(block.group) + "/" + std::to_string(block.command);
}

class UsbAudioDevice {
 public:
  UsbAudioDevice(std::string name, RequestLog& log, int32_t sampleRate = kDefaultSampleRate)
      : name_(std::move(name)), log_(log) {
    EXPECT_EQ(KiCreateDriverObject(u"PelloxBus", &busDriver_), STATUS_SUCCESS);
    EXPECT_EQ(KiCreateDriverObject(u"UsbAudio", &functionDriver_), STATUS_SUCCESS);
    functionDriver_->MajorFunction[IRP_MJ_CREATE] = openOrClose;
    functionDriver_->MajorFunction[IRP_MJ_CLEANUP] = openOrClose;
    functionDriver_->MajorFunction[IRP_MJ_CLOSE] = openOrClose;
    functionDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = deviceControl;
    EXPECT_EQ(IoCreateDevice(busDriver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &pdo_), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(functionDriver_, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &fdo_),
              STATUS_SUCCESS);
    IoAttachDeviceToDeviceStack(fdo_, pdo_);
    pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    fdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    devices()[fdo_] = this;

    FdoExtension& extension = FdoExtensionOf(fdo_);
    InitializeFdoExtension(extension, fdo_);
    audio_ = new AudioObject(ports.ports());
    ports.state = &audio_->state;
    MixerSettings settings = MixerSettings::defaults();
    settings.sampleRate = sampleRate;
    EXPECT_EQ(audio_->state.Start(settings), STATUS_SUCCESS);
    ports.forget();
    extension.audio = audio_;
    StorePnpState(extension, PnpState::Started);

    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(pdo_, &GUID_PELLOX_USBAUDIO_INTERFACE, nullptr, &link), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, 1), STATUS_SUCCESS);
    RtlFreeUnicodeString(&link);
  }

  // As removal does: the interface goes, streaming stops, the audio object and the devices go.
  ~UsbAudioDevice() {
    KiRemoveDeviceInterfaces(pdo_);
    FdoExtension& extension = FdoExtensionOf(fdo_);
    {
      ControlLockScope locked(extension);
      StorePnpState(extension, PnpState::Removed);
      extension.audio = nullptr;
    }
    ports.StopStreaming();
    delete audio_;
    devices().erase(fdo_);
    IoDetachDevice(pdo_);
    IoDeleteDevice(fdo_);
    IoDeleteDevice(pdo_);
    KiDeleteDriverObject(functionDriver_);
    KiDeleteDriverObject(busDriver_);
  }
  UsbAudioDevice(const UsbAudioDevice&) = delete;
  UsbAudioDevice& operator=(const UsbAudioDevice&) = delete;

  AudioObject& audio() { return *audio_; }

  RecordingPorts ports;

 private:
  static std::map<PDEVICE_OBJECT, UsbAudioDevice*>& devices() {
    static std::map<PDEVICE_OBJECT, UsbAudioDevice*> byFdo;
    return byFdo;
  }

  static NTSTATUS openOrClose(PDEVICE_OBJECT fdo, PIRP irp) {
    static const std::map<UCHAR, std::string> names{
        {IRP_MJ_CREATE, "open"}, {IRP_MJ_CLEANUP, "cleanup"}, {IRP_MJ_CLOSE, "close"}};
    UsbAudioDevice& device = *devices().at(fdo);
    device.log_.push_back(device.name_ + " " + names.at(IoGetCurrentIrpStackLocation(irp)->MajorFunction));
    return InterfaceDevice::complete(irp, STATUS_SUCCESS, 0);
  }

  // Notes the command, then hands the request to the driver's own dispatch.
  static NTSTATUS deviceControl(PDEVICE_OBJECT fdo, PIRP irp) {
    UsbAudioDevice& device = *devices().at(fdo);
    const auto* block = static_cast<const ControlBlock*>(irp->AssociatedIrp.SystemBuffer);
    device.log_.push_back(describeCommand(device.name_, *block));
    return DispatchDeviceControl(fdo, irp);
  }

  std::string name_;
  RequestLog& log_;
  PDRIVER_OBJECT busDriver_ = nullptr;
  PDRIVER_OBJECT functionDriver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  AudioObject* audio_ = nullptr;
};

// Answers each device-control request with `answer` (which may change the block in place) and
// completes it with the caller's output length; a request with another control code than the
// class's is refused (and noted as such). Open and close succeed.
class ScriptedDevice {
 public:
  using Answer = std::function<NTSTATUS(ControlBlock& block)>;

  ScriptedDevice(std::string name, RequestLog& log, const GUID& interfaceClass, Answer answer)
      : device_(interfaceClass),
        name_(std::move(name)),
        log_(log),
        controlCode_(interfaceClass == GUID_PELLOX_ADAPTER_INTERFACE ? IOCTL_ADAPTER_COMMAND : IOCTL_USBAUDIO_COMMAND),
        answer_(std::move(answer)) {
    device_.stack.dispatch = [this](int, PDEVICE_OBJECT, PIRP irp) {
      PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
      switch (location->MajorFunction) {
        case IRP_MJ_CREATE: log_.push_back(name_ + " open"); break;
        case IRP_MJ_CLEANUP: log_.push_back(name_ + " cleanup"); break;
        case IRP_MJ_CLOSE: log_.push_back(name_ + " close"); break;
        case IRP_MJ_DEVICE_CONTROL: {
          auto* block = static_cast<ControlBlock*>(irp->AssociatedIrp.SystemBuffer);
          if (location->Parameters.DeviceIoControl.IoControlCode != controlCode_) {
            log_.push_back(name_ + " refused a foreign control code");
            return InterfaceDevice::complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
          }
          log_.push_back(describeCommand(name_, *block));
          const NTSTATUS status = answer_(*block);
          return InterfaceDevice::complete(irp, status, location->Parameters.DeviceIoControl.OutputBufferLength);
        }
        default: break;
      }
      return InterfaceDevice::complete(irp, STATUS_SUCCESS, 0);
    };
  }

  const std::string& path() const { return device_.path(); }

  // A device that answers the version query with `major`.`minor` and takes every other command.
  static Answer version(uint32_t major, uint32_t minor) {
    return [major, minor](ControlBlock& block) {
      if (block.group == GROUP_GENERAL && block.command == general_command::QueryInterfaceVersion) {
        block.mapRequest = major;
        block.userPointer = minor;
      }
      return STATUS_SUCCESS;
    };
  }

 private:
  InterfaceDevice device_;
  std::string name_;
  RequestLog& log_;
  uint32_t controlCode_;
  Answer answer_;
};
