#pragma once
// What the test drivers share: passing requests down, completing them, and tracing every request
// their devices see as "pnptest <device> <request>" so tests can check the order of requests.

#include <cstdio>

#include "platform/kernel/io.h"
#include "platform/kernel/power_manager.h"
#include "platform/kernel/trace.h"

namespace test_driver {

inline const char* pnpName(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE: return "START";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE";
    case IRP_MN_REMOVE_DEVICE: return "REMOVE";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "CANCEL_REMOVE";
    case IRP_MN_STOP_DEVICE: return "STOP";
    case IRP_MN_QUERY_STOP_DEVICE: return "QUERY_STOP";
    case IRP_MN_CANCEL_STOP_DEVICE: return "CANCEL_STOP";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "QUERY_RELATIONS";
    case IRP_MN_QUERY_CAPABILITIES: return "QUERY_CAPABILITIES";
    case IRP_MN_QUERY_ID: return "QUERY_ID";
    case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
    default: return "OTHER";
  }
}

inline void trace(const char* device, const char* request) { DbgPrint("pnptest %s %s\n", device, request); }

inline void tracePnp(const char* device, PIRP irp) { trace(device, pnpName(IoGetCurrentIrpStackLocation(irp)->MinorFunction)); }

// "power SET S3", "power QUERY D3", ...
inline void tracePower(const char* device, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const bool set = location->MinorFunction == IRP_MN_SET_POWER;
  if (!set && location->MinorFunction != IRP_MN_QUERY_POWER) return trace(device, "power OTHER");
  const bool system = location->Parameters.Power.Type == SystemPowerState;
  // Both enumerations start their working state at 1.
  const int depth = system ? location->Parameters.Power.State.SystemState - PowerSystemWorking
                           : location->Parameters.Power.State.DeviceState - PowerDeviceD0;
  char text[32];
  std::snprintf(text, sizeof text, "power %s %c%d", set ? "SET" : "QUERY", system ? 'S' : 'D', depth);
  trace(device, text);
}

inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS completeAsIs(PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS passDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

inline NTSTATUS passDownWithStatus(PDEVICE_OBJECT lower, PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  return passDown(lower, irp);
}

inline NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, 0);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and returns with it back in the caller's hands, still to be completed.
inline NTSTATUS forwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, signalDone, &done, TRUE_B, TRUE_B, TRUE_B);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  return irp->IoStatus.Status;
}

}  // namespace test_driver
