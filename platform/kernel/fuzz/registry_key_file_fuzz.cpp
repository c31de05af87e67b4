// Registry key files as the machine may find them on disk: damaged, cut short, or forged. The
// first byte chooses whether the rest gets its correct checksum appended, so that the checks
// behind the checksum are reached too. The file is read the way the registry reads it; whatever
// decodes must encode to bytes that decode to the same values.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/registry_key_file.h"
#include "platform/kernel/registry_key_format.h"

namespace {

bool SameValues(const KeyContents& a, const KeyContents& b) {
  if (a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    const RegistryValue& x = a.values[i];
    const RegistryValue& y = b.values[i];
    if (x.name != y.name || x.type != y.type || x.data != y.data) return false;
  }
  return true;
}

// The input as a key file in a private folder of the run (the registry opens no link, so the
// file is a real one), removed when the run ends.
class KeyFile {
 public:
  KeyFile() {
    char folder[] = "/tmp/pellox-key-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) __builtin_trap();
    folder_ = folder;
    path_ = folder_ + "/key";
    file_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file_ < 0) __builtin_trap();
  }
  ~KeyFile() {
    ::close(file_);
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }

  const std::string& holding(const std::vector<uint8_t>& bytes) {
    if (ftruncate(file_, 0) != 0 ||
        pwrite(file_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      __builtin_trap();
    }
    return path_;
  }

 private:
  std::string folder_;
  std::string path_;
  int file_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (data[0] & 1) {
    const uint32_t checksum = KeyFileChecksum(bytes);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(checksum >> shift));
  }

  static KeyFile file;
  KeyContents read;
  const NTSTATUS status = ReadKeyFile(file.holding(bytes), &read);
  KeyContents decoded;
  const KeyFileDecode verdict = DecodeKeyFile(bytes, &decoded);
  if ((verdict == KeyFileDecode::Decoded) != NT_SUCCESS(status)) __builtin_trap();
  if (verdict != KeyFileDecode::Decoded) return 0;
  if (!SameValues(read, decoded)) __builtin_trap();

  const std::vector<uint8_t> encoded = EncodeKeyFile(decoded);
  KeyContents again;
  if (encoded.size() != EncodedKeyFileBytes(decoded)) __builtin_trap();
  if (DecodeKeyFile(encoded, &again) != KeyFileDecode::Decoded || !SameValues(again, decoded)) __builtin_trap();
  for (const RegistryValue& value : decoded.values) {
    if (decoded.find(value.name) == nullptr) __builtin_trap();
  }
  return 0;
}
