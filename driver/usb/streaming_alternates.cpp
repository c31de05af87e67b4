// Which alternate settings the streaming interfaces take for streaming and for idling.

#include "driver/state/state_views.h"
#include "driver/usb/usb_control.h"
#include "driver/usb/usb_device_layout.h"

NTSTATUS UsbControl::SelectAlternatesOf(const StreamParameters& parameters) {
  const NTSTATUS playback =
      SelectInterface(kPlaybackStreamingInterface, static_cast<UCHAR>(parameters.playbackAltSetting));
  const NTSTATUS capture = SelectInterface(kCaptureStreamingInterface, static_cast<UCHAR>(parameters.captureAltSetting));
  return NT_SUCCESS(playback) || NT_SUCCESS(capture) ? STATUS_SUCCESS : capture;
}

NTSTATUS UsbControl::SelectStreamingAlternates(const EngineStateView& state) {
  PAGED_CODE();
  if (NT_SUCCESS(SelectAlternatesOf(state.streamParameters()))) return STATUS_SUCCESS;

  // The device refused both formats of the rate: one more try with 16-bit capture and 24-bit
  // playback.
  SelectInterface(kCaptureStreamingInterface, kIdleAlternateSetting);
  SelectInterface(kPlaybackStreamingInterface, kIdleAlternateSetting);
  const NTSTATUS recomputed = state.UseSubframeSizes(SubframeSizes{.playback = 3, .capture = 2});
  if (!NT_SUCCESS(recomputed)) return recomputed;
  return SelectAlternatesOf(state.streamParameters());
}

NTSTATUS UsbControl::SelectIdleAlternates() {
  PAGED_CODE();
  const NTSTATUS status = SelectInterface(kCaptureStreamingInterface, kIdleAlternateSetting);
  if (!NT_SUCCESS(status)) return status;
  return SelectInterface(kPlaybackStreamingInterface, kIdleAlternateSetting);
}
