/*
 * Implements the state every port shares. bind() checks that a miniport's descriptor can be
 * walked, records the miniport and its optional IPowerNotify, and registers the port with its
 * adapter device. After that, the device, filters and pins read the descriptor, miniport and pin
 * instance counts through Subdevice. A spin lock guards the miniport, the power interface and the
 * counts, so readers get referenced copies while releaseChildren may drop both at any time. The
 * unregister answers find the library's port behind an IUnknown with SubdeviceOf and hand it to
 * the device.
 */
#include "platform/portcls/subdevice.h"

#include <algorithm>

#include "platform/portcls/adapter_device.h"

ISubdevice* SubdeviceOf(IUnknown* unknown) {
  if (unknown == nullptr) return nullptr;
  PVOID port = nullptr;
  // A success leaves the reference QueryInterface added, which the caller must release.
  return NT_SUCCESS(unknown->QueryInterface(IID_ISubdevice, &port)) ? static_cast<ISubdevice*>(port) : nullptr;
}

Subdevice::~Subdevice() { releaseChildren(); }

void Subdevice::unbind() {
  // Null once the device's removal has called forgetDevice, in which case there is no device left
  // to tell.
  if (PortClassDevice* device = this->device()) device->forgetPort(*this);
}

ComReference<IMiniport> Subdevice::miniport() const {
  KIRQL level;
  KeAcquireSpinLock(&lock_, &level);
  IMiniport* miniport = miniport_;
  // Referenced under the lock so a concurrent releaseChildren cannot drop the last reference
  // between the read and the AddRef.
  if (miniport != nullptr) miniport->AddRef();
  KeReleaseSpinLock(&lock_, level);
  return ComReference<IMiniport>(miniport);
}

ComReference<IPowerNotify> Subdevice::powerNotify() const {
  KIRQL level;
  KeAcquireSpinLock(&lock_, &level);
  IPowerNotify* notify = powerNotify_;
  if (notify != nullptr) notify->AddRef();
  KeReleaseSpinLock(&lock_, level);
  return ComReference<IPowerNotify>(notify);
}

void Subdevice::releaseChildren() {
  KIRQL level;
  KeAcquireSpinLock(&lock_, &level);
  // These adopt the references the port held, so they are released when the function returns,
  // after the lock is dropped.
  ComReference<IMiniport> miniport(miniport_);
  ComReference<IPowerNotify> notify(powerNotify_);
  miniport_ = nullptr;
  powerNotify_ = nullptr;
  KeReleaseSpinLock(&lock_, level);
  // Released here, at the caller's level: the miniport's destructor may release the port.
}

std::vector<GUID> Subdevice::categories() const {
  // Reads the descriptor unchecked, so this is only for a bound port. Descriptor categories come
  // first in their order, then each own category not already present: a descriptor of AUDIO and
  // RENDER on a WavePci port gives AUDIO, RENDER, CAPTURE.
  std::vector<GUID> all(descriptor_->Categories, descriptor_->Categories + descriptor_->CategoryCount);
  for (const GUID& own : ownCategories()) {
    if (std::find(all.begin(), all.end(), own) == all.end()) all.push_back(own);
  }
  return all;
}

const PCPIN_DESCRIPTOR* Subdevice::pin(ULONG pinId) const {
  if (descriptor_ == nullptr || pinId >= descriptor_->PinCount) return nullptr;
  return &descriptor_->Pins[pinId];
}

bool Subdevice::takeGlobalInstance(ULONG pinId) {
  KIRQL level;
  KeAcquireSpinLock(&lock_, &level);
  // pinId must be below the descriptor's PinCount. With a limit of 1, the first take moves the
  // count from 0 to 1, and the second finds 1 not below 1 and fails.
  const bool taken = globalInstances_[pinId] < descriptor_->Pins[pinId].MaxGlobalInstanceCount;
  if (taken) ++globalInstances_[pinId];
  KeReleaseSpinLock(&lock_, level);
  return taken;
}

void Subdevice::releaseGlobalInstance(ULONG pinId) {
  KIRQL level;
  KeAcquireSpinLock(&lock_, &level);
  // Must follow a successful takeGlobalInstance for the same pin, or the count wraps below zero.
  --globalInstances_[pinId];
  KeReleaseSpinLock(&lock_, level);
}

