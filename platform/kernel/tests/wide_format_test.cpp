/*
 * Checks RtlStringCchPrintfW, whose buffer size counts characters including the terminator. It
 * covers the conversions drivers use, cutting a long result with STATUS_BUFFER_OVERFLOW, and
 * refusing bad formats and sizes.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/wide_format.h"

namespace {

TEST(WideFormatTest, FormatsTheConversionsDriversUse) {
  WCHAR out[64];
  EXPECT_EQ(RtlStringCchPrintfW(out, 64, u"%ls%d%d%d", u"MixePellox", 1, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(out), u"MixePellox100");
  EXPECT_EQ(RtlStringCchPrintfW(out, 64, u"%ws|%i|%u|%x|%X|%%", u"w", -42, 4000000000u, 0xBEEFu, 0xC0000023u),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(out), u"w|-42|4000000000|beef|C0000023|%");
  EXPECT_EQ(RtlStringCchPrintfW(out, 64, u"[%ls]", static_cast<const WCHAR*>(nullptr)), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(out), u"[(null)]");
}

TEST(WideFormatTest, ALongResultIsCutAndTerminated) {
  // 18 characters hold 17 and the terminator: the value-name buffer of the settings.
  WCHAR out[20];
  std::fill(std::begin(out), std::end(out), u'#');
  // The full text is 19 characters long. An 18-character buffer keeps the first 17 and the
  // terminator, and the call reports the overflow.
  EXPECT_EQ(RtlStringCchPrintfW(out, 18, u"%ls%d%d%d", u"MixePelloxLonger", 1, 0, 0), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(out), u"MixePelloxLonger1");
  EXPECT_EQ(out[18], u'#') << "nothing written past the buffer";

  EXPECT_EQ(RtlStringCchPrintfW(out, 18, u"%ls%d%d%d", u"MixePelloxLong", 1, 0, 0), STATUS_SUCCESS)
      << "exactly 17 characters fit";
  // A one-character buffer has room only for the terminator, so even a single character overflows
  // and leaves an empty string.
  EXPECT_EQ(RtlStringCchPrintfW(out, 1, u"x"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(out[0], u'\0');
}

TEST(WideFormatTest, BadArgumentsAreRefused) {
  WCHAR out[8] = {u'#'};
  // An unknown conversion fails the call but still terminates the buffer at its start.
  EXPECT_EQ(RtlStringCchPrintfW(out, 8, u"a%qb"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out[0], u'\0');
  EXPECT_EQ(RtlStringCchPrintfW(out, 8, u"ab%"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchPrintfW(out, 8, u"%l"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchPrintfW(out, 8, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchPrintfW(out, 0, u"x"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchPrintfW(nullptr, 8, u"x"), STATUS_INVALID_PARAMETER);
  // Sizes above NTSTRSAFE_MAX_CCH are refused, as is a size of zero.
  EXPECT_EQ(RtlStringCchPrintfW(out, NTSTRSAFE_MAX_CCH + 1, u"x"), STATUS_INVALID_PARAMETER);
}

}  // namespace
