/*
 * Exercises the socket transport end to end from the client side. A forked process lists and opens
 * the test device and sends requests whose user buffers the kernel reads and writes through
 * callbacks. It also maps a shared block, has an event set and closes the file. Other tests go
 * through the Win32 calls after installing the transport, subscribe to interface broadcasts, run
 * requests from several threads of the test process, and check the statuses returned when no
 * server is there. control wraps deviceIoControl with defaults, and eventSignalled polls the
 * descriptor the handle table holds for an event.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>

#include "platform/ipc/tests/socket_test_support.h"
#include "platform/win32/config_manager.h"
#include "platform/win32/events.h"
#include "platform/win32/files.h"

namespace {

using namespace callback_device;

// An unknown handle is false at once. Otherwise the entry's descriptor is polled for up to 5
// seconds.
bool eventSignalled(UserHandleTable& handles, HANDLE event) {
  const auto entry = handles.lookup(event);
  if (!entry) return false;
  pollfd waiting{entry->fd, POLLIN, 0};
  return poll(&waiting, 1, 5000) == 1;
}

// Passes a local counter when the caller gives no returned pointer, so deviceIoControl always gets
// a non-null one.
NTSTATUS control(KernelTransport& transport, KernelFileId file, uint32_t code, const void* input, uint32_t inputLength,
                 void* output = nullptr, uint32_t outputLength = 0, uint32_t* returned = nullptr) {
  uint32_t ignored = 0;
  return transport.deviceIoControl(file, code, input, inputLength, output, outputLength,
                                   returned != nullptr ? returned : &ignored);
}

// The whole path of a client process: lists, opens, sends requests whose buffers the kernel
// reads and writes through callbacks, maps kernel pages and sees the kernel's writes, has its
// event set, closes. The driver then saw the whole life of the file.
TEST_F(SocketServerTest, AClientProcessReachesTheDriverAndTheDriverReachesIntoIt) {
  const std::string link = device_->path();
  ClientProcess client([&] {
    std::shared_ptr<SocketTransport> transport;
    CHILD_CHECK(SocketTransport::connect(socketPath_, &transport) == STATUS_SUCCESS);
    // The server identifies this client by the child's own pid.
    CHILD_CHECK(transport->processId() == static_cast<uint32_t>(getpid()));
    std::vector<std::string> paths;
    CHILD_CHECK(transport->listInterfaces(kClass, &paths) == STATUS_SUCCESS);
    CHILD_CHECK(paths == std::vector<std::string>{link});
    KernelFileId file = 0;
    CHILD_CHECK(transport->openInterface(link, &file) == STATUS_SUCCESS);

    uint32_t word = 21;
    uint32_t returned = 0;
    // Input and output share one buffer: 21 goes in and 42 comes back, with 4 bytes returned.
    CHILD_CHECK(control(*transport, file, kDouble, &word, 4, &word, 4, &returned) == STATUS_SUCCESS);
    CHILD_CHECK(word == 42 && returned == 4);

    // Small, and larger than one message: the kernel's copies travel in several callbacks.
    for (size_t bytes : {size_t{5}, size_t{200000}}) {
      std::vector<uint8_t> data(bytes);
      // Fills 1, 2, 3 and so on, wrapping at 256, so the reversed copy can be checked byte by
      // byte.
      std::iota(data.begin(), data.end(), uint8_t{1});
      std::vector<uint8_t> expected(data.rbegin(), data.rend());
      const UserRange range{reinterpret_cast<uint64_t>(data.data()), bytes};
      CHILD_CHECK(control(*transport, file, kReverseUserBuffer, &range, sizeof range) == STATUS_SUCCESS);
      CHILD_CHECK(data == expected);
    }
    // Readable to its end but not writable there: the reversed bytes must not land halfway.
    auto* pages = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHILD_CHECK(pages != MAP_FAILED);
    // Bytes 4000 to 4095 hold 1 to 96, which is the part of the range on the writable page.
    std::iota(pages + 4000, pages + 4096, uint8_t{1});
    CHILD_CHECK(mprotect(pages + 4096, 4096, PROT_READ) == 0);
    // 200 bytes from offset 4000 put 96 bytes on the first page and 104 on the read-only second.
    const UserRange straddling{reinterpret_cast<uint64_t>(pages + 4000), 200};
    CHILD_CHECK(control(*transport, file, kReverseUserBuffer, &straddling, sizeof straddling) == STATUS_ACCESS_VIOLATION);
    // The writable part keeps its original bytes, so the failed request wrote none of its result.
    for (int i = 0; i < 96; ++i) CHILD_CHECK(pages[4000 + i] == i + 1);
    munmap(pages, 8192);
    const UserRange unmapped{8, 16};
    CHILD_CHECK(control(*transport, file, kReverseUserBuffer, &unmapped, sizeof unmapped) == STATUS_ACCESS_VIOLATION);
    // Here the input pointer itself is bad, and the transport reports it with the same status.
    CHILD_CHECK(control(*transport, file, kDouble, reinterpret_cast<void*>(8), 4) == STATUS_ACCESS_VIOLATION);

    uint32_t first = 0x1234;
    uint64_t address = 0;
    // Maps a block that starts with 0x1234 and receives its address in the child. mappings() must
    // then count one.
    CHILD_CHECK(control(*transport, file, kMapBlock, &first, 4, &address, 8) == STATUS_SUCCESS);
    CHILD_CHECK(address != 0 && transport->mappings() == 1);
    // volatile makes each read go to memory, so it sees the kernel's later poke.
    const auto* shared = reinterpret_cast<const volatile uint32_t*>(address);
    CHILD_CHECK(*shared == 0x1234);
    uint32_t second = 0xBEEF;
    // The kernel writes through its side of the mapping, and the child sees the write with no
    // copy.
    CHILD_CHECK(control(*transport, file, kPokeBlock, &second, 4) == STATUS_SUCCESS);
    CHILD_CHECK(*shared == 0xBEEF);
    CHILD_CHECK(control(*transport, file, kUnmapBlock, nullptr, 0) == STATUS_SUCCESS);
    CHILD_CHECK(transport->mappings() == 0);

    // The event lives in the transport's own handle table, and its handle value is what the driver
    // is given.
    HANDLE event = transport->handles().createEvent(false, false);
    CHILD_CHECK(control(*transport, file, kSetEvent, &event, sizeof event) == STATUS_SUCCESS);
    CHILD_CHECK(eventSignalled(transport->handles(), event));
    HANDLE stale = reinterpret_cast<HANDLE>(uintptr_t{0x7770});
    // A handle value the table never gave out is refused.
    CHILD_CHECK(control(*transport, file, kSetEvent, &stale, sizeof stale) == STATUS_INVALID_HANDLE);

    CHILD_CHECK(transport->close(file) == STATUS_SUCCESS);
    // A second close of the same file is refused.
    CHILD_CHECK(transport->close(file) == STATUS_INVALID_HANDLE);
    return 0;
  });
  EXPECT_EQ(client.wait(), 0);
  EXPECT_TRUE(awaitNoProcesses());
  // The driver's record starts with create and ends with cleanup then close.
  const std::vector<UCHAR> majors = device_->majors();
  ASSERT_GE(majors.size(), 2u);
  EXPECT_EQ(majors.front(), IRP_MJ_CREATE);
  EXPECT_EQ(std::vector<UCHAR>(majors.end() - 2, majors.end()), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_FALSE(device_->blockMapped());
}

// A program installs the socket transport once and then uses nothing but Win32 calls.
TEST_F(SocketServerTest, AProgramOnTheSocketTransportUsesTheWin32Calls) {
  ClientProcess program([&] {
    std::shared_ptr<SocketTransport> transport;
    CHILD_CHECK(SocketTransport::connect(socketPath_, &transport) == STATUS_SUCCESS);
    // From here on the Win32 calls below go through this transport, until it is removed at the
    // end.
    installKernelTransport(transport);
    GUID interfaceClass = kClass;
    ULONG length = 0;
    // Asks for the list size first, then reads the list into a buffer of that length. Its first
    // string is the device path.
    CHILD_CHECK(CM_Get_Device_Interface_List_Size_ExA(&length, &interfaceClass, nullptr,
                                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr) == CR_SUCCESS);
    std::vector<char> list(length);
    CHILD_CHECK(CM_Get_Device_Interface_List_ExA(&interfaceClass, nullptr, list.data(), length,
                                                 CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr) == CR_SUCCESS);
    HANDLE device = CreateFileA(list.data(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CHILD_CHECK(device != INVALID_HANDLE_VALUE);
    uint32_t word = 50;
    DWORD returned = 0;
    CHILD_CHECK(DeviceIoControl(device, kDouble, &word, 4, &word, 4, &returned, nullptr) && word == 100);
    HANDLE event = CreateEventA(nullptr, false, false, nullptr);
    CHILD_CHECK(DeviceIoControl(device, kSetEvent, &event, sizeof event, nullptr, 0, &returned, nullptr));
    // The driver set the event, so the wait succeeds within its 5 seconds.
    CHILD_CHECK(WaitForSingleObject(event, 5000) == WAIT_OBJECT_0);
    CHILD_CHECK(CloseHandle(event) && CloseHandle(device));
    installKernelTransport(nullptr);
    return 0;
  });
  EXPECT_EQ(program.wait(), 0);
  // Closing the device handle reached the driver as its last major, a close.
  EXPECT_EQ(device_->majors().back(), IRP_MJ_CLOSE);
}

TEST_F(SocketServerTest, BroadcastsReachASubscribedClientInOrder) {
  // A second interface whose arrival and removal the client sees.
  InterfaceDevice later(kClass, false);
  Signal subscribed;
  Signal seen;
  ClientProcess client(
      [&] {
        std::shared_ptr<SocketTransport> transport;
        CHILD_CHECK(SocketTransport::connect(socketPath_, &transport) == STATUS_SUCCESS);
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<DeviceBroadcast> broadcasts;
        // The callback may run on another thread, so the vector is guarded by the mutex and the
        // waiter is woken on each broadcast.
        const DeviceBroadcastSubscription subscription = transport->subscribeBroadcasts([&](const DeviceBroadcast& b) {
          std::lock_guard lock(mutex);
          broadcasts.push_back(b);
          arrived.notify_all();
        });
        CHILD_CHECK(subscription != 0);
        subscribed.raise();
        std::unique_lock lock(mutex);
        // Waits for at least two broadcasts, then requires exactly two: the arrival before the
        // removal, both for the later interface.
        CHILD_CHECK(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return broadcasts.size() >= 2; }));
        CHILD_CHECK(broadcasts.size() == 2);
        CHILD_CHECK(broadcasts[0].kind == DeviceBroadcastKind::InterfaceArrival);
        CHILD_CHECK(broadcasts[1].kind == DeviceBroadcastKind::InterfaceRemoval);
        for (const DeviceBroadcast& broadcast : broadcasts) {
          CHILD_CHECK(broadcast.interfaceClass == kClass && broadcast.symbolicLink == later.path());
        }
        lock.unlock();
        transport->unsubscribeBroadcasts(subscription);
        seen.raise();
        return 0;
      },
      {subscribed.writeEnd(), seen.writeEnd()});
  // The interface is registered only after the client subscribed, so neither broadcast can come
  // too early to be seen.
  ASSERT_TRUE(subscribed.await());
  UNICODE_STRING link{};
  ASSERT_EQ(IoRegisterDeviceInterface(later.stack.device(0), &kClass, nullptr, &link), STATUS_SUCCESS);
  // Enabling and then disabling the interface produces the arrival and then the removal.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, 1), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, 0), STATUS_SUCCESS);
  RtlFreeUnicodeString(&link);
  EXPECT_TRUE(seen.await());
  EXPECT_EQ(client.wait(), 0);
}

// Threads of one program share its files and handles; a request held in the driver does not
// hold up the others.
TEST_F(SocketServerTest, ThreadsOfOneClientRunRequestsSideBySide) {
  // Runs in the test process itself, with no fork.
  std::shared_ptr<SocketTransport> transport = connectHere();
  KernelFileId file = 0;
  ASSERT_EQ(transport->openInterface(device_->path(), &file), STATUS_SUCCESS);
  uint8_t heldBuffer[16] = {};
  const UserRange heldRange{reinterpret_cast<uint64_t>(heldBuffer), sizeof heldBuffer};
  // Stays held in the driver on its own thread until releaseHeld.
  auto held = std::async(std::launch::async,
                         [&] { return control(*transport, file, kHoldThenWrite, &heldRange, sizeof heldRange); });
  device_->awaitHeld();

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The bytes t, i, 7 reversed must read 7, i, t.
        uint8_t data[3] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 7};
        const UserRange range{reinterpret_cast<uint64_t>(data), sizeof data};
        if (control(*transport, file, kReverseUserBuffer, &range, sizeof range) != STATUS_SUCCESS || data[0] != 7 ||
            data[1] != i || data[2] != t) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  device_->releaseHeld();
  EXPECT_EQ(held.get(), STATUS_SUCCESS);
  // After release, the held request completed its write into the last byte of its buffer.
  EXPECT_EQ(heldBuffer[15], 0x5A);
  // All the threads count as one client process.
  EXPECT_EQ(server_->processes(), 1u);
}

TEST_F(SocketServerTest, ClearStatusesWhenTheMachineIsNotThere) {
  std::shared_ptr<SocketTransport> transport;
  // A path with no socket behind it gives STATUS_DEVICE_NOT_CONNECTED and leaves no transport.
  EXPECT_EQ(SocketTransport::connect(folder_ + "/nothing", &transport), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(transport, nullptr);

  transport = connectHere();
  KernelFileId file = 0;
  ASSERT_EQ(transport->openInterface(device_->path(), &file), STATUS_SUCCESS);
  server_->stop();
  EXPECT_EQ(device_->majors().back(), IRP_MJ_CLOSE) << "stopping the server runs its clients down";
  uint32_t word = 1;
  // Requests on the still-open file now fail with the same status as a missing server.
  EXPECT_EQ(control(*transport, file, kDouble, &word, 4, &word, 4), STATUS_DEVICE_NOT_CONNECTED);
  // A subscription that cannot be made returns 0.
  EXPECT_EQ(transport->subscribeBroadcasts([](const DeviceBroadcast&) {}), 0u);
  std::shared_ptr<SocketTransport> late;
  EXPECT_EQ(SocketTransport::connect(socketPath_, &late), STATUS_DEVICE_NOT_CONNECTED) << "nobody would say hello";
}

}  // namespace
