#pragma once
// Control requests to the virtual device as a bus driver would put them on the wire, and a frame
// loop that plays and records whole packets.

#include <cstdint>
#include <vector>

#include "formats/sample_conversion.h"
#include "machine/device/sample_codec.h"
#include "machine/device/virtual_usb_audio_device.h"
#include "platform/usb/usb_audio.h"

namespace device_requests {

inline USB_DEFAULT_PIPE_SETUP_PACKET setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return {type, request, value, index, length};
}

struct Reply {
  USBD_STATUS status;
  std::vector<uint8_t> data;
};

// Device-to-host: the bytes the device answered.
inline Reply get(VirtualUsbAudioDevice& device, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                 uint16_t length) {
  std::vector<uint8_t> buffer(length, 0xEE);
  UsbTransferResult r = device.controlTransfer(setup(type, request, value, index, length), buffer.data());
  buffer.resize(r.length);
  return {r.status, buffer};
}

// Host-to-device with a data stage of `data`.
inline USBD_STATUS set(VirtualUsbAudioDevice& device, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                       std::vector<uint8_t> data = {}) {
  return device.controlTransfer(setup(type, request, value, index, static_cast<uint16_t>(data.size())), data.data())
      .status;
}

inline Reply getDescriptor(VirtualUsbAudioDevice& device, uint8_t type, uint8_t index, uint16_t length) {
  return get(device, 0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index), 0, length);
}

inline USBD_STATUS configure(VirtualUsbAudioDevice& device) {
  return set(device, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0);
}

inline USBD_STATUS setInterface(VirtualUsbAudioDevice& device, uint8_t interfaceNumber, uint8_t alternate) {
  return set(device, 0x01, USB_REQUEST_SET_INTERFACE, alternate, interfaceNumber);
}

// Sent as the driver sends it: 4 bytes, the fourth zero.
inline USBD_STATUS setRate(VirtualUsbAudioDevice& device, uint8_t endpoint, uint32_t rate) {
  return set(device, 0x22, USB_AUDIO_SET_CUR, 0x0100, endpoint,
             {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate >> 16), 0});
}

inline USBD_STATUS setVolume(VirtualUsbAudioDevice& device, uint8_t unit, uint8_t channel, uint16_t value) {
  return set(device, 0x21, USB_AUDIO_SET_CUR, static_cast<uint16_t>(0x0200 | channel), static_cast<uint16_t>(unit << 8 | 1),
             {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

inline USBD_STATUS setMute(VirtualUsbAudioDevice& device, uint8_t unit, bool on) {
  return set(device, 0x21, USB_AUDIO_SET_CUR, 0x0100, static_cast<uint16_t>(unit << 8 | 1), {static_cast<uint8_t>(on)});
}

// Configured, capture and playback at `rate`, capture in the alternate setting for that rate.
inline void startStreaming(VirtualUsbAudioDevice& device, uint32_t rate) {
  configure(device);
  setInterface(device, kCaptureInterface, rate == 96000 ? 1 : 2);
  setInterface(device, kPlaybackInterface, 2);
  setRate(device, kPlaybackEndpoint, rate);
  setRate(device, kCaptureEndpoint, rate);
}

// One capture packet decoded to left-justified samples (interleaved stereo).
inline std::vector<int32_t> capturePacket(VirtualUsbAudioDevice& device, unsigned subframeBytes) {
  uint8_t buffer[1024];
  UsbTransferResult r = device.isoIn(kCaptureEndpoint, buffer, sizeof buffer);
  const size_t frames = r.length / (subframeBytes * kChannels);
  std::vector<int32_t> samples(frames * kChannels);
  UnpackSubframesToS32(buffer, subframeBytes, samples.data(), frames);
  return samples;
}

// Interleaved stereo samples as one 24-bit playback packet.
inline std::vector<uint8_t> playbackPacket(const std::vector<int32_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 3);
  PackS32ToS24(samples.data(), bytes.data(), samples.size() / kChannels);
  return bytes;
}

}  // namespace device_requests
