/*
 * Tests the server-side COM helpers through the Greeter class: GetClassObjectFrom over the
 * one-entry kGreeterTemplates table, the factory's CreateInstance and LockServer, and aggregation
 * under an outer object. It also covers the live-object count that CanUnloadNow reflects.
 * factoryFor gives each test a factory holding one reference, which the test releases at its end.
 * LiveComObjects is checked after failed creations and final releases to show that they leave no
 * instance alive.
 */
#include "platform/com/server_objects.h"

#include <gtest/gtest.h>

#include "platform/com/tests/test_greeter.h"

namespace {

constexpr CLSID kOtherClass = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// The status reaches the caller through result. The returned pointer is null whenever the lookup
// fails, as the case table below checks.
IClassFactory* factoryFor(REFCLSID classId, REFIID iid, HRESULT* result) {
  PVOID object = nullptr;
  *result = GetClassObjectFrom(kGreeterTemplates, 1, classId, iid, &object);
  return static_cast<IClassFactory*>(object);
}

TEST(ServerObjectsTest, TheClassObjectIsOnlyGivenForTheServersClassAsAFactory) {
  struct Case {
    const char* what;
    const CLSID* classId;
    const IID* iid;
    HRESULT result;
  };
  // IUnknown is accepted alongside IClassFactory. A class missing from the table and an interface
  // a factory lacks are refused, each with its own code.
  const Case cases[] = {
      {.what = "factory", .classId = &CLSID_TestGreeter, .iid = &IID_IClassFactory, .result = S_OK},
      {.what = "unknown", .classId = &CLSID_TestGreeter, .iid = &IID_IUnknown, .result = S_OK},
      {.what = "another class", .classId = &kOtherClass, .iid = &IID_IClassFactory, .result = CLASS_E_CLASSNOTAVAILABLE},
      {.what = "another interface", .classId = &CLSID_TestGreeter, .iid = &IID_IGreeter, .result = E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HRESULT result = E_FAIL;
    IClassFactory* factory = factoryFor(*c.classId, *c.iid, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(factory != nullptr, c.result == S_OK);
    if (factory != nullptr) {
      // AddRef returning 2 proves the factory came with exactly one reference, which the second
      // Release gives back.
      EXPECT_EQ(factory->AddRef(), 2u) << "handed out with one reference";
      EXPECT_EQ(factory->Release(), 1u);
      EXPECT_EQ(factory->Release(), 0u);
    }
  }
  EXPECT_EQ(GetClassObjectFrom(kGreeterTemplates, 1, CLSID_TestGreeter, IID_IClassFactory, nullptr), E_POINTER);
}

TEST(ServerObjectsTest, TheFactoryMakesObjectsAndTheServerMayUnloadOnlyWhenNoneLivesAndNoLockIsHeld) {
  HRESULT result = E_FAIL;
  IClassFactory* factory = factoryFor(CLSID_TestGreeter, IID_IClassFactory, &result);
  ASSERT_NE(factory, nullptr);
  // No object lives and no lock is held yet, so unloading is allowed even while this factory is
  // held.
  EXPECT_EQ(CanUnloadNow(), S_OK);

  PVOID object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IGreeter, &object), S_OK);
  auto* greeter = static_cast<IGreeter*>(object);
  EXPECT_EQ(greeter->greet(), 7);
  EXPECT_EQ(LiveComObjects(), 1);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  // Asking for an interface the Greeter lacks must fail, null the output and leave no instance
  // behind.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(LiveComObjects(), 1) << "the object the failed query made is gone again";
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IGreeter, nullptr), E_POINTER);

  PVOID unknown = nullptr;
  ASSERT_EQ(greeter->QueryInterface(IID_IUnknown, &unknown), S_OK);
  // The IUnknown from the query carries its own reference, so releasing it leaves the greeter's
  // original reference (count 1).
  EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 1u);
  EXPECT_EQ(greeter->Release(), 0u);
  EXPECT_EQ(LiveComObjects(), 0);
  EXPECT_EQ(CanUnloadNow(), S_OK);

  // A lock alone keeps the server from unloading while no object lives; LockServer(0) gives it
  // back.
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_OK);
  factory->Release();
}

// An outer object that aggregates a greeter: it holds the greeter's own side and hands out the
// greeter's interface, whose counting lands on the outer object.
class Outer final : public IUnknown {
 public:
  // Answers IUnknown itself and passes every other identifier to the inner object's own side.
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    if (iid == IID_IUnknown) {
      *object = this;
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, object);
  }
  ULONG AddRef() override { return ++references; }
  // Never deletes: outer lives on the test's stack, and the test only reads the count back.
  ULONG Release() override { return --references; }

  IUnknown* inner = nullptr;
  ULONG references = 1;
};

TEST(ServerObjectsTest, AnAggregatedObjectCountsOnItsOuterObjectAndAsksForUnknownOnly) {
  HRESULT result = E_FAIL;
  IClassFactory* factory = factoryFor(CLSID_TestGreeter, IID_IClassFactory, &result);
  ASSERT_NE(factory, nullptr);
  Outer outer;
  PVOID object = nullptr;
  // With an outer object only IUnknown may be requested, so asking for IGreeter is refused and no
  // instance stays alive.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IGreeter, &object), E_NOINTERFACE);
  EXPECT_EQ(LiveComObjects(), 0);
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &object), S_OK);
  outer.inner = static_cast<IUnknown*>(object);

  PVOID greeter = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IGreeter, &greeter), S_OK);
  EXPECT_EQ(outer.references, 2u) << "the greeter's interface counts on the outer object";
  PVOID back = nullptr;
  ASSERT_EQ(static_cast<IGreeter*>(greeter)->QueryInterface(IID_IUnknown, &back), S_OK);
  EXPECT_EQ(back, &outer) << "its IUnknown is the outer object's";
  EXPECT_EQ(static_cast<IGreeter*>(greeter)->greet(), 7);
  // The query for IUnknown through the greeter delegated to outer and raised its count from 2 to
  // 3. This release and the next bring it back to the initial 1.
  static_cast<IGreeter*>(greeter)->Release();
  outer.Release();
  EXPECT_EQ(outer.references, 1u);

  EXPECT_EQ(outer.inner->Release(), 0u) << "the outer object's own reference to the inner one was the last";
  EXPECT_EQ(LiveComObjects(), 0);
  factory->Release();
}

}  // namespace
