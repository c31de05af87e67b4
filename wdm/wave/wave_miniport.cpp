/*
 * Implements the WavePci miniport that the port class library drives. Init binds it to the
 * adapter's USB link and the port, and description, intersection and NewStream read the device
 * rate from that link at each call. NewStream checks the format and allows one WaveStream per pin
 * and direction. The streams fill and clear the running-group table through SetRunningGroup and
 * StreamGone, and Notification reads that table at dispatch level to have the port serve a stream.
 */
#include "wdm/wave/wave_miniport.h"

#include "platform/kernel/irql.h"
#include "platform/portcls/portcls.h"
#include "wdm/wave/wave_stream.h"

namespace {

// Speaker masks the DAC node accepts, with the channel count each means.
struct SpeakerLayout {
  LONG mask;
  ULONG channels;
};
// SetChannelConfig takes the entry whose mask equals the request; 0x3F, for one, stores six
// channels.
constexpr SpeakerLayout kSpeakerLayouts[] = {
    {0x3, 2}, {0x33, 4}, {0x107, 4}, {0x3F, 6}, {0x60F, 6}, {0x70F, 7}, {0xFF, 8}, {0x63F, 8},
};

// This holds only when the request's major target is this miniport's IMiniport pointer.
WaveMiniport& MiniportOf(IUnknown* majorTarget) {
  return static_cast<WaveMiniport&>(*static_cast<IMiniportWavePci*>(static_cast<IMiniport*>(majorTarget)));
}

}  // namespace

NTSTATUS WaveChannelConfigHandler(PCPROPERTY_REQUEST* request) {
  PAGED_CODE();
  // A value shorter than the structure is refused before it is read, so the stored mask and count
  // stay as they were.
  if (request->ValueSize < sizeof(KSAUDIO_CHANNEL_CONFIG)) return STATUS_BUFFER_TOO_SMALL;
  const auto* config = static_cast<const KSAUDIO_CHANNEL_CONFIG*>(request->Value);
  return MiniportOf(request->MajorTarget).SetChannelConfig(config->ActiveSpeakerPositions);
}

NTSTATUS WaveComponentIdHandler(PCPROPERTY_REQUEST*) { return STATUS_INVALID_DEVICE_REQUEST; }

