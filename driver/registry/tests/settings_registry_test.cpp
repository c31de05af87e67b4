/*
 * Tests the settings persistence against a registry kept in files, through the real load, save and
 * device-state start paths. Raw values are written under the driver's value name to check which
 * lengths are loaded and what trace line each outcome gives. Failure cases check that the defaults
 * survive. A restart case saves through one DeviceState and device stack, then loads and starts on
 * new device objects that use the same instance path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/registry/pool_tags.h"
#include "driver/registry/registry_settings_store.h"
#include "driver/registry/settings_registry.h"
#include "driver/registry/tests/settings_fixture.h"
#include "driver/state/device_state.h"
#include "driver/state/tests/recording_ports.h"
#include "platform/kernel/trace_capture.h"

namespace {

// This must equal the name the driver formats for itself, or the loads below would find no value.
const std::u16string kValueName = u"MixePellox100";

// Stores `bytes` bytes of a block whose word i is 1000 + i, as REG_DWORD, the way the driver
// writes its block.
NTSTATUS StoreValue(PDEVICE_OBJECT pdo, size_t bytes) {
  // 178 words leave room for every length used here; 400 bytes needs 100 words. Word i holds 1000
  // + i.
  std::vector<int32_t> words(kMixerSettingsWords + 100);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<int32_t>(1000 + i);
  HANDLE key = nullptr;
  NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key);
  if (!NT_SUCCESS(status)) return status;
  // Lengths are in bytes, two per UTF-16 unit, and no terminator is counted.
  UNICODE_STRING name{static_cast<USHORT>(kValueName.size() * 2), static_cast<USHORT>(kValueName.size() * 2),
                      const_cast<WCHAR*>(kValueName.data())};
  status = ZwSetValueKey(key, &name, 0, REG_DWORD, words.data(), static_cast<ULONG>(bytes));
  ZwClose(key);
  return status;
}

TEST_F(SettingsRegistryTest, TheStoredValueIsLoadedOnlyWhenItFitsTheBlock) {
  struct Case {
    const char* what;
    int bytes;  // -1: no value stored
    NTSTATUS status;
    const char* trace;
    size_t wordsLoaded;
  };
  // The trace prints the status in uppercase hex without leading zeros, so success shows as 0. A
  // 400-byte value overflows the 408-byte query buffer, but its reported length still leads to
  // STATUS_BUFFER_TOO_SMALL.
  const Case cases[] = {
      {"no value", -1, STATUS_OBJECT_NAME_NOT_FOUND, "LoadRegistry C0000034", 0},
      {"an empty value", 0, STATUS_SUCCESS, "LoadRegistry 0", 0},
      {"200 bytes", 200, STATUS_SUCCESS, "LoadRegistry 0", 50},
      {"the whole block", 312, STATUS_SUCCESS, "LoadRegistry 0", 78},
      {"one byte too many", 313, STATUS_BUFFER_TOO_SMALL, "LoadRegistry C0000023", 0},
      {"400 bytes, more than the query buffer", 400, STATUS_BUFFER_TOO_SMALL, "LoadRegistry C0000023", 0},
  };
  const MixerSettings defaults = MixerSettings::defaults();
  int instance = 0;
  for (const Case& c : cases) {
    // Each case in a key of its own.
    const std::string path = "ROOT\\Case\\" + std::to_string(++instance);
    ASSERT_EQ(KiSetDeviceInstancePath(pdo(), std::u16string(path.begin(), path.end())), STATUS_SUCCESS);
    if (c.bytes >= 0) {
      ASSERT_EQ(StoreValue(pdo(), static_cast<size_t>(c.bytes)), STATUS_SUCCESS) << c.what;
    }

    TraceCapture trace;
    MixerSettings block;
    // Word 5 is disturbed first, so a load that left the block untouched would be caught.
    block.setWord(5, 12345);
    EXPECT_EQ(LoadSettings(pdo(), &block), c.status) << c.what;
    EXPECT_EQ(trace.lines(), std::vector<std::string>{c.trace}) << c.what;
    for (size_t word = 0; word < kMixerSettingsWords; ++word) {
      // The first wordsLoaded words must hold the stored values and the rest the defaults. For
      // example, 200 bytes gives words 0 to 49 as 1000 to 1049.
      const int32_t expected = word < c.wordsLoaded ? static_cast<int32_t>(1000 + word) : defaults.word(word);
      ASSERT_EQ(block.word(word), expected) << c.what << ", word " << word;
    }
  }
}

TEST_F(SettingsRegistryTest, AFailedLoadLeavesTheDefaults) {
  struct Case {
    const char* what;
    PDEVICE_OBJECT device;
    const char* trace;
  };
  const Case cases[] = {
      {"a device without a key (the function device)", functionDevice(), "LoadRegistry C0000010"},
      {"no registry folder", pdo(), "LoadRegistry C000003A"},
      {"a damaged key file", pdo(), "LoadRegistry C000014C"},
      {"no pool for the query buffer", pdo(), "LoadRegistry C000009A"},
  };
  // A valid value is stored first, so each failure comes from the case's condition rather than
  // from a missing value.
  ASSERT_EQ(StoreValue(pdo(), 312), STATUS_SUCCESS);
  const std::string keyFile = folder.file(KiDriverKeyFileName(kTestInstancePath));
  for (const Case& c : cases) {
    const std::string what = c.what;
    // An empty folder removes the registry, so the key cannot be opened.
    if (what == "no registry folder") KiSetRegistryFolder("");
    if (what == "a damaged key file") std::ofstream(keyFile, std::ios::trunc) << "not a key";
    // Makes only the query buffer's allocation fail, after the key has opened.
    if (what == "no pool for the query buffer") pool_hooks::failTag(kSettingsQueryTag);

    TraceCapture trace;
    MixerSettings block;
    LoadSettings(c.device, &block);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{c.trace}) << c.what;
    EXPECT_EQ(block, MixerSettings::defaults()) << c.what;

    // Restores the folder and clears the pool failures before the next case.
    KiSetRegistryFolder(folder.path());
    pool_hooks::clearFailures();
  }
}

TEST_F(SettingsRegistryTest, TheWholeBlockIsSavedAsOneValue) {
  MixerSettings block = MixerSettings::defaults();
  // Words 3 onward get distinct values; word 3 becomes -91 and word 77 becomes 131.
  for (size_t word = 3; word < kMixerSettingsWords; ++word) block.setWord(word, static_cast<int32_t>(word * 3 - 100));
  RegistrySettingsStore store(pdo());
  ASSERT_EQ(store.SaveSettings(block), STATUS_SUCCESS);

  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, &key), STATUS_SUCCESS);
  UNICODE_STRING name{static_cast<USHORT>(kValueName.size() * 2), static_cast<USHORT>(kValueName.size() * 2),
                      const_cast<WCHAR*>(kValueName.data())};
  // Reads the raw record back, bypassing LoadSettings, to see the stored type and bytes.
  std::vector<uint8_t> record(kSettingsQueryBufferBytes);
  ULONG length = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, record.data(), kSettingsQueryBufferBytes, &length),
            STATUS_SUCCESS);
  ZwClose(key);
  KEY_VALUE_FULL_INFORMATION header;
  std::memcpy(&header, record.data(), offsetof(KEY_VALUE_FULL_INFORMATION, Name));
  EXPECT_EQ(header.Type, REG_DWORD);
  ASSERT_EQ(header.DataLength, sizeof(MixerSettings));
  EXPECT_EQ(std::memcmp(record.data() + header.DataOffset, &block, sizeof block), 0);

  // The function device has no driver key, and that failure is returned unchanged.
  EXPECT_EQ(RegistrySettingsStore(functionDevice()).SaveSettings(block), STATUS_INVALID_DEVICE_REQUEST)
      << "the registry's status comes back";
}

bool Logged(const RecordingPorts& ports, const std::string& line) {
  return std::find(ports.log.begin(), ports.log.end(), line) != ports.log.end();
}

TEST_F(SettingsRegistryTest, SettingsWrittenByOneStartAreReadByTheNextAfterARestart) {
  MixerSettings written;
  {
    RecordingPorts ports;
    RegistrySettingsStore store(pdo());
    DeviceState state(DeviceStatePorts{ports, ports, store});
    ports.state = &state;
    MixerSettings loaded;
    // A fresh key has no value, so Start receives the defaults.
    EXPECT_EQ(LoadSettings(pdo(), &loaded), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(state.Start(loaded), STATUS_SUCCESS);
    EXPECT_EQ(state.currentRate(), 48000u);
    EXPECT_EQ(state.periodFrames(), 256u);
    EXPECT_EQ(state.playbackTransfers(), 4u);

    MixerSettings next = state.settings().Load();
    next.sampleRate = 44100;
    next.playbackTransfers = 6;
    next.unit16Volume[0] = -2560;
    next.unit14Mute[1] = 1;
    next.storedWords13[2] = 77;
    next.routes[3].routeEnabled = 1;
    next.routes[3].targetOwner = 2;
    state.ApplyMixerSettings(next);
    // The rate, the transfers and the buffer size are changed through the state, which writes
    // through the registry store.
    ASSERT_EQ(state.ApplyBufferSize(128), STATUS_SUCCESS);
    written = state.settings().Load();
    ASSERT_EQ(written.sampleRate, 44100);
    ASSERT_EQ(written.bufferFrames, 128);
    ASSERT_EQ(written.playbackTransfers, 6);
    // Streaming is stopped before the state is destroyed at the end of the scope.
    ports.StopStreaming();
  }

  // A new machine over the same folder: new device objects, the same instance path.
  KiForgetDeviceInstancePath(pdo());
  // The new stack is created while no registry folder is set; the folder is restored before the
  // instance path is set.
  KiSetRegistryFolder("");
  DeviceStack machine(1);
  PDEVICE_OBJECT replugged = machine.device(0);
  KiSetRegistryFolder(folder.path());
  ASSERT_EQ(KiSetDeviceInstancePath(replugged, kTestInstancePath), STATUS_SUCCESS);

  MixerSettings loaded;
  ASSERT_EQ(LoadSettings(replugged, &loaded), STATUS_SUCCESS);
  // The block the first state held is exactly the one stored.
  EXPECT_EQ(loaded, written);

  RecordingPorts ports;
  RegistrySettingsStore store(replugged);
  DeviceState state(DeviceStatePorts{ports, ports, store});
  ports.state = &state;
  // Starting from the stored block restores the rate, period and transfers, and sends the stored
  // volume and mute to the ports.
  ASSERT_EQ(state.Start(loaded), STATUS_SUCCESS);
  EXPECT_EQ(state.settings().Load(), written);
  EXPECT_EQ(state.currentRate(), 44100u);
  EXPECT_EQ(state.periodFrames(), 128u);
  EXPECT_EQ(state.playbackTransfers(), 6u);
  EXPECT_TRUE(Logged(ports, "rate out 44100"));
  // The volume of -2560 is logged in its 16-bit two's-complement form, 0xF600.
  EXPECT_TRUE(Logged(ports, "volume 16 1 0xF600"));
  EXPECT_TRUE(Logged(ports, "mute 14 1"));

  ports.StopStreaming();
  state.Teardown();
  // After teardown the stored value is still the block the first state wrote.
  ASSERT_EQ(LoadSettings(replugged, &loaded), STATUS_SUCCESS);
  EXPECT_EQ(loaded, written) << "the second start saved the same block";
  KiForgetDeviceInstancePath(replugged);
}

}  // namespace
