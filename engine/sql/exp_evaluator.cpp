/*
 * Type-checks and evaluates SQL expression trees against one record image. TypeCheck walks a tree
 * children first: it binds columns and string constants that name columns through the owner,
 * converts date literals, sets each node's result type, size and scale, and wraps boolean operands
 * in a comparison with True. The first type error raises an engine error. Evaluate then walks the
 * checked tree recursively and returns a fresh constant token per node, leaving the tree
 * unchanged, and asks the owner for column values, text searches, sub-select membership and
 * auto-increment values. CompareValues and ConvertExpValue reuse the evaluator's comparison and
 * conversion with no record or owner.
 */
#include "engine/sql/exp_evaluator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/format/collation.h"
#include "engine/format/data_file_format.h"
#include "engine/format/values.h"

namespace tabula {

// ---- Owner defaults -------------------------------------------------------------------------

bool TExpressionOwner::BindSubSelect(TDataQuery*, TExpToken&) { return false; }
// With this default, IN (SELECT ...) finds nothing, so the evaluator yields false for IN and true
// for NOT IN; the BindSubSelect default makes the type checker reject any sub-select.
bool TExpressionOwner::SubSelectHolds(TDataQuery*, const TExpToken&) { return false; }
// Zeroing the count makes TEXTOCCURS yield 0 and TEXTSEARCH false for owners without a text index.
bool TExpressionOwner::TextSearch(const TExpToken&, const std::string&, const std::uint8_t*,
                                  std::int32_t* occurrences) {
  *occurrences = 0;
  return false;
}
void TExpressionOwner::OpenAutoIncTable(const std::string&) {}
// Without an override, LASTAUTOINC and IDENT_CURRENT evaluate to 0.
std::int32_t TExpressionOwner::LastAutoInc(const std::string&) { return 0; }

// A qualifier must equal this image's table name ignoring case, and an empty one matches. The
// first descriptor whose name matches ignoring case wins, and its number and type attributes are
// copied so the checker sees the column's type. On false the token is left untouched.
bool TRecordImageColumns::ResolveColumn(TExpToken& column) {
  if (!column.table_name.empty() && !EqualsNoCase(column.table_name, table_name_)) return false;
  for (const TFieldDescriptor& field : *descriptors_) {
    if (!EqualsNoCase(field.FieldName, column.column_name)) continue;
    column.field_number = field.FieldNo;
    column.source_table = this;
    column.data_type = field.FieldType;
    column.subtype = field.FieldSubType;
    column.size = field.PhysicalSize;
    column.scale = field.FieldScale;
    return true;
  }
  return false;
}

void TRecordImageColumns::FetchColumn(const std::uint8_t* record, TExpToken& column) {
  // field_number is 1-based, and the index is checked against the descriptor count before any use.
  const std::size_t index = column.field_number - 1u;
  if (column.field_number == 0 || index >= descriptors_->size() || record == nullptr) {
    column.null = 1;
    return;
  }
  const TFieldDescriptor& field = (*descriptors_)[index];
  // Reserves at least 8 bytes and zeroes the whole buffer, so a short field leaves no earlier
  // bytes behind its value.
  column.SetSize(std::max<std::uint32_t>(field.PhysicalSize, 8));
  std::memset(column.Value(), 0, column.ValueCapacity());
  bool is_null = true;
  // A nonzero return from ReadFieldValue counts as NULL, whatever the flag says.
  if (ReadFieldValue(field, record, image_size_, column.Value(), &is_null) != 0) is_null = true;
  column.null = is_null ? 1 : 0;
  // Clears again anything written before the read reported NULL.
  if (is_null) std::memset(column.Value(), 0, column.ValueCapacity());
  column.size = field.PhysicalSize;
  // A string's size becomes its text length plus the terminator, e.g. "abc" in a 20-byte field
  // gives 4.
  if (field.FieldType == fldString) {
    column.size = static_cast<std::uint32_t>(column.StringValue().size() + 1);
  }
}

namespace {

// ---- Shared helpers ------------------------------------------------------------------------

constexpr double kMsPerDay = 86400000.0;

// A string field or any type and subtype IsMemoType accepts; memo BLOBs take part in text
// operations.
bool IsText(std::uint8_t type, std::uint8_t subtype) {
  return type == fldString || IsMemoType(type, subtype);
}
bool IsText(const TExpToken& n) { return IsText(n.data_type, n.subtype); }
bool IsTemporal(std::uint8_t t) { return t == fldDate || t == fldTime || t == fldTimeStamp; }
// Only the untyped NULL literal: a NULL parameter or a NULL that already has a type does not
// count.
bool IsNullConstant(const TExpToken& n) {
  return n.kind == nkConstant && n.null && !n.parameter && n.data_type == fldUnknown;
}

// Byte width of fixed-size values in a token; 0 for strings, bytes and other types whose size
// comes from the declaration or the operand.
std::uint32_t SizeOfType(std::uint8_t type) {
  switch (type) {
    case fldDate:
    case fldInteger:
    case fldTime:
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
      return kBcdValueSize;
    default:
      return 0;
  }
}

// Name used in error messages; unlisted operators give an empty string, so their messages spell
// the name out themselves.
const char* FunctionName(std::uint8_t op) {
  switch (op) {
    case opSum:
      return "SUM";
    case opRunSum:
      return "RUNSUM";
    case opCount:
      return "COUNT";
    case opMin:
      return "MIN";
    case opMax:
      return "MAX";
    case opAvg:
      return "AVG";
    case opUpper:
      return "UPPER";
    case opLower:
      return "LOWER";
    case opPos:
      return "POS";
    case opOccurs:
      return "OCCURS";
    case opIf:
      return "IF";
    case opIfNull:
      return "IFNULL";
    case opCoalesce:
      return "COALESCE";
    case opTextSearch:
      return "TEXTSEARCH";
    case opTextOccurs:
      return "TEXTOCCURS";
    case opLastAutoInc:
      return "LASTAUTOINC";
    case opIdentCurrent:
      return "IDENT_CURRENT";
    case opLike:
      return "LIKE";
    case opNotLike:
      return "NOT LIKE";
    case opBetween:
      return "BETWEEN";
    case opNotBetween:
      return "NOT BETWEEN";
    case opIn:
    case opInSelect:
      return "IN";
    case opNotIn:
    case opNotInSelect:
      return "NOT IN";
    default:
      return "";
  }
}

// The noun that type-mismatch messages put before the offending text.
const char* KindWord(const TExpToken& n) {
  switch (n.kind) {
    case nkColumn:
      return "column";
    case nkConstant:
      return "constant";
    case nkFunction:
      return "function";
    default:
      return "expression";
  }
}

// ---- Type checking -------------------------------------------------------------------------

class TTypeChecker {
 public:
  // Holds references only: `options` must outlive the checker, and `owner` may be null, which
  // disables column binding.
  TTypeChecker(const TTypeCheckOptions& options, TExpressionOwner* owner)
      : options_(options), owner_(owner) {}

  // Checks `node` under `parent`; returns the node that takes its place in the parent's link.
  TExpToken* Check(TExpToken* node, TExpToken* parent, bool offer_strings = true);

  // Raises with the options' error code, database and table; the message is shortened by CutText.
  // Callers go on as if every check before the call held.
  [[noreturn]] void Fail(const std::string& message) const {
    RaiseEngineError(options_.error_code, "", "", options_.database_name, options_.table_name, "",
                     "", CutText(message));
  }
  // Appends " in " and the context, e.g. the clause being checked, to the message.
  [[noreturn]] void FailIn(const std::string& message) const {
    Fail(message + " in " + options_.context);
  }

 private:
  // The link is overwritten with Check's result because a boolean node may come back wrapped in a
  // new `= True` node; a null link is skipped.
  void CheckChild(TExpToken** link, TExpToken* parent, bool offer_strings = true) {
    if (*link != nullptr) *link = Check(*link, parent, offer_strings);
  }
  void OfferStringAsColumn(TExpToken* node);
  void ResolveColumn(TExpToken* node);
  TExpToken* RewriteBoolean(TExpToken* node, TExpToken* parent);
  void CheckUnary(TExpToken* node);
  void CheckBinary(TExpToken* node);
  void CheckFunction(TExpToken* node);
  void CheckPredicate(TExpToken* node);
  // Converts a string constant to a date, time or timestamp; false when `node` is no string
  // constant; a string that does not convert fails with the date literal message.
  bool ConvertLiteral(TExpToken* node, std::uint8_t type);
  void CheckResultArguments(TExpToken* node, std::size_t first, const char* name);

