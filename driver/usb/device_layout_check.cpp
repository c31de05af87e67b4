/*
 * Decides from the descriptor set alone whether a device offers the audio layout the driver
 * streams on, and stops at the first mismatch, describing it through Refuse. Run performs the
 * checks in a fixed order: audio protocol, whole class descriptors, control interface, feature
 * units, then streaming interfaces. ControlInterface stores the control interface's span in
 * control_, and FeatureUnits and TerminalOnPath build their unit graphs from it, so it must pass
 * first. The streaming requirements are rebuilt from ComputeStreamParameters for each supported
 * rate and merged per alternate setting.
 */
#include "driver/usb/device_layout_check.h"

#include <cstdarg>
#include <cstdio>

#include "driver/state/stream_parameters.h"
#include "driver/state/usb_class_requests.h"
#include "driver/usb/usb_device_layout.h"
#include "formats/mixer_settings.h"
#include "formats/sample_rates.h"
#include "platform/usb/audio_class_reader.h"
#include "platform/usb/descriptor_walker.h"
#include "platform/usb/usb_audio.h"

namespace {

// Serves both as the required channel count and as the highest channel number whose volume control
// is checked.
constexpr UCHAR kStereo = 2;
// wMaxPacketSize's bits 11-12 count extra transactions of high-speed endpoints.
constexpr USHORT kPacketSizeMask = 0x07FF;

// One streaming alternate setting as the driver uses it.
struct RequiredAlternate {
  UCHAR interfaceNumber = 0;
  UCHAR alternateSetting = 0;
  UCHAR endpoint = 0;
  UCHAR subframeBytes = 0;
  UCHAR featureUnit = 0;  // the unit on this direction's path
  // Every rate that maps to this alternate setting; its format descriptor must accept each one.
  uint32_t rates[kSupportedRates.size()] = {};
  size_t rateCount = 0;
  // The largest packet any of those rates needs; the endpoint's packet size must reach it.
  uint32_t largestPacketBytes = 0;
};

struct RequiredAlternates {
  // Each supported rate adds at most one alternate per direction, so twice the rate count is
  // enough.
  RequiredAlternate items[2 * kSupportedRates.size()];
  size_t count = 0;

  // Entries are keyed by interface and alternate setting. A new key copies `wanted` whole. A
  // repeated key keeps the first request's endpoint, subframe size and feature unit, and only
  // appends the rate and raises the packet size.
  void Add(const RequiredAlternate& wanted, uint32_t rate, uint32_t packetBytes) {
    RequiredAlternate* entry = nullptr;
    for (size_t i = 0; i < count; ++i)
      if (items[i].interfaceNumber == wanted.interfaceNumber && items[i].alternateSetting == wanted.alternateSetting)
        entry = &items[i];
    if (entry == nullptr) {
      entry = &items[count++];
      *entry = wanted;
    }
    entry->rates[entry->rateCount++] = rate;
    if (packetBytes > entry->largestPacketBytes) entry->largestPacketBytes = packetBytes;
  }
};

// Every rate through the driver's own choice of formats (the period size changes no format): the playback pacing adds one frame to a
// packet whenever the rate leaves a fraction of a frame per millisecond, and the device's capture
// clock does the same.
RequiredAlternates RequiredStreamingAlternates() {
  RequiredAlternates required;
  for (uint32_t rate : kSupportedRates) {
    const StreamParameters p = ComputeStreamParameters(rate, kDefaultBufferFrames, SelectAltSettingsForRate(rate));
    // A millisecond with a remainder carries one frame more. At 44100 Hz that is 44 + 1 = 45
    // frames, so playback needs 45 × 6 = 270 bytes; at 48000 Hz it needs 48 × 6 = 288.
    const uint32_t frames = p.framesPerMs + (p.frameRemainder != 0 ? 1 : 0);
    required.Add({.interfaceNumber = kPlaybackStreamingInterface,
                  .alternateSetting = static_cast<UCHAR>(p.playbackAltSetting),
                  .endpoint = kPlaybackDataEndpoint,
                  .subframeBytes = static_cast<UCHAR>(p.playbackSubframeBytes),
                  .featureUnit = kOutputFeatureUnit},
                 rate, frames * p.playbackBytesPerFrame);
    required.Add({.interfaceNumber = kCaptureStreamingInterface,
                  .alternateSetting = static_cast<UCHAR>(p.captureAltSetting),
                  .endpoint = kCaptureDataEndpoint,
                  .subframeBytes = static_cast<UCHAR>(p.captureSubframeBytes),
                  .featureUnit = kInputFeatureUnit},
                 rate, frames * p.captureBytesPerFrame);
  }
  return required;
}

class LayoutCheck {
 public:
  LayoutCheck(const void* set, size_t length, char* reason, size_t reasonBytes)
      : set_(set), length_(length), reason_(reason), reasonBytes_(reasonBytes) {}

