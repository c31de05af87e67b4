// The three port classes: WavePci (streams of a WavePci miniport), Topology (a filter of bridge
// pins and nodes), WaveCyclic (created for capability checks only).

#include "platform/portcls/adapter_device.h"
#include "platform/portcls/dma_channel.h"
#include "platform/portcls/service_group.h"
#include "platform/portcls/wave_pci_pin.h"

namespace {

// Returns the miniport interface with the reference QueryInterface added, which the caller then
// owns; null for a null object or a failed query.
template <class Miniport>
Miniport* queryMiniport(IUnknown* unknown, const IID& iid) {
  PVOID miniport = nullptr;
  if (unknown == nullptr || !NT_SUCCESS(unknown->QueryInterface(iid, &miniport))) return nullptr;
  return static_cast<Miniport*>(miniport);
}

// The service routine behind the WavePci port's sink: `miniport` is the pointer Init gave
// NewServiceCallback, and the sink holds no reference of its own on it.
void serveMiniport(void* miniport) { static_cast<IMiniportWavePci*>(miniport)->Service(); }

class PortWavePci final : public PortObject<IPortWavePci> {
 public:
  ~PortWavePci() override {
    unbind();
    // Qualified on purpose: when ~Subdevice later calls releaseChildren, only the base version
    // runs, which would leave the sink in the miniport's service group.
    PortWavePci::releaseChildren();
  }

  HRESULT QueryInterface(REFIID iid, PVOID* object) override { return answerPortQuery(iid, object, IID_IPortWavePci); }

  NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP, IUnknown* unknownMiniport, IUnknown* unknownAdapter,
                IResourceList* resourceList) override {
    PAGED_CODE();
    NTSTATUS status = checkBindable(deviceObject);
    if (!NT_SUCCESS(status)) return status;
    auto* miniport = queryMiniport<IMiniportWavePci>(unknownMiniport, IID_IMiniportWavePci);
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    IServiceGroup* group = nullptr;
    // The miniport may hand back a service group with a reference, adopted just below; a miniport
    // that returns none gets no sink, and Init still succeeds.
    status = miniport->Init(unknownAdapter, resourceList, this, &group);
    ComReference<IServiceGroup> miniportGroup(group);
    if (NT_SUCCESS(status) && miniportGroup) {
      // The sink calls the miniport's Service whenever the group is served; the group takes its
      // own reference in AddMember.
      ComReference<IServiceSink> sink(NewServiceCallback(serveMiniport, miniport));
      status = sink ? miniportGroup->AddMember(sink.get()) : STATUS_INSUFFICIENT_RESOURCES;
      // Kept even when AddMember failed; removing a sink that is not a member does nothing, so the
      // failure path below treats both cases alike.
      miniportSink_ = std::move(sink);
    }
    // On any failure the miniport's reference is dropped here, since bind never got it, and the
    // group's reference goes with `miniportGroup` on return.
    if (!NT_SUCCESS(status)) {
      if (miniportSink_) miniportGroup->RemoveMember(miniportSink_.get());
      miniportSink_.reset();
      miniport->Release();
      return status;
    }
    // Held so that releaseChildren can take the sink out of this group before the miniport goes.
    miniportGroup_ = std::move(miniportGroup);
    // bind adopts the miniport reference and releases it itself if the descriptor is refused.
    return bind(deviceObject, miniport);
  }

  void Notify(IServiceGroup* serviceGroup) override {
    if (serviceGroup != nullptr) serviceGroup->RequestService();
  }

  NTSTATUS NewMasterDmaChannel(IDmaChannel** dmaChannel, IUnknown* outerUnknown, POOL_TYPE, IResourceList*, BOOLEAN,
                               BOOLEAN, BOOLEAN, BOOLEAN, DMA_WIDTH, DMA_SPEED, ULONG maximumLength, ULONG) override {
    PAGED_CODE();
    *dmaChannel = nullptr;
    // Only the length is used and every other argument is ignored; a zero length or an outer
    // object is refused.
    if (outerUnknown != nullptr || maximumLength == 0) return STATUS_INVALID_PARAMETER;
    return NewInertDmaChannel(dmaChannel, maximumLength);
  }

  NTSTATUS createPin(FilterFile& filter, ULONG pinId, const KSDATAFORMAT& format, KsFile** pin) override {
    return NewWavePciPin(filter, pinId, format, pin);
  }

  // The sink leaves the group before the group and the miniport are dropped, so the group cannot
  // call Service on a miniport that is being released.
  void releaseChildren() override {
    if (miniportGroup_ && miniportSink_) miniportGroup_->RemoveMember(miniportSink_.get());
    miniportSink_.reset();
    miniportGroup_.reset();
    Subdevice::releaseChildren();
  }

 protected:
  std::vector<GUID> ownCategories() const override { return {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE}; }

 private:
  ComReference<IServiceGroup> miniportGroup_;
  ComReference<IServiceSink> miniportSink_;
};

class PortTopology final : public PortObject<IPortTopology> {
 public:
  ~PortTopology() override { unbind(); }

  HRESULT QueryInterface(REFIID iid, PVOID* object) override { return answerPortQuery(iid, object, IID_IPortTopology); }

  NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP, IUnknown* unknownMiniport, IUnknown* unknownAdapter,
                IResourceList* resourceList) override {
    PAGED_CODE();
    NTSTATUS status = checkBindable(deviceObject);
    if (!NT_SUCCESS(status)) return status;
    auto* miniport = queryMiniport<IMiniportTopology>(unknownMiniport, IID_IMiniportTopology);
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    status = miniport->Init(unknownAdapter, resourceList, this);
    if (!NT_SUCCESS(status)) {
      miniport->Release();
      return status;
    }
    return bind(deviceObject, miniport);
  }

 protected:
  std::vector<GUID> ownCategories() const override { return {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY}; }
};

// No WaveCyclic miniport interface is offered, so no miniport binds; the port exists for what it
// answers (IPortEvents among them).
class PortWaveCyclic final : public PortObject<IPortWaveCyclic> {
 public:
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    return answerPortQuery(iid, object, IID_IPortWaveCyclic);
  }
  // Even a bindable call fails with STATUS_INVALID_PARAMETER, so this port never binds and bound()
  // stays false; otherwise checkBindable's error is passed on.
  NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP, IUnknown*, IUnknown*, IResourceList*) override {
    PAGED_CODE();
    const NTSTATUS status = checkBindable(deviceObject);
    return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
  }
  void Notify(IServiceGroup* serviceGroup) override {
    if (serviceGroup != nullptr) serviceGroup->RequestService();
  }

 protected:
  std::vector<GUID> ownCategories() const override { return {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE}; }
};

}  // namespace

NTSTATUS PcNewPort(PPORT* port, REFCLSID classId) {
  PAGED_CODE();
  *port = nullptr;
  if (classId == CLSID_PortWavePci) {
    *port = new PortWavePci();
  } else if (classId == CLSID_PortTopology) {
    *port = new PortTopology();
  } else if (classId == CLSID_PortWaveCyclic) {
    *port = new PortWaveCyclic();
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // PoolObject's operator new yields null when the pool fails, so a null pointer here means
  // STATUS_INSUFFICIENT_RESOURCES.
  return *port != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