  const TTypeCheckOptions& options_;
  TExpressionOwner* owner_;
};

// Searches the node, both operand links, the third link and every argument, depth first.
bool ContainsColumn(const TExpToken* n) {
  if (n == nullptr) return false;
  if (n->kind == nkColumn) return true;
  if (ContainsColumn(n->left) || ContainsColumn(n->right) || ContainsColumn(n->third)) return true;
  for (const TExpToken* a : n->arguments) {
    if (ContainsColumn(a)) return true;
  }
  return false;
}

// A column reference, or a function that refers to columns.
bool RefersToColumn(const TExpToken* n) {
  return n != nullptr && (n->kind == nkColumn || (n->kind == nkFunction && ContainsColumn(n)));
}

// Undoes OfferStringAsColumn: the saved constant type, subtype, size and scale come back and the
// column binding is cleared; the stored value was never changed by the offer.
void RestoreConstant(TExpToken* n) {
  n->kind = nkConstant;
  n->data_type = n->saved_type;
  n->subtype = n->saved_subtype;
  n->size = n->saved_size;
  n->scale = n->saved_scale;
  n->column_name.clear();
  n->column_from_string = 0;
  n->field_number = 0;
  n->source_table = nullptr;
}

// Whether `r` may stand right of `l` under the operator.
bool RightAccepted(std::uint8_t op, const TExpToken& l, const TExpToken& r) {
  // Decides operand compatibility from the data types alone. An untyped right operand is accepted
  // in nearly every case. eq_row gives 1 or 0 for the equality rules, and -1 for a left type
  // without rules, which then compares with nothing. E.g. a date may equal a timestamp, but a
  // boolean may not be ordered with `<`.
  const std::uint8_t lt = l.data_type, rt = r.data_type;
  auto any = [&](std::initializer_list<std::uint8_t> types) {
    return rt == fldUnknown || std::find(types.begin(), types.end(), rt) != types.end();
  };
  const auto eq_row = [&]() -> int {  // -1: no row
    if (lt == fldDate || lt == fldTimeStamp) return any({fldDate, fldTimeStamp});
    if (IsText(l)) return rt == fldUnknown || IsText(r);
    if (lt == fldBlob) return rt == fldUnknown;
    if (lt == fldBoolean) return any({fldBoolean});
    if (IsNumericType(lt)) return rt == fldUnknown || IsNumericType(rt);
    if (lt == fldBytes) return any({fldBytes});
    if (lt == fldTime) return any({fldTime});
    return -1;
  };
  const std::initializer_list<std::uint8_t> ints = {fldSmallInt, fldInteger, fldWord, fldLargeInt};
  switch (op) {
    case opEqual:
    case opNotEqual:
      return eq_row() == 1;
    case opLess:
    case opGreater:
    case opLessEqual:
    case opGreaterEqual:
      if (lt == fldBoolean || lt == fldBytes) return false;
      return eq_row() == 1;
    case opAnd:
    case opOr:
      return lt == fldBoolean && any({fldBoolean});
    // A date, time or timestamp plus an integer count; text plus text concatenates; an integer
    // plus a temporal value is accepted too, e.g. 5 + a date.
    case opAdd:
      if (IsTemporal(lt)) return any(ints);
      if (IsText(l) || lt == fldBlob) return eq_row() == 1;
      if (IsIntegerType(lt)) {
        return rt == fldUnknown || IsNumericType(rt) || IsTemporal(rt);
      }
      if (lt == fldFloat || lt == fldBCD) return rt == fldUnknown || IsNumericType(rt);
      return false;
    // A date minus a date or an integer; a time minus a time or an integer; a timestamp minus any
    // temporal value or an integer.
    case opSubtract:
      if (lt == fldDate) return any({fldDate, fldSmallInt, fldInteger, fldWord, fldLargeInt});
      if (IsNumericType(lt)) return rt == fldUnknown || IsNumericType(rt);
      if (lt == fldTime) return any({fldSmallInt, fldInteger, fldTime, fldWord, fldLargeInt});
      if (lt == fldTimeStamp) {
        return any({fldDate, fldSmallInt, fldInteger, fldTime, fldTimeStamp, fldWord, fldLargeInt});
      }
      return false;
    // Only numbers multiply and divide; temporal values are rejected here.
    case opMultiply:
    case opDivide:
      return IsNumericType(lt) && (rt == fldUnknown || IsNumericType(rt));
    default:
      return false;
  }
}

void SetType(TExpToken* n, std::uint8_t type, std::uint8_t subtype, std::uint32_t size,
             std::uint8_t scale) {
  n->data_type = type;
  n->subtype = subtype;
  n->size = size;
  n->scale = scale;
}

// Result attributes of an arithmetic operator over compatible operands.
void ArithmeticResult(TExpToken* n, const TExpToken& l, const TExpToken& r) {
  // Concatenation sizes: each operand's size counts its terminator, so one is taken off; e.g.
  // sizes 11 and 6 give 16, i.e. 15 characters and a terminator. A memo on either side makes a
  // memo BLOB.
  const std::uint8_t op = n->op, lt = l.data_type, rt = r.data_type;
  if (op == opAdd && (IsText(l) || lt == fldBlob)) {
    const bool memo = IsMemoType(lt, l.subtype) || IsMemoType(rt, r.subtype);
    if (memo) {
      SetType(n, fldBlob, fldstMemo, 8, 0);
    } else if (rt == fldString) {
      SetType(n, fldString, fldstNone, l.size + r.size - 1, 0);
    } else {
      // Reached with an untyped right operand, so the left size is the larger one.
      SetType(n, fldString, fldstNone, std::max(l.size, r.size), 0);
    }
    return;
  }
  // An untyped right operand, e.g. NULL, leaves the result typed like the left one.
  if (rt == fldUnknown) {
    SetType(n, lt, l.subtype, l.size, l.scale);
    return;
  }
  std::uint8_t type;
  // Date minus date and time minus time give integers, days or milliseconds; timestamp minus
  // timestamp gives a float; otherwise the temporal operand's type wins, e.g. 5 + a date is a
  // date.
  if (IsTemporal(lt) || IsTemporal(rt)) {
    if (op == opSubtract && lt == rt) {
      type = lt == fldTimeStamp ? fldFloat : fldInteger;
    } else if (op == opSubtract && lt == fldTimeStamp) {
      type = fldInteger;  // minus a date: days; minus a time: milliseconds
    } else {
      type = IsTemporal(lt) ? lt : rt;
    }
    SetType(n, type, fldstNone, SizeOfType(type), 0);
    return;
  }
  // Division never gives an integer: integers and BCD without float divide as float or BCD.
  // Otherwise any float wins, then BCD, then LargeInt, else Integer; e.g. SmallInt + LargeInt is
  // LargeInt.
  const bool any_float = lt == fldFloat || rt == fldFloat;
  const bool any_bcd = lt == fldBCD || rt == fldBCD;
  if (op == opDivide) {
    type = any_float ? fldFloat : any_bcd ? fldBCD : fldFloat;
  } else if (any_float) {
    type = fldFloat;
  } else if (any_bcd) {
    type = fldBCD;
  } else if (lt == fldLargeInt || rt == fldLargeInt) {
    type = fldLargeInt;
  } else {
    type = fldInteger;
  }
  // Money survives + and * when either float side is money, but - and / only when the left one is.
  std::uint8_t subtype = fldstNone;
  if (type == fldFloat) {
    const bool lm = lt == fldFloat && l.subtype == fldstMoney;
    const bool rm = rt == fldFloat && r.subtype == fldstMoney;
    if (op == opAdd || op == opMultiply) {
      if (lm || rm) subtype = fldstMoney;
    } else if (lm) {
      subtype = fldstMoney;
    }
  }
  // A BCD result keeps the larger scale of the two operands.
  SetType(n, type, subtype, SizeOfType(type), type == fldBCD ? std::max(l.scale, r.scale) : 0);
}

// The parent is set before checking, and children are checked before their parent so its rules see
// their final types. Only columns, CAST and TEXTSEARCH can be boolean-wrapped; a sub-select node
// needs the owner to bind it and fails otherwise.
TExpToken* TTypeChecker::Check(TExpToken* node, TExpToken* parent, bool offer_strings) {
  node->parent = parent;
  switch (node->kind) {
    case nkConstant:
      if (offer_strings) OfferStringAsColumn(node);
      return node;
    case nkColumn:
      ResolveColumn(node);
      return RewriteBoolean(node, parent);
    case nkUnary:
      CheckChild(&node->left, node);
      CheckUnary(node);
      return node;
    case nkBinary:
    case nkFilterCompare:
      CheckChild(&node->left, node);
      CheckChild(&node->right, node);
      CheckBinary(node);
      return node;
    case nkSubSelect:
      if (owner_ == nullptr || !owner_->BindSubSelect(node->sub_query, *node)) {
        Fail("More than 1 column for sub-select  specified in " + options_.context);
      }
      return node;
    case nkFunction:
      CheckFunction(node);
      if (node->op == opCast || node->op == opTextSearch) return RewriteBoolean(node, parent);
      return node;
    case nkPredicate:
      CheckPredicate(node);
      return node;
    default:
      return node;
  }
}

// A string constant other than a parameter, NULL or "*" becomes a column named by its text when
// the options allow and the owner resolves the name; otherwise it returns to being a constant. The
// constant's attributes are saved first so RestoreConstant can undo this later.
void TTypeChecker::OfferStringAsColumn(TExpToken* node) {
  if (!options_.strings_name_columns || !options_.resolve_columns || owner_ == nullptr) return;
  if (node->parameter || node->null || node->data_type != fldString || node->text == "*") return;
  node->saved_type = node->data_type;
  node->saved_subtype = node->subtype;
  node->saved_size = node->size;
  node->saved_scale = node->scale;
  node->kind = nkColumn;
  node->SetColumnName(node->text);
  node->column_from_string = 1;
  if (!owner_->ResolveColumn(*node)) RestoreConstant(node);
}

// Columns made from strings are already bound and "*" stands for all columns, so both are skipped;
// any other column the owner cannot bind raises the error.
void TTypeChecker::ResolveColumn(TExpToken* node) {
  if (node->column_from_string || node->column_name == "*") return;
  if (!options_.resolve_columns || owner_ == nullptr || !owner_->ResolveColumn(*node)) {
    FailIn("Invalid column name '" + node->column_name + "' or table correlation name '" +
           node->table_name + "' specified");
  }
}

// Only a boolean at the root, or directly under a unary or binary NOT, AND or OR, is wrapped; e.g.
// Active AND x > 1 becomes (Active = True) AND x > 1. The new `=` node owns `node` and a new True
// constant, and the caller must store it where `node` was.
TExpToken* TTypeChecker::RewriteBoolean(TExpToken* node, TExpToken* parent) {
  if (!options_.rewrite_booleans || node->data_type != fldBoolean) return node;
  if (parent != nullptr && parent->op != opNot && parent->op != opAnd && parent->op != opOr) {
    return node;
  }
  if (parent != nullptr && parent->kind != nkUnary && parent->kind != nkBinary) return node;
  TExpTokenPtr truth = NewExpToken();
  truth->kind = nkConstant;
  truth->text = "True";
  truth->SetBooleanValue(true);
  TExpTokenPtr equal = NewExpToken();
  equal->kind = nkBinary;
  equal->op = opEqual;
  equal->text = "=";
  SetType(equal.get(), fldBoolean, fldstNone, 2, 0);
  equal->parent = parent;
  equal->depth = node->depth + 1;
  truth->parent = equal.get();
  node->parent = equal.get();
  equal->right = truth.release();
  equal->left = node;
  return equal.release();
}

// NOT needs a boolean; minus needs a number, a date, time or timestamp, or an untyped operand;
// unary plus also allows Word. Minus and plus keep the operand's attributes.
void TTypeChecker::CheckUnary(TExpToken* node) {
  const TExpToken& x = *node->left;
  const std::uint8_t t = x.data_type;
  bool ok;
  if (node->op == opNot) {
    ok = t == fldBoolean;
  } else {
    ok = t == fldUnknown || t == fldDate || t == fldSmallInt || t == fldInteger || t == fldFloat ||
         t == fldBCD || t == fldTime || t == fldTimeStamp || t == fldLargeInt ||
         (node->op == opPlusSign && t == fldWord);
  }
  if (!ok) {
    FailIn("Type mismatch between '" + node->text + "' operator and '" + x.text + "'");
  }
  if (node->op == opNot) {
    SetType(node, fldBoolean, fldstNone, 2, 0);
  } else {
    SetType(node, x.data_type, x.subtype, x.size, x.scale);
  }
}

// Rewrites the constant in place: a date becomes a day number, a time milliseconds and a timestamp
// a float. Parameters and NULL constants are left alone.
bool TTypeChecker::ConvertLiteral(TExpToken* node, std::uint8_t type) {
  if (node->kind != nkConstant || node->parameter || node->null || node->data_type != fldString) {
    return false;
  }
  const std::string text = node->StringValue();
  bool ok = false;
  if (type == fldDate) {
    std::int32_t day;
    ok = ParseDateLiteral(text, &day);
    if (ok) node->SetIntegerValue(day);
  } else if (type == fldTime) {
    std::int32_t ms;
    ok = ParseTimeLiteral(text, &ms);
    if (ok) node->SetIntegerValue(ms);
  } else {
    double value;
    ok = ParseTimeStampLiteral(text, &value);
    if (ok) node->SetFloatValue(value);
  }
  if (!ok) {
    FailIn("Date, time, or timestamp expression expected, instead found '" + node->text + "'");
  }
  SetType(node, type, fldstNone, SizeOfType(type), 0);
  return true;
}

void TTypeChecker::CheckBinary(TExpToken* node) {
  TExpToken* l = node->left;
  TExpToken* r = node->right;
  const std::uint8_t op = node->op;
  const bool comparison =
      op == opEqual || op == opNotEqual || (op >= opGreater && op <= opLessEqual);
  // Name = 'Smith' compares with the text even when a column Smith exists.
  if ((comparison || op == opAdd) && !node->join_condition && RefersToColumn(l) &&
      RefersToColumn(r)) {
    // When both sides refer to columns, a side made from a string goes back to text, the right
    // side first and at most one side; join conditions keep both columns.
    if (r->kind == nkColumn && r->column_from_string) {
      RestoreConstant(r);
    } else if (l->kind == nkColumn && l->column_from_string) {
      RestoreConstant(l);
    }
  }
  // A string constant facing a temporal operand is converted to that operand's type first, so the
  // type rule below sees two temporal values.
  if (l->kind == nkConstant && IsTemporal(r->data_type)) {
    ConvertLiteral(l, r->data_type);
  } else if (r->kind == nkConstant && IsTemporal(l->data_type)) {
    ConvertLiteral(r, l->data_type);
  }
  if (!RightAccepted(op, *l, *r)) {
    FailIn(std::string("Type mismatch between ") + KindWord(*l) + " '" + l->text + "' and " +
           KindWord(*r) + " '" + r->text + "'");
  }
  // Comparisons, AND and OR give a 2-byte boolean; the other operators get arithmetic result
  // attributes.
  if (comparison || op == opAnd || op == opOr) {
    SetType(node, fldBoolean, fldstNone, 2, 0);
  } else {
    ArithmeticResult(node, *l, *r);
  }
}

// Both helpers also accept an untyped operand, such as NULL or an untyped parameter.
bool IsStringOrMemo(const TExpToken& n) { return n.data_type == fldUnknown || IsText(n); }
bool IsIntegerValue(const TExpToken& n) {
  return n.data_type == fldUnknown || IsIntegerType(n.data_type);
}
bool IsStringConstant(const TExpToken& n) {
  return n.kind == nkConstant && !n.parameter && n.data_type == fldString;
}

// Any source may become string, BLOB or bytes; other targets take a listed set, e.g. a timestamp
// may become a date, but a time may not.
bool CastAccepts(std::uint8_t target, std::uint8_t source) {
  auto in = [source](std::initializer_list<std::uint8_t> types) {
    return std::find(types.begin(), types.end(), source) != types.end();
  };
  switch (target) {
    case fldString:
    case fldBlob:
    case fldBytes:
      return true;
    case fldDate:
      return in({fldUnknown, fldString, fldDate, fldBytes, fldTimeStamp});
    case fldBoolean:
    case fldSmallInt:
    case fldWord:
      return in({fldUnknown, fldString, fldBoolean, fldSmallInt, fldInteger, fldFloat, fldBCD,
                 fldBytes, fldWord, fldLargeInt});
    case fldInteger:
    case fldFloat:
    case fldBCD:
    case fldLargeInt:
      return in({fldUnknown, fldString, fldSmallInt, fldInteger, fldFloat, fldBCD, fldBytes,
                 fldWord, fldLargeInt});
    case fldTime:
      return in({fldUnknown, fldString, fldBytes, fldTime, fldTimeStamp});
    case fldTimeStamp:
      return in({fldUnknown, fldString, fldDate, fldBytes, fldTime, fldTimeStamp});
    default:
      return false;
  }
}

// An integer constant argument of a data type; false when it is none.
bool IntegerConstant(const TExpToken* n, std::int64_t* value) {
  // Only non-NULL Integer and LargeInt literals count; parameters and other numeric types do not.
  if (n == nullptr || n->kind != nkConstant || n->null || n->parameter) return false;
  if (n->data_type == fldInteger) {
    *value = n->IntegerValue();
    return true;
  }
  if (n->data_type == fldLargeInt) {
    *value = n->LargeIntValue();
    return true;
  }
  return false;
}

}  // namespace

// Sets size and scale of a data type node from its arguments at `first` and `first + 1`; CAST
// calls it with first 1 and its operand. The checker has no owner and is used only to raise
// errors.
void CheckDataTypeArguments(const TTypeCheckOptions& options, TExpToken* node, std::size_t first,
                            const TExpToken* operand) {
  TTypeChecker checker(options, nullptr);
  const TExpToken* a1 = first < node->arguments.size() ? node->arguments[first] : nullptr;
  const TExpToken* a2 = first + 1 < node->arguments.size() ? node->arguments[first + 1] : nullptr;
  std::int64_t value = 0;
  switch (node->data_type) {
    case fldString:
    case fldBytes: {
      // A string size counts its terminator and a bytes size does not, e.g. a length of 20 gives
      // 21 and 20. Without a length the operand's nonzero size is kept, else 10.
      const std::uint32_t extra = node->data_type == fldString ? 1 : 0;
      if (a1 == nullptr) {
        node->size = operand != nullptr && operand->size != 0 ? operand->size : 10;
        break;
      }
      if (!IntegerConstant(a1, &value)) checker.FailIn("Length argument must be an integer");
      if (value < 1 || value > kMaxFieldSize) {
        checker.FailIn(
            "Length argument must be an integer greater than 0 and less than or equal to 250");
      }
      node->size = static_cast<std::uint32_t>(value) + extra;
      break;
    }
    // BCD values have a fixed width; the second argument sets the scale, 0 to 4, else 0.
    case fldBCD:
      node->size = kBcdValueSize;
      node->scale = 0;
      if (a2 != nullptr) {
        if (!IntegerConstant(a2, &value)) checker.FailIn("Scale argument must be an integer");
        if (value < 0 || value > 4) {
          checker.FailIn(
              "Scale argument must be an integer greater than or equal to 0 and less than or "
              "equal to 4");
        }
        node->scale = static_cast<std::uint8_t>(value);
      }
      break;
    // The first argument is only checked to be an integer; a second one, from the allowed set, is
    // added to 21 to give the subtype.
    case fldBlob:
      node->size = 8;
      if (a1 != nullptr) {
        if (!IntegerConstant(a1, &value)) {
          checker.FailIn("First BLOB type argument must be an integer");
        }
        if (a2 != nullptr) {
          if (!IntegerConstant(a2, &value)) checker.FailIn("BLOB type argument must be an integer");
          if (value != 1 && value != 2 && value != 3 && value != 5 && value != 7) {
            checker.FailIn("BLOB type argument must be an integer with a value of 1,2,3,5, or 7");
          }
          node->subtype = static_cast<std::uint8_t>(21 + value);
        }
      }
      break;
    default:
      // Other types get their fixed width and no scale.
      node->size = SizeOfType(node->data_type);
      node->scale = 0;
      break;
  }
}

namespace {

// Shared by IF, IFNULL and COALESCE. Untyped NULLs are skipped, the first other argument sets the
// type, and each must be equal-comparable with the one before. For text without a BLOB, size and
// scale are the widest, e.g. sizes 11 and 4 give 11.
void TTypeChecker::CheckResultArguments(TExpToken* node, std::size_t first, const char* name) {
  const TExpToken* result = nullptr;
  const TExpToken* previous = nullptr;
  bool any_blob = false;
  for (std::size_t i = first; i < node->arguments.size(); ++i) {
    const TExpToken* a = node->arguments[i];
    if (IsNullConstant(*a)) continue;
    if (result == nullptr) result = a;
    if (a->data_type == fldBlob) any_blob = true;
    if (previous != nullptr && !RightAccepted(opEqual, *previous, *a)) {
      FailIn(std::string("Type mismatch between ") + name + " expression arguments");
    }
    previous = a;
  }
  // Every result argument was an untyped NULL, so no type can be chosen.
  if (result == nullptr) {
    Fail(std::string("At least one of the ") + name + " expression arguments in " +
         options_.context + " must be a non-NULL value");
  }
  SetType(node, result->data_type, result->subtype, result->size, result->scale);
  if (IsText(*result) && !any_blob) {
    for (std::size_t i = first; i < node->arguments.size(); ++i) {
      node->size = std::max(node->size, node->arguments[i]->size);
      node->scale = std::max(node->scale, node->arguments[i]->scale);
    }
  }
}

// Arguments are checked first. String-to-column offers are turned off for arguments that must stay
// constants: the trim character, the search text, the auto-increment table name and ROUND's
// places. CAST's type arguments are not checked as expressions at all.
void TTypeChecker::CheckFunction(TExpToken* node) {
  auto& args = node->arguments;
  const std::uint8_t op = node->op;
  // Arguments that must stay constants are not offered as column names.
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool offer = true;
    if ((op == opTrimLeading || op == opTrimTrailing || op == opTrimBoth) && i == 0) offer = false;
    if ((op == opTextSearch || op == opTextOccurs) && i == 0) offer = false;
    if (op == opLastAutoInc || op == opIdentCurrent || op == opCast || op == opRound) {
      offer = op == opCast ? i == 0 : op == opRound ? i == 0 : false;
    }
    if (op == opCast && i > 0) continue;  // type arguments are checked with the data type
    CheckChild(&args[i], node, offer);
  }
  // Gives nullptr past the end; optional arguments, such as SUBSTRING's FOR and ROUND's places,
  // are tested before use.
  auto arg = [&](std::size_t i) -> TExpToken* { return i < args.size() ? args[i] : nullptr; };
  const std::string name = FunctionName(op);
  switch (op) {
    case opSum:
    case opRunSum:
    case opAvg:
    case opMin:
    // Aggregates take numbers or temporal values, MIN and MAX also text, and keep the operand's
    // attributes, so SUM of integers stays an integer.
    case opMax: {
      const TExpToken& x = *arg(0);
      const std::uint8_t t = x.data_type;
      const bool ok = t == fldUnknown || IsNumericType(t) || IsTemporal(t) ||
                      ((op == opMin || op == opMax) && IsText(x));
      if (!ok) {
        FailIn(name +
               " aggregate function must contain a numeric, date, time, or timestamp "
               "expression");
      }
      SetType(node, x.data_type, x.subtype, x.size, x.scale);
      break;
    }
    case opCount:
      SetType(node, fldInteger, fldstNone, 4, 0);
      break;
    case opUpper:
    case opLower: {
      const TExpToken& x = *arg(0);
      if (!IsStringOrMemo(x)) {
        FailIn("Type mismatch between " + name + " function and function argument");
      }
      // A memo argument keeps a memo BLOB result; plain text stays a string of the same size.
      if (IsMemoType(x.data_type, x.subtype)) {
        SetType(node, fldBlob, x.subtype, x.size, 0);
      } else {
        SetType(node, fldString, fldstNone, x.size, 0);
      }
      break;
    }
    case opLength:
      if (!IsStringOrMemo(*arg(0))) {
        FailIn("Type mismatch between LENGTH function and function argument");
      }
      SetType(node, fldInteger, fldstNone, 4, 0);
      break;
    case opSubstring: {
      const TExpToken& x = *arg(0);
      if (!IsStringOrMemo(x)) {
        FailIn("Expression argument of SUBSTRING function must be a string or memo");
      }
      // FROM and FOR take an integer or an untyped operand.
      if (!IsIntegerValue(*arg(1))) {
        FailIn("FROM argument of SUBSTRING function must be an integer value");
      }
      if (arg(2) != nullptr && !IsIntegerValue(*arg(2))) {
        FailIn("FOR argument of SUBSTRING function must be an integer value");
      }
      if (IsMemoType(x.data_type, x.subtype)) {
        SetType(node, fldBlob, x.subtype, x.size, 0);
      } else {
        SetType(node, fldString, fldstNone, x.size, 0);
      }
      break;
    }
    // Argument order is search text, replacement, target; the result is typed like the target.
    case opReplace: {
      const TExpToken& target = *arg(2);
      if (!IsStringOrMemo(target)) {
        FailIn("IN argument of REPLACE function must be a string or memo");
      }
      if (!IsStringOrMemo(*arg(0))) {
        FailIn("Type mismatch between REPLACE function and search string argument");
      }
      if (!IsStringOrMemo(*arg(1))) {
        FailIn("Type mismatch between REPLACE function and replacement string argument");
      }
      if (IsMemoType(target.data_type, target.subtype)) {
        SetType(node, fldBlob, target.subtype, target.size, 0);
      } else {
        SetType(node, fldString, fldstNone, target.size, 0);
      }
      break;
    }
    // Argument 0 is the text searched for and argument 1 the text searched in.
    case opPos:
    case opOccurs:
      if (!IsStringOrMemo(*arg(1))) {
        FailIn("Type mismatch between " + name + " function and IN argument");
      }
      if (!IsStringOrMemo(*arg(0))) {
        FailIn("Type mismatch between " + name + " function and search string argument");
      }
      SetType(node, fldInteger, fldstNone, 4, 0);
      break;
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth: {
      const TExpToken& target = *arg(1);
      if (!IsStringOrMemo(target)) {
        FailIn("FROM argument of TRIM function must be a string or memo");
      }
      // Argument 0 is the trim character and must be a string constant holding exactly one
      // character.
      const TExpToken& c = *arg(0);
      if (!IsStringConstant(c) || c.StringValue().size() != 1) {
        FailIn("Trim character argument of TRIM function must be a single character constant");
      }
      if (IsMemoType(target.data_type, target.subtype)) {
        SetType(node, fldBlob, target.subtype, target.size, 0);
      } else {
        SetType(node, fldString, fldstNone, target.size, 0);
      }
      break;
    }
    case opCast: {
      const TExpToken& x = *arg(0);
      // The node's data type is the cast target; an untyped NULL may be cast to any target.
      if (!IsNullConstant(x) && !CastAccepts(node->data_type, x.data_type)) {
        FailIn(std::string("Type mismatch between ") + KindWord(x) + " '" + x.text +
               "' and AS argument");
      }
      CheckDataTypeArguments(options_, node, 1, &x);
      break;
    }
    case opExtractYear:
    case opExtractMonth:
    case opExtractWeek:
    case opExtractDay:
    case opExtractDayOfWeek:
    case opExtractDayOfYear:
    case opExtractHour:
    case opExtractMinute:
    case opExtractSecond: {
      TExpToken* x = arg(0);
      // A string constant is tried as a date, then a time, then a timestamp, and converted in
      // place; one that parses as none stays a string and fails below.
      if (IsStringConstant(*x)) {
        const std::string text = x->StringValue();
        std::int32_t value;
        double stamp;
        if (ParseDateLiteral(text, &value)) {
          x->SetIntegerValue(value);
          SetType(x, fldDate, fldstNone, 4, 0);
        } else if (ParseTimeLiteral(text, &value)) {
          x->SetIntegerValue(value);
          SetType(x, fldTime, fldstNone, 4, 0);
        } else if (ParseTimeStampLiteral(text, &stamp)) {
          x->SetFloatValue(stamp);
          SetType(x, fldTimeStamp, fldstNone, 8, 0);
        }
      }
      if (!(IsTemporal(x->data_type) || x->data_type == fldUnknown)) {
        FailIn("FROM argument of EXTRACT function must be a date, time, or timestamp");
      }
      SetType(node, fldInteger, fldstNone, 4, 0);
      break;
    }
    case opIf:
      // The condition is argument 0; the values start at argument 1.
      if (arg(0)->data_type != fldBoolean) {
        FailIn("First expression argument of IF function must be a boolean type");
      }
      CheckResultArguments(node, 1, "IF");
      break;
    case opIfNull:
      CheckResultArguments(node, 1, "IFNULL");
      break;
    case opCoalesce:
      CheckResultArguments(node, 0, "COALESCE");
      break;
    case opAbs: {
      const TExpToken& x = *arg(0);
      if (!(x.data_type == fldUnknown || IsNumericType(x.data_type))) {
        FailIn(
            "Expression argument of ABS function must be an integer, floating-point, or BCD type");
      }
      // ABS keeps its operand's type, Word included.
      SetType(node, x.data_type, x.subtype, x.size, x.scale);
      break;
    }
    case opRound: {
      const TExpToken& x = *arg(0);
      if (!(x.data_type == fldUnknown || x.data_type == fldFloat || x.data_type == fldBCD)) {
        FailIn("Expression argument of ROUND function must be a floating-point or BCD type");
      }
      if (arg(1) != nullptr) {
        std::int64_t places;
        if (!IntegerConstant(arg(1), &places)) {
          FailIn("Decimal places argument of ROUND function must be an integer constant");
        }
        // Places must be a literal integer from 0 to 32; the result keeps the operand's type.
        if (places < 0 || places > 32) {
          FailIn(
              "Decimal places argument of ROUND function must be an integer constant between 0 "
              "and 32");
        }
      }
      SetType(node, x.data_type, x.subtype, x.size, x.scale);
      break;
    }
    case opTextSearch:
    case opTextOccurs: {
      const TExpToken& words = *arg(0);
      const TExpToken& column = *arg(1);
      if (!IsText(words)) {
        FailIn("Type mismatch between " + name + " function and search text function argument");
      }
      // The search text must be a string constant or memo-typed; the column must be a bound text
      // column, because evaluation searches through its table.
      if (!IsStringConstant(words) && !IsMemoType(words.data_type, words.subtype)) {
        FailIn(name + " search text function argument must be a string constant");
      }
      if (column.kind != nkColumn) {
        FailIn(name + " function column argument must be a valid column name");
      }
      if (!IsText(column)) {
        FailIn("Type mismatch between " + name + " function and column function argument");
      }
      if (op == opTextSearch) {
        SetType(node, fldBoolean, fldstNone, 2, 0);
      } else {
        SetType(node, fldInteger, fldstNone, 4, 0);
      }
      break;
    }
    case opLastAutoInc:
    case opIdentCurrent: {
      const TExpToken& table = *arg(0);
      if (table.data_type != fldString) {
        FailIn("Type mismatch between " + name + " function and table name function argument");
      }
      if (!IsStringConstant(table)) {
        FailIn(name + " table name function argument must be a string constant");
      }
      // The owner opens the named table while checking, so that evaluation can ask for its last
      // value.
      if (owner_ != nullptr) owner_->OpenAutoIncTable(table.StringValue());
      SetType(node, fldInteger, fldstNone, 4, 0);
      break;
    }
    default:
      break;
  }
}

void TTypeChecker::CheckPredicate(TExpToken* node) {
  auto& args = node->arguments;
  for (auto& a : args) CheckChild(&a, node);
  const std::string name = FunctionName(node->op);
  auto mismatch = [&](const TExpToken& x) {
    FailIn("Type mismatch between " + name + " operator and expression '" + x.text + "'");
  };
  // Argument 0 is the tested value; the other arguments are the pattern, the bounds, the list or
  // the sub-select.
  TExpToken& tested = *args[0];
  // As with `=`: Name IN ('Smith') and Name LIKE 'Smith' test the text even when a column Smith
  // exists.
  if (RefersToColumn(&tested)) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i]->kind == nkColumn && args[i]->column_from_string) RestoreConstant(args[i]);
    }
  }
  switch (node->op) {
    case opLike:
    case opNotLike:
      if (!IsStringOrMemo(tested)) mismatch(tested);
      // The pattern must be a string or untyped; a memo pattern is rejected.
      if (!(args[1]->data_type == fldString || args[1]->data_type == fldUnknown)) {
        mismatch(*args[1]);
      }
      break;
    case opBetween:
    case opNotBetween:
    case opIn:
    case opNotIn:
      for (std::size_t i = 1; i < args.size(); ++i) {
        // Each bound or list item facing a temporal tested value is converted first, as for `=`.
        if (IsTemporal(tested.data_type)) ConvertLiteral(args[i], tested.data_type);
        if (!RightAccepted(opEqual, tested, *args[i])) mismatch(*args[i]);
      }
      break;
    case opInSelect:
    case opNotInSelect:
      // The sub-select node's type was set when the owner bound it.
      if (!RightAccepted(opEqual, tested, *args[1])) mismatch(*args[1]);
      break;
    default:
      break;
  }
  SetType(node, fldBoolean, fldstNone, 2, 0);
}

