/*
 * Converts field values between the engine's stored bytes and application types, and keeps the
 * definition lists and field list a dataset uses. A TField holds no value: each getter reads the
 * active record's bytes through TFieldValue and decodes them by data type. That read happens in
 * place when the dataset allows it, else into a zeroed TValueBuffer, and types with no direct
 * decoding fall back to parsing their text. Each setter encodes into a local buffer and hands it
 * to the dataset through SetData. Dates pass between TDateTime and the engine's day numbers and
 * millisecond stamps through TimeStampOf and DateTimeOf. TFields keeps a case-insensitive
 * open-addressing name table plus remembered lookups, which Add, InsertFront, RemoveDataFields and
 * Clear rebuild or reset, so stored field pointers are dropped whenever the list changes.
 */
#include "components/fields.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "components/component.h"
#include "components/dataset.h"
#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"
#include "engine/format/field_types.h"

namespace tabula {

namespace {

constexpr double kDaysBeforeOrigin = 693594.0;  // day number of 1899-12-30
constexpr double kMsPerDay = 86400000.0;

// Milliseconds since 0001-01-01 minus one day (the engine's timestamp value) of a TDateTime.
double TimeStampOf(TDateTime value) { return std::round((value + kDaysBeforeOrigin) * kMsPerDay); }
// Inverse of TimeStampOf without its rounding: TDateTime 0.0 becomes the stamp 693594 × 86400000 =
// 59926521600000, and this turns that stamp back into 0.0.
TDateTime DateTimeOf(double time_stamp) { return time_stamp / kMsPerDay - kDaysBeforeOrigin; }

// Parses "yyyy-mm-dd", "hh:nn[:ss[.zzz]]" or both separated by a blank or "T".
bool ParseDateTime(const std::string& given, TDateTime* value) {
  // A date part is tried only when the text holds a '-', so "12:30" goes straight to the time part
  // and yields 750/1440 ≈ 0.5208 with no day count.
  const std::string text = TrimWhiteSpace(given);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  std::size_t at = 0;
  // Reads at most max_digits decimal digits starting at `at` and advances past them; true when at
  // least one digit was read, so "2024-1-5" parses while a missing part fails.
  auto number = [&](int* out, std::size_t max_digits) {
    std::size_t start = at;
    long result = 0;
    while (at < text.size() && at - start < max_digits &&
           std::isdigit(static_cast<unsigned char>(text[at]))) {
      result = result * 10 + (text[at] - '0');
      ++at;
    }
    *out = static_cast<int>(result);
    return at > start;
  };
  bool has_date = false;
  if (text.find('-') != std::string::npos) {
    if (!number(&year, 4) || at >= text.size() || text[at++] != '-' || !number(&month, 2) ||
        at >= text.size() || text[at++] != '-' || !number(&day, 2)) {
      return false;
    }
    if (!IsValidDate(year, month, day)) return false;
    has_date = true;
    // One blank or 'T' may separate the date from a time; any other character after the day
    // rejects the text.
    if (at < text.size()) {
      if (text[at] != ' ' && text[at] != 'T') return false;
      ++at;
    }
  }
  if (at < text.size()) {
    // A time needs hours and minutes; seconds and milliseconds are optional, each introduced by
    // its own separator.
    if (!number(&hour, 2) || at >= text.size() || text[at++] != ':' || !number(&minute, 2)) {
      return false;
    }
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!number(&second, 2)) return false;
      if (at < text.size() && text[at] == '.') {
        ++at;
        if (!number(&ms, 3)) return false;
      }
    }
    // Leftover characters or out-of-range clock parts reject the text; "24:00" fails on hour > 23.
    if (at != text.size() || hour > 23 || minute > 59 || second > 59) return false;
  }
  // Whitespace-only input trims to empty and fails here instead of yielding 0.0.
  if (!has_date && text.empty()) return false;
  // Example: "2000-01-01 06:00" gives EncodeDate(2000,1,1) − 693594 days plus 21600/86400 = 0.25.
  const double days = has_date ? EncodeDate(year, month, day) - kDaysBeforeOrigin : 0.0;
  *value = days + ((hour * 60.0 + minute) * 60.0 + second + ms / 1000.0) / 86400.0;
  return true;
}

// Fifteen significant digits keep short decimals short: 0.1 prints "0.1" rather than its binary
// expansion, and 1e20 prints "1e+20".
std::string FloatText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Blanks are trimmed first, so " 42 " reaches ParseInt64 as "42".
bool ParseInteger(const std::string& given, std::int64_t* value) {
  return ParseInt64(TrimWhiteSpace(given), value);
}

