// The table formats of older engine versions (format versions 0 to 4, version texts "1.00" to
// "2.00"), as far as the upgrade reads them, and the conversions of their items into the
// current format (version 5).
//
// Data file: the 127-byte header has the current layout. The field descriptors that follow it
// are 768 bytes in versions 3 and 4 (the current layout, where only the number, name,
// description, type, subtype, size, scale, offset, required flag, the case rule (version 4
// only) and the three value texts are read) and 265 bytes in versions 0 to 2:
//
//   OFFSET  SIZE  MEANING (versions 0 to 2)
//        0     2  field number
//        2    31  field name, short string of 30
//       33    51  field description, short string of 50
//       84     1  field type
//       85     1  subtype
//       86     1  size
//       87     1  scale
//       88     2  field offset in the old record
//       90     1  required
//       91     1  not used
//       92    51  minimum value, short string of 50
//      143    51  maximum value, short string of 50
//      194    51  default value, short string of 50
//      245    20  not used
//
// Records keep the current record header (status, link, identifier: 9 bytes); each field is read
// at its old offset. A BLOB field holds in version 4 the current 9 bytes (null flag, first block,
// owner) and in versions 0 to 3 a null flag and a 32-bit position: the byte offset of the first
// block in the BLOB file, 0 for none. A BCD field holds a null flag and a signed 64-bit integer N
// whose last decimal digit is the number of decimal places of the value written by the digits
// before it (1232 is 1.23, 52 is 0.05, -1230 is -123).
//
// Index file: versions 3 and 4 have the current 4096-byte header. Versions 0 to 2 have a
// 2560-byte header: the change counter at 0 (4 bytes), the number of secondary indexes at 13 (1
// byte), and from 14 one 76-byte descriptor per index, the primary first:
//
//   OFFSET  SIZE  MEANING
//        0    31  index name, short string of 30
//       31     1  key length
//       32     1  descending
//       33     1  case-insensitive
//       34     1  unique
//       35     1  number of fields
//       36    32  field numbers, 16 × 16 bits
//       68     4  root page
//       72     4  free-chain head
//
// BLOB file: the 512-byte header has the current layout, but the free-chain head (9) and the
// next block (13) are byte offsets, as are the previous and next links (0 and 4) of each block.
// Positions convert into block numbers as (position − 512) div B + 1 for block size B.
//
// Thread-safety: pure functions and value types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/format/field_types.h"
#include "engine/format/index_format.h"

