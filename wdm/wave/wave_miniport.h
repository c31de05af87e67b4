#pragma once
// The wave miniport: the WavePci miniport of the wave subdevice. It describes the wave filter,
// answers its intersections, checks formats, creates one stream per streaming pin, hands the USB
// driver's notifications to the port, and stops the device's streams when it goes to D3.
//
// Levels: everything at passive level, except Notification (dispatch level, from the USB
// driver's completion path) and what the streams call from their Service.
//
// What a kernel client (the system audio engine, through ks_client.h) finds and may use:
//   filter  the subdevice "ZEL_Wave1_<rate in kHz>": its interfaces under KSCATEGORY_AUDIO,
//           _RENDER and _CAPTURE carry that name as reference string (KiListPortClassSubdevices
//           lists them). A rate change takes it away and registers it under the new rate's name;
//           pins open on the old one go on until closed, at the rate the device now runs.
//   pins    0 render, 2 capture, one instance each (a second: STATUS_INSUFFICIENT_RESOURCES);
//           1 and 3 are bridges to the topology filter "ZEL_Mixer1_<kHz>".
//   formats PCM stereo at the device rate, WAVEFORMATEX or WAVEFORMATEXTENSIBLE (PCM subformat),
//           16, 24 (3-byte) or 32-bit samples; the intersection offers 16/16 or 24 valid in 32.
//   audio   moves a block of 256 frames per USB driver notification: a render stream's last
//           partial block waits for more data (pad the end with silence to a whole block).
//   position KSPROPERTY_AUDIO_POSITION's PlayOffset: render, client bytes handed to the USB
//           driver less the block put ahead at the start (whole blocks; the DAC hears them about
//           one USB period plus a few frames later); capture, bytes written into the client's
//           buffers. 0 while not running.
//   stop    going to KSSTATE_STOP waits for the USB driver to let go of the ring (two periods).

#include <atomic>
#include <cstdint>

#include "platform/com/com_object.h"
#include "platform/portcls/interfaces.h"
#include "platform/portcls/pool_object.h"
#include "wdm/pool_tags.h"
#include "wdm/usb_link.h"
#include "wdm/wave/wave_descriptor.h"

class WaveStream;

class WaveMiniport final : public ComObject<IMiniportWavePci, IPowerNotify>, public TaggedPoolObject<kMiniportTag> {
 public:
  static constexpr ULONG kPinSlots = 6;
  static constexpr ULONG kDmaBytesPerChannel = 131072;

  // The factory the adapter's build step uses: one reference for the caller, in `*miniport` as
  // IUnknown. STATUS_INSUFFICIENT_RESOURCES when the pool fails.
  static NTSTATUS Create(IUnknown** miniport);

  HRESULT QueryInterface(REFIID iid, PVOID* object) override;

  // ---- IMiniport
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE clientDataRange, PKSDATARANGE myDataRange,
                                 ULONG outputBufferLength, PVOID resultantFormat,
                                 PULONG resultantFormatLength) override;
  // ---- IMiniportWavePci
  // `unknownAdapter` is the adapter's UsbAudioInterface copy (usb_link.h).
  NTSTATUS Init(IUnknown* unknownAdapter, IResourceList* resourceList, IPortWavePci* port,
                IServiceGroup** serviceGroup) override;
  // STATUS_INSUFFICIENT_RESOURCES when the pin has a stream already; STATUS_INVALID_PARAMETER for
  // a format CheckWaveFormat refuses at the device rate, or a pin that is not a streaming pin of
  // its direction.
  NTSTATUS NewStream(IMiniportWavePciStream** stream, IUnknown* outerUnknown, POOL_TYPE poolType,
                     IPortWavePciStream* portStream, ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                     IDmaChannel** dmaChannel, IServiceGroup** serviceGroup) override;
  void Service() override {}
  // ---- IPowerNotify
  void PowerChangeNotify(POWER_STATE powerState) override;

  // The USB driver's notification, registered by the running streams with this miniport as
  // context: every 256 frames of direction `m0` for the stream of pin `m2`. Dispatch level.
  static void Notification(int32_t m0, int32_t m2, void* context);

  // For the streams.
  const UsbLink& usb() const { return usb_; }
  // The service group Notification serves for (capture, pin): a running stream's, or null.
  void SetRunningGroup(bool capture, ULONG pin, IServiceGroup* group);
  // The stream of (capture, pin) is gone.
  void StreamGone(WaveStream* stream, bool capture, ULONG pin);

  // The channel-configuration property of the DAC node: the speaker masks accepted and the
  // channel counts stored with them; STATUS_INVALID_PARAMETER (nothing stored) for any other.
  NTSTATUS SetChannelConfig(LONG speakerMask);
  ULONG channelCount() const { return channelCount_; }
  LONG channelMask() const { return channelMask_; }
  DEVICE_POWER_STATE powerState() const { return powerState_; }
  uint32_t currentRate() const { return currentRate_; }
  WaveStream* lastStream() const { return lastStream_; }

 private:
  WaveMiniport() = default;
  ~WaveMiniport() override = default;

  ComReference<IPortWavePci> port_;
  ComReference<IPortEvents> portEvents_;
  ComReference<IDmaChannel> dmaChannel_;
  UsbLink usb_;
  WaveFilterDescription description_;
  uint32_t currentRate_ = 0;
  ULONG channelCount_ = 2;
  LONG channelMask_ = 3;
  DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
  bool pinInUse_[2][kPinSlots] = {};
  std::atomic<IServiceGroup*> runningGroup_[2][kPinSlots] = {};  // not referenced: the stream holds it
  WaveStream* lastStream_ = nullptr;                              // not referenced
};
