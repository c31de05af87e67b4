#pragma once
// The host controller behind the bus driver's one port: a 1 ms frame clock on the kernel clock
// (virtual in tests, real in the machine) and the isochronous schedule of the open pipes.
//
// Scheduling, as hardware does it. Frame f begins f ms after start(). A transfer of n packets is
// given n consecutive frames when it is queued: right after the frames of the transfers already
// queued on its endpoint, or, on an idle endpoint, the first frame that begins at or after its
// submission. At the end of each frame the controller moves one packet per endpoint and
// completes, in submission order, every transfer whose last frame that was. The controller runs
// on time; only software is late: a packet whose frame began before its transfer was submitted
// is not accessed (USBD_STATUS_ISO_NOT_ACCESSED_BY_HW), which happens when the controller's
// thread wakes late and serves overdue frames with transfers submitted meanwhile. A transfer
// whose packets all failed completes with USBD_STATUS_ISOCH_REQUEST_FAILED and an error IRP
// status; one with some failed packets succeeds with ErrorCount set. A frame in which a streaming
// endpoint had no packet is missed and counted: capture data is lost (the device's packet is read
// and dropped), nothing reaches the DAC.
//
// Threads and levels. The frame path runs at dispatch level on the clock's thread (real) or on the
// thread advancing the virtual clock; it completes transfers there, outside the controller's lock,
// so completion routines may resubmit. The lock is a spin lock that the control path holds only to
// open or close pipes; the frame path allocates nothing. A queued transfer has a cancel routine:
// IoCancelIrp completes it with STATUS_CANCELLED and USBD_STATUS_CANCELED, exactly once whoever
// wins the race with the frame that would have completed it.

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/kernel/clock.h"
#include "platform/kernel/io.h"
#include "platform/kernel/spinlock.h"
#include "platform/usb/urb.h"
#include "platform/usb/usb_function.h"

struct UsbControllerCounters {
  uint64_t framesServed = 0;
  uint64_t transfersCompleted = 0;  // completed by their frames, with or without packet errors
  uint64_t transfersCancelled = 0;  // cancelled, or aborted because their pipe closed
};

class UsbHostController {
 public:
  static constexpr uint64_t kFrameNanoseconds = 1'000'000;

  explicit UsbHostController(UsbFunction& device);
  ~UsbHostController();  // stop()
  UsbHostController(const UsbHostController&) = delete;
  UsbHostController& operator=(const UsbHostController&) = delete;

  // Passive level; the bus driver, once. Starts the frame clock on the installed kernel clock,
  // which must stay installed until stop(): frame 0 begins now. STATUS_INVALID_DEVICE_REQUEST
  // when already started.
  NTSTATUS start();
  // Passive level, not on the clock's thread. Stops the frame clock (no frame runs once this
  // returns) and completes every queued transfer with STATUS_DEVICE_NOT_CONNECTED.
  void stop();

  // Passive level, not on the clock's thread; the bus driver when the machine goes to sleep. The
  // frame clock stops: no frame is served, so the device sees no traffic, until resume(). Queued
  // transfers stay queued and new ones are accepted, scheduled from the frame where the bus
  // stopped. Does nothing when stopped or suspended already.
  void suspend();
  // Passive level, not on the clock's thread; the bus driver when the machine wakes. The frame
  // clock runs on from the frame where it stopped, as if no time had passed for the bus: queued
  // transfers are served in order, and nothing counts as missed or late for the sleep. Does
  // nothing unless suspended.
  void resume();
  // Any level.
  bool suspended() const { return suspended_.load(std::memory_order_acquire); }

  // Passive level; the bus driver after the device accepted the configuration or alternate
  // setting. Opens a pipe for each of `info`'s pipes (already filled from the descriptors) and
  // writes its handle into PipeHandle. A pipe reopened while transfers are queued on its endpoint
  // aborts them (STATUS_CANCELLED, USBD_STATUS_CANCELED).
  void openPipes(USBD_INTERFACE_INFORMATION& info);
  // Passive level; the bus driver. Closes the pipes of one interface, or all, aborting their
  // queued transfers as above; their handles stop being valid.
  void closePipes(UCHAR interfaceNumber);
  void closeAllPipes();
  // Any level. The endpoint address of an open pipe; false for a handle this controller did not
  // give out or whose pipe is closed.
  bool pipeEndpoint(USBD_PIPE_HANDLE pipe, UCHAR* endpointAddress) const;
  // Passive level; the bus driver's reset-pipe request, after the device cleared the endpoint.
  // The endpoint's stream starts afresh: frames without transfers stop counting as missed until
  // its next transfer. Transfers still queued stay queued.
  void resetPipe(USBD_PIPE_HANDLE pipe);

