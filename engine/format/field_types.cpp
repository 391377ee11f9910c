/*
 * Implements the byte codecs the header declares: the storage size and name of each field type,
 * day-number dates and timestamps, packed BCD decimals, 80-bit extended floats, and the 768-byte
 * field descriptor. Every function works only on buffers the caller passes and keeps no state
 * between calls. The caller must supply the full buffer each codec touches: kBcdValueSize bytes
 * for BCD, kExtendedValueSize bytes for extended floats, kEncodedLength bytes for EncodeTo.
 * DecodeBcd and BcdToText check the value with BcdWellFormed before reading any digit. DecodeFrom
 * builds a temporary and assigns it only on success. The reserved-area accessors turn absolute
 * descriptor offsets into indexes inside Reserved.
 */
#include "engine/format/field_types.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"

namespace tabula {

// Bytes, varbytes and unknown codes fall to the default and keep their declared size. A string
// adds one byte for its terminating zero, so declared size 20 gives 21.
std::uint8_t PhysicalSizeOf(std::uint8_t field_type, std::uint8_t field_size) {
  switch (field_type) {
    case fldString:
      // A declared size of 255 cannot be stored; validation keeps sizes at 250 or below.
      return static_cast<std::uint8_t>(field_size < 255 ? field_size + 1 : 255);
    case fldDate:
    case fldInteger:
    case fldTime:
    case fldUnsignedInteger:
      return 4;
    case fldBlob:
    case fldFloat:
    case fldTimeStamp:
    case fldLargeInt:
      return 8;
    case fldBoolean:
    case fldSmallInt:
    case fldWord:
      return 2;
    case fldBCD:
      return static_cast<std::uint8_t>(kBcdValueSize);
    case fldExtendedFloat:
      return static_cast<std::uint8_t>(kExtendedValueSize);
    default:
      return field_size;
  }
}

// Each name is a string literal with static storage, so the returned view stays valid for the life
// of the program.
std::string_view FieldTypeName(std::uint8_t field_type) {
  switch (field_type) {
    case fldString:
      return "string";
    case fldDate:
      return "date";
    case fldBlob:
      return "BLOB";
    case fldBoolean:
      return "boolean";
    case fldSmallInt:
      return "smallint";
    case fldInteger:
      return "integer";
    case fldFloat:
      return "float";
    case fldBCD:
      return "BCD";
    case fldBytes:
      return "bytes";
    case fldTime:
      return "time";
    case fldTimeStamp:
      return "timestamp";
    case fldWord:
      return "word";
    case fldUnsignedInteger:
      return "unsigned integer";
    case fldExtendedFloat:
      return "extended float";
    case fldVarBytes:
      return "varbytes";
    case fldLargeInt:
      return "largeint";
    default:
      return "unknown";
  }
}

// ---- Dates and times -------------------------------------------------------------------------

namespace {

// Days in a full Gregorian cycle: 400 × 365 plus 97 leap days.
constexpr std::int32_t kDaysPer400Years = 146097;
// A century whose last year is not a leap year: 100 × 365 plus 24.
constexpr std::int32_t kDaysPer100Years = 36524;
constexpr std::int32_t kDaysPer4Years = 1461;
constexpr std::int32_t kLastDayNumber = 3652059;  // 9999-12-31

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Callers must pass month 1..12, because kDays is indexed by month - 1 without a check.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
  // The && chain short-circuits, so DaysInMonth is reached only once month is known to be 1..12.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

// Adds the days of all earlier years, the days of the earlier months of this year, then day. For
// 2000-03-01: y = 1999 gives 729635 + 499 - 19 + 4 = 730119, plus 31 + 29 gives 730179, plus 1
// gives 730180. Nothing is validated here.
std::int32_t EncodeDate(int year, int month, int day) {
  const std::int32_t y = year - 1;
  std::int32_t number = 365 * y + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) number += DaysInMonth(year, m);
  return number + day;
}

// Peels 400-year, 100-year, 4-year and 1-year blocks off the zero-based day. Tracing 730180: rest
// 730179 gives y 1601 with rest 145791, then y 1901 with rest 36219, then y 1997 with rest 1155,
// then y 2000 with rest 60. January and February use 60 days, which leaves March 1.
bool DecodeDate(std::int32_t day_number, int* year, int* month, int* day) {
  if (day_number < 1 || day_number > kLastDayNumber) return false;
  std::int32_t rest = day_number - 1;
  int y = 1 + 400 * (rest / kDaysPer400Years);
  rest %= kDaysPer400Years;
  std::int32_t part = rest / kDaysPer100Years;
  rest %= kDaysPer100Years;
  // rest / 36524 can be 4 only at zero-based day 146096 of a cycle. Folding it back keeps that day
  // in the fourth century as its 36525th day.
  if (part == 4) {  // the last day of a 400-year cycle
    --part;
    rest += kDaysPer100Years;
  }
  y += 100 * part;
  y += 4 * (rest / kDaysPer4Years);
  rest %= kDaysPer4Years;
  part = rest / 365;
  rest %= 365;
  // rest / 365 reaches 4 only at zero-based day 1460 of a 4-year block, which is the 366th day of
  // its leap year.
  if (part == 4) {  // the last day of a leap year
    --part;
    rest += 365;
  }
  y += part;
  int m = 1;
  // Month lengths are taken for the decoded year y, so February gets 29 days in leap years.
  while (rest >= DaysInMonth(y, m)) {
    rest -= DaysInMonth(y, m);
    ++m;
  }
  *year = y;
  *month = m;
  *day = rest + 1;
  return true;
}

// The product is formed in double because 730180 × 86400000 overflows int32. Even the last day,
// about 3.16e14 ms, stays below 2^53, so whole milliseconds are exact.
double EncodeTimeStamp(std::int32_t day_number, std::int32_t milliseconds) {
  return static_cast<double>(day_number) * kMillisecondsPerDay + milliseconds;
}

bool DecodeTimeStamp(double value, std::int32_t* day_number, std::int32_t* milliseconds) {
  // The range check runs before llround so the integer conversion cannot overflow. Any value below
  // one full day is refused, because day 0 is not a date.
  if (!std::isfinite(value) || value < kMillisecondsPerDay ||
      value >= (static_cast<double>(kLastDayNumber) + 1) * kMillisecondsPerDay) {
    return false;
  }
  // llround rounds halves away from zero, so the milliseconds come out as 0..86399999.
  const std::int64_t total = std::llround(value);
  const std::int64_t day = total / kMillisecondsPerDay;
  if (day > kLastDayNumber) return false;  // rounded up past the last day
  *day_number = static_cast<std::int32_t>(day);
  *milliseconds = static_cast<std::int32_t>(total % kMillisecondsPerDay);
  return true;
}

// ---- BCD -------------------------------------------------------------------------------------

namespace {

// EncodeBcd always writes 32 digits, which is half of the 64 nibbles that bytes 2-33 can hold.
constexpr std::size_t kBcdDigitsWritten = 32;
constexpr std::uint8_t kBcdSignBit = 0x80;
// Only bits 0-5 carry the places; bit 6 is ignored on reading.
constexpr std::uint8_t kBcdPlacesMask = 0x3F;

// Callers here use exponents of 0 to 4, well inside the uint64 range.
std::uint64_t PowerOf10(int exponent) {
  std::uint64_t value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// Digit index 0 is the high nibble of byte 2. Index 3, for example, is the low nibble of byte 3.
int BcdDigit(const std::uint8_t* src, std::size_t index) {
  const std::uint8_t byte = src[2 + index / 2];
  return index % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

// Checks the digit count, places and nibbles of a stored BCD value.
bool BcdWellFormed(const std::uint8_t* src) {
  const std::size_t digits = src[0];
  const std::size_t places = src[1] & kBcdPlacesMask;
  // Capping the count at 64 keeps BcdDigit inside bytes 2-33, since index 63 reads byte 33.
  if (digits > kBcdMaxDigits || places > digits) return false;
  for (std::size_t i = 0; i < digits; ++i) {
    if (BcdDigit(src, i) > 9) return false;
  }
  return true;
}

}  // namespace

bool EncodeBcd(std::uint8_t* dst, std::int64_t scaled, std::uint8_t scale) {
  if (scale > kBcdDigitsWritten) return false;
  const bool negative = scaled < 0;
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  // Fractional digits to write, most significant first, and the integer part.
  std::uint64_t integer_part;
  std::uint64_t fraction;
  int fraction_digits;
  // Drops 4 - scale digits and rounds the magnitude, so the rounding is half away from zero once
  // the sign is applied. For -123456 (-12.3456) at scale 2: divisor 100, 1234 with remainder 56,
  // and 112 >= 100 rounds up to 1235. That gives integer part 12 and fraction 35.
  if (scale < 4) {
    const std::uint64_t divisor = PowerOf10(4 - scale);
    std::uint64_t rounded = magnitude / divisor;
    if ((magnitude % divisor) * 2 >= divisor) ++rounded;
    integer_part = rounded / PowerOf10(scale);
    fraction = rounded % PowerOf10(scale);
    fraction_digits = scale;
  } else {
    integer_part = magnitude / 10000;
    fraction = magnitude % 10000;
    fraction_digits = 4;
  }
  std::uint8_t digits[kBcdDigitsWritten] = {};
  // Integer digits end at position 32 - scale, and the fraction digits begin there. At scale 32
  // there is no room for an integer part.
  const std::size_t integer_digits = kBcdDigitsWritten - scale;
  for (std::size_t i = integer_digits; i-- > 0 && integer_part != 0;) {
    digits[i] = static_cast<std::uint8_t>(integer_part % 10);
    integer_part /= 10;
  }
  // An integer part left over means it did not fit. This returns before dst is touched.
  if (integer_part != 0) return false;
  for (int i = fraction_digits - 1; i >= 0; --i) {
    digits[integer_digits + i] = static_cast<std::uint8_t>(fraction % 10);
    fraction /= 10;
  }
  bool any_digit = false;
  // Zeroing first lets each nibble be ORed in cleanly.
  std::memset(dst, 0, kBcdValueSize);
  dst[0] = kBcdDigitsWritten;
  for (std::size_t i = 0; i < kBcdDigitsWritten; ++i) {
    any_digit = any_digit || digits[i] != 0;
    dst[2 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? digits[i] << 4 : digits[i]);
  }
  // The sign is set only when some digit is nonzero. Scaled -1 at scale 2 rounds to zero and is
  // stored as positive zero.
  dst[1] = static_cast<std::uint8_t>((negative && any_digit ? kBcdSignBit : 0) | scale);
  return true;
}

bool DecodeBcd(const std::uint8_t* src, std::int64_t* scaled) {
  if (!BcdWellFormed(src)) return false;
  const std::size_t digits = src[0];
  const std::size_t places = src[1] & kBcdPlacesMask;
  // The integer part may hold at most 15 digits so that value × 10^4 fits 64 bits.
  constexpr std::uint64_t kIntegerLimit = std::numeric_limits<std::int64_t>::max() / 10000;
  std::uint64_t integer_part = 0;
  // The limit is checked after each digit. Because integer_part stays at or below the limit, the
  // next × 10 + 9 still fits in uint64.
  for (std::size_t i = 0; i < digits - places; ++i) {
    integer_part = integer_part * 10 + static_cast<std::uint64_t>(BcdDigit(src, i));
    if (integer_part > kIntegerLimit) return false;
  }
  std::uint64_t fraction = 0;
  // Takes the first four stored places and pads with zeros when there are fewer. Stored 12.5 with
  // places 1 gives fraction 5000, so magnitude is 125000.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t index = digits - places + i;
    fraction = fraction * 10 + (i < places ? static_cast<std::uint64_t>(BcdDigit(src, index)) : 0);
  }
  // The fifth place decides the rounding. A fraction of 9999 that rounds up becomes 10000 and
  // carries into the integer part through the sum below.
  if (places > 4 && BcdDigit(src, digits - places + 4) >= 5) ++fraction;
  const std::uint64_t magnitude = integer_part * 10000 + fraction;
  // A 15-digit integer part times 10000, plus the fraction, can still pass INT64_MAX. This check
  // catches that case.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  const bool negative = (src[1] & kBcdSignBit) != 0;
  *scaled = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Leading zeros of the integer part are dropped, and every stored place is kept, including
// trailing zeros. Digits ...001250 with 2 places give "12.50". Because the sign needs a nonzero
// digit, "-0" is never produced.
bool BcdToText(const std::uint8_t* src, std::string* text) {
  if (!BcdWellFormed(src)) return false;
  const std::size_t digits = src[0];
  const std::size_t places = src[1] & kBcdPlacesMask;
  std::string integer_text;
  std::string fraction_text;
  bool any_digit = false;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = BcdDigit(src, i);
    any_digit = any_digit || digit != 0;
    if (i < digits - places) {
      if (!integer_text.empty() || digit != 0)
        integer_text.push_back(static_cast<char>('0' + digit));
    } else {
      fraction_text.push_back(static_cast<char>('0' + digit));
    }
  }
  if (integer_text.empty()) integer_text = "0";
  std::string result = any_digit && (src[1] & kBcdSignBit) != 0 ? "-" : "";
  result += integer_text;
  if (!fraction_text.empty()) result += "." + fraction_text;
  *text = std::move(result);
  return true;
}

// ---- Extended float --------------------------------------------------------------------------

void EncodeExtended(std::uint8_t* dst, double value) {
  // Reads the double's bit pattern. The 52-bit fraction is shifted up 11 bits beneath an explicit
  // integer bit, which fills the 64-bit mantissa.
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 63) << 15);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  std::uint64_t mantissa = 0;
  int stored_exponent = 0;
  // A NaN keeps its payload bits shifted into the mantissa. Infinity carries only the integer bit.
  if (exponent == 0x7FF) {  // infinity or NaN
    stored_exponent = 0x7FFF;
    mantissa = (std::uint64_t{1} << 63) | (fraction << 11);
  } else if (exponent != 0) {
    // Rebiases the exponent from 1023 to 16383. For 1.0, 1023 becomes 0x3FFF with mantissa 1 <<
    // 63.
    stored_exponent = exponent - 1023 + 16383;
    mantissa = (std::uint64_t{1} << 63) | (fraction << 11);
  } else if (fraction != 0) {  // a subnormal double is a normal extended value
    // A subnormal double is fraction × 2^-1074. Shifting its top set bit up to bit 63 normalises
    // it. The smallest one, fraction 1, gets stored exponent 15309.
    int top = 51;
    while ((fraction >> top) == 0) --top;
    stored_exponent = top - 1074 + 16383;
    mantissa = fraction << (63 - top);
  }
  EncodeFixed64(dst, mantissa);
  EncodeFixed16(dst + 8, static_cast<std::uint16_t>(sign | stored_exponent));
}

