/*
 * Keeps the installed transport in an atomic shared_ptr allocated once and never freed, so install
 * and load work from any thread, even during static destruction.
 */
#include "platform/ipc/kernel_transport.h"

#include <atomic>

namespace {

std::atomic<std::shared_ptr<KernelTransport>>& installed() {
  static auto* transport = new std::atomic<std::shared_ptr<KernelTransport>>;
  return *transport;
}

}  // namespace

std::shared_ptr<KernelTransport> installKernelTransport(std::shared_ptr<KernelTransport> transport) {
  return installed().exchange(std::move(transport));
}

std::shared_ptr<KernelTransport> currentKernelTransport() { return installed().load(); }
