// The small objects of the library: the empty resource list, service groups and their callbacks,
// the inert DMA channel.

#include "platform/com/com_object.h"
#include "platform/kernel/spinlock.h"
#include "platform/portcls/dma_channel.h"
#include "platform/portcls/pool_object.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/resource_list.h"
#include "platform/portcls/service_group.h"

namespace {

// A list of no entries; it answers only IUnknown and IResourceList and refuses every other
// interface with STATUS_INVALID_PARAMETER.
class EmptyResourceList final : public ComObject<IResourceList>, public PoolObject {
 public:
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    return answerQuery(iid, object, {{&IID_IUnknown, this}, {&IID_IResourceList, this}}, STATUS_INVALID_PARAMETER);
  }
  ULONG NumberOfEntries() override { return 0; }
};

class ServiceCallback final : public ComObject<IServiceSink>, public PoolObject {
 public:
  ServiceCallback(void (*service)(void*), void* context) : service_(service), context_(context) {}
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    return answerQuery(iid, object, {{&IID_IUnknown, this}, {&IID_IServiceSink, this}}, STATUS_INVALID_PARAMETER);
  }
  // Calls the routine with its context as given; the callback holds no reference on the context,
  // so the owner must remove the sink before the context goes.
  void RequestService() override { service_(context_); }

 private:
  void (*service_)(void*);
  void* context_;
};

// Members are served under the group's spin lock, which is what lets RemoveMember promise that a
// removed member is not running: a member must not notify its own group from its service.
class ServiceGroup final : public ComObject<IServiceGroup>, public PoolObject {
 public:
  // A fixed array: a ninth distinct member is refused with STATUS_INSUFFICIENT_RESOURCES.
  static constexpr size_t kMaxMembers = 8;

  // Drops the reference AddMember took on each member still in the group.
  ~ServiceGroup() override {
    for (size_t i = 0; i < count_; ++i) members_[i]->Release();
  }
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    // The group is itself a sink, so it answers IServiceSink and can be added to another group.
    IServiceGroup* group = this;
    return answerQuery(iid, object, {{&IID_IUnknown, group}, {&IID_IServiceSink, group}, {&IID_IServiceGroup, group}},
                       STATUS_INVALID_PARAMETER);
  }

  void RequestService() override {
    KIRQL level;
    KeAcquireSpinLock(&lock_, &level);
    // Members are served in the order they were added, each while the lock is held and so at
    // dispatch level.
    for (size_t i = 0; i < count_; ++i) members_[i]->RequestService();
    KeReleaseSpinLock(&lock_, level);
  }

  NTSTATUS AddMember(IServiceSink* sink) override {
    if (sink == nullptr) return STATUS_INVALID_PARAMETER;
    KIRQL level;
    KeAcquireSpinLock(&lock_, &level);
    NTSTATUS status = STATUS_SUCCESS;
    // A sink already in the group counts as success without a second reference, so one
    // RemoveMember takes it out again.
    if (indexOf(sink) == count_) {
      if (count_ == kMaxMembers) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        sink->AddRef();
        members_[count_++] = sink;
      }
    }
    KeReleaseSpinLock(&lock_, level);
    return status;
  }

  void RemoveMember(IServiceSink* sink) override {
    KIRQL level;
    KeAcquireSpinLock(&lock_, &level);
    const size_t index = indexOf(sink);
    IServiceSink* removed = nullptr;
    if (index != count_) {
      removed = members_[index];
      // Shifting the later members down keeps the service order and leaves the array dense:
      // removing index 1 of 3 moves index 2 to 1, and count_ becomes 2.
      for (size_t i = index + 1; i < count_; ++i) members_[i - 1] = members_[i];
      --count_;
    }
    KeReleaseSpinLock(&lock_, level);
    // Released after the lock is dropped, because the release may destroy the sink, and none of
    // that should run under the group's lock.
    if (removed != nullptr) removed->Release();
  }

 private:
  // Returns count_ when the sink is not a member, which callers test for.
  size_t indexOf(IServiceSink* sink) const {
    size_t i = 0;
    while (i < count_ && members_[i] != sink) ++i;
    return i;
  }

  KSPIN_LOCK lock_ = 0;
  IServiceSink* members_[kMaxMembers] = {};
  size_t count_ = 0;
};

class InertDmaChannel final : public ComObject<IDmaChannel>, public PoolObject {
 public:
  explicit InertDmaChannel(ULONG maximumLength) : maximumLength_(maximumLength) {}
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    return answerQuery(iid, object, {{&IID_IUnknown, this}, {&IID_IDmaChannel, this}}, STATUS_INVALID_PARAMETER);
  }
  // The channel's only state is the length given at creation, reported here.
  ULONG MaximumBufferSize() override { return maximumLength_; }

 private:
  ULONG maximumLength_;
};

}  // namespace

IResourceList* NewEmptyResourceList() { return new EmptyResourceList(); }

IServiceSink* NewServiceCallback(void (*service)(void*), void* context) { return new ServiceCallback(service, context); }

NTSTATUS NewInertDmaChannel(IDmaChannel** channel, ULONG maximumLength) {
  *channel = new InertDmaChannel(maximumLength);
  return *channel != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS PcNewServiceGroup(IServiceGroup** serviceGroup, IUnknown* outerUnknown) {
  *serviceGroup = nullptr;
  if (outerUnknown != nullptr) return STATUS_INVALID_PARAMETER;
  *serviceGroup = new ServiceGroup();
  return *serviceGroup != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
