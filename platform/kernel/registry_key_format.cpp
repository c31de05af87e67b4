/*
 * Turns a key's values into the bytes of a key file and back. Encoding writes the header, each
 * value in order, and finally a checksum over everything before it. Decoding trusts nothing until
 * it is checked, in this order: the size bounds, the magic, the checksum, then the version. Only
 * then does it walk the values with a bounds-checked Reader, rejecting limits broken, names
 * repeated (ignoring ASCII case) or bytes left over. find, set and the duplicate check share
 * ValueNamesEqual, so a decoded key never holds two values that find would confuse.
 */
#include "platform/kernel/registry_key_format.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t kMagic[4] = {'P', 'X', 'R', 'K'};
// Magic, version and value count, four bytes each; a value header is likewise type, name length
// and data length.
constexpr size_t kHeaderBytes = 12;
constexpr size_t kValueHeaderBytes = 12;
constexpr size_t kChecksumBytes = 4;

// One entry per byte value, each shifted through eight bit steps at compile time, so the checksum
// loop below consumes a whole byte per table lookup.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

}  // namespace

uint32_t KeyFileChecksum(std::span<const uint8_t> bytes) {
  static constexpr std::array<uint32_t, 256> kTable = MakeCrcTable();
  uint32_t crc = 0xFFFFFFFFu;
  // The low byte of the running value mixed with the input picks the entry; starting from all ones
  // and inverting at the end makes leading zero bytes still change the result.
  for (uint8_t byte : bytes) crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

namespace {

// Only a to z fold; every other character, accented letters included, must match exactly.
WCHAR AsciiUpper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  // Least significant byte first: 0x01020304 goes out as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Reads forward through the file; every read checks the bytes are there.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Each read checks `remaining` first, so `at_` never passes the span's end and `remaining`
  // cannot wrap.
  bool u32(uint32_t* value) {
    if (remaining() < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) *value |= static_cast<uint32_t>(bytes_[at_ + i]) << (8 * i);
    at_ += 4;
    return true;
  }
  bool take(size_t count, std::span<const uint8_t>* taken) {
    if (remaining() < count) return false;
    *taken = bytes_.subspan(at_, count);
    at_ += count;
    return true;
  }
  size_t remaining() const { return bytes_.size() - at_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

KeyFileDecode DecodeValues(std::span<const uint8_t> body, KeyContents* contents) {
  // Skips the magic and the version; `body` already excludes the checksum and is at least 12
  // bytes, so the count read fails only on a malformed layout.
  Reader reader(body.subspan(sizeof kMagic + 4));
  uint32_t count = 0;
  if (!reader.u32(&count)) return KeyFileDecode::Corrupt;
  // Each value needs at least its header, so a damaged count cannot make us reserve much.
  if (count > reader.remaining() / kValueHeaderBytes) return KeyFileDecode::Corrupt;

  KeyContents decoded;
  decoded.values.reserve(count);
  for (uint32_t index = 0; index < count; ++index) {
    uint32_t type = 0;
    uint32_t nameBytes = 0;
    uint32_t dataBytes = 0;
    if (!reader.u32(&type) || !reader.u32(&nameBytes) || !reader.u32(&dataBytes)) return KeyFileDecode::Corrupt;
    // An odd byte count cannot be UTF-16, and 32768 name bytes make 16384 characters, one over the
    // cap, so the file is Corrupt.
    if (nameBytes % 2 != 0 || nameBytes / 2 > kMaxValueNameCharacters || dataBytes > kMaxValueDataBytes) {
      return KeyFileDecode::Corrupt;
    }
    std::span<const uint8_t> name;
    std::span<const uint8_t> data;
    if (!reader.take(nameBytes, &name) || !reader.take(dataBytes, &data)) return KeyFileDecode::Corrupt;

    RegistryValue value{std::u16string(nameBytes / 2, u'\0'), type, std::vector<uint8_t>(data.begin(), data.end())};
    for (size_t c = 0; c < value.name.size(); ++c) {
      // Low byte first, matching the encoder.
      value.name[c] = static_cast<WCHAR>(name[2 * c] | name[2 * c + 1] << 8);
    }
    // A second "Name" after "NAME" would be unreachable through find, so the whole file is
    // rejected; the search is linear per value.
    if (decoded.find(value.name) != nullptr) return KeyFileDecode::Corrupt;
    decoded.values.push_back(std::move(value));
  }
  // Bytes after the last value mean the count and the contents disagree.
  if (reader.remaining() != 0) return KeyFileDecode::Corrupt;
  *contents = std::move(decoded);
  return KeyFileDecode::Decoded;
}

}  // namespace

bool ValueNamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

const RegistryValue* KeyContents::find(std::u16string_view name) const {
  for (const RegistryValue& value : values) {
    if (ValueNamesEqual(value.name, name)) return &value;
  }
  return nullptr;
}

// Linear search by case-insensitive name; a new name goes to the end, so first-written order is
// kept.
void KeyContents::set(RegistryValue value) {
  for (RegistryValue& existing : values) {
    if (ValueNamesEqual(existing.name, value.name)) {
      // The name keeps the spelling it was created with, as in the Windows registry.
      existing.type = value.type;
      existing.data = std::move(value.data);
      return;
    }
  }
  values.push_back(std::move(value));
}

size_t EncodedKeyFileBytes(const KeyContents& contents) {
  // A key with one value named "Ab" holding 3 data bytes takes 12 + 4 + 12 + 4 + 3 = 35 bytes.
  size_t bytes = kHeaderBytes + kChecksumBytes;
  for (const RegistryValue& value : contents.values) {
    bytes += kValueHeaderBytes + value.name.size() * 2 + value.data.size();
  }
  return bytes;
}

std::vector<uint8_t> EncodeKeyFile(const KeyContents& contents) {
  std::vector<uint8_t> out;
  out.reserve(EncodedKeyFileBytes(contents));
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  PutU32(out, kKeyFileVersion);
  PutU32(out, static_cast<uint32_t>(contents.values.size()));
  for (const RegistryValue& value : contents.values) {
    PutU32(out, value.type);
    PutU32(out, static_cast<uint32_t>(value.name.size() * 2));
    PutU32(out, static_cast<uint32_t>(value.data.size()));
    for (WCHAR c : value.name) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.insert(out.end(), value.data.begin(), value.data.end());
  }
  // Computed over `out` before the checksum is appended, so it never covers itself.
  PutU32(out, KeyFileChecksum(out));
  return out;
}

KeyFileDecode DecodeKeyFile(std::span<const uint8_t> bytes, KeyContents* contents) {
  // Sixteen bytes is an empty key: header plus checksum. The upper bound holds the caller's read
  // limit.
  if (bytes.size() < kHeaderBytes + kChecksumBytes || bytes.size() > kMaxKeyFileBytes) return KeyFileDecode::Corrupt;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return KeyFileDecode::Corrupt;

  const std::span<const uint8_t> body = bytes.first(bytes.size() - kChecksumBytes);
  uint32_t stored = 0;
  // The result is ignored because the last four bytes always exist after the size check.
  Reader(bytes.last(kChecksumBytes)).u32(&stored);
  if (stored != KeyFileChecksum(body)) return KeyFileDecode::Corrupt;

  // Only a file that arrived whole may claim a later version; a damaged one is just damaged.
  uint32_t version = 0;
  Reader(body.subspan(sizeof kMagic)).u32(&version);
  if (version > kKeyFileVersion) return KeyFileDecode::NewerVersion;
  // A version below the current one is not decoded; it counts as damage.
  if (version != kKeyFileVersion) return KeyFileDecode::Corrupt;
  return DecodeValues(body, contents);
}
