/*
 * Reads the field descriptors and index headers of table format versions before the current one,
 * and rewrites value texts that were stored in a locale's notation as literals that do not depend
 * on a locale. Field descriptors of version 3 and later go through the current TFieldDescriptor;
 * older ones use the short layout. Further helpers give field area sizes, turn BLOB byte positions
 * into block numbers, and convert BCD values to and from text. LanguageSettingsFor derives
 * separators and formats for a locale id from ICU, and ConvertOldValueText uses them through
 * ReadDate, ReadTime and ReadNumberText.
 */
#include "engine/format/old_formats.h"

#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/format/blob_file_format.h"
#include "engine/format/collation.h"
#include "engine/format/data_file_format.h"

namespace tabula {

namespace {

// Offsets of the short descriptor of versions 0 to 2.
constexpr std::size_t kShortFieldNo = 0;
// The text fields of this layout are length-prefixed short strings, decoded with
// DecodeShortString.
constexpr std::size_t kShortFieldName = 2;
constexpr std::size_t kShortFieldDescription = 33;
constexpr std::size_t kShortFieldType = 84;
constexpr std::size_t kShortFieldSubType = 85;
constexpr std::size_t kShortFieldSize = 86;
constexpr std::size_t kShortFieldScale = 87;
constexpr std::size_t kShortFieldOffset = 88;
constexpr std::size_t kShortRequired = 90;
constexpr std::size_t kShortMinValue = 92;
constexpr std::size_t kShortMaxValue = 143;
constexpr std::size_t kShortDefaultValue = 194;

// Offsets of the old index header and its descriptors (versions 0 to 2).
constexpr std::size_t kOldIdxChangeCount = 0;
// The old header yields only the change count, the secondary count and the descriptors; its
// descriptors have a one-byte key length, a single descending flag and no compression byte.
constexpr std::size_t kOldIdxSecondaryCount = 13;
constexpr std::size_t kOldIdxDescriptors = 14;
constexpr std::size_t kOldDescName = 0;
constexpr std::size_t kOldDescKeyLength = 31;
constexpr std::size_t kOldDescDescending = 32;
constexpr std::size_t kOldDescCaseInsensitive = 33;
constexpr std::size_t kOldDescUnique = 34;
constexpr std::size_t kOldDescFieldCount = 35;
constexpr std::size_t kOldDescFieldNumbers = 36;
constexpr std::size_t kOldDescRootPage = 68;
constexpr std::size_t kOldDescFreePage = 72;

// Keeps the digits as text so that rounding and formatting are exact, with no floating point.
struct TDecimal {
  bool negative = false;
  std::string integer;   // digits, possibly empty
  std::string fraction;  // digits, possibly empty
};

// Parses an optional sign, digits and at most one `point`; at least one digit.
bool ParseDecimal(std::string_view text, char point, TDecimal* out) {
  TDecimal d;
  std::size_t i = 0;
  // "-12.5" gives negative, integer "12" and fraction "5"; ".5" gives an empty integer part.
  // Blanks and exponents are refused.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.negative = text[i++] == '-';
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      (seen_point ? d.fraction : d.integer).push_back(c);
    } else if (c == point && !seen_point) {
      seen_point = true;
    } else {
      return false;
    }
  }
  // A sign or a point alone ("-", ".") is refused.
  if (d.integer.empty() && d.fraction.empty()) return false;
  *out = std::move(d);
  return true;
}

// Rounds the decimal half away from zero to `places` fraction digits.
void RoundDecimal(TDecimal* d, std::size_t places) {
  // For 1.23456 to 4 places, the fifth fraction digit '6' rounds up: "12345" becomes "12346",
  // giving 1.2346. The sign is untouched, which makes it half away from zero.
  if (d->fraction.size() <= places) return;
  const bool up = d->fraction[places] >= '5';
  d->fraction.resize(places);
  if (!up) return;
  std::string digits = d->integer + d->fraction;
  int i = static_cast<int>(digits.size()) - 1;
  while (i >= 0 && digits[i] == '9') digits[i--] = '0';
  if (i >= 0) {
    ++digits[i];
  } else {
    digits.insert(digits.begin(), '1');
  }
  d->integer = digits.substr(0, digits.size() - places);
  d->fraction = digits.substr(digits.size() - places);
}