// ---- Evaluation ----------------------------------------------------------------------------

class TEvaluator {
 public:
  // Friends so the public CompareValues and ConvertExpValue can reach Compare and Convert. Every
  // method returns a new owned token and leaves the checked tree unchanged.
  friend int tabula::CompareValues(const TExpToken&, const TExpToken&, std::uint16_t, std::uint16_t,
                                   bool);
  friend TExpTokenPtr tabula::ConvertExpValue(TExpTokenPtr, const TExpToken&, bool*);
  TEvaluator(const std::uint8_t* record, TExpressionOwner* owner, std::uint16_t language_id,
             std::uint16_t sort_id)
      : record_(record), owner_(owner), language_id_(language_id), sort_id_(sort_id) {}

  TExpTokenPtr Eval(const TExpToken& n);

 private:
  TExpTokenPtr Column(const TExpToken& n);
  TExpTokenPtr Unary(const TExpToken& n);
  TExpTokenPtr Binary(const TExpToken& n);
  TExpTokenPtr Arithmetic(const TExpToken& n, const TExpToken& l, const TExpToken& r);
  TExpTokenPtr Function(const TExpToken& n);
  TExpTokenPtr Predicate(const TExpToken& n);
  TExpTokenPtr FilterCompare(const TExpToken& n);
  // `length`, when nonzero, limits a text comparison to that many characters; `ignore_case`
  // applies to text only.
  int Compare(const TExpToken& l, const TExpToken& r, bool ignore_case = false,
              std::size_t length = 0) const;
  bool CompareOp(std::uint8_t op, const TExpToken& l, const TExpToken& r) const;
  TExpTokenPtr Convert(TExpTokenPtr value, const TExpToken& to) const;