// The bytes of one field value. Every engine field fits the local array; only a calculated field
// declared larger goes to the heap, so that reading a value allocates nothing.
class TValueBuffer {
 public:
  // The full size is zeroed, so text shorter than the field is followed by zero bytes that supply
  // its terminator.
  explicit TValueBuffer(std::size_t size) : size_(size) {
    if (size > sizeof local_) heap_.resize(size);
    std::memset(data(), 0, size);
  }
  // An empty heap_ means the value fits local_; a zero-size buffer also points at local_.
  std::uint8_t* data() { return heap_.empty() ? local_ : heap_.data(); }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t local_[256];
  std::vector<std::uint8_t> heap_;
  std::size_t size_;
};

// The value of a field in the dataset's active record, for reading: where the dataset stores
// the value in the stored form it is read in place, else it is copied out.
class TFieldValue {
 public:
  // After Read, data_ points either into the dataset's record or into copy_; copying is deleted
  // because a copy's data_ would still point at the original's buffer.
  explicit TFieldValue(const TField& field) : field_(field), size_(field.DataSize()) {}
  TFieldValue(const TFieldValue&) = delete;
  TFieldValue& operator=(const TFieldValue&) = delete;
  // Finds (or copies) the value; false when null.
  bool Read() {
    bool in_place = false;
    // The dataset decides on each call whether it can hand out its own bytes; when it can, a null
    // pointer is how it reports a null value.
    data_ = field_.DataSet().FieldValueInPlace(field_, &in_place);
    if (in_place) return data_ != nullptr;
    // Otherwise the bytes are copied into a DataSize buffer, and GetFieldData reports null through
    // its result.
    copy_.emplace(size_);
    data_ = copy_->data();
    return field_.DataSet().GetFieldData(field_, copy_->data());
  }
  // REQUIRES: Read() returned true.
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const TField& field_;
  std::size_t size_;
  const std::uint8_t* data_ = nullptr;
  std::optional<TValueBuffer> copy_;
};

// Trailing characters make strtod stop short, so *end is not the terminator and parsing fails.
bool ParseFloat(const std::string& given, double* value) {
  const std::string text = TrimWhiteSpace(given);
  if (text.empty()) return false;
  char* end = nullptr;
  const double result = std::strtod(text.c_str(), &end);
  // "nan", "inf" and overflowing text such as "1e400" parse, but they are refused as non-finite.
  if (*end != '\0' || !std::isfinite(result)) return false;
  *value = result;
  return true;
}

}  // namespace

// ---- Date and time ---------------------------------------------------------------------------

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  // The clock part becomes a fraction of a day: 18:00:00.000 is 64800000 ms / 86400000 = 0.75,
  // added to the day count.
  return EncodeDate(year, month, day) - kDaysBeforeOrigin +
         (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / kMsPerDay;
}

bool DecodeDateTime(TDateTime value, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* millisecond) {
  std::int32_t day_number = 0;
  std::int32_t ms = 0;
  // The value is rounded to whole milliseconds first, so the split below is integer arithmetic; ms
  // 45296789 yields 12:34:56.789.
  if (!DecodeTimeStamp(TimeStampOf(value), &day_number, &ms)) return false;
  if (!DecodeDate(day_number, year, month, day)) return false;
  *hour = ms / 3600000;
  *minute = ms / 60000 % 60;
  *second = ms / 1000 % 60;
  *millisecond = ms % 1000;
  return true;
}

TDateTime Now() {
  const TLocalDateTime now = CurrentPlatform().LocalDateTime();
  return EncodeDateTime(now.year, now.month, now.day, now.hour, now.minute, now.second,
                        now.millisecond);
}

// Dropping the fraction leaves midnight of the current day.
TDateTime Date() { return std::floor(Now()); }

// ---- Types -----------------------------------------------------------------------------------

const char* FieldTypeName(TFieldType type) {
  // The names follow the enum's order, so each value is its own index, and any value past the
  // table gives "ftUnknown".
  static const char* const kNames[] = {
      "ftUnknown",  "ftString",     "ftSmallint", "ftInteger",     "ftWord",      "ftBoolean",
      "ftFloat",    "ftCurrency",   "ftBCD",      "ftDate",        "ftTime",      "ftDateTime",
      "ftBytes",    "ftVarBytes",   "ftAutoInc",  "ftBlob",        "ftMemo",      "ftGraphic",
      "ftFmtMemo",  "ftParadoxOle", "ftDBaseOle", "ftTypedBinary", "ftFixedChar", "ftWideString",
      "ftLargeint", "ftGuid"};
  const std::size_t index = type;
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "ftUnknown";
}

