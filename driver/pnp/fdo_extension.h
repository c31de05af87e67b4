#pragma once
// The function device's extension, as far as the control path needs it. The Plug and Play code
// owns the transitions; the control dispatcher only reads the state and the audio object.
//
// Locking: `controlLock` serialises everything that changes or uses the audio object at passive
// level: every whole control request, the adapter interface's MessageDispatch, and the Plug and
// Play paths that create the audio object, change `pnpState` or destroy the object. Those paths
// take it around the change, so a request that holds it sees a state and an audio object that
// belong together. The completion path never takes it (see DeviceState for what it reads).
//
// Removal order: a request holds the remove lock for its whole life, so the audio object may only
// be destroyed after IoReleaseRemoveLockAndWait has returned (or under the control lock with
// `audio` cleared first, which requests check).

#include <atomic>
#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/remove_lock.h"

class AudioObject;

enum class PnpState : uint32_t {
  Stopped = 0,  // also the state after add-device
  Started = 1,
  StopPending = 2,
  RemovePending = 3,
  SurpriseRemoved = 4,
  Removed = 5,
};

struct FdoExtension {
  PDEVICE_OBJECT self;
  IO_REMOVE_LOCK removeLock;
  KMUTEX controlLock;
  PnpState pnpState;    // through LoadPnpState/StorePnpState
  AudioObject* audio;   // null unless started; changed only under controlLock
};

// Passive level, once, on the zeroed extension IoCreateDevice made.
inline void InitializeFdoExtension(FdoExtension& extension, PDEVICE_OBJECT self) {
  extension.self = self;
  IoInitializeRemoveLock(&extension.removeLock, 0, 0, 0);
  KeInitializeMutex(&extension.controlLock, 0);
  extension.pnpState = PnpState::Stopped;
  extension.audio = nullptr;
}

inline FdoExtension& FdoExtensionOf(PDEVICE_OBJECT device) { return *static_cast<FdoExtension*>(device->DeviceExtension); }

inline PnpState LoadPnpState(const FdoExtension& extension) {
  return std::atomic_ref<PnpState>(const_cast<PnpState&>(extension.pnpState)).load(std::memory_order_acquire);
}
inline void StorePnpState(FdoExtension& extension, PnpState state) {
  std::atomic_ref<PnpState>(extension.pnpState).store(state, std::memory_order_release);
}

// RAII holder of the control lock for one passive-level operation.
class ControlLockScope {
 public:
  explicit ControlLockScope(FdoExtension& extension) : lock_(&extension.controlLock) {
    KeWaitForMutexObject(lock_, Executive, KernelMode, 0, nullptr);
  }
  ~ControlLockScope() { KeReleaseMutex(lock_, 0); }
  ControlLockScope(const ControlLockScope&) = delete;
  ControlLockScope& operator=(const ControlLockScope&) = delete;

 private:
  PKMUTEX lock_;
};