  // The record image columns are read from; null for CompareValues and ConvertExpValue.
  const std::uint8_t* record_;
  TExpressionOwner* owner_;
  std::uint16_t language_id_;
  std::uint16_t sort_id_;
};

// A result node with the type of `n`, no value yet.
TExpTokenPtr Result(const TExpToken& n) {
  // Copies the node's text and type attributes but sets no value; NullResult marks such a token
  // NULL.
  TExpTokenPtr r = NewExpToken();
  r->kind = nkConstant;
  r->text = n.text;
  SetType(r.get(), n.data_type, n.subtype, n.size, n.scale);
  return r;
}

TExpTokenPtr NullResult(const TExpToken& n) {
  TExpTokenPtr r = Result(n);
  r->null = 1;
  return r;
}

TExpTokenPtr BooleanResult(bool value) {
  TExpTokenPtr r = NewExpToken();
  r->kind = nkConstant;
  r->SetBooleanValue(value);
  return r;
}

// A text result: NULL when empty; a memo keeps its type.
TExpTokenPtr TextResult(const TExpToken& n, std::string_view text) {
  // Type and subtype are kept across SetStringValue so a memo-typed result stays a BLOB. An empty
  // text counts as NULL, e.g. a TRIM that removes every character.
  TExpTokenPtr r = Result(n);
  if (text.empty()) {
    r->null = 1;
    return r;
  }
  const std::uint8_t type = r->data_type == fldBlob ? fldBlob : fldString;
  const std::uint8_t subtype = r->subtype;
  r->SetStringValue(text);
  r->data_type = type;
  r->subtype = subtype;
  return r;
}

