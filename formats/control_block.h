#pragma once
// The 128-byte command block of the device-control code, shared by the driver and its clients.
// Input and output are the same block: the driver answers in place.

#include <cstddef>
#include <cstdint>
#include <cstring>

// Device type 0x2A, buffered, any access; functions 0xEEE (USB driver) and 0xEEA (audio adapter).
constexpr uint32_t IOCTL_USBAUDIO_COMMAND = 0x2A3BB8;
constexpr uint32_t IOCTL_ADAPTER_COMMAND = 0x2A3BA8;

enum CommandGroup : uint32_t {
  GROUP_GENERAL = 1,
  GROUP_STREAM_CLIENT = 2,
  GROUP_PANEL = 3,
};

namespace general_command {
constexpr uint32_t QueryInterfaceVersion = 1;
constexpr uint32_t GetChannelCounts = 6;
constexpr uint32_t QueryInterfaceVersionAlias = 7;
constexpr uint32_t GetOptionByte = 11;
constexpr uint32_t QueryFeature = 14;
// The audio adapter's rate-change notices, sent in group 1 on its own control code.
constexpr uint32_t AdapterRateChangeBegin = 15;
constexpr uint32_t AdapterRateChangeEnd = 16;
}  // namespace general_command

namespace stream_client_command {
constexpr uint32_t SetBufferSwitchEvent = 1;
constexpr uint32_t SetSampleRateFromClient = 2;
constexpr uint32_t StartStopClientChannels = 4;
constexpr uint32_t MapSharedBuffer = 5;
constexpr uint32_t StartStopClientPairs = 7;
constexpr uint32_t ResetClientPosition = 8;
constexpr uint32_t QueryClientRunning = 9;
constexpr uint32_t TakePendingNotice = 11;
constexpr uint32_t MapStatusBlock = 14;
constexpr uint32_t SetClientChannelBuffer = 15;
}  // namespace stream_client_command

namespace panel_command {
constexpr uint32_t GetMixerSettings = 1;
constexpr uint32_t SetMixerSettings = 2;
constexpr uint32_t MapStatusBlock = 3;
constexpr uint32_t SetBufferSize = 4;
constexpr uint32_t GetBufferSize = 5;
constexpr uint32_t SetRateChangeEvent = 7;
constexpr uint32_t SetAndSaveMixerSettings = 9;
constexpr uint32_t QueryStreamActivity = 10;
constexpr uint32_t SetDeviceRemovedEvent = 16;
constexpr uint32_t StopAllStreams = 21;
}  // namespace panel_command

// Words are little-endian. "Slots" are 8 bytes and hold a user-mode address or handle. Two slots
// overlap a narrower field that other commands use: the slot at 24 (`mappedAddress`) covers
// `sampleRate` at 28, and the slot at 48 (`clientAddress`) covers `directionSelector` at 52.
// The overlapping words are reached through the slot accessors below.
struct ControlBlock {
  uint32_t group;               // 0
  uint32_t unused4;             // 4
  uint32_t command;             // 8
  uint32_t mapRequest;          // 12
  uint64_t userPointer;         // 16
  uint32_t mappedAddressLow;    // 24: low word of the `mappedAddress` slot
  uint32_t sampleRate;          // 28
  uint32_t mappingHandle;       // 32
  uint32_t channel;             // 36
  uint32_t bufferFrames;        // 40
  uint32_t refuseIfStreaming;   // 44
  uint32_t clientAddressLow;    // 48: the stream owner of QueryStreamActivity; low word of the slot
  int32_t directionSelector;    // 52
  uint32_t channelBufferFlag;   // 56: sent by clients with SetClientChannelBuffer, read by nobody
  uint32_t channelMask;         // 60
  uint32_t startFlag;           // 64
  uint32_t bufferBytes;         // 68
  uint64_t resultAddressPtr;    // 72
  uint64_t eventHandle;         // 80
  uint32_t playbackPairMask;    // 88
  uint32_t capturePairMask;     // 92
  uint32_t unused96[2];         // 96
  uint32_t bufferKey;           // 104
  uint32_t unused108[5];        // 108

  uint64_t mappedAddress() const { return slotAt(24); }
  void setMappedAddress(uint64_t address) { setSlotAt(24, address); }
  uint64_t clientAddress() const { return slotAt(48); }
  void setClientAddress(uint64_t address) { setSlotAt(48, address); }

 private:
  uint64_t slotAt(size_t offset) const {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(this) + offset, sizeof value);
    return value;
  }
  void setSlotAt(size_t offset, uint64_t value) {
    std::memcpy(reinterpret_cast<unsigned char*>(this) + offset, &value, sizeof value);
  }
};

static_assert(sizeof(ControlBlock) == 128);
static_assert(offsetof(ControlBlock, group) == 0);
static_assert(offsetof(ControlBlock, command) == 8);
static_assert(offsetof(ControlBlock, mapRequest) == 12);
static_assert(offsetof(ControlBlock, userPointer) == 16);
static_assert(offsetof(ControlBlock, mappedAddressLow) == 24);
static_assert(offsetof(ControlBlock, sampleRate) == 28);
static_assert(offsetof(ControlBlock, mappingHandle) == 32);
static_assert(offsetof(ControlBlock, channel) == 36);
static_assert(offsetof(ControlBlock, bufferFrames) == 40);
static_assert(offsetof(ControlBlock, refuseIfStreaming) == 44);
static_assert(offsetof(ControlBlock, clientAddressLow) == 48);
static_assert(offsetof(ControlBlock, directionSelector) == 52);
static_assert(offsetof(ControlBlock, channelBufferFlag) == 56);
static_assert(offsetof(ControlBlock, channelMask) == 60);
static_assert(offsetof(ControlBlock, startFlag) == 64);
static_assert(offsetof(ControlBlock, bufferBytes) == 68);
static_assert(offsetof(ControlBlock, resultAddressPtr) == 72);
static_assert(offsetof(ControlBlock, eventHandle) == 80);
static_assert(offsetof(ControlBlock, playbackPairMask) == 88);
static_assert(offsetof(ControlBlock, capturePairMask) == 92);
static_assert(offsetof(ControlBlock, bufferKey) == 104);
