// A client program for the engine's tests: opens a playback stream at the socket named by its
// argument, says "open" on its output, and writes silence until it is killed.

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/audio_client/audio_client.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string error;
  AudioStreamOptions options{.bufferFrames = 1024};
  std::unique_ptr<AudioStream> stream = AudioStream::open(argv[1], options, &error);
  if (stream == nullptr) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  std::printf("open\n");
  std::fflush(stdout);
  std::vector<int16_t> silence(2 * 256);
  for (;;) {
    if (stream->write(silence.data(), 256) == -ENODEV) return 1;
  }
}