std::size_t FieldDataSize(TFieldType type, int size) {
  // A zero or negative declared size counts as 0, so an ftString of size 0 still takes one byte
  // for its terminator and ftBytes takes none.
  const std::size_t declared = size > 0 ? static_cast<std::size_t>(size) : 0;
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      // Declared characters plus the terminating zero byte: size 20 needs 21.
      return declared + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint:
      return 8;
    case ftBCD:
      return kBcdValueSize;
    case ftBytes:
    case ftVarBytes:
      return declared;
    default:
      // Types neither listed nor BLOB kinds have no stored form here and take 0 bytes.
      return IsBlobType(type) ? kBlobValueSize : 0;
  }
}

std::vector<std::string> SplitFieldNames(const std::string& names) {
  std::vector<std::string> result;
  std::size_t start = 0;
  // Looping while start <= size lets the text after the last ';' be read; "A; ;B;" yields
  // {"A","B"}, because trimmed empty names are skipped.
  while (start <= names.size()) {
    const std::size_t end = names.find(';', start);
    const std::string name = TrimWhiteSpace(
        names.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!name.empty()) result.push_back(name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

// ---- Definitions -----------------------------------------------------------------------------

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
  // Count()+1 is evaluated before the push, giving the new definition its 1-based position as
  // field number.
  items_.push_back(std::make_unique<TFieldDef>(name, type, size, required, Count() + 1));
  // BCD definitions get the engine's 32-digit precision; other types keep 0.
  if (type == ftBCD) items_.back()->SetPrecision(32);
  return *items_.back();
}

void TFieldDefs::Clear() { items_.clear(); }

int TFieldDefs::IndexOf(const std::string& name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (SameText(items_[i]->Name(), name)) return static_cast<int>(i);
  }
  return -1;
}

TFieldDef& TFieldDefs::Find(const std::string& name) const {
  const int index = IndexOf(name);
  // An unknown name ends in the not-found error; an index from IndexOf is within range for Items.
  if (index < 0) DatabaseError(kFieldNotFound, name);
  return Items(index);
}

void TFieldDefs::Assign(const TFieldDefs& other) {
  // Without this check, clearing items_ would empty `other` before it is copied.
  if (&other == this) return;
  items_.clear();
  // Each definition is copied into a new object, so the two lists share no definitions.
  for (const auto& item : other.items_) items_.push_back(std::make_unique<TFieldDef>(*item));
}

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields,
                           TIndexOptions options) {
  items_.push_back(std::make_unique<TIndexDef>(name, fields, options));
  return *items_.back();
}

int TIndexDefs::IndexOf(const std::string& name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (SameText(items_[i]->Name(), name)) return static_cast<int>(i);
  }
  return -1;
}

TIndexDef& TIndexDefs::Find(const std::string& name) const {
  const int index = IndexOf(name);
  if (index < 0) DatabaseError(kIndexNotFound, name);
  return Items(index);
}

TIndexDef* TIndexDefs::FindIndexForFields(const std::string& fields) const {
  const std::vector<std::string> wanted = SplitFieldNames(fields);
  if (wanted.empty()) return nullptr;
  for (const auto& item : items_) {
    const std::vector<std::string> have = SplitFieldNames(item->Fields());
    // Counts must match and names compare position by position, so "A;B" matches neither an index
    // on "B;A" nor one on "A;B;C".
    if (have.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < have.size() && same; ++i) same = SameText(have[i], wanted[i]);
    if (same) return item.get();
  }
  return nullptr;
}

void TIndexDefs::Assign(const TIndexDefs& other) {
  if (&other == this) return;
  items_.clear();
  for (const auto& item : other.items_) items_.push_back(std::make_unique<TIndexDef>(*item));
}

// ---- Field objects ---------------------------------------------------------------------------

TField::TField(TDataSet& dataset, const std::string& name, TFieldType type, int size,
               TFieldKind kind)
    : dataset_(dataset),
      field_name_(name),
      data_type_(type),
      size_(size),
      kind_(kind),
      data_size_(FieldDataSize(type, size)) {}

