/*
 * Holds the device-node tree. Nodes are allocated from nonpaged pool, linked to parent and
 * children, and indexed by PDO under one data lock, with per-PDO open-file counts kept apart from
 * the nodes. Creation links a node under its parent or among the roots. Destruction unlinks and
 * frees it, drops a reference on its PDO and wakes waitUntilGone callers. Traversals return
 * vectors in parent-first or child-first order, and query copies a node's fields out under the
 * lock.
 */
#include "platform/kernel/device_tree.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/kernel/object.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kNodeTag = KiPoolTag("PpDn");

struct Tree {
  std::mutex dataLock;
  // Notified by destroy. Waiters re-check the node map, so a wakeup for another PDO just waits
  // again.
  std::condition_variable nodeDestroyed;
  std::vector<DeviceNode*> roots;
  std::unordered_map<PDEVICE_OBJECT, DeviceNode*> nodes;
  // Kept separate from the nodes, so counts exist for PDOs without a node and are not erased by
  // destroy.
  std::unordered_map<PDEVICE_OBJECT, ULONG> openFiles;  // also for PDOs without a node
};

Tree& tree() {
  static auto* instance = new Tree;
  return *instance;
}

void collectParentsFirst(DeviceNode* node, std::vector<DeviceNode*>* out) {
  out->push_back(node);
  for (DeviceNode* child : node->children) collectParentsFirst(child, out);
}

void collectChildrenFirst(DeviceNode* node, std::vector<DeviceNode*>* out) {
  for (DeviceNode* child : node->children) collectChildrenFirst(child, out);
  out->push_back(node);
}

std::u16string serviceOf(PDRIVER_OBJECT driver) {
  if (driver == nullptr) return {};
  const UNICODE_STRING& name = driver->DriverName;
  std::u16string_view full(name.Buffer, name.Length / sizeof(WCHAR));
  const size_t slash = full.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? full : full.substr(slash + 1));
}

}  // namespace

namespace device_tree {

DeviceNode* find(PDEVICE_OBJECT pdo) {
  Tree& all = tree();
  std::lock_guard guard(all.dataLock);
  auto found = all.nodes.find(pdo);
  return found == all.nodes.end() ? nullptr : found->second;
}

DeviceNode* create(PDEVICE_OBJECT pdo, DeviceNode* parent, KiDeviceIds ids, std::u16string instancePath) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceNode), kNodeTag);
  if (memory == nullptr) return nullptr;
  // A new node starts as DriverMissing with STATUS_SUCCESS, no children and no driver.
  auto* node = new (memory) DeviceNode{pdo, parent, {}, std::move(ids), std::move(instancePath),
                                       KiDeviceNodeState::DriverMissing, STATUS_SUCCESS, nullptr};
  Tree& all = tree();
  std::lock_guard guard(all.dataLock);
  (parent != nullptr ? parent->children : all.roots).push_back(node);
  all.nodes.emplace(pdo, node);
  return node;
}

void destroy(DeviceNode* node) {
  // Copied first because the node is freed before the PDO is dereferenced.
  PDEVICE_OBJECT pdo = node->pdo;
  {
    Tree& all = tree();
    std::lock_guard guard(all.dataLock);
    std::erase(node->parent != nullptr ? node->parent->children : all.roots, node);
    all.nodes.erase(pdo);
  }
  node->~DeviceNode();
  ExFreePoolWithTag(node, kNodeTag);
  ObDereferenceObject(pdo);
  // Waiters look the PDO up again, so the notification can follow the unlock.
  tree().nodeDestroyed.notify_all();
}

void setState(DeviceNode* node, KiDeviceNodeState state, NTSTATUS problem) {
  std::lock_guard guard(tree().dataLock);
  node->state = state;
  node->problem = problem;
}

void setDriver(DeviceNode* node, PDRIVER_OBJECT driver) {
  std::lock_guard guard(tree().dataLock);
  node->driver = driver;
}

bool instancePathInUse(std::u16string_view instancePath) {
  Tree& all = tree();
  std::lock_guard guard(all.dataLock);
  // Walks every node and compares without regard to case.
  return std::any_of(all.nodes.begin(), all.nodes.end(),
                     [&](const auto& entry) { return KiIdsEqual(entry.second->instancePath, instancePath); });
}

std::vector<DeviceNode*> parentsFirst(DeviceNode* subtree) {
  std::vector<DeviceNode*> order;
  if (subtree != nullptr) {
    collectParentsFirst(subtree, &order);
    return order;
  }
  // With a null subtree, walks each root in creation order.
  for (DeviceNode* root : tree().roots) collectParentsFirst(root, &order);
  return order;
}

std::vector<DeviceNode*> childrenFirst(DeviceNode* subtree) {
  std::vector<DeviceNode*> order;
  if (subtree != nullptr) {
    collectChildrenFirst(subtree, &order);
    return order;
  }
  for (DeviceNode* root : tree().roots) collectChildrenFirst(root, &order);
  return order;
}

void fileOpened(PDEVICE_OBJECT pdo) {
  std::lock_guard guard(tree().dataLock);
  // operator[] starts a PDO's count at zero on its first open.
  ++tree().openFiles[pdo];
}

bool fileClosed(PDEVICE_OBJECT pdo) {
  Tree& all = tree();
  std::lock_guard guard(all.dataLock);
  auto count = all.openFiles.find(pdo);
  // A close with no recorded open returns false and changes nothing.
  if (count == all.openFiles.end()) return false;
  if (--count->second != 0) return false;
  all.openFiles.erase(count);
  auto node = all.nodes.find(pdo);
  // True only for the last close on a PDO whose node is in the SurpriseRemoved state.
  return node != all.nodes.end() && node->second->state == KiDeviceNodeState::SurpriseRemoved;
}

ULONG openFiles(PDEVICE_OBJECT pdo) {
  Tree& all = tree();
  std::lock_guard guard(all.dataLock);
  auto count = all.openFiles.find(pdo);
  return count == all.openFiles.end() ? 0 : count->second;
}

bool query(PDEVICE_OBJECT pdo, KiDeviceNodeInfo* info) {
  Tree& all = tree();
  std::lock_guard guard(all.dataLock);
  auto found = all.nodes.find(pdo);
  if (found == all.nodes.end()) return false;
  const DeviceNode& node = *found->second;
  info->state = node.state;
  info->problem = node.problem;
  info->ids = node.ids;
  info->instancePath = node.instancePath;
  info->service = serviceOf(node.driver);
  info->parent = node.parent != nullptr ? node.parent->pdo : nullptr;
  info->children.clear();
  for (const DeviceNode* child : node.children) info->children.push_back(child->pdo);
  auto count = all.openFiles.find(pdo);
  info->openFiles = count == all.openFiles.end() ? 0 : count->second;
  return true;
}

std::vector<PDEVICE_OBJECT> list() {
  std::lock_guard guard(tree().dataLock);
  std::vector<PDEVICE_OBJECT> pdos;
  // Holds the data lock for the whole walk, since parentsFirst takes no lock itself.
  for (DeviceNode* node : parentsFirst(nullptr)) pdos.push_back(node->pdo);
  return pdos;
}

bool waitUntilGone(PDEVICE_OBJECT pdo, std::chrono::milliseconds timeout) {
  Tree& all = tree();
  std::unique_lock guard(all.dataLock);
  // The predicate is checked first, so this returns true at once when the node is already gone. It
  // returns false if the node still exists when the timeout ends.
  return all.nodeDestroyed.wait_for(guard, timeout, [&] { return all.nodes.count(pdo) == 0; });
}

}  // namespace device_tree
