/*
 * Holds each parameter's value as one of three stored kinds (text, 64-bit integer or double)
 * beside a declared field type, which is the only thing marking a value as boolean or date-time.
 * Setters record the kind and fill in a default type only while none is declared. Getters convert
 * from whichever kind is stored and raise an invalid-value error for text that does not parse.
 * TParams owns its parameters in insertion order and finds them by SameText name, and ParseSQL
 * rewrites ":name" markers outside quotes into "?" markers.
 */
#include "components/params.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "components/component.h"
#include "components/dataset.h"
#include "engine/base/engine_error.h"
#include "engine/base/text.h"

namespace tabula {

namespace {

// Any byte of 128 or above counts, so every byte of a UTF-8 multibyte character stays inside a
// parameter name.
bool IsNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 128;
}

// With %.15g, 0.1 prints as "0.1" rather than 0.10000000000000001, and even a long form such as
// "-1.23456789012345e-308" fits in 40 characters.
std::string NumberText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

}  // namespace

void TParam::Store(TKind kind, TFieldType default_type) {
  kind_ = kind;
  null_ = false;
  bound_ = true;
  // A declared type survives: a parameter declared ftString and given SetAsInteger(7) stores kind
  // integer but keeps ftString.
  if (data_type_ == ftUnknown) data_type_ = default_type;
}

void TParam::SetAsString(const std::string& value) {
  text_ = value;
  Store(TKind::kText, ftString);
}

void TParam::SetAsInteger(std::int32_t value) {
  integer_ = value;
  Store(TKind::kInteger, ftInteger);
}

void TParam::SetAsLargeInt(std::int64_t value) {
  integer_ = value;
  Store(TKind::kInteger, ftLargeint);
}

void TParam::SetAsFloat(double value) {
  number_ = value;
  Store(TKind::kFloat, ftFloat);
}

void TParam::SetAsBoolean(bool value) {
  // A boolean is stored as integer 1 or 0; AsString prints it as "True" or "False" only when the
  // data type is ftBoolean.
  integer_ = value ? 1 : 0;
  Store(TKind::kInteger, ftBoolean);
}

void TParam::SetAsDateTime(TDateTime value) {
  number_ = value;
  Store(TKind::kFloat, ftDateTime);
}

// A cleared parameter counts as bound, so SetParamsFromMaster leaves an explicit NULL alone; kind_
// and data_type_ keep their values.
void TParam::Clear() {
  null_ = true;
  bound_ = true;
  text_.clear();
  integer_ = 0;
  number_ = 0.0;
}

std::string TParam::AsString() const {
  if (null_) return std::string();
  switch (kind_) {
    case TKind::kText:
      return text_;
    case TKind::kInteger:
      if (data_type_ == ftBoolean) return integer_ != 0 ? "True" : "False";
      return std::to_string(integer_);
    case TKind::kFloat:
      return NumberText(number_);
  }
  return std::string();
}

std::int64_t TParam::AsLargeInt() const {
  if (null_) return 0;
  switch (kind_) {
    case TKind::kInteger:
      return integer_;
    case TKind::kFloat:
      // llround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
      return std::llround(number_);
    case TKind::kText: {
      std::int64_t value = 0;
      if (!ParseInt64(text_, &value)) {
        DatabaseError(FormatMessageText(kInvalidFieldValue, {text_, name_}));
      }
      return value;
    }
  }
  return 0;
}

// Narrows AsLargeInt's result, so text, float and null convert by the same rules as there.
std::int32_t TParam::AsInteger() const { return static_cast<std::int32_t>(AsLargeInt()); }

double TParam::AsFloat() const {
  if (null_) return 0.0;
  switch (kind_) {
    case TKind::kInteger:
      return static_cast<double>(integer_);
    case TKind::kFloat:
      return number_;
    case TKind::kText: {
      char* end = nullptr;
      const double value = std::strtod(text_.c_str(), &end);
      // strtod must consume the whole text, so "12abc" stops at 'a' and raises; the empty check is
      // needed because strtod on "" leaves end at the terminator.
      if (text_.empty() || *end != '\0') {
        DatabaseError(FormatMessageText(kInvalidFieldValue, {text_, name_}));
      }
      return value;
    }
  }
  return 0.0;
}

