/*
 * Tests the plug-and-play manager against test bus and child drivers: plugging a bus device loads
 * its driver by ID, starts the stack, and plugs the child the bus lists; the tests also cover
 * instance paths, driver matching and loading, package checks, removal in its orderly and surprise
 * forms, and the stop state machine. Each test reads the trace of requests the drivers received
 * through requests, the interface broadcasts collected in broadcasts_, and device-node snapshots
 * from node. Most tests install the drivers first, then plug a device through the root bus, then
 * act on it. The fixtures clear recorded requests and broadcasts after setup, so the checks see
 * only what follows.
 */
#include <dlfcn.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kernel/device_ids.h"
#include "platform/kernel/file_io.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/kernel_handles.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/tests/pnp_test_support.h"
#include "platform/kernel/tests/registry_folder.h"

namespace {

using ::testing::ElementsAre;
using Requests = std::vector<std::string>;

// Substrings used with requests to keep only start, stop and removal traffic, along with driver
// entry and unload.
const std::vector<std::string_view> kStateChanges = {"REMOVE", "SURPRISE", "START", "STOP", "UNLOAD", "ENTRY"};

class PlugTest : public PnpTest {};

TEST_F(PlugTest, LoadsTheDriverByIdStartsTheDeviceAndPlugsTheChildItLists) {
  installTestDrivers();
  // plugIn creates the PDO and reports it present, which triggers the whole sequence checked
  // below.
  PDEVICE_OBJECT bus = rootBus().plugIn(busIds(u"7"));

  // Each request reaches the function device first and then the PDO below it. The child's driver
  // is loaded only after its IDs have been read from its PDO.
  EXPECT_THAT(requests({"busdriver", "bus ", "root", "childdriver", "child"}),
              ElementsAre("busdriver ENTRY", "busdriver ADD", "bus START", "root START", "bus QUERY_CAPABILITIES",
                          "root QUERY_CAPABILITIES", "bus QUERY_RELATIONS", "root QUERY_RELATIONS",
                          // the new child: its identity, asked of the PDO alone
                          "childpdo QUERY_ID", "childpdo QUERY_ID", "childpdo QUERY_ID", "childpdo QUERY_ID",
                          "childpdo QUERY_CAPABILITIES",
                          // then the driver its hardware ID names
                          "childdriver ENTRY", "childdriver ADD", "child START", "childpdo START",
                          "child QUERY_CAPABILITIES", "childpdo QUERY_CAPABILITIES", "child QUERY_RELATIONS",
                          "childpdo QUERY_RELATIONS"));

  const KiDeviceNodeInfo busNode = node(bus);
  EXPECT_EQ(busNode.state, KiDeviceNodeState::Started);
  EXPECT_EQ(busNode.service, u"PelloxTestBus");
  // The device ID and instance ID joined by a backslash, so instance 7 of the bus ends in \7. A
  // node at the root has no parent.
  EXPECT_EQ(busNode.instancePath, u"PELLOXTEST\\BUS\\7");
  EXPECT_EQ(busNode.parent, nullptr);

  PDEVICE_OBJECT child = childOf(bus);
  const KiDeviceNodeInfo childNode = node(child);
  EXPECT_EQ(childNode.state, KiDeviceNodeState::Started);
  EXPECT_EQ(childNode.service, u"PelloxTestChild");
  EXPECT_EQ(childNode.parent, bus);
  EXPECT_EQ(childNode.ids.deviceId, u"PELLOXTEST\\CHILD_01");
  EXPECT_THAT(childNode.ids.hardwareIds, ElementsAre(u"PELLOXTEST\\Child_01", u"PELLOXTEST\\Child"));
  EXPECT_THAT(childNode.ids.compatibleIds, ElementsAre(u"PELLOXTEST\\Any"));
  EXPECT_EQ(childNode.ids.instanceId, u"0001");
  // Unique only on its bus: the parent's prefix keeps it apart from the child of another bus.
  EXPECT_EQ(childNode.instancePath,
            KiComposeInstancePath(u"PELLOXTEST\\CHILD_01", u"0001", u"PELLOXTEST\\BUS\\7"));

  std::u16string path;
  // The query is made on the device at the top of the child's stack, not on its PDO, and still
  // finds the node.
  EXPECT_EQ(KiQueryDeviceInstancePath(IoGetAttachedDevice(child), &path), STATUS_SUCCESS) << "from the top of the stack";
  EXPECT_EQ(path, childNode.instancePath);

  // Each driver enabled its interface at start, and each arrival was broadcast.
  ASSERT_EQ(broadcasts_.size(), 2u);
  EXPECT_EQ(broadcasts_[0].kind, DeviceBroadcastKind::InterfaceArrival);
  EXPECT_EQ(broadcasts_[0].interfaceClass, kTestBusInterface);
  EXPECT_EQ(broadcasts_[0].symbolicLink, onlyLink(kTestBusInterface));
  EXPECT_EQ(broadcasts_[1].interfaceClass, kTestChildInterface);
  EXPECT_EQ(broadcasts_[1].symbolicLink, onlyLink(kTestChildInterface));
}

// The driver enables its interface inside its start; whoever acts on the arrival (or lists the
// class) must find the device started.
TEST_F(PlugTest, AnInterfaceIsAnnouncedOnlyOnceItsDeviceHasStarted) {
  installTestDrivers();
  PDEVICE_OBJECT bus = rootBus().createPdo(busIds(u"7"));
  std::vector<KiDeviceNodeState> stateAtArrival;
  std::vector<size_t> listedAtArrival;
  // The callback runs while KiReportDevicePresent is in progress, so it records the node's state
  // and the interface list at the moment of the arrival.
  const DeviceBroadcastSubscription watch = KiSubscribeDeviceBroadcasts([&](const DeviceBroadcast& broadcast) {
    if (broadcast.kind != DeviceBroadcastKind::InterfaceArrival || broadcast.interfaceClass != kTestBusInterface) return;
    KiDeviceNodeInfo info;
    KiQueryDeviceNode(bus, &info);
    stateAtArrival.push_back(info.state);
    listedAtArrival.push_back(KiListDeviceInterfaces(kTestBusInterface).size());
  });
  const KiDeviceIds ids = busIds(u"7");
  ASSERT_EQ(KiReportDevicePresent(bus, &ids), STATUS_SUCCESS);
  // Exactly one arrival was seen, and by then the node was Started and the interface was already
  // listed.
  EXPECT_THAT(stateAtArrival, ElementsAre(KiDeviceNodeState::Started));
  EXPECT_THAT(listedAtArrival, ElementsAre(1u));
  KiUnsubscribeDeviceBroadcasts(watch);
}

TEST_F(PlugTest, DevicesOfOneDriverShareItsObjectAndItUnloadsWithTheLast) {
  installTestDrivers();
  PDEVICE_OBJECT first = rootBus().plugIn(busIds(u"1"));
  PDEVICE_OBJECT second = rootBus().plugIn(busIds(u"2"));
  // The second device reuses the loaded driver, so its entry runs once.
  EXPECT_EQ(trace().count("busdriver ENTRY"), 1u);
  EXPECT_EQ(IoGetAttachedDevice(first)->DriverObject, IoGetAttachedDevice(second)->DriverObject);
  // Both children answer instance 0001; their parents tell them apart.
  EXPECT_NE(node(childOf(first)).instancePath, node(childOf(second)).instancePath);
  EXPECT_EQ(node(childOf(second)).state, KiDeviceNodeState::Started);

  // Removing the first device leaves the second one using both drivers, so nothing unloads until
  // the second device is removed.
  ASSERT_EQ(KiRequestDeviceRemoval(first), STATUS_SUCCESS);
  EXPECT_EQ(trace().count("UNLOAD"), 0u);
  ASSERT_EQ(KiRequestDeviceRemoval(second), STATUS_SUCCESS);
  EXPECT_EQ(trace().count("busdriver UNLOAD"), 1u);
  EXPECT_EQ(trace().count("childdriver UNLOAD"), 1u);
  EXPECT_TRUE(KiListLoadedDrivers().empty());
}

TEST_F(PlugTest, TheSameDeviceGetsTheSameInstancePathsWhenPluggedAgain) {
  installTestDrivers();
  PDEVICE_OBJECT bus = rootBus().plugIn(busIds(u"5"));
  const std::u16string childPath = node(childOf(bus)).instancePath;
  // Reporting the bus missing removes both nodes, so plugging it again builds them anew.
  ASSERT_EQ(KiReportDeviceMissing(bus), STATUS_SUCCESS);

  PDEVICE_OBJECT again = rootBus().plugIn(busIds(u"5"));
  EXPECT_EQ(node(again).instancePath, u"PELLOXTEST\\BUS\\5");
  // The paths come from the IDs, not from a count of plugs, so the same IDs give the same paths
  // again.
  EXPECT_EQ(node(childOf(again)).instancePath, childPath);
}

TEST_F(PlugTest, ADevicesRegistryKeyIsNamedAfterItsInstancePathWhileItsNodeExists) {
  // RegistryFolder provides the folder in which each registry key is a file, used below to find
  // the driver key's file.
  RegistryFolder folder;
  installTestDrivers();
  PDEVICE_OBJECT bus = rootBus().plugIn(busIds(u"3"));
  PDEVICE_OBJECT child = childOf(bus);
  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceRegistryKey(child, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key), STATUS_SUCCESS);
  ULONG value = 1;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Marker");
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
  ZwClose(key);
  // The driver key's file name is derived from the child's instance path.
  EXPECT_TRUE(std::filesystem::exists(folder.file(KiDriverKeyFileName(node(child).instancePath))));