ULONG Subdevice::globalInstances(ULONG pinId) const {
  KIRQL level;
  KeAcquireSpinLock(&lock_, &level);
  const ULONG count = globalInstances_[pinId];
  KeReleaseSpinLock(&lock_, level);
  return count;
}

NTSTATUS Subdevice::createPin(FilterFile&, ULONG, const KSDATAFORMAT&, KsFile**) { return STATUS_INVALID_DEVICE_REQUEST; }

NTSTATUS Subdevice::checkBindable(PDEVICE_OBJECT deviceObject) const {
  PAGED_CODE();
  return bound() || PortClassDevice::of(deviceObject) == nullptr ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
}

namespace {

// A descriptor the library can walk without reading outside what it describes.
bool wellFormed(const PCFILTER_DESCRIPTOR& d) {
  // Pointers and item sizes are checked before any array is indexed; a data range shorter than
  // KSDATARANGE cannot be read as one.
  if (d.PinCount != 0 && (d.Pins == nullptr || d.PinSize != sizeof(PCPIN_DESCRIPTOR))) return false;
  if (d.NodeCount != 0 && (d.Nodes == nullptr || d.NodeSize != sizeof(PCNODE_DESCRIPTOR))) return false;
  if (d.ConnectionCount != 0 && d.Connections == nullptr) return false;
  if (d.CategoryCount != 0 && d.Categories == nullptr) return false;
  for (ULONG i = 0; i < d.PinCount; ++i) {
    const KSPIN_DESCRIPTOR& pin = d.Pins[i].KsPinDescriptor;
    if (pin.DataRangesCount != 0 && pin.DataRanges == nullptr) return false;
    for (ULONG r = 0; r < pin.DataRangesCount; ++r) {
      if (pin.DataRanges[r] == nullptr || pin.DataRanges[r]->FormatSize < sizeof(KSDATARANGE)) return false;
    }
  }
  return true;
}

}  // namespace

NTSTATUS Subdevice::bind(PDEVICE_OBJECT deviceObject, IMiniport* miniport) {
  PAGED_CODE();
  PPCFILTER_DESCRIPTOR description = nullptr;
  NTSTATUS status = miniport->GetDescription(&description);
  // A successful GetDescription that gives no descriptor, or one that fails wellFormed, is refused
  // the same way as a failed call.
  if (NT_SUCCESS(status) && (description == nullptr || !wellFormed(*description))) status = STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    miniport->Release();
    return status;
  }
  PVOID notify = nullptr;
  // IPowerNotify is optional; the reference the query adds is the one powerNotify_ holds.
  if (NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, &notify))) powerNotify_ = static_cast<IPowerNotify*>(notify);
  miniport_ = miniport;
  descriptor_ = description;
  globalInstances_.assign(description->PinCount, 0);
  PortClassDevice* device = PortClassDevice::of(deviceObject);
  // descriptor_ and miniport_ are set before the device is published with release ordering, so a
  // thread that sees the device through device() also sees them.
  device_.store(device, std::memory_order_release);
  // Not null here: every port's Init runs checkBindable on the same device object before binding.
  device->rememberPort(*this);
  return STATUS_SUCCESS;
}

NTSTATUS Subdevice::unregisterSubdevice(PDEVICE_OBJECT deviceObject, IUnknown* unknown) {
  PAGED_CODE();
  PortClassDevice* device = PortClassDevice::of(deviceObject);
  // The port to unregister is the one behind `unknown`, not necessarily the one answering; the
  // reference SubdeviceOf added ends on return.
  ComReference<ISubdevice> port(SubdeviceOf(unknown));
  if (device == nullptr || !port) return STATUS_INVALID_PARAMETER;
  return device->unregisterSubdevice(*port.get());
}

NTSTATUS Subdevice::unregisterConnection(PDEVICE_OBJECT deviceObject, IUnknown* fromUnknown, ULONG fromPin,
                                         IUnknown* toUnknown, ULONG toPin) {
  PAGED_CODE();
  PortClassDevice* device = PortClassDevice::of(deviceObject);
  ComReference<ISubdevice> from(SubdeviceOf(fromUnknown));
  ComReference<ISubdevice> to(SubdeviceOf(toUnknown));
  if (device == nullptr || !from || !to) return STATUS_INVALID_PARAMETER;
  return device->unregisterConnection(*from.get(), fromPin, *to.get(), toPin);
}