namespace tabula {

constexpr std::size_t kOldShortDescriptorSize = 265;  // versions 0 to 2
constexpr std::size_t kOldIndexHeaderSize = 2560;     // versions 0 to 2
constexpr std::size_t kOldIndexDescriptorSize = 76;
constexpr std::size_t kOldBlobSlotSize = 4;  // a block position, versions 0 to 3
constexpr std::size_t kOldBcdValueSize = 8;

// The size of one field descriptor of format version `version` (0 to 4).
std::size_t OldDescriptorSize(std::uint8_t version);

// What the upgrade takes from an old field descriptor.
struct TOldFieldDescriptor {
  std::uint16_t FieldNo = 0;
  std::string FieldName;
  std::string FieldDescription;
  std::uint8_t FieldType = 0;
  std::uint8_t FieldSubType = 0;
  std::uint8_t FieldSize = 0;
  std::uint8_t FieldScale = 0;
  std::uint16_t FieldOffset = 0;
  bool Required = false;
  std::uint8_t CharCase = 0;  // version 4 only
  std::string MinValue;
  std::string MaxValue;
  std::string DefaultValue;
};

// Reads one descriptor of format version `version` from `size` bytes (unscrambled). Returns 0,
// or TABULA_HEADERCORRUPT when fewer bytes than OldDescriptorSize are given or a short string's
// length byte exceeds its capacity.
std::uint16_t DecodeOldDescriptor(std::uint8_t version, const std::uint8_t* src, std::size_t size,
                                  TOldFieldDescriptor* descriptor);

// The area the old field takes in an old record: 1 + the old value size (5 for a BLOB in
// versions 0 to 3, 9 in version 4; 9 for BCD; the current physical size otherwise), 0 for the
// auto-increment field, which has none.
std::size_t OldFieldAreaSize(std::uint8_t version, const TOldFieldDescriptor& descriptor);

// A block position of versions 0 to 3 (a byte offset in the BLOB file) as a block number for
// block size `block_size`: 0 stays 0. A position that cannot be a block's offset (negative,
// inside the header, or not on a block boundary) is damaged and becomes 0, no block, so that a
// value never reaches another value's blocks through it.
std::int32_t OldBlobPositionToBlock(std::int32_t position, std::uint16_t block_size);

// An old BCD value (the signed 64-bit integer N) as exact decimal text rounded half away from
// zero to four decimal places, without trailing zeros or a trailing point: 1232 gives "1.23",
// 52 "0.05", -1230 "-123", 70 "7", 0 "0".
std::string OldBcdText(std::int64_t value);

// Stores decimal text ("-12.345", "7", ".5"; an optional sign, digits and at most one ".") as a
// 32-digit BCD value with `scale` decimal places, rounding half away from zero, in exact decimal
// arithmetic. Returns false, writing nothing, for text that is not such a number, a scale above
// 32 or an integer part with more than 32 − scale digits.
bool EncodeBcdText(std::uint8_t* dst, std::string_view text, std::uint8_t scale);

// The index header of an old index file of versions 0 to 2 (`size` bytes from its start,
// unscrambled) as a current header: zeroed, with the old change counter, version 5, next page 1,
// the number of secondary indexes, and for the primary and each secondary index the name, key
// length, descending flag (for the whole index and every field), case-insensitive and unique
// flags, field count, field numbers, root page and free-chain head; compression NONE, no
// parameter chain and a record count of 0. The two system slots get their fixed definitions.
// Returns 0, or TABULA_HEADERCORRUPT when fewer than 2560 bytes are given, the count of
// secondary indexes is above 30, a name's length byte exceeds 30 or a field count exceeds 16.
std::uint16_t DecodeOldIndexHeader(const std::uint8_t* src, std::size_t size, TIndexHeader* header);

// The number and date format settings of one locale, used to read the value texts (minimum,
// maximum and default) of old field descriptors, which were written in the table's locale.
struct TLanguageSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '-';
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongDateFormat = "dddd, mmmm dd, yyyy";
  char TimeSeparator = ':';
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "hh:mm";
  std::string LongTimeFormat = "hh:mm:ss";
  int CurrencyDecimals = 2;
  std::string CurrencyString;
};

// The settings of LocaleID 0 are the defaults above. For another locale they come from ICU's
// data for the locale's language (the settings a user has changed are never consulted); a
// locale ICU does not know gets the defaults too.
TLanguageSettings LanguageSettingsFor(std::uint16_t locale_id, std::uint16_t sort_id);

// The outcome of converting one old value text.
enum class TValueTextConversion : std::uint8_t {
  kConverted,  // `converted` holds the text to store
  kNotNumber,  // a float or BCD text that does not read as a number: the upgrade stops
};

// Converts an old minimum, maximum or default text of a field of `field_type` into the current
// notation (date and time literals, "." as decimal separator, the CURRENT_ keywords), reading it
// under `settings`:
//  - date: "DATE" (any case) gives "CURRENT_DATE"; a date in the locale's short date format
//    gives yyyy-mm-dd; anything else stays.
//  - time: "TIME" gives "CURRENT_TIME"; a time (hours and minutes, optional seconds and
//    milliseconds, optional AM/PM text) gives hh:mm, then :ss when the seconds are not 0, and
//    within that .z (milliseconds, not padded) when they are not 0; anything else stays.
//  - timestamp: "NOW", "DATE" and "TIME" give the CURRENT_ keywords; a date and a time give
//    both literals joined by a blank; a date alone or a time alone gives its literal; anything
//    else stays.
//  - float: a number (locale decimal separator, optional exponent) is written with at most 15
//    significant digits and "." ("1.5", "1E20"); other text is kNotNumber.
//  - BCD: a number rounded to four decimal places, written exactly without trailing zeros;
//    other text is kNotNumber.
//  - every other type, and an empty text: unchanged.
// The result is cut to 50 characters.
TValueTextConversion ConvertOldValueText(std::uint8_t field_type, const std::string& text,
                                         const TLanguageSettings& settings, std::string* converted);

}  // namespace tabula