// The decimal as text: no leading zeros before the point (but "0"), no trailing zeros after it,
// no sign for zero.
std::string DecimalText(TDecimal d) {
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  // Integer "007" with fraction "50" gives "7.5"; a negative with only zeros gives "0".
  std::size_t start = d.integer.find_first_not_of('0');
  d.integer = start == std::string::npos ? "0" : d.integer.substr(start);
  const bool zero = d.integer == "0" && d.fraction.empty();
  std::string text = d.negative && !zero ? "-" : "";
  text += d.integer;
  if (!d.fraction.empty()) text += "." + d.fraction;
  return text;
}

std::string UnicodeToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ---- Dates and times in a locale's notation.

// The order of day, month and year in a short date format: the first letter of each.
std::string DateOrder(const std::string& format) {
  // "dd.MM.yyyy" gives "dmy", matched case-insensitively; a format missing any of the three
  // letters falls back to "ymd".
  std::string order;
  for (char c : format) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower == 'd' || lower == 'm' || lower == 'y') && order.find(lower) == std::string::npos) {
      order.push_back(lower);
    }
  }
  return order.size() == 3 ? order : std::string("ymd");
}

bool AllDigits(std::string_view s) {
  // The 9-digit limit keeps std::stoi within int, since 999999999 fits.
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and empty text gives one empty part.
std::vector<std::string> SplitOn(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  return parts;
}

// A date of three numbers in the short date format's order, joined by the date separator.
bool ReadDate(std::string_view text, const TLanguageSettings& settings, int* year, int* month,
              int* day) {
  const std::vector<std::string> parts =
      SplitOn(TrimBlanks(std::string(text)), settings.DateSeparator);
  // Exactly three parts; an empty part then fails AllDigits.
  if (parts.size() != 3) return false;
  const std::string order = DateOrder(settings.ShortDateFormat);
  int y = 0, m = 0, d = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!AllDigits(parts[i])) return false;
    const int value = std::stoi(parts[i]);
    if (order[i] == 'y') {
      y = value;
      // Two-digit years fall into the century window that ends 50 years ahead.
      if (parts[i].size() <= 2) y += y < 50 ? 2000 : 1900;
    } else if (order[i] == 'm') {
      m = value;
    } else {
      d = value;
    }
  }
  if (!IsValidDate(y, m, d)) return false;
  *year = y;
  *month = m;
  *day = d;
  return true;
}

// A time: hours and minutes, optional seconds and milliseconds, an optional AM/PM text.
bool ReadTime(std::string_view text, const TLanguageSettings& settings, int* milliseconds) {
  std::string t = TrimBlanks(std::string(text));
  int half = 0;  // 1 AM, 2 PM
  // Removes the marker from the end, ignoring case, and trims what remains.
  auto strip_suffix = [&](const std::string& marker, int kind) {
    if (marker.empty() || t.size() < marker.size()) return false;
    if (!EqualsNoCase(std::string_view(t).substr(t.size() - marker.size()), marker)) return false;
    t = TrimBlanks(t.substr(0, t.size() - marker.size()));
    half = kind;
    return true;
  };
  // The locale's markers are tried first; "AM" and "PM" are tried only when neither of them
  // matched.
  if (!strip_suffix(settings.TimeAMString, 1)) strip_suffix(settings.TimePMString, 2);
  if (half == 0 && !strip_suffix("AM", 1)) strip_suffix("PM", 2);
  std::vector<std::string> parts = SplitOn(t, settings.TimeSeparator);
  if (parts.size() < 2 || parts.size() > 3) return false;
  int ms = 0;
  if (parts.size() == 3) {
    // Accepts either '.' or ',' before the fraction of the seconds.
    const std::size_t point = parts[2].find_first_of(".,");
    if (point != std::string::npos) {
      const std::string fraction = parts[2].substr(point + 1);
      if (!AllDigits(fraction) || fraction.size() > 3) return false;
      ms = std::stoi(fraction);
      parts[2].resize(point);
    }
  }
  int values[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Each of hours, minutes and seconds has one or two digits.
    if (!AllDigits(parts[i]) || parts[i].size() > 2) return false;
    values[i] = std::stoi(parts[i]);
  }
  int hour = values[0];
  if (half != 0) {
    if (hour < 1 || hour > 12) return false;
    // Maps 12 AM to 0, 12 PM to 12 and 1 PM to 13; hours outside 1..12 with a marker are refused.
    hour = hour % 12 + (half == 2 ? 12 : 0);
  }
  if (hour > 23 || values[1] > 59 || values[2] > 59) return false;
  *milliseconds = ((hour * 60 + values[1]) * 60 + values[2]) * 1000 + ms;
  return true;
}