// Zero of either sign falls through all branches with exponent 0 and mantissa 0.
double DecodeExtended(const std::uint8_t* src) {
  const std::uint64_t mantissa = DecodeFixed64(src);
  const std::uint16_t sign_exponent = DecodeFixed16(src + 8);
  const bool negative = (sign_exponent & 0x8000) != 0;
  const int exponent = sign_exponent & 0x7FFF;
  double value;
  if (exponent == 0x7FFF) {
    // Shifting left drops the integer bit, so only the fraction decides between infinity and NaN.
    value = (mantissa << 1) == 0 ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
  } else if (mantissa == 0) {
    value = 0.0;
  } else {
    // Denormal extended values (exponent 0) use the exponent of 1.
    const int unbiased = (exponent == 0 ? 1 : exponent) - 16383 - 63;
    value = std::ldexp(static_cast<double>(mantissa), unbiased);
  }
  return negative ? -value : value;
}

// ---- Field descriptor ------------------------------------------------------------------------

void TFieldDescriptor::EncodeTo(std::uint8_t* dst) const {
  // Each member goes to its offset in the layout table. Reserved is copied verbatim, so
  // cursor-only data stored there survives a write.
  EncodeFixed16(dst + kDescFieldNo, FieldNo);
  EncodeShortString(dst + kDescFieldName, FieldName, kMaxFieldNameLength);
  EncodeShortString(dst + kDescFieldDescription, FieldDescription, kMaxFieldDescriptionLength);
  dst[kDescFieldType] = FieldType;
  dst[kDescFieldSubType] = FieldSubType;
  dst[kDescFieldSize] = FieldSize;
  dst[kDescFieldScale] = FieldScale;
  dst[kDescPhysicalSize] = PhysicalSize;
  dst[kDescPhysicalScale] = PhysicalScale;
  EncodeFixed16(dst + kDescFieldOffset, FieldOffset);
  dst[kDescRequired] = Required ? 1 : 0;
  dst[kDescCharCase] = CharCase;
  EncodeShortString(dst + kDescMinValue, MinValue, kMaxValueTextLength);
  EncodeShortString(dst + kDescMaxValue, MaxValue, kMaxValueTextLength);
  EncodeShortString(dst + kDescDefaultValue, DefaultValue, kMaxValueTextLength);
  dst[kDescComputed] = Computed ? 1 : 0;
  std::memcpy(dst + kDescReserved, Reserved.data(), kDescReservedLength);
}

