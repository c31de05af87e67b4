#pragma once
// PcDispatchIrp's file requests: create (filters and pins), cleanup, close, device control.

#include "platform/kernel/io.h"

class PortClassDevice;

NTSTATUS KsDispatchCreate(PortClassDevice& device, PIRP irp);
NTSTATUS KsDispatchCleanup(PIRP irp);
NTSTATUS KsDispatchClose(PIRP irp);
NTSTATUS KsDispatchDeviceControl(PIRP irp);