std::string DateLiteral(int year, int month, int day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::string TimeLiteral(int milliseconds) {
  const int ms = milliseconds % 1000;
  const int seconds = milliseconds / 1000 % 60;
  const int minutes = milliseconds / 60000 % 60;
  const int hours = milliseconds / 3600000;
  char text[32];
  // Drops seconds and milliseconds when both are zero: 45000000 gives "12:30" and 47130000 gives
  // "13:05:30".
  if (seconds == 0 && ms == 0) {
    std::snprintf(text, sizeof text, "%02d:%02d", hours, minutes);
  } else if (ms == 0) {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%d", hours, minutes, seconds, ms);
  }
  return text;
}

// A number in the locale's notation: optional sign, digits with the decimal separator, an
// optional exponent. Returns false for anything else.
bool ReadNumberText(const std::string& text, char decimal_separator, std::string* plain) {
  std::string t = TrimBlanks(text);
  std::string mantissa = t;
  std::string exponent;
  // "-1,5e3" with ',' as separator splits into mantissa "-1,5" and exponent "3", giving "-1.5e3";
  // ",5" gives "0.5".
  const std::size_t e = t.find_first_of("eE");
  if (e != std::string::npos) {
    mantissa = t.substr(0, e);
    exponent = t.substr(e + 1);
    std::string_view digits = exponent;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // An exponent needs at least one digit after its optional sign, so "1e" is refused.
    if (!AllDigits(digits)) return false;
  }
  TDecimal d;
  if (!ParseDecimal(mantissa, decimal_separator, &d)) return false;
  *plain = (d.negative ? "-" : "") + (d.integer.empty() ? "0" : d.integer) +
           (d.fraction.empty() ? "" : "." + d.fraction) + (exponent.empty() ? "" : "e" + exponent);
  return true;
}

// A double in general format: at most 15 significant digits, "." and an exponent "E20" or
// "E-5" where the fixed form would need more than 15 digits.
// Formatted without the C library's locale, which a process (a Qt program) may have set.
std::string GeneralFloatText(double value) {
  char text[40];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
  // General format with 15 digits switches to scientific from exponent 15 up or below -4: 1e20
  // comes out as "1e+20" and 1e-5 as "1e-05".
  std::string s(text, written.ptr);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  const std::size_t start = exponent.find_first_not_of('0');
  exponent = start == std::string::npos ? "0" : exponent.substr(start);
  // Those two become "1E20" and "1E-5": the '+' and leading exponent zeros are removed.
  return mantissa + "E" + (negative ? "-" : "") + exponent;
}

}  // namespace

std::size_t OldDescriptorSize(std::uint8_t version) {
  // Version 3 and later use the current descriptor's size.
  return version >= 3 ? TFieldDescriptor::kEncodedLength : kOldShortDescriptorSize;
}