// Both the field's own flag and the dataset's state must allow writing.
bool TField::CanModify() const { return !read_only_ && dataset_.CanModify(); }

void TField::ConversionError(const char* wanted) const {
  DatabaseError(FormatMessageText(kFieldConversion, {FieldName(), wanted}));
}

bool TField::GetData(std::vector<std::uint8_t>* buffer) const {
  // The buffer is resized to DataSize and zeroed before the dataset fills it.
  buffer->assign(DataSize(), 0);
  return dataset_.GetFieldData(*this, buffer->data());
}

void TField::SetData(const std::uint8_t* value, std::size_t size) {
  dataset_.SetFieldData(*this, value, size);
}

bool TField::IsNull() const {
  // Locating the value is the whole null test; nothing is decoded.
  TFieldValue data(*this);
  return !data.Read();
}

std::string TField::AsString() const {
  // BLOB values come straight from the dataset's BLOB data and never pass through the record
  // buffer.
  if (IsBlobType(data_type_)) return dataset_.GetBlobData(*this);
  TFieldValue data(*this);
  if (!data.Read()) return std::string();
  const std::uint8_t* p = data.data();
  switch (data_type_) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid: {
      // strnlen stops at the terminator or at DataSize, whichever comes first, so a value filling
      // its buffer without a zero byte still ends inside it.
      const std::size_t length = strnlen(reinterpret_cast<const char*>(p), data.size());
      return std::string(reinterpret_cast<const char*>(p), length);
    }
    case ftBoolean:
      return AsBoolean() ? "True" : "False";
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
      return std::to_string(AsLargeInt());
    case ftFloat:
    case ftCurrency:
      return FloatText(AsFloat());
    case ftBCD: {
      std::string text;
      if (!BcdToText(p, &text)) ConversionError("text");
      return text;
    }
    case ftDate:
    case ftTime:
    case ftDateTime: {
      int year, month, day, hour, minute, second, ms;
      if (data_type_ == ftTime) {
        // An ftTime value holds milliseconds since midnight: 45296789 prints as 12:34:56, with the
        // milliseconds dropped.
        const std::int32_t value = static_cast<std::int32_t>(DecodeFixed32(p));
        return FormatClockTime(value / 3600000 % 24, value / 60000 % 60, value / 1000 % 60);
      }
      // Dates and date-times go through TDateTime, and a value DecodeDateTime cannot split prints
      // as empty text instead of raising.
      if (!DecodeDateTime(AsDateTime(), &year, &month, &day, &hour, &minute, &second, &ms)) {
        return std::string();
      }
      std::string text = FormatDateParts(year, month, day);
      if (data_type_ == ftDateTime) text += " " + FormatClockTime(hour, minute, second);
      return text;
    }
    default:
      // Bytes fields and other unlisted types give their raw stored bytes, zero bytes included.
      return std::string(reinterpret_cast<const char*>(p), data.size());
  }
}

std::int64_t TField::AsLargeInt() const {
  TFieldValue data(*this);
  switch (data_type_) {
    case ftSmallint:
      // Only ftSmallint sign-extends the 16 bits: a stored 0xFFFF reads as -1 there and as 65535
      // for ftWord.
      return data.Read() ? static_cast<std::int16_t>(DecodeFixed16(data.data())) : 0;
    case ftWord:
    case ftBoolean:
      return data.Read() ? DecodeFixed16(data.data()) : 0;
    case ftInteger:
    case ftAutoInc:
      return data.Read() ? static_cast<std::int32_t>(DecodeFixed32(data.data())) : 0;
    case ftLargeint:
      return data.Read() ? static_cast<std::int64_t>(DecodeFixed64(data.data())) : 0;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      // Non-integer types round half away from zero, so 2.5 gives 3 and -2.5 gives -3; a null
      // value reads 0 through AsFloat.
      return static_cast<std::int64_t>(std::llround(AsFloat()));
    default: {
      // Other types must be non-null text that ParseInteger accepts, else the conversion error is
      // raised.
      if (IsNull()) return 0;
      std::int64_t value = 0;
      if (!ParseInteger(AsString(), &value)) ConversionError("integer");
      return value;
    }
  }
}

std::int32_t TField::AsInteger() const {
  const std::int64_t value = AsLargeInt();
  // A value outside the 32-bit range raises instead of being truncated.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    ConversionError("integer");
  }
  return static_cast<std::int32_t>(value);
}

