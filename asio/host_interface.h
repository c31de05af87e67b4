/*
 * Declares the ASIO driver interface and the structures that pass between a host and this driver,
 * laid out exactly as hosts read them. The driver implements the slots of IASIO; the host passes
 * ASIOCallbacks in createBuffers and receives the ASIOBufferInfo halves; the time structures
 * travel through bufferSwitchTimeInfo. The static_asserts fix each packed size, so a changed field
 * fails the build instead of shifting what the host sees.
 */
#pragma once
// The ASIO host interface as this system declares it: the driver's slots in their order, the
// callbacks a host gives it, and the structures both exchange. `long` of the interface is 32 bits
// (int32_t here) and the structures are packed to 4 bytes, so the layout is the one hosts expect.
// The interface has no virtual destructor: it would shift the slots.

#include <cstdint>

#include "platform/com/unknown.h"

using ASIOBool = int32_t;
using ASIOError = int32_t;
using ASIOSampleRate = double;
using ASIOSampleType = int32_t;

// ASIOBool values: functions that return ASIOBool give 0 or 1.
constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

// ASE_OK and the negative error codes are the ASIOError values returned by the driver's slots.
constexpr ASIOError ASE_OK = 0;
constexpr ASIOError ASE_SUCCESS = 0x3F4847A0;
constexpr ASIOError ASE_NotPresent = -1000;
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
constexpr ASIOError ASE_InvalidMode = -997;
constexpr ASIOError ASE_SPNotAdvancing = -996;
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

constexpr ASIOSampleType ASIOSTInt16LSB = 16;
constexpr ASIOSampleType ASIOSTInt24LSB = 17;
constexpr ASIOSampleType ASIOSTInt32LSB = 18;
constexpr ASIOSampleType ASIOSTFloat32LSB = 19;

// asioMessage selectors.
constexpr int32_t kAsioSelectorSupported = 1;
constexpr int32_t kAsioEngineVersion = 2;
constexpr int32_t kAsioResetRequest = 3;
constexpr int32_t kAsioBufferSizeChange = 4;
constexpr int32_t kAsioResyncRequest = 5;
constexpr int32_t kAsioLatenciesChanged = 6;
constexpr int32_t kAsioSupportsTimeInfo = 7;
constexpr int32_t kAsioSupportsTimeCode = 8;
constexpr int32_t kAsioOverload = 15;

// AsioTimeInfo flags.
constexpr uint32_t kSystemTimeValid = 0x1;
constexpr uint32_t kSamplePositionValid = 0x2;
constexpr uint32_t kSampleRateValid = 0x4;
constexpr uint32_t kSpeedValid = 0x8;
constexpr uint32_t kSampleRateChanged = 0x10;
constexpr uint32_t kClockSourceChanged = 0x20;

#pragma pack(push, 4)

// 64-bit counts, high word first (reading them as one little-endian value is a known host bug).
struct ASIOSamples {
  // A count is hi * 2^32 + lo; 5,000,000,000 samples gives hi 1 and lo 705032704.
  uint32_t hi;
  uint32_t lo;
};
struct ASIOTimeStamp {
  uint32_t hi;
  uint32_t lo;
};

// 4 fields of 4 bytes plus a 32-byte name: 48 bytes.
struct ASIOClockSource {
  int32_t index;
  int32_t associatedChannel;
  int32_t associatedGroup;
  ASIOBool isCurrentSource;
  char name[32];
};

struct ASIOChannelInfo {
  int32_t channel;  // in
  ASIOBool isInput;  // in
  ASIOBool isActive;
  int32_t channelGroup;
  ASIOSampleType type;
  char name[32];
};

// With two 4-byte fields first, the pointer pair starts at offset 8: 8 + 2 * 8 = 24 bytes on a
// 64-bit build.
struct ASIOBufferInfo {
  ASIOBool isInput;    // in
  int32_t channelNum;  // in
  void* buffers[2];    // out: the two halves
};

// 8 + 8 + 8 + 8 + 4 + 12 = 48. With 4-byte packing the doubles need no padding.
struct AsioTimeInfo {
  double speed;
  ASIOTimeStamp systemTime;  // nanoseconds
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;
  uint32_t flags;
  char reserved[12];
};

// 8 + 8 + 4 + 64 = 84. The 4-byte packing keeps it from rounding up to 88.
struct ASIOTimeCode {
  double speed;
  ASIOSamples timeCodeSamples;
  uint32_t flags;
  char future[64];
};

// 16 reserved bytes, timeInfo at offset 16, timeCode at offset 64: 148 bytes in all.
struct ASIOTime {
  int32_t reserved[4];
  AsioTimeInfo timeInfo;
  ASIOTimeCode timeCode;
};

// Four function pointers of 8 bytes each; the host fills them and the driver calls them from the
// buffer thread and the other threads.
struct ASIOCallbacks {
  void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate rate);
  int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

#pragma pack(pop)

// Each of these sizes must match what hosts compiled against the interface expect.
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(sizeof(ASIOChannelInfo) == 52);
static_assert(sizeof(ASIOBufferInfo) == 24);
static_assert(sizeof(ASIOCallbacks) == 32);
static_assert(sizeof(AsioTimeInfo) == 48);
static_assert(sizeof(ASIOTimeCode) == 84);
static_assert(sizeof(ASIOTime) == 148);

// The slot comments count from 3, after the three IUnknown slots; the order of the declarations
// sets the vtable.
struct IASIO : IUnknown {
  virtual ASIOBool init(void* sysHandle) = 0;                                    // 3
  virtual void getDriverName(char* name) = 0;                                    // 4: 32 bytes
  virtual int32_t getDriverVersion() = 0;                                        // 5
  virtual void getErrorMessage(char* text) = 0;                                  // 6: 124 bytes
  virtual ASIOError start() = 0;                                                 // 7
  virtual ASIOError stop() = 0;                                                  // 8
  virtual ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;  // 9
  virtual ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;         // 10
  virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                  int32_t* granularity) = 0;                     // 11
  virtual ASIOError canSampleRate(ASIOSampleRate rate) = 0;                      // 12
  virtual ASIOError getSampleRate(ASIOSampleRate* rate) = 0;                     // 13
  virtual ASIOError setSampleRate(ASIOSampleRate rate) = 0;                      // 14
  virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;  // 15
  virtual ASIOError setClockSource(int32_t reference) = 0;                       // 16
  virtual ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) = 0;  // 17
  virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;                   // 18
  virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                  ASIOCallbacks* callbacks) = 0;                 // 19
  virtual ASIOError disposeBuffers() = 0;                                        // 20
  virtual ASIOError controlPanel() = 0;                                          // 21
  virtual ASIOError future(int32_t selector, void* opt) = 0;                     // 22
  virtual ASIOError outputReady() = 0;                                           // 23

 protected:
  // Protected, so no caller can delete through the interface pointer; release goes through
  // IUnknown instead.
  ~IASIO() = default;
};
