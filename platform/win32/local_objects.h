#pragma once
// Inside the Win32 stand-in: handles of objects that live in this process alone and never reach
// the kernel (named pipe ends, threads). Their values come from a range of their own, far from
// the kernel transport's handle table, so CloseHandle and the waits can tell them apart without a
// machine. Values are never reused, so a stale handle stays invalid.

#include <memory>

#include "platform/win32/windows_types.h"

class LocalObject {
 public:
  virtual ~LocalObject() = default;
  // The handle is being closed: wake every call blocked on the object (it fails) and release
  // what the handle holds. Called once, by the CloseHandle that removed the handle.
  virtual void closeHandle() {}
  // A descriptor that is readable while the object is signalled and stays so (no wait clears it),
  // or -1 for an object nobody waits on.
  virtual int signalDescriptor() const { return -1; }
};

// Any thread. A new handle for `object` (never null).
HANDLE insertLocalObject(std::shared_ptr<LocalObject> object);
// Any thread. Whether `handle` lies in the range of local handles (open or not).
bool isLocalHandle(HANDLE handle);
// Any thread. The object behind an open handle, or null; it stays alive while the caller holds it,
// even when another thread closes the handle meanwhile.
std::shared_ptr<LocalObject> findLocalObject(HANDLE handle);
// Any thread. Removes the handle and returns its object (null when it was not open); of
// concurrent closes exactly one gets the object.
std::shared_ptr<LocalObject> takeLocalObject(HANDLE handle);

// The object behind `handle` when it is of type T, else null.
template <typename T>
std::shared_ptr<T> findLocalObjectOf(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(findLocalObject(handle));
}
