#pragma once
// What pellox-asiohost plays and records: a sine (or a file's frames, read whole before the
// start), pulses for the latency measurement, and a recording into memory made before the
// start. Nothing here allocates in process().

#include <cstdint>
#include <string>
#include <vector>

#include "machine/asiohost/asio_host.h"

class StreamAudio : public HostAudio {
 public:
  // Room for `recordFrames` input frames (0: no recording).
  explicit StreamAudio(uint64_t recordFrames) : recorded_(2 * recordFrames) {}

  void playSine(double frequency, double rate, double level) {
    step_ = frequency / rate;
    level_ = level;
  }
  // Stereo frames of 32-bit left-justified samples, looped.
  void playFrames(std::vector<int32_t> frames) { frames_ = std::move(frames); }
  // One sample at 1/2 full scale on both outputs at output frame `first` and every `spacing`
  // frames after it, silence otherwise.
  void playPulses(uint64_t first, uint64_t spacing) {
    pulseAt_ = first;
    pulseSpacing_ = spacing;
  }

  void process(const int32_t* inputLeft, const int32_t* inputRight, int32_t* outputLeft, int32_t* outputRight,
               uint32_t frames) override;

  uint64_t framesRecorded() const { return recordedFrames_; }
  const std::vector<int32_t>& recording() const { return recorded_; }
  uint64_t framesPlayed() const { return played_; }

 private:
  std::vector<int32_t> frames_;
  double step_ = 0;
  double phase_ = 0;
  double level_ = 0;
  uint64_t pulseAt_ = UINT64_MAX;
  uint64_t pulseSpacing_ = 0;
  uint64_t played_ = 0;
  size_t framePosition_ = 0;
  std::vector<int32_t> recorded_;
  uint64_t recordedFrames_ = 0;
};

// Writes interleaved stereo 32-bit samples as a 24-bit WAV file; false with a sentence in *error.
bool WriteRecording(const std::string& path, const std::vector<int32_t>& samples, uint64_t frames, int rate,
                    std::string* error);
// Reads a sound file as stereo 32-bit frames at `rate`; false with a sentence in *error.
bool ReadSoundFile(const std::string& path, uint32_t rate, std::vector<int32_t>* frames, std::string* error);
