// Many devices in a row: every plug, stream and unplug gives back what it took.

#include <gmock/gmock.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "driver/pnp/tests/plugged_device.h"
#include "formats/interface_ids.h"
#include "formats/stream_owner.h"
#include "platform/kernel/device_broadcast.h"
#include "platform/kernel/file_io.h"
#include "platform/kernel/process.h"

namespace {

// Counts the entries under /proc/self/task, one for each thread of this process.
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
  // Both baselines are taken only after that first cycle.
  const size_t threads = ThreadCount();
  const pool_hooks::Usage pool = pool_hooks::outstanding();

  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    Plug();
    ASSERT_TRUE(testAdapter.bound);
    Open();
    TestAdapterRing playback;
    // Playback runs through the bound adapter for 20 ms before the unplug.
    testAdapter.StartPair(DIRECTION_PLAYBACK, &playback.header);
    Advance(std::chrono::milliseconds(20));
    // With the device open and streaming, the unplug must return STATUS_PENDING; FinishRemoval
    // then carries the removal through.
    ASSERT_EQ(Unplug(), STATUS_PENDING);
    FinishRemoval();
  }
  // The same pool usage and thread count after a hundred cycles mean that no cycle kept a block or
  // a thread.
  EXPECT_EQ(pool_hooks::outstanding(), pool);
  EXPECT_EQ(ThreadCount(), threads);
}

// A program that opens the device and maps its status block the moment it hears of it, on a thread
// of its own while the plug is still finishing, as the panel does.
class ArrivalClient {
 public:
  // Members are built in declaration order, so the mutex, the condition and the queue exist before
  // the subscription can call back, and the serving thread starts last, once everything it reads
  // is in place. The callback keeps only arrivals of the driver's interface class.
  explicit ArrivalClient(std::shared_ptr<LocalProcess> process)
      : process_(std::move(process)),
        subscription_(KiSubscribeDeviceBroadcasts([this](const DeviceBroadcast& broadcast) {
          if (broadcast.kind != DeviceBroadcastKind::InterfaceArrival ||
              broadcast.interfaceClass != GUID_PELLOX_USBAUDIO_INTERFACE) {
            return;
          }
          std::lock_guard lock(mutex_);
          arrivals_.push_back(broadcast.symbolicLink);
          changed_.notify_all();
        })),
        thread_([this] { serve(); }) {}
  ~ArrivalClient() {
    // Unsubscribing first means no callback can touch the queue while the object is torn down.
    KiUnsubscribeDeviceBroadcasts(subscription_);
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

  // False when no arrival was handled within a few seconds.
  bool awaitHandled(size_t count) {
    std::unique_lock lock(mutex_);
    // `count` is cumulative: the test waits for the number of plugs so far, for up to ten seconds.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= count; });
  }
  std::vector<NTSTATUS> refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

 private:
  void serve() {
    // The thread acts as the client process for its opens and control requests.
    CurrentProcessScope inClient{process_};
    for (;;) {
      std::string link;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ending_ || !arrivals_.empty(); });
        // On shutdown the loop still handles whatever is queued; it returns only once the queue is
        // empty.
        if (arrivals_.empty()) return;
        link = std::move(arrivals_.front());
        arrivals_.pop_front();
      }
      // Done outside the lock, so new arrivals can queue in the meantime.
      const NTSTATUS status = mapAndUnmapStatusBlock(link);
      std::lock_guard lock(mutex_);
      if (!NT_SUCCESS(status)) refusals_.push_back(status);
      ++handled_;
      changed_.notify_all();
    }
  }

  static NTSTATUS mapAndUnmapStatusBlock(const std::string& link) {
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = KiOpenDeviceInterfaceFile(link, &file);
    if (!NT_SUCCESS(status)) return status;
    // Maps (1), then unmaps (0), the status block and stops at the first failure. The file is
    // closed either way, and the last status is returned.
    for (uint32_t map : {1u, 0u}) {
      ControlBlock block = CommandBlock(GROUP_PANEL, panel_command::MapStatusBlock);
      block.mapRequest = map;
      ControlBlock reply{};
      IO_STATUS_BLOCK ioStatus{};
      status = KiDeviceIoControlFile(file, IOCTL_USBAUDIO_COMMAND, &block, sizeof block, &reply, sizeof reply, &ioStatus);
      if (!NT_SUCCESS(status)) break;
    }
    KiCloseFile(file);
    return status;
  }

  std::shared_ptr<LocalProcess> process_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> arrivals_;
  size_t handled_ = 0;
  std::vector<NTSTATUS> refusals_;
  bool ending_ = false;
  DeviceBroadcastSubscription subscription_;
  std::thread thread_;
};

TEST_F(PluggedDeviceTest, AClientActingOnEachOfTwoHundredArrivalsIsNeverRefused) {
  ArrivalClient program(client);
  // Each plug waits until its own arrival has been acted on before the unplug.
  for (size_t replug = 1; replug <= 200; ++replug) {
    SCOPED_TRACE(replug);
    Plug();
    ASSERT_TRUE(program.awaitHandled(replug)) << "no arrival heard";
    Unplug();
    FinishRemoval();
  }
  // An open or a map that failed at any point of the run would have been recorded here as a
  // refusal.
  EXPECT_THAT(program.refusals(), testing::IsEmpty());
}

}  // namespace
