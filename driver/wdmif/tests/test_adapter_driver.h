#pragma once
// Test driver standing in for the audio adapter: loads on TALVOR\Pellox_01, obtains the USB
// driver's direct-call interface with an interface query at start (which takes the adapter's one
// reference), and gives it back on its own query remove (taking it again on cancel) or at its
// removal, as an adapter must for an orderly removal to go through. Its notification routines
// count their calls. One device at a time.

#include <atomic>
#include <cstdint>

#include "formats/usb_audio_interface.h"
#include "platform/kernel/io.h"

struct TestAdapter {
  // What the driver's behaviour in a test depends on; reset by the fixture.
  bool releaseOnQueryRemove = true;

  // Valid while `bound`.
  UsbAudioInterface usb{};
  std::atomic<bool> bound{false};
  NTSTATUS queryStatus = STATUS_PENDING;  // of the last interface query at start
  PDEVICE_OBJECT childPdo = nullptr;      // the PDO it sits on, while it exists

  // Calls per notification entry, by (m0, m2): (0,0), (0,6), (1,2), (1,6).
  std::atomic<uint32_t> playbackCalls[2] = {};
  std::atomic<uint32_t> captureCalls[2] = {};
  std::atomic<bool> calledAboveDispatch{false};

  // MessageDispatch through the bound interface (nothing when unbound).
  void Send(uint32_t type, DispatchMessage& message);
  // The four entries the driver calls, each with this record as context.
  void RegisterNotifications();
  void ResetCounts();
};

extern TestAdapter testAdapter;

NTSTATUS TestAdapterDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Passive level. An interface query of `type` with the given size and version into `record`, sent
// to the top of the stack holding `device`. Returns the status; `record` as the driver left it.
NTSTATUS SendInterfaceQuery(PDEVICE_OBJECT device, const GUID& type, USHORT size, USHORT version, void* record);
