/*
 * Runs each device node through its Plug and Play life. plug matches a driver to the node's IDs,
 * calls AddDevice, starts the stack and then enumerates its bus. enumerate compares the bus's list
 * with the node's children: new PDOs become nodes that are plugged, and missing ones are
 * unplugged. unplug surprise-removes a subtree children first, then finishRemoval climbs upward,
 * tearing down each node whose files and children are gone. The exported entry points hold a
 * PnpOperation for their whole body, and loops that may destroy nodes collect PDOs first and look
 * each one up again with device_tree::find.
 */
#include "platform/kernel/pnp_manager.h"

#include <algorithm>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/device_tree.h"
#include "platform/kernel/driver_loader.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp_requests.h"
#include "platform/kernel/pnp_work.h"
#include "platform/kernel/power_manager.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/trace.h"

// For the driver loader, inside an operation.
void KiRetryDevicesWithoutDriver();

namespace {

// The highest WDM version IoIsWdmVersionAvailable reports: with 6.0, the versions 5.2 and 6.0 pass
// while 6.1 and 7.0 fail.
constexpr UCHAR kWdmMajorVersion = 6;
constexpr UCHAR kWdmMinorVersion = 0;

// What a bus that does not number its children gets.
constexpr char16_t kDefaultInstanceId = u'0';

std::string pathOf(const DeviceNode* node) { return KiNarrowId(node->instancePath); }

// Cast so that %08X prints an NTSTATUS as eight hex digits, with no sign.
unsigned code(NTSTATUS status) { return static_cast<unsigned>(status); }

// A node holds a driver reference exactly while it has a stack: plug records it after AddDevice's
// caller sets it, and removeStack clears it.
bool hasStack(const DeviceNode* node) { return node->driver != nullptr; }

// The devices of a stack, its PDO first.
std::vector<PDEVICE_OBJECT> stackOf(PDEVICE_OBJECT pdo) {
  std::vector<PDEVICE_OBJECT> devices;
  // Walks upward from the PDO through each device's AttachedDevice until a device has nothing
  // above it.
  for (PDEVICE_OBJECT device = pdo; device != nullptr; device = __atomic_load_n(&device->AttachedDevice, __ATOMIC_ACQUIRE)) {
    devices.push_back(device);
  }
  return devices;
}

// A snapshot of PDOs, so callers can find each node again after earlier steps may have destroyed
// it.
std::vector<PDEVICE_OBJECT> pdosOf(const std::vector<DeviceNode*>& nodes) {
  std::vector<PDEVICE_OBJECT> pdos;
  for (const DeviceNode* node : nodes) pdos.push_back(node->pdo);
  return pdos;
}

// IRP_MN_REMOVE_DEVICE to the node's stack; afterwards its function driver has let go of it.
void removeStack(DeviceNode* node) {
  // Collected before the request, because the drivers detach from the stack while handling
  // IRP_MN_REMOVE_DEVICE and the walk would then stop at the PDO.
  const std::vector<PDEVICE_OBJECT> devices = stackOf(node->pdo);
  // A failed removal is only logged; the node is torn down all the same.
  const NTSTATUS status = KiSendPnpRequest(node->pdo, IRP_MN_REMOVE_DEVICE);
  if (!NT_SUCCESS(status)) DbgPrint("PnP: removal of %s failed (%08X)\n", pathOf(node).c_str(), code(status));
  // Once every filter and function device has detached, the PDO is the top of its own stack again.
  if (IoGetAttachedDevice(node->pdo) != node->pdo) {
    DbgPrint("PnP: a driver of %s stayed attached after its removal\n", pathOf(node).c_str());
  }
  // Power state is dropped for every device collected above, including those that have since
  // detached.
  for (PDEVICE_OBJECT device : devices) KiForgetPowerState(device);
  // The driver record is cleared before the reference plug took is dropped, so hasStack is already
  // false when the driver may go.
  if (PDRIVER_OBJECT driver = node->driver) {
    device_tree::setDriver(node, nullptr);
    KiDereferenceDriver(driver);
  }
}

void forgetNode(DeviceNode* node) {
  // Both calls use node->pdo, so they must run before destroy frees the node.
  KiRemoveDeviceInterfaces(node->pdo);
  KiForgetDeviceInstancePath(node->pdo);
  device_tree::destroy(node);
}

std::vector<std::u16string> matchingIds(const DeviceNode* node) {
  // Hardware IDs first, then compatible IDs: hardware {A, B} and compatible {C} give A, B, C.
  std::vector<std::u16string> ids = node->ids.hardwareIds;
  ids.insert(ids.end(), node->ids.compatibleIds.begin(), node->ids.compatibleIds.end());
  return ids;
}

// Declared ahead because started enumerates and enumerate plugs children, which start and
// enumerate in turn.
void enumerate(DeviceNode* node);

// IRP_MN_START_DEVICE, with the arrival of the interfaces it enables held back until the caller
// releases them: announced once the start is complete (started), silent when it failed.
NTSTATUS startStack(DeviceNode* node) {
  // Holding arrivals before the request queues any interface the start handler enables; the caller
  // must then call started or KiReleaseInterfaceArrivals(pdo, false).
  KiHoldInterfaceArrivals(node->pdo);
  return KiSendPnpRequest(node->pdo, IRP_MN_START_DEVICE);
}

void started(DeviceNode* node) {
  // Set before enumerate, which returns at once for any node not Started.
  device_tree::setState(node, KiDeviceNodeState::Started, STATUS_SUCCESS);
  KiReleaseInterfaceArrivals(node->pdo, true);
  // Drivers keep what they see of this; a bus that does not answer it changes nothing here.
  DEVICE_CAPABILITIES capabilities;
  // Its status is ignored; a failed query only means drivers saw the defaults.
  KiQueryCapabilities(node->pdo, &capabilities);
  enumerate(node);
}

// A node without a stack gets its driver, AddDevice and start.
void plug(DeviceNode* node) {
  PDRIVER_OBJECT driver = nullptr;
  // STATUS_NO_MATCH leaves the node DriverMissing, which KiRetryDevicesWithoutDriver plugs again
  // later; any other failure to get a driver makes it StartFailed, which is not retried there.
  NTSTATUS status = KiReferenceDriverFor(matchingIds(node), &driver);
  if (status == STATUS_NO_MATCH) {
    device_tree::setState(node, KiDeviceNodeState::DriverMissing, status);
    return;
  }
  if (!NT_SUCCESS(status)) {
    device_tree::setState(node, KiDeviceNodeState::StartFailed, status);
    return;
  }
  // Recorded before AddDevice; if AddDevice fails, the record and the reference are both undone,
  // so the node is back to having no stack.
  device_tree::setDriver(node, driver);
  PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
  // A driver without an AddDevice routine counts as a failed AddDevice.
  status = addDevice != nullptr ? addDevice(driver, node->pdo) : STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(status)) {
    DbgPrint("PnP: AddDevice for %s failed (%08X)\n", pathOf(node).c_str(), code(status));
    device_tree::setDriver(node, nullptr);
    KiDereferenceDriver(driver);
    device_tree::setState(node, KiDeviceNodeState::StartFailed, status);
    return;
  }
  status = startStack(node);
  if (!NT_SUCCESS(status)) {
    DbgPrint("PnP: start of %s failed (%08X)\n", pathOf(node).c_str(), code(status));
    // Held arrivals are dropped silently before the stack is removed, so no interface of a device
    // that never started is ever announced.
    KiReleaseInterfaceArrivals(node->pdo, false);
    removeStack(node);
    device_tree::setState(node, KiDeviceNodeState::StartFailed, status);
    return;
  }
  started(node);
}

