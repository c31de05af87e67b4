/*
 * Keeps the reinitialisation routines drivers register, and runs or drops them per driver.
 * Registrations go into one mutex-guarded list. KiRunDriverReinitialization takes a driver's
 * entries out in rounds and runs them, and a thread-local count gives a routine that registers
 * again during its run the next count.
 */
#include "platform/kernel/driver_reinitialization.h"

#include <mutex>
#include <vector>

#include "platform/kernel/irql.h"

namespace {

struct Registration {
  PDRIVER_OBJECT driver;
  PDRIVER_REINITIALIZE routine;
  PVOID context;
  ULONG count;  // how often it ran before
};

struct Registrations {
  std::mutex lock;
  std::vector<Registration> pending;
};

Registrations& registrations() {
  static auto* instance = new Registrations;
  return *instance;
}

// The driver's pending routines, taken out of the table.
std::vector<Registration> takeOf(PDRIVER_OBJECT driverObject) {
  Registrations& table = registrations();
  std::lock_guard guard(table.lock);
  std::vector<Registration> taken;
  // Entries are taken out under the lock and run after it is released, so a running routine can
  // register again.
  std::erase_if(table.pending, [&](const Registration& registration) {
    if (registration.driver != driverObject) return false;
    taken.push_back(registration);
    return true;
  });
  return taken;
}

// Holds the count of the routine this thread is running, 0 outside one. A registration from
// DriverEntry stores 0 and is first called with 1; one made during a call with count 1 stores 1
// and is called in the next round with 2.
thread_local ULONG runningCount = 0;

}  // namespace

void IoRegisterDriverReinitialization(PDRIVER_OBJECT driverObject, PDRIVER_REINITIALIZE routine, PVOID context) {
  PAGED_CODE();
  Registrations& table = registrations();
  std::lock_guard guard(table.lock);
  table.pending.push_back(Registration{driverObject, routine, context, runningCount});
}

void KiRunDriverReinitialization(PDRIVER_OBJECT driverObject) {
  PAGED_CODE();
  // Routines registered while these run are the next round.
  for (std::vector<Registration> round = takeOf(driverObject); !round.empty(); round = takeOf(driverObject)) {
    for (const Registration& registration : round) {
      runningCount = registration.count + 1;
      registration.routine(driverObject, registration.context, registration.count + 1);
      runningCount = 0;
    }
  }
}

void KiForgetDriverReinitialization(PDRIVER_OBJECT driverObject) { takeOf(driverObject); }
