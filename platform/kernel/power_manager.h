#pragma once
// The power manager. System suspend and resume are system power requests to every started device
// stack; each function driver turns them into device power requests for its own stack with
// PoRequestPowerIrp and records the device state it reaches with PoSetPowerState.
//   suspend  IRP_MN_QUERY_POWER(S3) to each stack, children first; a refusal sends
//            IRP_MN_SET_POWER(S0) to those that agreed and ends the suspend; otherwise the
//            Suspend broadcast (device_broadcast.h), then IRP_MN_SET_POWER(S3), children first
//   resume   IRP_MN_SET_POWER(S0), parents first, then the Resume broadcast
// Power requests start with STATUS_NOT_SUPPORTED in IoStatus; a query nobody answered is no
// refusal.

#include "platform/kernel/io.h"

using PREQUEST_POWER_COMPLETE = void (*)(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                         PVOID context, PIO_STATUS_BLOCK ioStatus);

// ---- for drivers

// Up to dispatch level. Builds a device power request (`minorFunction`: set, query, wait-wake or
// power sequence; `powerState` a device state) for the top of the stack holding `deviceObject` and
// sends it at once on the calling thread. When it completes, `completionFunction` (if any) gets
// `deviceObject`, the minor function, the state, `context` and the final status, and the IRP is
// freed (so `*irp`, set before the request goes down, is valid only until then). Returns
// STATUS_PENDING once sent; STATUS_INVALID_PARAMETER for another minor function;
// STATUS_INSUFFICIENT_RESOURCES when the pool fails.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp);

// Up to dispatch level. Records the system or device power state `deviceObject` is now in and
// returns the one recorded before (unspecified at first).
POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state);

// Up to dispatch level. Power requests are not serialised per device here, so there is nothing to
// release; kept for drivers that call it.
void PoStartNextPowerIrp(PIRP irp);

// Up to dispatch level. Passes a power request down, as IoCallDriver.
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);

// ---- for the machine and tests (passive level, not inside a driver's handler)

// Suspends the system to S3 as above. STATUS_SUCCESS when suspended; the refusal's status when a
// stack refused (nothing suspended); STATUS_INVALID_DEVICE_REQUEST when already suspended.
NTSTATUS KiSuspendSystem();
// Resumes to S0 as above. STATUS_INVALID_DEVICE_REQUEST when not suspended.
NTSTATUS KiResumeSystem();

// Any thread. The system's power state (PowerSystemWorking or PowerSystemSleeping3).
SYSTEM_POWER_STATE KiSystemPowerState();
// Any thread. What the driver of `deviceObject` last recorded with PoSetPowerState.
DEVICE_POWER_STATE KiDevicePowerState(PDEVICE_OBJECT deviceObject);
// Any thread. For the Plug and Play manager when a stack is removed: forgets the device's record.
void KiForgetPowerState(PDEVICE_OBJECT deviceObject);
