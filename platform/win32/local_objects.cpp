/*
 * Hands out handles for process-local objects from one table guarded by a mutex. insertLocalObject
 * stores an object under the next value and returns that value as the handle. findLocalObject
 * shares the object with the caller, and takeLocalObject removes the entry, so only one closer
 * gets the object. isLocalHandle checks only the numeric range, which lets callers route a handle
 * without touching the table.
 */
#include "platform/win32/local_objects.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace {

// Far above any value the kernel transport's table hands out (it counts up from 4 in steps of 4).
constexpr uintptr_t kFirstLocalValue = uintptr_t{1} << 44;
// Values run 2^44, 2^44+4, 2^44+8 and so on, and this bound is the highest multiple of 4 below
// 2^45.
constexpr uintptr_t kLastLocalValue = (uintptr_t{1} << 45) - 4;

struct LocalTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<LocalObject>> objects;
  uintptr_t nextValue = kFirstLocalValue;
};

LocalTable& table() {
  static LocalTable* const instance = new LocalTable;  // never destroyed: threads may outlive main
  return *instance;
}

}  // namespace

HANDLE insertLocalObject(std::shared_ptr<LocalObject> object) {
  LocalTable& local = table();
  std::lock_guard lock(local.mutex);
  const uintptr_t value = local.nextValue;
  local.nextValue += 4;
  local.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

bool isLocalHandle(HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  return value >= kFirstLocalValue && value <= kLastLocalValue;
}

std::shared_ptr<LocalObject> findLocalObject(HANDLE handle) {
  if (!isLocalHandle(handle)) return nullptr;
  LocalTable& local = table();
  std::lock_guard lock(local.mutex);
  auto found = local.objects.find(reinterpret_cast<uintptr_t>(handle));
  return found != local.objects.end() ? found->second : nullptr;
}

std::shared_ptr<LocalObject> takeLocalObject(HANDLE handle) {
  if (!isLocalHandle(handle)) return nullptr;
  LocalTable& local = table();
  std::lock_guard lock(local.mutex);
  auto found = local.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (found == local.objects.end()) return nullptr;
  // The object is moved out before the erase, so the caller gets the table's reference and the
  // table keeps none.
  std::shared_ptr<LocalObject> object = std::move(found->second);
  local.objects.erase(found);
  return object;
}
