#include "machine/device/device_model.h"

#include <algorithm>

#include "platform/usb/audio_class_reader.h"
#include "platform/usb/descriptor_walker.h"
#include "platform/usb/usb_audio.h"

namespace {

// Upper bounds a candidate must meet to be kept.
constexpr UCHAR kMaxChannels = 8;
constexpr UCHAR kMaxSubframeBytes = 4;

// What one streaming alternate setting said, before it is known to be streamable.
struct StreamingCandidate {
  // pcm and typeI are set by the general and format type descriptors; a candidate missing either
  // is dropped in Read.
  StreamingFormat format;
  bool pcm = false;
  bool typeI = false;
};

class ModelReader {
 public:
  // Only a reference is kept, and current_ points into the set, so the vector must outlive the
  // reader.
  explicit ModelReader(const std::vector<uint8_t>& set) : set_(set) {}

  DeviceModel Read() {
    UsbDescriptorWalker walker(set_.data(), set_.size());
    while (const USB_COMMON_DESCRIPTOR* descriptor = walker.next()) Take(descriptor);
    // Filtering waits for the end of the walk because a candidate's descriptors arrive over many
    // steps.
    for (const StreamingCandidate& candidate : candidates_) {
      const StreamingFormat& f = candidate.format;
      if (candidate.pcm && candidate.typeI && f.endpoint != 0 && f.channels >= 1 && f.channels <= kMaxChannels &&
          f.subframeBytes >= 1 && f.subframeBytes <= kMaxSubframeBytes)
        model_.streaming.push_back(f);
    }
    FindPaths();
    // model_ is moved out, so a reader gives one model.
    return std::move(model_);
  }

 private:
  void Take(const USB_COMMON_DESCRIPTOR* descriptor) {
    // The length check guards the read through the configuration descriptor type on a too-short
    // descriptor.
    if (descriptor->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && descriptor->bLength >= 9) {
      model_.configurationValue = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(descriptor)->bConfigurationValue;
      return;
    }
    if (const USB_INTERFACE_DESCRIPTOR* interface = asInterfaceDescriptor(descriptor)) {
      TakeInterface(*interface);
      return;
    }
    if (const USB_ENDPOINT_DESCRIPTOR* endpoint = asEndpointDescriptor(descriptor)) {
      TakeEndpoint(*endpoint);
      return;
    }
    // Class-specific descriptors under non-audio interfaces, or before any interface, change
    // nothing.
    if (current_ == nullptr || current_->bInterfaceClass != USB_DEVICE_CLASS_AUDIO) return;
    if (current_->bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL) TakeControl(descriptor);
    if (streaming_ != nullptr) TakeStreaming(descriptor);
    // Any class-specific descriptor ends the window, so only the one directly after the data
    // endpoint is read as its class endpoint descriptor.
    afterDataEndpoint_ = false;
  }

  void TakeInterface(const USB_INTERFACE_DESCRIPTOR& interface) {
    current_ = &interface;
    streaming_ = nullptr;
    afterDataEndpoint_ = false;
    model_.alternates.emplace_back(interface.bInterfaceNumber, interface.bAlternateSetting);
    if (interface.bInterfaceClass != USB_DEVICE_CLASS_AUDIO) return;
    // Only the first audio control interface counts; TakeControl ignores units under any other
    // interface number.
    if (interface.bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL && !haveControl_) {
      haveControl_ = true;
      model_.controlInterface = interface.bInterfaceNumber;
    }
    if (interface.bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING) {
      // streaming_ points into candidates_; growing the vector may move earlier elements, but only
      // the back element is referenced and it is reset on every interface.
      candidates_.emplace_back();
      streaming_ = &candidates_.back();
      streaming_->format.interfaceNumber = interface.bInterfaceNumber;
      streaming_->format.alternateSetting = interface.bAlternateSetting;
    }
  }

