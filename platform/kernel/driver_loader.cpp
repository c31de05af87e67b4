/*
 * Keeps the table of installed driver packages, loads a package's driver for its first device and
 * unloads it after its last. KiInstallDriver and KiUninstallDriver change the table inside their
 * own Plug and Play operation. The manager calls KiReferenceDriverFor to pick the package matching
 * a node's IDs, which opens the image, runs DriverEntry and then its reinitialisation routines. It
 * calls KiDereferenceDriver to count devices down and unload at zero. The table's mutex is held
 * only around the changes that KiListLoadedDrivers reads.
 */
#include "platform/kernel/driver_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>

#include "platform/kernel/device_ids.h"
#include "platform/kernel/driver_reinitialization.h"
#include "platform/kernel/pnp_work.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/trace.h"

// Defined by the manager: plugs again the nodes that had no driver.
void KiRetryDevicesWithoutDriver();

namespace {

constexpr ULONG kRegistryPathTag = KiPoolTag("PpRp");
constexpr char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// One loaded driver. devices counts the nodes that KiReferenceDriverFor gave this object and
// KiDereferenceDriver has not yet released; an unload is tried only when it drops to zero.
struct LoadedDriver {
  PDRIVER_OBJECT object;
  void* image;                 // from dlopen, or null for an entry point of the program
  ULONG devices;
  UNICODE_STRING registryPath; // pool block, kept while loaded; ServiceKeyName points into it
};

struct Package {
  KiDriverPackage package;
  std::optional<LoadedDriver> loaded;
};

struct Table {
  std::mutex lock;  // for KiListLoadedDrivers; changes happen inside Plug and Play operations
  std::list<Package> packages;  // a list: packages stay put while drivers run
};

// Allocated once and never freed, so the table outlives static destruction.
Table& table() {
  static auto* instance = new Table;
  return *instance;
}

// Accepts 1 to 64 ASCII letters, digits and underscores: "usb_hub2" passes, while an empty name
// and "my-driver" fail.
bool isValidServiceName(std::u16string_view service) {
  if (service.empty() || service.size() > 64) return false;
  return std::all_of(service.begin(), service.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
  });
}

// KiInstallDriver rejects a second package with the same service, so the first hit is the only
// one.
Package* packageOf(std::u16string_view service) {
  for (Package& package : table().packages) {
    if (KiIdsEqual(package.package.service, service)) return &package;
  }
  return nullptr;
}

// Only loaded packages hold an object, so this finds only drivers that are loaded now.
Package* packageOf(PDRIVER_OBJECT driverObject) {
  for (Package& package : table().packages) {
    if (package.loaded && package.loaded->object == driverObject) return &package;
  }
  return nullptr;
}

// The device's IDs form the outer loop, so an earlier ID wins over install order. With IDs {A, B},
// where the first installed package lists B and the second lists A, the second is chosen.
Package* packageMatching(const std::vector<std::u16string>& ids) {
  for (const std::u16string& id : ids) {
    for (Package& package : table().packages) {
      for (const std::u16string& listed : package.package.ids) {
        if (KiIdsEqual(listed, id)) return &package;
      }
    }
  }
  return nullptr;
}

// Builds the key in a paged pool block with a terminating zero that Length leaves out. For service
// "foo" the text is the 52-character prefix plus 3, so Length is 110 bytes and MaximumLength 112;
// discard frees the block.
bool makeRegistryPath(std::u16string_view service, UNICODE_STRING* path) {
  std::u16string text = kServicesKey;
  text += service;
  const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kRegistryPathTag));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, text.c_str(), bytes);
  *path = UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)), static_cast<USHORT>(bytes), buffer};
  return true;
}

// The driver's object and image go; a driver that left devices behind cannot lose its object.
void discard(PDRIVER_OBJECT object, void* image, UNICODE_STRING* registryPath, const std::u16string& service) {
  // While device objects are still linked to the driver, everything stays: the object, the path
  // block and the image.
  if (object->DeviceObject != nullptr) {
    DbgPrint("PnP: driver %s keeps device objects; it stays loaded\n", KiNarrowId(service).c_str());
    return;
  }
  KiDeleteDriverObject(object);
  ExFreePoolWithTag(registryPath->Buffer, kRegistryPathTag);
  if (image != nullptr) dlclose(image);
}

