/*
 * Tests the GUID text conversions: one round trip through both functions, and refusal of malformed
 * input.
 */
#include "platform/base/guiddef.h"

#include <gtest/gtest.h>

TEST(Guid, RoundTripsTheRegistryForm) {
  // The lower-case first group checks that parsing accepts either case and that output is upper
  // case.
  auto g = guidFromString("{4684029a-FC7A-4889-8BDC-F9A1857FB24A}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Data1, 0x4684029Au);
  EXPECT_EQ(g->Data2, 0xFC7A);
  EXPECT_EQ(g->Data3, 0x4889);
  EXPECT_EQ(g->Data4[0], 0x8B);
  EXPECT_EQ(g->Data4[1], 0xDC);
  EXPECT_EQ(g->Data4[7], 0x4A);
  EXPECT_EQ(guidToString(*g), "{4684029A-FC7A-4889-8BDC-F9A1857FB24A}");
}

TEST(Guid, RefusesMalformedText) {
  // Empty text, a missing closing brace, a 35-character unbraced form, an underscore in place of a
  // dash, and a non-hex digit.
  for (const char* bad : {"", "{4684029A-FC7A-4889-8BDC-F9A1857FB24A", "4684029A-FC7A-4889-8BDC-F9A1857FB24",
                          "{4684029A_FC7A-4889-8BDC-F9A1857FB24A}", "{4684029G-FC7A-4889-8BDC-F9A1857FB24A}"}) {
    EXPECT_FALSE(guidFromString(bad)) << bad;
  }
}
