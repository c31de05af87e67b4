#pragma once
// The requests the Plug and Play and power managers send down device stacks: built here, sent to
// the top of the stack that holds the given PDO with STATUS_NOT_SUPPORTED preset in IoStatus, and
// waited for. Passive level, inside Plug and Play work. Each returns the request's final status,
// or STATUS_INSUFFICIENT_RESOURCES when no IRP could be built; what drivers return is checked
// before it is used, and every pool block they hand over is freed here.

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/io.h"

// IRP_MJ_PNP `minor` to the top of the stack that holds `device`, its parameters filled by
// `prepare`, and waited for: the one synchronous Plug and Play request of the managers and of
// drivers (a child device asking its parent's stack, an adapter's interface query). Passive
// level. The request starts with STATUS_NOT_SUPPORTED and no information, or with `*ioStatus`
// when given (a request passed on for another keeps the answer it carries), and its final status
// and information come back there. Returns the final status, or STATUS_INSUFFICIENT_RESOURCES
// when no request could be built (nothing sent, `*ioStatus` unchanged).
NTSTATUS KiSendPnpRequest(PDEVICE_OBJECT device, UCHAR minor,
                          const std::function<void(IO_STACK_LOCATION&)>& prepare = {},
                          IO_STATUS_BLOCK* ioStatus = nullptr);

// IRP_MN_QUERY_ID for one identifier (device ID, instance ID): empty when the driver succeeded
// without an answer. STATUS_INVALID_PARAMETER when the answer has no terminator in time.
NTSTATUS KiQueryIdText(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::u16string* id);
// IRP_MN_QUERY_ID for a list (hardware IDs, compatible IDs), ended by an empty string.
NTSTATUS KiQueryIdList(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::u16string>* ids);

// IRP_MN_QUERY_CAPABILITIES on a record prepared as DEVICE_CAPABILITIES describes.
NTSTATUS KiQueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities);

// IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations): the listed devices, each with the reference the
// list carried (live device objects only; an entry that is not one is skipped and traced).
// STATUS_INVALID_PARAMETER when the list is implausibly long (it is then neither read nor freed).
NTSTATUS KiQueryBusRelations(PDEVICE_OBJECT pdo, std::vector<PDEVICE_OBJECT>* children);

// IRP_MJ_POWER `minor` (set or query) for system state `state`.
NTSTATUS KiSendSystemPowerRequest(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state);