// Copies at most the source's capacity, together with its NULL flag.
void CopyValue(TExpToken* dst, const TExpToken& src) {
  dst->SetSize(src.size);
  const std::size_t n = std::min<std::size_t>(src.size, src.ValueCapacity());
  std::memcpy(dst->Value(), src.Value(), n);
  dst->null = src.null;
}

// NULL reads as empty text, so concatenation treats it as empty: 'a' + NULL gives 'a'.
std::string TextOf(const TExpToken& n) { return n.null ? std::string() : n.StringValue(); }

// Decodes by the token's type; SmallInt is signed, Word and Boolean are not. Floats truncate
// toward zero, and non-finite values or values beyond about 9.2e18 give 0. BCD truncates its
// four-decimal scaled value, e.g. 123456 gives 12.
std::int64_t IntOf(const TExpToken& n) {
  switch (n.data_type) {
    case fldSmallInt:
      return static_cast<std::int16_t>(DecodeFixed16(n.Value()));
    case fldWord:
    case fldBoolean:
      return DecodeFixed16(n.Value());
    case fldInteger:
    case fldDate:
    case fldTime:
      return static_cast<std::int32_t>(DecodeFixed32(n.Value()));
    case fldLargeInt:
      return static_cast<std::int64_t>(DecodeFixed64(n.Value()));
    case fldFloat:
    case fldTimeStamp: {
      const double f = DecodeDouble(n.Value());
      return std::isfinite(f) && std::fabs(f) < 9.2e18 ? static_cast<std::int64_t>(f) : 0;
    }
    case fldBCD: {
      std::int64_t scaled = 0;
      DecodeBcd(n.Value(), &scaled);
      return scaled / 10000;
    }
    default:
      return 0;
  }
}

double FloatOf(const TExpToken& n) {
  switch (n.data_type) {
    case fldFloat:
    case fldTimeStamp:
      return DecodeDouble(n.Value());
    case fldBCD: {
      std::int64_t scaled = 0;
      DecodeBcd(n.Value(), &scaled);
      return static_cast<double>(scaled) / 10000.0;
    }
    default:
      return static_cast<double>(IntOf(n));
  }
}

// Fixed point with four decimals: integer 7 gives 70000, and float 1.23456 gives llround(12345.6)
// = 12346.
__int128 ScaledOf(const TExpToken& n) {
  if (n.data_type == fldBCD) {
    std::int64_t scaled = 0;
    DecodeBcd(n.Value(), &scaled);
    return scaled;
  }
  if (n.data_type == fldFloat) return static_cast<__int128>(std::llround(FloatOf(n) * 10000.0));
  return static_cast<__int128>(IntOf(n)) * 10000;
}

// Milliseconds of a date or timestamp, for comparing the two.
double StampOf(const TExpToken& n) {
  // A date's day count is scaled to milliseconds so it compares with a timestamp's millisecond
  // value.
  if (n.data_type == fldDate) return static_cast<double>(IntOf(n)) * kMsPerDay;
  return FloatOf(n);
}

// a / b rounded half away from zero.
__int128 DivideRounded(__int128 a, __int128 b) {
  const bool negative = (a < 0) != (b < 0);
  const __int128 x = a < 0 ? -a : a, y = b < 0 ? -b : b;
  const __int128 q = (x + y / 2) / y;
  return negative ? -q : q;
}

// False when the value does not fit 64 bits or EncodeBcd refuses it; callers turn false into NULL.
// Scales above 4 are stored as 4.
bool StoreBcd(TExpToken* r, __int128 scaled) {
  if (scaled > std::numeric_limits<std::int64_t>::max() ||
      scaled < std::numeric_limits<std::int64_t>::min()) {
    return false;
  }
  r->SetSize(kBcdValueSize);
  return EncodeBcd(r->Value(), static_cast<std::int64_t>(scaled), r->scale > 4 ? 4 : r->scale);
}

// The width follows the result type; values are cut to 16 or 32 bits without a range check.
void StoreInt(TExpToken* r, std::int64_t value) {
  switch (r->data_type) {
    case fldSmallInt:
    case fldWord:
    case fldBoolean:
      r->SetSize(2);
      EncodeFixed16(r->Value(), static_cast<std::uint16_t>(value));
      break;
    case fldLargeInt:
      r->SetSize(8);
      EncodeFixed64(r->Value(), static_cast<std::uint64_t>(value));
      break;
    default:
      r->SetSize(4);
      EncodeFixed32(r->Value(), static_cast<std::uint32_t>(value));
      break;
  }
}

void StoreFloat(TExpToken* r, double value) {
  r->SetSize(8);
  EncodeDouble(r->Value(), value);
}

