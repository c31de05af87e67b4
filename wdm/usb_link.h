#pragma once
// The adapter's way into the USB driver: MessageDispatch of the UsbAudioInterface copy, with the
// "mode" the adapter leaves in the copy's childIndex. The miniports and streams keep one each,
// copied at their Init; the interface stays valid while the child device exists, which outlives
// every port, miniport and stream of the adapter.
//
// Levels. The USB driver serves every message at passive level; above it only the constant
// answers (GetZero among them) are given. Everything here that needs an answer is passive level.

#include <cstdint>

#include "formats/usb_audio_interface.h"
#include "platform/com/unknown.h"

class UsbLink {
 public:
  UsbLink() = default;
  explicit UsbLink(const UsbAudioInterface& usb)
      : dispatch_(usb.MessageDispatch), context_(usb.dispatchContext), mode_(static_cast<int32_t>(usb.childIndex)) {}

  int32_t mode() const { return mode_; }
  bool bound() const { return dispatch_ != nullptr; }

  // Any level the message allows. Nothing happens while unbound.
  void Send(DispatchMessageType type, DispatchMessage& message) const {
    if (dispatch_ != nullptr) dispatch_(context_, type, &message);
  }
  // Passive level. GetSampleRate's answer; 0 while unbound.
  uint32_t SampleRate() const;
  // Passive level. Returns once the USB driver has finished the period in progress and the one
  // after it: whatever it took from a ring or a registration withdrawn before the call, it no
  // longer uses. It waits two periods of GetBufferFrames at the current rate, plus a frame.
  void WaitOutOnePeriod() const;

 private:
  MessageDispatchRoutine dispatch_ = nullptr;
  void* context_ = nullptr;
  int32_t mode_ = 0;
};

// The port class library hands a miniport's Init the adapter object it was given, untouched; the
// adapter's is its UsbAudioInterface copy, which is not a COM object. These name the conversion.
inline IUnknown* AdapterObjectOf(UsbAudioInterface* usb) { return reinterpret_cast<IUnknown*>(usb); }
inline const UsbAudioInterface* UsbInterfaceOf(IUnknown* adapterObject) {
  return reinterpret_cast<const UsbAudioInterface*>(adapterObject);
}
