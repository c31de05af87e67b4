#pragma once
// What an in-process server is built from: objects that can be aggregated (CUnknown), the
// factories that make them from a table of templates (CClassFactory), and the module's counters
// that DllCanUnloadNow answers from. A server links this into its own shared object, so each
// server has its own counters.
//
// An aggregatable object has two IUnknown faces. The non-delegating one (INonDelegatingUnknown)
// is the object's own: its count, its own interfaces. The interfaces it hands out forward
// QueryInterface, AddRef and Release to its owner: the outer object when it is aggregated, else
// its own non-delegating side. So an aggregated object's interfaces count on the outer object,
// and the outer one alone holds the inner one's own count.

#include <atomic>

#include "platform/com/class_factory.h"

struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown {
 public:
  // Counts one more live object. `outer`: the controlling object, or null for a stand-alone one.
  // `name` is for diagnostics.
  CUnknown(const char* name, IUnknown* outer);
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;
  virtual ~CUnknown();

  // E_POINTER for a null `object`; IID_IUnknown yields the non-delegating side, referenced; else
  // E_NOINTERFACE with `*object` cleared. Derived objects answer their own interfaces first.
  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  // Atomic; return the new count, at least 1 while the object lives.
  ULONG NonDelegatingAddRef() override;
  // The count's last release destroys the object and returns 0. The count is set back to 1 first,
  // so that a destructor whose work briefly references the object does not destroy it twice.
  ULONG NonDelegatingRelease() override;

  // What the handed-out interfaces forward to.
  IUnknown* owner() const { return owner_; }
  const char* name() const { return name_; }
  // The non-delegating side as an IUnknown: what an outer object holds of an aggregated one.
  IUnknown* nonDelegatingUnknown() { return &face_; }

 private:
  // The non-delegating side seen through IUnknown's slots.
  class NonDelegatingFace final : public IUnknown {
   public:
    explicit NonDelegatingFace(CUnknown& object) : object_(object) {}
    HRESULT QueryInterface(REFIID iid, PVOID* object) override { return object_.NonDelegatingQueryInterface(iid, object); }
    ULONG AddRef() override { return object_.NonDelegatingAddRef(); }
    ULONG Release() override { return object_.NonDelegatingRelease(); }

   private:
    CUnknown& object_;
  };

  const char* const name_;
  NonDelegatingFace face_{*this};
  IUnknown* const owner_;
  std::atomic<int32_t> references_{0};
};

// A creatable class: the function that makes an object (its non-delegating side) for an outer
// object, storing a failure code in `*result` when it fails after construction began.
using CreateInstanceRoutine = CUnknown* (*)(IUnknown* outer, HRESULT* result);
using InitRoutine = void (*)(BOOL loading, const CLSID* classId);

struct CFactoryTemplate {
  const wchar_t* name;
  const CLSID* classId;
  CreateInstanceRoutine create;
  InitRoutine init;
};

class CClassFactory final : public IClassFactory {
 public:
  explicit CClassFactory(const CFactoryTemplate* factoryTemplate) : template_(factoryTemplate) {}

  HRESULT QueryInterface(REFIID iid, PVOID* object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT CreateInstance(LPUNKNOWN outer, REFIID iid, PVOID* object) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  ~CClassFactory() = default;

  const CFactoryTemplate* const template_;
  ULONG references_ = 0;  // a factory is used by the thread that asked for it
};

// The server's module-wide counts.
int32_t LiveComObjects();
int32_t ServerLocks();

// The bodies of the two exports, over the server's template table.
HRESULT GetClassObjectFrom(const CFactoryTemplate* templates, int count, REFCLSID classId, REFIID iid, PVOID* object);
HRESULT CanUnloadNow();
