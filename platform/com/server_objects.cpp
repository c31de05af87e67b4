/*
 * Implements the aggregatable base object, the per-template class factory, and the server exports
 * built on them. Two module-wide atomic counters, one of live CUnknown objects and one of
 * LockServer locks, are what CanUnloadNow reads. Each CUnknown constructor and destructor moves
 * the first counter. GetClassObjectFrom hands out a new CClassFactory for a matching template.
 * That factory's CreateInstance builds the object through the template and queries it under a
 * temporary reference.
 */
#include "platform/com/server_objects.h"

#include <new>

namespace {

std::atomic<int32_t> liveObjects{0};
std::atomic<int32_t> serverLocks{0};

}  // namespace

int32_t LiveComObjects() { return liveObjects.load(); }
int32_t ServerLocks() { return serverLocks.load(); }

// A stand-alone object is its own owner, through its non-delegating face.
CUnknown::CUnknown(const char* name, IUnknown* outer) : name_(name), owner_(outer != nullptr ? outer : &face_) {
  liveObjects.fetch_add(1);
}

CUnknown::~CUnknown() { liveObjects.fetch_sub(1); }

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown) {
    NonDelegatingAddRef();
    *object = &face_;
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
  const int32_t count = references_.fetch_add(1) + 1;
  // The count starts at 0, so the first AddRef returns 1.
  return static_cast<ULONG>(count > 1 ? count : 1);
}

ULONG CUnknown::NonDelegatingRelease() {
  const int32_t count = references_.fetch_sub(1) - 1;
  if (count == 0) {
    references_.store(1);
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count > 1 ? count : 1);
}

HRESULT CClassFactory::QueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    AddRef();
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() { return ++references_; }

ULONG CClassFactory::Release() {
  if (--references_ == 0) {
    delete this;
    return 0;
  }
  return references_;
}

HRESULT CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID iid, PVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // An aggregated object may only be asked for IID_IUnknown, its non-delegating side.
  if (outer != nullptr && iid != IID_IUnknown) return E_NOINTERFACE;
  HRESULT result = S_OK;
  CUnknown* created = template_->create(outer, &result);
  if (created == nullptr) return E_OUTOFMEMORY;
  if (FAILED(result)) {
    // No reference has been taken yet, so the object is deleted directly rather than released.
    delete created;
    return result;
  }
  // The reference taken around the query keeps the object alive through it; a failed query
  // leaves the count at zero and the release destroys the object.
  created->NonDelegatingAddRef();
  result = created->NonDelegatingQueryInterface(iid, object);
  created->NonDelegatingRelease();
  return result;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
  if (lock != 0) {
    serverLocks.fetch_add(1);
  } else {
    serverLocks.fetch_sub(1);
  }
  return S_OK;
}

HRESULT GetClassObjectFrom(const CFactoryTemplate* templates, int count, REFCLSID classId, REFIID iid, PVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    if (*templates[i].classId != classId) continue;
    // A new factory on each call, starting at 0 references; the AddRef gives the caller its single
    // one.
    auto* factory = new (std::nothrow) CClassFactory(&templates[i]);
    if (factory == nullptr) return E_OUTOFMEMORY;
    factory->AddRef();
    *object = static_cast<IClassFactory*>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// S_FALSE while any lock or live object remains: one live object and no locks answers S_FALSE.
HRESULT CanUnloadNow() { return ServerLocks() > 0 || LiveComObjects() > 0 ? S_FALSE : S_OK; }
