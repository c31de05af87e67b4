#pragma once
// Words that another context reads or writes while we do: the status block (mapped into user
// processes), the settings words the mix reads at dispatch level. Every access is one aligned
// load or store of the whole word, so no side ever sees half of an update. Relaxed order is
// enough: each word stands for itself, and rings publish their data with their own counters.

#include <atomic>

template <typename T>
T LoadShared(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}

template <typename T>
void StoreShared(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}
