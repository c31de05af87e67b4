/*
 * Keeps every registered device interface in one locked list, each entry holding a reference on
 * its PDO. It numbers PDOs so all interfaces of one PDO share a link number. Registration builds
 * the link from the driver name, that number, the class and the reference string. Enabling,
 * disabling, holding and releasing flip each entry's enabled and announced flags. Arrival and
 * removal broadcasts are collected under the lock and sent after it is released. Listing shows
 * only announced entries, while lookup for an open needs only enabled ones.
 */
#include "platform/kernel/device_interface.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/kernel/device_broadcast.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kLinkTag = KiPoolTag("IoSl");

// Announced implies enabled: only enabling and release set announced, and each path that clears
// enabled also clears announced or erases the entry.
struct InterfaceEntry {
  GUID interfaceClass;
  std::string link;
  std::u16string referenceString;
  PDEVICE_OBJECT pdo;  // referenced while the entry exists
  bool enabled;
  bool announced;  // its arrival was broadcast (and it is listed); only while enabled
};

struct Registry {
  std::mutex lock;
  std::vector<InterfaceEntry> entries;  // in registration order
  // The number a PDO got at its first registration, shared by all its interfaces.
  // KiRemoveDeviceInterfaces drops it.
  std::map<PDEVICE_OBJECT, unsigned> instanceNumbers;
  // Only grows, so a number once handed out never goes to another PDO.
  unsigned nextInstance = 1;
  std::set<PDEVICE_OBJECT> starting;  // PDOs whose devices are starting: arrivals wait
};

Registry& registry() {
  // Allocated once and never destroyed, so the registry stays usable for any caller.
  static auto* instance = new Registry;
  return *instance;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The driver's name after "\Driver\", as the bus part of a link.
std::string busNameOf(PDEVICE_OBJECT pdo) {
  std::string bus;
  const UNICODE_STRING& name = pdo->DriverObject->DriverName;
  for (size_t i = 0; i < name.Length / sizeof(WCHAR); ++i) {
    const WCHAR c = name.Buffer[i];
    if (c == u'\\') {
      bus.clear();
      continue;
    }
    bus += c < 0x80 && std::isalnum(static_cast<int>(c)) ? static_cast<char>(std::toupper(static_cast<int>(c))) : '_';
  }
  return bus.empty() ? "DEVICE" : bus;
}

// ASCII without path separators, or false.
bool referenceStringFrom(PCUNICODE_STRING source, std::u16string* reference) {
  reference->clear();
  // A null source means no reference string, which is allowed and yields an empty one.
  if (source == nullptr) return true;
  if (source->Length != 0 && source->Buffer == nullptr) return false;
  for (size_t i = 0; i < source->Length / sizeof(WCHAR); ++i) {
    const WCHAR c = source->Buffer[i];
    // Embedded zeros, non-ASCII characters and both separators are refused. This keeps the
    // reference string a single component after the '\' that makeLink adds.
    if (c == 0 || c >= 0x80 || c == u'\\' || c == u'/') return false;
    *reference += c;
  }
  return true;
}

std::string makeLink(const std::string& bus, unsigned instance, const GUID& interfaceClass,
                     const std::u16string& reference) {
  char number[16];
  // At least four digits, zero padded: 7 gives "0007", while 12345 stays "12345".
  std::snprintf(number, sizeof number, "%04u", instance);
  std::string link = "\\\\?\\PELLOX#" + bus + "#" + number + "#" + lowerCase(guidToString(interfaceClass));
  if (!reference.empty()) {
    link += '\\';
    for (char16_t c : reference) link += static_cast<char>(c);
  }
  return link;
}

// The link as a counted string in a pool buffer; false when the pool fails.
bool copyLinkOut(const std::string& link, PUNICODE_STRING out) {
  // Reserves one WCHAR per byte of the link plus a terminator, which MaximumLength counts and
  // Length excludes. A 60-character link takes 122 bytes, with Length 120.
  const size_t bytes = (link.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kLinkTag));
  if (buffer == nullptr) return false;
  // Goes through unsigned char so bytes are widened without sign extension.
  for (size_t i = 0; i < link.size(); ++i) buffer[i] = static_cast<unsigned char>(link[i]);
  buffer[link.size()] = 0;
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
  out->MaximumLength = static_cast<USHORT>(bytes);
  return true;
}

