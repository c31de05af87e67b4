// A file given to the virtual device as its input (`source wav`): any bytes, read the way the
// machine reads them, then played into a few capture packets at each rate, past the file's end
// and, when it loops, around it. The first byte chooses looping; the rest is the file.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "machine/device/device_layout.h"
#include "machine/device/wav_file_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int file = memfd_create("pellox-wav-source", MFD_CLOEXEC);
  const size_t bytes = size - 1;
  if (ftruncate(file, 0) != 0 || pwrite(file, data + 1, bytes, 0) != static_cast<ssize_t>(bytes)) __builtin_trap();

  std::string error;
  const std::shared_ptr<WavFileSource> source =
      WavFileSource::open("/proc/self/fd/" + std::to_string(file), (data[0] & 1) != 0, &error);
  if (source == nullptr) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  std::array<int32_t, kMaxFramesPerPacket * kChannels> packet{};
  for (uint32_t rate : {44100u, 48000u, 96000u}) {
    for (int i = 0; i < 4; ++i) source->render(packet.data(), kMaxFramesPerPacket, rate);
  }
  for (int32_t sample : packet) {
    if ((static_cast<uint32_t>(sample) & 0xFF) != 0) __builtin_trap();  // 24 bits, left-justified
  }
  return 0;
}