  // && stops at the first failing check, so reason_ names only the first mismatch, and later
  // checks can rely on what earlier ones set up, such as control_.
  bool Run() { return AudioClassOneOnly() && ClassDescriptorsWhole() && ControlInterface() && FeatureUnits() && Streaming(); }

 private:
  // Always returns false, so each check can return its call directly. It writes nothing when the
  // buffer has no room; vsnprintf cuts the line to reasonBytes_ and terminates it. The format
  // indices count the implicit this as argument 1.
  bool Refuse(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (reasonBytes_ > 0) {
      va_list arguments;
      va_start(arguments, format);
      std::vsnprintf(reason_, reasonBytes_, format, arguments);
      va_end(arguments);
    }
    return false;
  }

  // Looks at every interface descriptor of every alternate in the set. Non-audio interfaces and
  // Audio Class 1.0 ones pass; the first audio interface with any other protocol refuses the
  // device, and 2.0 is named outright.
  bool AudioClassOneOnly() {
    UsbDescriptorWalker walker(set_, length_);
    while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
      const USB_INTERFACE_DESCRIPTOR* interface = asInterfaceDescriptor(descriptor);
      if (interface == nullptr || interface->bInterfaceClass != USB_DEVICE_CLASS_AUDIO ||
          interface->bInterfaceProtocol == USB_AUDIO_PROTOCOL_1_0)
        continue;
      if (interface->bInterfaceProtocol == USB_AUDIO_PROTOCOL_2_0)
        return Refuse("interface %u alternate %u is Audio Class 2.0, not 1.0", interface->bInterfaceNumber,
                      interface->bAlternateSetting);
      return Refuse("interface %u alternate %u has audio protocol 0x%02X, not 1.0", interface->bInterfaceNumber,
                    interface->bAlternateSetting, interface->bInterfaceProtocol);
    }
    return true;
  }

  bool ClassDescriptorsWhole() {
    TruncatedAudioDescriptor at{};
    if (readAllAudioDescriptors(set_, length_, &at)) return true;
    return Refuse("class-specific descriptor 0x%02X subtype %u of interface %u alternate %u runs past its length",
                  at.descriptorType, at.subtype, at.interfaceNumber, at.alternateSetting);
  }

