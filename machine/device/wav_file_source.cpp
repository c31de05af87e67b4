/*
 * Loads a whole sound file through libsndfile into interleaved kChannels-wide samples, then plays
 * it back frame by frame from memory. open builds the vector and hands it to the private
 * constructor, and render only walks position_ over it, so nothing reads the file after open
 * returns.
 */
#include "machine/device/wav_file_source.h"

#include <sndfile.h>

#include <algorithm>
#include <string>

#include "machine/device/device_layout.h"

std::shared_ptr<WavFileSource> WavFileSource::open(const std::string& path, bool loop, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    if (error) *error = path + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  if (info.channels < 1 || info.frames < 0) {
    sf_close(file);
    if (error) *error = path + ": no audio channels";
    return nullptr;
  }
  // Read in blocks as far as the file really goes: the frame count a header claims is not trusted
  // with an allocation (a few damaged bytes can claim billions of frames).
  const auto channels = static_cast<size_t>(info.channels);
  constexpr size_t kBlockFrames = 4096;
  std::vector<int32_t> raw(kBlockFrames * channels);
  std::vector<int32_t> samples;
  for (sf_count_t read; (read = sf_readf_int(file, raw.data(), kBlockFrames)) > 0;) {
    // Checked before a block is appended, so reading stops as soon as the frames kept
    // (samples.size() / kChannels) plus this block would pass kMaxFrames.
    if (samples.size() / kChannels + static_cast<size_t>(read) > kMaxFrames) {
      sf_close(file);
      if (error) *error = path + ": longer than the " + std::to_string(kMaxFrames) + " frames a source may hold";
      return nullptr;
    }
    for (size_t f = 0; f < static_cast<size_t>(read); ++f) {
      for (unsigned c = 0; c < kChannels; ++c) {
        // Output channel c takes file channel c, or the file's last channel when it has fewer. For
        // a mono file both outputs read index f, and file channels past kChannels are never read.
        const int32_t sample = raw[f * channels + std::min<size_t>(c, channels - 1)];
        samples.push_back(static_cast<int32_t>(static_cast<uint32_t>(sample) & 0xFFFFFF00u));
      }
    }
  }
  sf_close(file);
  return std::shared_ptr<WavFileSource>(new WavFileSource(std::move(samples), static_cast<uint32_t>(info.samplerate), loop));
}

void WavFileSource::render(int32_t* out, size_t count, uint32_t) {
  const size_t total = frames();
  for (size_t i = 0; i < count; ++i) {
    // A looping source wraps before writing this frame. Without looping, position_ stays at total
    // and every later frame is zero. An empty file gives zeros even when looping.
    if (position_ == total && loop_) position_ = 0;
    for (unsigned c = 0; c < kChannels; ++c)
      out[i * kChannels + c] = position_ < total ? samples_[position_ * kChannels + c] : 0;
    if (position_ < total) ++position_;
  }
}
