// A control request over the kernel socket beside a plain Unix-socket echo of the same size, in
// one run: the socket's own cost is the floor, and the transport should stay within twice it.
// Each benchmark reports the median and the 99th percentile of single round trips in
// microseconds (counters median_us and p99_us).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/in_process_transport.h"
#include "platform/ipc/kernel_socket_server.h"
#include "platform/ipc/socket_transport.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/user_memory.h"

namespace {

constexpr GUID kClass = {0xbe4c4b0e, 0x77aa, 0x4b1c, {0x91, 0x02, 0x3e, 0x4d, 0x5f, 0x60, 0x71, 0x82}};
constexpr uint32_t kDouble = CTL_CODE(0x2A, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The block's first 8 bytes are the address of a 312-byte settings-sized buffer the driver reads.
constexpr uint32_t kReadUserBlock = CTL_CODE(0x2A, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr size_t kBlockBytes = 128;
constexpr size_t kUserBufferBytes = 312;
// What a 128-byte control request puts on the wire each way: header, body, block.
constexpr size_t kMessageBytes = sizeof(wire::Header) + sizeof(wire::DeviceControlBody) + kBlockBytes;

NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    auto* block = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    information = location->Parameters.DeviceIoControl.OutputBufferLength;
    if (location->Parameters.DeviceIoControl.IoControlCode == kReadUserBlock) {
      uint64_t address;
      std::memcpy(&address, block, sizeof address);
      uint8_t settings[kUserBufferBytes];
      status = KiCopyFromUser(settings, address, sizeof settings);
      block[8] = settings[0];
    } else {
      block[0] = static_cast<uint8_t>(block[0] * 2);
    }
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The machine side (a driver behind an interface, the server) and one client of it, in this
// process: the client's requests still cross the socket to the server's threads.
class Machine {
 public:
  Machine() {
    KiCreateDriverObject(u"IpcBench", &driver_);
    for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) driver_->MajorFunction[major] = dispatch;
    IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &device_);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    UNICODE_STRING link{};
    IoRegisterDeviceInterface(device_, &kClass, nullptr, &link);
    IoSetDeviceInterfaceState(&link, 1);
    for (size_t i = 0; i < link.Length / sizeof(WCHAR); ++i) path_ += static_cast<char>(link.Buffer[i]);
    RtlFreeUnicodeString(&link);

    char folder[] = "/tmp/pellox-ipc-bench-XXXXXX";
    folder_ = mkdtemp(folder);
    KernelSocketServer::start(folder_ + "/kernel", &server_);
    SocketTransport::connect(folder_ + "/kernel", &transport_);
    transport_->openInterface(path_, &file_);
    local_->openInterface(path_, &localFile_);
  }
  ~Machine() {
    local_.reset();
    transport_.reset();
    server_.reset();
    KiRemoveDeviceInterfaces(device_);
    IoDeleteDevice(device_);
    KiDeleteDriverObject(driver_);
    std::filesystem::remove_all(folder_);
  }

  SocketTransport& transport() { return *transport_; }
  KernelFileId file() const { return file_; }
  InProcessTransport& local() { return *local_; }
  KernelFileId localFile() const { return localFile_; }

 private:
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  std::string path_;
  std::string folder_;
  std::unique_ptr<KernelSocketServer> server_;
  std::shared_ptr<SocketTransport> transport_;
  KernelFileId file_ = 0;
  std::unique_ptr<InProcessTransport> local_ = std::make_unique<InProcessTransport>();
  KernelFileId localFile_ = 0;
};

Machine& machine() {
  static Machine* instance = new Machine;
  return *instance;
}

// Times each round trip on its own and reports the median and the 99th percentile.
template <typename RoundTrip>
void measure(benchmark::State& state, RoundTrip roundTrip) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    roundTrip();
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void UnixSocketEcho(benchmark::State& state) {
  int ends[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends);
  std::thread echo([peer = ends[1]] {
    uint8_t buffer[kMessageBytes];
    for (;;) {
      const ssize_t got = recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0 || send(peer, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) return;
    }
  });
  uint8_t message[kMessageBytes] = {1};
  measure(state, [&] {
    send(ends[0], message, sizeof message, MSG_NOSIGNAL);
    recv(ends[0], message, sizeof message, 0);
  });
  shutdown(ends[0], SHUT_RDWR);
  echo.join();
  close(ends[0]);
  close(ends[1]);
}
BENCHMARK(UnixSocketEcho);

void ControlRequestRoundTrip(benchmark::State& state) {
  Machine& kernel = machine();
  uint8_t block[kBlockBytes] = {1};
  uint32_t returned = 0;
  measure(state, [&] {
    block[0] = 1;
    kernel.transport().deviceIoControl(kernel.file(), kDouble, block, sizeof block, block, sizeof block, &returned);
  });
  if (block[0] != 2 || returned != kBlockBytes) state.SkipWithError("the request did not come back as sent");
}
BENCHMARK(ControlRequestRoundTrip);

// The same request without the socket: what the kernel itself costs (IRP, pool, dispatch).
void ControlRequestInProcess(benchmark::State& state) {
  Machine& kernel = machine();
  uint8_t block[kBlockBytes] = {1};
  uint32_t returned = 0;
  measure(state, [&] {
    block[0] = 1;
    kernel.local().deviceIoControl(kernel.localFile(), kDouble, block, sizeof block, block, sizeof block, &returned);
  });
  if (block[0] != 2 || returned != kBlockBytes) state.SkipWithError("the request did not come back as sent");
}
BENCHMARK(ControlRequestInProcess);

// A request whose driver reads a settings-sized buffer from the caller: one callback more.
void ControlRequestWithOneMemoryCallback(benchmark::State& state) {
  Machine& kernel = machine();
  uint8_t settings[kUserBufferBytes] = {7};
  uint8_t block[kBlockBytes] = {};
  const auto address = reinterpret_cast<uint64_t>(settings);
  std::memcpy(block, &address, sizeof address);
  uint32_t returned = 0;
  NTSTATUS status = STATUS_SUCCESS;
  measure(state, [&] {
    status = kernel.transport().deviceIoControl(kernel.file(), kReadUserBlock, block, sizeof block, block,
                                                sizeof block, &returned);
  });
  if (status != STATUS_SUCCESS || block[8] != 7) state.SkipWithError("the driver did not read the caller's buffer");
}
BENCHMARK(ControlRequestWithOneMemoryCallback);

}  // namespace
