/*
 * Parses USB Audio Class 1.0 class-specific descriptors from a configuration set, bounding every
 * variable-length read by the descriptor's own bLength. Each public reader checks type and subtype
 * through subtypeOf, then its length, and writes its output only when the descriptor reads Whole.
 * findInterfaceSpan and readAllAudioDescriptors drive UsbDescriptorWalker over the set; the latter
 * sends each class-specific descriptor to the readers for its interface's subclass.
 * AudioControlGraph walks a control interface's body again on every lookup, and its graph walks
 * mark visited IDs in a 256-bit set so that a loop ends them.
 */
#include "platform/usb/audio_class_reader.h"

#include <bitset>

#include "platform/usb/descriptor_walker.h"
#include "platform/usb/usb_audio.h"

namespace {

const UCHAR* bytesOf(const USB_COMMON_DESCRIPTOR* descriptor) { return reinterpret_cast<const UCHAR*>(descriptor); }

// Little-endian: bytes 0x34, 0x12 give 0x1234; the caller must already know that at + 1 is inside
// the descriptor.
USHORT u16At(const UCHAR* bytes, size_t at) { return static_cast<USHORT>(bytes[at] | bytes[at + 1] << 8); }

// Type and subtype, when the descriptor is of `type` and long enough to have a subtype.
AudioRead subtypeOf(const USB_COMMON_DESCRIPTOR* descriptor, UCHAR type, UCHAR* subtype) {
  if (descriptor == nullptr || descriptor->bDescriptorType != type) return AudioRead::NotThisKind;
  if (descriptor->bLength < 3) return AudioRead::Truncated;
  *subtype = bytesOf(descriptor)[2];
  return AudioRead::Whole;
}

// Units with bNrInPins at `pinsAt` followed by their source IDs.
bool readSources(const UCHAR* b, size_t length, size_t pinsAt, AudioEntity* out) {
  // Fills sourceCount and sources even when it returns false; callers then return Truncated, and
  // readAudioEntity discards the entity. Example: pinsAt 4, length 7, count 3 needs 4 + 1 + 3 = 8
  // bytes, so it returns false.
  if (pinsAt + 1 > length) return false;
  out->sourceCount = b[pinsAt];
  out->sources = b + pinsAt + 1;
  return pinsAt + 1 + out->sourceCount <= length;
}

AudioRead readEntityBody(const UCHAR* b, size_t length, AudioEntity* out) {
  switch (out->subtype) {
    case USB_AUDIO_AC_INPUT_TERMINAL:
      if (length < 12) return AudioRead::Truncated;
      out->terminalType = u16At(b, 4);
      // bNrChannels of the terminal is the width of the cluster it starts.
      out->channels = b[7];
      return AudioRead::Whole;
    case USB_AUDIO_AC_OUTPUT_TERMINAL:
      if (length < 9) return AudioRead::Truncated;
      out->terminalType = u16At(b, 4);
      // bSourceID at byte 7 is the one source; channels stays 0, so channelsOf looks past it to
      // its input.
      out->sourceCount = 1;
      out->sources = b + 7;
      return AudioRead::Whole;
    case USB_AUDIO_AC_MIXER_UNIT:
      // bNrChannels, wChannelConfig, iChannelNames, at least iMixer after the sources.
      if (!readSources(b, length, 4, out) || 5u + out->sourceCount + 5 > length) return AudioRead::Truncated;
      // bNrChannels follows the sources directly: with 2 sources at bytes 5 and 6, it is byte 7.
      out->channels = b[5 + out->sourceCount];
      return AudioRead::Whole;
    case USB_AUDIO_AC_SELECTOR_UNIT:
      // Only iSelector must follow the sources; channels stays 0 because a selector passes its
      // input's cluster on.
      if (!readSources(b, length, 4, out) || 5u + out->sourceCount + 1 > length) return AudioRead::Truncated;
      return AudioRead::Whole;
    case USB_AUDIO_AC_FEATURE_UNIT: {
      if (length < 7) return AudioRead::Truncated;
      out->sourceCount = 1;
      out->sources = b + 4;
      out->controlSize = b[5];
      // At least the master's controls and iFeature.
      if (out->controlSize == 0 || 6u + out->controlSize + 1 > length) return AudioRead::Truncated;
      // The bytes between byte 6 and the trailing iFeature hold one block per channel, master
      // included: length 13 with controlSize 2 gives (13 − 7) / 2 = 3, the master and two
      // channels; a leftover byte is ignored.
      const size_t channels = (length - 7) / out->controlSize;
      out->controlledChannels = static_cast<UCHAR>(channels > 0xFF ? 0xFF : channels);
      out->controls = b + 6;
      return AudioRead::Whole;
    }
    case USB_AUDIO_AC_PROCESSING_UNIT:
    case USB_AUDIO_AC_EXTENSION_UNIT: {
      // After the sources: bNrChannels, wChannelConfig, iChannelNames, bControlSize, bmControls,
      // then the unit's string index.
      if (!readSources(b, length, 6, out)) return AudioRead::Truncated;
      // bNrInPins is byte 6 and the sources start at 7, so `after` indexes bNrChannels.
      const size_t after = 7 + out->sourceCount;
      // bNrChannels, wChannelConfig, iChannelNames and bControlSize must fit before bControlSize
      // can be read at after + 4.
      if (after + 5 > length) return AudioRead::Truncated;
      out->channels = b[after];
      // bmControls of bControlSize bytes plus the string index: with 1 source and bControlSize 1,
      // after is 8 and bLength must be at least 15.
      if (after + 6 + b[after + 4] > length) return AudioRead::Truncated;
      return AudioRead::Whole;
    }
    default:
      return AudioRead::NotThisKind;
  }
}

}  // namespace

