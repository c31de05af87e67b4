/*
 * Keeps the power state each device last recorded and one system-wide state, and builds the power
 * requests drivers ask for. PoRequestPowerIrp adds a private stack location on top of the target
 * stack's locations to carry the caller's callback. The completion routine reads that location
 * back, calls the callback, then frees the IRP and the stack reference. Suspend and resume each
 * run as one Plug and Play operation. Suspend queries every started stack children first, rolls
 * back those that agreed if any refuses, then sets sleep; resume sets working parents first.
 */
#include "platform/kernel/power_manager.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/kernel/device_broadcast.h"
#include "platform/kernel/device_tree.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp_requests.h"
#include "platform/kernel/pnp_work.h"
#include "platform/kernel/trace.h"

namespace {

// Both states stay Unspecified until PoSetPowerState records them.
struct PowerRecord {
  SYSTEM_POWER_STATE system = PowerSystemUnspecified;
  DEVICE_POWER_STATE device = PowerDeviceUnspecified;
};

struct PowerStates {
  std::mutex lock;
  std::unordered_map<PDEVICE_OBJECT, PowerRecord> records;
};

PowerStates& powerStates() {
  static auto* instance = new PowerStates;
  return *instance;
}

// Atomic, so KiSystemPowerState can read it without taking the operation lock.
std::atomic<SYSTEM_POWER_STATE> systemState{PowerSystemWorking};

// The requester's own stack location, above the stack's, carries what the completion needs.
NTSTATUS powerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
  PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
  auto completion = reinterpret_cast<PREQUEST_POWER_COMPLETE>(own->Parameters.Others.Argument1);
  POWER_STATE state;
  // Only the numeric value stored in Argument3 is carried, and it comes back as DeviceState.
  state.DeviceState = static_cast<DEVICE_POWER_STATE>(reinterpret_cast<uintptr_t>(own->Parameters.Others.Argument3));
  auto* top = static_cast<PDEVICE_OBJECT>(own->Parameters.Others.Argument4);
  if (completion != nullptr) {
    completion(own->DeviceObject, own->MinorFunction, state, own->Parameters.Others.Argument2, &irp->IoStatus);
  }
  IoFreeIrp(irp);
  // Releases the reference that IoGetAttachedDeviceReference took, only after the IRP is freed.
  ObDereferenceObject(top);
  // The IRP is already freed, so completion must not continue past this location.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

std::vector<PDEVICE_OBJECT> startedStacks(const std::vector<DeviceNode*>& order) {
  std::vector<PDEVICE_OBJECT> pdos;
  for (const DeviceNode* node : order) {
    // Keeps the tree order it is given and skips nodes that are not started.
    if (node->state == KiDeviceNodeState::Started) pdos.push_back(node->pdo);
  }
  return pdos;
}

void setSystemPower(const std::vector<PDEVICE_OBJECT>& stacks, SYSTEM_POWER_STATE state) {
  for (PDEVICE_OBJECT pdo : stacks) {
    const NTSTATUS status = KiSendSystemPowerRequest(pdo, IRP_MN_SET_POWER, state);
    // A failure is only traced. Every listed stack still gets the request.
    if (!NT_SUCCESS(status)) {
      DbgPrint("PnP: a device failed system power state %d (%08X)\n", static_cast<int>(state),
               static_cast<unsigned>(status));
    }
  }
}

}  // namespace

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp) {
  if (irp != nullptr) *irp = nullptr;
  // Other minor functions are refused before anything is referenced or allocated.
  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER && minorFunction != IRP_MN_WAIT_WAKE &&
      minorFunction != IRP_MN_POWER_SEQUENCE) {
    return STATUS_INVALID_PARAMETER;
  }
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(deviceObject);
  // One more location than the stack needs: the extra one is the requester's own, read by
  // powerRequestDone.
  PIRP request = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), 0);
  if (request == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // After this, the current location is the requester's own and the next one belongs to the top
  // driver.
  IoSetNextIrpStackLocation(request);
  PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(request);
  own->MajorFunction = IRP_MJ_POWER;
  own->MinorFunction = minorFunction;
  own->DeviceObject = deviceObject;
  own->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(completionFunction);
  own->Parameters.Others.Argument2 = context;
  own->Parameters.Others.Argument3 = reinterpret_cast<PVOID>(static_cast<uintptr_t>(powerState.DeviceState));
  own->Parameters.Others.Argument4 = top;

  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minorFunction;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = powerState;
  // A request no driver handles comes back as STATUS_NOT_SUPPORTED.
  request->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetCompletionRoutine(request, powerRequestDone, nullptr, TRUE_B, TRUE_B, TRUE_B);
  if (irp != nullptr) *irp = request;
  PoCallDriver(top, request);
  // Always pending: the driver's own status reaches the caller only through the completion
  // callback.
  return STATUS_PENDING;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state) {
  PowerStates& states = powerStates();
  std::lock_guard guard(states.lock);
  // operator[] creates an Unspecified record for a device seen for the first time, so its previous
  // state reads as Unspecified.
  PowerRecord& record = states.records[deviceObject];
  POWER_STATE previous;
  if (type == SystemPowerState) {
    previous.SystemState = record.system;
    record.system = state.SystemState;
  } else {
    previous.DeviceState = record.device;
    record.device = state.DeviceState;
  }
  return previous;
}

