/*
 * Tests CoCreateInstance and CoFreeUnusedLibraries against a registration file in a fresh
 * temporary folder made for each test. SetUp points PELLOX_COM_REGISTRATION at that file, so the
 * loader reads only what the test writes. TearDown frees unused libraries before removing the
 * folder and the variable. A test calls registerServer to map CLSID_TestGreeter to a shared-object
 * path, then creates objects through the loader.
 */
#include "platform/com/com_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/com/registration.h"
#include "platform/com/tests/test_greeter.h"

namespace {

class ComLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pellox-com-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX inside the array itself, which is why the pattern is a
    // mutable char array and not a string literal.
    folder_ = mkdtemp(pattern);
    setenv("PELLOX_COM_REGISTRATION", (folder_ + "/registration.ini").c_str(), 1);
  }
  void TearDown() override {
    // Unloads servers with no live objects before the folder holding their registration is
    // removed.
    CoFreeUnusedLibraries();
    unsetenv("PELLOX_COM_REGISTRATION");
    std::filesystem::remove_all(folder_);
  }
  void registerServer(const std::string& path) {
    Registration registration;
    registration.addServer(CLSID_TestGreeter, path);
    std::string error;
    // A failed ASSERT in this helper ends only the helper, not the calling test.
    ASSERT_TRUE(WriteRegistration(folder_ + "/registration.ini", registration, &error)) << error;
  }

  std::string folder_;
};

TEST_F(ComLoaderTest, ARegisteredServersObjectIsCreatedThroughItsFactory) {
  registerServer(PELLOX_TEST_COM_SERVER);
  PVOID object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter, &object), S_OK);
  auto* greeter = static_cast<IGreeter*>(object);
  EXPECT_EQ(greeter->greet(), 7);
  CoFreeUnusedLibraries();  // the object lives: the server stays
  EXPECT_EQ(greeter->greet(), 7);
  // Release returning 0 shows the loader kept no reference of its own to the object it created.
  EXPECT_EQ(greeter->Release(), 0u);
}

TEST_F(ComLoaderTest, FailuresSayWhatWasMissing) {
  // Seeded non-null so the check below proves that a failed creation clears the output pointer.
  PVOID object = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, 0x4, IID_IGreeter, &object), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter, nullptr), E_POINTER);

  // The class is now registered but its library file does not exist, so loading fails with a code
  // different from the unregistered case.
  registerServer(folder_ + "/missing.so");
  EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter, &object),
            HRESULT_FROM_WIN32(126));
}

}  // namespace
