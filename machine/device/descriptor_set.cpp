/*
 * Builds the byte images of the virtual device's USB descriptors. There is a device descriptor and
 * one configuration holding a vendor interface, the audio control interface with its terminal and
 * feature-unit chain, and capture and playback streaming interfaces with their alternates from the
 * layout table. An extra vendor interface of interrupt endpoints is optional, and the string
 * descriptors come last. Every helper appends to one vector through Bytes, and the length fields
 * that depend on later content are patched once it is written.
 */
#include "machine/device/descriptor_set.h"

#include <string_view>

#include "machine/device/device_layout.h"
#include "platform/usb/usb_audio.h"
#include "platform/usb/usb_descriptors.h"

namespace {

class Bytes {
 public:
  explicit Bytes(std::vector<uint8_t>& out) : out_(out) {}
  Bytes& u8(unsigned value) {
    out_.push_back(static_cast<uint8_t>(value));
    return *this;
  }
  // Multi-byte fields go little-endian, as USB descriptors require: u16(0x0110) writes 10 01.
  Bytes& u16(unsigned value) { return u8(value & 0xFF).u8(value >> 8); }
  // Used for sample rates: 48000 is 0x00BB80, written 80 BB 00.
  Bytes& u24(uint32_t value) { return u16(value & 0xFFFF).u8(value >> 16); }

