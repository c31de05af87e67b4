// The adapter driver's side of the library: driver initialisation, AddDevice, and the Plug and
// Play and power requests of PcDispatchIrp. Files (create, close, device control) are
// ks_dispatch.cpp's.

#include "platform/kernel/power_manager.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/ks_dispatch.h"
#include "platform/portcls/resource_list.h"

namespace {

NTSTATUS complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Returns the status so dispatch routines can complete and return in one step.
  return status;
}

NTSTATUS passDown(PortClassDevice& device, PIRP irp) {
  // This stack location is handed on unchanged and no completion routine runs at this level.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device.lower(), irp);
}

NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, 0);
  // Stops completion so the request comes back to forwardAndWait, whose caller must complete it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passive level. Sends the request down and waits for the devices below; it is then ours again.
NTSTATUS forwardAndWait(PortClassDevice& device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IoCopyCurrentIrpStackLocationToNext(irp);
  // Called on success, error and cancel, so the wait below ends in each case.
  IoSetCompletionRoutine(irp, signalDone, &done, TRUE_B, TRUE_B, TRUE_B);
  // When the call did not pend, the routine has already run and the request is back.
  if (IoCallDriver(device.lower(), irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  }
  // Not completed here: the caller finishes the request after looking at the status.
  return irp->IoStatus.Status;
}

NTSTATUS startDevice(PortClassDevice& device, PIRP irp) {
  // The devices below start first; the start routine runs only if they succeeded, and is given an
  // empty resource list.
  NTSTATUS status = forwardAndWait(device, irp);
  if (NT_SUCCESS(status)) {
    ComReference<IResourceList> resources(NewEmptyResourceList());
    status = resources ? device.startRoutine()(device.self(), irp, resources.get()) : STATUS_INSUFFICIENT_RESOURCES;
  }
  // Completed whatever the outcome, because signalDone kept it from completing.
  return complete(irp, status);
}

NTSTATUS removeDevice(PortClassDevice& device, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS status = passDown(device, irp);
  // self and lower are read before destroy deletes the state that holds them; the device object
  // goes only after detaching from the stack below.
  PDEVICE_OBJECT self = device.self();
  PDEVICE_OBJECT lower = device.lower();
  device.destroy();
  IoDetachDevice(lower);
  IoDeleteDevice(self);
  return status;
}

NTSTATUS dispatchPnp(PortClassDevice& device, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return startDevice(device, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
      // An open pin streams through the miniport that a stop or removal would take away.
      if (device.filesOpen()) return complete(irp, STATUS_DEVICE_BUSY);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return passDown(device, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return passDown(device, irp);
    case IRP_MN_REMOVE_DEVICE:
      return removeDevice(device, irp);
    default:
      return passDown(device, irp);
  }
}

// ---- power

void notifyMiniports(PortClassDevice& device, DEVICE_POWER_STATE state) {
  POWER_STATE power;
  power.DeviceState = state;
  for (ComReference<IPowerNotify>& notify : device.powerNotifications()) notify->PowerChangeNotify(power);
}

void recordDevicePower(PortClassDevice& device, DEVICE_POWER_STATE state) {
  POWER_STATE power;
  power.DeviceState = state;
  PoSetPowerState(device.self(), DevicePowerState, power);
  device.power.store(state);
}

// Leaving D0: the miniports hear it while the device below still works. Returning to D0: they
// hear it once the device below is up again.
NTSTATUS setDevicePower(PortClassDevice& device, PIRP irp) {
  const DEVICE_POWER_STATE next = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
  // A request for the current state changes nothing here and only goes down.
  if (next == device.power.load()) return passDown(device, irp);
  if (next != PowerDeviceD0) {
    // Leaving D0: the miniports hear it and the state is recorded before the devices below are
    // powered down.
    notifyMiniports(device, next);
    recordDevicePower(device, next);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return passDown(device, irp);
  }
  // Returning to D0: the devices below finish first, and a failure leaves the recorded state
  // unchanged.
  const NTSTATUS status = forwardAndWait(device, irp);
  if (NT_SUCCESS(status)) {
    recordDevicePower(device, next);
    notifyMiniports(device, next);
  }
  return complete(irp, status);
}

void deviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
  // Context is requestDevicePower's stack pair; the status is stored before the event is set, so
  // the waiter reads it complete.
  auto* done = static_cast<std::pair<KEVENT, NTSTATUS>*>(context);
  done->second = ioStatus->Status;
  KeSetEvent(&done->first, IO_NO_INCREMENT, 0);
}

// Passive level. Asks the power manager for a device power request on this stack and waits for it.
NTSTATUS requestDevicePower(PortClassDevice& device, DEVICE_POWER_STATE state) {
  // done lives on this stack, so once the request pends this routine waits until deviceRequestDone
  // has run.
  std::pair<KEVENT, NTSTATUS> done{{}, STATUS_SUCCESS};
  KeInitializeEvent(&done.first, NotificationEvent, 0);
  POWER_STATE power;
  power.DeviceState = state;
  const NTSTATUS status = PoRequestPowerIrp(device.self(), IRP_MN_SET_POWER, power, deviceRequestDone, &done, nullptr);
  // Any status other than STATUS_PENDING is returned without waiting for the callback.
  if (status != STATUS_PENDING) return status;
  KeWaitForSingleObject(&done.first, Executive, KernelMode, 0, nullptr);
  return done.second;
}

// A sleeping system puts the device in D3 before the system request goes down; waking sends the
// system request down first and then brings the device back to D0.
NTSTATUS setSystemPower(PortClassDevice& device, PIRP irp) {
  const bool waking = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState == PowerSystemWorking;
  if (!waking) {
    // The system request goes down whatever the device request returned.
    if (device.power.load() != PowerDeviceD3) requestDevicePower(device, PowerDeviceD3);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return passDown(device, irp);
  }
  NTSTATUS status = forwardAndWait(device, irp);
  // Only a device not already in D0 gets a request, and its status becomes the system request's
  // status.
  if (NT_SUCCESS(status) && device.power.load() != PowerDeviceD0) status = requestDevicePower(device, PowerDeviceD0);
  return complete(irp, status);
}

NTSTATUS dispatchPower(PortClassDevice& device, PIRP irp) {
  // Started first, on every power request this routine handles.
  PoStartNextPowerIrp(irp);
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->MinorFunction == IRP_MN_SET_POWER) {
    return location->Parameters.Power.Type == DevicePowerState ? setDevicePower(device, irp)
                                                               : setSystemPower(device, irp);
  }
  // Power queries are marked successful and go down for the devices below; other minor codes go
  // down untouched.
  if (location->MinorFunction == IRP_MN_QUERY_POWER) irp->IoStatus.Status = STATUS_SUCCESS;
  return passDown(device, irp);
}

}  // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE addDevice) {
  PAGED_CODE();
  if (driverObject == nullptr || addDevice == nullptr) return STATUS_INVALID_PARAMETER;
  // Every major function, including those the library does not serve, is routed through
  // PcDispatchIrp.
  for (PDRIVER_DISPATCH& entry : driverObject->MajorFunction) entry = PcDispatchIrp;
  driverObject->DriverExtension->AddDevice = addDevice;
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize) {
  PAGED_CODE();
  // Zero selects the library's minimum extension size; any explicit size must be at least that.
  if (deviceExtensionSize == 0) deviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
  if (driverObject == nullptr || physicalDeviceObject == nullptr || startDevice == nullptr || maxObjects == 0 ||
      deviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
    return STATUS_INVALID_PARAMETER;
  }
  PDEVICE_OBJECT self = nullptr;
  NTSTATUS status = IoCreateDevice(driverObject, deviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, 0, &self);
  if (!NT_SUCCESS(status)) return status;
  PortClassDevice* device = PortClassDevice::create(self, startDevice, maxObjects);
  if (device == nullptr) {
    // The state was never created, so only the device object is deleted.
    IoDeleteDevice(self);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(self, physicalDeviceObject);
  if (lower == nullptr) {
    // destroy clears the extension header and deletes the state before the device object goes.
    device->destroy();
    IoDeleteDevice(self);
    return STATUS_DEVICE_REMOVED;
  }
  device->attach(physicalDeviceObject, lower);
  // Cleared only after attach, so the device stops reading as initializing only once pdo and lower
  // are set.
  self->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortClassDevice* device = PortClassDevice::of(deviceObject);
  const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (device == nullptr) {
    // A device that is not the library's still starts the next power request before completing, as
    // dispatchPower does for the library's own.
    if (location->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  switch (location->MajorFunction) {
    case IRP_MJ_PNP:
      return dispatchPnp(*device, irp);
    case IRP_MJ_POWER:
      return dispatchPower(*device, irp);
    case IRP_MJ_CREATE:
      return KsDispatchCreate(*device, irp);
    case IRP_MJ_CLEANUP:
      // Cleanup, close and device control are dispatched with the request alone, without the
      // adapter state.
      return KsDispatchCleanup(irp);
    case IRP_MJ_CLOSE:
      return KsDispatchClose(irp);
    case IRP_MJ_DEVICE_CONTROL:
      return KsDispatchDeviceControl(irp);
    case IRP_MJ_SYSTEM_CONTROL:
      // The library does not handle system control; it goes down the stack.
      return passDown(*device, irp);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}