AudioRead readAudioControlHeader(const USB_COMMON_DESCRIPTOR* descriptor, AudioControlHeader* out) {
  UCHAR subtype = 0;
  const AudioRead kind = subtypeOf(descriptor, USB_AUDIO_CS_INTERFACE, &subtype);
  if (kind != AudioRead::Whole) return kind;
  if (subtype != USB_AUDIO_AC_HEADER) return AudioRead::NotThisKind;
  const UCHAR* b = bytesOf(descriptor);
  // bInCollection at byte 7 counts interface numbers from byte 8, so 2 interfaces need bLength ≥
  // 10; wTotalLength is copied without being checked.
  if (descriptor->bLength < 8 || 8u + b[7] > descriptor->bLength) return AudioRead::Truncated;
  *out = AudioControlHeader{u16At(b, 3), u16At(b, 5), b[7], b + 8};
  return AudioRead::Whole;
}

ULONG AudioEntity::controlsOf(UCHAR channel) const {
  if (controls == nullptr || channel >= controlledChannels) return 0;
  ULONG bits = 0;
  // Each channel owns a controlSize-byte block: with controlSize 2, channel 1 reads bytes 2 and 3,
  // so 0x03, 0x00 give 0x3.
  const UCHAR* at = controls + size_t{channel} * controlSize;
  // The defined controls fit the first bytes; wider sizes only add reserved bits.
  for (size_t i = 0; i < controlSize && i < sizeof bits; ++i) bits |= ULONG{at[i]} << (8 * i);
  return bits;
}

AudioRead readAudioEntity(const USB_COMMON_DESCRIPTOR* descriptor, AudioEntity* out) {
  UCHAR subtype = 0;
  const AudioRead kind = subtypeOf(descriptor, USB_AUDIO_CS_INTERFACE, &subtype);
  if (kind != AudioRead::Whole) return kind;
  // The header and other subtypes outside the terminal-to-extension range read as NotThisKind, so
  // callers can try another reader.
  if (subtype < USB_AUDIO_AC_INPUT_TERMINAL || subtype > USB_AUDIO_AC_EXTENSION_UNIT) return AudioRead::NotThisKind;
  AudioEntity entity;
  entity.subtype = subtype;
  // Every terminal and unit has its ID at byte 3.
  if (descriptor->bLength < 4) return AudioRead::Truncated;
  entity.id = bytesOf(descriptor)[3];
  const AudioRead read = readEntityBody(bytesOf(descriptor), descriptor->bLength, &entity);
  // A Truncated read leaves the caller's *out as it was.
  if (read == AudioRead::Whole) *out = entity;
  return read;
}

AudioRead readAudioStreamingGeneral(const USB_COMMON_DESCRIPTOR* descriptor, AudioStreamingGeneral* out) {
  UCHAR subtype = 0;
  const AudioRead kind = subtypeOf(descriptor, USB_AUDIO_CS_INTERFACE, &subtype);
  if (kind != AudioRead::Whole) return kind;
  if (subtype != USB_AUDIO_AS_GENERAL) return AudioRead::NotThisKind;
  // Seven bytes are required; bDelay at byte 4 is not kept.
  if (descriptor->bLength < 7) return AudioRead::Truncated;
  const UCHAR* b = bytesOf(descriptor);
  *out = AudioStreamingGeneral{b[3], u16At(b, 5)};
  return AudioRead::Whole;
}