std::uint16_t TFieldDescriptor::DecodeFrom(const std::uint8_t* src, std::size_t size,
                                           bool lenient) {
  if (src == nullptr || size < kEncodedLength) return TABULA_HEADERCORRUPT;
  // Decoding goes into a temporary, so a failed text leaves *this unchanged.
  TFieldDescriptor decoded;
  const auto text = [&](std::size_t offset, std::size_t capacity, std::string* out) {
    if (DecodeShortString(src + offset, capacity, out)) return true;
    if (!lenient) return false;
    // The cap keeps a lenient read inside the 768 bytes checked above. MinValue at 94 with length
    // byte 200 reads 200 bytes, running on into MaxValue. That is allowed because the cap here is
    // 673.
    const std::size_t length = std::min<std::size_t>(src[offset], kEncodedLength - offset - 1);
    out->assign(reinterpret_cast<const char*>(src + offset + 1), length);
    return true;
  };
  // Short-circuit evaluation stops at the first text that fails.
  if (!text(kDescFieldName, kMaxFieldNameLength, &decoded.FieldName) ||
      !text(kDescFieldDescription, kMaxFieldDescriptionLength, &decoded.FieldDescription) ||
      !text(kDescMinValue, kMaxValueTextLength, &decoded.MinValue) ||
      !text(kDescMaxValue, kMaxValueTextLength, &decoded.MaxValue) ||
      !text(kDescDefaultValue, kMaxValueTextLength, &decoded.DefaultValue)) {
    return TABULA_HEADERCORRUPT;
  }
  decoded.FieldNo = DecodeFixed16(src + kDescFieldNo);
  decoded.FieldType = src[kDescFieldType];
  decoded.FieldSubType = src[kDescFieldSubType];
  decoded.FieldSize = src[kDescFieldSize];
  decoded.FieldScale = src[kDescFieldScale];
  decoded.PhysicalSize = src[kDescPhysicalSize];
  decoded.PhysicalScale = src[kDescPhysicalScale];
  decoded.FieldOffset = DecodeFixed16(src + kDescFieldOffset);
  decoded.Required = src[kDescRequired] != 0;
  decoded.CharCase = src[kDescCharCase];
  decoded.Computed = src[kDescComputed] != 0;
  std::memcpy(decoded.Reserved.data(), src + kDescReserved, kDescReservedLength);
  *this = std::move(decoded);
  return 0;
}

