/*
 * Implements play and record as clients of an AudioStream on the machine's audio socket. Playing
 * pulls stereo chunks from an AudioFileReader, writes each chunk until the stream has taken all of
 * it, then drains. Recording reads chunks from a capture stream straight into a libsndfile output
 * file. A ProgressLine redraws the state during both, and a signal handler sets a flag that the
 * record loop checks once per chunk.
 */
#include "machine/host/audio_commands.h"

#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "machine/host/audio_file_reader.h"
#include "platform/audio_client/audio_client.h"

using audio_wire::Direction;
using audio_wire::SampleFormat;
using audio_wire::StreamState;

namespace {

constexpr uint32_t kChunkFrames = 1024;

// Written only by the signal handler; volatile sig_atomic_t is the type a handler may write and
// the main loop may read.
volatile sig_atomic_t stopRequested = 0;

// Ctrl-C ends a recording at the next chunk instead of killing the program with its file's header
// unwritten.
void StopOnInterrupt() {
  struct sigaction action {};
  // A lambda without captures converts to the plain function pointer that sa_handler needs.
  action.sa_handler = [](int) { stopRequested = 1; };
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
constexpr uint32_t kBufferFrames = 8192;

// A line that rewrites itself on a terminal, a few times a second; elsewhere only the last one
// is printed.
class ProgressLine {
 public:
  template <typename Describe>
  void update(bool last, Describe describe) {
    const auto now = std::chrono::steady_clock::now();
    // Intermediate updates show only on a terminal and at most once every 200 ms; the last one
    // always passes.
    if (!last && (!terminal_ || now < next_)) return;
    next_ = now + std::chrono::milliseconds(200);
    const std::string text = describe();
    if (terminal_) {
      // \r returns to the line's start and \033[K clears whatever the longer previous text left
      // behind.
      std::fprintf(stderr, "\r%s\033[K%s", text.c_str(), last ? "\n" : "");
    } else if (last) {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }

 private:
  bool terminal_ = isatty(STDERR_FILENO) != 0;
  std::chrono::steady_clock::time_point next_;
};

std::string StateNote(const AudioStream& stream) {
  return stream.state() == StreamState::WaitingForDevice ? " (waiting for the device)" : "";
}

int StreamEnded(const AudioStream& stream) {
  std::fprintf(stderr, "pellox-machine: %s\n", stream.errorText().c_str());
  return 1;
}

}  // namespace

int PlayFile(const MachineFolders& folders, const std::string& path) {
  const std::string socket = AudioSocketPath(folders.runtime);
  std::string error;
  AudioStreamOptions options{.direction = Direction::Playback, .format = SampleFormat::Int32,
                             .bufferFrames = kBufferFrames};
  std::unique_ptr<AudioFileReader> reader = AudioFileReader::open(path, &error);
  std::unique_ptr<AudioStream> stream;
  if (reader != nullptr) stream = AudioStream::open(socket, options, &error);
  // A failed reader leaves stream null, so the short-circuit never dereferences a null reader;
  // error holds the reason from whichever step failed.
  if (stream == nullptr || !reader->convertTo(stream->rate(), &error)) {
    std::fprintf(stderr, "pellox-machine: %s\n", error.c_str());
    return 1;
  }
  std::string conversion;
  if (reader->resampling()) conversion = ", converted from " + std::to_string(reader->fileRate()) + " Hz";
  ProgressLine progress;
  auto describe = [&] {
    char text[256];
    std::snprintf(text, sizeof text, "playing %s: %.1f of %.1f s at %u Hz%s, %u underruns%s", path.c_str(),
                  static_cast<double>(stream->position()) / stream->rate(), reader->seconds(), stream->rate(),
                  conversion.c_str(), stream->xruns(), StateNote(*stream).c_str());
    return std::string(text);
  };
  std::vector<int32_t> chunk(2 * kChunkFrames);
  for (uint32_t frames; (frames = reader->read(chunk.data(), kChunkFrames)) != 0;) {
    for (uint32_t done = 0; done < frames;) {
      // The stream may take fewer frames than offered; done advances by what it took, at 2 samples
      // per frame.
      const long written = stream->write(chunk.data() + 2 * size_t{done}, frames - done);
      if (written == -EPIPE) continue;  // counted in the stream's underruns, shown on the line
      if (written < 0) return StreamEnded(*stream);
      done += static_cast<uint32_t>(written);
    }
    progress.update(false, describe);
  }
  // drain waits until the device has played what was written, so the command does not exit with
  // audio still buffered.
  if (!stream->drain()) return StreamEnded(*stream);
  progress.update(true, describe);
  return 0;
}

int RecordFile(const MachineFolders& folders, const std::string& path, std::optional<double> seconds) {
  const std::string socket = AudioSocketPath(folders.runtime);
  std::string error;
  AudioStreamOptions options{.direction = Direction::Capture, .format = SampleFormat::Int32,
                             .bufferFrames = kBufferFrames};
  std::unique_ptr<AudioStream> stream = AudioStream::open(socket, options, &error);
  if (stream == nullptr) {
    // The device captures only 16-bit samples at its highest rate.
    options.format = SampleFormat::Int16;
    stream = AudioStream::open(socket, options, &error);
  }
  if (stream == nullptr) {
    std::fprintf(stderr, "pellox-machine: %s\n", error.c_str());
    return 1;
  }
  // Tells which format the successful open used, after any fallback to Int16.
  const bool wide = options.format == SampleFormat::Int32;
  // Only a lowercase .flac ending picks FLAC; every other path is written as WAV.
  const bool flac = path.size() > 5 && path.compare(path.size() - 5, 5, ".flac") == 0;
  SF_INFO info{};
  info.samplerate = static_cast<int>(stream->rate());
  info.channels = 2;
  info.format = (flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | (wide ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "pellox-machine: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return 1;
  }
  // Truncated to whole frames: 2.5 s at 48000 Hz gives 120000. Without a length the limit is never
  // reached.
  const uint64_t total = seconds ? static_cast<uint64_t>(*seconds * stream->rate()) : UINT64_MAX;
  uint64_t recorded = 0;
  ProgressLine progress;
  auto describe = [&] {
    char length[32] = "";
    if (seconds) std::snprintf(length, sizeof length, " of %.1f", *seconds);
    char text[256];
    std::snprintf(text, sizeof text, "recording %s: %.1f%s s at %u Hz, %d-bit, %u overruns%s", path.c_str(),
                  static_cast<double>(recorded) / stream->rate(), length, stream->rate(), wide ? 24 : 16,
                  stream->xruns(), StateNote(*stream).c_str());
    return std::string(text);
  };
  StopOnInterrupt();
  std::vector<int32_t> wideChunk(2 * kChunkFrames);
  std::vector<int16_t> narrowChunk(2 * kChunkFrames);
  int result = 0;
  while (recorded < total && stopRequested == 0) {
    // The last read asks only for what is left: with a total of 120000 and 119808 recorded, want
    // is 192 rather than 1024.
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(kChunkFrames, total - recorded));
    const long got = stream->read(wide ? static_cast<void*>(wideChunk.data()) : narrowChunk.data(), want);
    if (got == -EPIPE) continue;  // counted in the stream's overruns, shown on the line
    if (got < 0) {
      result = StreamEnded(*stream);
      break;
    }
    if (wide) {
      sf_writef_int(file, wideChunk.data(), got);
    } else {
      sf_writef_short(file, narrowChunk.data(), got);
    }
    recorded += static_cast<uint64_t>(got);
    progress.update(false, describe);
  }
  // After a stream error, the error text is the last line; otherwise the final progress line ends
  // with a newline.
  if (result == 0) progress.update(true, describe);
  // Closing writes the file's header, also after Ctrl-C or a stream error.
  sf_close(file);
  return result;
}
