#pragma once
// A test adapter driver built on the library as the real adapter is: its DriverEntry hands the
// driver to PcInitializeAdapterDriver, its AddDevice calls PcAddAdapterDevice, and its start
// creates a WavePci and a Topology port with the test miniports, registers them as "Wave<rate>"
// and "Topo<rate>" and connects them. It sits on a PDO of a test root bus, plugged in by the
// fixture; the PDO answers one interface query of its own type, to show queries pass the library.

#include <string>

#include <gtest/gtest.h>

#include "platform/kernel/tests/pool_checked_test.h"
#include "platform/portcls/portcls.h"

// {0BADCAFE-...}: the one interface type the test PDO answers.
constexpr GUID kTestPdoInterface = {0x0BADCAFE, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct TestAdapter {
  // Set by the test before plugging.
  bool buildOnStart = true;
  ULONG maxObjects = 2;

  // Read back.
  PDEVICE_OBJECT device = nullptr;   // the adapter's device while it exists
  NTSTATUS startStatus = STATUS_PENDING;
  IPort* wavePort = nullptr;         // referenced while built
  IUnknown* waveMiniport = nullptr;
  IPort* topologyPort = nullptr;
  IUnknown* topologyMiniport = nullptr;
  std::u16string waveName;
  std::u16string topologyName;

  // Passive level. Creates, binds, registers and connects both ports under the names of `rate`
  // (kHz). Returns the first failure.
  NTSTATUS Build(ULONG rateKhz);
  // Passive level. Unregisters the connections and the subdevices through the ports' unregister
  // interfaces, as a rate change does, and releases everything.
  NTSTATUS Teardown();
};
extern TestAdapter testAdapter;

// Plugs the test adapter's device in on a root PDO for each test and removes it after; the test
// fails when it leaves pool blocks behind.
class PortClassTest : public PoolCheckedTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Reports the PDO present: the driver loads, the device is added and started.
  void Plug();
  // Orderly removal; the manager's answer.
  NTSTATUS Remove();
  // The device leaves without warning; the manager's answer (STATUS_PENDING while files are open).
  NTSTATUS Unplug();
  PDEVICE_OBJECT pdo() const { return pdo_; }

  // The enabled interface of `category` whose reference string is `name`; empty when none.
  static std::string LinkOf(const GUID& category, std::u16string_view name);

 private:
  PDRIVER_OBJECT busDriver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  bool plugged_ = false;
};
