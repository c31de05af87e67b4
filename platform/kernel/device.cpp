/*
 * Creates and deletes driver and device objects in pool memory and keeps device stacks under one
 * spin lock. A device starts with one reference owned by its creator. IoDeleteDevice unlinks the
 * device from its driver, marks it pending deletion and drops that reference; the memory goes when
 * the last reference is dropped. An attachment links the lower device's AttachedDevice to the
 * upper device and the upper's attachedTo back to the lower, and a device linked either way cannot
 * be deleted. A mutex-guarded set of live pointers lets other code recognize a device object by
 * its address.
 */
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/io.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/spinlock.h"

namespace {

constexpr ULONG kDriverTag = KiPoolTag("IoDr");
constexpr ULONG kDeviceTag = KiPoolTag("IoDv");
constexpr ULONG kNameTag = KiPoolTag("IoNm");
// The device extension starts at the first 16-byte boundary after the DEVICE_OBJECT.
constexpr size_t kExtensionAlignment = 16;

// Guards device stacks (AttachedDevice, attachedTo) and each driver's device list, as one
// database lock does on Windows.
KSPIN_LOCK databaseLock = 0;

// Live device objects, so the object manager can tell them from its own objects by pointer.
std::mutex& liveDevicesLock() {
  static std::mutex lock;
  return lock;
}
std::unordered_set<const void*>& liveDevices() {
  // Allocated and never freed, so the set stays usable whatever the order of static destruction.
  static auto* devices = new std::unordered_set<const void*>;
  return *devices;
}

// Holds the database spin lock for one scope and restores the previous level on release.
class DatabaseGuard {
 public:
  DatabaseGuard() { KeAcquireSpinLock(&databaseLock, &oldLevel_); }
  ~DatabaseGuard() { KeReleaseSpinLock(&databaseLock, oldLevel_); }
  DatabaseGuard(const DatabaseGuard&) = delete;
  DatabaseGuard& operator=(const DatabaseGuard&) = delete;

 private:
  KIRQL oldLevel_;
};

// The default handler for every major function: completes the request with
// STATUS_INVALID_DEVICE_REQUEST and no information.
NTSTATUS invalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Copies `characters` wide characters into a new pool buffer; false when the pool fails.
bool copyName(UNICODE_STRING* destination, const WCHAR* source, size_t characters) {
  *destination = UNICODE_STRING{0, 0, nullptr};
  // An empty name gets no buffer, and freeName then has nothing to free.
  if (characters == 0) return true;
  // One extra character holds a terminating zero: 5 characters take 12 bytes, with Length 10 and
  // MaximumLength 12.
  size_t bytes = (characters + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kNameTag));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, source, characters * sizeof(WCHAR));
  buffer[characters] = 0;
  destination->Buffer = buffer;
  destination->Length = static_cast<USHORT>(characters * sizeof(WCHAR));
  destination->MaximumLength = static_cast<USHORT>(bytes);
  return true;
}

void freeName(UNICODE_STRING* name) {
  if (name->Buffer != nullptr) ExFreePoolWithTag(name->Buffer, kNameTag);
  *name = UNICODE_STRING{0, 0, nullptr};
}

PDEVICE_OBJECT topOf(PDEVICE_OBJECT device) {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

void freeDevice(PDEVICE_OBJECT device) {
  {
    // The pointer leaves the live set before its memory is freed.
    std::lock_guard<std::mutex> guard(liveDevicesLock());
    liveDevices().erase(device);
  }
  freeName(&device->deviceName);
  ExFreePoolWithTag(device, kDeviceTag);
}

}  // namespace