NTSTATUS WaveMiniport::Create(IUnknown** miniport) {
  auto* created = new WaveMiniport();
  *miniport = created != nullptr ? static_cast<IMiniportWavePci*>(created) : nullptr;
  return created != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

HRESULT WaveMiniport::QueryInterface(REFIID iid, PVOID* object) {
  IMiniportWavePci* wave = this;
  return answerQuery(iid, object,
                     {{&IID_IUnknown, wave},
                      {&IID_IMiniport, wave},
                      {&IID_IMiniportWavePci, wave},
                      {&IID_IPowerNotify, static_cast<IPowerNotify*>(this)}},
                     STATUS_INVALID_PARAMETER);
}

NTSTATUS WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  PAGED_CODE();
  // The rate is read at each call, so a description asked for after a rate change carries the new
  // rate.
  description_.SetRate(usb_.SampleRate());
  *description = description_.filter();
  return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::DataRangeIntersection(ULONG pinId, PKSDATARANGE clientDataRange, PKSDATARANGE myDataRange,
                                             ULONG outputBufferLength, PVOID resultantFormat,
                                             PULONG resultantFormatLength) {
  PAGED_CODE();
  // The bridge pins' analog ranges are the library's to answer.
  if (myDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
      myDataRange->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    return STATUS_NOT_IMPLEMENTED;
  }
  return IntersectWaveRange(*clientDataRange, *reinterpret_cast<const KSDATARANGE_AUDIO*>(myDataRange),
                            pinId == kWaveCapturePin, usb_.SampleRate(), outputBufferLength, resultantFormat,
                            resultantFormatLength);
}

NTSTATUS WaveMiniport::Init(IUnknown* unknownAdapter, IResourceList*, IPortWavePci* port,
                            IServiceGroup** serviceGroup) {
  PAGED_CODE();
  *serviceGroup = nullptr;
  if (unknownAdapter == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
  usb_ = UsbLink(*UsbInterfaceOf(unknownAdapter));
  currentRate_ = usb_.SampleRate();
  // IPortEvents is optional: without it portEvents_ stays empty and Init goes on.
  if (!NT_SUCCESS(port->QueryInterface(IID_IPortEvents, portEvents_.putVoid()))) portEvents_.reset();
  port->AddRef();
  port_.reset(port);
  // With these two channels, the DMA channel below is asked for 2 × 131072 = 262144 bytes.
  channelCount_ = 2;
  channelMask_ = 3;
  powerState_ = PowerDeviceD0;
  // The port model wants a channel; a USB device never programs it.
  return port->NewMasterDmaChannel(dmaChannel_.put(), nullptr, NonPagedPool, nullptr, 1, 1, 0, 0, -1, -1,
                                   channelCount_ * kDmaBytesPerChannel, 0);
}

NTSTATUS WaveMiniport::NewStream(IMiniportWavePciStream** stream, IUnknown*, POOL_TYPE, IPortWavePciStream* portStream,
                                 ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat, IDmaChannel** dmaChannel,
                                 IServiceGroup** serviceGroup) {
  PAGED_CODE();
  *stream = nullptr;
  *dmaChannel = nullptr;
  *serviceGroup = nullptr;
  const bool isCapture = capture != 0;
  // The render pin is accepted only with capture false, and the capture pin only with capture
  // true.
  if (pin != (isCapture ? kWaveCapturePin : kWaveRenderPin) || portStream == nullptr || dataFormat == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The slot stays taken until the stream's StreamGone clears it.
  if (pinInUse_[isCapture][pin]) return STATUS_INSUFFICIENT_RESOURCES;
  currentRate_ = usb_.SampleRate();
  WaveFormatFacts facts;
  NTSTATUS status = CheckWaveFormat(*dataFormat, currentRate_, &facts);
  if (!NT_SUCCESS(status)) return status;
  WaveStream* created = nullptr;
  status = WaveStream::Create(*this, portStream, pin, isCapture, dataFormat, &created);
  if (!NT_SUCCESS(status)) return status;
  // The caller gets its own references to the stream's service group and to the DMA channel.
  created->serviceGroup()->AddRef();
  *serviceGroup = created->serviceGroup();
  if (dmaChannel_) {
    dmaChannel_->AddRef();
    *dmaChannel = dmaChannel_.get();
  }
  *stream = created;
  lastStream_ = created;
  pinInUse_[isCapture][pin] = true;
  // runningGroup_ stays null until the stream runs, so Notification ignores the stream until then.
  runningGroup_[isCapture][pin].store(nullptr, std::memory_order_release);
  return STATUS_SUCCESS;
}

void WaveMiniport::PowerChangeNotify(POWER_STATE powerState) {
  const DEVICE_POWER_STATE state = powerState.DeviceState;
  if (state == powerState_ || state < PowerDeviceD0 || state > PowerDeviceD3) return;
  powerState_ = state;
  // Only D3 sends anything to the USB driver, a stop for its channels; a return to D0 sends
  // nothing from here.
  if (state != PowerDeviceD3) return;
  DispatchMessage stopAll{4, 0, 0, 0, 0, 0, 0};
  usb_.Send(MSG_STOP_CHANNELS, stopAll);
}

void WaveMiniport::Notification(int32_t m0, int32_t m2, void* context) {
  auto* miniport = static_cast<WaveMiniport*>(context);
  // m0 and m2 come from the USB driver and index the tables, so anything outside 0 to 1 and 0 to 5
  // is dropped.
  if (miniport == nullptr || m0 < 0 || m0 > 1 || m2 < 0 || m2 >= static_cast<int32_t>(kPinSlots)) return;
  // This acquire load pairs with the release stores of SetRunningGroup and StreamGone.
  IServiceGroup* group = miniport->runningGroup_[m0][m2].load(std::memory_order_acquire);
  if (miniport->port_ && group != nullptr) miniport->port_->Notify(group);
}

void WaveMiniport::SetRunningGroup(bool capture, ULONG pin, IServiceGroup* group) {
  if (pin < kPinSlots) runningGroup_[capture][pin].store(group, std::memory_order_release);
}

void WaveMiniport::StreamGone(WaveStream* stream, bool capture, ULONG pin) {
  if (pin >= kPinSlots) return;
  runningGroup_[capture][pin].store(nullptr, std::memory_order_release);
  // Clearing the slot lets NewStream create a new stream on this pin.
  pinInUse_[capture][pin] = false;
  if (lastStream_ == stream) lastStream_ = nullptr;
}

NTSTATUS WaveMiniport::SetChannelConfig(LONG speakerMask) {
  for (const SpeakerLayout& layout : kSpeakerLayouts) {
    if (layout.mask != speakerMask) continue;
    channelMask_ = layout.mask;
    channelCount_ = layout.channels;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}
