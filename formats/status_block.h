#pragma once
// The 60-byte status block: allocated by the USB driver, mapped read/write into the panel and the
// streaming client. Both sides touch it concurrently, word by word.

#include <cstddef>
#include <cstdint>

struct StatusBlock {
  uint32_t periodFrames;        // 0: current bufferFrames
  uint32_t spareWord;           // 4
  uint32_t currentRate;         // 8
  uint32_t playbackTransfers;   // 12
  uint32_t resubmitsRefused;    // 16: transfers the USB stack refused to take back (driver's count)
  uint32_t transfersAbandoned;  // 20: transfers a stop gave up waiting for (driver's count)
  uint32_t reserved24[2];       // 24
  int32_t clientPrimeCount;     // 32: written by the streaming client, counted down per period
  uint8_t outputPeak[2];        // 36: playback mix peak, 0..127
  uint8_t reserved38[2];        // 38
  uint8_t inputPeak[2];         // 40: physical input peak, 0..127
  uint8_t reserved42[2];        // 42
  uint32_t metersEnabled;       // 44
  uint32_t routingActive;       // 48
  uint32_t rateChangeRefused;   // 52
  uint32_t clientFrameCounter;  // 56
};

static_assert(sizeof(StatusBlock) == 60);
static_assert(offsetof(StatusBlock, periodFrames) == 0);
static_assert(offsetof(StatusBlock, spareWord) == 4);
static_assert(offsetof(StatusBlock, currentRate) == 8);
static_assert(offsetof(StatusBlock, playbackTransfers) == 12);
static_assert(offsetof(StatusBlock, resubmitsRefused) == 16);
static_assert(offsetof(StatusBlock, transfersAbandoned) == 20);
static_assert(offsetof(StatusBlock, clientPrimeCount) == 32);
static_assert(offsetof(StatusBlock, outputPeak) == 36);
static_assert(offsetof(StatusBlock, inputPeak) == 40);
static_assert(offsetof(StatusBlock, metersEnabled) == 44);
static_assert(offsetof(StatusBlock, routingActive) == 48);
static_assert(offsetof(StatusBlock, rateChangeRefused) == 52);
static_assert(offsetof(StatusBlock, clientFrameCounter) == 56);