// Constants are copied; kinds without a case here, sub-selects among them, give a NULL of the
// node's type.
TExpTokenPtr TEvaluator::Eval(const TExpToken& n) {
  switch (n.kind) {
    case nkConstant: {
      TExpTokenPtr r = Result(n);
      CopyValue(r.get(), n);
      return r;
    }
    case nkColumn:
      return Column(n);
    case nkUnary:
      return Unary(n);
    case nkBinary:
      return Binary(n);
    case nkFilterCompare:
      return FilterCompare(n);
    case nkFunction:
      return Function(n);
    case nkPredicate:
      return Predicate(n);
    default:
      return NullResult(n);
  }
}

TExpTokenPtr TEvaluator::Column(const TExpToken& n) {
  TExpTokenPtr r = Result(n);
  // Without an owner, a column made from a string yields its saved string constant, and any other
  // column raises the internal error.
  if (n.column_from_string && owner_ == nullptr) {
    SetType(r.get(), n.saved_type, n.saved_subtype, n.saved_size, n.saved_scale);
    CopyValue(r.get(), n);
    r->size = n.saved_size;
    return r;
  }
  if (owner_ == nullptr) {
    RaiseEngineError(TABULA_SQLPARSE, "", "", "", "", "", "",
                     "Internal error: Column '" + n.column_name + "' specified illegally");
  }
  r->column_name = n.column_name;
  r->table_name = n.table_name;
  r->field_number = n.field_number;
  r->source_table = n.source_table;
  owner_->FetchColumn(record_, *r);
  return r;
}

TExpTokenPtr TEvaluator::Unary(const TExpToken& n) {
  TExpTokenPtr x = Eval(*n.left);
  // NOT treats NULL as false, so NOT NULL gives true; it never yields NULL.
  if (n.op == opNot) return BooleanResult(!(x->null == 0 && x->BooleanValue()));
  if (x->null) return NullResult(n);
  if (n.op == opPlusSign) return x;
  TExpTokenPtr r = Result(n);
  switch (x->data_type) {
    case fldSmallInt:
    case fldInteger:
    case fldDate:
    case fldTime:
      // Negation goes through unsigned arithmetic, so the smallest 32-bit value negates to itself;
      // StoreInt then stores at the result type's width.
      StoreInt(r.get(), static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(IntOf(*x))));
      break;
    case fldWord:
      StoreInt(r.get(), static_cast<std::uint16_t>(0u - static_cast<std::uint16_t>(IntOf(*x))));
      break;
    case fldLargeInt:
      StoreInt(r.get(), static_cast<std::int64_t>(0ull - static_cast<std::uint64_t>(IntOf(*x))));
      break;
    case fldFloat:
    case fldTimeStamp:
      StoreFloat(r.get(), -FloatOf(*x));
      break;
    case fldBCD:
      // A BCD whose negation cannot be stored gives NULL.
      if (!StoreBcd(r.get(), -ScaledOf(*x))) return NullResult(n);
      break;
    default:
      return NullResult(n);
  }
  return r;
}

// Text on either side compares through the collation. Numbers compare as float when either is
// float, else as four-decimal BCD, else as integers, e.g. Integer 3 vs BCD 2.5 gives 30000 vs
// 25000, so 1. Dates with timestamps compare in milliseconds, bytes by memcmp over the left size,
// and an untyped side counts as 0.
int TEvaluator::Compare(const TExpToken& l, const TExpToken& r, bool ignore_case,
                        std::size_t length) const {
  const std::uint8_t lt = l.data_type, rt = r.data_type;
  if (IsText(l) || IsText(r)) {
    return CompareStrings(language_id_, sort_id_, ignore_case, length, TextOf(l), TextOf(r));
  }
  auto sign = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  if (IsNumericType(lt) && IsNumericType(rt)) {
    if (lt == fldFloat || rt == fldFloat) return sign(FloatOf(l), FloatOf(r));
    if (lt == fldBCD || rt == fldBCD) return sign(ScaledOf(l), ScaledOf(r));
    return sign(IntOf(l), IntOf(r));
  }
  if ((lt == fldDate || lt == fldTimeStamp) && (rt == fldDate || rt == fldTimeStamp)) {
    if (lt == fldDate && rt == fldDate) return sign(IntOf(l), IntOf(r));
    return sign(StampOf(l), StampOf(r));
  }
  if (lt == fldBoolean || rt == fldBoolean) {
    return sign(l.BooleanValue() ? 1 : 0, r.BooleanValue() ? 1 : 0);
  }
  if (lt == fldBytes) {
    const std::size_t count =
        std::min({static_cast<std::size_t>(l.size), l.ValueCapacity(), r.ValueCapacity()});
    const int c = std::memcmp(l.Value(), r.Value(), count);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (lt == fldUnknown || rt == fldUnknown) {
    return sign(lt == fldUnknown ? 0.0 : FloatOf(l), rt == fldUnknown ? 0.0 : FloatOf(r));
  }
  return sign(IntOf(l), IntOf(r));
}

// For = and <>, NULL equals only NULL. For ordering, a non-text NULL facing a value gives false,
// but text NULL compares as empty text, so 'a' > NULL is true.
bool TEvaluator::CompareOp(std::uint8_t op, const TExpToken& l, const TExpToken& r) const {
  switch (op) {
    case opEqual:
      if (l.null || r.null) return l.null && r.null;
      return Compare(l, r) == 0;
    case opNotEqual:
      if (l.null || r.null) return !(l.null && r.null);
      return Compare(l, r) != 0;
    default:
      break;
  }
  const bool text = IsText(l) || IsText(r);
  if (!text && (l.null != r.null)) return false;
  const int c = Compare(l, r);
  switch (op) {
    case opLess:
      return c < 0;
    case opGreater:
      return c > 0;
    case opLessEqual:
      return c <= 0;
    case opGreaterEqual:
      return c >= 0;
    default:
      return false;
  }
}

TExpTokenPtr TEvaluator::Binary(const TExpToken& n) {
  // The right operand is evaluated first, and the left one only when the right does not decide,
  // e.g. x AND NULL gives false without evaluating x. NULL counts as false, and the result is
  // never NULL.
  if (n.op == opAnd || n.op == opOr) {
    TExpTokenPtr right = Eval(*n.right);
    const bool rv = right->null == 0 && right->BooleanValue();
    if (n.op == opAnd && !rv) return BooleanResult(false);
    if (n.op == opOr && rv) return BooleanResult(true);
    right.reset();
    TExpTokenPtr left = Eval(*n.left);
    return BooleanResult(left->null == 0 && left->BooleanValue());
  }
  TExpTokenPtr l = Eval(*n.left);
  TExpTokenPtr r = Eval(*n.right);
  switch (n.op) {
    case opEqual:
    case opNotEqual:
    case opLess:
    case opGreater:
    case opLessEqual:
    case opGreaterEqual:
      return BooleanResult(CompareOp(n.op, *l, *r));
    default:
      return Arithmetic(n, *l, *r);
  }
}

TExpTokenPtr TEvaluator::Arithmetic(const TExpToken& n, const TExpToken& l, const TExpToken& r) {
  const std::uint8_t op = n.op, lt = l.data_type, rt = r.data_type;
  // Concatenation comes before the NULL test because TextOf reads NULL as empty text.
  if (op == opAdd && (IsText(n) || n.data_type == fldBlob)) {
    return TextResult(n, TextOf(l) + TextOf(r));
  }
  // Any other NULL or untyped operand makes the result NULL.
  if (l.null || r.null || lt == fldUnknown || rt == fldUnknown) return NullResult(n);
  TExpTokenPtr out = Result(n);
  TExpToken* res = out.get();
  // Dates, times and timestamps.
  if (IsTemporal(lt) || IsTemporal(rt)) {
    // The timestamp's day is floor(ms / ms per day); the date's day number is taken from it,
    // giving days.
    if (op == opSubtract && lt == fldTimeStamp && rt == fldDate) {
      StoreInt(res, static_cast<std::int64_t>(std::floor(FloatOf(l) / kMsPerDay)) - IntOf(r));
    } else if (op == opSubtract && lt == fldTimeStamp && rt == fldTime) {
      // The time of day in milliseconds, shifted into 0 to one day for negative timestamps, minus
      // the time.
      double ms = std::fmod(FloatOf(l), kMsPerDay);
      if (ms < 0) ms += kMsPerDay;
      StoreInt(res, static_cast<std::int64_t>(ms) - IntOf(r));
    } else if (op == opSubtract && lt == fldTimeStamp && rt == fldTimeStamp) {
      StoreFloat(res, FloatOf(l) - FloatOf(r));
    } else if (op == opSubtract && lt == rt) {  // date - date, time - time
      // 32-bit difference through unsigned arithmetic: days for dates, milliseconds for times.
      StoreInt(res, static_cast<std::int32_t>(static_cast<std::uint32_t>(IntOf(l)) -
                                              static_cast<std::uint32_t>(IntOf(r))));
    } else {
      // Adds or takes off an integer count: days for a date or timestamp, e.g. date + 3 is three
      // days on, and the raw stored unit, milliseconds, for a time.
      const bool left_temporal = IsTemporal(lt);
      const TExpToken& base = left_temporal ? l : r;
      std::int64_t count = IntOf(left_temporal ? r : l);
      if (op == opSubtract) count = -count;
      if (base.data_type == fldTimeStamp) {
        StoreFloat(res, FloatOf(base) + static_cast<double>(count) * kMsPerDay);
      } else {
        StoreInt(res, static_cast<std::int32_t>(static_cast<std::uint32_t>(IntOf(base)) +
                                                static_cast<std::uint32_t>(count)));
      }
    }
    return out;
  }
  // The result type was chosen by the checker; integer results are reached only by +, - and *,
  // since it types every division as float or BCD.
  switch (n.data_type) {
    case fldFloat: {
      const double a = FloatOf(l), b = FloatOf(r);
      double v;
      switch (op) {
        case opAdd:
          v = a + b;
          break;
        case opSubtract:
          v = a - b;
          break;
        case opMultiply:
          v = a * b;
          break;
        default:
          // Float division by zero gives NULL.
          if (b == 0) return NullResult(n);
          v = a / b;
      }
      StoreFloat(res, v);
      return out;
    }
    case fldBCD: {
      const __int128 a = ScaledOf(l), b = ScaledOf(r);
      __int128 v;
      switch (op) {
        case opAdd:
          v = a + b;
          break;
        case opSubtract:
          v = a - b;
          break;
        case opMultiply:
          // The scaled product has eight decimals, so it is divided back by 10000, e.g. 1.5 *
          // 2.25: 15000 * 22500 / 10000 = 33750, i.e. 3.375. For division, 1 / 3 gives 10000 *
          // 10000 / 30000 = 3333, i.e. 0.3333.
          v = DivideRounded(a * b, 10000);
          break;
        default:
          if (b == 0) return NullResult(n);
          v = DivideRounded(a * 10000, b);
      }
      if (!StoreBcd(res, v)) return NullResult(n);
      return out;
    }
    // Integer arithmetic goes through unsigned values, so overflow wraps instead of failing.
    case fldLargeInt: {
      const std::uint64_t a = static_cast<std::uint64_t>(IntOf(l));
      const std::uint64_t b = static_cast<std::uint64_t>(IntOf(r));
      const std::uint64_t v = op == opAdd ? a + b : op == opSubtract ? a - b : a * b;
      StoreInt(res, static_cast<std::int64_t>(v));
      return out;
    }
    default: {
      const std::uint32_t a = static_cast<std::uint32_t>(IntOf(l));
      const std::uint32_t b = static_cast<std::uint32_t>(IntOf(r));
      const std::uint32_t v = op == opAdd ? a + b : op == opSubtract ? a - b : a * b;
      StoreInt(res, static_cast<std::int32_t>(v));
      return out;
    }
  }
}

// Any operator other than <> means equality. NULL equals only NULL, and the case and
// partial-length options from the node apply to text.
TExpTokenPtr TEvaluator::FilterCompare(const TExpToken& n) {
  TExpTokenPtr l = Eval(*n.left);
  TExpTokenPtr r = Eval(*n.right);
  const bool equal_op = n.op != opNotEqual;
  if (l->null || r->null) {
    const bool both = l->null && r->null;
    return BooleanResult(equal_op ? both : !both);
  }
  const int c = Compare(*l, *r, n.case_insensitive != 0, n.partial_length);
  return BooleanResult(equal_op ? c == 0 : c != 0);
}

// NULL gives NULL of the target. The same type is retyped in place. Otherwise ConvertValue works
// in a fixed buffer whose last byte stays free for a string terminator, and its result is not
// tested here. Non-string results get at least one byte.
TExpTokenPtr TEvaluator::Convert(TExpTokenPtr value, const TExpToken& to) const {
  if (value->null) return NullResult(to);
  if (value->data_type == to.data_type) {
    value->subtype = to.subtype;
    value->scale = to.scale;
    return value;
  }
  TExpTokenPtr r = Result(to);
  std::uint8_t buffer[kConvertBufferSize] = {};
  std::memcpy(buffer, value->Value(),
              std::min<std::size_t>({value->size, value->ValueCapacity(), kConvertBufferSize - 1}));
  ConvertValue(value->data_type, std::min<std::uint32_t>(value->size, kConvertBufferSize - 1),
               value->scale, buffer, to.scale, to.size, to.data_type);
  if (to.data_type == fldString) {
    buffer[kConvertBufferSize - 1] = 0;
    return TextResult(to, reinterpret_cast<const char*>(buffer));
  }
  r->SetSize(std::max<std::uint32_t>(to.size, 1));
  std::memcpy(r->Value(), buffer, std::min<std::size_t>(r->size, kConvertBufferSize));
  return r;
}

// The ISO 8601 week of a day number.
int IsoWeek(std::int32_t day) {
  const int weekday = (day - 1) % 7 + 1;  // 0001-01-01 was a Monday
  const std::int32_t thursday = day - weekday + 4;
  int year, month, d;
  if (!DecodeDate(thursday, &year, &month, &d)) return 1;
  return (thursday - EncodeDate(year, 1, 1)) / 7 + 1;
}

// Rounds the shortest decimal text of `value` half away from zero at `places` decimals.
double RoundFloat(double value, int places) {
  if (!std::isfinite(value)) return value;
  char text[512];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return value;
  std::string digits(text, result.ptr);
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  std::size_t point = digits.find('.');
  if (point == std::string::npos) return value;
  const std::size_t keep = point + 1 + static_cast<std::size_t>(places);
  // A value with no more decimals than `places` is returned as it was.
  if (keep >= digits.size()) return value;
  const bool up = digits[keep] >= '5';
  digits.resize(keep);
  if (up) {
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(digits.size()) - 1;
    for (; i >= 0; --i) {
      if (digits[i] == '.') continue;
      if (digits[i] == '9') {
        digits[i] = '0';
        continue;
      }
      ++digits[i];
      break;
    }
    if (i < 0) digits.insert(digits.begin(), '1');
  }
  double rounded = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), rounded);
  return negative ? -rounded : rounded;
}

