// The audio class requests: sampling frequency per streaming endpoint, volume and mute per
// feature unit (addressed through the audio control interface). All SET_CUR, host to device.

#include "driver/usb/submit_urb.h"
#include "driver/usb/usb_control.h"
#include "driver/usb/usb_device_layout.h"
#include "platform/usb/usb_audio.h"

namespace {

// The bits of bmRequestType's reserved field the requests carry; the bus takes the recipient
// from the URB function.
constexpr UCHAR kRequestTypeReservedBits = 0x01;

constexpr USHORT UnitIndex(uint8_t unit) { return static_cast<USHORT>(unit << 8 | kAudioControlInterface); }

}  // namespace

NTSTATUS UsbControl::SendClassRequest(USHORT function, USHORT value, USHORT index, UCHAR* data, ULONG length) {
  PAGED_CODE();
  URB urb{};
  UsbBuildVendorRequest(&urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_OUT,
                        kRequestTypeReservedBits, USB_AUDIO_SET_CUR, value, index, data, nullptr, length, nullptr);
  return NT_SUCCESS(SubmitUrb(lower_, &urb)) ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

NTSTATUS UsbControl::SendSamplingFrequency(UCHAR endpoint, uint32_t rate) {
  UCHAR data[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16), 0};
  return SendClassRequest(URB_FUNCTION_CLASS_ENDPOINT, USB_AUDIO_EP_SAMPLING_FREQ_CONTROL << 8, endpoint, data,
                          sizeof data);
}

NTSTATUS UsbControl::SendPlaybackSamplingFrequency(uint32_t rate) {
  return SendSamplingFrequency(kPlaybackDataEndpoint, rate);
}

NTSTATUS UsbControl::SendCaptureSamplingFrequency(uint32_t rate) {
  return SendSamplingFrequency(kCaptureDataEndpoint, rate);
}

NTSTATUS UsbControl::SendUnitVolume(uint8_t unit, uint8_t channel, uint16_t value) {
  UCHAR data[2] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8)};
  return SendClassRequest(URB_FUNCTION_CLASS_INTERFACE, static_cast<USHORT>(USB_AUDIO_FU_VOLUME_CONTROL << 8 | channel),
                          UnitIndex(unit), data, sizeof data);
}

NTSTATUS UsbControl::SendUnitMute(uint8_t unit, uint8_t value) {
  UCHAR data[1] = {static_cast<UCHAR>(value != 0 ? 1 : 0)};
  return SendClassRequest(URB_FUNCTION_CLASS_INTERFACE, USB_AUDIO_FU_MUTE_CONTROL << 8, UnitIndex(unit), data,
                          sizeof data);
}