NTSTATUS KiCreateDriverObject(const WCHAR* name, PDRIVER_OBJECT* driverObject) {
  PAGED_CODE();
  *driverObject = nullptr;
  // The driver extension lives in the same allocation, right after the driver object.
  size_t bytes = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION);
  auto* driver = static_cast<DRIVER_OBJECT*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kDriverTag));
  if (driver == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(driver, 0, bytes);
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = static_cast<SHORT>(sizeof(DRIVER_OBJECT));
  driver->DriverExtension = reinterpret_cast<DRIVER_EXTENSION*>(driver + 1);
  driver->DriverExtension->DriverObject = driver;
  for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = invalidDeviceRequest;

  static constexpr WCHAR kPrefix[] = u"\\Driver\\";
  size_t prefixLength = sizeof kPrefix / sizeof(WCHAR) - 1;
  size_t nameLength = 0;
  while (name[nameLength] != 0) ++nameLength;
  WCHAR fullName[256];
  // A name too long for the buffer together with the prefix is dropped, leaving only the prefix. A
  // 248-character name plus the 8-character prefix makes 256, which does not fit.
  if (prefixLength + nameLength >= sizeof fullName / sizeof(WCHAR)) nameLength = 0;
  std::memcpy(fullName, kPrefix, prefixLength * sizeof(WCHAR));
  std::memcpy(fullName + prefixLength, name, nameLength * sizeof(WCHAR));
  if (!copyName(&driver->DriverName, fullName, prefixLength + nameLength)) {
    ExFreePoolWithTag(driver, kDriverTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *driverObject = driver;
  return STATUS_SUCCESS;
}

void KiDeleteDriverObject(PDRIVER_OBJECT driverObject) {
  PAGED_CODE();
  // A driver object may only go once its device list is empty.
  if (driverObject->DeviceObject != nullptr) {
    KeBugCheckEx(INVALID_IO_REQUEST, reinterpret_cast<uintptr_t>(driverObject), io_bug::DriverHasDevices,
                 reinterpret_cast<uintptr_t>(driverObject->DeviceObject), 0);
  }
  freeName(&driverObject->DriverName);
  ExFreePoolWithTag(driverObject, kDriverTag);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG extensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
  PAGED_CODE();
  *deviceObject = nullptr;
  // If DEVICE_OBJECT were 180 bytes, the extension would start at offset 192.
  size_t extensionOffset = (sizeof(DEVICE_OBJECT) + kExtensionAlignment - 1) / kExtensionAlignment * kExtensionAlignment;
  size_t bytes = extensionOffset + extensionSize;
  auto* device = static_cast<DEVICE_OBJECT*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kDeviceTag));
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(device, 0, bytes);
  if (deviceName != nullptr &&
      !copyName(&device->deviceName, deviceName->Buffer, deviceName->Length / sizeof(WCHAR))) {
    ExFreePoolWithTag(device, kDeviceTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  device->Type = IO_TYPE_DEVICE;
  device->Size = static_cast<USHORT>(bytes);
  // The creator's reference, dropped by IoDeleteDevice.
  device->ReferenceCount = 1;
  device->DriverObject = driverObject;
  // DO_DEVICE_INITIALIZING is set here and is not cleared in this file.
  device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = characteristics;
  device->DeviceExtension = extensionSize != 0 ? reinterpret_cast<char*>(device) + extensionOffset : nullptr;
  device->DeviceType = deviceType;
  // A device on its own needs one stack location; attaching it raises the count to one more than
  // the device below.
  device->StackSize = 1;
  {
    std::lock_guard<std::mutex> guard(liveDevicesLock());
    liveDevices().insert(device);
  }
  {
    DatabaseGuard guard;
    // New devices go to the head, so a driver's list runs from newest to oldest.
    device->NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = device;
  }
  *deviceObject = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  {
    DatabaseGuard guard;
    // Links above and below are both checked; either one is a bug check.
    PDEVICE_OBJECT stillAttached = deviceObject->attachedTo != nullptr ? deviceObject->attachedTo : deviceObject->AttachedDevice;
    if (stillAttached != nullptr) {
      KeBugCheckEx(INVALID_IO_REQUEST, reinterpret_cast<uintptr_t>(deviceObject), io_bug::DeviceStillAttached,
                   reinterpret_cast<uintptr_t>(stillAttached), 0);
    }
    // Once set, IoAttachDeviceToDeviceStack refuses to attach anything above this device.
    deviceObject->deletePending = TRUE_B;
    // Walking the links themselves lets removal at the head and in the middle share one path; a
    // device missing from the list leaves it unchanged.
    for (PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
      if (*link == deviceObject) {
        *link = deviceObject->NextDevice;
        break;
      }
    }
    deviceObject->NextDevice = nullptr;
  }
  // If other references remain, the memory stays until the last of them is dropped.
  KiDereferenceDeviceObject(deviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice) {
  PAGED_CODE();
  DatabaseGuard guard;
  // The source goes on top of the whole stack, not on the target itself. The result is the device
  // attached to, or null when that top is pending deletion.
  PDEVICE_OBJECT top = topOf(targetDevice);
  if (top->deletePending) return nullptr;
  top->AttachedDevice = sourceDevice;
  sourceDevice->attachedTo = top;
  // A top with StackSize 2 gives the new device 3.
  sourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  sourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
  PAGED_CODE();
  DatabaseGuard guard;
  PDEVICE_OBJECT upper = targetDevice->AttachedDevice;
  // With nothing attached above, there is nothing to undo.
  if (upper == nullptr) return;
  upper->attachedTo = nullptr;
  targetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject) {
  DatabaseGuard guard;
  return topOf(deviceObject);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject) {
  DatabaseGuard guard;
  PDEVICE_OBJECT top = topOf(deviceObject);
  // The caller owns this reference and drops it with KiDereferenceDeviceObject.
  KiReferenceDeviceObject(top);
  return top;
}

LONG_PTR KiReferenceDeviceObject(PDEVICE_OBJECT deviceObject) {
  return InterlockedIncrement(&deviceObject->ReferenceCount);
}

LONG_PTR KiDereferenceDeviceObject(PDEVICE_OBJECT deviceObject) {
  LONG remaining = InterlockedDecrement(&deviceObject->ReferenceCount);
  // More dereferences than references is a bug check.
  if (remaining < 0) {
    KeBugCheckEx(INVALID_IO_REQUEST, reinterpret_cast<uintptr_t>(deviceObject), io_bug::DeviceReferenceUnderflow, 0, 0);
  }
  // Only a deleted device can reach zero: the creator's reference lasts until IoDeleteDevice.
  if (remaining == 0) freeDevice(deviceObject);
  return remaining;
}

bool KiIsDeviceObject(const void* object) {
  // Looked up by pointer only; the object is never read.
  std::lock_guard<std::mutex> guard(liveDevicesLock());
  return liveDevices().count(object) != 0;
}
