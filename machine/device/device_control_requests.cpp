// The device's answers on the default pipe: standard requests (descriptors, configuration,
// alternate settings) and the audio class requests (sampling frequency per endpoint, volume and
// mute per feature unit), as the device's model of its configuration set allows them. Anything the
// set does not promise stalls.

#include <algorithm>
#include <cstring>

#include "machine/device/virtual_usb_audio_device.h"
#include "platform/usb/usb_audio.h"

namespace {

// A stall moves no data; successful answers with data get their length from answer.
constexpr UsbTransferResult kStall{USBD_STATUS_STALL_PID, 0};
constexpr UsbTransferResult kDone{USBD_STATUS_SUCCESS, 0};

// Direction is bit 7 of bmRequestType, whatever the request type.
bool isIn(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) { return setup.bmRequestType & USB_REQUEST_DEVICE_TO_HOST; }
UCHAR recipient(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) { return setup.bmRequestType & USB_REQUEST_RECIPIENT_MASK; }

// Copies at most wLength bytes and reports that count as the transfer length, so a shorter request
// gets a prefix; e.g. wLength 9 against an 18-byte device descriptor moves 9. A zero count copies
// nothing.
UsbTransferResult answer(uint8_t* data, uint16_t wLength, const void* bytes, size_t size) {
  const size_t n = std::min<size_t>(wLength, size);
  if (n) std::memcpy(data, bytes, n);
  return {USBD_STATUS_SUCCESS, static_cast<uint32_t>(n)};
}

// Little-endian, as USB fields travel.
uint16_t readU16(const uint8_t* data) { return static_cast<uint16_t>(data[0] | data[1] << 8); }

}  // namespace

// The mutex is held for the whole request, so handler state and the log change together. An
// unplugged device answers DEVICE_GONE without dispatching; vendor and reserved request types
// stall.
UsbTransferResult VirtualUsbAudioDevice::controlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  std::lock_guard lock(mutex_);
  UsbTransferResult result{USBD_STATUS_DEVICE_GONE, 0};
  if (plugged_) {
    switch (setup.bmRequestType & USB_REQUEST_TYPE_MASK) {
      case USB_REQUEST_TYPE_STANDARD:
        result = handleStandard(setup, bytes);
        break;
      case USB_REQUEST_TYPE_CLASS:
        result = handleClass(setup, bytes);
        break;
      default:
        result = kStall;
    }
  }
  // Every request is logged, stalled or not: for IN only the bytes returned, for OUT all wLength
  // bytes the host sent.
  ControlTransferRecord record{setup, {}, result.status};
  const size_t moved = isIn(setup) ? result.length : setup.wLength;
  if (bytes) record.data.assign(bytes, bytes + moved);
  log_.push_back(std::move(record));
  return result;
}

UsbTransferResult VirtualUsbAudioDevice::handleStandard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data) {
  const UCHAR to = recipient(setup);
  switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
      if (!isIn(setup) || to != USB_REQUEST_RECIPIENT_DEVICE) return kStall;
      return handleGetDescriptor(setup, data);
    case USB_REQUEST_SET_CONFIGURATION:
      if (isIn(setup) || to != USB_REQUEST_RECIPIENT_DEVICE ||
          (setup.wValue != 0 && setup.wValue != model_.configurationValue))
        return kStall;
      // wValue 0 deconfigures; either way every alternate setting returns to 0.
      configured_ = setup.wValue != 0;
      alternates_.fill(0);
      return kDone;
    case USB_REQUEST_GET_CONFIGURATION: {
      // Answered while unconfigured too, with 0.
      if (!isIn(setup) || to != USB_REQUEST_RECIPIENT_DEVICE || setup.wLength != 1) return kStall;
      const uint8_t value = configured_ ? model_.configurationValue : 0;
      return answer(data, setup.wLength, &value, 1);
    }
    case USB_REQUEST_SET_INTERFACE:
      if (isIn(setup) || to != USB_REQUEST_RECIPIENT_INTERFACE) return kStall;
      return handleSetInterface(setup);
    case USB_REQUEST_GET_INTERFACE: {
      // wIndex is checked against 0xFF before narrowing, so interface 0x101 is not taken as 1; an
      // interface exists when its alternate setting 0 does.
      if (!isIn(setup) || to != USB_REQUEST_RECIPIENT_INTERFACE || setup.wLength != 1 || !configured_ ||
          setup.wIndex > 0xFF || !model_.hasAlternate(static_cast<UCHAR>(setup.wIndex), 0))
        return kStall;
      return answer(data, setup.wLength, &alternates_[setup.wIndex], 1);
    }
    case USB_REQUEST_CLEAR_FEATURE:
      // Halting never happens on these isochronous endpoints, so clearing it always succeeds.
      if (isIn(setup) || to != USB_REQUEST_RECIPIENT_ENDPOINT || setup.wValue != USB_FEATURE_ENDPOINT_STALL ||
          !configured_ || setup.wIndex > 0xFF || !model_.hasEndpoint(static_cast<UCHAR>(setup.wIndex)))
        return kStall;
      return kDone;
    default:
      return kStall;
  }
}

