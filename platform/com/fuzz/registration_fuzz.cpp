// A registration file as hosts read it (anyone who can write the user's configuration can write
// it): any bytes, read the way a host reads them. A refusal says why; no accepted name spans
// lines.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/com/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int file = memfd_create("pellox-registration", MFD_CLOEXEC);
  if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  Registration registration;
  std::string error;
  if (!ReadRegistration("/proc/self/fd/" + std::to_string(file), &registration, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  for (const AsioDriverEntry& driver : registration.asioDrivers) {
    if (driver.name.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
