/*
 * Maps handle values to a typed object held by shared ownership, in one table guarded by a mutex.
 * KiInsertKernelHandle stores an object under a new value. KiReferenceKernelHandle copies the
 * owner out after checking the type. ZwClose erases the entry, and KiOpenKernelHandleCount reports
 * how many entries remain.
 */
#include "platform/kernel/kernel_handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/kernel/irql.h"

namespace {

// The highest bit of uintptr_t (bit 63 on a 64-bit build), or-ed into every value so kernel
// handles sit apart from small user values.
constexpr uintptr_t kKernelHandleBit = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);

struct Entry {
  KernelObjectType type;
  std::shared_ptr<void> object;
};

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, Entry> entries;
  // Starts at 4 and grows by 4, so the low two bits of a value are always clear: the first handle
  // is the top bit plus 4, the next the top bit plus 8. Values are never handed out twice unless
  // the counter wraps.
  uintptr_t nextValue = 4;
};

HandleTable& table() {
  // Allocated once and never deleted, so the table stays reachable from code that runs during
  // static destruction.
  static auto* instance = new HandleTable;
  return *instance;
}

}  // namespace

HANDLE KiInsertKernelHandle(KernelObjectType type, std::shared_ptr<void> object) {
  PAGED_CODE();
  HandleTable& handles = table();
  std::lock_guard<std::mutex> guard(handles.lock);
  const uintptr_t value = kKernelHandleBit | handles.nextValue;
  handles.nextValue += 4;
  handles.entries.emplace(value, Entry{type, std::move(object)});
  return reinterpret_cast<HANDLE>(value);
}

NTSTATUS KiReferenceKernelHandle(HANDLE handle, KernelObjectType type, std::shared_ptr<void>* object) {
  PAGED_CODE();
  HandleTable& handles = table();
  std::lock_guard<std::mutex> guard(handles.lock);
  const auto entry = handles.entries.find(reinterpret_cast<uintptr_t>(handle));
  if (entry == handles.entries.end()) return STATUS_INVALID_HANDLE;
  if (entry->second.type != type) return STATUS_OBJECT_TYPE_MISMATCH;
  *object = entry->second.object;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  PAGED_CODE();
  std::shared_ptr<void> closing;  // released outside the lock
  HandleTable& handles = table();
  std::lock_guard<std::mutex> guard(handles.lock);
  const auto entry = handles.entries.find(reinterpret_cast<uintptr_t>(handle));
  if (entry == handles.entries.end()) return STATUS_INVALID_HANDLE;
  // `closing` is declared before `guard`, so it is destroyed after the guard unlocks; the object's
  // destructor therefore never runs under the table lock.
  closing = std::move(entry->second.object);
  handles.entries.erase(entry);
  return STATUS_SUCCESS;
}

size_t KiOpenKernelHandleCount() {
  HandleTable& handles = table();
  std::lock_guard<std::mutex> guard(handles.lock);
  return handles.entries.size();
}