NTSTATUS queryIds(PDEVICE_OBJECT pdo, KiDeviceIds* ids) {
  // Only the device ID is mandatory. Hardware and compatible lists that the bus does not support
  // stay empty, because KiQueryIdList clears them first.
  NTSTATUS status = KiQueryIdText(pdo, BusQueryDeviceID, &ids->deviceId);
  if (!NT_SUCCESS(status)) return status;
  // A device may have no hardware or compatible IDs; then only its bus knows what it is.
  status = KiQueryIdList(pdo, BusQueryHardwareIDs, &ids->hardwareIds);
  if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) return status;
  status = KiQueryIdList(pdo, BusQueryCompatibleIDs, &ids->compatibleIds);
  if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) return status;
  status = KiQueryIdText(pdo, BusQueryInstanceID, &ids->instanceId);
  // An unsupported or empty instance ID becomes "0"; any other failure of the instance query is
  // returned as it is.
  if (status == STATUS_NOT_SUPPORTED || (NT_SUCCESS(status) && ids->instanceId.empty())) {
    ids->instanceId.assign(1, kDefaultInstanceId);
    status = STATUS_SUCCESS;
  }
  return status;
}

bool isUsableInstancePath(std::u16string_view instancePath) {
  // A path already used by another node is refused as well as one that is too long, since the
  // registry keeps a device's keys under its instance path.
  return instancePath.size() <= kMaxInstancePathLength && !device_tree::instancePathInUse(instancePath);
}

