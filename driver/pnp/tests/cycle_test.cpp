// Many devices in a row: every plug, stream and unplug gives back what it took.

#include <filesystem>

#include "driver/pnp/tests/plugged_device.h"
#include "formats/stream_owner.h"

namespace {

size_t ThreadCount() {
  size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

TEST_F(PluggedDeviceTest, HundredPlugStreamUnplugCyclesLeaveNothingBehind) {
  // The first cycle may start threads that live as long as the process (the kernel's workers).
  Plug();
  Unplug();
  FinishRemoval();
  const size_t threads = ThreadCount();
  const pool_hooks::Usage pool = pool_hooks::outstanding();

  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    Plug();
    ASSERT_TRUE(testAdapter.bound);
    Open();
    TestAdapterRing playback;
    testAdapter.StartPair(DIRECTION_PLAYBACK, &playback.header);
    Advance(std::chrono::milliseconds(20));
    ASSERT_EQ(Unplug(), STATUS_PENDING);
    FinishRemoval();
  }
  EXPECT_EQ(pool_hooks::outstanding(), pool);
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
