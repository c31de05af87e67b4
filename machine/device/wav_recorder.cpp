/*
 * Writes device frames to a 24-bit PCM WAV file opened at creation. consume, close and
 * framesWritten share file_ and frames_ under one mutex, so close may run while frames arrive;
 * once file_ is null, consume drops frames.
 */
#include "machine/device/wav_recorder.h"

#include <sndfile.h>

#include "machine/device/device_layout.h"

std::shared_ptr<WavRecorder> WavRecorder::create(const std::string& path, uint32_t rate, std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    if (error) *error = path + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  return std::shared_ptr<WavRecorder>(new WavRecorder(file));
}

WavRecorder::~WavRecorder() { close(); }

void WavRecorder::consume(const int32_t* frames, size_t count, uint32_t) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  // Counts what libsndfile reports as written, which may be fewer than count.
  frames_ += static_cast<uint64_t>(sf_writef_int(file_, frames, static_cast<sf_count_t>(count)));
}

void WavRecorder::close() {
  std::lock_guard lock(mutex_);
  if (file_) sf_close(file_);
  file_ = nullptr;
}

uint64_t WavRecorder::framesWritten() const {
  std::lock_guard lock(mutex_);
  return frames_;
}
