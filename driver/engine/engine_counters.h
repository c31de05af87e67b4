#pragma once
// What the streaming engine has done since it was attached, for tests; the two fault counts
// (abandoned transfers, refused resubmissions) also go into the status block, where the machine's
// status display and any client read them. The completion path bumps relaxed atomics; a snapshot
// reads each on its own, so its fields may be a completion apart from one another.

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
  uint64_t resubmitsRefused = 0;           // handed back to the USB stack, which failed them at once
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
    ResubmitsRefused,
    kCount,
  };

  // Returns the new value.
  uint64_t Add(Counter counter, uint64_t amount = 1) {
    return values_[counter].fetch_add(amount, std::memory_order_relaxed) + amount;
  }

  EngineCounters Snapshot() const {
    auto read = [this](Counter c) { return values_[c].load(std::memory_order_relaxed); };
    return EngineCounters{read(PlaybackFramesSent),      read(CaptureFramesReceived),
                          read(PlaybackPeriodsMixed),    read(CapturePeriodsDistributed),
                          read(TransfersRetired),        read(MissedTransfersResubmitted),
                          read(TransfersAbandoned),      read(ResubmitsRefused)};
  }

 private:
  std::atomic<uint64_t> values_[kCount] = {};
};
