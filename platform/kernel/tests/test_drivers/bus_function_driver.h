#pragma once
// Test driver: a function driver that is also a bus, loaded on PELLOXTEST\BUS. Its function device
// forwards everything to the device below, enables an interface of kTestBusInterface at start and
// creates one child PDO, which it lists in its bus relations:
//   device ID PELLOXTEST\CHILD_01, hardware IDs PELLOXTEST\Child_01 and PELLOXTEST\Child,
//   compatible ID PELLOXTEST\Any, instance 0001, unique only on this bus.
// Its system power requests become device power requests (PoRequestPowerIrp) for the stack. The
// child PDO lives until the function device is removed, listed or not.
// Devices trace as "bus" (function device) and "childpdo"; the driver as "busdriver".
// Built into the test program and, on its own, as a shared object.

#include "platform/kernel/io.h"

constexpr GUID kTestBusInterface = {0x1B2A7C31, 0x5E4D, 0x4F60, {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21}};

// How the driver behaves; the test program changes its own copy (a shared object keeps the defaults).
struct TestBusDriverKnobs {
  NTSTATUS startStatus = STATUS_SUCCESS;  // the function device's answer to a start its PDO accepted
  bool refuseQueryRemove = false;
  bool refuseQueryStop = false;
  bool refuseQueryPower = false;
  bool listChild = true;                  // whether bus relations include the child
};
extern TestBusDriverKnobs testBusDriverKnobs;

NTSTATUS TestBusDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
