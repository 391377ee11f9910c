#include "engine/base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tabula {
namespace {

using namespace std::string_literals;

// Each row: a text and what each trimming rule leaves of it. The rules differ on tabs, line ends
// and the other control characters; none of them touches a byte above 127 (0xA0 is the
// no-break space of code page 1252).
TEST(TextTest, EachTrimRuleDropsItsOwnBytes) {
  struct TCase {
    std::string text;
    std::string blanks;
    std::string control_and_blanks;
    std::string white_space;
    std::string blanks_and_tabs;
  };
  const std::vector<TCase> cases = {
      {"", "", "", "", ""},
      {"    ", "", "", "", ""},
      {"  a b  ", "a b", "a b", "a b", "a b"},
      {"\tab\t", "\tab\t", "ab", "ab", "ab"},
      {" \001ab\n ", "\001ab\n", "ab", "\001ab", "\001ab\n"},
      {"\r\n\v\f", "\r\n\v\f", "", "", "\r\n\v\f"},
      {"\0a\0"s, "\0a\0"s, "a", "\0a\0"s, "\0a\0"s},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    EXPECT_EQ(TrimBlanks(c.text), c.blanks) << i;
    EXPECT_EQ(TrimControlAndBlanks(c.text), c.control_and_blanks) << i;
    EXPECT_EQ(TrimWhiteSpace(c.text), c.white_space) << i;
    EXPECT_EQ(TrimBlanksAndTabs(c.text), c.blanks_and_tabs) << i;
  }
}

// The ASCII rule changes 'a'..'z' only: not the bytes next to them, whose codes differ from a
// letter's by the same 0x20 bit, and not the accented letters of the upper half.
TEST(TextTest, UpperAsciiChangesAsciiLettersOnly) {
  EXPECT_EQ(UpperAscii("azAZ09_@[`{"s), "AZAZ09_@[`{");
  for (int c = 128; c < 256; ++c) {
    EXPECT_EQ(static_cast<unsigned char>(UpperAscii(static_cast<char>(c))), c) << c;
  }
}

// Rows: a capital of code page 1252 and its small letter, among them those outside the
// 0xC0..0xDE block; then bytes that have no small letter of their own.
TEST(TextTest, LowerAnsi1252FoldsTheCodePageCapitals) {
  const std::vector<std::pair<int, int>> pairs = {
      {'A', 'a'},   {'Z', 'z'},   {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x9F, 0xFF},
      {0xC0, 0xE0}, {0xC9, 0xE9}, {0xD6, 0xF6}, {0xD8, 0xF8}, {0xDE, 0xFE},
  };
  for (const auto& [capital, small] : pairs) {
    EXPECT_EQ(LowerAnsi1252(static_cast<unsigned char>(capital)), small) << capital;
    EXPECT_EQ(LowerAnsi1252(static_cast<unsigned char>(small)), small) << small;
  }
  for (int same : std::initializer_list<int>{'@', '[', '0', 0x80, 0xD7, 0xDF, 0xF7, 0xFF, 0x00}) {
    EXPECT_EQ(LowerAnsi1252(static_cast<unsigned char>(same)), same) << same;
  }
}

TEST(TextTest, NamesCompareIgnoringAsciiCase) {
  struct TCase {
    const char* a;
    const char* b;
    bool equal;
    bool same_name_trimmed;
  };
  const std::vector<TCase> cases = {
      {"Customer", "CUSTOMER", true, true},
      {"", "", true, true},
      {"ab", "abc", false, false},
      {"[", "{", false, false},  // differ in the 0x20 bit, but are no letters
      {"@", "`", false, false},
      {"\xE9", "\xC9", false, false},  // accented letters are not folded
      {"  Name ", "NAME", false, true},
      {"", "   ", false, true},
      {"\tName", "Name", false, false},  // only blanks are trimmed
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << i;
    EXPECT_EQ(EqualsNoCase(c.b, c.a), c.equal) << i;
    EXPECT_EQ(SameNameTrimmed(c.a, c.b), c.same_name_trimmed) << i;
  }
}

TEST(TextTest, CutTextKeepsTheFirst255Bytes) {
  const std::string exact(kMaxText, 'x');
  const std::string longer = exact + "y";
  EXPECT_EQ(CutText(exact), exact);
  EXPECT_EQ(CutText(longer), exact);
  EXPECT_EQ(CutText(""), "");
  EXPECT_EQ(CutText("abcdef", 3), "abc");
  EXPECT_EQ(CutText("ab", 3), "ab");
}

TEST(TextTest, ParseInt64ReadsTheWholeTextAsStrtoll) {
  struct TCase {
    std::string text;
    bool ok;
    std::int64_t value;
  };
  const std::vector<TCase> cases = {
      {"0", true, 0},
      {"-0", true, 0},
      {"+17", true, 17},
      {"007", true, 7},
      {"  42", true, 42},  // white space before the number is read over
      {"\t-5", true, -5},
      {"5\0x"s, true, 5},  // the C string ends at the NUL byte
      {"\0"s, true, 0},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"5 ", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"+-1", false, 0},
      {"12a", false, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    std::int64_t value = -99;
    EXPECT_EQ(ParseInt64(c.text, &value), c.ok) << i;
    EXPECT_EQ(value, c.ok ? c.value : -99) << i;
  }
}

TEST(TextTest, ParseFixedPoint4RoundsAtTheFifthDecimal) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct TCase {
    const char* text;
    bool ok;
    std::int64_t scaled;
  };
  const std::vector<TCase> cases = {
      {"1", true, 10000},
      {"-12.345", true, -123450},
      {"+0.00005", true, 1},  // half rounds away from zero
      {"-0.00005", true, -1},
      {"0.00004999", true, 0},
      {"1.23456", true, 12346},
      {".5", true, 5000},
      {"5.", true, 50000},
      {"922337203685477.5807", true, kMax},
      {"-922337203685477.5807", true, -kMax},
      {"922337203685477.58075", false, 0},  // fits until rounded up
      {"922337203685477.5808", false, 0},
      {"-922337203685477.5808", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {".", false, 0},
      {"1.2.3", false, 0},
      {" 1", false, 0},  // the caller trims by its own rule
      {"1 ", false, 0},
      {"1e2", false, 0},
      {"++1", false, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    std::int64_t scaled = -99;
    EXPECT_EQ(ParseFixedPoint4(c.text, &scaled), c.ok) << c.text;
    EXPECT_EQ(scaled, c.ok ? c.scaled : -99) << c.text;
  }
}

TEST(TextTest, DatesAndClockTimesHaveFixedWidthParts) {
  EXPECT_EQ(FormatDateParts(2024, 1, 5), "2024-01-05");
  EXPECT_EQ(FormatDateParts(1, 12, 31), "0001-12-31");
  EXPECT_EQ(FormatClockTime(0, 0, 0), "00:00:00");
  EXPECT_EQ(FormatClockTime(9, 5, 7), "09:05:07");
  EXPECT_EQ(FormatClockTime(23, 59, 59), "23:59:59");
  EXPECT_EQ(FormatClockTime(100, 0, 0), "100:00:00");  // a wider part is not cut
}

TEST(TextTest, IdentifiersStartWithALetterUnderscoreOrUpperHalfByte) {
  for (int c : std::initializer_list<int>{'A', 'z', '_', 128, 0xC9, 254})
    EXPECT_TRUE(IsIdentifierStart(c)) << c;
  for (int c : std::initializer_list<int>{'0', ' ', '$', '@', '[', 127, 255})
    EXPECT_FALSE(IsIdentifierStart(c)) << c;
}

}  // namespace
}  // namespace tabula