// Takes over the caller's reference on `pdo` (dropped when no node is made).
DeviceNode* createNode(PDEVICE_OBJECT pdo, DeviceNode* parent, KiDeviceIds ids, std::u16string instancePath) {
  // On every failure the PDO reference passed in is released here, so callers must not release it
  // again.
  if (!isUsableInstancePath(instancePath)) {
    DbgPrint("PnP: instance path %s is too long or taken; the device is ignored\n", KiNarrowId(instancePath).c_str());
    ObDereferenceObject(pdo);
    return nullptr;
  }
  DeviceNode* node = device_tree::create(pdo, parent, std::move(ids), std::move(instancePath));
  if (node == nullptr) {
    ObDereferenceObject(pdo);
    return nullptr;
  }
  // The registry keeps the device's keys under this name; a device it cannot name still works,
  // only without keys.
  if (NTSTATUS status = KiSetDeviceInstancePath(pdo, node->instancePath); !NT_SUCCESS(status)) {
    DbgPrint("PnP: the registry cannot name %s (%08X)\n", pathOf(node).c_str(), code(status));
  }
  return node;
}

// A PDO a bus listed for the first time, with the list's reference.
DeviceNode* addChild(DeviceNode* parent, PDEVICE_OBJECT pdo) {
  KiDeviceIds ids;
  NTSTATUS status = queryIds(pdo, &ids);
  // IDs that were answered but fail validation are treated like a failed query.
  if (NT_SUCCESS(status) && !KiAreValidDeviceIds(ids)) status = STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    DbgPrint("PnP: a child of %s has no valid IDs (%08X); it is ignored\n", pathOf(parent).c_str(), code(status));
    ObDereferenceObject(pdo);
    return nullptr;
  }
  DEVICE_CAPABILITIES capabilities;
  // A failed capabilities query counts as not unique; then the parent's instance path goes into
  // the child's, and a unique child gets an empty string instead.
  const bool unique = NT_SUCCESS(KiQueryCapabilities(pdo, &capabilities)) && capabilities.UniqueID;
  std::u16string path = KiComposeInstancePath(ids.deviceId, ids.instanceId, unique ? u"" : parent->instancePath);
  return createNode(pdo, parent, std::move(ids), std::move(path));
}

// An unplugged node leaves once nothing holds it: no file open on it, no child left.
void finishRemoval(DeviceNode* node) {
  // The loop climbs: when the last child of a surprise-removed parent goes, the parent may now
  // qualify and is tested next. It stops at a node not unplugged, with children or open files
  // left, or past the root, whose parent is null.
  while (node != nullptr && node->state == KiDeviceNodeState::SurpriseRemoved && node->children.empty() &&
         device_tree::openFiles(node->pdo) == 0) {
    DeviceNode* parent = node->parent;
    removeStack(node);
    forgetNode(node);
    node = parent;
  }
}

