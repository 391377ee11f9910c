// The small text rules that the engine, the components and the tools share: trimming, the case
// rules of names, cutting texts to their length limit, reading integers and fixed-point numbers,
// and writing dates and times of day.
//
// Texts are 8-bit strings in the table's ANSI code page. Where two parts of the system trim or
// fold case by different rules, each rule has its own function here, and its name says which
// bytes it touches. None of these functions depends on the C locale.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabula {

// The length limit of names, paths, passwords and the other texts that are cut when stored.
inline constexpr std::size_t kMaxText = 255;

// ---- Trimming ----------------------------------------------------------------------------------

// `text` without its leading and trailing blanks (' ' only: tabs and control characters stay).
std::string TrimBlanks(std::string_view text);
// `text` without its leading and trailing bytes up to ' ': blanks and every control character.
std::string TrimControlAndBlanks(std::string_view text);
// `text` without its leading and trailing white space: ' ', '\t', '\n', '\v', '\f' and '\r'.
std::string TrimWhiteSpace(std::string_view text);
// The part of `text` without its leading and trailing blanks and tabs ('\t'); a view into `text`.
std::string_view TrimBlanksAndTabs(std::string_view text);

// ---- Case --------------------------------------------------------------------------------------

// True for the bytes a name may start with: ASCII letters, '_' and the bytes 128..254.
bool IsIdentifierStart(unsigned char c);

// `c` upper-cased when it is an ASCII letter 'a'..'z'; every other byte is left as it is.
inline char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
// `text` with every ASCII letter upper-cased; the bytes 128..255 are left as they are.
std::string UpperAscii(std::string text);

// `c` lower-cased under code page 1252: the ASCII letters, the Latin-1 capitals 0xC0..0xDE
// (except 0xD7, the multiplication sign) and the capitals 0x8A, 0x8C, 0x8E and 0x9F whose small
// letters lie at 0x9A, 0x9C, 0x9E and 0xFF.
unsigned char LowerAnsi1252(unsigned char c);

// Equality of two texts that ignores the case of ASCII letters only.
bool EqualsNoCase(std::string_view a, std::string_view b);
// EqualsNoCase of the two texts after TrimBlanks of both: the rule by which the engine compares
// the names of databases, tables, fields and indexes.
bool SameNameTrimmed(std::string_view a, std::string_view b);

// ---- Length ------------------------------------------------------------------------------------

// The first `limit` bytes of `text`, or all of it when it is shorter.
std::string CutText(std::string_view text, std::size_t limit = kMaxText);

// ---- Numbers -----------------------------------------------------------------------------------

// Reads `text` as std::strtoll reads a C string in base 10: leading white space, an optional
// sign, decimal digits. True when the reading reached the end of the C string (the end of
// `text`, or its first NUL byte) without overflowing 64 bits; false for an empty `text`. A
// `text` that starts with a NUL byte is an empty C string and reads as 0.
bool ParseInt64(const std::string& text, std::int64_t* value);

// Reads a decimal number (an optional sign, digits with at most one '.', nothing else: no
// blanks) as a fixed-point value with four decimals, `*scaled` = value x 10^4, rounded half away
// from zero at the fifth decimal. False when there is no digit, or the value (before or after
// rounding) does not fit 64 bits.
bool ParseFixedPoint4(std::string_view text, std::int64_t* scaled);

// ---- Dates and times ---------------------------------------------------------------------------

// "yyyy-mm-dd": each part as a decimal number with leading zeros up to 4, 2 and 2 digits.
std::string FormatDateParts(int year, int month, int day);
// "hh:nn:ss": each part as a decimal number with a leading zero up to 2 digits.
std::string FormatClockTime(int hour, int minute, int second);

}  // namespace tabula