void PoStartNextPowerIrp(PIRP) {}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IoCallDriver(deviceObject, irp); }

NTSTATUS KiSuspendSystem() {
  PAGED_CODE();
  // As one Plug and Play operation: no device comes or goes while the stacks change power.
  PnpOperation operation;
  // Checked after the operation lock is taken, so a second suspend waits and then finds the system
  // already asleep.
  if (systemState.load() != PowerSystemWorking) return STATUS_INVALID_DEVICE_REQUEST;
  const std::vector<PDEVICE_OBJECT> stacks = startedStacks(device_tree::childrenFirst(nullptr));
  std::vector<PDEVICE_OBJECT> agreed;
  for (PDEVICE_OBJECT pdo : stacks) {
    const NTSTATUS status = KiSendSystemPowerRequest(pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3);
    // STATUS_NOT_SUPPORTED counts as agreement: it is the preset status when no driver handled the
    // query.
    if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) {
      DbgPrint("PnP: suspend refused (%08X)\n", static_cast<unsigned>(status));
      // Only the stacks that agreed are set back, in reverse order and so parents first. The stack
      // that refused gets nothing.
      setSystemPower(std::vector<PDEVICE_OBJECT>(agreed.rbegin(), agreed.rend()), PowerSystemWorking);
      return status;
    }
    agreed.push_back(pdo);
  }
  // Listeners hear of the suspend before any device leaves the working state.
  KiBroadcastDeviceChange(DeviceBroadcast{DeviceBroadcastKind::Suspend, {}, {}});
  setSystemPower(stacks, PowerSystemSleeping3);
  systemState.store(PowerSystemSleeping3);
  return STATUS_SUCCESS;
}

NTSTATUS KiResumeSystem() {
  PAGED_CODE();
  PnpOperation operation;
  if (systemState.load() != PowerSystemSleeping3) return STATUS_INVALID_DEVICE_REQUEST;
  // Parents first, so each bus is working again before its children are.
  setSystemPower(startedStacks(device_tree::parentsFirst(nullptr)), PowerSystemWorking);
  systemState.store(PowerSystemWorking);
  KiBroadcastDeviceChange(DeviceBroadcast{DeviceBroadcastKind::Resume, {}, {}});
  return STATUS_SUCCESS;
}

SYSTEM_POWER_STATE KiSystemPowerState() { return systemState.load(); }

DEVICE_POWER_STATE KiDevicePowerState(PDEVICE_OBJECT deviceObject) {
  PowerStates& states = powerStates();
  std::lock_guard guard(states.lock);
  auto found = states.records.find(deviceObject);
  // Unspecified both for a device never recorded and for one removed by KiForgetPowerState.
  return found == states.records.end() ? PowerDeviceUnspecified : found->second.device;
}

void KiForgetPowerState(PDEVICE_OBJECT deviceObject) {
  PowerStates& states = powerStates();
  std::lock_guard guard(states.lock);
  states.records.erase(deviceObject);
}
