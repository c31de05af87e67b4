#pragma once
// Test driver standing in for the audio adapter: loads on TALVOR\Pellox_01, obtains the USB
// driver's direct-call interface with an interface query at start (which takes the adapter's one
// reference), and gives it back on its own query remove (taking it again on cancel) or at its
// removal, as an adapter must for an orderly removal to go through. Its notification routines
// count their calls. One device at a time.

#include <atomic>
#include <cstdint>
#include <vector>

#include "formats/ring.h"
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
  std::atomic<bool> calledOffDispatch{false};  // a call came at another level than dispatch

  // MessageDispatch through the bound interface (nothing when unbound).
  void Send(uint32_t type, DispatchMessage& message);
  // The four entries the driver calls, each with this record as context.
  void RegisterNotifications();
  // Installs `ring` for owner 0's channels 0 and 1 of `direction` and starts them, as a stream
  // going to RUN does.
  void StartPair(int32_t direction, KernelRingHeader* ring);
  void ResetCounts();
};

extern TestAdapter testAdapter;

// A stereo ring as the adapter lays one: 8192 frames of two 32-bit samples.
struct TestAdapterRing {
  static constexpr uint32_t kFrames = 8192;
  TestAdapterRing() : storage(kFrames * 8) { Ring::initKernel(header, storage.data(), kFrames, 8, 2); }
  // Takes every frame written so far; returns them interleaved.
  std::vector<int32_t> Drain();

  KernelRingHeader header{};
  std::vector<uint8_t> storage;
};

NTSTATUS TestAdapterDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Passive level. An interface query of `type` with the given size and version into `record`, sent
// to the top of the stack holding `device`. Returns the status; `record` as the driver left it.
NTSTATUS SendInterfaceQuery(PDEVICE_OBJECT device, const GUID& type, USHORT size, USHORT version, void* record);