uint32_t AudioFormatTypeI::rate(UCHAR index) const {
  const UCHAR* at = rates + size_t{index} * 3;
  // 24-bit little-endian: 0x44, 0xAC, 0x00 gives 44100. No bounds check; the index must respect
  // rateCount.
  return at[0] | at[1] << 8 | static_cast<uint32_t>(at[2]) << 16;
}

bool AudioFormatTypeI::supports(uint32_t wanted) const {
  // A continuous range accepts its bounds themselves.
  if (rateCount == 0) return rate(0) <= wanted && wanted <= rate(1);
  for (UCHAR i = 0; i < rateCount; ++i)
    if (rate(i) == wanted) return true;
  return false;
}

AudioRead readAudioFormatTypeI(const USB_COMMON_DESCRIPTOR* descriptor, AudioFormatTypeI* out) {
  UCHAR subtype = 0;
  const AudioRead kind = subtypeOf(descriptor, USB_AUDIO_CS_INTERFACE, &subtype);
  if (kind != AudioRead::Whole) return kind;
  if (subtype != USB_AUDIO_AS_FORMAT_TYPE) return AudioRead::NotThisKind;
  if (descriptor->bLength < 4) return AudioRead::Truncated;
  const UCHAR* b = bytesOf(descriptor);
  // Other format types stop here, after only their bFormatType byte is read.
  if (b[3] != USB_AUDIO_FORMAT_TYPE_I) return AudioRead::NotThisKind;
  if (descriptor->bLength < 8) return AudioRead::Truncated;
  const UCHAR rateCount = b[7];
  // Three discrete rates take 9 bytes and need bLength ≥ 17; a continuous range always takes two
  // bounds, 6 bytes, so it needs 14.
  const size_t rateBytes = rateCount == 0 ? 6 : size_t{rateCount} * 3;
  if (8 + rateBytes > descriptor->bLength) return AudioRead::Truncated;
  *out = AudioFormatTypeI{b[4], b[5], b[6], rateCount, b + 8};
  return AudioRead::Whole;
}

AudioRead readAudioStreamingEndpoint(const USB_COMMON_DESCRIPTOR* descriptor, AudioStreamingEndpoint* out) {
  UCHAR subtype = 0;
  const AudioRead kind = subtypeOf(descriptor, USB_AUDIO_CS_ENDPOINT, &subtype);
  if (kind != AudioRead::Whole) return kind;
  if (subtype != USB_AUDIO_EP_GENERAL) return AudioRead::NotThisKind;
  if (descriptor->bLength < 7) return AudioRead::Truncated;
  *out = AudioStreamingEndpoint{bytesOf(descriptor)[3]};
  return AudioRead::Whole;
}

bool findInterfaceSpan(const void* set, size_t length, UCHAR interfaceNumber, UCHAR alternateSetting,
                       InterfaceSpan* out) {
  UsbDescriptorWalker walker(set, length);
  InterfaceSpan span;
  while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
    const USB_INTERFACE_DESCRIPTOR* interface = asInterfaceDescriptor(descriptor);
    // Once the match is found, each later descriptor extends the body to its own end, until the
    // next interface descriptor or the walker stops.
    if (span.descriptor != nullptr) {
      if (interface != nullptr) break;
      span.bodyLength = bytesOf(descriptor) + descriptor->bLength - span.body;
      continue;
    }
    if (interface != nullptr && interface->bInterfaceNumber == interfaceNumber &&
        interface->bAlternateSetting == alternateSetting) {
      span.descriptor = interface;
      span.body = bytesOf(descriptor) + descriptor->bLength;
    }
  }
  if (span.descriptor == nullptr) return false;
  *out = span;
  return true;
}

