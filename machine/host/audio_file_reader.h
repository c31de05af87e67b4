#pragma once
// A sound file as `play` sends it: stereo frames of 32-bit left-justified samples at the device's
// rate. libsndfile reads the file (WAV, FLAC, ... of 16, 24, 32-bit or float samples; a 16-bit
// sample comes out exact in the top 16 bits); libsamplerate converts a file of another rate.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;
typedef struct SRC_STATE_tag SRC_STATE;

class AudioFileReader {
 public:
  // Null with one sentence for the user in *error when the file cannot be read as sound, or has
  // more than two channels.
  static std::unique_ptr<AudioFileReader> open(const std::string& path, std::string* error);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  // Before the first read: the frames come out at `rate`. False with a sentence in *error when the
  // converter cannot be made.
  bool convertTo(uint32_t rate, std::string* error);
  // Up to `frames` stereo frames into `out`; 0 at the end of the file.
  uint32_t read(int32_t* out, uint32_t frames);

  uint32_t fileRate() const { return fileRate_; }
  bool resampling() const { return converter_ != nullptr; }
  // The file's length in seconds.
  double seconds() const { return seconds_; }

 private:
  AudioFileReader() = default;
  static long supplyFloat(void* self, float** data);

  SNDFILE* file_ = nullptr;
  SRC_STATE* converter_ = nullptr;
  int channels_ = 0;
  uint32_t fileRate_ = 0;
  double ratio_ = 1;
  double seconds_ = 0;
  std::vector<int32_t> integers_;  // file frames, as read
  std::vector<float> floats_;      // file frames for the converter, and what it gives back
  std::vector<float> converted_;
};