void unplug(DeviceNode* subtree) {
  // Children-first order, so every child is surprise-removed before its parent.
  const std::vector<DeviceNode*> order = device_tree::childrenFirst(subtree);
  for (DeviceNode* node : order) {
    // A node already unplugged keeps its state, and its stack does not get IRP_MN_SURPRISE_REMOVAL
    // a second time.
    if (node->state == KiDeviceNodeState::SurpriseRemoved) continue;
    device_tree::setState(node, KiDeviceNodeState::SurpriseRemoved, STATUS_DEVICE_REMOVED);
    // First, so nobody opens the device while its drivers let go of the hardware.
    KiDisableDeviceInterfaces(node->pdo);
    // A node without a driver has no stack above its PDO to notify.
    if (hasStack(node)) KiSendPnpRequest(node->pdo, IRP_MN_SURPRISE_REMOVAL);
  }
  // Looked up again: each removal may take its parent along.
  for (PDEVICE_OBJECT pdo : pdosOf(order)) {
    if (DeviceNode* node = device_tree::find(pdo)) finishRemoval(node);
  }
}

void enumerate(DeviceNode* node) {
  // Only a started bus is asked; a failed query leaves its children as they are.
  if (node->state != KiDeviceNodeState::Started) return;
  std::vector<PDEVICE_OBJECT> listed;
  if (!NT_SUCCESS(KiQueryBusRelations(node->pdo, &listed))) return;
  // Starts as every current child, and each child the bus lists again is struck off, so what
  // remains vanished from the list.
  std::vector<DeviceNode*> vanished = node->children;
  std::vector<DeviceNode*> fresh;
  for (PDEVICE_OBJECT pdo : listed) {
    if (DeviceNode* known = device_tree::find(pdo)) {
      // A PDO already under another parent is logged and left where it is; erasing it from this
      // node's list does nothing then.
      if (known->parent != node) DbgPrint("PnP: %s was listed by another bus; ignored\n", pathOf(known).c_str());
      std::erase(vanished, known);
      // The list's reference is released because the node already holds its own.
      ObDereferenceObject(pdo);
      continue;
    }
    // addChild takes over the list's reference, whether or not it makes a node.
    if (DeviceNode* child = addChild(node, pdo)) fresh.push_back(child);
  }
  // Vanished children are unplugged first, then new children are plugged in the order the bus
  // listed them.
  for (DeviceNode* child : vanished) unplug(child);
  for (DeviceNode* child : fresh) plug(child);
}

DeviceNode* nodeOf(PDEVICE_OBJECT pdo) { return device_tree::find(pdo); }

}  // namespace

void KiRetryDevicesWithoutDriver() {
  // Parents first, so a parent that gains a stack and enumerates can settle its subtree before its
  // children are tried; each node is looked up again because a plug may remove others.
  for (PDEVICE_OBJECT pdo : pdosOf(device_tree::parentsFirst(nullptr))) {
    DeviceNode* node = device_tree::find(pdo);
    if (node != nullptr && node->state == KiDeviceNodeState::DriverMissing) plug(node);
  }
}

void KiRunPnpWork(PnpWorkKind kind, PDEVICE_OBJECT pdo) {
  DeviceNode* node = device_tree::find(pdo);
  // Queued work for a PDO whose node is already gone is dropped.
  if (node == nullptr) return;
  switch (kind) {
    case PnpWorkKind::EnumerateBus:
      enumerate(node);
      break;
    case PnpWorkKind::FinishRemoval:
      finishRemoval(node);
      break;
  }
}

void IoInvalidateDeviceRelations(PDEVICE_OBJECT deviceObject, DEVICE_RELATION_TYPE type) {
  // Relations of any other type are ignored.
  if (type == BusRelations) KiQueuePnpWork(PnpWorkKind::EnumerateBus, deviceObject);
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion) {
  // For example, 5.1 is available because 5 < 6, 6.0 because 6 == 6 and 0 <= 0, but 6.1 is not
  // because 1 > 0.
  return majorVersion < kWdmMajorVersion || (majorVersion == kWdmMajorVersion && minorVersion <= kWdmMinorVersion);
}

