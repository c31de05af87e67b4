/*
 * Builds the child device's ID answers as UTF-16 text with their terminating zeros, from fixed
 * vendor and product names and the instance number.
 */
#include "driver/pnp/child_ids.h"

namespace {

constexpr char16_t kVendor[] = u"TALVOR";
constexpr char16_t kProduct[] = u"Pellox";

// Digits come most significant first and are left-padded to at least `digits`: 7 with 2 gives 07,
// and 123 with 2 stays 123.
std::u16string Decimal(ULONG value, size_t digits) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  if (text.size() < digits) text.insert(0, digits - text.size(), u'0');
  return text;
}

// TALVOR\Pellox_01
std::u16string DeviceId(ULONG instance) {
  return std::u16string(kVendor) + u'\\' + kProduct + u'_' + Decimal(instance, 2);
}

}  // namespace

std::u16string ChildIdAnswer(BUS_QUERY_ID_TYPE type, ULONG instance) {
  switch (type) {
    case BusQueryDeviceID: return DeviceId(instance) + u'\0';
    case BusQueryHardwareIDs: return DeviceId(instance) + u'\0' + u'\0';
    case BusQueryInstanceID: return Decimal(instance, 4) + u'\0';
    default: return {};
  }
}