std::uint16_t DecodeOldDescriptor(std::uint8_t version, const std::uint8_t* src, std::size_t size,
                                  TOldFieldDescriptor* descriptor) {
  if (size < OldDescriptorSize(version)) return TABULA_HEADERCORRUPT;
  TOldFieldDescriptor d;
  if (version >= 3) {
    TFieldDescriptor current;
    // Any decode failure of the current layout counts as a damaged header.
    if (current.DecodeFrom(src, size) != 0) return TABULA_HEADERCORRUPT;
    d.FieldNo = current.FieldNo;
    d.FieldName = current.FieldName;
    d.FieldDescription = current.FieldDescription;
    d.FieldType = current.FieldType;
    d.FieldSubType = current.FieldSubType;
    d.FieldSize = current.FieldSize;
    d.FieldScale = current.FieldScale;
    d.FieldOffset = current.FieldOffset;
    d.Required = current.Required;
    // CharCase is taken only from version 4; version 3 gets 0.
    d.CharCase = version == 4 ? current.CharCase : 0;
    d.MinValue = current.MinValue;
    d.MaxValue = current.MaxValue;
    d.DefaultValue = current.DefaultValue;
  } else {
    d.FieldNo = DecodeFixed16(src + kShortFieldNo);
    // A short string whose length byte is out of range makes the whole header corrupt.
    if (!DecodeShortString(src + kShortFieldName, kMaxFieldNameLength, &d.FieldName) ||
        !DecodeShortString(src + kShortFieldDescription, kMaxFieldDescriptionLength,
                           &d.FieldDescription) ||
        !DecodeShortString(src + kShortMinValue, kMaxValueTextLength, &d.MinValue) ||
        !DecodeShortString(src + kShortMaxValue, kMaxValueTextLength, &d.MaxValue) ||
        !DecodeShortString(src + kShortDefaultValue, kMaxValueTextLength, &d.DefaultValue)) {
      return TABULA_HEADERCORRUPT;
    }
    d.FieldType = src[kShortFieldType];
    d.FieldSubType = src[kShortFieldSubType];
    d.FieldSize = src[kShortFieldSize];
    d.FieldScale = src[kShortFieldScale];
    d.FieldOffset = DecodeFixed16(src + kShortFieldOffset);
    d.Required = src[kShortRequired] != 0;
  }
  *descriptor = std::move(d);
  return 0;
}

std::size_t OldFieldAreaSize(std::uint8_t version, const TOldFieldDescriptor& descriptor) {
  // Auto-increment fields take no area; every other field takes one byte plus its value, and the
  // size of a BLOB value depends on whether the version is 4.
  if (IsAutoIncField(descriptor.FieldType, descriptor.FieldSubType)) return 0;
  if (descriptor.FieldType == fldBlob)
    return 1 + (version == 4 ? kBlobValueSize : kOldBlobSlotSize);
  if (descriptor.FieldType == fldBCD) return 1 + kOldBcdValueSize;
  return 1 + static_cast<std::size_t>(PhysicalSizeOf(descriptor.FieldType, descriptor.FieldSize));
}

std::int32_t OldBlobPositionToBlock(std::int32_t position, std::uint16_t block_size) {
  // Zero or negative positions, a zero block size, positions inside the header and positions off a
  // block boundary all give 0.
  if (position <= 0 || block_size == 0) return 0;
  if (static_cast<std::size_t>(position) < kBlobHeaderSize) return 0;
  const std::int64_t offset = static_cast<std::int64_t>(position) - kBlobHeaderSize;
  if (offset % block_size != 0) return 0;
  // With 512-byte blocks, the position kBlobHeaderSize + 1024 gives an offset of 1024 and block 3;
  // the first block after the header is block 1.
  return static_cast<std::int32_t>(offset / block_size + 1);
}

std::string OldBcdText(std::int64_t value) {
  // The decimal digits of |N| without going through a signed negation of INT64_MIN.
  const bool negative = value < 0;
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string all = std::to_string(magnitude);
  // The last decimal digit of the stored magnitude is the number of fraction places: 1252 gives
  // digits "125" with 2 places, so "1.25", and -1252 gives "-1.25".
  const std::size_t places = static_cast<std::size_t>(all.back() - '0');
  std::string digits = all.substr(0, all.size() - 1);
  // Pads on the left so that the fraction can be longer than the digits: 12345 has 5 places over
  // "1234", which becomes "01234" and rounds to "0.0123".
  if (digits.size() < places) digits.insert(0, places - digits.size(), '0');
  TDecimal d;
  d.negative = negative;
  d.integer = digits.substr(0, digits.size() - places);
  d.fraction = digits.substr(digits.size() - places);
  RoundDecimal(&d, 4);
  return DecimalText(d);
}