namespace {

// Reads one class-specific descriptor of an audio interface of `subclass` with whichever reader
// knows it.
AudioRead readInAudioInterface(UCHAR subclass, const USB_COMMON_DESCRIPTOR* descriptor) {
  // Endpoint descriptors are checked whatever the subclass.
  if (descriptor->bDescriptorType == USB_AUDIO_CS_ENDPOINT) {
    AudioStreamingEndpoint endpoint;
    return readAudioStreamingEndpoint(descriptor, &endpoint);
  }
  if (subclass == USB_AUDIO_SUBCLASS_AUDIOCONTROL) {
    AudioControlHeader header;
    const AudioRead read = readAudioControlHeader(descriptor, &header);
    // A header that reads Whole or Truncated settles the result; only NotThisKind falls through to
    // the entity reader.
    if (read != AudioRead::NotThisKind) return read;
    AudioEntity entity;
    return readAudioEntity(descriptor, &entity);
  }
  if (subclass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING) {
    AudioStreamingGeneral general;
    const AudioRead read = readAudioStreamingGeneral(descriptor, &general);
    if (read != AudioRead::NotThisKind) return read;
    AudioFormatTypeI format;
    return readAudioFormatTypeI(descriptor, &format);
  }
  return AudioRead::NotThisKind;
}

}  // namespace

bool readAllAudioDescriptors(const void* set, size_t length, TruncatedAudioDescriptor* where) {
  UsbDescriptorWalker walker(set, length);
  // The interface most recently passed; class-specific descriptors before any interface descriptor
  // are skipped.
  const USB_INTERFACE_DESCRIPTOR* current = nullptr;
  while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
    if (const USB_INTERFACE_DESCRIPTOR* interface = asInterfaceDescriptor(descriptor)) {
      current = interface;
      continue;
    }
    const bool classSpecific = descriptor->bDescriptorType == USB_AUDIO_CS_INTERFACE ||
                               descriptor->bDescriptorType == USB_AUDIO_CS_ENDPOINT;
    if (current == nullptr || current->bInterfaceClass != USB_DEVICE_CLASS_AUDIO || !classSpecific) continue;
    // Whole and NotThisKind both continue, so unknown subtypes pass; only Truncated stops the
    // walk.
    if (readInAudioInterface(current->bInterfaceSubClass, descriptor) == AudioRead::Truncated) {
      const UCHAR subtype = descriptor->bLength >= 3 ? bytesOf(descriptor)[2] : 0;
      *where = {current->bInterfaceNumber, current->bAlternateSetting, descriptor->bDescriptorType, subtype};
      return false;
    }
  }
  return true;
}

bool AudioControlGraph::find(UCHAR id, AudioEntity* out) const {
  // Walks the whole body again on each call, skipping anything that is not a whole entity; the
  // first match wins.
  UsbDescriptorWalker walker(body_, length_);
  while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
    AudioEntity entity;
    if (readAudioEntity(descriptor, &entity) == AudioRead::Whole && entity.id == id) {
      *out = entity;
      return true;
    }
  }
  return false;
}

// Depth-first over source IDs with an explicit stack; `id` counts only as a source, so feeds(x, x)
// is true only when a loop leads back to x.
bool AudioControlGraph::feeds(UCHAR upstream, UCHAR id) const {
  // Each ID is marked when it is first pushed, so the stack never holds more than all of them.
  std::bitset<256> seen;
  UCHAR pending[256];
  size_t count = 0;
  pending[count++] = id;
  seen.set(id);
  while (count > 0) {
    AudioEntity entity;
    // An ID with no whole entity ends that branch instead of failing the search.
    if (!find(pending[--count], &entity)) continue;
    for (UCHAR i = 0; i < entity.sourceCount; ++i) {
      const UCHAR source = entity.sources[i];
      if (source == upstream) return true;
      if (seen.test(source)) continue;
      seen.set(source);
      pending[count++] = source;
    }
  }
  return false;
}

// Example: output terminal 3 fed by feature unit 2, fed by a two-channel input terminal 1.
// Entities 3 and 2 have channels 0, so the walk reaches 1 and returns 2.
AudioControlGraph::Cluster AudioControlGraph::channelsOf(UCHAR id, UCHAR* channels) const {
  std::bitset<256> passed;
  for (UCHAR at = id;;) {
    if (passed.test(at)) return Cluster::Loop;
    passed.set(at);
    AudioEntity entity;
    if (!find(at, &entity)) return Cluster::Missing;
    // An entity without sources ends the chain even when its channels is 0, which yields Found
    // with 0.
    if (entity.channels != 0 || entity.sourceCount == 0) {
      *channels = entity.channels;
      return Cluster::Found;
    }
    at = entity.sources[0];
  }
}
