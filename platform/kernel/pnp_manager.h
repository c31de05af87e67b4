#pragma once
// The Plug and Play manager: a tree of device nodes, one per physical device object (PDO) a bus
// reported, each with its identifiers, its state and the stack of its function driver (loaded by
// driver_loader.h). It drives the stacks with the requests Windows sends, at passive level, on the
// thread that caused the work (or right after the work already running on another thread):
//   plug      the driver matching the IDs, AddDevice, IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES,
//             IRP_MN_QUERY_DEVICE_RELATIONS(BusRelations); each new child PDO gets IRP_MN_QUERY_ID
//             (device ID, hardware IDs, compatible IDs, instance ID) and IRP_MN_QUERY_CAPABILITIES
//             (is its instance ID unique?) and is plugged in turn
//   remove    IRP_MN_QUERY_REMOVE_DEVICE to the node and its subtree, children first; a refusal
//             sends IRP_MN_CANCEL_REMOVE_DEVICE to every one asked; otherwise
//             IRP_MN_REMOVE_DEVICE, children first
//   unplug    IRP_MN_SURPRISE_REMOVAL to the subtree, children first, with its interfaces disabled;
//             IRP_MN_REMOVE_DEVICE to each node once no file is open on it and its children are gone
// Requests go to the top of a node's stack, start with STATUS_NOT_SUPPORTED in IoStatus, and are
// waited for when they pend. Interfaces a driver enables during its start are announced once the
// start has succeeded (device_interface.h). A start that fails gets IRP_MN_REMOVE_DEVICE, so the stack is gone
// and the node stays, not started, until its bus reports it gone.
//
// The machine plugs the USB device in with KiReportDevicePresent(bus PDO, IDs) and pulls it out
// with KiReportDeviceMissing(bus PDO), then KiWaitForDeviceRemoval before its bus deletes the PDO.

#include <chrono>
#include <string>
#include <vector>

#include "platform/kernel/device_ids.h"
#include "platform/kernel/io.h"

// ---- for drivers

// Any level up to dispatch. Asks for the relations of the device whose PDO is `deviceObject` to
// be queried again; only BusRelations is acted on: children that appear are plugged, children that
// vanished are unplugged. At passive level outside Plug and Play work, the query runs before this
// returns; inside it, it runs once the current work is done; above passive level a worker thread
// runs it (KiFlushPlugAndPlayWork waits for it).
void IoInvalidateDeviceRelations(PDEVICE_OBJECT deviceObject, DEVICE_RELATION_TYPE type);

// Any level. Whether this kernel offers WDM version major.minor: it offers 6.0 and every earlier
// version.
BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion);

// ---- for buses, the machine and tests (passive level; not from inside a driver's Plug and Play
// handler unless noted)

// Passive level. A bus reports a new device at the root of the tree: its own PDO, with `ids` (null:
// ask the PDO with IRP_MN_QUERY_ID). The node takes a reference on the PDO until it is removed;
// the bus keeps the PDO until then. The driver matching the IDs is loaded and the device started
// and enumerated before this returns. STATUS_SUCCESS when the node exists, started or not (see
// KiQueryDeviceNode: no driver, or the failure); STATUS_INVALID_PARAMETER: not a device object,
// invalid IDs, the PDO already has a node, or its instance path is taken or too long;
// STATUS_INSUFFICIENT_RESOURCES: the pool failed; otherwise the failure of an ID query.
NTSTATUS KiReportDevicePresent(PDEVICE_OBJECT pdo, const KiDeviceIds* ids);

// Passive level. The device of a root node left without warning (unplugged): the subtree is
// surprise-removed as above. STATUS_SUCCESS when every node of it is removed already,
// STATUS_PENDING when some wait for their files to close (KiWaitForDeviceRemoval);
// STATUS_INVALID_PARAMETER: `pdo` has no node; STATUS_DELETE_PENDING: it was reported missing
// before.
NTSTATUS KiReportDeviceMissing(PDEVICE_OBJECT pdo);

