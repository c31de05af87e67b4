/*
 * Opens the driver's interface in a fresh KernelSession and asks for the mixer settings. When it
 * can, it maps the status block, copies the peaks and counters, and unmaps it again. Each command
 * travels as one ControlBlock in a device I/O control, zeroed by Command before its group and
 * command are set.
 */
#include "machine/host/driver_figures.h"

#include <cstring>
#include <memory>

#include "formats/control_block.h"
#include "formats/interface_ids.h"
#include "formats/mixer_settings.h"
#include "formats/status_block.h"
#include "platform/ipc/kernel_session.h"
#include "platform/kernel/local_process.h"

namespace {

ControlBlock Command(uint32_t group, uint32_t command) {
  ControlBlock block;
  // Every field the caller does not set is zero, so the unmap request below differs from the map
  // request only in leaving mapRequest at 0.
  std::memset(&block, 0, sizeof block);
  block.group = group;
  block.command = command;
  return block;
}

bool Send(KernelSession& session, KernelFileId file, ControlBlock& block) {
  uint32_t returned = 0;
  // The block is both input and output; a short answer counts as failure.
  return NT_SUCCESS(session.deviceIoControl(file, IOCTL_USBAUDIO_COMMAND, &block, sizeof block, &block, sizeof block,
                                            &returned)) &&
         returned == sizeof block;
}

template <typename T>
T Whole(const T& value) {
  // A relaxed atomic load reads each field in one piece while the driver updates it, with no
  // ordering between fields.
  return __atomic_load_n(&value, __ATOMIC_RELAXED);
}

}  // namespace

bool ReadDriverFigures(DriverFigures* figures) {
  KernelSession session(std::make_shared<LocalProcess>());
  std::vector<std::string> paths;
  KernelFileId file = 0;
  if (!NT_SUCCESS(session.listInterfaces(GUID_PELLOX_USBAUDIO_INTERFACE, &paths)) || paths.empty() ||
      !NT_SUCCESS(session.openInterface(paths.back(), &file))) {
    return false;
  }
  MixerSettings settings{};
  ControlBlock get = Command(GROUP_PANEL, panel_command::GetMixerSettings);
  // The driver fills settings through this address.
  get.userPointer = reinterpret_cast<uintptr_t>(&settings);
  if (!Send(session, file, get)) return false;
  *figures = DriverFigures{};
  figures->rate = static_cast<uint32_t>(settings.sampleRate);
  figures->bufferFrames = static_cast<uint32_t>(settings.bufferFrames);
  figures->playbackTransfers = static_cast<uint32_t>(settings.playbackTransfers);

  ControlBlock map = Command(GROUP_PANEL, panel_command::MapStatusBlock);
  map.mapRequest = 1;
  // Without a mapping, the rate, buffer and transfer figures are still returned, with peaks and
  // counters left at zero.
  if (Send(session, file, map) && map.mappedAddress() != 0) {
    // The driver writes the block while we read: each field whole.
    const auto* block = reinterpret_cast<const StatusBlock*>(map.mappedAddress());
    for (int channel = 0; channel < 2; ++channel) {
      figures->inputPeak[channel] = Whole(block->inputPeak[channel]);
      figures->outputPeak[channel] = Whole(block->outputPeak[channel]);
    }
    figures->resubmitsRefused = Whole(block->resubmitsRefused);
    figures->transfersAbandoned = Whole(block->transfersAbandoned);
    ControlBlock unmap = Command(GROUP_PANEL, panel_command::MapStatusBlock);
    Send(session, file, unmap);
  }
  return true;
}
