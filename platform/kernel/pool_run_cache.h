#pragma once
// Freed page runs that the pool keeps for its next allocations, so that its common path makes no
// system call and takes no page fault. Runs are kept per page count and handed out last in,
// first out: the most recently freed run is the one most likely still in the processor's cache.
// Not thread-safe: the pool's lock guards it.

#include <cstddef>
#include <vector>

class PoolRunCache {
 public:
  struct Run {
    void* first;
    size_t pages;
  };

  // Holds at most `highWaterPages` pages; a run longer than that is never kept.
  explicit PoolRunCache(size_t highWaterPages);

  // A kept run of exactly `pages` pages, or null.
  void* take(size_t pages);
  // Keeps `run`. When that would pass the mark, runs go to `overflow` (the caller gives them back
  // to the arena) until the cache is down to three quarters of the mark, taken from the page
  // count that holds the most pages; `run` itself goes there when it is longer than the mark.
  void put(Run run, std::vector<Run>& overflow);
  // Moves every kept run to `out`.
  void takeAll(std::vector<Run>& out);

  size_t runs() const { return runs_; }
  size_t pages() const { return pages_; }

 private:
  void evictDownTo(size_t targetPages, std::vector<Run>& overflow);

  size_t highWaterPages_;
  std::vector<std::vector<void*>> bySize_;  // index: page count
  size_t runs_ = 0;
  size_t pages_ = 0;
};
