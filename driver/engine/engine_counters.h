#pragma once
// What the streaming engine has done since it was attached, for the machine's status display and
// for tests. The completion path bumps relaxed atomics; a snapshot reads each on its own, so its
// fields may be a completion apart from one another.

#include <atomic>
#include <cstdint>

struct EngineCounters {
  uint64_t playbackFramesSent = 0;         // frames packed into resubmitted playback transfers
  uint64_t captureFramesReceived = 0;      // frames unpacked from capture transfers
  uint64_t playbackPeriodsMixed = 0;       // MixPlaybackPeriod calls
  uint64_t capturePeriodsDistributed = 0;  // DistributeCapturePeriod calls
  uint64_t transfersRetired = 0;           // left their stream (device errors, stops)
  uint64_t missedTransfersResubmitted = 0; // not served in time by the host controller, sent again
  uint64_t transfersAbandoned = 0;         // still not completed when a stop gave up waiting
};

class EngineCounterSet {
 public:
  enum Counter {
    PlaybackFramesSent,
    CaptureFramesReceived,
    PlaybackPeriodsMixed,
    CapturePeriodsDistributed,
    TransfersRetired,
    MissedTransfersResubmitted,
    TransfersAbandoned,
    kCount,
  };

  void Add(Counter counter, uint64_t amount = 1) { values_[counter].fetch_add(amount, std::memory_order_relaxed); }

  EngineCounters Snapshot() const {
    auto read = [this](Counter c) { return values_[c].load(std::memory_order_relaxed); };
    return EngineCounters{read(PlaybackFramesSent),      read(CaptureFramesReceived),
                          read(PlaybackPeriodsMixed),    read(CapturePeriodsDistributed),
                          read(TransfersRetired),        read(MissedTransfersResubmitted),
                          read(TransfersAbandoned)};
  }

 private:
  std::atomic<uint64_t> values_[kCount] = {};
};
