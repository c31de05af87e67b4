#pragma once
// Test fixture: the driver object in a process that talks to started devices of the real USB
// driver in-process (devaccess/tests/driver_devices.h), with its pipe in a folder of the test's
// own. A host stand-in records what the driver calls back. The buffer thread is not started
// unless a test starts it: the switch tests drive one wake at a time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "asio/asio_driver.h"
#include "asio/pipe_server.h"
#include "asio/process_state.h"
#include "devaccess/tests/driver_devices.h"
#include "platform/win32/named_pipes.h"

// What the driver called back, from any thread.
struct HostRecord {
  std::mutex mutex;
  std::vector<int32_t> switches;  // buffer indexes, in order
  std::vector<int32_t> selectors;
  std::vector<double> rateChanges;
  std::atomic<int32_t> supportsTimeInfo{0};

  std::vector<int32_t> selectorsSeen() {
    std::lock_guard lock(mutex);
    return selectors;
  }
};

class AsioDriverTest : public InProcessWin32Test {
 protected:
  void SetUp() override {
    InProcessWin32Test::SetUp();
    char pattern[] = "/tmp/pellox-asio-XXXXXX";
    folder_ = mkdtemp(pattern);
    setNamedPipeFolder(folder_ + "/pipes");
    current() = &host;
  }
  void TearDown() override {
    if (object != nullptr) object->NonDelegatingRelease();
    object = nullptr;
    stopPipeServer();
    devices.clear();
    setNamedPipeFolder({});
    std::filesystem::remove_all(folder_);
    current() = nullptr;
    InProcessWin32Test::TearDown();
  }

  void plugDevices(int count, int32_t rate = kDefaultSampleRate) {
    for (int i = 0; i < count; ++i) devices.push_back(std::make_unique<UsbAudioDevice>("USB" + std::to_string(i), log, rate));
  }
  // A driver object as the factory makes it, with one reference.
  AsioDirectSound* create() {
    object = new AsioDirectSound(nullptr);
    object->NonDelegatingAddRef();
    return object;
  }
  AsioDirectSound* createInitialised(int deviceCount = 1) {
    plugDevices(deviceCount);
    create();
    EXPECT_EQ(object->init(nullptr), ASIOTrue);
    return object;
  }
  size_t commandsSent(const std::string& command) const {
    size_t count = 0;
    for (const std::string& entry : log) count += entry.find(command) != std::string::npos ? 1 : 0;
    return count;
  }
  StatusBlock* status() const { return asioProcess().statusBlock.load(); }

  static HostRecord*& current() {
    static HostRecord* record = nullptr;
    return record;
  }
  static void bufferSwitch(int32_t index, ASIOBool) {
    std::lock_guard lock(current()->mutex);
    current()->switches.push_back(index);
  }
  static void sampleRateDidChange(double rate) {
    std::lock_guard lock(current()->mutex);
    current()->rateChanges.push_back(rate);
  }
  static int32_t asioMessage(int32_t selector, int32_t, void*, double*) {
    if (selector == kAsioSupportsTimeInfo) return current()->supportsTimeInfo;
    std::lock_guard lock(current()->mutex);
    current()->selectors.push_back(selector);
    return 0;
  }
  static ASIOTime* bufferSwitchTimeInfo(ASIOTime*, int32_t index, ASIOBool) {
    std::lock_guard lock(current()->mutex);
    current()->switches.push_back(100 + index);
    return nullptr;
  }

  HostRecord host;
  ASIOCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
  RequestLog log;
  std::vector<std::unique_ptr<UsbAudioDevice>> devices;
  AsioDirectSound* object = nullptr;

 private:
  std::string folder_;
};