double TField::AsFloat() const {
  TFieldValue data(*this);
  switch (data_type_) {
    case ftFloat:
    case ftCurrency: {
      if (!data.Read()) return 0.0;
      const std::uint64_t bits = DecodeFixed64(data.data());
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    case ftBCD: {
      if (!data.Read()) return 0.0;
      std::int64_t scaled = 0;
      if (!DecodeBcd(data.data(), &scaled)) ConversionError("float");
      // BCD values are held scaled by 10000, so a decoded 123450 reads as 12.345.
      return static_cast<double>(scaled) / 10000.0;
    }
    case ftDate:
    case ftTime:
    case ftDateTime:
      return AsDateTime();
    case ftSmallint:
    case ftWord:
    case ftBoolean:
    case ftInteger:
    case ftAutoInc:
    case ftLargeint:
      // Null integers read as 0 through AsLargeInt.
      return static_cast<double>(AsLargeInt());
    default: {
      if (IsNull()) return 0.0;
      double value = 0.0;
      if (!ParseFloat(AsString(), &value)) ConversionError("float");
      return value;
    }
  }
}

bool TField::AsBoolean() const {
  switch (data_type_) {
    case ftBoolean: {
      TFieldValue data(*this);
      // Any nonzero 16-bit value counts as true, and a null value reads false.
      return data.Read() && DecodeFixed16(data.data()) != 0;
    }
    case ftSmallint:
    case ftWord:
    case ftInteger:
    case ftAutoInc:
    case ftLargeint:
      return AsLargeInt() != 0;
    default: {
      if (IsNull()) return false;
      // The accepted words compare without regard to case; "1" and "0" must match exactly, and any
      // other text raises.
      const std::string text = TrimWhiteSpace(AsString());
      if (SameText(text, "True") || SameText(text, "T") || SameText(text, "Yes") ||
          SameText(text, "Y") || text == "1") {
        return true;
      }
      if (SameText(text, "False") || SameText(text, "F") || SameText(text, "No") ||
          SameText(text, "N") || text == "0") {
        return false;
      }
      ConversionError("boolean");
    }
  }
}

TDateTime TField::AsDateTime() const {
  TFieldValue data(*this);
  switch (data_type_) {
    case ftDate:
      // An ftDate holds the engine day number; subtracting kDaysBeforeOrigin moves it to the
      // TDateTime origin.
      return data.Read() ? static_cast<std::int32_t>(DecodeFixed32(data.data())) - kDaysBeforeOrigin
                         : 0.0;
    case ftTime:
      // An ftTime holds milliseconds since midnight, so 43200000 gives 0.5.
      return data.Read() ? static_cast<std::int32_t>(DecodeFixed32(data.data())) / kMsPerDay : 0.0;
    case ftDateTime: {
      if (!data.Read()) return 0.0;
      const std::uint64_t bits = DecodeFixed64(data.data());
      double value;
      std::memcpy(&value, &bits, sizeof value);
      // An ftDateTime holds the millisecond stamp as a double's bit pattern, which DateTimeOf
      // turns back into days.
      return DateTimeOf(value);
    }
    case ftFloat:
    case ftCurrency:
      return AsFloat();
    default: {
      if (IsNull()) return 0.0;
      TDateTime value = 0.0;
      if (!ParseDateTime(AsString(), &value)) ConversionError("date and time");
      return value;
    }
  }
}

void TField::SetAsString(const std::string& value) {
  if (IsBlobType(data_type_)) {
    dataset_.SetBlobData(*this, value);
    return;
  }
  switch (data_type_) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
    case ftBytes:
    case ftVarBytes: {
      // The zeroed buffer pads shorter values with zeros, so the full DataSize is always written.
      TValueBuffer data(DataSize());
      // Text keeps room for its terminating zero byte.
      const std::size_t room = IsStringType(data_type_) ? data.size() - 1 : data.size();
      // Longer values are cut: an ftString of size 10 (11 bytes) keeps the first 10 characters of
      // a 12-character value.
      const std::size_t length = std::min(value.size(), room);
      std::memcpy(data.data(), value.data(), length);
      SetData(data.data(), data.size());
      return;
    }
    default:
      break;
  }
  // For every remaining type, blank text stores null instead of failing to parse.
  if (TrimWhiteSpace(value).empty()) {
    Clear();
    return;
  }
  switch (data_type_) {
    case ftBoolean: {
      const std::string text = TrimWhiteSpace(value);
      if (SameText(text, "True") || SameText(text, "T") || SameText(text, "Yes") ||
          SameText(text, "Y") || text == "1") {
        SetAsBoolean(true);
      } else if (SameText(text, "False") || SameText(text, "F") || SameText(text, "No") ||
                 SameText(text, "N") || text == "0") {
        SetAsBoolean(false);
      } else {
        DatabaseError(FormatMessageText(kInvalidFieldValue, {value, FieldName()}));
      }
      return;
    }
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint: {
      std::int64_t number = 0;
      if (!ParseInteger(value, &number)) {
        DatabaseError(FormatMessageText(kInvalidFieldValue, {value, FieldName()}));
      }
      // Range checks for each type happen in SetInteger64, so "70000" parses here and then fails
      // for an ftSmallint.
      SetAsLargeInt(number);
      return;
    }
    case ftFloat:
    case ftCurrency:
    case ftBCD: {
      double number = 0;
      // BCD text passes through a double before it is scaled and encoded.
      if (!ParseFloat(value, &number)) {
        DatabaseError(FormatMessageText(kInvalidFieldValue, {value, FieldName()}));
      }
      SetAsFloat(number);
      return;
    }
    case ftDate:
    case ftTime:
    case ftDateTime: {
      TDateTime moment = 0;
      if (!ParseDateTime(value, &moment)) {
        DatabaseError(FormatMessageText(kInvalidFieldValue, {value, FieldName()}));
      }
      SetAsDateTime(moment);
      return;
    }
    default:
      ConversionError("text");
  }
}

