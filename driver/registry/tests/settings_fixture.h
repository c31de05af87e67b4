#pragma once
// Fixture of the settings persistence tests: a fresh registry folder and a physical device
// (device 0) named by instance path, with a function device on it (device 1). A test fails when
// it leaves pool blocks or key handles behind.

#include <gtest/gtest.h>

#include "platform/kernel/kernel_handles.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/tests/device_stack.h"
#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/kernel/tests/registry_folder.h"

constexpr char16_t kTestInstancePath[] = u"USB\\VID_1234&PID_5678\\0001";

class SettingsRegistryTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    handlesAtStart_ = KiOpenKernelHandleCount();
    ASSERT_EQ(KiSetDeviceInstancePath(pdo(), kTestInstancePath), STATUS_SUCCESS);
  }
  void TearDown() override {
    KiForgetDeviceInstancePath(pdo());
    EXPECT_EQ(KiOpenKernelHandleCount(), handlesAtStart_) << "key handles left open";
    PoolCheckedTest::TearDown();
  }

  PDEVICE_OBJECT pdo() const { return stack.device(0); }
  PDEVICE_OBJECT functionDevice() const { return stack.device(1); }

  RegistryFolder folder;
  DeviceStack stack{2};

 private:
  size_t handlesAtStart_ = 0;
};
