#pragma once
// What every port of the library shares: the binding to an adapter device and a miniport, the
// filter descriptor, the pin instance counts, and the interfaces every port answers besides its
// own (IPortEvents, IUnregisterSubdevice, IUnregisterPhysicalConnection, and the library's own
// ISubdevice, by which the library recognises its ports behind an IUnknown).

#include <atomic>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/kernel/spinlock.h"
#include "platform/portcls/interfaces.h"
#include "platform/portcls/pool_object.h"

class PortClassDevice;
class Subdevice;
class FilterFile;
class KsFile;

// The library's own: never handed to adapters.
constexpr IID IID_ISubdevice = {0x5D1E6A8B, 0x6C1F, 0x4F5B, {0x9F, 0x2E, 0x50, 0x45, 0x4C, 0x4C, 0x4F, 0x58}};
struct ISubdevice : IUnknown {
  virtual Subdevice& subdevice() = 0;
};

// The port behind `unknown`, referenced, or null when it is not one of the library's ports.
ISubdevice* SubdeviceOf(IUnknown* unknown);

class Subdevice {
 public:
  virtual ~Subdevice();

  bool bound() const { return descriptor_ != nullptr; }
  // The device the port is bound to; null once that device was removed.
  PortClassDevice* device() const { return device_.load(std::memory_order_acquire); }
  // Valid while the miniport is held: by the port until its children are released, by each open
  // filter until it closes.
  const PCFILTER_DESCRIPTOR& descriptor() const { return *descriptor_; }
  // The miniport, referenced for the caller; empty once the port released its children.
  ComReference<IMiniport> miniport() const;
  // Referenced, or empty without one or once released.
  ComReference<IPowerNotify> powerNotify() const;
  virtual ISubdevice& asInterface() = 0;

  // Passive level. The port and its miniport hold each other; the cycle ends here, when the
  // subdevice is unregistered or its device removed: the port lets go of the miniport and of what
  // it took from it. Filters and pins already open keep their own references.
  virtual void releaseChildren();
  // Passive level, by the device's removal: the port is no longer bound to it.
  void forgetDevice() { device_.store(nullptr, std::memory_order_release); }

  // The interface classes the subdevice is registered under: the descriptor's categories, then the
  // port's own ones the descriptor lacks.
  std::vector<GUID> categories() const;
  const PCPIN_DESCRIPTOR* pin(ULONG pinId) const;

  // Passive level, by a filter. Counts an instance of `pinId` against the pin's global limit;
  // false when it is reached.
  bool takeGlobalInstance(ULONG pinId);
  void releaseGlobalInstance(ULONG pinId);
  ULONG globalInstances(ULONG pinId) const;

  // Files open on this subdevice, for the status display.
  std::atomic<ULONG> openFilters{0};
  std::atomic<ULONG> openPins{0};

  // Passive level, by a filter for a client's create. The port's pin object, as the file's
  // context. The format has passed CheckPinFormat. Ports without streaming pins refuse with
  // STATUS_INVALID_DEVICE_REQUEST.
  virtual NTSTATUS createPin(FilterFile& filter, ULONG pinId, const KSDATAFORMAT& format, KsFile** pin);

 protected:
  // The port's own categories (see categories()).
  virtual std::vector<GUID> ownCategories() const = 0;
  // Passive level, by the ports' Init. Binds to `deviceObject` and takes the miniport's descriptor;
  // `miniport` is adopted (released on failure). The port has already run the miniport's Init.
  NTSTATUS bind(PDEVICE_OBJECT deviceObject, IMiniport* miniport);
  // STATUS_INVALID_DEVICE_REQUEST when already bound or not a port class device.
  NTSTATUS checkBindable(PDEVICE_OBJECT deviceObject) const;
  // Called from the destructor of the concrete port: the device forgets it.
  void unbind();

  // Answers of IUnregisterSubdevice and IUnregisterPhysicalConnection, shared by every port.
  NTSTATUS unregisterSubdevice(PDEVICE_OBJECT deviceObject, IUnknown* unknown);
  NTSTATUS unregisterConnection(PDEVICE_OBJECT deviceObject, IUnknown* fromUnknown, ULONG fromPin,
                                IUnknown* toUnknown, ULONG toPin);

 private:
  std::atomic<PortClassDevice*> device_{nullptr};
  const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
  mutable KSPIN_LOCK lock_ = 0;          // guards what follows
  IMiniport* miniport_ = nullptr;        // referenced
  IPowerNotify* powerNotify_ = nullptr;  // referenced, or null
  std::vector<ULONG> globalInstances_;   // per pin
};

// The COM side of a port: IUnknown and the interfaces every port answers, around Subdevice.
template <class PortInterface>
class PortObject : public ComObject<PortInterface, IPortEvents, IUnregisterSubdevice, IUnregisterPhysicalConnection,
                                    ISubdevice>,
                   public Subdevice,
                   public PoolObject {
 public:
  ISubdevice& asInterface() override { return *this; }
  Subdevice& subdevice() override { return *this; }

  void AddEventToEventList(PVOID) override {}
  void GenerateEventList(const GUID*, ULONG, BOOLEAN, ULONG, BOOLEAN, ULONG) override {}

  NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, IUnknown* unknown) override {
    return unregisterSubdevice(deviceObject, unknown);
  }
  NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, IUnknown* fromUnknown, ULONG fromPin,
                                        IUnknown* toUnknown, ULONG toPin) override {
    return unregisterConnection(deviceObject, fromUnknown, fromPin, toUnknown, toPin);
  }

 protected:
  // The port's QueryInterface: `portIid` names PortInterface.
  HRESULT answerPortQuery(REFIID iid, PVOID* object, const IID& portIid) {
    PortInterface* port = this;
    return this->answerQuery(iid, object,
                             {{&IID_IUnknown, port},
                              {&IID_IPort, port},
                              {&portIid, port},
                              {&IID_IPortEvents, static_cast<IPortEvents*>(this)},
                              {&IID_IUnregisterSubdevice, static_cast<IUnregisterSubdevice*>(this)},
                              {&IID_IUnregisterPhysicalConnection, static_cast<IUnregisterPhysicalConnection*>(this)},
                              {&IID_ISubdevice, static_cast<ISubdevice*>(this)}},
                             STATUS_INVALID_PARAMETER);
  }
};
