/*
 * Loads the driver module as a host would: SetUp writes a registration file naming the module as
 * the server for the driver's class and adds an ASIO driver entry, and the tests then reach it
 * through DllGetClassObject or CoCreateInstance. TearDown frees unused libraries and expects the
 * module to be gone, so every test must release each object and lock it took. Named pipes are
 * routed into the test's own temporary folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "asio/host_interface.h"
#include "devaccess/tests/driver_devices.h"
#include "formats/interface_ids.h"
#include "platform/com/com_loader.h"
#include "platform/com/registration.h"
#include "platform/win32/libraries.h"
#include "platform/win32/named_pipes.h"

namespace {

// The module as a host meets it: registered, loaded by class identifier, using this program's
// Win32 layer (which the test exports, as a host does).
class ModuleTest : public InProcessWin32Test {
 protected:
  void SetUp() override {
    InProcessWin32Test::SetUp();
    char pattern[] = "/tmp/pellox-module-XXXXXX";
    folder_ = mkdtemp(pattern);
    // Pipes go under the temporary folder so that the driver's pipe server does not collide with
    // other runs.
    setNamedPipeFolder(folder_ + "/pipes");
    // The registration loader reads its file from this environment variable, so it is set before
    // the file is written.
    setenv("PELLOX_COM_REGISTRATION", (folder_ + "/registration.ini").c_str(), 1);
    Registration registration;
    registration.addServer(CLSID_PELLOX_ASIO, PELLOX_ASIO_MODULE);
    registration.addAsioDriver({"Pellox USB", CLSID_PELLOX_ASIO, "TALVOR Pellox ASIO DRIVER"});
    std::string error;
    ASSERT_TRUE(WriteRegistration(folder_ + "/registration.ini", registration, &error)) << error;
  }
  void TearDown() override {
    // The module unloads only when DllCanUnloadNow agrees, so a leaked reference in a test shows
    // up as a failure here.
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleA("Pellox_USBasio.so"), nullptr) << "unloaded once nothing lives";
    unsetenv("PELLOX_COM_REGISTRATION");
    setNamedPipeFolder({});
    std::filesystem::remove_all(folder_);
    InProcessWin32Test::TearDown();
  }

  std::string folder_;
};

// Checks the factory: an unknown class gives CLASS_E_CLASSNOTAVAILABLE, a class id asked for as an
// interface gives E_NOINTERFACE, and only IClassFactory succeeds.
TEST_F(ModuleTest, TheFactoryAnswersForTheDriversClassOnly) {
  HMODULE module = LoadLibraryA(PELLOX_ASIO_MODULE);
  ASSERT_NE(module, nullptr);
  auto getClassObject = reinterpret_cast<DllGetClassObjectRoutine>(GetProcAddress(module, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowRoutine>(GetProcAddress(module, "DllCanUnloadNow"));
  ASSERT_TRUE(getClassObject != nullptr && canUnloadNow != nullptr);

  PVOID object = nullptr;
  EXPECT_EQ(getClassObject(GUID_PELLOX_USBAUDIO_INTERFACE, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(getClassObject(CLSID_PELLOX_ASIO, CLSID_PELLOX_ASIO, &object), E_NOINTERFACE);
  ASSERT_EQ(getClassObject(CLSID_PELLOX_ASIO, IID_IClassFactory, &object), S_OK);
  auto* factory = static_cast<IClassFactory*>(object);
  // AddRef returning 2 shows the factory was handed out holding one reference.
  EXPECT_EQ(factory->AddRef(), 2u) << "handed out with one reference";
  factory->Release();

  // With an outer object only IUnknown may be asked for (the outer one is never called).
  PVOID created = nullptr;
  // With an outer object only IUnknown may be asked for, so this request fails and the out pointer
  // stays null.
  EXPECT_EQ(factory->CreateInstance(factory, CLSID_PELLOX_ASIO, &created), E_NOINTERFACE);
  EXPECT_EQ(created, nullptr);
  // The live factory alone does not keep the module loaded; a LockServer count does until it is
  // dropped.
  EXPECT_EQ(canUnloadNow(), S_OK);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_TRUE(FreeLibrary(module));
}

// The emulated USB device must exist before init, since init opens the hardware; it is destroyed
// only after the driver's last reference is released.
TEST_F(ModuleTest, AHostCreatesTheDriverByClassAndStreamsSetUpOnTheDevice) {
  RequestLog log;
  auto device = std::make_unique<UsbAudioDevice>("USB", log);
  PVOID object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_PELLOX_ASIO, nullptr, CLSCTX_INPROC_SERVER, CLSID_PELLOX_ASIO, &object), S_OK);
  auto* driver = static_cast<IASIO*>(object);
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  char name[32];
  driver->getDriverName(name);
  EXPECT_STREQ(name, "TALVOR Pellox ASIO DRIVER");
  int32_t inputs = 0, outputs = 0;
  EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
  EXPECT_EQ(inputs, 2);
  PVOID again = nullptr;
  // QueryInterface adds a reference, which is released at once so the final Release can return 0.
  ASSERT_EQ(driver->QueryInterface(IID_IUnknown, &again), S_OK);
  static_cast<IUnknown*>(again)->Release();
  EXPECT_EQ(driver->Release(), 0u);
  device.reset();
}

}  // namespace