  // Up to dispatch level; the bus driver's dispatch routine, for a request validated with
  // validateIsochronousUrb (the URB is the current stack location's Argument1). Queues the
  // transfer and returns STATUS_PENDING. Completes it at once with USBD_STATUS_INVALID_PIPE_HANDLE
  // (STATUS_INVALID_PARAMETER) for a handle that is not an open isochronous pipe, and with
  // USBD_STATUS_DEVICE_GONE (STATUS_DEVICE_NOT_CONNECTED) once the device has gone or the
  // controller stopped; the return value is then that status.
  NTSTATUS submitIsochronous(PIRP irp);

  // Up to dispatch level. The device left the port: every queued transfer completes with
  // STATUS_DEVICE_NOT_CONNECTED and USBD_STATUS_DEVICE_GONE, and so does every later one. The frame
  // path does the same by itself when the device answers a packet with USBD_STATUS_DEVICE_GONE.
  void disconnect();
  bool connected() const { return !gone_.load(std::memory_order_acquire); }

  // Any level. For the status display and tests.
  UsbControllerCounters counters() const;
  uint64_t missedFrames(UCHAR endpointAddress) const;
  // The number of the first frame not yet served (what an URB's StartFrame counts in).
  uint64_t currentFrame() const;

  // Fault injection, any thread: the controller's thread sleeps through its next `ticks` frame
  // ticks and then serves every overdue frame at once, as a thread that woke late does.
  void delayFrameService(uint32_t ticks);

 private:
  static constexpr size_t kEndpoints = 32;  // 16 endpoint numbers, both directions

  struct Endpoint {
    UsbHostController* controller = nullptr;
    LIST_ENTRY queue;  // IRPs in submission order, linked by Tail.Overlay.ListEntry
    UCHAR address = 0;
    UCHAR interfaceNumber = 0;
    bool open = false;
    // Has had a transfer since it opened or was reset, and none was cancelled since: a frame
    // without a packet for it is then a missed frame.
    bool streaming = false;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    USHORT maxPacketSize = 0;
    uint64_t missedFrames = 0;
  };

  enum class Outcome : uint8_t { Served, Cancelled, Aborted, Gone };
  struct QueuedTransfer;

  static QueuedTransfer& queued(PIRP irp);
  static size_t endpointIndex(UCHAR address);
  static void cancelQueuedTransfer(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS completeAtOnce(PIRP irp, USBD_STATUS status);

  uint64_t frameStart(uint64_t frame) const { return epoch_ + frame * kFrameNanoseconds; }
  Endpoint* openEndpoint(USBD_PIPE_HANDLE pipe) const;
  void onFrameTick();
  bool serveNextFrame(uint64_t now);
  void serveEndpoint(Endpoint& endpoint, uint64_t frame, PLIST_ENTRY done);
  void dropPacket(Endpoint& endpoint);
  void takeTransfer(PIRP irp, Outcome outcome, PLIST_ENTRY done);
  void drainQueue(Endpoint& endpoint, Outcome outcome, PLIST_ENTRY done);
  template <class Match>
  void closeWhere(Match match);
  void finish(PIRP irp);
  void finishAll(PLIST_ENTRY done);

  UsbFunction& device_;
  KernelClock* clock_ = nullptr;
  uint64_t timerId_ = 0;
  uint64_t epoch_ = 0;

  mutable KSPIN_LOCK lock_ = 0;
  // Under lock_.
  std::array<Endpoint, kEndpoints> endpoints_;
  uint64_t nextFrame_ = 0;
  bool stopped_ = true;
  // Written under lock_. While suspended the bus's time stands at suspendedAt_.
  std::atomic<bool> suspended_{false};
  uint64_t suspendedAt_ = 0;
  std::atomic<bool> gone_{false};

  std::atomic<uint32_t> delayedTicks_{0};
  std::atomic<uint64_t> framesServed_{0};
  std::atomic<uint64_t> transfersCompleted_{0};
  std::atomic<uint64_t> transfersCancelled_{0};
  // Where the device's packet goes in a frame whose transfer is missing.
  uint8_t dropped_[1024];
};
