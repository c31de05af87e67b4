// Test helper for the kill test: saves settings blocks in a loop until it is killed.
//   pellox_settings_writer <registry folder> <instance path> <first value>
// Every block has all 78 words equal to a counter that starts at <first value>. Once the first
// save has returned, one byte goes to stdout, so the test only ever kills a writer that has
// written. Exits with 1 when a save fails.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "driver/registry/settings_registry.h"
#include "platform/kernel/io.h"
#include "platform/kernel/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  KiSetRegistryFolder(argv[1]);
  const std::string path = argv[2];
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  if (KiCreateDriverObject(u"SettingsWriter", &driver) != STATUS_SUCCESS) return 1;
  if (IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &pdo) != STATUS_SUCCESS) return 1;
  if (KiSetDeviceInstancePath(pdo, std::u16string(path.begin(), path.end())) != STATUS_SUCCESS) return 1;

  bool announced = false;
  for (int32_t value = std::atoi(argv[3]);; ++value) {
    MixerSettings block;
    for (size_t word = 0; word < kMixerSettingsWords; ++word) block.setWord(word, value);
    if (SaveSettings(pdo, block) != STATUS_SUCCESS) return 1;
    if (!announced) {
      const char ready = 1;
      if (::write(STDOUT_FILENO, &ready, 1) != 1) return 1;
      announced = true;
    }
  }
}
