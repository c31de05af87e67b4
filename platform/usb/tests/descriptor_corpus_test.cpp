// The committed corpus beside the fuzz target: descriptor sets shaped like real Audio Class 1.0
// devices ("uac1-*") must go all the way through selection; the broken seeds ("malformed-*") must
// be refused at the first check.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/usb/descriptor_walker.h"
#include "platform/usb/interface_collection.h"
#include "platform/usb/usbd_config.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Collects the corpus files whose names start with `prefix`, in directory order, which is
// unspecified; neither test depends on that order.
std::vector<fs::path> corpus(const std::string& prefix) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(PELLOX_USB_CORPUS_DIR))
    if (entry.path().filename().string().starts_with(prefix)) paths.push_back(entry.path());
  return paths;
}

}  // namespace

TEST(DescriptorCorpus, EveryRealWorldShapedSetSelectsItsDefaultInterfaces) {
  const auto sets = corpus("uac1-");
  // Requiring at least five files makes a missing or renamed corpus fail instead of passing with
  // nothing checked.
  ASSERT_GE(sets.size(), 5u);
  // The leak report at the end is compared against this snapshot, so each set's URB must be freed
  // under the tag it was allocated with before the loop moves on.
  const auto before = pool_hooks::snapshot();
  for (const fs::path& path : sets) {
    SCOPED_TRACE(path.filename().string());
    std::vector<uint8_t> bytes = readFile(path);
    ASSERT_EQ(validateConfigurationDescriptor(bytes.data(), bytes.size()), STATUS_SUCCESS);
    auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes.data());

    // The list is sized beyond anything a one-byte bNumInterfaces can claim, plus one entry to end
    // it.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list(257);
    size_t count = 0;
    ASSERT_EQ(collectDefaultInterfaces(config, list.data(), list.size(), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, config->bNumInterfaces);
    URB* urb = USBD_CreateConfigurationRequestEx(config, list.data());
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(fillConfigurationInterfaces(urb), STATUS_SUCCESS);

    const USBD_PIPE_INFORMATION* pipes[30];
    size_t pipeCount = 0;
    for (size_t i = 0; i < count; ++i) {
      // Going by its use, appendPipes adds this interface's pipes from index pipeCount, with room
      // for 30 in all, and returns the new count.
      pipeCount = appendPipes(list[i].Interface, pipes, pipeCount, 30);
      EXPECT_EQ(list[i].Interface->NumberOfPipes, list[i].InterfaceDescriptor->bNumEndpoints);
    }
    // Endpoint number zero is the control pipe, so no interface pipe may carry it.
    for (size_t p = 0; p < pipeCount; ++p) EXPECT_NE(pipes[p]->EndpointAddress & 0x0F, 0);
    ExFreePoolWithTag(urb, USBD_POOL_TAG);
  }
  EXPECT_EQ(pool_hooks::leakReport(before), "");
}

TEST(DescriptorCorpus, EveryMalformedSeedIsRefused) {
  const auto seeds = corpus("malformed-");
  ASSERT_GE(seeds.size(), 5u);
  for (const fs::path& path : seeds) {
    std::vector<uint8_t> bytes = readFile(path);
    // Only STATUS_DEVICE_DATA_ERROR counts here: a seed that passed validation, or failed with
    // another status, is reported under its file name.
    EXPECT_EQ(validateConfigurationDescriptor(bytes.data(), bytes.size()), STATUS_DEVICE_DATA_ERROR)
        << path.filename().string();
  }
}