// Writes 32 digits in BCD: byte 0 holds 32, byte 1 holds the scale with 0x80 set for a negative
// value, and from byte 2 on each byte packs two digits, high nibble first.
bool EncodeBcdText(std::uint8_t* dst, std::string_view text, std::uint8_t scale) {
  constexpr std::size_t kDigits = 32;
  if (scale > kDigits) return false;
  TDecimal d;
  if (!ParseDecimal(text, '.', &d)) return false;
  // Rounding comes first, so "99.999" at scale 2 is counted as "100.00".
  RoundDecimal(&d, scale);
  const std::size_t start = d.integer.find_first_not_of('0');
  const std::string integer = start == std::string::npos ? "" : d.integer.substr(start);
  // Leading zeros are stripped first, so "000123" counts as 3 integer digits against the 32 -
  // scale allowed.
  if (integer.size() > kDigits - scale) return false;
  std::uint8_t digits[kDigits] = {};
  const std::size_t integer_digits = kDigits - scale;
  for (std::size_t i = 0; i < integer.size(); ++i) {
    // Integer digits are right-aligned before position 32 - scale: "12.5" at scale 2 puts 1 and 2
    // at 28 and 29 and 5 at 30, so bytes 16 and 17 become 0x12 and 0x50.
    digits[integer_digits - integer.size() + i] = static_cast<std::uint8_t>(integer[i] - '0');
  }
  for (std::size_t i = 0; i < d.fraction.size() && i < scale; ++i) {
    digits[integer_digits + i] = static_cast<std::uint8_t>(d.fraction[i] - '0');
  }
  bool any_digit = false;
  // The loop ORs nibbles in, so the value must be zeroed first.
  std::memset(dst, 0, kBcdValueSize);
  dst[0] = kDigits;
  for (std::size_t i = 0; i < kDigits; ++i) {
    any_digit = any_digit || digits[i] != 0;
    dst[2 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? digits[i] << 4 : digits[i]);
  }
  // A negative zero gets no sign bit.
  dst[1] = static_cast<std::uint8_t>((d.negative && any_digit ? 0x80 : 0) | scale);
  return true;
}

std::uint16_t DecodeOldIndexHeader(const std::uint8_t* src, std::size_t size,
                                   TIndexHeader* header) {
  if (size < kOldIndexHeaderSize) return TABULA_HEADERCORRUPT;
  const std::uint8_t secondary = src[kOldIdxSecondaryCount];
  if (secondary > kMaxSecondaryIndexes) return TABULA_HEADERCORRUPT;
  // Slots 31 and 32 come from Create, not from the bytes.
  TIndexHeader h = TIndexHeader::Create();
  h.ChangeCount = DecodeFixed32(src + kOldIdxChangeCount);
  // The old header is not read for the next page or the record count, so they start at 1 and 0.
  h.NextPage = 1;
  h.SecondaryCount = secondary;
  h.RecordCount = 0;
  // Reads the primary slot and each secondary: a count of 2 reads slots 0, 1 and 2.
  for (int slot = 0; slot <= secondary; ++slot) {
    const std::uint8_t* at = src + kOldIdxDescriptors + slot * kOldIndexDescriptorSize;
    TIndexDescriptor d;
    if (!DecodeShortString(at + kOldDescName, kMaxIndexNameLength, &d.Name)) {
      return TABULA_HEADERCORRUPT;
    }
    d.KeyLength = at[kOldDescKeyLength];
    d.Descending = at[kOldDescDescending] != 0;
    // The single whole-index flag is copied into every per-field flag.
    d.FieldDescending.fill(d.Descending ? 1 : 0);
    d.CaseInsensitive = at[kOldDescCaseInsensitive] != 0;
    d.Unique = at[kOldDescUnique] != 0;
    d.FieldCount = at[kOldDescFieldCount];
    if (d.FieldCount > kIndexFieldLimit) return TABULA_HEADERCORRUPT;
    for (int i = 0; i < kIndexFieldLimit; ++i) {
      d.FieldNumbers[i] = DecodeFixed16(at + kOldDescFieldNumbers + 2 * i);
    }
    d.RootPage = DecodeFixed32(at + kOldDescRootPage);
    d.FreePage = DecodeFixed32(at + kOldDescFreePage);
    d.Compression = icNone;
    h.Descriptors[slot] = d;
  }
  // A primary descriptor without fields: the table keeps records in their physical order.
  if (h.Descriptors[kPrimarySlot].FieldCount == 0) {
    h.NoPrimaryIndex = true;
    // An empty descriptor, so a primary slot read without fields is reset and nothing is carried
    // from it.
    h.Descriptors[kPrimarySlot] = TIndexDescriptor();
  }
  *header = h;
  return 0;
}