  void TakeEndpoint(const USB_ENDPOINT_DESCRIPTOR& endpoint) {
    afterDataEndpoint_ = false;
    model_.endpoints.push_back(endpoint.bEndpointAddress);
    // The first isochronous endpoint of a streaming alternate becomes its data endpoint; later
    // endpoints are recorded but not used for the format.
    if (streaming_ == nullptr || streaming_->format.endpoint != 0 ||
        (endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS)
      return;
    streaming_->format.endpoint = endpoint.bEndpointAddress;
    // The low 11 bits are the packet size; the additional-transaction bits are dropped, e.g.
    // 0x1184 gives 388.
    streaming_->format.maxPacketBytes = endpoint.wMaxPacketSize & 0x07FF;
    afterDataEndpoint_ = true;
  }

  // Only the units whose descriptors read whole exist for the device.
  void TakeControl(const USB_COMMON_DESCRIPTOR* descriptor) {
    AudioEntity entity;
    // A unit is kept once, by its first whole descriptor on the control interface; duplicates of
    // an ID are ignored.
    if (current_->bInterfaceNumber != model_.controlInterface ||
        readAudioEntity(descriptor, &entity) != AudioRead::Whole || entity.subtype != USB_AUDIO_AC_FEATURE_UNIT ||
        model_.featureUnit(entity.id) != nullptr)
      return;
    FeatureUnitControls unit{entity.id, {}};
    // One control mask per controlled channel, the master at index 0.
    for (UCHAR channel = 0; channel < entity.controlledChannels; ++channel)
      unit.controls.push_back(entity.controlsOf(channel));
    model_.featureUnits.push_back(std::move(unit));
  }

  void TakeStreaming(const USB_COMMON_DESCRIPTOR* descriptor) {
    StreamingFormat& f = streaming_->format;
    AudioStreamingEndpoint classEndpoint;
    if (afterDataEndpoint_ && readAudioStreamingEndpoint(descriptor, &classEndpoint) == AudioRead::Whole) {
      f.samplingFrequencyControl = (classEndpoint.attributes & USB_AUDIO_EP_CONTROL_SAMPLING_FREQ) != 0;
      return;
    }
    AudioStreamingGeneral general;
    if (readAudioStreamingGeneral(descriptor, &general) == AudioRead::Whole) {
      f.terminalLink = general.terminalLink;
      streaming_->pcm = general.formatTag == USB_AUDIO_FORMAT_PCM;
      return;
    }
    AudioFormatTypeI format;
    if (!streaming_->typeI && readAudioFormatTypeI(descriptor, &format) == AudioRead::Whole) {
      streaming_->typeI = true;
      f.channels = format.channels;
      f.subframeBytes = format.subframeBytes;
      f.continuousRates = format.rateCount == 0;
      // A rate count of 0 means a continuous range, read as two entries: the lower and upper
      // bound.
      const UCHAR listed = f.continuousRates ? 2 : format.rateCount;
      for (UCHAR i = 0; i < listed; ++i) f.rates.push_back(format.rate(i));
    }
  }

  // Which feature unit the device's ADC gain and DAC gain answer as: the one on each path.
  void FindPaths() {
    for (const StreamingFormat& f : model_.streaming) {
      // In set order, the first IN format claims the capture endpoint and the first OUT format the
      // playback endpoint.
      UCHAR& endpoint = USB_ENDPOINT_DIRECTION_IN(f.endpoint) ? model_.captureEndpoint : model_.playbackEndpoint;
      if (endpoint == 0) endpoint = f.endpoint;
    }
    InterfaceSpan control;
    // Without a control interface or its alternate 0 span, both units stay 0.
    if (!haveControl_ || !findInterfaceSpan(set_.data(), set_.size(), model_.controlInterface, 0, &control)) return;
    const AudioControlGraph graph(control);
    for (const StreamingFormat& f : model_.streaming) {
      const bool capture = USB_ENDPOINT_DIRECTION_IN(f.endpoint);
      UCHAR& unit = capture ? model_.captureUnit : model_.playbackUnit;
      // Only a format on the chosen endpoint can pick the unit, and the first unit found on its
      // path wins.
      if (unit != 0 || f.endpoint != (capture ? model_.captureEndpoint : model_.playbackEndpoint)) continue;
      for (const FeatureUnitControls& candidate : model_.featureUnits) {
        const bool onPath =
            capture ? graph.feeds(candidate.id, f.terminalLink) : graph.feeds(f.terminalLink, candidate.id);
        if (!onPath) continue;
        unit = candidate.id;
        break;
      }
    }
  }

  const std::vector<uint8_t>& set_;
  DeviceModel model_;
  std::vector<StreamingCandidate> candidates_;
  const USB_INTERFACE_DESCRIPTOR* current_ = nullptr;
  StreamingCandidate* streaming_ = nullptr;
  bool afterDataEndpoint_ = false;
  bool haveControl_ = false;
};

}  // namespace

bool StreamingFormat::supports(uint32_t rate) const {
  // A continuous range includes both bounds, e.g. {8000, 96000} takes 44100; without two bounds no
  // rate is taken.
  if (continuousRates) return rates.size() == 2 && rates[0] <= rate && rate <= rates[1];
  return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

bool DeviceModel::hasAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) const {
  return std::find(alternates.begin(), alternates.end(), std::make_pair(interfaceNumber, alternateSetting)) !=
         alternates.end();
}

bool DeviceModel::hasEndpoint(UCHAR address) const {
  return std::find(endpoints.begin(), endpoints.end(), address) != endpoints.end();
}

const StreamingFormat* DeviceModel::format(UCHAR interfaceNumber, UCHAR alternateSetting) const {
  for (const StreamingFormat& f : streaming)
    if (f.interfaceNumber == interfaceNumber && f.alternateSetting == alternateSetting) return &f;
  return nullptr;
}

const FeatureUnitControls* DeviceModel::featureUnit(UCHAR id) const {
  for (const FeatureUnitControls& unit : featureUnits)
    if (unit.id == id) return &unit;
  return nullptr;
}

bool DeviceModel::endpointTakesRate(UCHAR endpoint, uint32_t rate) const {
  for (const StreamingFormat& f : streaming)
    if (f.endpoint == endpoint && f.samplingFrequencyControl && f.supports(rate)) return true;
  return false;
}

bool DeviceModel::endpointHasRateControl(UCHAR endpoint) const {
  for (const StreamingFormat& f : streaming)
    if (f.endpoint == endpoint && f.samplingFrequencyControl) return true;
  return false;
}

DeviceModel readDeviceModel(const std::vector<uint8_t>& configuration) { return ModelReader(configuration).Read(); }
