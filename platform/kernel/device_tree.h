#pragma once
// The Plug and Play manager's tree of device nodes. The tree changes only inside Plug and Play
// operations (pnp_work.h), and each change also takes the tree's data lock for a moment, so the
// inspection functions of pnp_manager.h and the file counts never wait for an operation (a
// control request that asks for its instance path while its device is being removed must not
// block the removal that waits for it).

#include <chrono>
#include <string>
#include <vector>

#include "platform/kernel/pnp_manager.h"

struct DeviceNode {
  PDEVICE_OBJECT pdo;                 // referenced while the node exists
  DeviceNode* parent;                 // null for a device reported at the root
  std::vector<DeviceNode*> children;  // in the order their bus first listed them
  KiDeviceIds ids;
  std::u16string instancePath;
  KiDeviceNodeState state;
  NTSTATUS problem;
  PDRIVER_OBJECT driver;              // the function driver while its stack is built (counted in the loader)
};

namespace device_tree {

// ---- inside an operation

// The node of `pdo`, or null.
DeviceNode* find(PDEVICE_OBJECT pdo);
// A new node (pool tag 'PpDn') holding the caller's reference on `pdo`, linked under `parent` (or
// at the root) in state DriverMissing; null when the pool fails (the reference stays the caller's).
DeviceNode* create(PDEVICE_OBJECT pdo, DeviceNode* parent, KiDeviceIds ids, std::u16string instancePath);
// Unlinks a node that has no children left, drops its reference on the PDO and frees it.
void destroy(DeviceNode* node);
void setState(DeviceNode* node, KiDeviceNodeState state, NTSTATUS problem);
// Set before AddDevice, cleared after the stack's removal and before the driver is released.
void setDriver(DeviceNode* node, PDRIVER_OBJECT driver);
bool instancePathInUse(std::u16string_view instancePath);
// A subtree (or the whole tree for null) with parents before children, or children first.
std::vector<DeviceNode*> parentsFirst(DeviceNode* subtree);
std::vector<DeviceNode*> childrenFirst(DeviceNode* subtree);

// ---- any thread

void fileOpened(PDEVICE_OBJECT pdo);
// True when that was the last file on a node waiting for its removal.
bool fileClosed(PDEVICE_OBJECT pdo);
ULONG openFiles(PDEVICE_OBJECT pdo);
bool query(PDEVICE_OBJECT pdo, KiDeviceNodeInfo* info);
std::vector<PDEVICE_OBJECT> list();
bool waitUntilGone(PDEVICE_OBJECT pdo, std::chrono::milliseconds timeout);

}  // namespace device_tree