TLanguageSettings LanguageSettingsFor(std::uint16_t locale_id, std::uint16_t sort_id) {
  (void)sort_id;  // the sort order does not change number or date notation
  TLanguageSettings settings;
  const TLanguageInfo* language = locale_id == 0 ? nullptr : FindLanguage(locale_id);
  // Locale 0, an unknown id or a language without an ICU locale gives the default settings.
  if (language == nullptr || language->IcuLocale[0] == 0) return settings;
  const icu::Locale locale(language->IcuLocale);
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(locale, status);
  if (U_SUCCESS(status)) {
    // Only a symbol that is one byte in UTF-8 is used; anything longer takes the fallback.
    auto first_char = [](const icu::UnicodeString& s, char fallback) {
      const std::string text = UnicodeToUtf8(s);
      return text.size() == 1 ? text[0] : fallback;
    };
    settings.DecimalSeparator =
        first_char(symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol), '.');
    // A non-ASCII grouping separator (a no-break space) reads as a blank.
    settings.ThousandSeparator =
        first_char(symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol), ' ');
    settings.CurrencyString =
        UnicodeToUtf8(symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol));
  }
  // Only a SimpleDateFormat exposes a pattern; any other format gives an empty one, and the
  // defaults are kept.
  auto pattern_of = [](icu::DateFormat* format) {
    std::string pattern;
    if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format)) {
      icu::UnicodeString text;
      simple->toPattern(text);
      pattern = UnicodeToUtf8(text);
    }
    return pattern;
  };
  std::unique_ptr<icu::DateFormat> date(
      icu::DateFormat::createDateInstance(icu::DateFormat::kShort, locale));
  const std::string date_pattern = date ? pattern_of(date.get()) : std::string();
  if (!date_pattern.empty()) {
    std::string format;
    char separator = 0;
    // Keeps the d, m and y letters in lower case, plus punctuation other than quotes: "dd.MM.yy"
    // gives "dd.mm.yy" with '.' as the separator.
    for (char c : date_pattern) {
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == 'd' || lower == 'm' || lower == 'y') {
        format.push_back(lower);
      } else if (std::ispunct(static_cast<unsigned char>(c)) && c != '\'') {
        if (separator == 0) separator = c;
        format.push_back(c);
      }
    }
    // A pattern with no punctuation, such as "d MMM y", leaves both the separator and the format
    // at their defaults.
    if (separator != 0) {
      settings.DateSeparator = separator;
      settings.ShortDateFormat = format;
    }
  }
  std::unique_ptr<icu::DateFormat> time(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  const std::string time_pattern = time ? pattern_of(time.get()) : std::string();
  if (!time_pattern.empty()) {
    // 'H' marks a 24-hour clock, and a doubled hour letter marks a leading zero.
    const bool clock24 = time_pattern.find('H') != std::string::npos;
    const bool leading_zero = time_pattern.find(clock24 ? "HH" : "hh") != std::string::npos;
    // The first punctuation mark becomes the time separator; without one the default stays.
    for (char c : time_pattern) {
      if (std::ispunct(static_cast<unsigned char>(c)) && c != '\'') {
        settings.TimeSeparator = c;
        break;
      }
    }
    const std::string hours = leading_zero ? "hh" : "h";
    const std::string sep(1, settings.TimeSeparator);
    // "HH:mm" gives "hh:mm" and "hh:mm:ss"; "h:mm a" gives "h:mm AMPM" and "h:mm:ss AMPM".
    settings.ShortTimeFormat = hours + sep + "mm" + (clock24 ? "" : " AMPM");
    settings.LongTimeFormat = hours + sep + "mm" + sep + "ss" + (clock24 ? "" : " AMPM");
  }
  // ICU calls do nothing when given a failing status, so the status from the number symbols must
  // be cleared before it is reused.
  status = U_ZERO_ERROR;
  icu::DateFormatSymbols names(locale, status);
  if (U_SUCCESS(status)) {
    std::int32_t count = 0;
    const icu::UnicodeString* am_pm = names.getAmPmStrings(count);
    if (count >= 2) {
      settings.TimeAMString = UnicodeToUtf8(am_pm[0]);
      settings.TimePMString = UnicodeToUtf8(am_pm[1]);
    }
  }
  return settings;
}

