#pragma once
// Everything the driver says to the device outside the isochronous data flow: reading the
// descriptors at start, selecting the configuration and the alternate settings, resetting pipes,
// unconfiguring at teardown, and the audio class requests the device state sends
// (UsbClassRequests). Every request is a URB submitted synchronously to the device below.
//
// Who calls: device start and teardown, the streaming engine (alternates, pipe resets) and the
// device state (class requests), all at passive level and serialised by the device's control
// lock; never from a completion routine. What is checked here: everything read from the device
// (descriptor lengths and types, the whole configuration set) before it is used; the callers'
// arguments are the driver's own and only range-checked where a request could go astray.

#include "driver/state/usb_class_requests.h"
#include "driver/usb/usb_descriptor_state.h"
#include "platform/kernel/io.h"

class EngineStateView;
struct StreamParameters;

class UsbControl final : public UsbClassRequests {
 public:
  // `lowerDevice`: where URBs go (the device the driver's device is attached to).
  explicit UsbControl(PDEVICE_OBJECT lowerDevice) : lower_(lowerDevice) {}
  ~UsbControl() override;  // FreeDescriptors()
  UsbControl(const UsbControl&) = delete;
  UsbControl& operator=(const UsbControl&) = delete;

  const UsbDescriptorState& descriptors() const { return state_; }

  // Device start. Reads the device descriptor, the configuration (9 bytes, then all
  // wTotalLength bytes, validated whole), the manufacturer and the product string, checks the
  // set has the layout the driver needs (CheckDeviceLayout), then SelectConfiguration(). Any
  // failure is returned and fails the start: STATUS_DEVICE_DATA_ERROR for reads that stay short or
  // wrong after three attempts, a wTotalLength below 9, a malformed configuration set or a string
  // shorter than its header; STATUS_NOT_SUPPORTED, with one trace line naming what does not fit,
  // for a device of another layout (nothing has been sent to it but descriptor reads).
  NTSTATUS ReadDescriptors();
  // Selects the configuration with the first bNumInterfaces interfaces (numbers 0, 1, 2, …) at
  // alternate setting 0, keeps the handle and a copy of each interface, and rebuilds the pipe
  // list. STATUS_INSUFFICIENT_RESOURCES for bNumInterfaces 0, missing interfaces or no memory;
  // STATUS_INVALID_DEVICE_REQUEST before ReadDescriptors; else the submit status.
  NTSTATUS SelectConfiguration();
  // Selects `alternateSetting` of `interfaceNumber`. On success the returned interface
  // information replaces the stored copy; on failure a stub (number and alternate setting, no
  // pipes) does. The pipe list is rebuilt either way. STATUS_DEVICE_NOT_CONNECTED without a
  // configuration, STATUS_INVALID_PARAMETER (nothing sent) for an alternate the configuration
  // lacks or an interface it did not select; else the submit status.
  NTSTATUS SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
  // The streaming engine, while no stream exists (the state's stream parameters are recomputed
  // here, which needs streaming stopped). Selects the playback then the capture alternate of the
  // state's stream parameters; done if either succeeded. If both failed: alternate 0 on both,
  // 16-bit capture with 24-bit playback, parameters recomputed without reselection by rate, and
  // one more try. STATUS_SUCCESS when done, else the last failure.
  NTSTATUS SelectStreamingAlternates(const EngineStateView& state);
  // Alternate 0 on the capture interface, then (if that worked) on the playback interface.
  NTSTATUS SelectIdleAlternates();
  // Resets a pipe from the pipe list. STATUS_INVALID_PARAMETER for a null handle.
  NTSTATUS ResetPipe(USBD_PIPE_HANDLE pipe);
  // Teardown: the unconfigure request. The configuration handle, the interface copies and the
  // pipe list go whatever the device answered (the bus closes the pipes in any case).
  NTSTATUS Unconfigure();
  // Teardown, after Unconfigure: drops everything read from the device.
  void FreeDescriptors();

  // The sampling-frequency request to one streaming endpoint (kPlaybackDataEndpoint or
  // kCaptureDataEndpoint): 4 bytes, the rate in the low 3. Which endpoints take a rate is the
  // device state's rule (DeviceState::SendRateToDevice). STATUS_DEVICE_DATA_ERROR when refused.
  NTSTATUS SendSamplingFrequency(UCHAR endpoint, uint32_t rate);

  // UsbClassRequests. Each returns STATUS_DEVICE_DATA_ERROR when the request failed.
  NTSTATUS SendPlaybackSamplingFrequency(uint32_t rate) override;
  NTSTATUS SendCaptureSamplingFrequency(uint32_t rate) override;
  NTSTATUS SendUnitVolume(uint8_t unit, uint8_t channel, uint16_t value) override;
  // Any non-zero `value` mutes.
  NTSTATUS SendUnitMute(uint8_t unit, uint8_t value) override;

 private:
  NTSTATUS ReadString(UCHAR index);
  NTSTATUS SelectAlternatesOf(const StreamParameters& parameters);
  NTSTATUS SendClassRequest(USHORT function, USHORT value, USHORT index, UCHAR* data, ULONG length);
  USBD_INTERFACE_INFORMATION** StoredInterface(UCHAR interfaceNumber);
  void FreeInterfaces();
  void RebuildPipeList();

  PDEVICE_OBJECT lower_;
  UsbDescriptorState state_;
};
