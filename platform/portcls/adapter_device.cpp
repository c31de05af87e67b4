/*
 * Holds one adapter device's library state, reached from the device object through a header at the
 * start of its extension that pairs a marker value with the state pointer. Every state is also
 * kept in a global list for the inspection calls. Registration, connection and teardown change
 * their lists under the state's mutex but make device-interface calls, release children and drop
 * references outside it. The global lock is taken before a state's mutex when listing, and destroy
 * releases its mutex before the destructor takes the global lock, so the two are never taken in
 * the opposite order.
 */
#include "platform/portcls/adapter_device.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/device_interface.h"

namespace {

// What the library keeps at the start of an adapter device's extension.
struct ExtensionHeader {
  uint64_t magic;
  PortClassDevice* device;
};
// The extension must hold at least this header; of() checks the device's size against the same
// constant.
static_assert(sizeof(ExtensionHeader) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);
// Only compared: a header holding this value marks the extension as the library's, and destroy
// zeroes it.
constexpr uint64_t kMagic = 0x736C4374726F50ull;  // "PortCls"

// Every adapter device, for the inspection calls.
std::mutex devicesLock;
std::vector<PortClassDevice*> devices;

constexpr size_t kMaxNameCharacters = 255;

// Folds only ASCII A to Z; other characters compare exactly.
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool sameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

PortClassDevice* PortClassDevice::create(PDEVICE_OBJECT self, PCPFNSTARTDEVICE start, ULONG maxObjects) {
  auto* device = new PortClassDevice(self, start, maxObjects);
  if (device == nullptr) return nullptr;
  *static_cast<ExtensionHeader*>(self->DeviceExtension) = {kMagic, device};
  // Published in the list only after the extension header points to it.
  std::lock_guard guard(devicesLock);
  devices.push_back(device);
  return device;
}

PortClassDevice* PortClassDevice::of(PDEVICE_OBJECT deviceObject) {
  // The size test makes sure the extension is large enough to hold the header before it is read.
  if (deviceObject == nullptr || !KiIsDeviceObject(deviceObject) || deviceObject->DeviceExtension == nullptr ||
      deviceObject->Size < sizeof(DEVICE_OBJECT) + PORT_CLASS_DEVICE_EXTENSION_SIZE) {
    return nullptr;
  }
  const auto* header = static_cast<const ExtensionHeader*>(deviceObject->DeviceExtension);
  return header->magic == kMagic ? header->device : nullptr;
}

// Takes only devicesLock; destroy has already released lock_ by the time it deletes the state.
PortClassDevice::~PortClassDevice() {
  std::lock_guard guard(devicesLock);
  std::erase(devices, this);
}

void PortClassDevice::destroy() {
  PAGED_CODE();
  std::vector<Registered> subdevices;
  std::vector<Connection> connections;
  std::vector<Subdevice*> bound;
  {
    std::lock_guard guard(lock_);
    // The lists are moved out under the lock and worked on outside it, so interface calls and
    // child release run without the mutex.
    subdevices.swap(subdevices_);
    connections.swap(connections_);
    bound.swap(bound_);
    // Each port held here is alive: a port's destructor forgets itself under this lock first.
    for (Subdevice* port : bound) {
      port->forgetDevice();
      // The extra reference keeps each port alive through releaseChildren below, once the lock no
      // longer holds its destructor back.
      port->asInterface().AddRef();
    }
  }
  for (Registered& entry : subdevices) dropLinks(entry.links);
  for (Subdevice* port : bound) {
    port->releaseChildren();
    port->asInterface().Release();
  }
  *static_cast<ExtensionHeader*>(self_->DeviceExtension) = {};
  // With the header cleared, of() returns null for this device from now on. The swapped-out
  // subdevice and connection references are dropped only as the locals go out of scope, after this
  // delete.
  delete this;
}

void PortClassDevice::rememberPort(Subdevice& port) {
  std::lock_guard guard(lock_);
  bound_.push_back(&port);
}

void PortClassDevice::forgetPort(Subdevice& port) {
  std::lock_guard guard(lock_);
  std::erase(bound_, &port);
}

void PortClassDevice::dropLinks(std::vector<UNICODE_STRING>& links) {
  for (UNICODE_STRING& link : links) {
    IoSetDeviceInterfaceState(&link, 0);
    RtlFreeUnicodeString(&link);
  }
  links.clear();
}

NTSTATUS PortClassDevice::registerSubdevice(const WCHAR* name, ISubdevice& port) {
  PAGED_CODE();
  // A null name becomes an empty view and is rejected with the empty one; names run from 1 to 255
  // characters.
  const std::u16string_view wanted = name != nullptr ? std::u16string_view(name) : std::u16string_view();
  if (wanted.empty() || wanted.size() > kMaxNameCharacters) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard guard(lock_);
    for (const Registered& entry : subdevices_) {
      // Names collide regardless of ASCII case, and one port cannot be registered under two names.
      if (sameName(entry.name, wanted) || entry.port.get() == &port) return STATUS_OBJECT_NAME_COLLISION;
    }
    // maxObjects_ caps registered subdevices only; connections are not counted against it.
    if (subdevices_.size() >= maxObjects_) return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Interfaces are registered and enabled outside the lock: enabling broadcasts, and whoever
  // listens may look at the registry. The entry is in before any is enabled, so a client acting on
  // an arrival finds the subdevice to open.
  Registered entry{std::u16string(wanted), ComReference<ISubdevice>(), {}};
  // referenceString points into this copy, so the copy must outlive every
  // IoRegisterDeviceInterface call.
  std::u16string reference(wanted);
  UNICODE_STRING referenceString;
  RtlInitUnicodeString(&referenceString, reference.c_str());
  for (const GUID& category : port.subdevice().categories()) {
    UNICODE_STRING link{};
    const NTSTATUS status = IoRegisterDeviceInterface(pdo_, &category, &referenceString, &link);
    if (!NT_SUCCESS(status)) {
      // Links registered for earlier categories are disabled and freed before the failure returns.
      dropLinks(entry.links);
      return status;
    }
    entry.links.push_back(link);
  }
  // A shallow copy: the link buffers stay owned by the entry, and the copy lets the enabling loop
  // run without the lock after the entry moves into the list.
  std::vector<UNICODE_STRING> links = entry.links;
  // The entry holds its own reference to the port, released when the entry goes.
  port.AddRef();
  entry.port.reset(&port);
  {
    std::lock_guard guard(lock_);
    subdevices_.push_back(std::move(entry));
  }
  for (UNICODE_STRING& link : links) {
    const NTSTATUS status = IoSetDeviceInterfaceState(&link, 1);
    if (!NT_SUCCESS(status)) {
      Registered failed;
      {
        std::lock_guard guard(lock_);
        auto found = std::find_if(subdevices_.begin(), subdevices_.end(),
                                  [&](const Registered& e) { return e.port.get() == &port; });
        // The entry may already be gone through a concurrent unregisterSubdevice, which then
        // dropped the links itself; failed stays empty and nothing is dropped twice.
        if (found != subdevices_.end()) {
          failed = std::move(*found);
          subdevices_.erase(found);
        }
      }
      dropLinks(failed.links);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS PortClassDevice::unregisterSubdevice(ISubdevice& port) {
  PAGED_CODE();
  Registered removed;
  {
    std::lock_guard guard(lock_);
    auto found = std::find_if(subdevices_.begin(), subdevices_.end(),
                              [&](const Registered& entry) { return entry.port.get() == &port; });
    // STATUS_NOT_FOUND for a port never registered or already removed.
    if (found == subdevices_.end()) return STATUS_NOT_FOUND;
    removed = std::move(*found);
    subdevices_.erase(found);
  }
  dropLinks(removed.links);
  // The entry's reference to the port is released when removed leaves scope at the return.
  port.subdevice().releaseChildren();
  return STATUS_SUCCESS;
}

NTSTATUS PortClassDevice::registerConnection(ISubdevice& from, ULONG fromPin, ISubdevice& to, ULONG toPin) {
  PAGED_CODE();
  // Both pin indices must name pins of their subdevices.
  if (from.subdevice().pin(fromPin) == nullptr || to.subdevice().pin(toPin) == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  for (const Connection& c : connections_) {
    // Only the exact four values count as a duplicate; the same two subdevices may be linked
    // through other pins.
    if (c.from.get() == &from && c.fromPin == fromPin && c.to.get() == &to && c.toPin == toPin) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  from.AddRef();
  to.AddRef();
  connections_.push_back(Connection{ComReference<ISubdevice>(&from), fromPin, ComReference<ISubdevice>(&to), toPin});
  return STATUS_SUCCESS;
}

NTSTATUS PortClassDevice::unregisterConnection(ISubdevice& from, ULONG fromPin, ISubdevice& to, ULONG toPin) {
  PAGED_CODE();
  Connection removed;
  {
    std::lock_guard guard(lock_);
    auto found = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
      return c.from.get() == &from && c.fromPin == fromPin && c.to.get() == &to && c.toPin == toPin;
    });
    if (found == connections_.end()) return STATUS_NOT_FOUND;
    // Moved out so the two references are dropped at the return, after the lock is released.
    removed = std::move(*found);
    connections_.erase(found);
  }
  return STATUS_SUCCESS;
}

ISubdevice* PortClassDevice::findSubdevice(std::u16string_view name) {
  std::lock_guard guard(lock_);
  for (const Registered& entry : subdevices_) {
    if (sameName(entry.name, name)) {
      // Referenced under the lock so a later unregisterSubdevice cannot release the port the
      // caller now holds.
      entry.port->AddRef();
      return entry.port.get();
    }
  }
  return nullptr;
}

std::vector<ComReference<IPowerNotify>> PortClassDevice::powerNotifications() {
  std::vector<ComReference<IPowerNotify>> notifications;
  std::lock_guard guard(lock_);
  for (const Registered& entry : subdevices_) {
    // Collected under the lock; the caller notifies outside it.
    ComReference<IPowerNotify> notify = entry.port->subdevice().powerNotify();
    if (notify) notifications.push_back(std::move(notify));
  }
  return notifications;
}

std::u16string PortClassDevice::nameOf(ISubdevice& port) const {
  // Caller holds lock_. Gives an empty name when a connection endpoint is no longer registered.
  for (const Registered& entry : subdevices_) {
    if (entry.port.get() == &port) return entry.name;
  }
  return {};
}

void PortClassDevice::describe(std::vector<PcSubdeviceInfo>& subdevices, std::vector<PcConnectionInfo>& connections) {
  std::lock_guard guard(lock_);
  for (const Registered& entry : subdevices_) {
    Subdevice& port = entry.port->subdevice();
    PcSubdeviceInfo info{self_, entry.name, {}, port.openFilters.load(), port.openPins.load()};
    for (const UNICODE_STRING& link : entry.links) {
      // Length is in bytes, so a Length of 20 gives 10 characters; the buffer is not read up to a
      // terminator.
      info.interfaceLinks.emplace_back(link.Buffer, link.Buffer + link.Length / sizeof(WCHAR));
    }
    subdevices.push_back(std::move(info));
  }
  for (const Connection& c : connections_) {
    connections.push_back({self_, nameOf(*c.from.get()), c.fromPin, nameOf(*c.to.get()), c.toPin});
  }
}

// ---- the library's entry points for the registry

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, const WCHAR* name, IUnknown* unknown) {
  PAGED_CODE();
  PortClassDevice* device = PortClassDevice::of(deviceObject);
  ComReference<ISubdevice> port(SubdeviceOf(unknown));
  // Both the device and the port must belong to the library, and the port must be bound to this
  // same adapter device.
  if (device == nullptr || !port || port->subdevice().device() != device) return STATUS_INVALID_PARAMETER;
  return device->registerSubdevice(name, *port.get());
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, IUnknown* fromUnknown, ULONG fromPin,
                                      IUnknown* toUnknown, ULONG toPin) {
  PAGED_CODE();
  PortClassDevice* device = PortClassDevice::of(deviceObject);
  ComReference<ISubdevice> from(SubdeviceOf(fromUnknown));
  ComReference<ISubdevice> to(SubdeviceOf(toUnknown));
  if (device == nullptr || !from || !to || from->subdevice().device() != device || to->subdevice().device() != device) {
    return STATUS_INVALID_PARAMETER;
  }
  return device->registerConnection(*from.get(), fromPin, *to.get(), toPin);
}

std::vector<PcSubdeviceInfo> KiListPortClassSubdevices() {
  std::vector<PcSubdeviceInfo> subdevices;
  std::vector<PcConnectionInfo> connections;
  std::lock_guard guard(devicesLock);
  // Holding devicesLock across describe keeps each listed state from being deleted mid-listing,
  // since the destructor takes the same lock.
  for (PortClassDevice* device : devices) device->describe(subdevices, connections);
  // Connections are gathered too and discarded; KiListPortClassConnections does the reverse.
  return subdevices;
}

std::vector<PcConnectionInfo> KiListPortClassConnections() {
  std::vector<PcSubdeviceInfo> subdevices;
  std::vector<PcConnectionInfo> connections;
  std::lock_guard guard(devicesLock);
  for (PortClassDevice* device : devices) device->describe(subdevices, connections);
  return connections;
}