void TField::SetInteger64(std::int64_t value) {
  std::uint8_t data[8] = {};
  // Raises the invalid-value error with the number as text; each narrowing branch calls it before
  // encoding.
  auto out_of_range = [&] {
    DatabaseError(FormatMessageText(kInvalidFieldValue, {std::to_string(value), FieldName()}));
  };
  switch (data_type_) {
    case ftSmallint:
      if (value < -32768 || value > 32767) out_of_range();
      // Narrowing through int16 stores negatives as their two's-complement pattern: -1 becomes
      // 0xFFFF.
      EncodeFixed16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
      SetData(data, 2);
      return;
    case ftWord:
      if (value < 0 || value > 65535) out_of_range();
      EncodeFixed16(data, static_cast<std::uint16_t>(value));
      SetData(data, 2);
      return;
    case ftBoolean:
      // Any nonzero value stores 1, so SetAsInteger(5) on a boolean reads back as true.
      EncodeFixed16(data, value != 0 ? 1 : 0);
      SetData(data, 2);
      return;
    case ftInteger:
    case ftAutoInc:
      if (value < std::numeric_limits<std::int32_t>::min() ||
          value > std::numeric_limits<std::int32_t>::max()) {
        out_of_range();
      }
      EncodeFixed32(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
      SetData(data, 4);
      return;
    case ftLargeint:
      // Every int64 fits the 8-byte form, so no range check is made.
      EncodeFixed64(data, static_cast<std::uint64_t>(value));
      SetData(data, 8);
      return;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      SetAsFloat(static_cast<double>(value));
      return;
    default:
      // Remaining types receive the decimal text and go through SetAsString's parsing.
      SetAsString(std::to_string(value));
  }
}

void TField::SetAsInteger(std::int32_t value) { SetInteger64(value); }
void TField::SetAsLargeInt(std::int64_t value) { SetInteger64(value); }

void TField::SetAsFloat(double value) {
  std::uint8_t data[kBcdValueSize] = {};
  switch (data_type_) {
    case ftFloat:
    case ftCurrency: {
      std::uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      EncodeFixed64(data, bits);
      SetData(data, 8);
      return;
    }
    case ftBCD: {
      // Scaling to four decimals rounds: 12.34567 becomes 123457, that is 12.3457.
      const double scaled = std::round(value * 10000.0);
      // The 9.2e18 bound keeps the cast to int64 within range; a refusal from EncodeBcd raises the
      // same error.
      if (!std::isfinite(scaled) || std::fabs(scaled) > 9.2e18 ||
          !EncodeBcd(data, static_cast<std::int64_t>(scaled), static_cast<std::uint8_t>(size_))) {
        DatabaseError(FormatMessageText(kInvalidFieldValue, {FloatText(value), FieldName()}));
      }
      SetData(data, kBcdValueSize);
      return;
    }
    case ftDate:
    case ftTime:
    case ftDateTime:
      SetAsDateTime(value);
      return;
    case ftSmallint:
    case ftWord:
    case ftInteger:
    case ftAutoInc:
    case ftLargeint:
    case ftBoolean:
      // Non-finite values and magnitudes near or beyond the int64 limit are refused before
      // llround, which has no defined result for them.
      if (!std::isfinite(value) || std::fabs(value) > 9.2e18) {
        DatabaseError(FormatMessageText(kInvalidFieldValue, {FloatText(value), FieldName()}));
      }
      // Rounding is half away from zero, so 2.5 stores 3; SetInteger64 then applies the type's own
      // range.
      SetInteger64(std::llround(value));
      return;
    default:
      // Other types receive the value as text.
      SetAsString(FloatText(value));
  }
}

void TField::SetAsBoolean(bool value) {
  // The numeric types listed here store 1 or 0; every other type receives the word as text.
  if (data_type_ == ftBoolean || data_type_ == ftSmallint || data_type_ == ftWord ||
      data_type_ == ftInteger || data_type_ == ftLargeint) {
    SetInteger64(value ? 1 : 0);
    return;
  }
  SetAsString(value ? "True" : "False");
}

void TField::SetAsDateTime(TDateTime value) {
  std::uint8_t data[8] = {};
  // The stamp and its validity are computed once before the switch, though only ftDate and
  // ftDateTime use them.
  const double stamp = TimeStampOf(value);
  std::int32_t day_number = 0;
  std::int32_t ms = 0;
  const bool valid = DecodeTimeStamp(stamp, &day_number, &ms);
  switch (data_type_) {
    case ftDate:
      if (!valid) break;
      // Only the day number is kept; the time of day is dropped.
      EncodeFixed32(data, static_cast<std::uint32_t>(day_number));
      SetData(data, 4);
      return;
    case ftTime: {
      // The date part is ignored because the fraction is taken after flooring; -0.25 still gives
      // 0.75, that is 18:00.
      const double fraction = value - std::floor(value);
      EncodeFixed32(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(
                              std::llround(fraction * kMsPerDay) % 86400000)));
      SetData(data, 4);
      return;
    }
    case ftDateTime: {
      if (!valid) break;
      std::uint64_t bits;
      // The stored value is the rounded stamp, not the TDateTime, written as the double's bit
      // pattern.
      std::memcpy(&bits, &stamp, sizeof bits);
      EncodeFixed64(data, bits);
      SetData(data, 8);
      return;
    }
    case ftFloat:
    case ftCurrency:
      SetAsFloat(value);
      return;
    default: {
      int year, month, day, hour, minute, second, millisecond;
      if (!DecodeDateTime(value, &year, &month, &day, &hour, &minute, &second, &millisecond)) {
        break;
      }
      SetAsString(FormatDateParts(year, month, day) + " " + FormatClockTime(hour, minute, second));
      return;
    }
  }
  // Reached when the value has no valid day number, or, for text types, no calendar parts.
  DatabaseError(FormatMessageText(kInvalidFieldValue, {FloatText(value), FieldName()}));
}