  // After the removal there is no node, so a driver key can no longer be opened for the bus.
  ASSERT_EQ(KiRequestDeviceRemoval(bus), STATUS_SUCCESS);
  EXPECT_EQ(IoOpenDeviceRegistryKey(bus, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key),
            STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PlugTest, StartFailureRemovesTheStackAndLeavesTheNodeNotStarted) {
  installTestDrivers();
  // The bus driver's start fails with this status, which the node keeps as its problem.
  testBusDriverKnobs.startStatus = STATUS_DEVICE_DATA_ERROR;
  const KiDeviceIds ids = busIds(u"1");
  PDEVICE_OBJECT bus = rootBus().createPdo(ids);
  // Taken after the PDO exists, so only blocks created by the report are counted against it.
  const pool_hooks::Snapshot before = pool_hooks::snapshot();
  ASSERT_EQ(KiReportDevicePresent(bus, &ids), STATUS_SUCCESS);

  // The failed start is undone down the stack, function device then PDO, and the driver unloads
  // with no device left.
  EXPECT_THAT(requests(kStateChanges), ElementsAre("busdriver ENTRY", "bus START", "root START", "bus REMOVE",
                                                   "root REMOVE", "busdriver UNLOAD"));
  const KiDeviceNodeInfo info = node(bus);
  EXPECT_EQ(info.state, KiDeviceNodeState::StartFailed);
  EXPECT_EQ(info.problem, STATUS_DEVICE_DATA_ERROR);
  EXPECT_TRUE(info.service.empty());
  EXPECT_TRUE(info.children.empty());
  EXPECT_EQ(IoGetAttachedDevice(bus), bus);
  EXPECT_EQ(pool_hooks::outstandingSince(before, KiPoolTag("IoDv")).blocks, 0u) << "the function device is gone";

  // Unplugged, the bare PDO gets its removal.
  EXPECT_EQ(KiReportDeviceMissing(bus), STATUS_SUCCESS);
  EXPECT_THAT(requests(kStateChanges), ElementsAre("root REMOVE"));
}

TEST_F(PlugTest, ADeviceWaitsForItsDriverAndHardwareIdsWinOverCompatibleIds) {
  KiDeviceIds ids = busIds(u"1");
  // Only the compatible ID matches an installed package at first, so the device waits as
  // DriverMissing.
  ids.hardwareIds = {u"PELLOXTEST\\LATER"};
  ids.compatibleIds = {u"PELLOXTEST\\BUS"};
  PDEVICE_OBJECT bus = rootBus().plugIn(ids);
  EXPECT_EQ(node(bus).state, KiDeviceNodeState::DriverMissing);

  // Installed first, on the compatible ID, so only the hardware ID's precedence can pick the second.
  install(busDriverPackage());
  EXPECT_EQ(node(bus).service, u"PelloxTestBus");
  ASSERT_EQ(KiRequestDeviceRemoval(bus), STATUS_SUCCESS);

  bus = rootBus().plugIn(ids);
  // This package's ID is lower case but still matches the hardware ID, so matching ignores letter
  // case.
  install({u"PelloxLater", {u"pelloxtest\\later"}, {}, TestBusDriverEntry});
  EXPECT_EQ(node(bus).service, u"PelloxTestBus") << "a started device keeps its driver";
  ASSERT_EQ(KiRequestDeviceRemoval(bus), STATUS_SUCCESS);
  bus = rootBus().plugIn(ids);
  // On a fresh plug both packages match, and the hardware-ID match wins over the earlier
  // compatible-ID match.
  EXPECT_EQ(node(bus).service, u"PelloxLater");
  // The child has no driver: it waits, listed, not started.
  EXPECT_EQ(node(childOf(bus)).state, KiDeviceNodeState::DriverMissing);
  // No child driver is installed in this test, so the child has no match.
  EXPECT_EQ(node(childOf(bus)).problem, STATUS_NO_MATCH);
}

TEST_F(PlugTest, BadReportsAreRefusedAndMakeNoNode) {
  installTestDrivers();
  PDEVICE_OBJECT taken = rootBus().plugIn(busIds(u"1"));
  struct Case {
    const char* what;
    KiDeviceIds ids;
  };
  const std::vector<Case> cases = {
      {"space in the device ID", {u"PELLOXTEST BUS", {}, {}, u"1"}},
      {"comma in a hardware ID", {u"PELLOXTEST\\BUS", {u"A,B"}, {}, u"1"}},
      {"empty instance ID", {u"PELLOXTEST\\BUS", {}, {}, u""}},
      {"backslash in the instance ID", {u"PELLOXTEST\\BUS", {}, {}, u"1\\2"}},
      {"instance path taken (letter case ignored)", {u"pellOXTEST\\bus", {}, {}, u"1"}},
      {"instance path too long", {std::u16string(150, u'A'), {}, {}, std::u16string(60, u'1')}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    PDEVICE_OBJECT pdo = rootBus().createPdo(test.ids);
    EXPECT_EQ(KiReportDevicePresent(pdo, &test.ids), STATUS_INVALID_PARAMETER);
    KiDeviceNodeInfo info;
    EXPECT_FALSE(KiQueryDeviceNode(pdo, &info));
  }
  // The device plugged above already has a node, so reporting it again is refused.
  EXPECT_EQ(KiReportDevicePresent(taken, nullptr), STATUS_INVALID_PARAMETER) << "reported twice";
  int notADevice = 0;
  // An int's address is not a device object and is refused as a parameter instead of being used as
  // one.
  EXPECT_EQ(KiReportDevicePresent(reinterpret_cast<PDEVICE_OBJECT>(&notADevice), nullptr), STATUS_INVALID_PARAMETER);
  // Only the first device and its child got nodes, so none of the refused reports added one.
  EXPECT_EQ(KiListDeviceNodes().size(), 2u) << "the first device and its child";
}

TEST_F(PlugTest, AReportWithoutIdsAsksThePdo) {
  installTestDrivers();
  KiDeviceIds ids = busIds(u"9");
  ids.compatibleIds = {u"PELLOXTEST\\GENERIC"};
  PDEVICE_OBJECT bus = rootBus().createPdo(ids);
  // With no IDs in the report, the manager reads them from the PDO, which holds the ones it was
  // created with.
  ASSERT_EQ(KiReportDevicePresent(bus, nullptr), STATUS_SUCCESS);
  const KiDeviceNodeInfo info = node(bus);
  EXPECT_EQ(info.ids.deviceId, ids.deviceId);
  EXPECT_EQ(info.ids.hardwareIds, ids.hardwareIds);
  EXPECT_EQ(info.ids.compatibleIds, ids.compatibleIds);
  EXPECT_EQ(info.instancePath, u"PELLOXTEST\\BUS\\9");
  EXPECT_EQ(info.state, KiDeviceNodeState::Started);
}

TEST_F(PlugTest, DriversThatCannotLoadLeaveTheDeviceNotStarted) {
  // The image path does not exist, so the load fails and the device is not started.
  install({u"Missing", {u"PELLOXTEST\\MISSING"}, "/nonexistent/driver.so", nullptr});
  install({u"Failing", {u"PELLOXTEST\\FAILING"}, {}, [](PDRIVER_OBJECT, PUNICODE_STRING) {
             return STATUS_DEVICE_DATA_ERROR;
           }});

  PDEVICE_OBJECT missing = rootBus().plugIn({u"PELLOXTEST\\MISSING", {u"PELLOXTEST\\MISSING"}, {}, u"1"});
  EXPECT_EQ(node(missing).state, KiDeviceNodeState::StartFailed);
  // The missing image becomes the node's problem status, and the failure is written to the trace.
  EXPECT_EQ(node(missing).problem, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(trace().contains("PnP: cannot load driver Missing"));

  // The entry returns a failure, so its status becomes the problem and no driver stays loaded.
  PDEVICE_OBJECT failing = rootBus().plugIn({u"PELLOXTEST\\FAILING", {u"PELLOXTEST\\FAILING"}, {}, u"1"});
  EXPECT_EQ(node(failing).state, KiDeviceNodeState::StartFailed);
  EXPECT_EQ(node(failing).problem, STATUS_DEVICE_DATA_ERROR);
  EXPECT_TRUE(KiListLoadedDrivers().empty());
}

TEST_F(PlugTest, InstallationChecksItsPackage) {
  install(busDriverPackage());
  struct Case {
    const char* what;
    KiDriverPackage package;
  };
  const std::vector<Case> cases = {
      {"service installed already", {u"PELLOXTESTBUS", {u"X"}, {}, TestBusDriverEntry}},
      {"service with a separator", {u"Pellox\\Bus", {u"X"}, {}, TestBusDriverEntry}},
      {"empty service", {u"", {u"X"}, {}, TestBusDriverEntry}},
      {"no ID", {u"Other", {}, {}, TestBusDriverEntry}},
      {"invalid ID", {u"Other", {u"A B"}, {}, TestBusDriverEntry}},
      {"neither image nor entry", {u"Other", {u"X"}, {}, nullptr}},
      {"both image and entry", {u"Other", {u"X"}, "driver.so", TestBusDriverEntry}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(KiInstallDriver(test.package), STATUS_INVALID_PARAMETER);
  }
  // Nothing named Other was installed, since every package above was refused.
  EXPECT_EQ(KiUninstallDriver(u"Other"), STATUS_OBJECT_NAME_NOT_FOUND);

  PDEVICE_OBJECT bus = rootBus().plugIn(busIds(u"1"));
  // A driver cannot be uninstalled while a device uses it.
  EXPECT_EQ(KiUninstallDriver(u"PelloxTestBus"), STATUS_INVALID_DEVICE_REQUEST) << "in use";
  ASSERT_EQ(KiRequestDeviceRemoval(bus), STATUS_SUCCESS);
}

TEST_F(PlugTest, DriverEntryGetsItsServiceKey) {
  // The entry below must convert to a plain function pointer, so it cannot capture. It stores what
  // it receives in statics instead.
  static std::u16string registryPath;
  static std::u16string serviceKeyName;
  install({u"PelloxKeyed", {u"PELLOXTEST\\KEYED"}, {}, [](PDRIVER_OBJECT driver, PUNICODE_STRING path) {
             // The length of a UNICODE_STRING counts bytes, so it is divided by the character
             // size.
             registryPath.assign(path->Buffer, path->Length / sizeof(WCHAR));
             const UNICODE_STRING& key = driver->DriverExtension->ServiceKeyName;
             serviceKeyName.assign(key.Buffer, key.Length / sizeof(WCHAR));
             driver->DriverUnload = [](PDRIVER_OBJECT) {};
             // AddDevice refuses every device, so the driver loads but gets no device.
             driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_NOT_SUPPORTED; };
             return STATUS_SUCCESS;
           }});
  PDEVICE_OBJECT pdo = rootBus().plugIn({u"PELLOXTEST\\KEYED", {u"PELLOXTEST\\KEYED"}, {}, u"1"});
  EXPECT_EQ(registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PelloxKeyed");
  EXPECT_EQ(serviceKeyName, u"PelloxKeyed");
  // The refusal from AddDevice becomes the node's problem, and the driver unloads because it has
  // no device.
  EXPECT_EQ(node(pdo).state, KiDeviceNodeState::StartFailed);
  EXPECT_EQ(node(pdo).problem, STATUS_NOT_SUPPORTED) << "AddDevice's refusal";
  EXPECT_TRUE(KiListLoadedDrivers().empty()) << "unloaded with no device left";
}

// ---- removal

enum class DriverImage { InProcess, SharedObject };
enum class Removal { Orderly, Surprise };

// Runs the removal test for each pair of driver image and removal kind, four runs in all.
class PlugAndRemoveTest : public PnpTest, public ::testing::WithParamInterface<std::tuple<DriverImage, Removal>> {};

// The whole life of a device with a child, for each way of loading the bus driver and each way of
// removing it: afterwards no device object, driver object, node or other pool block is left.
TEST_P(PlugAndRemoveTest, LeavesNothingBehind) {
  const auto [image, removal] = GetParam();
  KiDriverPackage bus = busDriverPackage();
  if (image == DriverImage::SharedObject) {
    // The entry is cleared because a package that has both an image and an entry is refused.
    bus.entry = nullptr;
    bus.imagePath = PELLOX_TEST_BUS_DRIVER_PATH;
  }
  install(bus);
  install(childDriverPackage());
  const KiDeviceIds ids = busIds(u"1");
  PDEVICE_OBJECT busPdo = rootBus().createPdo(ids);
  // Taken after the PDO is created, so the final leak report covers only what the report and the
  // plugging built.
  const pool_hooks::Snapshot before = pool_hooks::snapshot();
  ASSERT_EQ(KiReportDevicePresent(busPdo, &ids), STATUS_SUCCESS);
  ASSERT_EQ(node(childOf(busPdo)).state, KiDeviceNodeState::Started);
  // Two blocks under the driver tag, as many as the loaded drivers checked next.
  EXPECT_EQ(pool_hooks::outstandingSince(before, KiPoolTag("IoDv")).blocks, 3u) << "function device, child PDO, child's function device";
  EXPECT_EQ(pool_hooks::outstandingSince(before, KiPoolTag("IoDr")).blocks, 2u);
  EXPECT_EQ(KiListLoadedDrivers().size(), 2u);
  // Setup traffic and broadcasts are discarded, so the checks below see only the removal.
  requests();
  broadcasts_.clear();

  if (removal == Removal::Orderly) {
    ASSERT_EQ(KiRequestDeviceRemoval(busPdo), STATUS_SUCCESS);
    // Queries go down from the child to the bus PDO. Removals then go to the children first, and
    // the child's driver unloads before the bus is removed.
    EXPECT_THAT(requests({"QUERY_REMOVE", "REMOVE", "UNLOAD"}),
                ElementsAre("child QUERY_REMOVE", "childpdo QUERY_REMOVE", "bus QUERY_REMOVE", "root QUERY_REMOVE",
                            "child REMOVE", "childpdo REMOVE", "childdriver UNLOAD", "bus REMOVE", "root REMOVE",
                            "busdriver UNLOAD"));
  } else {
    ASSERT_EQ(KiReportDeviceMissing(busPdo), STATUS_SUCCESS);
    // A surprise removal has no query to refuse, but it follows the same order as an orderly
    // removal.
    EXPECT_THAT(requests({"SURPRISE", "REMOVE", "UNLOAD"}),
                ElementsAre("child SURPRISE_REMOVAL", "childpdo SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL",
                            "root SURPRISE_REMOVAL", "child REMOVE", "childpdo REMOVE", "childdriver UNLOAD",
                            "bus REMOVE", "root REMOVE", "busdriver UNLOAD"));
  }
  EXPECT_TRUE(KiListDeviceNodes().empty());
  EXPECT_TRUE(KiListLoadedDrivers().empty());
  EXPECT_EQ(pool_hooks::leakReport(before), "");
  ASSERT_EQ(broadcasts_.size(), 2u);
  EXPECT_EQ(broadcasts_[0].kind, DeviceBroadcastKind::InterfaceRemoval);
  // Interfaces are removed in the same child-first order as the devices.
  EXPECT_EQ(broadcasts_[0].interfaceClass, kTestChildInterface) << "children first";
  EXPECT_EQ(broadcasts_[1].kind, DeviceBroadcastKind::InterfaceRemoval);
  EXPECT_EQ(broadcasts_[1].interfaceClass, kTestBusInterface);
  if (image == DriverImage::SharedObject) {
    // RTLD_NOLOAD returns a handle only if the image is still loaded. A handle found here is
    // closed again so the check holds no extra reference.
    void* stillOpen = dlopen(PELLOX_TEST_BUS_DRIVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(stillOpen, nullptr) << "the image was closed";
    if (stillOpen != nullptr) dlclose(stillOpen);
  }
}

INSTANTIATE_TEST_SUITE_P(EachImageAndRemoval, PlugAndRemoveTest,
                         ::testing::Combine(::testing::Values(DriverImage::InProcess, DriverImage::SharedObject),
                                            ::testing::Values(Removal::Orderly, Removal::Surprise)));

// Starts every test with the bus and its child plugged and started, and with the setup traffic
// discarded.
class RemovalTest : public PnpTest {
 protected:
  void SetUp() override {
    PnpTest::SetUp();
    installTestDrivers();
    bus = rootBus().plugIn(busIds(u"1"));
    child = childOf(bus);
    requests();
    broadcasts_.clear();
  }
  PDEVICE_OBJECT bus = nullptr;
  PDEVICE_OBJECT child = nullptr;
};

TEST_F(RemovalTest, ARefusedQueryIsCancelledEverywhereItWasAsked) {
  // The bus driver refuses the remove query, so the removal fails and every device that was
  // queried is told to cancel.
  testBusDriverKnobs.refuseQueryRemove = true;
  EXPECT_EQ(KiRequestDeviceRemoval(bus), STATUS_UNSUCCESSFUL);
  // The refusing device is cancelled first, then the rest in reverse order of asking. The child's
  // queries were already done, so they are cancelled last.
  EXPECT_THAT(requests({"REMOVE"}),
              ElementsAre("child QUERY_REMOVE", "childpdo QUERY_REMOVE", "bus QUERY_REMOVE",
                          // the refuser first, then the others, last asked first
                          "bus CANCEL_REMOVE", "root CANCEL_REMOVE", "child CANCEL_REMOVE", "childpdo CANCEL_REMOVE"));
  // The trace names the refused device by its instance path and gives the refusal status in hex.
  EXPECT_TRUE(trace().contains("PnP: removal of PELLOXTEST\\BUS\\1 refused (C0000001)"));
  EXPECT_EQ(node(bus).state, KiDeviceNodeState::Started);
  EXPECT_EQ(node(child).state, KiDeviceNodeState::Started);
  EXPECT_TRUE(broadcasts_.empty());

  testBusDriverKnobs.refuseQueryRemove = false;
  // With the knob cleared, the same removal succeeds, so nothing was left half-removed.
  EXPECT_EQ(KiRequestDeviceRemoval(bus), STATUS_SUCCESS);
}

TEST_F(RemovalTest, AnUnpluggedDeviceIsRemovedOnlyOnceItsFilesAndChildrenAreGone) {
  struct Case {
    const char* openOn;
    const GUID* interfaceClass;
    Requests removedAtOnce;
    Requests removedAtClose;
  };
  // A file open on the child holds back every removal, because the bus waits for its child. A file
  // open on the bus lets the child go at once and holds back only the bus.
  const std::vector<Case> cases = {
      {"the child", &kTestChildInterface, {},
       {"child REMOVE", "childpdo REMOVE", "childdriver UNLOAD", "bus REMOVE", "root REMOVE", "busdriver UNLOAD"}},
      {"the bus", &kTestBusInterface, {"child REMOVE", "childpdo REMOVE", "childdriver UNLOAD"},
       {"bus REMOVE", "root REMOVE", "busdriver UNLOAD"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string("a file open on ") + test.openOn);
    // The first case removed every node, so the devices are plugged again before the next case.
    if (KiListDeviceNodes().empty()) {
      bus = rootBus().plugIn(busIds(u"1"));
      child = childOf(bus);
    }
    const std::string link = onlyLink(*test.interfaceClass);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(KiOpenDeviceInterfaceFile(link, &file), STATUS_SUCCESS);
    requests();

    // An open file keeps the removal pending after the surprise removals have been sent.
    EXPECT_EQ(KiReportDeviceMissing(bus), STATUS_PENDING);
    Requests surprised = requests({"SURPRISE", "REMOVE", "UNLOAD"});
    // The first four requests are always the surprise removals; what follows depends on where the
    // file is open.
    EXPECT_THAT(Requests(surprised.begin(), surprised.begin() + 4),
                ElementsAre("child SURPRISE_REMOVAL", "childpdo SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL",
                            "root SURPRISE_REMOVAL"));
    EXPECT_EQ(Requests(surprised.begin() + 4, surprised.end()), test.removedAtOnce);
    EXPECT_EQ(node(bus).state, KiDeviceNodeState::SurpriseRemoved);
    // Both interfaces are switched off at once, so no new file can be opened while the removal
    // waits.
    EXPECT_TRUE(KiListDeviceInterfaces(kTestBusInterface).empty());
    EXPECT_TRUE(KiListDeviceInterfaces(kTestChildInterface).empty());
    PFILE_OBJECT second = nullptr;
    EXPECT_EQ(KiOpenDeviceInterfaceFile(link, &second), STATUS_OBJECT_NAME_NOT_FOUND) << "its interfaces are off";
    // Further reports and removal requests for a device already being removed give
    // STATUS_DELETE_PENDING.
    EXPECT_EQ(KiReportDeviceMissing(bus), STATUS_DELETE_PENDING);
    EXPECT_EQ(KiRequestDeviceRemoval(bus), STATUS_DELETE_PENDING);

    // Closing the last file completes whatever removals were still held back.
    KiCloseFile(file);
    EXPECT_EQ(requests({"REMOVE", "UNLOAD"}), test.removedAtClose);
    EXPECT_TRUE(KiListDeviceNodes().empty());
  }
}

TEST_F(RemovalTest, TheLastCloseOnAnotherThreadFinishesTheRemoval) {
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(KiOpenDeviceInterfaceFile(onlyLink(kTestChildInterface), &file), STATUS_SUCCESS);
  ASSERT_EQ(KiReportDeviceMissing(bus), STATUS_PENDING);
  EXPECT_EQ(node(child).openFiles, 1u);
  // The close runs on another thread, and the wait below must see the removal it completes. The
  // 30-second limit only keeps a stuck removal from hanging the test.
  std::thread closer([file] { KiCloseFile(file); });
  EXPECT_TRUE(KiWaitForDeviceRemoval(bus, std::chrono::seconds(30)));
  closer.join();
  EXPECT_EQ(trace().count("root REMOVE"), 1u);
}

TEST_F(RemovalTest, AChildItsBusNoLongerListsIsUnpluggedAndComesBackWhenListedAgain) {
  const std::u16string childPath = node(child).instancePath;
  // The bus stops listing its child, so the next relations query treats the child as unplugged.
  testBusDriverKnobs.listChild = false;
  IoInvalidateDeviceRelations(bus, BusRelations);
  // Only the child gets removal requests, and the bus stays started.
  EXPECT_THAT(requests(kStateChanges), ElementsAre("child SURPRISE_REMOVAL", "childpdo SURPRISE_REMOVAL",
                                                   "child REMOVE", "childpdo REMOVE", "childdriver UNLOAD"));
  EXPECT_TRUE(node(bus).children.empty());
  EXPECT_EQ(node(bus).state, KiDeviceNodeState::Started);

  // Asked for at dispatch level: the worker thread does it.
  testBusDriverKnobs.listChild = true;
  KIRQL oldLevel;
  KeRaiseIrql(DISPATCH_LEVEL, &oldLevel);
  // At raised level the request is handed to a worker, and KiFlushPlugAndPlayWork waits for it, so
  // the checks below see the child plugged again.
  IoInvalidateDeviceRelations(bus, BusRelations);
  KeLowerIrql(oldLevel);
  KiFlushPlugAndPlayWork();
  EXPECT_EQ(node(childOf(bus)).state, KiDeviceNodeState::Started);
  // The child comes back with the same instance path, since its IDs are unchanged.
  EXPECT_EQ(node(childOf(bus)).instancePath, childPath);
}

TEST_F(RemovalTest, StopRequestsFollowTheStateMachine) {
  // Each call is refused when the node is not in the state it needs: a cancel needs a pending stop
  // query, a stop needs a successful query, and a restart needs a stopped device.
  EXPECT_EQ(KiCancelStopDevice(bus), STATUS_INVALID_DEVICE_REQUEST) << "nothing to cancel";
  EXPECT_EQ(KiStopDevice(bus), STATUS_INVALID_DEVICE_REQUEST) << "not queried";
  EXPECT_EQ(KiRestartDevice(bus), STATUS_INVALID_DEVICE_REQUEST) << "not stopped";

  testBusDriverKnobs.refuseQueryStop = true;
  EXPECT_EQ(KiQueryStopDevice(bus), STATUS_UNSUCCESSFUL);
  // The refusing device is cancelled first, then the PDO below it.
  EXPECT_THAT(requests({"STOP"}), ElementsAre("bus QUERY_STOP", "bus CANCEL_STOP", "root CANCEL_STOP"));
  EXPECT_EQ(node(bus).state, KiDeviceNodeState::Started);

  testBusDriverKnobs.refuseQueryStop = false;
  EXPECT_EQ(KiQueryStopDevice(bus), STATUS_SUCCESS);
  EXPECT_EQ(node(bus).state, KiDeviceNodeState::QueryStopped);
  // A cancelled query takes the device from QueryStopped back to Started.
  EXPECT_EQ(KiCancelStopDevice(bus), STATUS_SUCCESS);
  EXPECT_EQ(node(bus).state, KiDeviceNodeState::Started);

  EXPECT_EQ(KiQueryStopDevice(bus), STATUS_SUCCESS);
  EXPECT_EQ(KiStopDevice(bus), STATUS_SUCCESS);
  EXPECT_EQ(node(bus).state, KiDeviceNodeState::Stopped);
  requests();
  // A restart sends the start down the stack again and then asks for the bus relations.
  EXPECT_EQ(KiRestartDevice(bus), STATUS_SUCCESS);
  EXPECT_EQ(node(bus).state, KiDeviceNodeState::Started);
  EXPECT_THAT(requests({"START", "RELATIONS"}),
              ElementsAre("bus START", "root START", "bus QUERY_RELATIONS", "root QUERY_RELATIONS"));
  // The relations answered after the restart name the existing child, so no second node is made.
  EXPECT_EQ(node(bus).children, std::vector<PDEVICE_OBJECT>{child}) << "the same child, not a second one";
}

TEST(WdmVersionTest, VersionsUpToSixZeroAreAvailable) {
  struct Case {
    UCHAR major, minor;
    bool available;
  };
  // The test expects versions 1.0x30 and 6.0 to be available and 6.1 and 7.0 not to be. The casts
  // to int in the message make the versions print as numbers instead of characters.
  for (const Case& test : {Case{1, 0x30, true}, Case{6, 0, true}, Case{6, 1, false}, Case{7, 0, false}}) {
    EXPECT_EQ(IoIsWdmVersionAvailable(test.major, test.minor) != 0, test.available)
        << int(test.major) << "." << int(test.minor);
  }
}

}  // namespace
