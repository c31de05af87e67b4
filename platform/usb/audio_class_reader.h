#pragma once
// Bounded reading of the Audio Class 1.0 class-specific descriptors of a configuration set. They
// come from the device and are outside input, like the rest of the set.
//
// Each reader takes one descriptor that the walker found whole (bLength bytes readable) and reads
// its variable parts only where every count fits inside that bLength: a count that runs past the
// descriptor's own length makes it Truncated, never a read beyond it. Totals that one descriptor
// carries for others (the control header's wTotalLength) are reported, not relied on: a total that
// lies while every bLength is right is accepted, as tolerant hosts accept it. The terminals and
// units form a graph through their source IDs; every walk of it visits an ID at most once, so a
// loop ends the walk instead of running it forever.
//
// Any level; nothing here allocates. Pointers in the results point into the caller's set.

#include <cstddef>
#include <cstdint>

#include "platform/usb/usb_descriptors.h"

enum class AudioRead : uint8_t {
  NotThisKind,  // another type or subtype; nothing was read past bDescriptorSubtype
  Whole,
  Truncated,  // its counts run past its bLength (or an invalid count, such as a control size of 0)
};

struct AudioControlHeader {
  USHORT bcdADC;
  USHORT totalLength;  // as the device claims it
  UCHAR interfaceCount;
  const UCHAR* interfaces;  // interfaceCount streaming interface numbers
};
AudioRead readAudioControlHeader(const USB_COMMON_DESCRIPTOR* descriptor, AudioControlHeader* out);

// A terminal or unit of an audio control interface.
struct AudioEntity {
  UCHAR subtype = 0;  // USB_AUDIO_AC_INPUT_TERMINAL … USB_AUDIO_AC_EXTENSION_UNIT
  UCHAR id = 0;
  UCHAR sourceCount = 0;  // input terminals have none, output terminals and feature units one
  const UCHAR* sources = nullptr;
  // Channels of the cluster it puts out; 0 for the entities that pass their (first) input's
  // cluster on: output terminals, selector and feature units.
  UCHAR channels = 0;
  USHORT terminalType = 0;  // terminals only
  // Feature units: bmaControls, controlSize bytes for each of controlledChannels channels
  // (channel 0 is the master).
  UCHAR controlSize = 0;
  UCHAR controlledChannels = 0;
  const UCHAR* controls = nullptr;

  // The control bits of a feature unit's `channel`; 0 for a channel it lists no controls for.
  ULONG controlsOf(UCHAR channel) const;
};
AudioRead readAudioEntity(const USB_COMMON_DESCRIPTOR* descriptor, AudioEntity* out);

struct AudioStreamingGeneral {
  UCHAR terminalLink;
  USHORT formatTag;
};
AudioRead readAudioStreamingGeneral(const USB_COMMON_DESCRIPTOR* descriptor, AudioStreamingGeneral* out);

// A type I format (PCM and its kin). Other format types read as NotThisKind once their fixed
// part fits.
struct AudioFormatTypeI {
  UCHAR channels;
  UCHAR subframeBytes;
  UCHAR bitResolution;
  UCHAR rateCount;     // discrete rates listed; 0 for a continuous range
  const UCHAR* rates;  // 3 bytes each; a continuous range lists its lower and upper bound

  uint32_t rate(UCHAR index) const;  // index < rateCount, or 0/1 for the range's bounds
  bool supports(uint32_t rate) const;
};
AudioRead readAudioFormatTypeI(const USB_COMMON_DESCRIPTOR* descriptor, AudioFormatTypeI* out);

struct AudioStreamingEndpoint {
  UCHAR attributes;  // USB_AUDIO_EP_CONTROL_SAMPLING_FREQ, …
};
AudioRead readAudioStreamingEndpoint(const USB_COMMON_DESCRIPTOR* descriptor, AudioStreamingEndpoint* out);

// One interface descriptor of a set and the descriptors after it, up to the next interface
// descriptor: its class-specific descriptors and its endpoints.
struct InterfaceSpan {
  const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
  const UCHAR* body = nullptr;
  size_t bodyLength = 0;
};

// The span of (interfaceNumber, alternateSetting) in the `length` bytes of a set; false when the
// set has none before its end or before a malformed descriptor.
bool findInterfaceSpan(const void* set, size_t length, UCHAR interfaceNumber, UCHAR alternateSetting,
                       InterfaceSpan* out);

// Where the first class-specific descriptor of an audio interface that does not read whole is.
struct TruncatedAudioDescriptor {
  UCHAR interfaceNumber;
  UCHAR alternateSetting;
  UCHAR descriptorType;  // USB_AUDIO_CS_INTERFACE or USB_AUDIO_CS_ENDPOINT
  UCHAR subtype;         // 0 when the descriptor is too short to carry one
};
// Reads every class-specific descriptor of the set's audio interfaces that this reader knows;
// unknown subtypes are skipped. False, with the first offender in *where, when one is Truncated.
bool readAllAudioDescriptors(const void* set, size_t length, TruncatedAudioDescriptor* where);

// The terminals and units of one audio control interface (the body of its span).
class AudioControlGraph {
 public:
  AudioControlGraph(const UCHAR* body, size_t length) : body_(body), length_(length) {}
  explicit AudioControlGraph(const InterfaceSpan& span) : AudioControlGraph(span.body, span.bodyLength) {}

  // The first entity with `id` that reads whole; false when there is none.
  bool find(UCHAR id, AudioEntity* out) const;
  // Whether `upstream` feeds `id`, directly or through other entities.
  bool feeds(UCHAR upstream, UCHAR id) const;

  enum class Cluster : uint8_t { Found, Missing, Loop };
  // The channels `id` puts out, from the nearest entity up its chain of first sources that makes
  // a cluster. Missing when the chain reaches an ID the interface does not have; Loop when it
  // comes back to an ID it passed.
  Cluster channelsOf(UCHAR id, UCHAR* channels) const;

 private:
  const UCHAR* body_;
  size_t length_;
};
