#pragma once
// The bytes of one registry key file: the key's values with their names, types and data. Pure
// encoding and decoding; reading and writing files is registry_key_file.h.
//
// Layout (all numbers little-endian 32-bit):
//   "PXRK"  version (1)  value count
//   per value: type, name bytes, data bytes, the name (UTF-16LE, not terminated), the data
//   CRC-32 (IEEE) of every byte before it
// The checksum and the exact length catch a damaged or cut file; nothing in a file is trusted
// before it has been checked against the bytes that are really there.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/basetypes.h"

constexpr uint32_t kKeyFileVersion = 1;
// Limits of one value and of one key file. Windows caps value names at 16383 characters; the
// data and file limits are ours, far above what a driver stores and low enough that a damaged
// length never makes us allocate much.
constexpr size_t kMaxValueNameCharacters = 16383;
constexpr size_t kMaxValueDataBytes = 1u << 20;
constexpr size_t kMaxKeyFileBytes = 4u << 20;

struct RegistryValue {
  std::u16string name;  // as first written; lookups ignore the case of ASCII letters
  ULONG type;
  std::vector<uint8_t> data;
};

struct KeyContents {
  std::vector<RegistryValue> values;  // in the order they were first written

  // The value named `name` (ASCII letters in either case), or null.
  const RegistryValue* find(std::u16string_view name) const;
  // Replaces the value of that name, keeping its place, or appends a new one.
  void set(RegistryValue value);
};

enum class KeyFileDecode {
  Decoded,
  Corrupt,        // damaged, cut, or not a key file
  NewerVersion,   // a key file of a later format, which this build must not rewrite
};

KeyFileDecode DecodeKeyFile(std::span<const uint8_t> bytes, KeyContents* contents);
std::vector<uint8_t> EncodeKeyFile(const KeyContents& contents);

// The CRC-32 (IEEE) that ends a key file, over every byte before it.
uint32_t KeyFileChecksum(std::span<const uint8_t> bytes);

// Bytes the encoded file of `contents` takes.
size_t EncodedKeyFileBytes(const KeyContents& contents);

bool ValueNamesEqual(std::u16string_view a, std::u16string_view b);
