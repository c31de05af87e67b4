#pragma once
// The panel's way to the USB audio driver: one process-wide device list (filled by the device
// listener) and one copy of the driver's settings block. Each setting is changed by a
// read-modify-write of the whole block: read it, change one word, send it back. Message thread
// only; no lock.
//
// Without a device list, setters write nothing and return false, getters return 0. A setter
// whose read fails writes nothing either and returns false: sending the copy as it stood would
// put back settings someone else has changed since.

#include <cstdint>
#include <memory>

#include "devaccess/device_list.h"
#include "formats/mixer_settings.h"

namespace PanelDevice {

// Direction 0 is the output ("Out"), 1 the input ("In"); channel 0 left, 1 right.
extern std::unique_ptr<DeviceList> deviceList;
extern MixerSettings settings;

double getSampleRate();
// Brackets the change with the audio adapter's notices; the end notice only when the driver now
// reports `rate`. True when it does.
bool setSampleRate(double rate);
// The playback transfer count, 0 when the settings cannot be read.
int getUsbBuffer();
bool setUsbBuffer(int transfers);
// The volume word (1/256 dB) of one channel.
double getVolume(int direction, int channel);
// `word` holds a whole number of 1/256 dB (volumeWordOf).
bool setVolume(int direction, int channel, double word);
bool getMute(int direction);
bool setMute(int direction, bool on);
// The driver's buffer size in frames.
uint32_t getLatency();
// Sets the buffer size on a one-shot handle (no device list needed) and, when the driver took it,
// tells the streaming driver on the pipe ("lc" and the size). False when the driver refused it
// (below 32 frames) or could not be reached: a refused change is not reported as made.
bool setLatency(int samples);
// Stops the device listener, unmaps the status block, closes every handle and drops the list.
void releaseDevice();

}  // namespace PanelDevice
