#pragma once
// Test class: an aggregatable object with one interface, as a server's class is made. Used by the
// server objects' tests in-process and by the loader's tests from a shared object.

#include "platform/com/server_objects.h"

// {5A1E0F37-8D2B-4C61-9E47-0B3A6C5D7E81}
constexpr CLSID CLSID_TestGreeter = {0x5A1E0F37, 0x8D2B, 0x4C61, {0x9E, 0x47, 0x0B, 0x3A, 0x6C, 0x5D, 0x7E, 0x81}};
constexpr IID IID_IGreeter = CLSID_TestGreeter;

struct IGreeter : IUnknown {
  virtual int greet() = 0;

 protected:
  ~IGreeter() = default;
};

class Greeter final : public IGreeter, public CUnknown {
 public:
  explicit Greeter(IUnknown* outer) : CUnknown("Greeter", outer) {}

  HRESULT QueryInterface(REFIID iid, PVOID* object) override { return owner()->QueryInterface(iid, object); }
  ULONG AddRef() override { return owner()->AddRef(); }
  ULONG Release() override { return owner()->Release(); }
  int greet() override { return 7; }

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (object != nullptr && iid == IID_IGreeter) {
      *object = static_cast<IGreeter*>(this);
      AddRef();
      return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
  }

  static CUnknown* create(IUnknown* outer, HRESULT* result) {
    *result = S_OK;
    return new Greeter(outer);
  }
};

inline const CFactoryTemplate kGreeterTemplates[] = {{L"Greeter", &CLSID_TestGreeter, Greeter::create, nullptr}};
