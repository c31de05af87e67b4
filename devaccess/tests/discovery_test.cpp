/*
 * Checks how DeviceList finds, keeps, selects and closes devices, using devices that log each
 * request they receive. Devices of other interface versions, a ninth accepted device and an absent
 * kernel transport exercise the refusal paths. The log order proves which handles were probed and
 * closed, and in what order; the session's open-file count proves that none was left open. The
 * shared-ownership test shows release() deleting the list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devaccess/device_list.h"
#include "devaccess/tests/driver_devices.h"

namespace {

using DiscoveryTest = InProcessWin32Test;

// Copies the log lines recorded since index `from`, so an expectation covers only what one step
// caused.
std::vector<std::string> linesAfter(const RequestLog& log, size_t from) {
  return std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
}

TEST_F(DiscoveryTest, KeepsTheDevicesOfVersionOneZeroAndSelectsFromTheLastFound) {
  RequestLog log;
  // The devices are created in this order, so discovery lists them A, X, B, Y, C. X answers 1.1
  // and Y answers 2.0, so only A, B and C are kept.
  UsbAudioDevice a("A", log, 44100);
  ScriptedDevice minorAhead("X", log, GUID_PELLOX_USBAUDIO_INTERFACE, ScriptedDevice::version(1, 1));
  UsbAudioDevice b("B", log, 48000);
  ScriptedDevice majorAhead("Y", log, GUID_PELLOX_USBAUDIO_INTERFACE, ScriptedDevice::version(2, 0));
  UsbAudioDevice c("C", log, 96000);

  DeviceList list;
  ASSERT_EQ(list.discover(GUID_PELLOX_USBAUDIO_INTERFACE, 1, 0), 3);
  EXPECT_EQ(list.current(), 3) << "callers select before sending";
  for (const char* refused : {"X", "Y"}) {
    SCOPED_TRACE(refused);
    const std::string name = refused;
    // A refused device is probed and closed right away, so its four lines appear together.
    const std::vector<std::string> expected{name + " open", name + " 1/1", name + " cleanup", name + " close"};
    EXPECT_TRUE(std::search(log.begin(), log.end(), expected.begin(), expected.end()) != log.end());
  }
  EXPECT_EQ(transport->session().openFiles(), 3u);

  const struct {
    int32_t index;
    uint32_t rate;  // names the device: A 44100, B 48000, C 96000
  } selections[] = {{0, 96000}, {2, 44100}, {5, 96000}, {1, 48000}};
  for (const auto& selection : selections) {
    SCOPED_TRACE(selection.index);
    list.select(selection.index);
    uint32_t rate = 0;
    ASSERT_TRUE(list.readSampleRate(&rate));
    EXPECT_EQ(rate, selection.rate);
  }

  const size_t beforeEnsure = log.size();
  EXPECT_EQ(list.ensureDiscovered(), 3);
  EXPECT_EQ(log.size(), beforeEnsure) << "a list with devices is not discovered again";

  const size_t beforeClose = log.size();
  const HANDLE held[] = {list.handle(0), list.handle(1), list.handle(2)};
  // closeAll() works from slot 2 down, so C is closed first.
  list.closeAll();
  for (HANDLE handle : held) {
    EXPECT_FALSE(transport->handles().lookup(handle).has_value()) << "no handle left behind";
  }
  EXPECT_EQ(linesAfter(log, beforeClose), (std::vector<std::string>{"C cleanup", "C close", "B cleanup", "B close",
                                                                    "A cleanup", "A close"}));
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.current(), 0);
  EXPECT_EQ(transport->session().openFiles(), 0u);
  list.closeAll();
  EXPECT_EQ(log.size(), beforeClose + 6) << "a second closeAll has nothing to close";

  EXPECT_EQ(list.ensureDiscovered(), 3) << "an empty list is discovered again";
  list.closeAll();
}

// There are nine version-1.0 devices: the first eight fill the slots, and D9 is probed, accepted
// and closed again.
TEST_F(DiscoveryTest, ANinthAcceptedDeviceIsClosedAndTheListStaysIntact) {
  RequestLog log;
  std::vector<std::unique_ptr<ScriptedDevice>> devices;
  for (int i = 1; i <= 9; ++i) {
    devices.push_back(std::make_unique<ScriptedDevice>("D" + std::to_string(i), log, GUID_PELLOX_USBAUDIO_INTERFACE,
                                                       ScriptedDevice::version(1, 0)));
  }
  DeviceList list;
  ASSERT_EQ(list.discover(GUID_PELLOX_USBAUDIO_INTERFACE, 1, 0), 8);
  EXPECT_EQ(list.current(), 8);
  EXPECT_EQ(list.refs(), 0);
  std::set<HANDLE> held;
  for (int32_t slot = 0; slot < DeviceList::kMaxDevices; ++slot) held.insert(list.handle(slot));
  EXPECT_EQ(held.size(), 8u);
  EXPECT_EQ(held.count(nullptr), 0u);
  // Slot 8 is outside the list, so handle() gives null.
  EXPECT_EQ(list.handle(8), nullptr);
  EXPECT_EQ(linesAfter(log, log.size() - 4), (std::vector<std::string>{"D9 open", "D9 1/1", "D9 cleanup", "D9 close"}));
  EXPECT_EQ(transport->session().openFiles(), 8u);

  // With count 8, index 0 selects slot 7, the eighth device kept.
  list.select(0);
  list.queryClientRunning();
  EXPECT_EQ(log.back(), "D8 2/9") << "index 0 is the last device kept";
  list.closeAll();
  EXPECT_EQ(transport->session().openFiles(), 0u);
}

TEST_F(DiscoveryTest, VersionChecksAndSharedOwnership) {
  RequestLog log;
  ScriptedDevice newer("Y", log, GUID_PELLOX_USBAUDIO_INTERFACE, ScriptedDevice::version(2, 0));
  auto* list = new DeviceList;
  // The only device answers 2.0, so the 1.0 discovery of ensureDiscovered() keeps nothing.
  EXPECT_EQ(list->ensureDiscovered(), 0) << "version 1.0 only";
  ASSERT_EQ(list->discover(GUID_PELLOX_USBAUDIO_INTERFACE, 2, 0), 1);
  list->select(0);
  // checkVersion() always asks for 1.0, whatever version the list was discovered with.
  EXPECT_FALSE(list->checkVersion());
  const std::vector<std::string> probe(log.end() - 1, log.end());
  EXPECT_EQ(probe, std::vector<std::string>{"Y 1/1"});

  // Two addRef() calls make refs 2, and the second release() brings it to 0 and deletes the list.
  list->addRef();
  list->addRef();
  list->release();
  EXPECT_EQ(list->refs(), 1);
  list->release();  // deletes the list, which closes what it held
  EXPECT_EQ(log.back(), "Y close");
  EXPECT_EQ(transport->session().openFiles(), 0u);
}

TEST_F(DiscoveryTest, NothingToFindLeavesAnEmptyList) {
  DeviceList list;
  // No device exists, so nothing is kept and current stays 0.
  EXPECT_EQ(list.discover(GUID_PELLOX_USBAUDIO_INTERFACE, 1, 0), 0);
  EXPECT_EQ(list.current(), 0);
  EXPECT_EQ(list.handle(0), nullptr);
  // With no kernel transport the interface list cannot be had, and discover() returns the count 0.
  KernelTransportScope noKernel{nullptr};
  EXPECT_EQ(list.discover(GUID_PELLOX_USBAUDIO_INTERFACE, 1, 0), 0) << "no interface list at all";
}

}  // namespace
