#pragma once
// GUID as COM and the I/O manager use it: 16 bytes, Data4 in text order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend bool operator==(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

// "{4684029A-FC7A-4889-8BDC-F9A1857FB24A}" (registry form, upper case, braces).
std::string guidToString(const GUID& guid);
// Accepts the registry form with or without braces, any letter case; nullopt on anything else.
std::optional<GUID> guidFromString(std::string_view text);
