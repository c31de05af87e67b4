// Allocating and freeing a pool block beside malloc and free of the same size. The pool's common
// path reuses a kept run: it should cost a memset of the block and a few lookups, no system call
// and no page fault.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kTag = KiPoolTag("Bnch");

void PoolAllocateFree(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTag);
    benchmark::DoNotOptimize(block);
    ExFreePoolWithTag(block, kTag);
  }
}
BENCHMARK(PoolAllocateFree)->Arg(120)->Arg(4096);

// Fills the block as the pool does, so that the comparison is of the same work.
void MallocFree(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(bytes);
    std::memset(block, 0xA5, bytes);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(MallocFree)->Arg(120)->Arg(4096);

// An I/O request's pair: the request and its system buffer, freed in the order they were made.
void PoolControlRequestPair(benchmark::State& state) {
  for (auto _ : state) {
    void* irp = ExAllocatePoolWithTag(NonPagedPoolNx, 472, kTag);
    void* buffer = ExAllocatePoolWithTag(NonPagedPoolNx, 128, kTag);
    benchmark::DoNotOptimize(irp);
    benchmark::DoNotOptimize(buffer);
    ExFreePoolWithTag(buffer, kTag);
    ExFreePoolWithTag(irp, kTag);
  }
}
BENCHMARK(PoolControlRequestPair);

}  // namespace