 private:
  std::vector<uint8_t>& out_;
};

void interface(Bytes& b, UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subclass) {
  b.u8(sizeof(USB_INTERFACE_DESCRIPTOR)).u8(USB_INTERFACE_DESCRIPTOR_TYPE).u8(number).u8(alternate).u8(endpoints);
  b.u8(cls).u8(subclass).u8(0).u8(0);
}

void inputTerminal(Bytes& b, UCHAR id, USHORT type) {
  b.u8(12).u8(USB_AUDIO_CS_INTERFACE).u8(USB_AUDIO_AC_INPUT_TERMINAL).u8(id).u16(type).u8(0);
  b.u8(kChannels).u16(0x0003).u8(0).u8(0);  // left front, right front
}

void outputTerminal(Bytes& b, UCHAR id, USHORT type, UCHAR source) {
  b.u8(9).u8(USB_AUDIO_CS_INTERFACE).u8(USB_AUDIO_AC_OUTPUT_TERMINAL).u8(id).u16(type).u8(0).u8(source).u8(0);
}

// Mute on the master channel, volume on each logical channel.
void featureUnit(Bytes& b, UCHAR id, UCHAR source) {
  // The length is 7 fixed bytes plus one control byte for the master channel and one for each
  // logical channel; with a control size of 1 and two channels, that makes 10.
  b.u8(7 + kChannels + 1).u8(USB_AUDIO_CS_INTERFACE).u8(USB_AUDIO_AC_FEATURE_UNIT).u8(id).u8(source).u8(1);
  b.u8(USB_AUDIO_FU_CONTROL_MUTE);
  for (unsigned c = 0; c < kChannels; ++c) b.u8(USB_AUDIO_FU_CONTROL_VOLUME);
  b.u8(0);
}

void streamingAlternate(Bytes& b, const StreamingAlternate& alt, UCHAR terminalLink) {
  interface(b, alt.interfaceNumber, alt.alternateSetting, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
  b.u8(7).u8(USB_AUDIO_CS_INTERFACE).u8(USB_AUDIO_AS_GENERAL).u8(terminalLink).u8(1).u16(USB_AUDIO_FORMAT_PCM);
  // The length grows by three bytes for each rate listed: three rates give 17.
  b.u8(8 + 3 * alt.rateCount).u8(USB_AUDIO_CS_INTERFACE).u8(USB_AUDIO_AS_FORMAT_TYPE).u8(USB_AUDIO_FORMAT_TYPE_I);
  b.u8(kChannels).u8(alt.subframeBytes).u8(alt.bitResolution).u8(alt.rateCount);
  for (UCHAR i = 0; i < alt.rateCount; ++i) b.u24(alt.rates[i]);
  // Capture is asynchronous (the device's clock), playback adaptive (it follows the host).
  const UCHAR sync = USB_ENDPOINT_DIRECTION_IN(alt.endpoint) ? 0x04 : 0x08;
  b.u8(9).u8(USB_ENDPOINT_DESCRIPTOR_TYPE).u8(alt.endpoint).u8(USB_ENDPOINT_TYPE_ISOCHRONOUS | sync);
  b.u16(alt.maxPacketBytes).u8(1).u8(0).u8(0);
  b.u8(7).u8(USB_AUDIO_CS_ENDPOINT).u8(USB_AUDIO_EP_GENERAL).u8(0x01).u8(0).u16(0);  // sampling frequency control
}

std::vector<uint8_t> deviceDescriptor() {
  std::vector<uint8_t> out;
  Bytes b(out);
  // The device declares USB 1.1, a 64-byte control endpoint and a single configuration.
  b.u8(sizeof(USB_DEVICE_DESCRIPTOR)).u8(USB_DEVICE_DESCRIPTOR_TYPE).u16(0x0110).u8(0).u8(0).u8(0).u8(64);
  b.u16(kVirtualDeviceVendorId).u16(kVirtualDeviceProductId).u16(kVirtualDeviceRelease);
  b.u8(kManufacturerStringIndex).u8(kProductStringIndex).u8(0).u8(1);
  return out;
}

std::vector<uint8_t> configuration(const DescriptorSetOptions& options) {
  std::vector<uint8_t> out;
  Bytes b(out);
  const UCHAR interfaces = options.extraInterfaceEndpoints ? 5 : 4;
  b.u8(sizeof(USB_CONFIGURATION_DESCRIPTOR)).u8(USB_CONFIGURATION_DESCRIPTOR_TYPE).u16(0);
  b.u8(interfaces).u8(kConfigurationValue).u8(0).u8(0x80).u8(50);  // bus powered, 100 mA

  interface(b, kVendorInterface, 0, 0, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0);
  interface(b, kControlInterface, 0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL);
  // The header's offset is kept so that its wTotalLength, at bytes 5 and 6 and written as 0 for
  // now, can be filled in once the terminals and units are known.
  const size_t header = out.size();
  // bInCollection is 2, followed by the numbers of the two streaming interfaces it owns.
  b.u8(10).u8(USB_AUDIO_CS_INTERFACE).u8(USB_AUDIO_AC_HEADER).u16(0x0100).u16(0).u8(2);
  b.u8(kCaptureInterface).u8(kPlaybackInterface);
  inputTerminal(b, kPlaybackInputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING);
  featureUnit(b, kOutputUnit, kPlaybackInputTerminal);
  outputTerminal(b, kLineOutputTerminal, USB_AUDIO_TERMINAL_LINE_CONNECTOR, kOutputUnit);
  inputTerminal(b, kLineInputTerminal, USB_AUDIO_TERMINAL_LINE_CONNECTOR);
  featureUnit(b, kInputUnit, kLineInputTerminal);
  outputTerminal(b, kCaptureOutputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING, kInputUnit);
  const size_t controlBytes = out.size() - header;
  out[header + 5] = static_cast<uint8_t>(controlBytes);
  out[header + 6] = static_cast<uint8_t>(controlBytes >> 8);

  for (UCHAR streaming : {kCaptureInterface, kPlaybackInterface}) {
    // Alternate 0 has no endpoints, so the host can select it to idle a stream; that interface's
    // alternates from the table follow it.
    interface(b, streaming, 0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    for (const StreamingAlternate& alt : kStreamingAlternates)
      if (alt.interfaceNumber == streaming)
        streamingAlternate(b, alt, streaming == kCaptureInterface ? kCaptureOutputTerminal : kPlaybackInputTerminal);
  }

  if (options.extraInterfaceEndpoints) {
    interface(b, kExtraInterface, 0, static_cast<UCHAR>(options.extraInterfaceEndpoints), USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0);
    for (unsigned i = 0; i < options.extraInterfaceEndpoints; ++i) {
      // Endpoints alternate IN and OUT on numbers 1 to 15: i = 0 gives 0x81, i = 1 gives 0x01, i =
      // 2 gives 0x82, and after 30 endpoints the numbers come round again.
      const unsigned number = 1 + (i / 2) % 15;
      const UCHAR address = static_cast<UCHAR>(i % 2 ? number : 0x80 | number);
      b.u8(sizeof(USB_ENDPOINT_DESCRIPTOR)).u8(USB_ENDPOINT_DESCRIPTOR_TYPE).u8(address).u8(USB_ENDPOINT_TYPE_INTERRUPT);
      b.u16(16).u8(8);
    }
  }

  // A nonzero claimedTotalLength is written in place of the real size; only its low 16 bits go
  // into wTotalLength at bytes 2 and 3.
  const size_t total = options.claimedTotalLength ? options.claimedTotalLength : out.size();
  out[2] = static_cast<uint8_t>(total);
  out[3] = static_cast<uint8_t>(total >> 8);
  return out;
}

std::vector<uint8_t> stringDescriptor(std::string_view text) {
  std::vector<uint8_t> out;
  Bytes b(out);
  // Each char becomes a zero-extended 16-bit unit: "ab" gives 06 03 61 00 62 00.
  b.u8(2 + 2 * text.size()).u8(USB_STRING_DESCRIPTOR_TYPE);
  for (char c : text) b.u16(static_cast<unsigned char>(c));
  return out;
}

}  // namespace

DescriptorSet buildDescriptorSet(const DescriptorSetOptions& options) {
  DescriptorSet set;
  set.device = deviceDescriptor();
  set.configuration = configuration(options);
  std::vector<uint8_t> languages;
  // String descriptor 0 is the language table, listing US English alone.
  Bytes(languages).u8(4).u8(USB_STRING_DESCRIPTOR_TYPE).u16(USB_LANGUAGE_ENGLISH_US);
  set.strings = {languages, stringDescriptor(kVirtualDeviceManufacturer), stringDescriptor(kVirtualDeviceProduct)};
  return set;
}

// Only the configuration is replaced; the device descriptor and the strings stay as built.
DescriptorSet descriptorSetAround(std::vector<uint8_t> configuration) {
  DescriptorSet set = buildDescriptorSet();
  set.configuration = std::move(configuration);
  return set;
}
