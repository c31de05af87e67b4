#pragma once
// Driver reinitialisation: a routine a driver registers from DriverEntry to be called once more
// after its initialisation has finished. The driver loader runs the routines a driver registered
// right after its DriverEntry succeeded, in the order they were registered; a routine may register
// itself again, and then runs once more with its count raised.

#include "platform/kernel/io.h"

using PDRIVER_REINITIALIZE = void (*)(PDRIVER_OBJECT driverObject, PVOID context, ULONG count);

// Passive level, from the driver's DriverEntry or one of its reinitialisation routines. Registering
// at any other time is a driver bug: such a routine never runs.
void IoRegisterDriverReinitialization(PDRIVER_OBJECT driverObject, PDRIVER_REINITIALIZE routine, PVOID context);

// ---- for the driver loader

// Passive level, after DriverEntry of `driverObject` succeeded: runs its registered routines.
void KiRunDriverReinitialization(PDRIVER_OBJECT driverObject);
// Passive level, when DriverEntry failed: drops what the driver registered without running it.
void KiForgetDriverReinitialization(PDRIVER_OBJECT driverObject);
