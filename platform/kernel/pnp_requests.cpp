/*
 * Sends synchronous Plug and Play and power requests to the top of a device's stack and turns the
 * answers into ID strings, ID lists, capabilities and child lists. Every request goes through
 * sendAndWait. It seeds IoStatus from the caller, which means STATUS_NOT_SUPPORTED unless a caller
 * passes something else, lets a callback fill the next stack location, and blocks until the
 * request completes. Buffers a driver returns through Information are pool memory, which is freed
 * here after parsing.
 */
#include "platform/kernel/pnp_requests.h"

#include "platform/kernel/device_ids.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/trace.h"

namespace {

// A bus listing more children than this has its whole list refused.
constexpr ULONG kMaxRelations = 256;

// `ioStatus`: the status and information the request starts with, and ends with.
NTSTATUS sendAndWait(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                     const std::function<void(IO_STACK_LOCATION&)>& prepare, IO_STATUS_BLOCK* ioStatus) {
  PAGED_CODE();
  // The top of the stack is referenced so it stays valid while the request runs; each path out
  // releases it.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK finished{};
  // Built with no buffer; completion signals `done` and stores the final status in `finished`.
  PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &done, &finished);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The seeded status is what the IRP carries when no driver in the stack handles it.
  irp->IoStatus.Status = ioStatus->Status;
  irp->IoStatus.Information = ioStatus->Information;
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->MinorFunction = minor;
  if (prepare) prepare(*location);
  IoCallDriver(top, irp);
  // Waited for whatever the driver returned: a driver that forgot to mark the request pending
  // must not leave it to complete into a returned frame.
  KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  ObDereferenceObject(top);
  // Both status and Information are copied back, since ID and relation queries return their buffer
  // pointer in Information.
  ioStatus->Status = finished.Status;
  ioStatus->Information = finished.Information;
  return finished.Status;
}

IO_STATUS_BLOCK Unanswered() {
  // STATUS_NOT_SUPPORTED is the status a WDM Plug and Play request must start with, so that
  // drivers that do not handle it pass it on unchanged.
  IO_STATUS_BLOCK ioStatus{};
  ioStatus.Status = STATUS_NOT_SUPPORTED;
  return ioStatus;
}

// The driver's answer to an ID query, or null.
NTSTATUS queryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, WCHAR** answer) {
  IO_STATUS_BLOCK ioStatus = Unanswered();
  const NTSTATUS status = KiSendPnpRequest(
      pdo, IRP_MN_QUERY_ID, [&](IO_STACK_LOCATION& location) { location.Parameters.QueryId.IdType = type; },
      &ioStatus);
  *answer = NT_SUCCESS(status) ? reinterpret_cast<WCHAR*>(ioStatus.Information) : nullptr;
  return status;
}

}  // namespace

NTSTATUS KiSendPnpRequest(PDEVICE_OBJECT device, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& prepare,
                          IO_STATUS_BLOCK* ioStatus) {
  IO_STATUS_BLOCK unanswered = Unanswered();
  // A caller that passes no status block gets a local one, seeded the same way.
  return sendAndWait(device, IRP_MJ_PNP, minor, prepare, ioStatus != nullptr ? ioStatus : &unanswered);
}

NTSTATUS KiQueryIdText(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::u16string* id) {
  // Cleared first, so every failure leaves the ID empty.
  id->clear();
  WCHAR* answer = nullptr;
  NTSTATUS status = queryId(pdo, type, &answer);
  // With no buffer the query's status is returned as it is, which is success when a driver
  // succeeded without an answer.
  if (answer == nullptr) return status;
  // An answer that does not parse makes the status STATUS_INVALID_PARAMETER, but its buffer is
  // still freed.
  if (!KiReadIdText(answer, id)) status = STATUS_INVALID_PARAMETER;
  ExFreePool(answer);
  return status;
}

NTSTATUS KiQueryIdList(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::u16string>* ids) {
  ids->clear();
  WCHAR* answer = nullptr;
  NTSTATUS status = queryId(pdo, type, &answer);
  if (answer == nullptr) return status;
  if (!KiReadIdList(answer, ids)) status = STATUS_INVALID_PARAMETER;
  ExFreePool(answer);
  return status;
}

NTSTATUS KiQueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities) {
  *capabilities = DEVICE_CAPABILITIES{};
  capabilities->Size = sizeof(DEVICE_CAPABILITIES);
  capabilities->Version = 1;
  capabilities->Address = 0xFFFFFFFF;
  capabilities->UINumber = 0xFFFFFFFF;
  capabilities->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state) {
    capabilities->DeviceState[state] = PowerDeviceD3;
  }
  return KiSendPnpRequest(pdo, IRP_MN_QUERY_CAPABILITIES, [&](IO_STACK_LOCATION& location) {
    location.Parameters.DeviceCapabilities.Capabilities = capabilities;
  });
}

NTSTATUS KiQueryBusRelations(PDEVICE_OBJECT pdo, std::vector<PDEVICE_OBJECT>* children) {
  children->clear();
  IO_STATUS_BLOCK ioStatus = Unanswered();
  const NTSTATUS status = KiSendPnpRequest(
      pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
      [](IO_STACK_LOCATION& location) { location.Parameters.QueryDeviceRelations.Type = BusRelations; }, &ioStatus);
  // Information is read before the status is checked, and both are tested together next.
  auto* relations = reinterpret_cast<DEVICE_RELATIONS*>(ioStatus.Information);
  if (!NT_SUCCESS(status) || relations == nullptr) return status;
  if (relations->Count > kMaxRelations) {
    DbgPrint("PnP: a bus listed %u children; the list is ignored\n", relations->Count);
    return STATUS_INVALID_PARAMETER;
  }
  // Entries that are not device objects are logged and left out, while the rest are kept.
  for (ULONG i = 0; i < relations->Count; ++i) {
    PDEVICE_OBJECT child = relations->Objects[i];
    if (KiIsDeviceObject(child)) {
      children->push_back(child);
    } else {
      DbgPrint("PnP: a bus listed %p, which is not a device object\n", static_cast<void*>(child));
    }
  }
  ExFreePool(relations);
  return status;
}

NTSTATUS KiSendSystemPowerRequest(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state) {
  IO_STATUS_BLOCK ioStatus = Unanswered();
  return sendAndWait(pdo, IRP_MJ_POWER, minor,
                     [&](IO_STACK_LOCATION& location) {
                       location.Parameters.Power.Type = SystemPowerState;
                       location.Parameters.Power.State.SystemState = state;
                       // Any target other than the working state is sent as a sleep action.
                       location.Parameters.Power.ShutdownType =
                           state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
                     },
                     &ioStatus);
}
