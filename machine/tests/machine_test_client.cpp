// A user process of the machine for the system tests: each mode plays one kind of client over the
// kernel socket (a panel reading meters, a program setting the buffer size, a client holding the
// device when it leaves, a stream client) and reports on stdout, one line per finding, so the
// test can follow it and kill it where it wants.
//
//   machine_test_client <runtime folder> <mode> [argument]

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "devaccess/command_block.h"
#include "devaccess/device_list.h"
#include "formats/control_block.h"
#include "formats/interface_ids.h"
#include "formats/ring.h"
#include "platform/ipc/seqpacket.h"
#include "platform/ipc/socket_transport.h"
#include "platform/win32/device_notifications.h"
#include "platform/win32/events.h"
#include "platform/win32/messages.h"
#include "platform/win32/window.h"
#include "platform/win32/window_classes.h"

namespace {

using Clock = std::chrono::steady_clock;

void Say(const char* format, auto... values) {
  std::printf(format, values...);
  std::printf("\n");
  std::fflush(stdout);
}

[[noreturn]] void Fail(const char* what) {
  Say("failed: %s", what);
  std::exit(1);
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void OpenDevice(DeviceList& devices) {
  if (devices.discover(GUID_PELLOX_USBAUDIO_INTERFACE, 1, 0) == 0) Fail("no device");
  devices.select(0);
}

// Reads and writes the settings, sees the input peaks move, then waits until the buffer size is
// `expectedBuffer` (another process changes it).
int Meters(uint32_t expectedBuffer) {
  DeviceList devices;
  OpenDevice(devices);
  MixerSettings settings{};
  if (!devices.getMixerSettings(&settings)) Fail("get settings");
  settings.unit16Volume[0] = settings.unit16Volume[1] = -3 * 256;
  devices.setMixerSettings(settings);
  MixerSettings back{};
  if (!devices.getMixerSettings(&back) || back.unit16Volume[0] != -3 * 256) Fail("settings round trip");
  Say("settings ok");

  StatusBlock* block = nullptr;
  uintptr_t key = 0;
  if (devices.mapPanelStatusBlock(true, &key, &block) == 0) Fail("map status block");
  auto peak = [block] { return __atomic_load_n(&block->inputPeak[0], __ATOMIC_RELAXED); };
  if (!WaitFor([&] { return peak() != 0; })) Fail("peaks never moved");
  Say("peak %u", static_cast<unsigned>(peak()));
  if (!WaitFor([&] { return devices.getBufferSize() == expectedBuffer; })) Fail("buffer size not seen");
  Say("buffer %u %u", devices.getBufferSize(), __atomic_load_n(&block->periodFrames, __ATOMIC_RELAXED));
  devices.mapPanelStatusBlock(false, &key, &block);
  return 0;
}

int SetBuffer(uint32_t frames) {
  DeviceList devices;
  OpenDevice(devices);
  if (!devices.setBufferSize(frames, 0)) Fail("set buffer size");
  Say("buffer %u", devices.getBufferSize());
  return 0;
}

// Changes the device's rate as a client does, with the audio adapter told before and after.
int SetRate(uint32_t rate) {
  DeviceList devices;
  OpenDevice(devices);
  uint32_t old = 0;
  if (!devices.readSampleRate(&old)) Fail("read rate");
  if (!devices.setSampleRateFromClient(old, rate)) Fail("set rate");
  Say("rate %u", rate);
  return 0;
}

struct RemovalWatch {
  bool removed = false;
  bool arrived = false;
};

LRESULT WatchProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE) {
    auto* watch = reinterpret_cast<RemovalWatch*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    if (record != nullptr && std::memcmp(&record->dbcc_classguid, &GUID_PELLOX_USBAUDIO_INTERFACE, sizeof(GUID)) == 0) {
      if (wParam == DBT_DEVICEREMOVECOMPLETE) watch->removed = true;
      if (wParam == DBT_DEVICEARRIVAL) watch->arrived = true;
    }
    return 1;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Holds the status block and a device-removed event, listens for the interface's broadcasts,
// and reports the removal, the event's count and the device found again after a replug.
int Hold() {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = WatchProcedure;
  windowClass.lpszClassName = "PelloxRemovalWatch";
  RegisterClassA(&windowClass);
  HWND window = CreateWindowExA(0, "PelloxRemovalWatch", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  RemovalWatch watch;
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&watch));
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_PELLOX_USBAUDIO_INTERFACE;
  if (RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE) == nullptr) Fail("register");

  DeviceList devices;
  OpenDevice(devices);
  StatusBlock* block = nullptr;
  uintptr_t key = 0;
  if (devices.mapPanelStatusBlock(true, &key, &block) == 0) Fail("map status block");
  HANDLE removedEvent = CreateEventA(nullptr, 0, 0, nullptr);
  ControlBlock command = newCommandBlock(GROUP_PANEL, panel_command::SetDeviceRemovedEvent);
  command.eventHandle = slotValue(removedEvent);
  if (!sendCommandBlock(devices.handle(0), IOCTL_USBAUDIO_COMMAND, command)) Fail("set device-removed event");
  Say("ready");

