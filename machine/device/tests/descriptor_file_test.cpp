// Descriptor files as a user writes them: hex text in the usual spellings, or raw bytes.

#include "machine/device/descriptor_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "machine/device/descriptor_set.h"

namespace {

struct HexCase {
  const char* name;
  const char* text;
  // The error field is a prefix: the reported message must begin with it.
  std::vector<uint8_t> bytes;  // empty: refused
  const char* error = "";
};

TEST(DescriptorFile, HexTextInTheUsualSpellings) {
  const HexCase cases[] = {
      {.name = "spaced", .text = "09 02 64 00", .bytes = {0x09, 0x02, 0x64, 0x00}},
      {.name = "prefixed_commas_comments",
       .text = "# configuration\n0x09, 0x02,0XfF # total\n\t0a\n",
       .bytes = {0x09, 0x02, 0xFF, 0x0A}},
      {.name = "odd_digit", .text = "09 2 64", .bytes = {}, .error = "line 1 of the descriptor file is not hex bytes"},
      {.name = "run_together", .text = "09\n0264", .bytes = {}, .error = "line 2 of the descriptor file is not hex bytes"},
      {.name = "not_hex", .text = "09 zz", .bytes = {}, .error = "line 1 of the descriptor file is not hex bytes"},
      {.name = "only_comments", .text = "# nothing\n", .bytes = {}, .error = "the descriptor file holds no bytes"},
  };
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Pre-filled so that a refused file can be seen to leave the output untouched.
    std::vector<uint8_t> bytes = {0xEE};
    std::string error;
    const bool parsed = parseDescriptorHex(c.text, &bytes, &error);
    EXPECT_EQ(parsed, !c.bytes.empty());
    if (parsed) {
      EXPECT_EQ(bytes, c.bytes);
    } else {
      EXPECT_EQ(bytes, std::vector<uint8_t>{0xEE}) << "a refused file changes nothing";
      // rfind from position 0 returns 0 only when the error begins with the expected text,
      // allowing more detail after it.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
}

TEST(DescriptorFile, BinaryAndHexFilesGiveTheSameSet) {
  const std::vector<uint8_t> ours = buildDescriptorSet().configuration;
  // Named with the process id, so parallel runs do not share files.
  const auto folder = std::filesystem::temp_directory_path() / ("pellox-descriptors-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "set.bin", std::ios::binary).write(reinterpret_cast<const char*>(ours.data()), static_cast<std::streamsize>(ours.size()));
  std::ofstream(folder / "set.hex") << descriptorHex(ours) << "\n";

  for (const char* name : {"set.bin", "set.hex"}) {
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(readDescriptorFile((folder / name).string(), &bytes, &error)) << error;
    EXPECT_EQ(bytes, ours) << name;
  }
  // 70000 bytes exceeds 65535, the most a 16-bit total length can describe.
  std::ofstream(folder / "long.bin", std::ios::binary) << std::string(70000, '\x01');
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(readDescriptorFile((folder / "long.bin").string(), &bytes, &error));
  EXPECT_EQ(error, "the descriptor file holds 70000 bytes; a configuration set has at most 65535");
  // A file that does not exist fails too; its error text is not checked.
  EXPECT_FALSE(readDescriptorFile((folder / "missing.bin").string(), &bytes, &error));
  std::filesystem::remove_all(folder);
}

}  // namespace