void TField::Clear() {
  if (IsBlobType(data_type_)) {
    dataset_.SetBlobData(*this, std::string());
    return;
  }
  // A null value pointer with size 0 stores null for every non-BLOB type.
  SetData(nullptr, 0);
}

// ---- Field list ------------------------------------------------------------------------------

TField& TFields::Add(std::unique_ptr<TField> field) {
  // The new field's index is the list's count before the push.
  field->index_ = Count();
  items_.push_back(std::move(field));
  // The table is rebuilt when it would fall below four slots per field: the first Add builds 16
  // slots, four fields fit, and the fifth makes Renumber double it to 32.
  if (by_name_.size() < 4 * items_.size()) {
    Renumber();
  } else {
    IndexName(items_.size() - 1);
    // The remembered names are dropped even when the table is kept, since next_name_ must grow to
    // one entry per field plus one.
    ForgetRecentNames();
  }
  return *items_.back();
}

void TFields::InsertFront(std::vector<std::unique_ptr<TField>> fields) {
  items_.insert(items_.begin(), std::make_move_iterator(fields.begin()),
                std::make_move_iterator(fields.end()));
  // Every position shifts, so indices and the whole name table are rebuilt.
  Renumber();
}

void TFields::RemoveDataFields() {
  // remove_if keeps the calculated fields in their relative order.
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [](const std::unique_ptr<TField>& f) { return !f->Calculated(); }),
               items_.end());
  Renumber();
}

