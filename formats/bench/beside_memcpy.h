#pragma once
// Hot-path benchmarks report each routine beside a memcpy of the bytes it reads, both timed in
// the same run on the thread's processor time (the machine is shared): `memcpy_ns` is that copy
// and `vs_memcpy` the routine's time over it.

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <vector>

inline double ThreadNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Runs `body` once per benchmark iteration, then a memcpy of `bytes` as many times, and reports
// both per iteration.
template <typename Body>
void BesideMemcpy(benchmark::State& state, size_t bytes, Body body) {
  const double routineStart = ThreadNanoseconds();
  for (auto _ : state) {
    body();
    benchmark::ClobberMemory();
  }
  const double routineNs = ThreadNanoseconds() - routineStart;

  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  const auto iterations = static_cast<size_t>(state.iterations());
  const double copyStart = ThreadNanoseconds();
  for (size_t i = 0; i < iterations; ++i) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  const double copyNs = ThreadNanoseconds() - copyStart;

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["memcpy_ns"] = copyNs / static_cast<double>(iterations);
  state.counters["vs_memcpy"] = routineNs / copyNs;
}