TExpTokenPtr TEvaluator::Function(const TExpToken& n) {
  const auto& args = n.arguments;
  auto arg = [&](std::size_t i) -> const TExpToken* { return i < args.size() ? args[i] : nullptr; };
  switch (n.op) {
    case opSum:
    case opRunSum:
    case opAvg:
    case opMin:
    case opMax: {
      // An aggregate here yields its operand for the current record, converted to the node's type.
      TExpTokenPtr x = Eval(*arg(0));
      return Convert(std::move(x), n);
    }
    case opCount: {
      const TExpToken& a = *arg(0);
      // COUNT(*) always gives 1; COUNT(x) gives 1, or NULL when x is NULL.
      if (a.kind == nkColumn && a.column_name == "*") {
        TExpTokenPtr r = Result(n);
        StoreInt(r.get(), 1);
        return r;
      }
      TExpTokenPtr x = Eval(a);
      if (x->null) return NullResult(n);
      TExpTokenPtr r = Result(n);
      StoreInt(r.get(), 1);
      return r;
    }
    case opUpper:
    case opLower: {
      TExpTokenPtr x = Eval(*arg(0));
      if (x->null) return NullResult(n);
      std::string text = x->StringValue();
      if (n.op == opUpper) {
        UpperText(language_id_, sort_id_, text);
      } else {
        LowerText(language_id_, sort_id_, text);
      }
      return TextResult(n, text);
    }
    case opLength: {
      TExpTokenPtr x = Eval(*arg(0));
      if (x->null) return NullResult(n);
      TExpTokenPtr r = Result(n);
      StoreInt(r.get(), static_cast<std::int64_t>(x->StringValue().size()));
      return r;
    }
    case opSubstring: {
      TExpTokenPtr x = Eval(*arg(0));
      TExpTokenPtr from = Eval(*arg(1));
      if (x->null) return NullResult(n);
      const std::string text = x->StringValue();
      // A NULL or smaller FROM becomes 1, a NULL or negative FOR becomes 0, and a start past the
      // end gives NULL. E.g. 'abcdef' FROM 3 FOR 2 gives 'cd', and FROM 7 gives NULL.
      std::int64_t start = from->null ? 1 : IntOf(*from);
      if (start < 1) start = 1;
      std::int64_t length = static_cast<std::int64_t>(text.size());
      if (arg(2) != nullptr) {
        TExpTokenPtr count = Eval(*arg(2));
        length = count->null ? 0 : IntOf(*count);
        if (length < 0) length = 0;
      }
      if (static_cast<std::uint64_t>(start) > text.size()) return NullResult(n);
      return TextResult(n, std::string_view(text).substr(static_cast<std::size_t>(start - 1),
                                                         static_cast<std::size_t>(length)));
    }
    case opReplace: {
      TExpTokenPtr search = Eval(*arg(0));
      TExpTokenPtr replacement = Eval(*arg(1));
      TExpTokenPtr target = Eval(*arg(2));
      if (target->null) return NullResult(n);
      const std::string text = target->StringValue();
      const std::string from = TextOf(*search), to = TextOf(*replacement);
      // A NULL or empty search text, or a replacement equal to it, returns the target unchanged.
      // Otherwise every non-overlapping match, left to right, is replaced.
      if (from.empty() || from == to) return TextResult(n, text);
      std::string out;
      std::size_t pos = 0;
      for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
      }
      out.append(text, pos, std::string::npos);
      return TextResult(n, out);
    }
    case opPos:
    case opOccurs: {
      TExpTokenPtr search = Eval(*arg(0));
      TExpTokenPtr target = Eval(*arg(1));
      if (target->null) return NullResult(n);
      const std::string text = target->StringValue();
      const std::string what = TextOf(*search);
      TExpTokenPtr r = Result(n);
      std::int64_t value = 0;
      // POS is 1-based and 0 when absent or when the search text is empty. OCCURS counts
      // non-overlapping matches, e.g. 'aa' in 'aaaa' gives 2.
      if (!what.empty()) {
        if (n.op == opPos) {
          const std::size_t hit = text.find(what);
          value = hit == std::string::npos ? 0 : static_cast<std::int64_t>(hit) + 1;
        } else {
          for (std::size_t pos = text.find(what); pos != std::string::npos;
               pos = text.find(what, pos + what.size())) {
            ++value;
          }
        }
      }
      StoreInt(r.get(), value);
      return r;
    }
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth: {
      TExpTokenPtr target = Eval(*arg(1));
      if (target->null) return NullResult(n);
      // The trim character is the constant's first byte; the checker allows only one-character
      // constants.
      const char c = static_cast<char>(arg(0)->Value()[0]);
      std::string_view text;
      const std::string value = target->StringValue();
      text = value;
      if (n.op != opTrimTrailing) {
        while (!text.empty() && text.front() == c) text.remove_prefix(1);
      }
      if (n.op != opTrimLeading) {
        while (!text.empty() && text.back() == c) text.remove_suffix(1);
      }
      return TextResult(n, text);
    }
    case opCast: {
      TExpTokenPtr x = Eval(*arg(0));
      if (x->null) return NullResult(n);
      // A BLOB cast to a string is cut to the declared length, whose size counts the terminator,
      // e.g. size 6 keeps 5 characters. Other casts involving a BLOB copy the bytes under the
      // target type.
      if (x->data_type == fldBlob || n.data_type == fldBlob) {
        if (n.data_type == fldString) {
          std::string text = x->StringValue();
          if (n.size > 0 && text.size() > n.size - 1) text.resize(n.size - 1);
          return TextResult(n, text);
        }
        TExpTokenPtr r = Result(n);
        CopyValue(r.get(), *x);
        return r;
      }
      return Convert(std::move(x), n);
    }
    case opExtractYear:
    case opExtractMonth:
    case opExtractWeek:
    case opExtractDay:
    case opExtractDayOfWeek:
    case opExtractDayOfYear:
    case opExtractHour:
    case opExtractMinute:
    case opExtractSecond: {
      TExpTokenPtr x = Eval(*arg(0));
      // A date leaves the time parts 0 and a time leaves the day 0, so a time's date parts give 0.
      // E.g. 45296000 ms gives hour 12, minute 34 and second 56.
      if (x->null || x->data_type == fldUnknown) return NullResult(n);
      std::int32_t day = 0, ms = 0;
      if (x->data_type == fldDate) {
        day = static_cast<std::int32_t>(IntOf(*x));
      } else if (x->data_type == fldTime) {
        ms = static_cast<std::int32_t>(IntOf(*x));
      } else if (!DecodeTimeStamp(FloatOf(*x), &day, &ms)) {
        return NullResult(n);
      }
      int year = 0, month = 0, mday = 0;
      if (day != 0 && !DecodeDate(day, &year, &month, &mday)) return NullResult(n);
      std::int64_t value = 0;
      switch (n.op) {
        case opExtractYear:
          value = year;
          break;
        case opExtractMonth:
          value = month;
          break;
        case opExtractDay:
          value = mday;
          break;
        case opExtractWeek:
          value = day == 0 ? 0 : IsoWeek(day);
          break;
        case opExtractDayOfWeek:
          // Day 1 is a Monday, so the result runs from 1 for Monday to 7 for Sunday.
          value = day == 0 ? 0 : (day - 1) % 7 + 1;
          break;
        case opExtractDayOfYear:
          value = day == 0 ? 0 : day - EncodeDate(year, 1, 1) + 1;
          break;
        case opExtractHour:
          value = ms / 3600000;
          break;
        case opExtractMinute:
          value = ms / 60000 % 60;
          break;
        default:
          value = ms / 1000 % 60;
          break;
      }
      TExpTokenPtr r = Result(n);
      StoreInt(r.get(), value);
      return r;
    }
    // IF takes argument 1 when the condition is true and argument 2 when it is false or NULL;
    // IFNULL takes argument 1 when argument 0 is NULL and argument 2 otherwise. Only the chosen
    // value is evaluated and converted to the node's type.
    case opIf:
    case opIfNull: {
      TExpTokenPtr first = Eval(*arg(0));
      const bool second =
          n.op == opIf ? (first->null == 0 && first->BooleanValue()) : first->null != 0;
      first.reset();
      return Convert(Eval(*arg(second ? 1 : 2)), n);
    }
    case opCoalesce:
      // Arguments are evaluated left to right, and those after the first non-NULL one are not
      // evaluated.
      for (const TExpToken* a : args) {
        TExpTokenPtr x = Eval(*a);
        if (!x->null) return Convert(std::move(x), n);
      }
      return NullResult(n);
    case opAbs: {
      TExpTokenPtr x = Eval(*arg(0));
      if (x->null) return NullResult(n);
      TExpTokenPtr r = Result(n);
      switch (x->data_type) {
        case fldFloat:
          StoreFloat(r.get(), std::fabs(FloatOf(*x)));
          break;
        case fldBCD: {
          const __int128 s = ScaledOf(*x);
          if (!StoreBcd(r.get(), s < 0 ? -s : s)) return NullResult(n);
          break;
        }
        // Word is unsigned, so it is returned unchanged; the other integer types negate through
        // unsigned arithmetic.
        case fldWord:
          return x;
        default: {
          const std::int64_t v = IntOf(*x);
          StoreInt(r.get(),
                   v < 0 ? static_cast<std::int64_t>(0ull - static_cast<std::uint64_t>(v)) : v);
        }
      }
      return r;
    }
    case opRound: {
      TExpTokenPtr x = Eval(*arg(0));
      if (x->null) return NullResult(n);
      // Places come from the literal argument, 0 when it is absent.
      std::int64_t places = 0;
      if (arg(1) != nullptr) IntegerConstant(arg(1), &places);
      TExpTokenPtr r = Result(n);
      if (x->data_type == fldBCD) {
        // BCD keeps four decimals, so it rounds at a factor of 10 to the power 4 - places: 2.3457
        // (scaled 23457) at two places gives DivideRounded(23457, 100) * 100 = 23500, that is
        // 2.35.
        if (places > 4) places = 4;
        __int128 factor = 1;
        for (std::int64_t i = places; i < 4; ++i) factor *= 10;
        const __int128 s = ScaledOf(*x);
        if (!StoreBcd(r.get(), DivideRounded(s, factor) * factor)) return NullResult(n);
      } else {
        StoreFloat(r.get(), RoundFloat(FloatOf(*x), static_cast<int>(places)));
      }
      return r;
    }
    case opTextSearch:
    case opTextOccurs: {
      const TExpToken& column = *arg(1);
      std::int32_t occurrences = 0;
      bool found = false;
      // Searches only with an owner and a column bound to a source table; otherwise the results
      // are false and 0, never NULL.
      if (owner_ != nullptr && column.source_table != nullptr) {
        found = owner_->TextSearch(column, arg(0)->StringValue(), record_, &occurrences);
      }
      if (n.op == opTextSearch) return BooleanResult(found);
      TExpTokenPtr r = Result(n);
      StoreInt(r.get(), occurrences);
      return r;
    }
    case opLastAutoInc:
    case opIdentCurrent: {
      TExpTokenPtr r = Result(n);
      // Without an owner the value is 0.
      StoreInt(r.get(), owner_ != nullptr ? owner_->LastAutoInc(arg(0)->StringValue()) : 0);
      return r;
    }
    default:
      return NullResult(n);
  }
}

