/*
 * Implements the helpers declared in text.h. One trimming template serves four trim rules, each of
 * which supplies its own test for which bytes to drop. The case rules compare and convert one byte
 * at a time. Numbers are read without the C locale: ParseInt64 through strtoll, and
 * ParseFixedPoint4 with its own digit loop. Dates and times are written with fixed-width snprintf
 * formats.
 */
#include "engine/base/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tabula {

namespace {

// The part of `text` without the leading and trailing bytes for which `drop` holds.
template <typename TDrop>
std::string_view TrimWhere(std::string_view text, TDrop drop) {
  // begin only rises, end only falls, and the first loop stops at end, so a text made only of
  // dropped bytes ends with begin == end and gives an empty view, never a negative length.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && drop(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && drop(static_cast<unsigned char>(text[end - 1]))) --end;
  // The result is a view into the caller's text, so the three trimmers that return std::string
  // copy it before the argument can go away.
  return text.substr(begin, end - begin);
}

}  // namespace

std::string TrimBlanks(std::string_view text) {
  return std::string(TrimWhere(text, [](unsigned char c) { return c == ' '; }));
}

std::string TrimControlAndBlanks(std::string_view text) {
  // Every byte from 0 to 32 is dropped, including NUL; DEL (127) is above ' ' and stays.
  return std::string(TrimWhere(text, [](unsigned char c) { return c <= ' '; }));
}

std::string TrimWhiteSpace(std::string_view text) {
  return std::string(
      TrimWhere(text, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }));
}

std::string_view TrimBlanksAndTabs(std::string_view text) {
  return TrimWhere(text, [](unsigned char c) { return c == ' ' || c == '\t'; });
}

bool IsIdentifierStart(unsigned char c) {
  // The range stops at 254, so byte 255 cannot start a name even though the other high bytes can.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

std::string UpperAscii(std::string text) {
  for (char& c : text) c = UpperAscii(c);
  return text;
}

unsigned char LowerAnsi1252(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  // The ranges are tested before the switch; for example 0xC9 becomes 0xE9, while 0xD7 is excluded
  // and falls through to the default case, which returns it unchanged.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8A:
      return 0x9A;
    case 0x8C:
      return 0x9C;
    case 0x8E:
      return 0x9E;
    case 0x9F:
      return 0xFF;
    default:
      return c;
  }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size test runs first because the three-iterator std::equal assumes b is at least as long
  // as a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char p, char q) {
           return UpperAscii(p) == UpperAscii(q);
         });
}

bool SameNameTrimmed(std::string_view a, std::string_view b) {
  return EqualsNoCase(TrimBlanks(a), TrimBlanks(b));
}

std::string CutText(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, limit));
}

bool ParseInt64(const std::string& text, std::int64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // A nonzero errno catches overflow, and a nonzero *end catches trailing bytes: "12x" stops at
  // 'x' and gives false. On failure *value is not written.
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

bool ParseFixedPoint4(std::string_view text, std::int64_t* scaled) {
  // The limit is held in 128 bits so that value * 10 + 9 cannot wrap before it is compared with
  // the limit.
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
    negative = text[at] == '-';
    ++at;
  }
  unsigned __int128 value = 0;
  int decimals = -1;  // -1 before the point
  bool digits = false;
  bool round_up = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    // Only the first '.' starts the decimals; a second '.' reaches the digit test below and fails
    // it.
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    digits = true;
    // Digits past the fourth decimal are read but not added; only the fifth sets round_up. For
    // example, "1.23456" gives 12345, and the '6' then rounds it up to 12346.
    if (decimals >= 4) {
      if (decimals == 4) round_up = c >= '5';
      ++decimals;
      continue;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (decimals >= 0) ++decimals;
    if (value > kMax) return false;
  }
  if (!digits) return false;
  // The value is padded to four decimals. "2.5" has one decimal and is multiplied by 1000, giving
  // 25000; "7" has no point (decimals is -1, clamped to 0) and is multiplied by 10^4.
  for (int d = std::max(decimals, 0); d < 4; ++d) value *= 10;
  if (round_up) value += 1;
  // Rounding can push a value that was exactly at the limit one past it, so the limit is checked
  // again here.
  if (value > kMax) return false;
  *scaled = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return true;
}

std::string FormatDateParts(int year, int month, int day) {
  char text[48];
  // The widths are minimums: a year 12345 prints all five digits, and 48 bytes holds three ints at
  // any value.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::string FormatClockTime(int hour, int minute, int second) {
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", hour, minute, second);
  return text;
}

}  // namespace tabula