  // Only alternate 0 of the control interface is examined. A header counts only if it reads whole;
  // a truncated one is skipped and the search goes on.
  bool ControlInterface() {
    if (!findInterfaceSpan(set_, length_, kAudioControlInterface, 0, &control_))
      return Refuse("no interface %u", kAudioControlInterface);
    if (control_.descriptor->bInterfaceClass != USB_DEVICE_CLASS_AUDIO ||
        control_.descriptor->bInterfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOCONTROL)
      return Refuse("interface %u is not an audio control interface", kAudioControlInterface);
    UsbDescriptorWalker walker(control_.body, control_.bodyLength);
    while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
      AudioControlHeader header;
      if (readAudioControlHeader(descriptor, &header) == AudioRead::Whole) return true;
    }
    return Refuse("interface %u has no audio control header", kAudioControlInterface);
  }

  bool FeatureUnits() {
    const AudioControlGraph graph(control_);
    // These are the units the volume and mute requests address: mute on master channel 0, and
    // volume on channels 1 and 2.
    for (UCHAR id : {kOutputFeatureUnit, kInputFeatureUnit}) {
      AudioEntity unit;
      if (!graph.find(id, &unit) || unit.subtype != USB_AUDIO_AC_FEATURE_UNIT)
        return Refuse("feature unit %u is missing", id);
      UCHAR channels = 0;
      // The channel count comes from the cluster traced upstream of the unit; a loop or a dangling
      // source in that chain refuses the device before any count is compared.
      switch (graph.channelsOf(id, &channels)) {
        case AudioControlGraph::Cluster::Loop:
          return Refuse("the unit graph loops upstream of unit %u", id);
        case AudioControlGraph::Cluster::Missing:
          return Refuse("the chain feeding unit %u names a unit that is missing", id);
        case AudioControlGraph::Cluster::Found:
          break;
      }
      if (channels != kStereo) return Refuse("feature unit %u is %u-channel, not stereo", id, channels);
      if ((unit.controlsOf(0) & USB_AUDIO_FU_CONTROL_MUTE) == 0)
        return Refuse("feature unit %u has no mute on its master channel", id);
      for (UCHAR channel = 1; channel <= kStereo; ++channel)
        if ((unit.controlsOf(channel) & USB_AUDIO_FU_CONTROL_VOLUME) == 0)
          return Refuse("feature unit %u has no volume on channel %u", id, channel);
    }
    return true;
  }

  bool Streaming() {
    // Both streaming interfaces need alternate 0 without endpoints, the setting the driver selects
    // when idle.
    for (UCHAR interfaceNumber : {kCaptureStreamingInterface, kPlaybackStreamingInterface}) {
      InterfaceSpan idle;
      if (!findInterfaceSpan(set_, length_, interfaceNumber, kIdleAlternateSetting, &idle) ||
          idle.descriptor->bNumEndpoints != 0)
        return Refuse("interface %u has no idle alternate setting 0 without endpoints", interfaceNumber);
    }
    const RequiredAlternates required = RequiredStreamingAlternates();
    for (size_t i = 0; i < required.count; ++i)
      if (!CheckAlternate(required.items[i])) return false;
    return true;
  }

  bool CheckAlternate(const RequiredAlternate& wanted) {
    const unsigned number = wanted.interfaceNumber;
    const unsigned alternate = wanted.alternateSetting;
    InterfaceSpan span;
    if (!findInterfaceSpan(set_, length_, wanted.interfaceNumber, wanted.alternateSetting, &span))
      return Refuse("interface %u has no alternate setting %u", number, alternate);
    if (span.descriptor->bInterfaceClass != USB_DEVICE_CLASS_AUDIO ||
        span.descriptor->bInterfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
      return Refuse("interface %u alternate %u is not an audio streaming interface", number, alternate);

    // All of the alternate's descriptors are gathered in one pass; the checks below then run in
    // order and report the first failure.
    const StreamingDescriptors found = Collect(span, wanted.endpoint);
    if (!found.hasGeneral) return Refuse("interface %u alternate %u has no streaming header", number, alternate);
    if (found.general.formatTag != USB_AUDIO_FORMAT_PCM)
      return Refuse("interface %u alternate %u carries format 0x%04X, not PCM", number, alternate,
                    found.general.formatTag);
    if (!found.hasFormat) return Refuse("interface %u alternate %u has no type I format", number, alternate);
    if (found.format.channels != kStereo)
      return Refuse("interface %u alternate %u is %u-channel, not stereo", number, alternate, found.format.channels);
    if (found.format.subframeBytes != wanted.subframeBytes)
      return Refuse("interface %u alternate %u has %u-byte subframes, not %u", number, alternate,
                    found.format.subframeBytes, wanted.subframeBytes);
    for (size_t r = 0; r < wanted.rateCount; ++r)
      if (!found.format.supports(wanted.rates[r]))
        return Refuse("interface %u alternate %u does not take %u Hz", number, alternate, wanted.rates[r]);

    if (found.endpoint == nullptr)
      return Refuse("interface %u alternate %u has no isochronous endpoint 0x%02X", number, alternate, wanted.endpoint);
    // Bits 11 and 12 are removed first, so an endpoint reporting 294 bytes with an
    // extra-transaction bit set still compares as 294.
    const unsigned packetBytes = found.endpoint->wMaxPacketSize & kPacketSizeMask;
    // The comparison is against the largest packet among the alternate's rates, so a shared
    // alternate must fit its most demanding rate.
    if (packetBytes < wanted.largestPacketBytes)
      return Refuse("endpoint 0x%02X of interface %u alternate %u takes %u-byte packets, the driver needs %u",
                    wanted.endpoint, number, alternate, packetBytes, wanted.largestPacketBytes);
    // The rate is set by a SET_CUR addressed to the endpoint, so the class-specific endpoint
    // descriptor must follow it and advertise a sampling frequency control.
    if (!found.hasClassEndpoint || (found.classEndpoint.attributes & USB_AUDIO_EP_CONTROL_SAMPLING_FREQ) == 0)
      return Refuse("endpoint 0x%02X of interface %u alternate %u takes no sampling frequency", wanted.endpoint,
                    number, alternate);
    return TerminalOnPath(wanted, found.general.terminalLink);
  }

  // Capture leaves through an output terminal that its feature unit feeds; playback enters through
  // an input terminal that feeds its feature unit.
  bool TerminalOnPath(const RequiredAlternate& wanted, UCHAR terminal) {
    const AudioControlGraph graph(control_);
    // The direction bit of the endpoint address selects both the terminal kind expected and the
    // direction the path must run.
    const bool capture = USB_ENDPOINT_DIRECTION_IN(wanted.endpoint);
    AudioEntity entity;
    const UCHAR kind = capture ? USB_AUDIO_AC_OUTPUT_TERMINAL : USB_AUDIO_AC_INPUT_TERMINAL;
    // The terminal must exist, be of that kind and be linked to the direction's feature unit in
    // the stated direction; failing any one of these gives the same refusal.
    const bool onPath = graph.find(terminal, &entity) && entity.subtype == kind &&
                        (capture ? graph.feeds(wanted.featureUnit, terminal) : graph.feeds(terminal, wanted.featureUnit));
    if (onPath) return true;
    return Refuse("the terminal %u of interface %u alternate %u is not on the path of feature unit %u", terminal,
                  wanted.interfaceNumber, wanted.alternateSetting, wanted.featureUnit);
  }

  struct StreamingDescriptors {
    bool hasGeneral = false;
    AudioStreamingGeneral general{};
    bool hasFormat = false;
    AudioFormatTypeI format{};
    const USB_ENDPOINT_DESCRIPTOR* endpoint = nullptr;
    bool hasClassEndpoint = false;  // the class-specific descriptor right after `endpoint`
    AudioStreamingEndpoint classEndpoint{};
  };

  static StreamingDescriptors Collect(const InterfaceSpan& span, UCHAR endpointAddress) {
    StreamingDescriptors found;
    UsbDescriptorWalker walker(span.body, span.bodyLength);
    bool afterEndpoint = false;
    while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) {
      if (!found.hasGeneral) found.hasGeneral = readAudioStreamingGeneral(descriptor, &found.general) == AudioRead::Whole;
      if (!found.hasFormat) found.hasFormat = readAudioFormatTypeI(descriptor, &found.format) == AudioRead::Whole;
      // Runs before the endpoint test below, so the flag set by the previous descriptor is read
      // before it is reset.
      if (afterEndpoint && !found.hasClassEndpoint)
        found.hasClassEndpoint = readAudioStreamingEndpoint(descriptor, &found.classEndpoint) == AudioRead::Whole;
      afterEndpoint = false;
      const USB_ENDPOINT_DESCRIPTOR* endpoint = asEndpointDescriptor(descriptor);
      if (endpoint != nullptr && found.endpoint == nullptr && endpoint->bEndpointAddress == endpointAddress &&
          (endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        found.endpoint = endpoint;
        afterEndpoint = true;
      }
    }
    return found;
  }

  const void* set_;
  size_t length_;
  char* reason_;
  size_t reasonBytes_;
  // Filled by ControlInterface and read by the feature unit and terminal checks.
  InterfaceSpan control_;
};

}  // namespace

// Each call builds a new checker, so nothing carries over between calls.
bool CheckDeviceLayout(const void* set, size_t length, char* reason, size_t reasonBytes) {
  return LayoutCheck(set, length, reason, reasonBytes).Run();
}
