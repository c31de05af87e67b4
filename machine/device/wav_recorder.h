#pragma once
// Records what the DAC plays into a 24-bit PCM WAV file at the rate given when it was made (a later
// rate change is recorded at that rate). The file is complete once close() returns or the recorder
// is destroyed. Writes go straight to the file from the frame path: one small write per packet.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "machine/device/dac_sink.h"

struct sf_private_tag;

class WavRecorder final : public DacSink {
 public:
  // Null when the file cannot be created, with the reason in *error.
  static std::shared_ptr<WavRecorder> create(const std::string& path, uint32_t rate, std::string* error);
  ~WavRecorder() override;

  void consume(const int32_t* frames, size_t count, uint32_t rate) override;
  // Finishes the file; later frames are dropped.
  void close();
  uint64_t framesWritten() const;

 private:
  explicit WavRecorder(sf_private_tag* file) : file_(file) {}

  mutable std::mutex mutex_;
  sf_private_tag* file_;
  uint64_t frames_ = 0;
};