UsbTransferResult VirtualUsbAudioDevice::handleGetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data) {
  // An injected descriptor-read fault stalls before any lookup.
  if (takeFault(failDescriptorReads_)) return kStall;
  // Type in the high byte, index in the low byte; wIndex is not looked at.
  const UCHAR type = static_cast<UCHAR>(setup.wValue >> 8);
  const UCHAR index = static_cast<UCHAR>(setup.wValue);
  const std::vector<uint8_t>* descriptor = nullptr;
  if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) descriptor = &descriptors_.device;
  if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) descriptor = &descriptors_.configuration;
  // Strings are answered in the one language the device has, whatever language is asked for.
  if (type == USB_STRING_DESCRIPTOR_TYPE && index < descriptors_.strings.size()) descriptor = &descriptors_.strings[index];
  if (!descriptor) return kStall;

  // Clipped to wLength first, then shortened by the fault: wLength 255, a 100-byte set and 4
  // missing bytes give 96; missing as many or more gives a successful zero-length answer.
  size_t size = std::min<size_t>(setup.wLength, descriptor->size());
  if (takeFault(shortDescriptorReads_)) size = size > missingDescriptorBytes_ ? size - missingDescriptorBytes_ : 0;
  return answer(data, setup.wLength, descriptor->data(), size);
}

// Validity is checked before the fault, so injected failures fall only on requests that would
// otherwise succeed.
UsbTransferResult VirtualUsbAudioDevice::handleSetInterface(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
  if (!configured_ || setup.wIndex > 0xFF || setup.wValue > 0xFF ||
      !model_.hasAlternate(static_cast<UCHAR>(setup.wIndex), static_cast<UCHAR>(setup.wValue)))
    return kStall;
  if (takeFault(failSetInterface_)) return kStall;
  alternates_[setup.wIndex] = static_cast<UCHAR>(setup.wValue);
  return kDone;
}

UsbTransferResult VirtualUsbAudioDevice::handleClass(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data) {
  // Class requests stall until the device is configured.
  if (!configured_) return kStall;
  // Audio class GET codes have bit 7 set, so a GET sent host-to-device, or a SET sent
  // device-to-host, stalls.
  const bool get = setup.bRequest & USB_REQUEST_DEVICE_TO_HOST;  // GET_* requests have bit 7 set
  if (get != isIn(setup)) return kStall;
  if (takeFault(failClassRequests_)) return kStall;
  switch (recipient(setup)) {
    case USB_REQUEST_RECIPIENT_INTERFACE:
      return handleUnitRequest(setup, data);
    case USB_REQUEST_RECIPIENT_ENDPOINT:
      return handleEndpointRequest(setup, data);
    default:
      return kStall;
  }
}

