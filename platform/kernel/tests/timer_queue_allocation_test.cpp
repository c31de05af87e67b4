// A periodic timer's ticks allocate nothing: the host controller's frame clock runs on one every
// USB frame, and its thread is a hot path. Its own program, since it counts every allocation the
// process makes through a replaced operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/kernel/timer_queue.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
}  // namespace

// The replacements pair malloc with free; the compiler, seeing free in an operator delete, takes
// it for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(bytes != 0 ? bytes : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

TEST(TimerQueueAllocations, APeriodicTimersTicksAllocateNothing) {
  TimerQueue queue;
  uint64_t ticks = 0;
  queue.start(0, 1'000'000, [&ticks] { ++ticks; });
  counting = true;
  for (int i = 0; i < 1000; ++i) {
    const std::optional<TimerQueue::Due> due = queue.take(UINT64_MAX);
    if (!due) break;
    queue.run(*due);
  }
  counting = false;
  EXPECT_EQ(ticks, 1000u);
  EXPECT_EQ(allocations.load(), 0u);
}
