#pragma once
// The reference count and the interface lookup that every COM-style object of the system shares,
// kernel or user mode. An object derives from ComObject<its interfaces...>, implements
// QueryInterface with answerQuery over a table of the identifiers it answers, and is created with
// one reference (its creator's):
//
//   class Stream final : public ComObject<IMiniportWavePciStream> {
//     HRESULT QueryInterface(REFIID iid, PVOID* object) override {
//       return answerQuery(iid, object, {{&IID_IUnknown, this}, {&IID_IMiniportWavePciStream, this}},
//                          STATUS_INVALID_PARAMETER);
//     }
//   };
//
// Where its memory comes from is the deriving class's business (kernel objects come from the
// pool, see platform/portcls/pool_object.h); the last Release deletes through the virtual
// destructor.

#include <atomic>
#include <initializer_list>

#include "platform/com/unknown.h"

// One identifier an object answers, with the interface pointer it hands out for it.
struct ComInterfaceEntry {
  const IID* iid;
  IUnknown* pointer;
};

template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  ULONG AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

  // The entry matching `iid`, referenced, in `*object`, and 0 (success); else `*object` null and
  // `notFound`.
  HRESULT answerQuery(REFIID iid, PVOID* object, std::initializer_list<ComInterfaceEntry> entries,
                      HRESULT notFound) {
    for (const ComInterfaceEntry& entry : entries) {
      if (*entry.iid == iid) {
        entry.pointer->AddRef();
        *object = entry.pointer;
        return 0;
      }
    }
    *object = nullptr;
    return notFound;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// Holds one reference and gives it back when it goes: for locals that must not leak a reference on
// an early return. Adopts the reference it is given.
template <class Interface>
class ComReference {
 public:
  ComReference() = default;
  explicit ComReference(Interface* adopted) : pointer_(adopted) {}
  ComReference(const ComReference&) = delete;
  ComReference& operator=(const ComReference&) = delete;
  ComReference(ComReference&& other) noexcept : pointer_(other.detach()) {}
  ComReference& operator=(ComReference&& other) noexcept {
    reset(other.detach());
    return *this;
  }
  ~ComReference() { reset(); }

  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // For out-parameters of the form Interface**: drops what it held first.
  Interface** put() {
    reset();
    return &pointer_;
  }
  PVOID* putVoid() { return reinterpret_cast<PVOID*>(put()); }
  Interface* detach() {
    Interface* pointer = pointer_;
    pointer_ = nullptr;
    return pointer;
  }
  void reset(Interface* adopted = nullptr) {
    if (pointer_ != nullptr) pointer_->Release();
    pointer_ = adopted;
  }

 private:
  Interface* pointer_ = nullptr;
};
