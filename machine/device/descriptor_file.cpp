/*
 * Reads a descriptor file as raw bytes or as hex text, and writes bytes back out as hex. Both
 * paths end in the same size check, so an empty set and an oversized set are refused the same way.
 */
#include "machine/device/descriptor_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace {

// A configuration set's total length is a 16-bit field, so it cannot exceed this.
constexpr size_t kMaxSetBytes = 0xFFFF;

bool checkSize(const std::vector<uint8_t>& bytes, std::string* error) {
  if (bytes.empty()) {
    *error = "the descriptor file holds no bytes";
    return false;
  }
  if (bytes.size() > kMaxSetBytes) {
    *error = "the descriptor file holds " + std::to_string(bytes.size()) + " bytes; a configuration set has at most 65535";
    return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower-casing first lets 'A' to 'F' parse like 'a' to 'f'.
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool isText(const std::string& contents) {
  return std::all_of(contents.begin(), contents.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // An empty file passes as text, so it is parsed as hex, yields no bytes and is refused by
    // checkSize.
    return std::isprint(u) || std::isspace(u);
  });
}

}  // namespace

bool parseDescriptorHex(std::string_view text, std::vector<uint8_t>* bytes, std::string* error) {
  std::vector<uint8_t> parsed;
  size_t line = 1;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // The line is counted before white space is skipped, so an error names the line where the bad
    // token starts.
    if (c == '\n') ++line;
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    const int high = i < text.size() ? hexDigit(text[i]) : -1;
    const int low = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
    // A token must be exactly two digits: "123" fails because a digit follows, and "0x9" fails
    // because no low digit is left.
    const bool endsThere = i + 2 >= text.size() || std::isspace(static_cast<unsigned char>(text[i + 2])) ||
                           text[i + 2] == ',' || text[i + 2] == '#';
    if (high < 0 || low < 0 || !endsThere) {
      *error = "line " + std::to_string(line) + " of the descriptor file is not hex bytes (two digits each)";
      return false;
    }
    parsed.push_back(static_cast<uint8_t>(high << 4 | low));
    i += 2;
  }
  if (!checkSize(parsed, error)) return false;
  *bytes = std::move(parsed);
  return true;
}

bool readDescriptorFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  const std::string contents{std::istreambuf_iterator<char>(in), {}};
  if (isText(contents)) return parseDescriptorHex(contents, bytes, error);
  // A binary file is taken byte for byte, without being parsed.
  std::vector<uint8_t> raw(contents.begin(), contents.end());
  if (!checkSize(raw, error)) return false;
  *bytes = std::move(raw);
  return true;
}

std::string descriptorHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (uint8_t byte : bytes) {
    // For {0x09, 0x02} this writes "09 02": one space between bytes and none at the end.
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}
