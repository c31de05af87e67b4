/*
 * Keeps the panel's settings copy in step with the driver. Each getter refreshes the one shared
 * MixerSettings block from the device list. Each setter reads the block, changes a single word and
 * writes the whole block back. The word indices below put the sample rate at 0, the playback
 * transfer count at 2, mute at 4 (out) and 8 (in), and volumes at 6–7 (out) and 10–11 (in). Every
 * call goes through the process-wide deviceList, which the device listener fills and releaseDevice
 * drops.
 */
#include "panel/device/panel_device.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "devaccess/one_shot.h"
#include "panel/device/device_listener.h"
#include "panel/pipe/pipe_client.h"

namespace PanelDevice {

std::unique_ptr<DeviceList> deviceList;
MixerSettings settings{};

namespace {

constexpr size_t kSampleRateWord = 0;
constexpr size_t kPlaybackTransfersWord = 2;

// Direction 0 gives word 4 and direction 1 gives word 8.
size_t muteWord(int direction) { return 4 + 4 * static_cast<size_t>(direction); }
// Output channels land on 6 and 7, input channels on 10 and 11; for example, direction 1, channel
// 1 is 6 + 4 + 1 = 11.
size_t volumeWord(int direction, int channel) {
  return 6 + 4 * static_cast<size_t>(direction) + static_cast<size_t>(channel);
}
bool validChannel(int direction, int channel) { return direction >= 0 && direction <= 1 && channel >= 0 && channel <= 1; }

// A nonzero result from getMixerSettings counts as a successful read.
bool read() { return deviceList->getMixerSettings(&settings) != 0; }
void write() { deviceList->setMixerSettings(settings); }

// Read, change one word, write back; nothing is written when the read fails.
bool changeWord(size_t index, int32_t value) {
  if (!deviceList || !read()) return false;
  settings.setWord(index, value);
  write();
  return true;
}

}  // namespace

double getSampleRate() {
  if (!deviceList) return 0.0;
  read();
  return settings.word(kSampleRateWord);
}

bool setSampleRate(double rate) {
  if (!deviceList || !read()) return false;
  const auto wanted = static_cast<int32_t>(rate);
  // The begin notice carries the rate held before the change and the truncated target, for example
  // 48000 then 96000.
  notifyAdapterRateChangeBegin(static_cast<uint32_t>(settings.word(kSampleRateWord)), static_cast<uint32_t>(wanted));
  settings.setWord(kSampleRateWord, wanted);
  write();
  // Reading back catches a driver that kept its old rate: the end notice is then skipped and the
  // call fails.
  if (!read() || settings.word(kSampleRateWord) != wanted) return false;
  notifyAdapterRateChangeEnd(static_cast<uint32_t>(wanted));
  return true;
}

int getUsbBuffer() {
  if (!deviceList || !read()) return 0;
  return settings.word(kPlaybackTransfersWord);
}

bool setUsbBuffer(int transfers) { return changeWord(kPlaybackTransfersWord, transfers); }

double getVolume(int direction, int channel) {
  if (!deviceList || !validChannel(direction, channel)) return 0.0;
  read();
  return settings.word(volumeWord(direction, channel));
}

bool setVolume(int direction, int channel, double word) {
  // NaN is refused here because std::clamp would pass it through unchanged.
  if (!validChannel(direction, channel) || std::isnan(word)) return false;
  // The words are the device's signed 16-bit volumes; a wider value has no meaning there.
  const double clamped = std::clamp(word, static_cast<double>(INT16_MIN), static_cast<double>(INT16_MAX));
  // The cast truncates toward zero after clamping; for example, 1e12 becomes 32767.
  return changeWord(volumeWord(direction, channel), static_cast<int32_t>(clamped));
}

bool getMute(int direction) {
  if (!deviceList || !validChannel(direction, 0)) return false;
  read();
  return settings.word(muteWord(direction)) != 0;
}

bool setMute(int direction, bool on) {
  if (!validChannel(direction, 0)) return false;
  return changeWord(muteWord(direction), on ? 1 : 0);
}

uint32_t getLatency() {
  if (!deviceList) return 0;
  return deviceList->getBufferSize();
}

bool setLatency(int samples) {
  // A negative size is refused before the unsigned cast could turn it into a huge frame count.
  if (samples < 0 || !setBufferSizeOnce(static_cast<uint32_t>(samples))) return false;
  // Sent only after the driver accepted the size, for example "lc1024".
  sendPipeMessage("lc" + std::to_string(samples));
  return true;
}

void releaseDevice() {
  // The listener is stopped before the early return, so it also ends when no device list exists.
  stopDeviceListener();
  if (!deviceList) return;
  deviceList->mapPanelStatusBlock(false, nullptr, nullptr);
  deviceList->closeAll();
  deviceList.reset();
}

}  // namespace PanelDevice