// wIndex: unit in the high byte, the control interface in the low byte. wValue: control selector
// in the high byte, channel in the low byte (0 = master). The hardware mutes the master channel and
// sets each channel's volume; a control the set lists elsewhere stalls like one it does not list.
UsbTransferResult VirtualUsbAudioDevice::handleUnitRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data) {
  // handleUnitRequest needs both the device's own unit and the set's listing of it, and the low
  // byte of wIndex must name the model's control interface.
  const UCHAR id = static_cast<UCHAR>(setup.wIndex >> 8);
  FeatureUnit* target = unit(id);
  const FeatureUnitControls* controls = model_.featureUnit(id);
  if (!target || !controls || (setup.wIndex & 0xFF) != model_.controlInterface) return kStall;
  const UCHAR selector = static_cast<UCHAR>(setup.wValue >> 8);
  const UCHAR channel = static_cast<UCHAR>(setup.wValue);

  // Mute is only on the master channel, with 1 byte, and only if the set lists it there; other
  // mute requests such as GET_MIN stall.
  if (selector == USB_AUDIO_FU_MUTE_CONTROL && channel == 0 && setup.wLength == 1 &&
      controls->has(channel, USB_AUDIO_FU_CONTROL_MUTE)) {
    if (setup.bRequest == USB_AUDIO_SET_CUR) {
      // Any nonzero byte mutes.
      target->setMute(data[0] != 0);
      return kDone;
    }
    if (setup.bRequest != USB_AUDIO_GET_CUR) return kStall;
    const uint8_t value = target->mute() ? 1 : 0;
    return answer(data, setup.wLength, &value, 1);
  }

  // Volume only on channels 1 to kChannels with 2 bytes, so volume listed on the master or a third
  // channel still stalls.
  if (selector == USB_AUDIO_FU_VOLUME_CONTROL && channel >= 1 && channel <= kChannels && setup.wLength == 2 &&
      controls->has(channel, USB_AUDIO_FU_CONTROL_VOLUME)) {
    int16_t value = 0;
    switch (setup.bRequest) {
      case USB_AUDIO_SET_CUR:
        // setVolume clamps out-of-range values; silence is kept as it is.
        target->setVolume(channel, static_cast<int16_t>(readU16(data)));
        return kDone;
      case USB_AUDIO_GET_CUR:
        value = target->volume(channel);
        break;
      case USB_AUDIO_GET_MIN:
        value = FeatureUnit::kMinVolume;
        break;
      case USB_AUDIO_GET_MAX:
        value = FeatureUnit::kMaxVolume;
        break;
      case USB_AUDIO_GET_RES:
        value = FeatureUnit::kVolumeResolution;
        break;
      default:
        return kStall;
    }
    // Cast through uint16_t so negative values split in two's complement, e.g. -256 (0xFF00) gives
    // {0x00, 0xFF}.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8)};
    return answer(data, setup.wLength, bytes, 2);
  }
  return kStall;
}

// wIndex: the endpoint address. The rate travels in 3 bytes; a fourth, zero byte is tolerated.
UsbTransferResult VirtualUsbAudioDevice::handleEndpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint8_t* data) {
  const UCHAR endpoint = static_cast<UCHAR>(setup.wIndex);
  // wIndex must fit a byte and the set must grant the endpoint the rate control; a null rate from
  // either check stalls.
  uint32_t* rate = setup.wIndex <= 0xFF && model_.endpointHasRateControl(endpoint) ? rateOf(endpoint) : nullptr;
  // The selector is in the high byte; the low byte must be 0.
  if (!rate || setup.wValue != USB_AUDIO_EP_SAMPLING_FREQ_CONTROL << 8) return kStall;
  if (setup.bRequest == USB_AUDIO_SET_CUR) {
    // 3 bytes, or 4 with a zero top byte; e.g. 48000 is 0x00BB80, sent as 80 BB 00.
    if (setup.wLength != 3 && !(setup.wLength == 4 && data[3] == 0)) return kStall;
    const uint32_t requested = data[0] | data[1] << 8 | data[2] << 16;
    // The rate must be listed, or inside the range, of a format on this endpoint that has the
    // control.
    if (!model_.endpointTakesRate(endpoint, requested)) return kStall;
    // Only a real change of the capture rate resets capturePacing_; setting the same rate keeps
    // it.
    if (rate == &captureRate_ && requested != captureRate_) capturePacing_ = 0;
    *rate = requested;
    return kDone;
  }
  // GET_CUR needs at least 3 bytes and returns 3 however many are asked for.
  if (setup.bRequest != USB_AUDIO_GET_CUR || setup.wLength < 3) return kStall;
  const uint8_t bytes[3] = {static_cast<uint8_t>(*rate), static_cast<uint8_t>(*rate >> 8), static_cast<uint8_t>(*rate >> 16)};
  return answer(data, setup.wLength, bytes, 3);
}
