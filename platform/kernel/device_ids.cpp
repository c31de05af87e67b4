/*
 * Validates, reads, compares and composes bus identifiers held as wide ASCII strings. Comparison,
 * hashing and path composition all upper-case letters first, so letter case never tells two
 * identifiers apart. The readers cap how far they look into a driver's buffer, and the list check
 * counts characters the same way the list reader does.
 */
#include "platform/kernel/device_ids.h"

#include <cstdio>

namespace {

// Accepts only printable ASCII from '!' to '~', except ','. Space and control characters fail.
bool isIdCharacter(char16_t c) { return c > u' ' && c <= u'~' && c != u','; }

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool isValidList(const std::vector<std::u16string>& ids) {
  // Starts at 1 for the empty string that ends the list, then adds each ID with its terminator.
  // IDs of 3 and 4 characters count 1 + 4 + 5 = 10. An empty list counts 1 and passes.
  size_t characters = 1;
  for (const std::u16string& id : ids) {
    if (!KiIsValidDeviceId(id)) return false;
    characters += id.size() + 1;
  }
  return characters <= kMaxIdListCharacters;
}

// FNV-1a: the same parent path gives the same prefix in every run, so a child's path (and what the
// registry keeps under it) survives a restart.
uint32_t hashOf(std::u16string_view text) {
  uint32_t hash = 2166136261u;
  for (char16_t c : text) {
    // Upper-casing before mixing makes parent paths that differ only in case give the same prefix.
    hash ^= static_cast<uint32_t>(upper(c));
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

bool KiIsValidDeviceId(std::u16string_view id) {
  if (id.empty() || id.size() > kMaxDeviceIdCharacters) return false;
  for (char16_t c : id) {
    if (!isIdCharacter(c)) return false;
  }
  return true;
}

bool KiIsValidInstanceId(std::u16string_view id) {
  return KiIsValidDeviceId(id) && id.find(u'\\') == std::u16string_view::npos;
}

bool KiAreValidDeviceIds(const KiDeviceIds& ids) {
  return KiIsValidDeviceId(ids.deviceId) && KiIsValidInstanceId(ids.instanceId) && isValidList(ids.hardwareIds) &&
         isValidList(ids.compatibleIds);
}

bool KiReadIdText(const WCHAR* text, std::u16string* id) {
  id->clear();
  // Looks at indices 0 to 200, so a 200-character ID whose terminator sits at index 200 is read. A
  // character at that index instead returns false and leaves the partial text in `id`.
  for (size_t i = 0; i <= kMaxDeviceIdCharacters; ++i) {
    if (text[i] == 0) return true;
    *id += text[i];
  }
  return false;
}

bool KiReadIdList(const WCHAR* text, std::vector<std::u16string>* ids) {
  ids->clear();
  std::u16string current;
  for (size_t i = 0; i < kMaxIdListCharacters; ++i) {
    if (text[i] != 0) {
      current += text[i];
      continue;
    }
    // An empty string is the list's terminator, so a zero at index 0 gives an empty list and
    // success.
    if (current.empty()) return true;
    ids->push_back(std::move(current));
    current.clear();
  }
  return false;
}

bool KiIdsEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

std::u16string KiComposeInstancePath(std::u16string_view deviceId, std::u16string_view instanceId,
                                     std::u16string_view parentInstancePath) {
  std::u16string path(deviceId);
  path += u'\\';
  if (!parentInstancePath.empty()) {
    char prefix[16];
    // Prints eight upper-case hex digits and '&'; a hash of 0x00ABCDEF gives "00ABCDEF&". The 16
    // bytes hold those 9 characters and the terminator.
    std::snprintf(prefix, sizeof prefix, "%08X&", hashOf(parentInstancePath));
    for (const char* c = prefix; *c != 0; ++c) path += static_cast<char16_t>(*c);
  }
  path += instanceId;
  // Upper-cases the whole path, device and instance ID included, so the path does not depend on
  // the case the bus reported.
  for (char16_t& c : path) c = upper(c);
  return path;
}

std::string KiNarrowId(std::u16string_view id) {
  std::string narrow;
  // Any character outside ASCII becomes '?'.
  for (char16_t c : id) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}
