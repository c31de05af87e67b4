/*
 * Checks the device ID helpers: which strings are valid device IDs and instance IDs, reading a
 * list of IDs up to its empty-string terminator and a single ID within a length limit, validating
 * a whole set of IDs, and building upper-case instance paths, which take a prefix derived from the
 * parent when the ID is not unique on its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kernel/device_ids.h"

namespace {

using ::testing::ElementsAre;

TEST(DeviceIdsTest, IdentifiersArePrintableAsciiWithoutSpaceOrComma) {
  struct Case {
    std::u16string id;
    bool deviceId;
    bool instanceId;
  };
  const std::vector<Case> cases = {
      {u"USB\\VID_1234&PID_5678", true, false},  // '\' only separates a device ID's parts
      {u"0001", true, true},
      {u"5&2C1A&0&1", true, true},
      {u"", false, false},
      {u"A B", false, false},
      {u"A,B", false, false},
      {u"A\tB", false, false},
      {u"A\u00e9", false, false},
      {std::u16string(200, u'X'), true, true},
      {std::u16string(201, u'X'), false, false},
  };
  for (const Case& test : cases) {
    // Labels any failure with the ID being checked.
    SCOPED_TRACE(KiNarrowId(test.id));
    EXPECT_EQ(KiIsValidDeviceId(test.id), test.deviceId);
    EXPECT_EQ(KiIsValidInstanceId(test.id), test.instanceId);
  }
}

TEST(DeviceIdsTest, ListsEndAtTheDoubleTerminatorAndNeverReadPastTheLimit) {
  std::vector<std::u16string> ids;
  // The empty string after "B" ends the list, so "C" is never read.
  EXPECT_TRUE(KiReadIdList(u"A\\1\0B\0\0C\0", &ids));
  EXPECT_THAT(ids, ElementsAre(u"A\\1", u"B")) << "nothing after the empty string";
  // A list holding only the terminator is valid and empty, and the vector's previous contents are
  // replaced.
  EXPECT_TRUE(KiReadIdList(u"\0", &ids));
  EXPECT_TRUE(ids.empty());

  // Unterminated answers, each followed by exactly the characters the limit allows.
  std::u16string endless(kMaxIdListCharacters, u'A');
  // The string's own terminator sits just past the limit, so the reader gives up without finding
  // the end.
  EXPECT_FALSE(KiReadIdList(endless.data(), &ids));
  std::u16string endlessId(kMaxDeviceIdCharacters + 1, u'A');
  std::u16string id;
  // One character too many before the terminator is refused; turning the last one into a
  // terminator leaves exactly the limit, which is accepted.
  EXPECT_FALSE(KiReadIdText(endlessId.data(), &id));
  endlessId.back() = 0;
  EXPECT_TRUE(KiReadIdText(endlessId.data(), &id));
  EXPECT_EQ(id.size(), kMaxDeviceIdCharacters);
}

TEST(DeviceIdsTest, AWholeSetIsValidOnlyWhenEveryPartIs) {
  const KiDeviceIds good{u"PCI\\A", {u"PCI\\A", u"PCI\\B"}, {u"PCI\\C"}, u"1"};
  EXPECT_TRUE(KiAreValidDeviceIds(good));
  KiDeviceIds bad = good;
  // A single invalid compatible ID is enough to make the whole set invalid.
  bad.compatibleIds.push_back(u"X Y");
  EXPECT_FALSE(KiAreValidDeviceIds(bad));
  bad = good;
  bad.hardwareIds.assign(6, std::u16string(180, u'H'));  // each valid, the list too long
  EXPECT_FALSE(KiAreValidDeviceIds(bad));
}

TEST(DeviceIdsTest, InstancePathsAreUpperCaseAndCarryTheParentsPrefixWhenNotUnique) {
  // With no parent, the path is the upper-cased device ID, a backslash and the upper-cased
  // instance ID.
  EXPECT_EQ(KiComposeInstancePath(u"Usb\\Vid_1", u"ab1", u""), u"USB\\VID_1\\AB1");
  const std::u16string child = KiComposeInstancePath(u"TALVOR\\Pellox_01", u"0001", u"USB\\VID_1\\AB1");
  // With a parent, the instance part is 8 characters derived from the parent path, then '&' and
  // the instance ID: the 17-character device-ID prefix plus 8 puts "&0001" at index 25.
  EXPECT_EQ(child.size(), std::u16string(u"TALVOR\\PELLOX_01\\12345678&0001").size());
  EXPECT_EQ(child.substr(0, 17), u"TALVOR\\PELLOX_01\\");
  EXPECT_EQ(child.substr(25), u"&0001");
  EXPECT_EQ(KiComposeInstancePath(u"TALVOR\\Pellox_01", u"0001", u"usb\\vid_1\\ab1"), child)
      << "parent paths ignore letter case";
  // A different parent path gives a different child path.
  EXPECT_NE(KiComposeInstancePath(u"TALVOR\\Pellox_01", u"0001", u"USB\\VID_1\\AB2"), child);
}

}  // namespace
