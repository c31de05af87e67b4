#pragma once
// The contexts of the files a client opens on an adapter device: a filter (opened by subdevice
// name) and the pins created inside it. FILE_OBJECT.FsContext points to one.

#include <mutex>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/portcls/properties.h"
#include "platform/portcls/subdevice.h"

class KsFile {
 public:
  virtual ~KsFile() = default;
  // Passive level. An IOCTL_KS_PROPERTY request on the file.
  virtual NTSTATUS property(PropertyCall& call) = 0;
  // Passive level. An IOCTL_KS_WRITE_STREAM (`write`) or _READ_STREAM request: the file completes
  // it (now or later) and returns its status or STATUS_PENDING.
  virtual NTSTATUS stream(PIRP irp, bool write);
  // Passive level. IRP_MJ_CLEANUP: the client is done with the file.
  virtual void cleanup() {}
  // Passive level. IRP_MJ_CLOSE: the file's reference on the context goes.
  virtual void close() = 0;
};

class FilterFile final : public KsFile, public PoolObject {
 public:
  // Passive level. A filter of the registered subdevice `port` (whose children it holds while
  // open), or null when the port has released them or the pool fails.
  static FilterFile* open(ISubdevice& port);

  NTSTATUS property(PropertyCall& call) override;
  void close() override { release(); }

  // Passive level. A pin of the client's create request (see PcDispatchIrp): checks the pin, its
  // instance counts and the format, then lets the port create it.
  NTSTATUS createPin(const KSPIN_CONNECT& connect, const KSDATAFORMAT& format, ULONG formatBytes, KsFile** pin);
  // Passive level, by a pin as it closes.
  void pinClosed(ULONG pinId);

  Subdevice& port() { return port_->subdevice(); }
  IMiniport& miniport() { return *miniport_.get(); }
  const PCFILTER_DESCRIPTOR& descriptor() const { return descriptor_; }
  void addRef() { references_.fetch_add(1); }
  void release();

 private:
  FilterFile(ISubdevice& port, ComReference<IMiniport> miniport);
  ~FilterFile() override;
  NTSTATUS pinProperty(PropertyCall& call);

  ComReference<ISubdevice> port_;
  ComReference<IMiniport> miniport_;
  const PCFILTER_DESCRIPTOR& descriptor_;
  std::atomic<LONG> references_{1};  // the file's and one per pin
  std::mutex lock_;
  std::vector<ULONG> instances_;     // per pin, under lock_
};
