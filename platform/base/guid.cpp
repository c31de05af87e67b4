/*
 * Converts between GUID and its braced 8-4-4-4-12 hexadecimal text. Output is always upper case
 * with braces. Parsing accepts either letter case, with or without braces, checks where the dashes
 * are, and parses each group. Data4's first two bytes come from the fourth group and its last six
 * from the fifth.
 */
#include "platform/base/guiddef.h"

#include <cctype>
#include <cstdio>

std::string guidToString(const GUID& g) {
  // 38 characters of the braced form plus the terminating NUL.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

namespace {

std::optional<uint64_t> parseHex(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Letters are folded to lower case first, so 'F' and 'f' both give 15.
    int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    value = value << 4 | static_cast<uint64_t>(nibble);
  }
  return value;
}

}  // namespace

std::optional<GUID> guidFromString(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  auto d1 = parseHex(text.substr(0, 8));
  auto d2 = parseHex(text.substr(9, 4));
  auto d3 = parseHex(text.substr(14, 4));
  auto d4a = parseHex(text.substr(19, 4));
  auto d4b = parseHex(text.substr(24, 12));
  if (!d1 || !d2 || !d3 || !d4a || !d4b) return std::nullopt;
  GUID g{static_cast<uint32_t>(*d1), static_cast<uint16_t>(*d2), static_cast<uint16_t>(*d3), {}};
  g.Data4[0] = static_cast<uint8_t>(*d4a >> 8);
  g.Data4[1] = static_cast<uint8_t>(*d4a);
  // Top byte first: for F9A1857FB24A, i=0 shifts by 40 to give 0xF9, and i=5 shifts by 0 to give
  // 0x4A.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(*d4b >> (40 - 8 * i));
  return g;
}