// Passive level. Orderly removal of a node and its subtree (the user's "safely remove").
// STATUS_SUCCESS when removed; the status of the refusal when a driver refused the query (nothing
// changed); STATUS_INVALID_PARAMETER: `pdo` has no node; STATUS_DELETE_PENDING: part of the
// subtree was unplugged and waits for its files.
NTSTATUS KiRequestDeviceRemoval(PDEVICE_OBJECT pdo);

// Passive level. Stopping a started device (as for rebalancing), for tests. Query: on refusal
// IRP_MN_CANCEL_STOP_DEVICE follows and the refusal is returned; on success the node is
// QueryStopped. Cancel and stop need a QueryStopped node (Started and Stopped after them); restart
// needs a Stopped one and sends IRP_MN_START_DEVICE again (a failure leaves the node StartFailed
// with its stack and children in place, until removal). STATUS_INVALID_PARAMETER: no node;
// STATUS_INVALID_DEVICE_REQUEST: the node is not in the needed state; otherwise the driver's status.
NTSTATUS KiQueryStopDevice(PDEVICE_OBJECT pdo);
NTSTATUS KiCancelStopDevice(PDEVICE_OBJECT pdo);
NTSTATUS KiStopDevice(PDEVICE_OBJECT pdo);
NTSTATUS KiRestartDevice(PDEVICE_OBJECT pdo);

// Passive level, not inside Plug and Play work. Returns once the work queued so far (by any thread
// or level) has run.
void KiFlushPlugAndPlayWork();

// Passive level, not inside Plug and Play work. Waits until `pdo` has no node (its removal may
// finish on the thread that closes the last file). False when `timeout` passed first.
bool KiWaitForDeviceRemoval(PDEVICE_OBJECT pdo, std::chrono::milliseconds timeout);

// ---- inspection: any thread, passive level, never waits for Plug and Play work

enum class KiDeviceNodeState : uint32_t {
  DriverMissing = 1,    // no installed driver matches its IDs (installing one starts it)
  StartFailed = 2,      // loading, AddDevice or start failed: `problem` says how
  Started = 3,
  QueryStopped = 4,
  Stopped = 5,
  QueryRemoved = 6,     // only while an orderly removal runs
  SurpriseRemoved = 7,  // unplugged, waiting for its files and children before its removal
};

struct KiDeviceNodeInfo {
  KiDeviceNodeState state = KiDeviceNodeState::DriverMissing;
  NTSTATUS problem = STATUS_SUCCESS;   // why a node is not started
  KiDeviceIds ids;
  std::u16string instancePath;
  std::u16string service;              // the function driver's service, empty without one
  PDEVICE_OBJECT parent = nullptr;     // the parent's PDO; null at the root
  std::vector<PDEVICE_OBJECT> children;
  ULONG openFiles = 0;                 // files open on the node's device interfaces
};

// False when `pdo` has no node.
bool KiQueryDeviceNode(PDEVICE_OBJECT pdo, KiDeviceNodeInfo* info);
// Every node's PDO, parents before their children (identification only: no reference is taken).
std::vector<PDEVICE_OBJECT> KiListDeviceNodes();

// The instance path of the node whose stack holds `deviceObject` (its PDO or any device attached
// above): the identity the registry keeps a device's keys under (the manager names each node's PDO
// with it, KiSetDeviceInstancePath, before its driver loads). STATUS_INVALID_DEVICE_REQUEST when
// the stack has no node.
NTSTATUS KiQueryDeviceInstancePath(PDEVICE_OBJECT deviceObject, std::u16string* instancePath);

// ---- for the I/O manager's open path (file_io.cpp): any thread, passive level

// A file on one of `pdo`'s interfaces is being opened; counted until KiNoteDeviceFileClosed.
void KiNoteDeviceFileOpened(PDEVICE_OBJECT pdo);
// That file is gone. The last one on an unplugged device lets its removal go ahead.
void KiNoteDeviceFileClosed(PDEVICE_OBJECT pdo);