std::string narrowed(PCUNICODE_STRING text) {
  std::string result;
  // A null string or buffer gives an empty link, which matches no entry because makeLink never
  // builds an empty one.
  if (text == nullptr || text->Buffer == nullptr) return result;
  for (size_t i = 0; i < text->Length / sizeof(WCHAR); ++i) {
    const WCHAR c = text->Buffer[i];
    result += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return result;
}

DeviceBroadcast arrivalOf(const InterfaceEntry& entry) {
  return DeviceBroadcast{DeviceBroadcastKind::InterfaceArrival, entry.interfaceClass, entry.link};
}

DeviceBroadcast removalOf(const InterfaceEntry& entry) {
  return DeviceBroadcast{DeviceBroadcastKind::InterfaceRemoval, entry.interfaceClass, entry.link};
}

// Disables `entry`; only what was announced is taken back.
void disable(InterfaceEntry& entry, std::vector<DeviceBroadcast>* changes) {
  // An entry enabled during a held start has announced false. Disabling it therefore broadcasts
  // nothing, matching the arrival that was never sent.
  if (entry.announced) changes->push_back(removalOf(entry));
  entry.enabled = false;
  entry.announced = false;
}

// Outside the registry's lock: a listener may list the interfaces.
void broadcastAll(const std::vector<DeviceBroadcast>& changes) {
  // Each broadcast runs every listener on this thread before the next broadcast is sent.
  for (const DeviceBroadcast& change : changes) KiBroadcastDeviceChange(change);
}

}  // namespace

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
  PAGED_CODE();
  // Clears the output right after the null checks, so every later failure leaves the caller an
  // empty string.
  if (interfaceClassGuid == nullptr || symbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
  *symbolicLinkName = UNICODE_STRING{0, 0, nullptr};
  // Reads the deletion flag with acquire ordering, and refuses PDOs already marked for deletion.
  if (!KiIsDeviceObject(physicalDeviceObject) ||
      __atomic_load_n(&physicalDeviceObject->deletePending, __ATOMIC_ACQUIRE)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  std::u16string reference;
  if (!referenceStringFrom(referenceString, &reference)) return STATUS_INVALID_PARAMETER;

  Registry& interfaces = registry();
  std::lock_guard guard(interfaces.lock);
  // Searches for the same PDO, class and exact reference string. A repeat hands out a fresh copy
  // of the existing link and takes no second PDO reference.
  for (const InterfaceEntry& entry : interfaces.entries) {
    if (entry.pdo == physicalDeviceObject && entry.interfaceClass == *interfaceClassGuid &&
        entry.referenceString == reference) {
      return copyLinkOut(entry.link, symbolicLinkName) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // try_emplace keeps an existing number, so only a PDO's first registration consumes
  // nextInstance.
  auto [numbered, isNew] = interfaces.instanceNumbers.try_emplace(physicalDeviceObject, interfaces.nextInstance);
  if (isNew) ++interfaces.nextInstance;
  std::string link = makeLink(busNameOf(physicalDeviceObject), numbered->second, *interfaceClassGuid, reference);
  if (!copyLinkOut(link, symbolicLinkName)) {
    // Forgets a number assigned just now, so a retry gives the PDO the next free number.
    if (isNew) interfaces.instanceNumbers.erase(numbered);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Takes one reference per entry; KiRemoveDeviceInterfaces drops one for each entry it erases.
  ObReferenceObject(physicalDeviceObject);
  interfaces.entries.push_back(InterfaceEntry{*interfaceClassGuid, std::move(link), std::move(reference),
                                              physicalDeviceObject, false, false});
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
  PAGED_CODE();
  const std::string link = narrowed(symbolicLinkName);
  std::vector<DeviceBroadcast> changes;
  {
    Registry& interfaces = registry();
    std::lock_guard guard(interfaces.lock);
    // Matches the whole link without regard to case; the first match wins.
    auto entry = std::find_if(interfaces.entries.begin(), interfaces.entries.end(),
                              [&](const InterfaceEntry& candidate) { return equalIgnoringCase(candidate.link, link); });
    if (entry == interfaces.entries.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (enable == 0 && entry->enabled) disable(*entry, &changes);
    if (enable != 0 && !entry->enabled) {
      entry->enabled = true;
      // While the PDO is held, the entry is enabled but stays unannounced.
      // KiReleaseInterfaceArrivals announces it later.
      entry->announced = !interfaces.starting.contains(entry->pdo);
      if (entry->announced) changes.push_back(arrivalOf(*entry));
    }
  }
  // Runs after the lock scope closes. A listener that lists interfaces would otherwise block on
  // this non-recursive mutex.
  broadcastAll(changes);
  return STATUS_SUCCESS;
}

void KiDisableDeviceInterfaces(PDEVICE_OBJECT physicalDeviceObject) {
  PAGED_CODE();
  std::vector<DeviceBroadcast> changes;
  {
    Registry& interfaces = registry();
    std::lock_guard guard(interfaces.lock);
    for (InterfaceEntry& entry : interfaces.entries) {
      if (entry.pdo == physicalDeviceObject && entry.enabled) disable(entry, &changes);
    }
  }
  broadcastAll(changes);
}

void KiRemoveDeviceInterfaces(PDEVICE_OBJECT physicalDeviceObject) {
  PAGED_CODE();
  // Counts the erased entries so that many references can be dropped once the lock is released.
  unsigned released = 0;
  std::vector<DeviceBroadcast> changes;
  {
    Registry& interfaces = registry();
    std::lock_guard guard(interfaces.lock);
    std::erase_if(interfaces.entries, [&](const InterfaceEntry& entry) {
      if (entry.pdo != physicalDeviceObject) return false;
      // Only announced entries get a removal, so listeners never see a removal without its
      // arrival.
      if (entry.announced) changes.push_back(removalOf(entry));
      ++released;
      return true;
    });
    // Drops the PDO's number and any hold, so a later PDO at the same address starts fresh.
    interfaces.instanceNumbers.erase(physicalDeviceObject);
    interfaces.starting.erase(physicalDeviceObject);
  }
  broadcastAll(changes);
  // Outside the lock: the last reference frees the device.
  for (unsigned i = 0; i < released; ++i) ObDereferenceObject(physicalDeviceObject);
}

void KiHoldInterfaceArrivals(PDEVICE_OBJECT physicalDeviceObject) {
  PAGED_CODE();
  Registry& interfaces = registry();
  std::lock_guard guard(interfaces.lock);
  interfaces.starting.insert(physicalDeviceObject);
}

void KiReleaseInterfaceArrivals(PDEVICE_OBJECT physicalDeviceObject, bool announce) {
  PAGED_CODE();
  std::vector<DeviceBroadcast> changes;
  {
    Registry& interfaces = registry();
    std::lock_guard guard(interfaces.lock);
    // Ends the hold even without `announce`. The entries then stay enabled but unannounced until
    // they are disabled.
    interfaces.starting.erase(physicalDeviceObject);
    for (InterfaceEntry& entry : interfaces.entries) {
      if (!announce || entry.pdo != physicalDeviceObject || !entry.enabled || entry.announced) continue;
      entry.announced = true;
      changes.push_back(arrivalOf(entry));
    }
  }
  broadcastAll(changes);
}

std::vector<std::string> KiListDeviceInterfaces(const GUID& interfaceClassGuid) {
  PAGED_CODE();
  std::vector<std::string> links;
  Registry& interfaces = registry();
  std::lock_guard guard(interfaces.lock);
  for (const InterfaceEntry& entry : interfaces.entries) {
    // Leaves out an announced entry whose PDO is marked for deletion.
    const bool deleting = __atomic_load_n(&entry.pdo->deletePending, __ATOMIC_ACQUIRE) != 0;
    if (entry.announced && entry.interfaceClass == interfaceClassGuid && !deleting) {
      links.push_back(entry.link);
    }
  }
  return links;
}

NTSTATUS KiLookupDeviceInterface(std::string_view link, PDEVICE_OBJECT* physicalDeviceObject,
                                 std::u16string* referenceString) {
  PAGED_CODE();
  Registry& interfaces = registry();
  std::lock_guard guard(interfaces.lock);
  for (const InterfaceEntry& entry : interfaces.entries) {
    // Checks only enabled, not announced, so an interface enabled during a held start can already
    // be opened.
    if (entry.enabled && equalIgnoringCase(entry.link, link)) {
      // Takes the caller's reference under the lock, before KiRemoveDeviceInterfaces could drop
      // the registry's own.
      ObReferenceObject(entry.pdo);
      *physicalDeviceObject = entry.pdo;
      *referenceString = entry.referenceString;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}