bool TParam::AsBoolean() const {
  if (null_) return false;
  if (kind_ == TKind::kText) {
    // Text accepts "True" or "False" by SameText, or exactly "1" or "0"; other kinds go through
    // AsFloat, so 0.5 gives true.
    if (SameText(text_, "True") || text_ == "1") return true;
    if (SameText(text_, "False") || text_ == "0") return false;
    DatabaseError(FormatMessageText(kInvalidFieldValue, {text_, name_}));
  }
  return AsFloat() != 0.0;
}

TDateTime TParam::AsDateTime() const { return AsFloat(); }

void TParam::Assign(const TParam& other) {
  if (&other == this) return;
  *this = other;
}

void TParam::AssignField(const TField& field) {
  // The type comes from the field only while undeclared, and before the null check, so even a NULL
  // field fixes it; ftAutoInc becomes ftInteger.
  if (data_type_ == ftUnknown)
    data_type_ = field.DataType() == ftAutoInc ? ftInteger : field.DataType();
  if (field.IsNull()) {
    Clear();
    return;
  }
  // The storage kind follows the field's type, while data_type_ may still hold a type the
  // parameter declared.
  switch (field.DataType()) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
      SetAsLargeInt(field.AsLargeInt());
      break;
    case ftBoolean:
      SetAsBoolean(field.AsBoolean());
      break;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      SetAsFloat(field.AsFloat());
      break;
    case ftDate:
    case ftTime:
    case ftDateTime:
      SetAsDateTime(field.AsDateTime());
      break;
    default:
      SetAsString(field.AsString());
      break;
  }
}

TParam& TParams::CreateParam(TFieldType type, const std::string& name, TParamType param_type) {
  // Names are not checked for duplicates; FindParam returns the first match.
  items_.push_back(std::make_unique<TParam>(name, type, param_type));
  return *items_.back();
}

TParam* TParams::FindParam(const std::string& name) const {
  for (const auto& item : items_) {
    if (SameText(item->Name(), name)) return item.get();
  }
  return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) const {
  TParam* param = FindParam(name);
  if (param == nullptr) DatabaseError(kParameterNotFound, name);
  return *param;
}

// Only this list's own names receive values; parameters of `other` with no match here are ignored.
void TParams::AssignValues(const TParams& other) {
  for (const auto& item : items_) {
    if (const TParam* source = other.FindParam(item->Name())) {
      const std::string name = item->Name();
      item->Assign(*source);
      // Assign copies the source's name too, which may differ in case, so the original name is put
      // back.
      item->SetName(name);
    }
  }
}

void TParams::Assign(const TParams& other) {
  if (&other == this) return;
  items_.clear();
  for (const auto& item : other.items_) items_.push_back(std::make_unique<TParam>(*item));
}

std::string TParams::ParseSQL(const std::string& sql, bool create) {
  if (create) items_.clear();
  std::string result;
  result.reserve(sql.size());
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    // Inside quotes everything is copied until the same quote character; a doubled '' closes and
    // reopens the quote with the same result.
    if (quote != 0) {
      result += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      result += c;
      continue;
    }
    if (c != ':') {
      result += c;
      continue;
    }
    // "::" emits a single ':' and creates no parameter.
    if (i + 1 < sql.size() && sql[i + 1] == ':') {
      result += ':';
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < sql.size() && IsNameChar(static_cast<unsigned char>(sql[end]))) ++end;
    // A ':' not followed by a name character is kept as is.
    if (end == i + 1) {
      result += c;
      continue;
    }
    if (create) CreateParam(ftUnknown, sql.substr(i + 1, end - i - 1), ptInput);
    result += '?';
    // Set to end - 1 because the loop's ++i moves onto end; "a = :id AND b = 'x:y'" becomes "a = ?
    // AND b = 'x:y'" with one parameter, id.
    i = end - 1;
  }
  return result;
}

}  // namespace tabula
