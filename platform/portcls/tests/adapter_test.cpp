// The adapter's side of the library: start through Plug and Play, ports bound to miniports,
// subdevices and connections registered and unregistered, interface queries passing through,
// power reaching the miniports, removal.

#include <algorithm>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/power_manager.h"
#include "platform/portcls/ks_client.h"
#include "platform/portcls/service_group.h"
#include "platform/portcls/tests/test_adapter.h"
#include "platform/portcls/tests/test_miniports.h"

namespace {

using AdapterTest = PortClassTest;

// Only the names are kept, in the order the library lists its subdevices, so a whole registration
// can be compared with one expected vector.
std::vector<std::u16string> registeredNames() {
  std::vector<std::u16string> names;
  for (const PcSubdeviceInfo& info : KiListPortClassSubdevices()) names.push_back(info.name);
  return names;
}

// Plug drives the adapter's start. Both miniports must see Init exactly once, the wave miniport
// must receive the test adapter itself, and the DMA length it recorded must be 262144 bytes.
TEST_F(AdapterTest, StartBindsMiniportsAndRegistersNamedSubdevicesWithTheirInterfaces) {
  Plug();
  ASSERT_EQ(testAdapter.startStatus, STATUS_SUCCESS);
  EXPECT_EQ(testWave.initCalls, 1);
  EXPECT_EQ(testTopology.initCalls, 1);
  EXPECT_EQ(testWave.adapterSeen, reinterpret_cast<IUnknown*>(&testAdapter)) << "the adapter object reaches Init";
  EXPECT_EQ(testWave.dmaLength, 262144u);

  // The index checks here and below rely on the list order: the wave subdevice is registered first
  // and the topology subdevice second.
  const std::vector<PcSubdeviceInfo> subdevices = KiListPortClassSubdevices();
  ASSERT_EQ(subdevices.size(), 2u);
  EXPECT_EQ(subdevices[0].name, u"Wave48");
  EXPECT_EQ(subdevices[0].interfaceLinks.size(), 3u) << "audio, render, capture";
  EXPECT_EQ(subdevices[1].name, u"Topo48");
  EXPECT_EQ(subdevices[1].interfaceLinks.size(), 2u) << "audio, topology";
  // Each row pairs a category with a subdevice name and says whether a link must exist. The false
  // rows show that a subdevice is listed only under the categories it declared: the wave filter
  // has no topology link and the topology filter has no render link.
  struct Expected {
    const GUID* category;
    const char16_t* name;
    bool listed;
  };
  const Expected expected[] = {
      {&KSCATEGORY_AUDIO, u"Wave48", true},    {&KSCATEGORY_RENDER, u"Wave48", true},
      {&KSCATEGORY_CAPTURE, u"Wave48", true},  {&KSCATEGORY_TOPOLOGY, u"Wave48", false},
      {&KSCATEGORY_AUDIO, u"Topo48", true},    {&KSCATEGORY_TOPOLOGY, u"Topo48", true},
      {&KSCATEGORY_RENDER, u"Topo48", false},
  };
  for (const Expected& e : expected) {
    // Rows repeat names, so the trace carries the category's GUID as text to tell failures apart.
    SCOPED_TRACE(guidToString(*e.category));
    EXPECT_EQ(!LinkOf(*e.category, e.name).empty(), e.listed);
  }

  // The first connection joins wave pin 1 to topology pin 0. The second leaves the topology filter
  // and ends on pin 3; its other ends are not checked.
  const std::vector<PcConnectionInfo> connections = KiListPortClassConnections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].fromName, u"Wave48");
  EXPECT_EQ(connections[0].fromPin, 1u);
  EXPECT_EQ(connections[0].toName, u"Topo48");
  EXPECT_EQ(connections[0].toPin, 0u);
  EXPECT_EQ(connections[1].fromName, u"Topo48");
  EXPECT_EQ(connections[1].toPin, 3u);
}

