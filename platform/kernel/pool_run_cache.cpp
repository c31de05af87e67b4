#include "platform/kernel/pool_run_cache.h"

PoolRunCache::PoolRunCache(size_t highWaterPages) : highWaterPages_(highWaterPages), bySize_(highWaterPages + 1) {}

void* PoolRunCache::take(size_t pages) {
  if (pages >= bySize_.size() || bySize_[pages].empty()) return nullptr;
  void* first = bySize_[pages].back();
  bySize_[pages].pop_back();
  --runs_;
  pages_ -= pages;
  return first;
}

void PoolRunCache::put(Run run, std::vector<Run>& overflow) {
  if (run.pages > highWaterPages_) {
    overflow.push_back(run);
    return;
  }
  // Trimming to below the mark, not just to it, keeps a pool that runs at its mark from giving
  // back and faulting in one run per free.
  if (pages_ + run.pages > highWaterPages_) {
    const size_t lowWater = highWaterPages_ - highWaterPages_ / 4;
    evictDownTo(lowWater > run.pages ? lowWater - run.pages : 0, overflow);
  }
  bySize_[run.pages].push_back(run.first);
  ++runs_;
  pages_ += run.pages;
}

void PoolRunCache::evictDownTo(size_t targetPages, std::vector<Run>& overflow) {
  while (pages_ > targetPages) {
    // The page count holding the most pages gives way first, so a workload that has moved on to
    // another block size gets room for it.
    size_t fullest = 0;
    for (size_t pages = 1; pages < bySize_.size(); ++pages) {
      if (bySize_[pages].size() * pages > bySize_[fullest].size() * fullest) fullest = pages;
    }
    std::vector<void*>& runs = bySize_[fullest];
    while (!runs.empty() && pages_ > targetPages) {
      overflow.push_back(Run{runs.back(), fullest});
      runs.pop_back();
      --runs_;
      pages_ -= fullest;
    }
  }
}

void PoolRunCache::takeAll(std::vector<Run>& out) {
  for (size_t pages = 1; pages < bySize_.size(); ++pages) {
    for (void* first : bySize_[pages]) out.push_back(Run{first, pages});
    bySize_[pages].clear();
  }
  runs_ = 0;
  pages_ = 0;
}
