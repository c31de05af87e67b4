#pragma once
// The virtual USB Audio Class 1.0 device: 2 in, 2 out, 44.1/48/96 kHz with its own descriptor set,
// or whatever another configuration set describes (DeviceModel): it then has that set's
// interfaces, formats, endpoints and feature units, and stalls what the set lacks. Its ADC and DAC
// stay stereo; a format of other channel counts carries the left and right samples in turn. The
// bus driver hands it control transfers and, once per 1 ms frame, one isochronous packet per
// streaming endpoint; the machine's command line and the tests plug sources into its ADC, sinks
// onto its DAC and inject faults.
//
// Any member may be called from any thread. One mutex serialises them; the frame path (isoIn,
// isoOut) holds it briefly, allocates nothing and runs the current source and sinks under it.
// Sources and sinks are made (and files read) by the caller before they are handed over.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "machine/device/adc_source.h"
#include "machine/device/dac_sink.h"
#include "machine/device/descriptor_set.h"
#include "machine/device/device_layout.h"
#include "machine/device/device_model.h"
#include "machine/device/feature_unit.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usbd_status.h"

struct UsbTransferResult {
  USBD_STATUS status;
  uint32_t length;  // bytes moved
};

struct ControlTransferRecord {
  USB_DEFAULT_PIPE_SETUP_PACKET setup;
  std::vector<uint8_t> data;  // what the host sent, or what the device answered
  USBD_STATUS status;
};

class VirtualUsbAudioDevice {
 public:
  explicit VirtualUsbAudioDevice(const DescriptorSetOptions& descriptors = {});
  // A device that answers with `descriptors` and behaves as they describe.
  explicit VirtualUsbAudioDevice(DescriptorSet descriptors);

  // Bus driver, any thread. A control transfer on the default pipe; `data` holds setup.wLength
  // bytes, read for host-to-device requests and written for device-to-host ones. Returns success
  // with the bytes moved (descriptors are cut to wLength), USBD_STATUS_STALL_PID for a request the
  // device refuses, USBD_STATUS_DEVICE_GONE after unplug().
  UsbTransferResult controlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* data);

  // Host controller, once per frame. The capture packet of this frame: 44 or 45 frames at
  // 44.1 kHz, 48 at 48 kHz, 96 at 96 kHz, in the format of the capture interface's alternate
  // setting, from the ADC source through the capture path's feature unit (14). A packet never
  // exceeds the endpoint's wMaxPacketSize; if `capacity` cannot hold it, what fits is written and
  // USBD_STATUS_DATA_OVERRUN returned. USBD_STATUS_DEV_NOT_RESPONDING while the endpoint does not exist (unconfigured,
  // alternate setting 0, wrong address); an injected packet error returns its status and no data.
  UsbTransferResult isoIn(UCHAR endpoint, void* buffer, uint32_t capacity);

  // Host controller, once per frame. Plays one playback packet: whole frames in the format of the
  // playback interface's alternate setting (bytes past wMaxPacketSize are not heard and counted in
  // oversizedPackets()), through the playback path's feature unit (16), into the sinks. Data for
  // an endpoint that does not exist is lost without an error, as isochronous OUT data is on the
  // wire. An injected packet error returns its status and the DAC plays silence for the packet's
  // frames.
  USBD_STATUS isoOut(UCHAR endpoint, const void* bytes, uint32_t length);
  // A frame in which the host sent no packet: the DAC plays a millisecond of silence.
  void isoOutMissed(UCHAR endpoint);

  // The ADC's input; null means silence. The previous source is released outside the lock.
  void setSource(std::shared_ptr<AdcSource> source);
  void addSink(std::shared_ptr<DacSink> sink);
  void removeSink(const DacSink* sink);

  // State as the requests left it.
  bool configured() const;
  UCHAR alternateSetting(UCHAR interfaceNumber) const;
  uint32_t sampleRate(UCHAR endpoint) const;  // 0 for an endpoint the device does not stream on
  int16_t volume(UCHAR unit, unsigned channel) const;  // channel 1 or 2
  bool mute(UCHAR unit) const;
  std::vector<ControlTransferRecord> controlLog() const;
  void clearControlLog();
  const DescriptorSet& descriptors() const { return descriptors_; }  // fixed at construction
  // Playback packets longer than their endpoint's wMaxPacketSize, which a host must never send.
  uint64_t oversizedPackets() const;

  // Fault injection. Counts are of the next matching requests or packets and add up.
  // GET_DESCRIPTOR stalls.
  void failDescriptorReads(unsigned count);
  // GET_DESCRIPTOR answers `missingBytes` fewer bytes than it would.
  void shortenDescriptorReads(unsigned count, uint16_t missingBytes = 1);
  // Class requests (sampling frequency, volume, mute) stall.
  void failClassRequests(unsigned count);
  void failSetInterface(unsigned count);
  // The endpoint's packets complete with `status` (a USBD error) and carry no data.
  void failIsoPackets(UCHAR endpoint, unsigned count, USBD_STATUS status);
  // From now on every transfer fails with USBD_STATUS_DEVICE_GONE.
  void unplug();
  bool plugged() const;

 private:
  struct IsoFault {
    unsigned count = 0;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
  };
  struct Unit {
    UCHAR id;
    FeatureUnit state;
  };

  UsbTransferResult handleStandard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data);
  UsbTransferResult handleGetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data);
  UsbTransferResult handleSetInterface(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
  UsbTransferResult handleClass(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data);
  UsbTransferResult handleUnitRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data);
  UsbTransferResult handleEndpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data);
  const StreamingFormat* activeFormat(UCHAR endpoint) const;
  uint32_t* rateOf(UCHAR endpoint);
  FeatureUnit* unit(UCHAR id);
  const FeatureUnit* unit(UCHAR id) const;
  void applyUnit(UCHAR id, int32_t* frames, size_t count) const;
  static bool takeFault(unsigned& count);
  void playDac(size_t frames);

  mutable std::mutex mutex_;
  const DescriptorSet descriptors_;
  const DeviceModel model_;

  bool plugged_ = true;
  bool configured_ = false;
  std::array<UCHAR, 256> alternates_{};  // by interface number
  uint32_t captureRate_ = 0;
  uint32_t playbackRate_ = 0;
  uint32_t capturePacing_ = 0;         // rate·packets mod 1000: frames owed to the next packet
  uint32_t missedPlaybackPacing_ = 0;  // the same for frames the host left empty
  uint64_t oversizedPackets_ = 0;
  std::vector<Unit> units_;  // one per feature unit of the set

  std::shared_ptr<AdcSource> source_;
  std::vector<std::shared_ptr<DacSink>> sinks_;
  std::array<int32_t, kMaxFramesPerPacket * kChannels> captureFrames_{};
  std::array<int32_t, kMaxFramesPerPacket * kChannels> playbackFrames_{};

  unsigned failDescriptorReads_ = 0;
  unsigned shortDescriptorReads_ = 0;
  uint16_t missingDescriptorBytes_ = 0;
  unsigned failClassRequests_ = 0;
  unsigned failSetInterface_ = 0;
  IsoFault captureFault_;
  IsoFault playbackFault_;

  std::vector<ControlTransferRecord> log_;
};
