/*
 * Checks the two ways of listing device interfaces, SetupAPI sets and the configuration manager's
 * multi-string list. The fixture holds two present interfaces of one class, one registered but not
 * enabled, and one of another class. Each helper walks its list as a caller must. For SetupAPI it
 * asks each interface's detail size with a null buffer, then fetches the detail. For the
 * configuration manager it asks the list size, then fills a buffer of that size. Further tests
 * show that a set is a snapshot, check the record sizes SetupAPI accepts, and cover the flags and
 * arguments each API refuses.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/config_manager.h"
#include "platform/win32/setup_api.h"
#include "platform/win32/tests/interface_device.h"
#include "platform/win32/win32_errors.h"

namespace {

constexpr GUID kClass = {0x4684029A, 0xFC7A, 0x4889, {0x8B, 0xDC, 0xF9, 0xA1, 0x85, 0x7F, 0xB2, 0x4A}};
constexpr GUID kOtherClass = {0xBCED877D, 0x409B, 0x4DD1, {0x8C, 0xD7, 0x48, 0x2E, 0x82, 0x66, 0x84, 0xAD}};
constexpr GUID kEmptyClass = {0x2992D59A, 0xA735, 0x4454, {0xBE, 0x43, 0x2E, 0xC1, 0x5C, 0xA1, 0x43, 0xB9}};

// Two present interfaces of the class, one absent, and one of another class.
class InterfaceListsTest : public InProcessWin32Test {
 protected:
  InterfaceDevice first{kClass};
  // Registered but not enabled, so neither list shows it.
  InterfaceDevice absent{kClass, false};
  InterfaceDevice second{kClass};
  InterfaceDevice other{kOtherClass};
};

std::vector<std::string> pathsBySetupApi(const GUID& interfaceClass) {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data); ++index) {
    DWORD required = 0;
    // The first call passes no buffer and fails on purpose, reporting the size needed.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<char> bytes(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(bytes.data());
    // 8 is the fixed record size these calls expect; the 32-bit value 5 is refused in a later
    // test.
    detail->cbSize = 8;
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    // required counts the 4-byte cbSize, the path and its null, so a 30-character path needs 35.
    EXPECT_EQ(required, 4 + std::string(detail->DevicePath).size() + 1);
    paths.emplace_back(detail->DevicePath);
  }
  // The loop ends on ERROR_NO_MORE_ITEMS, not on some other error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return paths;
}

std::vector<std::string> pathsByConfigManager(const GUID& interfaceClass) {
  GUID asked = interfaceClass;
  ULONG length = 0;
  EXPECT_EQ(CM_Get_Device_Interface_List_Size_ExA(&length, &asked, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT,
                                                  nullptr),
            CR_SUCCESS);
  // Because of the 'x' filler, a missing terminator shows up as a wrong string or as an
  // out-of-range at() below.
  std::vector<char> list(length, 'x');
  EXPECT_EQ(CM_Get_Device_Interface_List_ExA(&asked, nullptr, list.data(), length,
                                             CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr),
            CR_SUCCESS);
  std::vector<std::string> paths;
  size_t at = 0;
  // Walks the null-separated strings until an empty one; list.at throws if the final null lies
  // past the end.
  while (list.at(at) != '\0') {
    paths.emplace_back(&list[at]);
    at += paths.back().size() + 1;
  }
  EXPECT_EQ(at + 1, list.size()) << "the list ends with one more null, and the size counts it";
  return paths;
}

TEST_F(InterfaceListsTest, BothListsHoldThePresentInterfacesOfTheClassInOrder) {
  // Results come in registration order, and the absent interface between the two is skipped.
  const std::vector<std::string> expected{first.path(), second.path()};
  EXPECT_EQ(pathsBySetupApi(kClass), expected);
  EXPECT_EQ(pathsByConfigManager(kClass), expected);
  EXPECT_EQ(pathsByConfigManager(kOtherClass), std::vector<std::string>{other.path()});
  // An empty class yields an empty set and a list holding just the final null.
  EXPECT_TRUE(pathsBySetupApi(kEmptyClass).empty());
  EXPECT_TRUE(pathsByConfigManager(kEmptyClass).empty());
}

TEST_F(InterfaceListsTest, ASetIsASnapshotAndChecksWhatItIsGiven) {
  HDEVINFO set = SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  // Created after the set was taken, so index 2 finds nothing.
  auto late = std::make_unique<InterfaceDevice>(kClass);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 2, &data)) << "arrived after the snapshot";
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kOtherClass, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // 28 is not the record size the call expects, so the record is refused.
  data.cbSize = 28;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  data.cbSize = sizeof data;
  // Index 1 is the second present interface, as the detail below confirms.
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 1, &data));
  EXPECT_EQ(data.Flags, SPINT_ACTIVE);

  // 4 bytes of cbSize come before the path, and the path's null comes after it.
  const DWORD needed = static_cast<DWORD>(4 + second.path().size() + 1);
  struct {
    SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
    char rest[256];
  } storage{};
  const struct {
    const char* name;
    DWORD cbSize;
    DWORD size;
    DWORD error;
  } cases[] = {
      {"the 32-bit record size", 5, needed, ERROR_INVALID_USER_BUFFER},
      {"one byte short", 8, needed - 1, ERROR_INSUFFICIENT_BUFFER},
  };
  // In both cases the needed size is still reported through required.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.detail.cbSize = c.cbSize;
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, &storage.detail, c.size, &required, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(required, needed);
  }
  storage.detail.cbSize = 8;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, &storage.detail, needed, nullptr, &device));
  EXPECT_EQ(storage.detail.DevicePath, second.path());
  // The device record filled in alongside gives instance 2 for `second`.
  EXPECT_EQ(device.DevInst, 2u);

  SP_DEVICE_INTERFACE_DATA madeUp = data;
  // A copy with a changed Reserved field is not a record the set handed out, so it is refused.
  madeUp.Reserved = 9;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &madeUp, &storage.detail, needed, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // A set can be destroyed only once; after that its handle is invalid for every call.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(InterfaceListsTest, RequestsOutsideWhatIsProvidedAreRefused) {
  // Only interface sets are supported: flags without DIGCF_DEVICEINTERFACE are refused, and so is
  // a null class.
  EXPECT_EQ(SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  GUID asked = kClass;
  ULONG length = 0;
  char deviceId[] = "USB\\VID_0000";
  const struct {
    const char* name;
    ULONG flags;
    DEVINSTID_A deviceId;
    HMACHINE machine;
    CONFIGRET result;
  } cases[] = {
      {"unknown flag", 2, nullptr, nullptr, CR_INVALID_FLAG},
      {"device filter", 0, deviceId, nullptr, CR_INVALID_DEVICE_ID},
      {"another machine", 0, nullptr, &asked, CR_INVALID_MACHINENAME},
  };
  // Each case adds one unsupported input: an unknown flag, a device ID filter or a machine handle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CM_Get_Device_Interface_List_Size_ExA(&length, &asked, c.deviceId, c.flags, c.machine), c.result);
  }
  // A null length pointer is refused.
  EXPECT_EQ(CM_Get_Device_Interface_List_Size_ExA(nullptr, &asked, nullptr, 0, nullptr), CR_INVALID_POINTER);

  // Uses flag 0 instead of the present flag, which is accepted.
  ASSERT_EQ(CM_Get_Device_Interface_List_Size_ExA(&length, &asked, nullptr, 0, nullptr), CR_SUCCESS);
  // One byte short of the reported size.
  std::vector<char> list(length - 1, 'x');
  EXPECT_EQ(CM_Get_Device_Interface_List_ExA(&asked, nullptr, list.data(), length - 1, 0, nullptr), CR_BUFFER_SMALL);
  EXPECT_EQ(list[0], '\0') << "a short buffer holds an empty list, not a cut one";
}

}  // namespace
