/*
 * Builds one wave miniport's filter description: two streaming pins with PCM ranges, two analog
 * bridge pins, a DAC and an ADC node, and the four connections through them. The streaming pins
 * point at ranges this object owns, so SetRate rewrites the rates in place and the filter the port
 * receives shows them without being rebuilt.
 */
#include "wdm/wave/wave_descriptor.h"

namespace {

KSDATARANGE bridgeRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                           KSDATAFORMAT_SPECIFIER_NONE};
PKSDATARANGE bridgeRanges[] = {&bridgeRange};

// The filter answers component-ID gets and basic-support queries, while the DAC node accepts only
// channel-configuration sets.
const PCPROPERTY_ITEM filterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     WaveComponentIdHandler}};
const PCAUTOMATION_TABLE filterAutomation = {sizeof(PCPROPERTY_ITEM), 1, filterProperties};

const PCPROPERTY_ITEM dacProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, PCPROPERTY_ITEM_FLAG_SET, WaveChannelConfigHandler}};
const PCAUTOMATION_TABLE dacAutomation = {sizeof(PCPROPERTY_ITEM), 1, dacProperties};

const PCNODE_DESCRIPTOR nodes[] = {{0, &dacAutomation, &KSNODETYPE_DAC, nullptr},
                                   {0, nullptr, &KSNODETYPE_ADC, nullptr}};

// A node's pin 1 is its input and pin 0 its output, so render runs pin 0 to DAC to pin 1, and
// capture runs pin 3 to ADC to pin 2.
const PCCONNECTION_DESCRIPTOR connections[] = {
    {PCFILTER_NODE, kWaveRenderPin, kWaveDacNode, 1},
    {kWaveDacNode, 0, PCFILTER_NODE, kWaveRenderBridgePin},
    {PCFILTER_NODE, kWaveCaptureBridgePin, kWaveAdcNode, 1},
    {kWaveAdcNode, 0, PCFILTER_NODE, kWaveCapturePin},
};

const GUID categories[] = {KSCATEGORY_AUDIO};

// The range is stereo only, with 16 to 24 bits, and its frequencies stay 0 until SetRate fills
// them.
KSDATARANGE_AUDIO PcmRange() {
  return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
           KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
          2, 16, 24, 0, 0};
}

}  // namespace

WaveFilterDescription::WaveFilterDescription()
    : renderRange_(PcmRange()),
      captureRange_(PcmRange()),
      renderRanges_{&renderRange_.DataRange},
      captureRanges_{&captureRange_.DataRange},
      pins_{
          {1, 1, 0, nullptr,
           {1, renderRanges_, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, &kWaveRenderPinName}},
          {0, 0, 0, nullptr,
           {1, bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr}},
          {1, 1, 0, nullptr,
           {1, captureRanges_, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, &kWaveCapturePinName}},
          {0, 0, 0, nullptr,
           {1, bridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr}},
      },
      filter_{0,
              &filterAutomation,
              sizeof(PCPIN_DESCRIPTOR),
              4,
              pins_,
              sizeof(PCNODE_DESCRIPTOR),
              2,
              nodes,
              4,
              connections,
              1,
              categories} {}

void WaveFilterDescription::SetRate(uint32_t rate) {
  for (KSDATARANGE_AUDIO* range : {&renderRange_, &captureRange_}) {
    range->MinimumSampleFrequency = rate;
    range->MaximumSampleFrequency = rate;
  }
  // For example, at 96000 Hz capture offers 16 bits only, and at 48000 Hz it offers 16 to 24;
  // render keeps 24 at every rate.
  captureRange_.MaximumBitsPerSample = rate == 96000 ? 16 : 24;
}
