/*
 * Reads a mono or stereo sound file with libsndfile and returns stereo 32-bit frames, optionally
 * passed through a libsamplerate callback converter. open fixes the channel count and rate, and
 * convertTo decides whether read goes through the converter. read fills integers_ first in both
 * paths, then widens it to stereo.
 */
#include "machine/host/audio_file_reader.h"

#include <samplerate.h>
#include <sndfile.h>

#include "machine/host/wav_path_check.h"

namespace {

constexpr uint32_t kChunkFrames = 4096;

// Stereo from the file's one or two channels.
void ToStereo(const int32_t* from, int channels, uint32_t frames, int32_t* out) {
  for (uint32_t i = 0; i < frames; ++i) {
    // A mono file puts from[i] on both sides; for stereo, the right side reads from[2i+1].
    out[2 * i] = from[i * channels];
    out[2 * i + 1] = from[i * channels + channels - 1];
  }
}

}  // namespace

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path, std::string* error) {
  bool existed = false;
  if (!CheckWavPath(path, WavPathUse::Read, &existed, error)) return nullptr;
  if (!existed) {
    *error = path + " does not exist";
    return nullptr;
  }
  // From here on, a failed return frees reader, whose destructor closes file_ only when sf_open
  // set it.
  std::unique_ptr<AudioFileReader> reader(new AudioFileReader());
  SF_INFO info{};
  reader->file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (reader->file_ == nullptr) {
    *error = "cannot read " + path + " as sound: " + sf_strerror(nullptr);
    return nullptr;
  }
  if (info.channels < 1 || info.channels > 2 || info.samplerate <= 0) {
    *error = path + " has " + std::to_string(info.channels) + " channels; only mono and stereo files can be played";
    return nullptr;
  }
  // Float files beyond full scale clip instead of wrapping around.
  sf_command(reader->file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  reader->channels_ = info.channels;
  reader->fileRate_ = static_cast<uint32_t>(info.samplerate);
  reader->seconds_ = static_cast<double>(info.frames) / info.samplerate;
  reader->integers_.resize(size_t{kChunkFrames} * info.channels);
  return reader;
}

bool AudioFileReader::convertTo(uint32_t rate, std::string* error) {
  if (rate == fileRate_) return true;
  int failure = 0;
  converter_ = src_callback_new(supplyFloat, SRC_SINC_MEDIUM_QUALITY, channels_, &failure, this);
  if (converter_ == nullptr) {
    *error = std::string("cannot convert the file's rate: ") + src_strerror(failure);
    return false;
  }
  // Output frames per input frame: a 44100 Hz file played at 48000 Hz gives about 1.088.
  ratio_ = static_cast<double>(rate) / fileRate_;
  floats_.resize(size_t{kChunkFrames} * channels_);
  converted_.resize(size_t{kChunkFrames} * channels_);
  return true;
}

AudioFileReader::~AudioFileReader() {
  if (converter_ != nullptr) src_delete(converter_);
  if (file_ != nullptr) sf_close(file_);
}

// libsamplerate calls this whenever it needs input; a return of 0 frames at the end of the file
// ends the conversion.
long AudioFileReader::supplyFloat(void* self, float** data) {
  auto* reader = static_cast<AudioFileReader*>(self);
  *data = reader->floats_.data();
  return static_cast<long>(sf_readf_float(reader->file_, reader->floats_.data(), kChunkFrames));
}

uint32_t AudioFileReader::read(int32_t* out, uint32_t frames) {
  // Capped because integers_ and converted_ hold only kChunkFrames frames each.
  if (frames > kChunkFrames) frames = kChunkFrames;
  long got;
  if (converter_ == nullptr) {
    got = static_cast<long>(sf_readf_int(file_, integers_.data(), frames));
  } else {
    got = src_callback_read(converter_, ratio_, frames, converted_.data());
    // Full-scale floats become full-range 32-bit integers, matching what sf_readf_int gives on the
    // direct path.
    if (got > 0) src_float_to_int_array(converted_.data(), integers_.data(), static_cast<int>(got * channels_));
  }
  if (got <= 0) return 0;
  ToStereo(integers_.data(), channels_, static_cast<uint32_t>(got), out);
  return static_cast<uint32_t>(got);
}
