/*
 * Serves one open filter on a port's subdevice. It holds references on the port and the miniport,
 * reads the miniport's descriptor, and counts the open pins of each pin type under lock_.
 * createPin validates the request, reserves a filter instance and a global instance, and takes a
 * filter reference before asking the port for the pin; pinClosed undoes all three, either on
 * failure or when the pin closes. Pin-set properties are answered here from the descriptor, while
 * node requests and the rest go to the descriptor's automation tables with the miniport as target.
 */
#include <cstring>

#include "platform/portcls/adapter_device.h"
#include "platform/portcls/data_intersection.h"
#include "platform/portcls/ks_file.h"

FilterFile* FilterFile::open(ISubdevice& port) {
  PAGED_CODE();
  ComReference<IMiniport> miniport = port.subdevice().miniport();
  if (!miniport) return nullptr;
  FilterFile* filter = new FilterFile(port, std::move(miniport));
  if (filter == nullptr) return nullptr;
  // There is one counter per pin type of the descriptor, each starting at zero. createPin,
  // pinClosed and the instance property index it by pin id.
  filter->instances_.assign(filter->descriptor_.PinCount, 0);
  return filter;
}

FilterFile::FilterFile(ISubdevice& port, ComReference<IMiniport> miniport)
    : miniport_(std::move(miniport)), descriptor_(port.subdevice().descriptor()) {
  // Takes its own reference on the port before storing it in port_.
  port.AddRef();
  port_.reset(&port);
  // The open-filter count and the device's file count rise here and fall in the destructor.
  this->port().openFilters.fetch_add(1);
  if (PortClassDevice* device = this->port().device()) device->fileOpened(false);
}

FilterFile::~FilterFile() {
  port().openFilters.fetch_sub(1);
  if (PortClassDevice* device = port().device()) device->fileClosed(false);
}

void FilterFile::release() {
  // fetch_sub returns the value before the decrement, so whichever caller drops the last reference
  // deletes the object.
  if (references_.fetch_sub(1) == 1) delete this;
}

NTSTATUS FilterFile::createPin(const KSPIN_CONNECT& connect, const KSDATAFORMAT& format, ULONG formatBytes,
                               KsFile** pin) {
  PAGED_CODE();
  *pin = nullptr;
  const ULONG pinId = connect.PinId;
  if (pinId >= descriptor_.PinCount) return STATUS_INVALID_PARAMETER;
  const PCPIN_DESCRIPTOR& described = descriptor_.Pins[pinId];
  const KSPIN_COMMUNICATION communication = described.KsPinDescriptor.Communication;
  // A client can create only pins that accept a connection as sink, or either way.
  if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // A format that fails the size or range check is refused before any count changes.
  if (!FormatFitsPin(format, formatBytes, described)) return STATUS_NO_MATCH;
  {
    std::lock_guard guard(lock_);
    // The filter's limit is checked first; if the global instance is then refused, the filter
    // count is left as it was.
    if (instances_[pinId] >= described.MaxFilterInstanceCount) return STATUS_INSUFFICIENT_RESOURCES;
    if (!port().takeGlobalInstance(pinId)) return STATUS_INSUFFICIENT_RESOURCES;
    ++instances_[pinId];
  }
  // The new pin keeps the filter alive through this reference, and pinClosed gives it back.
  addRef();
  const NTSTATUS status = port().createPin(*this, pinId, format, pin);
  // A failed creation undoes both counts and the reference just taken, just as a pin's close
  // would.
  if (!NT_SUCCESS(status)) pinClosed(pinId);
  return status;
}

void FilterFile::pinClosed(ULONG pinId) {
  {
    std::lock_guard guard(lock_);
    --instances_[pinId];
    port().releaseGlobalInstance(pinId);
  }
  // The release may delete this filter, so it happens after the lock is left and nothing follows
  // it.
  release();
}

NTSTATUS FilterFile::property(PropertyCall& call) {
  PAGED_CODE();
  // The pin set is tested first, so it is answered here even if the request also names a node.
  if (call.property->Set == KSPROPSETID_Pin) return pinProperty(call);
  if (call.isNodeRequest()) return CallNodeProperty(descriptor_, call, miniport_.get(), nullptr);
  return CallAutomation(descriptor_.AutomationTable, call, miniport_.get(), nullptr, ULONG(-1));
}

// The pin set is the library's own, answered from the descriptor.
NTSTATUS FilterFile::pinProperty(PropertyCall& call) {
  // Every pin property is read-only here; sets and basic-support queries are refused.
  if (call.verb() != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  // The pin count needs no pin id, so it is answered before the id is read and checked.
  if (call.property->Id == KSPROPERTY_PIN_CTYPES) return call.answer(&descriptor_.PinCount, sizeof(ULONG));
  const ULONG pinId = call.pinId();
  if (pinId >= descriptor_.PinCount) return STATUS_INVALID_PARAMETER;
  const PCPIN_DESCRIPTOR& pin = descriptor_.Pins[pinId];
  const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
  switch (call.property->Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
      KSPIN_CINSTANCES counts{pin.MaxFilterInstanceCount, 0};
      {
        std::lock_guard guard(lock_);
        // Read under the same lock that createPin and pinClosed take when they change the count.
        counts.CurrentCount = instances_[pinId];
      }
      return call.answer(&counts, sizeof counts);
    }
    case KSPROPERTY_PIN_DATAFLOW:
      return call.answer(&ks.DataFlow, sizeof ks.DataFlow);
    case KSPROPERTY_PIN_COMMUNICATION:
      return call.answer(&ks.Communication, sizeof ks.Communication);
    case KSPROPERTY_PIN_CATEGORY:
      return ks.Category != nullptr ? call.answer(ks.Category, sizeof(GUID)) : STATUS_NOT_FOUND;
    case KSPROPERTY_PIN_NAME:
      return ks.Name != nullptr ? call.answer(ks.Name, sizeof(GUID)) : STATUS_NOT_FOUND;
    case KSPROPERTY_PIN_DATARANGES: {
      // A KSMULTIPLE_ITEM, each range padded to 8 bytes.
      std::vector<uint8_t> list(sizeof(KSMULTIPLE_ITEM));
      for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        const KSDATARANGE& range = *ks.DataRanges[i];
        const size_t at = list.size();
        // Each range is padded to the next multiple of 8, so one of FormatSize 68 takes 72 bytes;
        // resize leaves the padding zeroed.
        list.resize(at + ((range.FormatSize + 7) & ~7u));
        std::memcpy(list.data() + at, &range, range.FormatSize);
      }
      // The header is written last because the total size is known only after every range has been
      // appended.
      const KSMULTIPLE_ITEM header{static_cast<ULONG>(list.size()), ks.DataRangesCount};
      std::memcpy(list.data(), &header, sizeof header);
      return call.answer(list.data(), header.Size);
    }
    case KSPROPERTY_PIN_DATAINTERSECTION: {
      // The client's range list follows the KSP_PIN in the input, so its length is the input size
      // minus that header.
      const auto* ranges = reinterpret_cast<const KSMULTIPLE_ITEM*>(reinterpret_cast<const uint8_t*>(call.property) +
                                                                    sizeof(KSP_PIN));
      return IntersectWithPin(*miniport_.get(), pin, pinId, ranges, call.inputBytes - sizeof(KSP_PIN), call.valueBytes,
                              call.value, &call.written);
    }
    default:
      return STATUS_NOT_FOUND;
  }
}
