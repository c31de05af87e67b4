#pragma once
// The identifiers a bus reports for a device, and the checks they pass before the Plug and Play
// manager builds anything on them. Identifiers are wide strings of printable ASCII other than
// space and ',' (an instance ID also without '\'), at most 200 characters each and 1024 per list;
// they are compared without regard to letter case.
//
// The instance path names a device node across plugs (registry keys hang on it):
//   <device ID>\<instance ID>                 for a device whose instance ID is unique machine-wide
//   <device ID>\<parent prefix>&<instance ID> for a child whose ID is only unique on its bus,
//                                             the prefix (8 hex digits) derived from the parent's path
// in upper case, e.g. "TALVOR\PELLOX_01\1F2E3D4C&0001".

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/basetypes.h"

struct KiDeviceIds {
  std::u16string deviceId;                   // e.g. u"USB\\VID_1234&PID_5678"
  std::vector<std::u16string> hardwareIds;   // most specific first
  std::vector<std::u16string> compatibleIds; // tried after every hardware ID
  std::u16string instanceId;                 // unique among the devices of its parent, e.g. u"0001"
};

constexpr size_t kMaxDeviceIdCharacters = 200;
constexpr size_t kMaxInstancePathLength = 200;  // a longer path makes no node
constexpr size_t kMaxIdListCharacters = 1024;  // every ID of a list with its terminator, plus the last

// Any level. Whether `id` may be a device, hardware or compatible ID.
bool KiIsValidDeviceId(std::u16string_view id);
// Any level. Whether `id` may be an instance ID.
bool KiIsValidInstanceId(std::u16string_view id);
// Any level. Whether every identifier of `ids` is valid and each list fits.
bool KiAreValidDeviceIds(const KiDeviceIds& ids);

// Any level. Reads one zero-terminated identifier a driver returned, looking at no more than
// kMaxDeviceIdCharacters + 1 characters. False when no terminator comes by then.
bool KiReadIdText(const WCHAR* text, std::u16string* id);
// Any level. Reads a list of zero-terminated identifiers ended by an empty one (the double
// terminator), looking at no more than kMaxIdListCharacters characters. False when the list
// does not end by then.
bool KiReadIdList(const WCHAR* text, std::vector<std::u16string>* ids);

// Any level. Letter case ignored (identifiers are ASCII).
bool KiIdsEqual(std::u16string_view a, std::u16string_view b);

// Any level. The instance path of a device; `parentInstancePath` is empty for a device whose
// instance ID is unique machine-wide.
std::u16string KiComposeInstancePath(std::u16string_view deviceId, std::u16string_view instanceId,
                                     std::u16string_view parentInstancePath);

// Any level. Identifiers as narrow text for traces (they are ASCII).
std::string KiNarrowId(std::u16string_view id);