TValueTextConversion ConvertOldValueText(std::uint8_t field_type, const std::string& text,
                                         const TLanguageSettings& settings,
                                         std::string* converted) {
  std::string result = text;
  const std::string trimmed = TrimBlanks(text);
  // Blank text is kept unchanged, as is any date or time text that none of the readers accept.
  if (!trimmed.empty()) {
    int year = 0, month = 0, day = 0, ms = 0;
    switch (field_type) {
      case fldDate:
        // Keywords are matched ignoring case.
        if (EqualsNoCase(trimmed, "DATE")) {
          result = "CURRENT_DATE";
        } else if (ReadDate(trimmed, settings, &year, &month, &day)) {
          result = DateLiteral(year, month, day);
        }
        break;
      case fldTime:
        if (EqualsNoCase(trimmed, "TIME")) {
          result = "CURRENT_TIME";
        } else if (ReadTime(trimmed, settings, &ms)) {
          result = TimeLiteral(ms);
        }
        break;
      case fldTimeStamp: {
        if (EqualsNoCase(trimmed, "NOW")) {
          result = "CURRENT_TIMESTAMP";
        } else if (EqualsNoCase(trimmed, "DATE")) {
          result = "CURRENT_DATE";
        } else if (EqualsNoCase(trimmed, "TIME")) {
          result = "CURRENT_TIME";
        } else if (ReadDate(trimmed, settings, &year, &month, &day)) {
          result = DateLiteral(year, month, day);
        } else if (ReadTime(trimmed, settings, &ms)) {
          result = TimeLiteral(ms);
        } else {
          // A date and a time: the date ends at the first blank.
          const std::size_t blank = trimmed.find(' ');
          if (blank != std::string::npos &&
              ReadDate(trimmed.substr(0, blank), settings, &year, &month, &day) &&
              ReadTime(trimmed.substr(blank + 1), settings, &ms)) {
            result = DateLiteral(year, month, day) + " " + TimeLiteral(ms);
          }
        }
        break;
      }
      case fldFloat: {
        std::string plain;
        if (!ReadNumberText(trimmed, settings.DecimalSeparator, &plain)) {
          // Returns without writing the output.
          return TValueTextConversion::kNotNumber;
        }
        // Read without the C library's locale (see GeneralFloatText).
        double value = 0.0;
        const std::from_chars_result read =
            std::from_chars(plain.data(), plain.data() + plain.size(), value);
        // The whole text must be read and the value must be finite: "1,5e3" with ',' gives
        // "1.5e3", read as 1500 and written "1500".
        if (read.ec != std::errc() || read.ptr != plain.data() + plain.size() ||
            !std::isfinite(value)) {
          return TValueTextConversion::kNotNumber;
        }
        result = GeneralFloatText(value);
        break;
      }
      case fldBCD: {
        TDecimal d;
        // Unlike floats, no exponent is accepted; "3,14159" with ',' rounds to "3.1416".
        if (!ParseDecimal(trimmed, settings.DecimalSeparator, &d)) {
          return TValueTextConversion::kNotNumber;
        }
        RoundDecimal(&d, 4);
        result = DecimalText(d);
        break;
      }
      default:
        break;
    }
  }
  // Every result, including text kept as it was, is cut to the longest value text a descriptor
  // holds.
  if (result.size() > kMaxValueTextLength) result.resize(kMaxValueTextLength);
  *converted = std::move(result);
  return TValueTextConversion::kConverted;
}

}  // namespace tabula