NTSTATUS KiReportDevicePresent(PDEVICE_OBJECT pdo, const KiDeviceIds* reported) {
  PAGED_CODE();
  if (!KiIsDeviceObject(pdo)) return STATUS_INVALID_PARAMETER;
  PnpOperation operation;
  // A PDO that already has a node is refused, before its IDs are queried.
  if (nodeOf(pdo) != nullptr) return STATUS_INVALID_PARAMETER;
  KiDeviceIds ids;
  // IDs the caller reports are copied; otherwise the PDO is asked with the same queries addChild
  // uses.
  if (reported != nullptr) {
    ids = *reported;
  } else if (NTSTATUS status = queryIds(pdo, &ids); !NT_SUCCESS(status)) {
    return status;
  }
  if (!KiAreValidDeviceIds(ids)) return STATUS_INVALID_PARAMETER;
  // A root node has no parent path to fold in, so the path is built from its own IDs alone.
  std::u16string path = KiComposeInstancePath(ids.deviceId, ids.instanceId, u"");
  // Checked here because createNode's null result would otherwise be returned as
  // STATUS_INSUFFICIENT_RESOURCES.
  if (!isUsableInstancePath(path)) return STATUS_INVALID_PARAMETER;
  // This is the reference createNode takes over; it is released by createNode when no node is
  // made, or by destruction of the node later.
  ObReferenceObject(pdo);
  DeviceNode* node = createNode(pdo, nullptr, std::move(ids), std::move(path));
  if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The outcome of plug does not change the return value; KiQueryDeviceNode reports the node's
  // state and problem.
  plug(node);
  return STATUS_SUCCESS;
}

NTSTATUS KiReportDeviceMissing(PDEVICE_OBJECT pdo) {
  PAGED_CODE();
  PnpOperation operation;
  DeviceNode* node = nodeOf(pdo);
  if (node == nullptr) return STATUS_INVALID_PARAMETER;
  // A second report for the same device is refused instead of being unplugged again.
  if (node->state == KiDeviceNodeState::SurpriseRemoved) return STATUS_DELETE_PENDING;
  unplug(node);
  // The node is gone when nothing held it; open files or children keep it, and then the report is
  // STATUS_PENDING.
  return nodeOf(pdo) == nullptr ? STATUS_SUCCESS : STATUS_PENDING;
}

