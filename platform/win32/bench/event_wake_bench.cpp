// How long a waiting thread takes to wake after another sets its event: a Win32 auto-reset event
// (WaitForSingleObject / SetEvent, as the ASIO buffer thread waits for the driver's signal) beside
// a bare eventfd read by a blocked thread, measured in the same run. Each iteration wakes the
// waiter once; the counters give the wake latency's p50, p99 and maximum in microseconds.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ipc/in_process_transport.h"
#include "platform/win32/events.h"
#include "platform/win32/files.h"

namespace {

uint64_t nowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

void report(benchmark::State& state, std::vector<uint64_t>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double fraction) {
    return static_cast<double>(latencies[std::min(latencies.size() - 1, static_cast<size_t>(fraction * latencies.size()))]) / 1e3;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = static_cast<double>(latencies.back()) / 1e3;
}

// The waker stamps the time and signals; the waiter notes how long after the stamp it woke, then
// answers so that the next round starts with the waiter blocked again. The waiter runs under
// SCHED_FIFO where allowed, as the buffer thread does.
template <typename Wait, typename Signal>
void measureWakes(benchmark::State& state, Wait wait, Signal signal) {
  std::atomic<uint64_t> stamped{0};
  std::atomic<bool> woke{false};
  std::atomic<bool> done{false};
  std::vector<uint64_t> latencies;
  latencies.reserve(1 << 20);
  std::thread waiter([&] {
    // As the buffer thread runs (time-critical) where the system allows it.
    sched_param realTime{};
    realTime.sched_priority = sched_get_priority_min(SCHED_FIFO) + 4;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
    while (true) {
      wait();
      if (done) return;
      latencies.push_back(nowNs() - stamped.load());
      woke = true;
    }
  });
  for (auto _ : state) {
    woke = false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the waiter block
    stamped = nowNs();
    signal();
    while (!woke) std::this_thread::yield();
  }
  done = true;
  signal();
  waiter.join();
  report(state, latencies);
}

void BM_BareEventfdWake(benchmark::State& state) {
  const int fd = eventfd(0, EFD_CLOEXEC);
  measureWakes(
      state,
      [fd] {
        uint64_t count;
        [[maybe_unused]] ssize_t got = read(fd, &count, sizeof count);
      },
      [fd] {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t put = write(fd, &one, sizeof one);
      });
  close(fd);
}

void BM_Win32EventWake(benchmark::State& state) {
  KernelTransportScope useTransport(std::make_shared<InProcessTransport>());
  HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
  measureWakes(
      state, [event] { WaitForSingleObject(event, INFINITE); }, [event] { SetEvent(event); });
  CloseHandle(event);
}

BENCHMARK(BM_BareEventfdWake)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_Win32EventWake)->Iterations(5000)->UseRealTime();

}  // namespace