void TFields::Clear() {
  items_.clear();
  // With the name table empty, every later lookup returns null until fields are added.
  by_name_.clear();
  ForgetRecentNames();
}

void TFields::ForgetRecentNames() const {
  recent_.fill(TRecentName{});
  recent_next_ = 0;
  // One entry per field plus entry 0, so any field index + 1 used as last_found_ stays in range.
  next_name_.assign(items_.size() + 1, TRecentName{});
  last_found_ = 0;
}

void TFields::Renumber() {
  for (std::size_t i = 0; i < items_.size(); ++i) items_[i]->index_ = static_cast<int>(i);
  ForgetRecentNames();
  // The size is the smallest power of two, at least 16, with four slots per field, so masking
  // works and probing always meets an empty slot.
  std::size_t size = 16;
  while (size < 4 * items_.size()) size *= 2;
  by_name_.assign(size, TNameSlot{});
  for (std::size_t i = 0; i < items_.size(); ++i) IndexName(i);
}

void TFields::IndexName(std::size_t position) {
  const std::string& name = items_[position]->FieldName();
  const std::size_t mask = by_name_.size() - 1;
  const std::uint32_t hash = HashText(name);
  std::size_t slot = hash & mask;
  // Linear probing wraps with the mask; a position of 0 marks an empty slot, which is why
  // positions are stored plus one.
  for (; by_name_[slot].position != 0; slot = (slot + 1) & mask) {
    // A name listed already belongs to an earlier field, which a lookup finds first.
    const TNameSlot& entry = by_name_[slot];
    if (entry.hash == hash && SameText(items_[entry.position - 1]->FieldName(), name)) return;
  }
  by_name_[slot] = {hash, static_cast<std::uint32_t>(position + 1)};
}

TField& TFields::Fields(int index) const {
  // Raises for any index outside 0..Count()-1.
  if (index < 0 || index >= Count()) DatabaseError(kFieldIndexError);
  return *items_[static_cast<std::size_t>(index)];
}

TField* TFields::FindFieldSlowly(std::string_view name) const {
  if (by_name_.empty()) return nullptr;
  // The prediction slot after the previously found field is taken before searching, so whatever is
  // found is learnt as the name that follows that field.
  TRecentName& predicted = next_name_[last_found_];
  TField* field = nullptr;
  // The recent list matches bytes exactly, so a name written in different case misses here and is
  // found through the case-insensitive table.
  for (const TRecentName& recent : recent_) {
    if (recent.size != 0 && recent.size == name.size() && SameNameBytes(recent.name, name)) {
      field = recent.field;
      break;
    }
  }
  if (field == nullptr) {
    const std::size_t mask = by_name_.size() - 1;
    const std::uint32_t hash = HashText(name);
    for (std::size_t slot = hash & mask; by_name_[slot].position != 0; slot = (slot + 1) & mask) {
      const TNameSlot& entry = by_name_[slot];
      if (entry.hash == hash && SameText(items_[entry.position - 1]->FieldName(), name)) {
        field = items_[entry.position - 1].get();
        break;
      }
    }
    // An unknown name returns null and leaves the remembered entries and last_found_ as they were.
    if (field == nullptr) return nullptr;
    // A name too long for an entry is not remembered and does not advance the round-robin
    // position.
    if (Remember(&recent_[recent_next_], name, field)) {
      recent_next_ = (recent_next_ + 1) % kRecentNames;
    }
  }
  Remember(&predicted, name, field);
  // The next lookup first checks the entry after this field; code reading fields in the same order
  // on each record finds the name it stored there last time.
  last_found_ = static_cast<std::size_t>(field->index_) + 1;
  return field;
}

bool TFields::Remember(TRecentName* entry, std::string_view name, TField* field) {
  // Empty names and names over 31 bytes are refused; a size of 0 marks an unused entry, so an
  // empty name cannot be stored.
  if (name.empty() || name.size() > sizeof(TRecentName::name)) return false;
  entry->size = static_cast<std::uint8_t>(name.size());
  std::memcpy(entry->name, name.data(), name.size());
  entry->field = field;
  return true;
}

TField& TFields::FieldByName(std::string_view name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseError(kFieldNotFound, name);
  return *field;
}

TField* TFields::FieldByNumber(int field_no) const {
  // Linear scan by engine field number with the first match winning; 0 matches the first field not
  // yet bound.
  for (const auto& field : items_) {
    if (field->FieldNo() == field_no) return field.get();
  }
  return nullptr;
}

}  // namespace tabula