  const auto pump = [&](bool& flag) { return WaitFor([&] { pumpMessages(); return flag; }); };
  if (!pump(watch.removed)) Fail("no removal broadcast");
  // Each signal adds one to the event's counter (nobody waits on it); the broadcast and the
  // signals come from different steps of the removal, in either order.
  const auto entry = currentKernelTransport()->handles().lookup(removedEvent);
  if (!entry) Fail("event handle");
  uint64_t signals = 0;
  WaitFor([&] {
    uint64_t more = 0;
    if (read(entry->fd, &more, sizeof more) == sizeof more) signals += more;
    return signals >= 6;
  }, std::chrono::seconds(5));
  devices.closeAll();
  Say("removed %llu", static_cast<unsigned long long>(signals));

  if (!pump(watch.arrived)) Fail("no arrival broadcast");
  DeviceList again;
  Say("rediscovered %d", again.discover(GUID_PELLOX_USBAUDIO_INTERFACE, 1, 0));
  return 0;
}

// Sends requests back to back until killed.
int Spin() {
  DeviceList devices;
  OpenDevice(devices);
  Say("spinning");
  for (;;) {
    MixerSettings settings{};
    if (!devices.getMixerSettings(&settings)) Fail("get settings");
  }
}

// Records owner 2's capture channel 0 into a ring in a shared buffer until killed.
int Stream() {
  constexpr uint32_t kFrames = 4096;
  constexpr uintptr_t kKey = 0x5EED;
  DeviceList devices;
  OpenDevice(devices);
  void* buffer = nullptr;
  const uint32_t bytes = sizeof(RingHeader) + kFrames * 4;
  if (!devices.mapSharedBuffer(&buffer, bytes, kKey) || buffer == nullptr) Fail("map shared buffer");
  auto* header = static_cast<RingHeader*>(buffer);
  if (!Ring::initShared(*header, sizeof(RingHeader), kFrames, 4)) Fail("ring");
  devices.setClientChannelBuffer(1, 0, header, kKey, 1);
  devices.startStopClientPairs(0, 1, 1);
  auto ring = Ring::ofShared(*header, static_cast<uint8_t*>(buffer) + bytes);
  if (!WaitFor([&] { return ring->filled() > 0; })) Fail("no capture");
  Say("streaming");
  for (;;) {
    ring->commitRead(ring->filled());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

SocketTransport* kernel = nullptr;
volatile sig_atomic_t stopWatching = 0;

// Maps the panel's status block and reads it in a loop until told to stop (SIGTERM): every read
// must show the block as it was (a view unmapped under it would fault here). Reports the reads
// and the pages it has mapped, before and after it unmaps.
int WatchPanel() {
  std::signal(SIGTERM, [](int) { stopWatching = 1; });
  DeviceList devices;
  OpenDevice(devices);
  MixerSettings settings{};
  if (!devices.getMixerSettings(&settings)) Fail("get settings");
  StatusBlock* block = nullptr;
  uintptr_t key = 0;
  if (devices.mapPanelStatusBlock(true, &key, &block) == 0) Fail("map status block");
  Say("watching");
  unsigned long long reads = 0;
  while (stopWatching == 0) {
    if (__atomic_load_n(&block->currentRate, __ATOMIC_RELAXED) != static_cast<uint32_t>(settings.sampleRate) ||
        __atomic_load_n(&block->metersEnabled, __ATOMIC_RELAXED) != 1) {
      Fail("the view changed");
    }
    ++reads;
  }
  Say("reads %s mappings %zu", reads > 0 ? "many" : "none", kernel->mappings());
  devices.mapPanelStatusBlock(false, &key, &block);
  Say("mappings %zu", kernel->mappings());
  return 0;
}

// `rounds` times: maps, re-maps and unmaps both status-block slots and maps and releases shared
// buffers; then reports the pages it still has mapped.
int Churn(long rounds) {
  constexpr uintptr_t kKey = 0x5EED;
  DeviceList devices;
  OpenDevice(devices);
  for (long round = 0; round < rounds; ++round) {
    StatusBlock* panel = nullptr;
    StatusBlock* client = nullptr;
    uintptr_t panelKey = 0;
    uintptr_t clientKey = kKey;
    void* first = nullptr;
    void* second = nullptr;
    for (int again = 0; again < 2; ++again) {
      if (devices.mapPanelStatusBlock(true, &panelKey, &panel) == 0) Fail("map panel slot");
      if (!devices.mapStatusBlock(true, &clientKey, &client)) Fail("map client slot");
    }
    if (!devices.mapSharedBuffer(&first, 4096, kKey) || !devices.mapSharedBuffer(&second, 8192, kKey + 1)) {
      Fail("map shared buffers");
    }
    devices.mapPanelStatusBlock(false, &panelKey, &panel);
    devices.mapStatusBlock(false, &clientKey, &client);
    if (!devices.mapSharedBuffer(nullptr, 0, kKey)) Fail("release shared buffers");
  }
  Say("churned %ld mappings %zu", rounds, kernel->mappings());
  return 0;
}

int SetVolume(int32_t steps) {
  DeviceList devices;
  OpenDevice(devices);
  MixerSettings settings{};
  if (!devices.getMixerSettings(&settings)) Fail("get settings");
  settings.unit14Volume[0] = settings.unit14Volume[1] = steps;
  devices.setMixerSettings(settings);
  Say("volume %d", steps);
  return 0;
}

int GetVolume() {
  DeviceList devices;
  OpenDevice(devices);
  MixerSettings settings{};
  if (!devices.getMixerSettings(&settings)) Fail("get settings");
  Say("volume %d %d", settings.unit14Volume[0], settings.unit14Volume[1]);
  return 0;
}

// Speaks the wire protocol by hand to do what no well-behaved client does: asks the driver to map
// the status block into it, takes the kernel's callback (the driver holds its control lock
// meanwhile), and then never answers it ("never-answer") or stops itself by signal
// ("stop-in-callback"). Resumed, it answers late and reports what it got: "error" when its
// request failed or its connection ended, "answered" otherwise.
int HoldACallback(const std::string& socketPath, bool stopItself) {
  const int socket = connectSeqPacket(socketPath);
  if (socket < 0) Fail("connect");
  PacketReceiver receiver;
  wire::Message message;
  const auto next = [&] {
    return receiver.receive(socket) && receiver.parse(wire::Sender::Server, &message) == wire::Verdict::Valid;
  };
  const wire::HelloBody hello{wire::kProtocolVersion, static_cast<uint32_t>(wire::Role::NewProcess), {}};
  if (sendMessage(socket, wire::Operation::Hello, 1, hello) != 0 || !next()) Fail("hello");
  const wire::ListInterfacesBody list{GUID_PELLOX_USBAUDIO_INTERFACE};
  if (sendMessage(socket, wire::Operation::ListInterfaces, 2, list) != 0 || !next() ||
      message.header.payloadLength == 0) {
    Fail("no device");
  }
  const std::string path(reinterpret_cast<const char*>(message.payload));
  if (sendMessage(socket, wire::Operation::OpenInterface, 3, nullptr, 0, path.data(), path.size()) != 0 || !next() ||
      message.bodyAs<wire::AnswerBody>().status != STATUS_SUCCESS) {
    Fail("open");
  }
  const uint64_t file = message.bodyAs<wire::AnswerBody>().value;
  ControlBlock map = newCommandBlock(GROUP_PANEL, panel_command::MapStatusBlock);
  map.mapRequest = 1;
  const wire::DeviceControlBody control{file, IOCTL_USBAUDIO_COMMAND, sizeof map};
  if (sendMessage(socket, wire::Operation::DeviceControl, 4, control, &map, sizeof map) != 0 || !next() ||
      message.operation() == wire::Operation::Answer) {
    Fail("no callback");
  }
  const uint32_t callback = message.header.id;
  Say("holding");
  if (stopItself) {
    raise(SIGSTOP);
  } else {
    pollfd ended{socket, POLLIN, 0};
    poll(&ended, 1, 30000);
  }
  sendMessage(socket, wire::Operation::CallbackAnswer, callback, wire::AnswerBody{STATUS_SUCCESS, 0, 0});
  const bool answered = next() && message.operation() == wire::Operation::Answer &&
                        message.bodyAs<wire::AnswerBody>().status == STATUS_SUCCESS;
  Say(answered ? "answered" : "error");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <runtime folder> <mode> [argument]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  if (mode == "never-answer" || mode == "stop-in-callback") {
    return HoldACallback(std::string(argv[1]) + "/kernel.sock", mode == "stop-in-callback");
  }
  std::shared_ptr<SocketTransport> transport;
  const NTSTATUS connected = SocketTransport::connect(std::string(argv[1]) + "/kernel.sock", &transport);
  if (!NT_SUCCESS(connected)) {
    Say("refused %08X", static_cast<unsigned>(connected));
    return 1;
  }
  installKernelTransport(transport);
  kernel = transport.get();
  const long argument = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
  int code = 2;
  if (mode == "meters") code = Meters(static_cast<uint32_t>(argument));
  if (mode == "buffer") code = SetBuffer(static_cast<uint32_t>(argument));
  if (mode == "set-rate") code = SetRate(static_cast<uint32_t>(argument));
  if (mode == "hold") code = Hold();
  if (mode == "spin") code = Spin();
  if (mode == "stream") code = Stream();
  if (mode == "set-volume") code = SetVolume(static_cast<int32_t>(argument));
  if (mode == "get-volume") code = GetVolume();
  if (mode == "watch-panel") code = WatchPanel();
  if (mode == "churn") code = Churn(argument);
  installKernelTransport(nullptr);
  return code;
}