NTSTATUS KiRequestDeviceRemoval(PDEVICE_OBJECT pdo) {
  PAGED_CODE();
  PnpOperation operation;
  DeviceNode* subtree = nodeOf(pdo);
  if (subtree == nullptr) return STATUS_INVALID_PARAMETER;
  // The whole subtree is checked before any query, so an unplugged part refuses the removal
  // without disturbing the other nodes.
  const std::vector<DeviceNode*> order = device_tree::childrenFirst(subtree);
  for (const DeviceNode* node : order) {
    if (node->state == KiDeviceNodeState::SurpriseRemoved) return STATUS_DELETE_PENDING;
  }

  // A node's state from before its query, so a refusal can put it back exactly.
  struct Asked {
    DeviceNode* node;
    KiDeviceNodeState state;
    NTSTATUS problem;
  };
  std::vector<Asked> asked;
  for (DeviceNode* node : order) {
    // Recorded before the request, so the refusing node itself also gets the cancel and its state
    // back. For example, with order C1, C2, P and P refusing, the cancels go to P, C2, then C1.
    asked.push_back(Asked{node, node->state, node->problem});
    const NTSTATUS status = KiSendPnpRequest(node->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
      DbgPrint("PnP: removal of %s refused (%08X)\n", pathOf(node).c_str(), code(status));
      for (auto undo = asked.rbegin(); undo != asked.rend(); ++undo) {
        KiSendPnpRequest(undo->node->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        device_tree::setState(undo->node, undo->state, undo->problem);
      }
      return status;
    }
    // The node keeps its problem code while it waits for the removal.
    device_tree::setState(node, KiDeviceNodeState::QueryRemoved, node->problem);
  }
  for (DeviceNode* node : order) {
    // Children first again, so each node is destroyed only after its children.
    removeStack(node);
    forgetNode(node);
  }
  return STATUS_SUCCESS;
}

NTSTATUS KiQueryStopDevice(PDEVICE_OBJECT pdo) {
  PAGED_CODE();
  PnpOperation operation;
  DeviceNode* node = nodeOf(pdo);
  if (node == nullptr) return STATUS_INVALID_PARAMETER;
  if (node->state != KiDeviceNodeState::Started) return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = KiSendPnpRequest(pdo, IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(status)) {
    // A refused query is still followed by a cancel, and the refusal is what the caller gets back.
    KiSendPnpRequest(pdo, IRP_MN_CANCEL_STOP_DEVICE);
    return status;
  }
  device_tree::setState(node, KiDeviceNodeState::QueryStopped, STATUS_SUCCESS);
  return status;
}

NTSTATUS KiCancelStopDevice(PDEVICE_OBJECT pdo) {
  PAGED_CODE();
  PnpOperation operation;
  DeviceNode* node = nodeOf(pdo);
  if (node == nullptr) return STATUS_INVALID_PARAMETER;
  if (node->state != KiDeviceNodeState::QueryStopped) return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = KiSendPnpRequest(pdo, IRP_MN_CANCEL_STOP_DEVICE);
  // A failed cancel leaves the node QueryStopped.
  if (NT_SUCCESS(status)) device_tree::setState(node, KiDeviceNodeState::Started, STATUS_SUCCESS);
  return status;
}

NTSTATUS KiStopDevice(PDEVICE_OBJECT pdo) {
  PAGED_CODE();
  PnpOperation operation;
  DeviceNode* node = nodeOf(pdo);
  if (node == nullptr) return STATUS_INVALID_PARAMETER;
  if (node->state != KiDeviceNodeState::QueryStopped) return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = KiSendPnpRequest(pdo, IRP_MN_STOP_DEVICE);
  // A failed stop also leaves the node QueryStopped, so a cancel can still follow.
  if (NT_SUCCESS(status)) device_tree::setState(node, KiDeviceNodeState::Stopped, STATUS_SUCCESS);
  return status;
}

NTSTATUS KiRestartDevice(PDEVICE_OBJECT pdo) {
  PAGED_CODE();
  PnpOperation operation;
  DeviceNode* node = nodeOf(pdo);
  if (node == nullptr) return STATUS_INVALID_PARAMETER;
  if (node->state != KiDeviceNodeState::Stopped) return STATUS_INVALID_DEVICE_REQUEST;
  // startStack holds interface arrivals as in plug; on failure they are dropped, and the stack and
  // children stay in place.
  const NTSTATUS status = startStack(node);
  if (!NT_SUCCESS(status)) {
    DbgPrint("PnP: restart of %s failed (%08X)\n", pathOf(node).c_str(), code(status));
    KiReleaseInterfaceArrivals(pdo, false);
    device_tree::setState(node, KiDeviceNodeState::StartFailed, status);
    return status;
  }
  started(node);
  return status;
}

void KiFlushPlugAndPlayWork() {
  PAGED_CODE();
  // Constructing and destroying the PnpOperation is all this does; any waiting happens inside that
  // object.
  PnpOperation operation;
}

bool KiWaitForDeviceRemoval(PDEVICE_OBJECT pdo, std::chrono::milliseconds timeout) {
  PAGED_CODE();
  // No PnpOperation is held here, so the removal being waited for can run on another thread.
  return device_tree::waitUntilGone(pdo, timeout);
}

// The inspection calls read device_tree directly, without a PnpOperation.
bool KiQueryDeviceNode(PDEVICE_OBJECT pdo, KiDeviceNodeInfo* info) { return device_tree::query(pdo, info); }

std::vector<PDEVICE_OBJECT> KiListDeviceNodes() { return device_tree::list(); }

NTSTATUS KiQueryDeviceInstancePath(PDEVICE_OBJECT deviceObject, std::u16string* instancePath) {
  PDEVICE_OBJECT bottom = deviceObject;
  while (PDEVICE_OBJECT lower = __atomic_load_n(&bottom->attachedTo, __ATOMIC_ACQUIRE)) bottom = lower;
  KiDeviceNodeInfo info;
  // Fails when the bottom device is not the PDO of any node.
  if (!device_tree::query(bottom, &info)) return STATUS_INVALID_DEVICE_REQUEST;
  *instancePath = std::move(info.instancePath);
  return STATUS_SUCCESS;
}

void KiNoteDeviceFileOpened(PDEVICE_OBJECT pdo) { device_tree::fileOpened(pdo); }

void KiNoteDeviceFileClosed(PDEVICE_OBJECT pdo) {
  // Queued rather than run here; KiRunPnpWork then calls finishRemoval, which checks the state,
  // children and files again.
  if (device_tree::fileClosed(pdo)) KiQueuePnpWork(PnpWorkKind::FinishRemoval, pdo);
}
