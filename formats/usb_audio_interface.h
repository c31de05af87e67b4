#pragma once
// The direct-call interface between the audio adapter and the USB driver, obtained with a Plug
// and Play interface query on the child device. Both records stay inside the kernel, so fields
// that hold addresses are pointer-wide; the order is the one both drivers agree on.

#include <cstddef>
#include <cstdint>

// The message of MessageDispatch, read and written in place. m3 and m4 may carry a function or
// a ring address, so they are pointer-wide.
struct DispatchMessage {
  int32_t m0;    // direction, or a first value
  int32_t m1;    // device kind (9 selects owner 1), or a rate
  int32_t m2;    // sub-index
  intptr_t m3;   // channel count, or a function address
  intptr_t m4;   // an address (context, ring), or the format word
  int32_t m5;    // mode
  int32_t m6;    // status written back
};

enum DispatchMessageType : uint32_t {
  MSG_REGISTER_NOTIFY = 0,
  MSG_STORE_PAIR = 1,
  MSG_NONE = 2,
  MSG_START_CHANNELS = 3,
  MSG_STOP_CHANNELS = 4,
  MSG_SET_STREAM_FORMAT = 5,
  MSG_GET_SAMPLE_RATE = 6,
  MSG_GET_BUFFER_FRAMES = 12,
  MSG_GET_ZERO = 18,
  MSG_GET_CHANNEL_COUNTS = 19,
  MSG_GET_SAMPLE_BITS = 20,
  MSG_TAKE_FIRST_CALL = 22,
  MSG_FORCE_SAMPLE_RATE = 23,
  MSG_SET_CHANNEL_RING = 24,
};

// Device kind that addresses owner 1 in channel and ring messages.
constexpr int32_t kDeviceKindOwnerB = 9;

using InterfaceReferenceRoutine = void (*)(void* context);
using MessageDispatchRoutine = void (*)(void* dispatchContext, uint32_t type, DispatchMessage* message);
// Called every 256 frames at dispatch level as function(m0, m2, context) of its registration.
using NotificationRoutine = void (*)(int32_t m0, int32_t m2, void* context);

struct UsbAudioInterface {
  uint16_t Size;                                  // bytes the caller provides; answered with ours
  uint16_t Version;                               // 1
  void* Context;                                  // the parent function device's extension
  InterfaceReferenceRoutine InterfaceReference;   // takes one interface reference
  InterfaceReferenceRoutine InterfaceDereference; // drops one
  MessageDispatchRoutine MessageDispatch;
  void* dispatchContext;                          // passed back as MessageDispatch's first argument
  void* reserved;                                 // not written
  uint32_t childIndex;                            // 1
  uint32_t initialRate;                           // Hz in force when the device started
};

constexpr uint16_t kUsbAudioInterfaceVersion = 1;

// Notification table: index = 256 * m0 + 16 * m1 + m2.
constexpr size_t kNotificationTableEntries = 512;
constexpr size_t notificationIndex(int32_t m0, int32_t m1, int32_t m2) {
  return static_cast<size_t>(256 * m0 + 16 * m1 + m2);
}
