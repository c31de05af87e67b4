#pragma once
// The library's state for one adapter device: its stack, the adapter's start routine, the
// registered subdevices with their device interfaces, the physical connections, the open files and
// the device power state. It lives in pool; the first bytes of the device's extension point to it.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/subdevice.h"

class PortClassDevice : public TaggedPoolObject<KiPoolTag("PcDv")> {
 public:
  // Passive level, by PcAddAdapterDevice; null when the pool fails.
  static PortClassDevice* create(PDEVICE_OBJECT self, PCPFNSTARTDEVICE start, ULONG maxObjects);
  // The library's state of `deviceObject`, or null when it is not an adapter device of the library.
  static PortClassDevice* of(PDEVICE_OBJECT deviceObject);

  PDEVICE_OBJECT self() const { return self_; }
  PDEVICE_OBJECT lower() const { return lower_; }
  PDEVICE_OBJECT pdo() const { return pdo_; }
  void attach(PDEVICE_OBJECT pdo, PDEVICE_OBJECT lower) {
    pdo_ = pdo;
    lower_ = lower;
  }
  PCPFNSTARTDEVICE startRoutine() const { return start_; }

  // ---- subdevices and connections (passive level; see portcls.h for the codes)
  NTSTATUS registerSubdevice(const WCHAR* name, ISubdevice& port);
  NTSTATUS unregisterSubdevice(ISubdevice& port);
  NTSTATUS registerConnection(ISubdevice& from, ULONG fromPin, ISubdevice& to, ULONG toPin);
  NTSTATUS unregisterConnection(ISubdevice& from, ULONG fromPin, ISubdevice& to, ULONG toPin);
  // The registered subdevice of `name` (letter case ignored), referenced; null when none.
  ISubdevice* findSubdevice(std::u16string_view name);
  // Every subdevice's power notification, in registration order, referenced for the caller.
  std::vector<ComReference<IPowerNotify>> powerNotifications();
  void describe(std::vector<PcSubdeviceInfo>& subdevices, std::vector<PcConnectionInfo>& connections);

  // Bound ports (not referenced): their children are released at the removal. A port forgets
  // itself when it goes first.
  void rememberPort(Subdevice& port);
  void forgetPort(Subdevice& port);

  // ---- files open on the device (filters and pins)
  void fileOpened(bool pin) { (pin ? openPins_ : openFilters_).fetch_add(1); }
  void fileClosed(bool pin) { (pin ? openPins_ : openFilters_).fetch_sub(1); }
  bool filesOpen() const { return openFilters_.load() + openPins_.load() != 0; }

  std::atomic<DEVICE_POWER_STATE> power{PowerDeviceD0};

  // Passive level, by the removal: drops every subdevice and connection, then the state itself.
  void destroy();

 private:
  struct Registered {
    std::u16string name;
    ComReference<ISubdevice> port;
    std::vector<UNICODE_STRING> links;  // from IoRegisterDeviceInterface, enabled
  };
  struct Connection {
    ComReference<ISubdevice> from;
    ULONG fromPin;
    ComReference<ISubdevice> to;
    ULONG toPin;
  };

  PortClassDevice(PDEVICE_OBJECT self, PCPFNSTARTDEVICE start, ULONG maxObjects)
      : self_(self), start_(start), maxObjects_(maxObjects) {}
  ~PortClassDevice();
  static void dropLinks(std::vector<UNICODE_STRING>& links);
  std::u16string nameOf(ISubdevice& port) const;  // under lock_

  PDEVICE_OBJECT self_;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT lower_ = nullptr;
  PCPFNSTARTDEVICE start_;
  ULONG maxObjects_;
  std::atomic<ULONG> openFilters_{0};
  std::atomic<ULONG> openPins_{0};

  mutable std::mutex lock_;
  std::vector<Registered> subdevices_;
  std::vector<Connection> connections_;
  std::vector<Subdevice*> bound_;
};
