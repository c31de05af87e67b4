/*
 * A small function driver that sits above the audio driver's child device and plays the audio
 * adapter's part in tests. On start it forwards the request down, waits, then queries the
 * interface into the shared testAdapter; if the query fails, the start fails. Remove gives the
 * interface reference back, then detaches and deletes the device, and query-remove can give it
 * back earlier when releaseOnQueryRemove is set. Send forwards messages through the interface only
 * while it is bound. Notified counts notifications per direction and entry.
 */
#include "driver/wdmif/tests/test_adapter_driver.h"

#include <optional>

#include "formats/interface_ids.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pnp_requests.h"
#include "platform/kernel/power_manager.h"

// This is the single adapter state that the driver code and the tests share. AddDevice, Bind,
// Unbind and Notified all write to it.
TestAdapter testAdapter;

namespace {

struct Extension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
};

Extension& ExtensionOf(PDEVICE_OBJECT device) { return *static_cast<Extension*>(device->DeviceExtension); }

// Returns the status it completed with, so dispatch routines can return the call directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The status is set before skipping the stack location, so lower drivers see success for the
// requests this driver accepts.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so ForwardAndWait keeps the IRP
// and completes it afterwards.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, 0);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The completion routine runs on success, error and cancel alike. The wait happens only on
// STATUS_PENDING, because otherwise the routine has already run.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE_B, TRUE_B, TRUE_B);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  return irp->IoStatus.Status;
}

// The query status is kept so the start can report it; bound is set only when the query succeeded.
void Bind(PDEVICE_OBJECT device) {
  testAdapter.queryStatus = SendInterfaceQuery(device, GUID_PELLOX_USBAUDIO_INTERFACE, sizeof(UsbAudioInterface), 1,
                                               &testAdapter.usb);
  testAdapter.bound = NT_SUCCESS(testAdapter.queryStatus);
}

void Unbind() {
  // The exchange makes sure the reference is given back only once, even when query-remove and
  // remove both call this.
  if (testAdapter.bound.exchange(false)) testAdapter.usb.InterfaceDereference(testAdapter.usb.Context);
}

void Notified(int32_t m0, int32_t m2, void* context) {
  auto& adapter = *static_cast<TestAdapter*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) adapter.calledOffDispatch = true;
  // m0 = 0 counts as playback and anything else as capture. Entry 6 counts in slot 1 and any other
  // entry in slot 0, so {1, 2} increments captureCalls[0].
  std::atomic<uint32_t>* calls = m0 == 0 ? adapter.playbackCalls : adapter.captureCalls;
  calls[m2 == 6 ? 1 : 0].fetch_add(1);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  Extension& extension = ExtensionOf(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      const NTSTATUS status = ForwardAndWait(extension.lower, irp);
      // An adapter cannot work without the interface: no interface, no start.
      if (NT_SUCCESS(status)) Bind(device);
      // A lower failure is returned as it is; otherwise the query status decides whether the start
      // succeeds.
      return Complete(irp, NT_SUCCESS(status) ? testAdapter.queryStatus : status);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // The reference is given back early only when the test asks for it; the request goes down
      // either way.
      if (testAdapter.releaseOnQueryRemove) Unbind();
      return PassDown(extension.lower, irp, STATUS_SUCCESS);
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
      // Cancel-remove must carry success down. The interface is queried again only if query-remove
      // gave it back.
      irp->IoStatus.Status = STATUS_SUCCESS;
      const NTSTATUS status = ForwardAndWait(extension.lower, irp);
      if (!testAdapter.bound) Bind(device);
      return Complete(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
      // The interface reference is given back before the request goes down. After that, childPdo
      // is cleared and the device is detached and deleted.
      Unbind();
      const NTSTATUS status = PassDown(extension.lower, irp, STATUS_SUCCESS);
      testAdapter.childPdo = nullptr;
      IoDetachDevice(extension.lower);
      IoDeleteDevice(extension.self);
      return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return PassDown(extension.lower, irp, STATUS_SUCCESS);
    default:
      // Requests this driver does not handle keep whatever status they already carry.
      return PassDown(extension.lower, irp, irp->IoStatus.Status);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  // The next power request is started before this one is passed to the lower driver.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ExtensionOf(device).lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  const NTSTATUS status =
      IoCreateDevice(driverObject, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, 0, &device);
  if (!NT_SUCCESS(status)) return status;
  Extension& extension = ExtensionOf(device);
  extension.self = device;
  extension.lower = IoAttachDeviceToDeviceStack(device, pdo);
  // If attaching fails, the new device is deleted and the failure is reported as
  // STATUS_DEVICE_REMOVED.
  if (extension.lower == nullptr) {
    IoDeleteDevice(device);
    return STATUS_DEVICE_REMOVED;
  }
  testAdapter.childPdo = pdo;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

void TestAdapter::Send(uint32_t type, DispatchMessage& message) {
  // Does nothing while unbound, so messages sent before start or after removal are dropped.
  if (bound) usb.MessageDispatch(usb.dispatchContext, type, &message);
}

void TestAdapter::RegisterNotifications() {
  // Each entry is {direction, entry}: playback entries 0 and 6, and capture entries 2 and 6. Each
  // registration passes Notified and this adapter as its context.
  static constexpr int32_t kEntries[][2] = {{0, 0}, {0, 6}, {1, 2}, {1, 6}};
  for (const auto& entry : kEntries) {
    DispatchMessage message{entry[0], 0, entry[1], reinterpret_cast<intptr_t>(&Notified),
                            reinterpret_cast<intptr_t>(this), 0, 0};
    Send(MSG_REGISTER_NOTIFY, message);
  }
}

void TestAdapter::StartPair(int32_t direction, KernelRingHeader* ring) {
  // Installs the ring for channels 0 and 1 of owner A in this direction, then starts those same
  // channels.
  DispatchMessage install{direction, 0, 0, 2, reinterpret_cast<intptr_t>(ring), 2, 0};
  Send(MSG_SET_CHANNEL_RING, install);
  DispatchMessage start{direction, 0, 0, 2, 0, 0, 0};
  Send(MSG_START_CHANNELS, start);
}

std::vector<int32_t> TestAdapterRing::Drain() {
  std::vector<int32_t> samples;
  std::optional<Ring> ring = Ring::ofKernel(header);
  if (!ring || ring->filled() == 0) return samples;
  // Two samples per frame are allocated, then the size is cut to the frames actually read.
  samples.resize(size_t{ring->filled()} * 2);
  samples.resize(size_t{ring->read(samples.data(), ring->filled())} * 2);
  return samples;
}

void TestAdapter::ResetCounts() {
  for (auto& calls : playbackCalls) calls = 0;
  for (auto& calls : captureCalls) calls = 0;
  // Counting and the off-dispatch flag start again from zero for the next measured window.
  calledOffDispatch = false;
}

NTSTATUS TestAdapterDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
  driverObject->DriverExtension->AddDevice = AddDevice;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  return STATUS_SUCCESS;
}

NTSTATUS SendInterfaceQuery(PDEVICE_OBJECT device, const GUID& type, USHORT size, USHORT version, void* record) {
  // Sends a query-interface request that carries the type, size, version and record; it returns
  // the request's final status.
  return KiSendPnpRequest(device, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION& location) {
    location.Parameters.QueryInterface.InterfaceType = &type;
    location.Parameters.QueryInterface.Size = size;
    location.Parameters.QueryInterface.Version = version;
    location.Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(record);
  });
}