TExpTokenPtr TEvaluator::Predicate(const TExpToken& n) {
  const auto& args = n.arguments;
  TExpTokenPtr tested = Eval(*args[0]);
  switch (n.op) {
    case opLike:
    case opNotLike: {
      TExpTokenPtr pattern = Eval(*args[1]);
      bool match = false;
      // A NULL on either side means no match, so NOT LIKE with NULL gives true.
      if (!tested->null && !pattern->null) {
        match =
            MatchLikeText(language_id_, sort_id_, tested->StringValue(), pattern->StringValue());
      }
      return BooleanResult(n.op == opLike ? match : !match);
    }
    case opIn:
    case opNotIn: {
      bool found = false;
      // Stops at the first equal item; a NULL item equals a NULL tested value, as with `=`.
      for (std::size_t i = 1; i < args.size() && !found; ++i) {
        TExpTokenPtr value = Eval(*args[i]);
        found = CompareOp(opEqual, *tested, *value);
      }
      return BooleanResult(n.op == opIn ? found : !found);
    }
    case opBetween:
    case opNotBetween: {
      TExpTokenPtr low = Eval(*args[1]);
      // The high bound is evaluated only when the low one passes.
      bool inside = CompareOp(opGreaterEqual, *tested, *low);
      if (inside) {
        low.reset();
        TExpTokenPtr high = Eval(*args[2]);
        inside = CompareOp(opLessEqual, *tested, *high);
      }
      return BooleanResult(n.op == opBetween ? inside : !inside);
    }
    case opInSelect:
    case opNotInSelect: {
      // Without an owner, IN (SELECT ...) finds nothing.
      const bool found = owner_ != nullptr && owner_->SubSelectHolds(args[1]->sub_query, *tested);
      return BooleanResult(n.op == opInSelect ? found : !found);
    }
    default:
      return BooleanResult(false);
  }
}

}  // namespace

void TypeCheck(const TTypeCheckOptions& options, TExpressionOwner* owner, TExpTokenPtr* root) {
  TTypeChecker checker(options, owner);
  // A failure leaves the tree held by `root`; only the boolean rewrite replaces the root.
  TExpToken* checked = checker.Check(root->get(), nullptr);
  if (checked != root->get()) {
    // The old root is now a child of the new `=` node, so it is released rather than deleted
    // before the new root is stored.
    root->release();
    root->reset(checked);
  }
}

// Returns a new token; `record` may be null when the tree has no columns, and `owner` supplies
// everything the tree cannot compute itself.
TExpTokenPtr Evaluate(const TExpToken& root, const std::uint8_t* record, TExpressionOwner* owner,
                      std::uint16_t language_id, std::uint16_t sort_id) {
  TEvaluator evaluator(record, owner, language_id, sort_id);
  return evaluator.Eval(root);
}

// Compares without a record or owner; ignore_case affects only text comparisons.
int CompareValues(const TExpToken& l, const TExpToken& r, std::uint16_t language_id,
                  std::uint16_t sort_id, bool ignore_case) {
  const TEvaluator evaluator(nullptr, nullptr, language_id, sort_id);
  return evaluator.Compare(l, r, ignore_case);
}

// Without `converted` this is a plain conversion. With it, ConvertValue first runs on a copy of
// the value, and a failure sets *converted to false and returns NULL of the target. On success the
// value is converted again by Convert.
TExpTokenPtr ConvertExpValue(TExpTokenPtr value, const TExpToken& to, bool* converted) {
  if (converted != nullptr) *converted = true;
  const TEvaluator evaluator(nullptr, nullptr, 0, 0);
  if (converted == nullptr || value->null || value->data_type == to.data_type) {
    return evaluator.Convert(std::move(value), to);
  }
  std::uint8_t buffer[kConvertBufferSize] = {};
  std::memcpy(buffer, value->Value(),
              std::min<std::size_t>({value->size, value->ValueCapacity(), kConvertBufferSize - 1}));
  if (!ConvertValue(value->data_type, std::min<std::uint32_t>(value->size, kConvertBufferSize - 1),
                    value->scale, buffer, to.scale, to.size, to.data_type)) {
    *converted = false;
    return NullResult(to);
  }
  return evaluator.Convert(std::move(value), to);
}

}  // namespace tabula