// A rate change: everything is unregistered through the ports' own interfaces and built again
// under new names; the old names' interfaces are gone, not merely renamed.
TEST_F(AdapterTest, UnregisteringTakesSubdevicesConnectionsAndInterfacesAwayAndNewNamesFollow) {
  Plug();
  ASSERT_EQ(testAdapter.Teardown(), STATUS_SUCCESS);
  EXPECT_TRUE(KiListPortClassSubdevices().empty());
  EXPECT_TRUE(KiListPortClassConnections().empty());
  EXPECT_TRUE(LinkOf(KSCATEGORY_AUDIO, u"Wave48").empty());
  // The check covers the whole AUDIO category, so no link of any name may survive the teardown.
  EXPECT_TRUE(KiListDeviceInterfaces(KSCATEGORY_AUDIO).empty());
  expectNoBlocksTagged(KiPoolTag("PcOb"));  // ports and miniports went with their last references

  // Rebuilding at 96 registers names that carry the new rate, in the same wave-then-topology
  // order.
  ASSERT_EQ(testAdapter.Build(96), STATUS_SUCCESS);
  EXPECT_EQ(registeredNames(), (std::vector<std::u16string>{u"Wave96", u"Topo96"}));
  EXPECT_FALSE(LinkOf(KSCATEGORY_RENDER, u"Wave96").empty());

  // Unregistering twice: the second finds nothing.
  ComReference<IUnregisterSubdevice> unregister;
  // The unregister interface comes from the wave port itself, and the same port is passed back as
  // the subdevice to remove from the adapter's device.
  ASSERT_EQ(testAdapter.wavePort->QueryInterface(IID_IUnregisterSubdevice, unregister.putVoid()), STATUS_SUCCESS);
  EXPECT_EQ(unregister->UnregisterSubdevice(testAdapter.device, testAdapter.wavePort), STATUS_SUCCESS);
  EXPECT_EQ(unregister->UnregisterSubdevice(testAdapter.device, testAdapter.wavePort), STATUS_NOT_FOUND);
  ComReference<IUnregisterPhysicalConnection> disconnect;
  ASSERT_EQ(testAdapter.wavePort->QueryInterface(IID_IUnregisterPhysicalConnection, disconnect.putVoid()),
            STATUS_SUCCESS);
  // A connection is identified by its whole tuple: source port and pin 1, target port and pin 0,
  // the same pins the build registered. The repeat then finds nothing, as it does for subdevices.
  EXPECT_EQ(disconnect->UnregisterPhysicalConnection(testAdapter.device, testAdapter.wavePort, 1,
                                                     testAdapter.topologyPort, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(disconnect->UnregisterPhysicalConnection(testAdapter.device, testAdapter.wavePort, 1,
                                                     testAdapter.topologyPort, 0),
            STATUS_NOT_FOUND);
}

// After Plug the device holds two subdevices. "unbound" is a topology port that never got a
// miniport, while "spare" is bound to a fresh topology miniport but not registered. Each row must
// fail with its own status, and the count afterwards shows that no failure left a partial entry.
TEST_F(AdapterTest, RegistrationRefusesWhatItCannotKeep) {
  Plug();
  PDEVICE_OBJECT device = testAdapter.device;
  ComReference<IPort> unbound;
  ASSERT_EQ(PcNewPort(unbound.put(), CLSID_PortTopology), STATUS_SUCCESS);
  ComReference<IUnknown> miniport(NewTestTopologyMiniport());
  ComReference<IPort> spare;
  ASSERT_EQ(PcNewPort(spare.put(), CLSID_PortTopology), STATUS_SUCCESS);
  ASSERT_EQ(spare->Init(device, nullptr, miniport.get(), nullptr, nullptr), STATUS_SUCCESS);
  std::u16string longName(256, u'x');
  struct Case {
    const char* what;
    const WCHAR* name;
    IUnknown* port;
    NTSTATUS status;
  };
  // "WAVE48" collides with Wave48, so name comparison ignores letter case. The last row passes
  // every earlier check, a bound port under a fresh name, so its refusal rests only on the
  // subdevice count the device was given when added.
  const Case cases[] = {
      {"a port never bound", u"Spare", unbound.get(), STATUS_INVALID_PARAMETER},
      {"not a port", u"Spare", miniport.get(), STATUS_INVALID_PARAMETER},
      {"no name", u"", spare.get(), STATUS_INVALID_PARAMETER},
      {"a name too long", longName.c_str(), spare.get(), STATUS_INVALID_PARAMETER},
      {"a name taken (letter case aside)", u"WAVE48", spare.get(), STATUS_OBJECT_NAME_COLLISION},
      {"a port registered already", u"Other", testAdapter.wavePort, STATUS_OBJECT_NAME_COLLISION},
      {"more subdevices than AddDevice allowed", u"Spare", spare.get(), STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PcRegisterSubdevice(device, c.name, c.port), c.status);
  }
  EXPECT_EQ(registeredNames().size(), 2u) << "nothing was added";

  // The connection made at start cannot be registered again. Pin 9 is past the wave filter's pins,
  // and an unbound port cannot be a connection's source.
  EXPECT_EQ(PcRegisterPhysicalConnection(device, testAdapter.wavePort, 1, testAdapter.topologyPort, 0),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(PcRegisterPhysicalConnection(device, testAdapter.wavePort, 9, testAdapter.topologyPort, 0),
            STATUS_INVALID_PARAMETER)
      << "a pin the wave filter lacks";
  EXPECT_EQ(PcRegisterPhysicalConnection(device, unbound.get(), 0, testAdapter.topologyPort, 0),
            STATUS_INVALID_PARAMETER);
  // The spare was bound but never registered: the device's removal ends its cycle with the miniport.
}

// The same WavePci port object takes each attempt in turn. First comes a topology miniport, then
// the physical device object instead of the adapter's device, then a miniport whose own Init fails
// and whose status comes back unchanged.
TEST_F(AdapterTest, PortInitChecksTheMiniportAndTheDevice) {
  Plug();
  PDEVICE_OBJECT device = testAdapter.device;
  ComReference<IUnknown> wave(NewTestWaveMiniport());
  ComReference<IUnknown> topology(NewTestTopologyMiniport());

  ComReference<IPort> port;
  ASSERT_EQ(PcNewPort(port.put(), CLSID_PortWavePci), STATUS_SUCCESS);
  EXPECT_EQ(port->Init(device, nullptr, topology.get(), nullptr, nullptr), STATUS_INVALID_PARAMETER)
      << "a topology miniport on a wave port";
  EXPECT_EQ(port->Init(pdo(), nullptr, wave.get(), nullptr, nullptr), STATUS_INVALID_DEVICE_REQUEST)
      << "not an adapter device of the library";
  // testWave is shared fixture state, so the forced failure is undone straight after the check,
  // before later Init calls reach a wave miniport.
  testWave.initStatus = STATUS_DEVICE_DATA_ERROR;
  EXPECT_EQ(port->Init(device, nullptr, wave.get(), nullptr, nullptr), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(PcRegisterSubdevice(device, u"Failed", port.get()), STATUS_INVALID_PARAMETER) << "the port stays unbound";
  testWave.initStatus = STATUS_SUCCESS;

  // The capability check of an adapter start: a WaveCyclic port answers IPortEvents.
  ComReference<IPort> cyclic;
  // The WaveCyclic port answers IPortEvents before any Init, yet it refuses the wave miniport that
  // the WavePci port accepts during Plug.
  ASSERT_EQ(PcNewPort(cyclic.put(), CLSID_PortWaveCyclic), STATUS_SUCCESS);
  ComReference<IPortEvents> events;
  EXPECT_EQ(cyclic->QueryInterface(IID_IPortEvents, events.putVoid()), STATUS_SUCCESS);
  EXPECT_EQ(cyclic->Init(device, nullptr, wave.get(), nullptr, nullptr), STATUS_INVALID_PARAMETER);

  ComReference<IPort> unknownClass;
  // An id that names no port class, here an interface id, fails and leaves the out reference
  // empty.
  EXPECT_EQ(PcNewPort(unknownClass.put(), IID_IPortEvents), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(unknownClass);
}

TEST_F(AdapterTest, QueriesTheLibraryDoesNotServePassToTheDeviceBelow) {
  Plug();
  INTERFACE answer{};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, 0);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, testAdapter.device, nullptr, 0, nullptr, &done, &ioStatus);
  ASSERT_NE(irp, nullptr);
  // PnP requests start as STATUS_NOT_SUPPORTED by convention, so a success afterwards can only
  // come from a driver that served the query.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &kTestPdoInterface;
  next->Parameters.QueryInterface.Size = sizeof answer;
  next->Parameters.QueryInterface.Version = 1;
  next->Parameters.QueryInterface.Interface = &answer;
  IoCallDriver(testAdapter.device, irp);
  // The request was built with this event, so the wait also covers a driver below that completes
  // it later.
  KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
  EXPECT_EQ(answer.Size, sizeof(INTERFACE)) << "the PDO filled it";
}

// Pulled out while a client streams: nobody can open it any more, and it goes once the client
// closed what it had open.
TEST_F(AdapterTest, UnplugWaitsForTheClientsFilesThenRemovesTheDevice) {
  Plug();
  PFILE_OBJECT filter = nullptr, pin = nullptr;
  ASSERT_EQ(KsOpenFilter(LinkOf(KSCATEGORY_RENDER, u"Wave48"), &filter), STATUS_SUCCESS);
  KSDATAFORMAT_WAVEFORMATEX format{};
  // The header carries the whole structure's size and a sample size of 4, the block alignment of
  // two 16-bit channels. The wave format matches it, with kTestRate times 4 bytes per second.
  format.DataFormat = {sizeof format, 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, kTestRate, kTestRate * 4, 4, 16, 0};
  ASSERT_EQ(KsCreatePin(filter, 0, format.DataFormat, &pin), STATUS_SUCCESS);
  ASSERT_EQ(KsSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);

  // Unplug cannot finish while the two files are open, so it pends. Interfaces are withdrawn at
  // once, and removal completes only after both files close; the wait allows up to five seconds
  // for that.
  EXPECT_EQ(Unplug(), STATUS_PENDING);
  EXPECT_TRUE(KiListDeviceInterfaces(KSCATEGORY_AUDIO).empty()) << "nobody opens it anew";
  EXPECT_EQ(KiListPortClassSubdevices().size(), 2u) << "still registered until the removal";
  KsCloseFile(pin);
  KsCloseFile(filter);
  EXPECT_TRUE(KiWaitForDeviceRemoval(pdo(), std::chrono::seconds(5)));
  EXPECT_TRUE(KiListPortClassSubdevices().empty());
}

// A miniport hears of D3 before the device below goes there, and of D0 once it is back.
TEST_F(AdapterTest, SuspendAndResumeReachTheMiniportInOrder) {
  // The wave miniport records each power change it hears. Suspend must leave one D3 entry with the
  // physical device in D3, and resume appends D0 with the adapter's device back in D0.
  Plug();
  ASSERT_EQ(KiSuspendSystem(), STATUS_SUCCESS);
  EXPECT_EQ(testWave.powerChanges, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3}));
  EXPECT_EQ(KiDevicePowerState(pdo()), PowerDeviceD3);
  ASSERT_EQ(KiResumeSystem(), STATUS_SUCCESS);
  EXPECT_EQ(testWave.powerChanges, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
  EXPECT_EQ(KiDevicePowerState(testAdapter.device), PowerDeviceD0);
}

TEST_F(AdapterTest, RemovalWaitsForOpenFiltersThenDropsEverything) {
  Plug();
  PFILE_OBJECT filter = nullptr;
  ASSERT_EQ(KsOpenFilter(LinkOf(KSCATEGORY_AUDIO, u"Wave48"), &filter), STATUS_SUCCESS);
  EXPECT_EQ(KiListPortClassSubdevices()[0].openFilters, 1u);
  // Unlike Unplug, which pends, Remove is refused outright while a filter is open. Index 0 above
  // is the wave subdevice, by registration order.
  EXPECT_EQ(Remove(), STATUS_DEVICE_BUSY);
  KsCloseFile(filter);
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_TRUE(KiListPortClassSubdevices().empty());
  EXPECT_TRUE(KiListDeviceInterfaces(KSCATEGORY_AUDIO).empty());
}

// Notify through the wave port serves the group's members, once each, until they are removed.
TEST_F(AdapterTest, NotifyServesEveryMemberOfTheGroupUntilRemoved) {
  Plug();
  int first = 0, second = 0;
  // The callback captures nothing; each counter reaches it only through the context pointer given
  // with it.
  auto count = [](void* counter) { ++*static_cast<int*>(counter); };
  ComReference<IServiceGroup> group;
  ASSERT_EQ(PcNewServiceGroup(group.put(), nullptr), STATUS_SUCCESS);
  ComReference<IServiceSink> a(NewServiceCallback(count, &first));
  ComReference<IServiceSink> b(NewServiceCallback(count, &second));
  ASSERT_EQ(group->AddMember(a.get()), STATUS_SUCCESS);
  ASSERT_EQ(group->AddMember(a.get()), STATUS_SUCCESS) << "a member added twice is served once";
  ASSERT_EQ(group->AddMember(b.get()), STATUS_SUCCESS);
  ComReference<IPortWavePci> port;
  ASSERT_EQ(testAdapter.wavePort->QueryInterface(IID_IPortWavePci, port.putVoid()), STATUS_SUCCESS);

  KIRQL level;
  KeRaiseIrql(DISPATCH_LEVEL, &level);  // as from the device's completion path
  // Notify runs here at DISPATCH_LEVEL and below at the caller's own level, so both paths are
  // exercised.
  port->Notify(group.get());
  KeLowerIrql(level);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  // Once a leaves the group, only b is served: first stays at 1 while second reaches 2.
  group->RemoveMember(a.get());
  port->Notify(group.get());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  group->RemoveMember(b.get());

  ComReference<IServiceGroup> aggregated;
  // Passing an outer unknown asks for aggregation, which is refused; the group itself stands in as
  // that outer object.
  EXPECT_EQ(PcNewServiceGroup(aggregated.put(), group.get()), STATUS_INVALID_PARAMETER);
}

TEST_F(AdapterTest, TheMasterDmaChannelIsInertAndRefusesAggregation) {
  Plug();
  ComReference<IPortWavePci> port;
  ASSERT_EQ(testAdapter.wavePort->QueryInterface(IID_IPortWavePci, port.putVoid()), STATUS_SUCCESS);
  ComReference<IDmaChannel> channel;
  // Only two arguments differ among the three calls. Giving the port as outer unknown is refused,
  // a maximum buffer size of 0 is refused, and with no outer and 4096 the channel reports that
  // size back.
  EXPECT_EQ(port->NewMasterDmaChannel(channel.put(), port.get(), NonPagedPool, nullptr, 1, 1, 0, 0, -1, -1, 4096, 0),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port->NewMasterDmaChannel(channel.put(), nullptr, NonPagedPool, nullptr, 1, 1, 0, 0, -1, -1, 0, 0),
            STATUS_INVALID_PARAMETER);
  ASSERT_EQ(port->NewMasterDmaChannel(channel.put(), nullptr, NonPagedPool, nullptr, 1, 1, 0, 0, -1, -1, 4096, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(channel->MaximumBufferSize(), 4096u);
}

}  // namespace