namespace {

// Turns an absolute descriptor offset into a Reserved index by subtracting 248. A damaged length
// byte yields an empty string.
std::string ReservedText(const std::array<std::uint8_t, kDescReservedLength>& reserved,
                         std::size_t offset, std::size_t capacity) {
  std::string text;
  if (!DecodeShortString(reserved.data() + (offset - kDescReserved), capacity, &text)) return {};
  return text;
}

}  // namespace

std::string TFieldDescriptor::QualifiedName() const {
  return ReservedText(Reserved, kDescQualifiedName, kMaxQualifiedNameLength);
}

// The setters change only Reserved. EncodeTo then carries the change into the stored bytes.
void TFieldDescriptor::SetQualifiedName(std::string_view name) {
  EncodeShortString(Reserved.data() + (kDescQualifiedName - kDescReserved), name,
                    kMaxQualifiedNameLength);
}

std::uint16_t TFieldDescriptor::SourceFieldNo() const {
  // Index 101 follows the qualified name's length byte and 100 characters, which occupy indexes
  // 0-100.
  return DecodeFixed16(Reserved.data() + (kDescSourceFieldNo - kDescReserved));
}

void TFieldDescriptor::SetSourceFieldNo(std::uint16_t number) {
  EncodeFixed16(Reserved.data() + (kDescSourceFieldNo - kDescReserved), number);
}

std::string TFieldDescriptor::SourceDirectory() const {
  return ReservedText(Reserved, kDescSourceDirectory, kMaxSourceDirectoryLength);
}

void TFieldDescriptor::SetSourceDirectory(std::string_view directory) {
  // Index 103 is just after the two bytes of the source field number.
  EncodeShortString(Reserved.data() + (kDescSourceDirectory - kDescReserved), directory,
                    kMaxSourceDirectoryLength);
}

}  // namespace tabula
