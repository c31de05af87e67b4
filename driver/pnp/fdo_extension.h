#pragma once
// The function device's extension. The Plug and Play code owns the transitions; the control
// dispatcher and the adapter interface only read the state and the audio object.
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

#include "driver/pnp/device_kind.h"
#include "platform/kernel/io.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/remove_lock.h"

class AudioObject;
class DeviceAudio;

enum class PnpState : uint32_t {
  Stopped = 0,  // also the state after add-device
  Started = 1,
  StopPending = 2,
  RemovePending = 3,
  SurpriseRemoved = 4,
  Removed = 5,
};

struct FdoExtension {
  DeviceKind kind;            // DeviceKind::Function; first, as in every extension of the driver
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;       // the device this one is attached to; URBs go there
  PDEVICE_OBJECT pdo;
  PDRIVER_OBJECT driver;
  IO_REMOVE_LOCK removeLock;
  KMUTEX controlLock;
  PnpState pnpState;          // through LoadPnpState/StorePnpState
  PnpState stateBeforeQuery;  // restored by a cancelled query remove
  DEVICE_CAPABILITIES capabilities;  // as the bus answered, for the power mapping
  DEVICE_POWER_STATE devicePower;    // as last recorded with PoSetPowerState
  PDEVICE_OBJECT child;       // the adapter's device, created at the first start
  ULONG childCount;
  LONG interfaceReferences;   // held by the audio adapter; interlocked
  UNICODE_STRING interfaceLink;
  AudioObject* audio;         // null unless started; changed only under controlLock
  DeviceAudio* owner;         // what `audio` belongs to; changed with it
  ULONG startRate;            // Hz in force when the device last started
  LONG openHandles;           // interlocked
};

// Passive level, once, on the zeroed extension IoCreateDevice made.
inline void InitializeFdoExtension(FdoExtension& extension, PDEVICE_OBJECT self) {
  extension.kind = DeviceKind::Function;
  extension.self = self;
  IoInitializeRemoveLock(&extension.removeLock, 0, 0, 0);
  KeInitializeMutex(&extension.controlLock, 0);
  extension.pnpState = PnpState::Stopped;
  extension.stateBeforeQuery = PnpState::Stopped;
  extension.devicePower = PowerDeviceD0;
  extension.audio = nullptr;
  extension.owner = nullptr;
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
