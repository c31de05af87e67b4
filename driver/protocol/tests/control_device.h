#pragma once
// Test fixture: a function device whose driver's device-control entry is the real dispatcher,
// with a started audio object on the state's recording ports, and a client process in whose
// context the test sends its requests as real IRPs (IoBuildDeviceIoControlRequest, IoCallDriver).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/pnp/audio_object.h"
#include "driver/pnp/fdo_extension.h"
#include "driver/protocol/control_dispatch.h"
#include "driver/state/tests/recording_ports.h"
#include "formats/control_block.h"
#include "platform/kernel/io.h"
#include "platform/kernel/local_process.h"
#include "platform/kernel/tests/guarded_memory.h"
#include "platform/kernel/tests/pool_checked_test.h"

struct ControlReply {
  NTSTATUS status;
  ULONG_PTR bytes;
  ControlBlock block;  // as the caller's buffer holds it afterwards
};

// A control block as a client fills it: everything zero but the group and command.
inline ControlBlock CommandBlock(uint32_t group, uint32_t command) {
  ControlBlock block;
  std::memset(&block, 0, sizeof block);
  block.group = group;
  block.command = command;
  return block;
}

// Memory of the client; the payload is where block slots point.
using GuardedBuffer = GuardedMemory;

class ControlDeviceTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    ASSERT_EQ(KiCreateDriverObject(u"PelloxControlTest", &driver), STATUS_SUCCESS);
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    ASSERT_EQ(IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, 0,
                             &device),
              STATUS_SUCCESS);
    InitializeFdoExtension(extension(), device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    audio = std::make_unique<AudioObject>(ports.ports());
    ports.state = &audio->state;
    ASSERT_EQ(audio->state.Start(MixerSettings::defaults()), STATUS_SUCCESS);
    extension().audio = audio.get();
    StorePnpState(extension(), PnpState::Started);
    ports.forget();
    markEndOfSetUp();
  }

  void TearDown() override {
    {
      ControlLockScope locked(extension());
      extension().audio = nullptr;
    }
    ports.streaming = false;
    audio.reset();
    IoDeleteDevice(device);
    KiDeleteDriverObject(driver);
    PoolCheckedTest::TearDown();
  }

  FdoExtension& extension() { return FdoExtensionOf(device); }
  DeviceState& state() { return audio->state; }
  ClientBuffers& buffers() { return audio->buffers; }
  MixerSettings settings() { return state().settings().Load(); }

  // One request from the client, through the I/O manager, in the client's context.
  ControlReply Send(const ControlBlock& block, ULONG code = IOCTL_USBAUDIO_COMMAND, ULONG inputBytes = 128,
                    ULONG outputBytes = 128) {
    return SendAs(client, nullptr, block, code, inputBytes, outputBytes);
  }

  // One request from `process` on `file` (a file object of the test's own; null: none).
  ControlReply SendAs(std::shared_ptr<LocalProcess> process, PFILE_OBJECT file, const ControlBlock& block,
                      ULONG code = IOCTL_USBAUDIO_COMMAND, ULONG inputBytes = 128, ULONG outputBytes = 128) {
    CurrentProcessScope inClient{std::move(process)};
    ControlReply reply{STATUS_PENDING, 0, block};
    ControlBlock input = block;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, 0);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, &input, inputBytes, &reply.block, outputBytes, 0, &done,
                                             &ioStatus);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) return reply;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    const NTSTATUS returned = IoCallDriver(device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
    EXPECT_EQ(returned, ioStatus.Status);
    reply.status = ioStatus.Status;
    reply.bytes = ioStatus.Information;
    return reply;
  }

  // Asks for a shared buffer of `bytes` under `key`; the address lands in `target`.
  ControlReply MapShared(uint32_t bytes, uint32_t key, GuardedBuffer& target) {
    ControlBlock block = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::MapSharedBuffer);
    block.bufferBytes = bytes;
    block.bufferKey = key;
    block.resultAddressPtr = target.address();
    return Send(block);
  }

  ControlReply StartStopClientChannels(uint32_t mask, bool start) {
    ControlBlock block = CommandBlock(GROUP_STREAM_CLIENT, stream_client_command::StartStopClientChannels);
    block.channelMask = mask;
    block.startFlag = start ? 1 : 0;
    return Send(block);
  }

  // How often the event behind `handle` was set since it was last looked at.
  uint64_t SetsOf(HANDLE handle) {
    uint64_t count = 0;
    if (read(client->handles().lookup(handle)->fd, &count, sizeof count) != sizeof count) return 0;
    return count;
  }

  RecordingPorts ports;
  std::unique_ptr<AudioObject> audio;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
  std::shared_ptr<LocalProcess> client = std::make_shared<LocalProcess>();
};
