#pragma once
// What only the driver knows (the rate in force, the buffer, the playback transfers, the peaks,
// the transfer faults),
// read by the machine itself for its status: it opens the device as a process of its own, reads
// the settings, maps the status block into its own panel slot for as long as it reads the peaks,
// and closes again. No client's mapping is touched and nothing holds the device between two
// status requests.

#include <cstdint>

struct DriverFigures {
  uint32_t rate = 0;
  uint32_t bufferFrames = 0;
  uint32_t playbackTransfers = 0;
  uint8_t inputPeak[2] = {};   // 0..127
  uint8_t outputPeak[2] = {};  // 0..127
  uint32_t resubmitsRefused = 0;    // transfers the USB stack refused to take back
  uint32_t transfersAbandoned = 0;  // transfers a stop gave up waiting for
};

// Passive level, any thread of the machine. False when no started device answers.
bool ReadDriverFigures(DriverFigures* figures);
