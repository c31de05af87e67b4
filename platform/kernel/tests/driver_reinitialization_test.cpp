// Reinitialisation routines run after DriverEntry has returned, once per registration, with the
// count of times they ran; a routine that registers again runs again.

#include <string>
#include <vector>

#include "platform/kernel/driver_reinitialization.h"
#include "platform/kernel/tests/pnp_test_support.h"

namespace {

class ReinitializationTest : public PnpTest {};

// Shared log of the entry and routine calls; it is cleared at the start of the test because it
// outlives each test.
std::vector<std::string> calls;

void RunTwice(PDRIVER_OBJECT driver, PVOID context, ULONG count) {
  calls.push_back(std::string(static_cast<const char*>(context)) + " " + std::to_string(count));
  // Registers itself again only on its first run, so each registration gives exactly two runs:
  // with count 1, then with count 2.
  if (count == 1) IoRegisterDriverReinitialization(driver, RunTwice, context);
}

TEST_F(ReinitializationTest, RoutinesRunAfterEntryInRegistrationOrder) {
  calls.clear();
  install({u"PelloxReinit", {u"PELLOXTEST\\REINIT"}, {}, [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
             IoRegisterDriverReinitialization(driver, RunTwice, const_cast<char*>("first"));
             IoRegisterDriverReinitialization(driver, RunTwice, const_cast<char*>("second"));
             calls.push_back("entry");
             driver->DriverUnload = [](PDRIVER_OBJECT) {};
             driver->DriverExtension->AddDevice = [](PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_NOT_SUPPORTED; };
             return STATUS_SUCCESS;
           }});
  rootBus().plugIn({u"PELLOXTEST\\REINIT", {u"PELLOXTEST\\REINIT"}, {}, u"1"});
  // The entry comes first, then both first-round routines in registration order, then the routines
  // they registered again, each run with count 2.
  EXPECT_EQ(calls, (std::vector<std::string>{"entry", "first 1", "second 1", "first 2", "second 2"}));
}

}  // namespace