NTSTATUS load(Package& package) {
  const KiDriverPackage& description = package.package;
  const std::string name = KiNarrowId(description.service);
  PDRIVER_INITIALIZE entry = description.entry;
  void* image = nullptr;
  // KiInstallDriver ensures a package has either an image or an entry point. RTLD_NOW makes
  // unresolved symbols fail here instead of during a later call.
  if (!description.imagePath.empty()) {
    image = dlopen(description.imagePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) {
      DbgPrint("PnP: cannot load driver %s: %s\n", name.c_str(), dlerror());
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image, "DriverEntry"));
    if (entry == nullptr) {
      DbgPrint("PnP: driver %s has no DriverEntry\n", name.c_str());
      dlclose(image);
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
  }
  PDRIVER_OBJECT object = nullptr;
  NTSTATUS status = KiCreateDriverObject(description.service.c_str(), &object);
  UNICODE_STRING registryPath{};
  // A failed path allocation deletes the new object, so only the image is left to close below.
  if (NT_SUCCESS(status) && !makeRegistryPath(description.service, &registryPath)) {
    KiDeleteDriverObject(object);
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(status)) {
    if (image != nullptr) dlclose(image);
    return status;
  }
  // ServiceKeyName shares the path block, starting after the prefix. std::size counts the
  // terminator, so keyOffset is 52; for "foo" Length is 6 bytes and MaximumLength 8, taking in the
  // shared terminator.
  const size_t keyOffset = std::size(kServicesKey) - 1;
  object->DriverInit = entry;
  object->DriverExtension->ServiceKeyName =
      UNICODE_STRING{static_cast<USHORT>(description.service.size() * sizeof(WCHAR)),
                     static_cast<USHORT>((description.service.size() + 1) * sizeof(WCHAR)),
                     registryPath.Buffer + keyOffset};
  status = entry(object, &registryPath);
  if (!NT_SUCCESS(status)) {
    DbgPrint("PnP: DriverEntry of %s failed (%08X)\n", name.c_str(), static_cast<unsigned>(status));
    // Routines the failed DriverEntry registered are dropped without running.
    KiForgetDriverReinitialization(object);
    discard(object, image, &registryPath, description.service);
    return status;
  }
  // Reinitialisation runs before the package is marked loaded, so KiListLoadedDrivers shows the
  // driver only after all its initialisation. The table lock covers only the assignment.
  KiRunDriverReinitialization(object);
  std::lock_guard guard(table().lock);
  package.loaded = LoadedDriver{object, image, 0, registryPath};
  return STATUS_SUCCESS;
}

// Unloads a driver that serves no device. False when it has to stay loaded.
bool unload(Package& package, bool evenWithoutUnloadRoutine) {
  LoadedDriver& driver = *package.loaded;
  // A driver still owning device objects is kept, and its DriverUnload is not called.
  if (driver.object->DeviceObject != nullptr) {
    DbgPrint("PnP: driver %s keeps device objects; it stays loaded\n", KiNarrowId(package.package.service).c_str());
    return false;
  }
  if (driver.object->DriverUnload != nullptr) {
    driver.object->DriverUnload(driver.object);
  } else if (!evenWithoutUnloadRoutine) {
    return false;
  }
  // Copied out because reset destroys the LoadedDriver that `driver` refers to; discard then runs
  // after the lock is released.
  LoadedDriver gone = driver;
  {
    std::lock_guard guard(table().lock);
    package.loaded.reset();
  }
  discard(gone.object, gone.image, &gone.registryPath, package.package.service);
  return true;
}

}  // namespace

NTSTATUS KiInstallDriver(const KiDriverPackage& package) {
  PAGED_CODE();
  // Exactly one source is allowed: an image path with a null entry, or an empty path with an
  // entry. Both or neither fail.
  const bool oneSource = package.imagePath.empty() != (package.entry == nullptr);
  const bool idsValid = !package.ids.empty() && std::all_of(package.ids.begin(), package.ids.end(),
                                                            [](const std::u16string& id) { return KiIsValidDeviceId(id); });
  if (!isValidServiceName(package.service) || !oneSource || !idsValid) return STATUS_INVALID_PARAMETER;
  {
    PnpOperation operation;
    if (packageOf(package.service) != nullptr) return STATUS_INVALID_PARAMETER;
    {
      std::lock_guard guard(table().lock);
      // std::list keeps existing packages in place, so Package pointers held elsewhere stay valid
      // after the push.
      table().packages.push_back(Package{package, std::nullopt});
    }
    // Done inside the same operation, so nodes without a driver may load this package's driver and
    // start before the call returns.
    KiRetryDevicesWithoutDriver();
  }
  return STATUS_SUCCESS;
}

NTSTATUS KiUninstallDriver(std::u16string_view service) {
  PAGED_CODE();
  PnpOperation operation;
  Package* package = packageOf(service);
  if (package == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // A node still counted on the driver refuses the uninstall. A driver without devices is unloaded
  // even without DriverUnload, but one still owning device objects also refuses.
  if (package->loaded && (package->loaded->devices != 0 || !unload(*package, true))) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  std::lock_guard guard(table().lock);
  // Erased by address, so exactly the list node found above goes.
  std::erase_if(table().packages, [&](const Package& entry) { return &entry == package; });
  return STATUS_SUCCESS;
}

std::vector<std::u16string> KiListLoadedDrivers() {
  std::lock_guard guard(table().lock);
  std::vector<std::u16string> services;
  for (const Package& package : table().packages) {
    if (package.loaded) services.push_back(package.package.service);
  }
  return services;
}

NTSTATUS KiReferenceDriverFor(const std::vector<std::u16string>& ids, PDRIVER_OBJECT* driverObject) {
  PAGED_CODE();
  *driverObject = nullptr;
  Package* package = packageMatching(ids);
  if (package == nullptr) return STATUS_NO_MATCH;
  if (!package->loaded) {
    const NTSTATUS status = load(*package);
    if (!NT_SUCCESS(status)) return status;
  }
  // The count rises only after a successful load, so a failed load leaves nothing to release.
  ++package->loaded->devices;
  *driverObject = package->loaded->object;
  return STATUS_SUCCESS;
}

void KiDereferenceDriver(PDRIVER_OBJECT driverObject) {
  PAGED_CODE();
  Package* package = packageOf(driverObject);
  // An unknown object is ignored. Each call drops the count by one, and an unload is tried only at
  // zero.
  if (package == nullptr || --package->loaded->devices != 0) return;
  // A refused unload leaves the driver loaded with zero devices. The next KiReferenceDriverFor
  // reuses it, and KiUninstallDriver can still close it.
  unload(*package, false);
}
