/*
 * Builds a cursor's record filters from an expression text, an expression tree or a callback, and
 * answers, record by record and through indexes, which records pass. FromText parses and
 * type-checks the text; every tree path then runs Prepare, which works on a private copy of the
 * tree: it points columns at the filter's own TColumns, puts columns on the left, computes
 * column-free operands once, and turns string equalities and prefix LIKEs into filter comparisons.
 * Optimize then rates each node and stores index plans in plans_, keyed by node address, and
 * CompileFast tries to turn simple trees into a postfix program in fast_. Narrow calls Build,
 * which follows plans_ to mark index ranges into bitmaps; Passes then checks each record through
 * the callback, the fast program or the general evaluator. Two process-wide switches turn off
 * index use and the fast program.
 */
#include "engine/sql/filter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/format/collation.h"
#include "engine/format/values.h"
#include "engine/index/keys.h"
#include "engine/sql/expression_parser.h"
#include "engine/storage/blob_file.h"

namespace tabula {

namespace {

// Process-wide switches read by every filter; atomic, so one thread may set them while others
// filter. With index use off, OptimizeLevel reports 0 and Narrow gives kNone, though Prepare still
// rates the tree; with fast evaluation off, Passes always uses the general evaluator.
std::atomic<bool> index_use_enabled{true};
std::atomic<bool> fast_evaluation_enabled{true};

// Bits of a node's optimize_flags. kExactFlag lets Build report its bitmap as the exact answer;
// kLaterFlag is set by OptimizeLeaf on a leaf it could index but leaves at level 0.
constexpr std::uint16_t kExactFlag = 1;  // the node's index range answers it exactly
constexpr std::uint16_t kLaterFlag = 2;  // indexed, but evaluated: it matches too many records

// Every filter error carries TABULA_INVALIDFILTER and the cursor's table name, with the two other
// texts left empty.
[[noreturn]] void RaiseFilterError(const TDataCursor& cursor, const std::string& message) {
  RaiseTableError(TABULA_INVALIDFILTER, cursor.TableName(), std::string(), std::string(), message);
}

// Accepts the operators from opEqual through opLessEqual in enumeration order, with opNot
// excluded; Mirrored, DescribeLeaf and the fast program all rely on this set.
bool IsComparison(std::uint8_t op) { return op >= opEqual && op <= opLessEqual && op != opNot; }

// The operator that gives the same result once its operands are swapped: 5 < Qty is Qty > 5, so
// Prepare turns the first into the second; = and <> stay as they are.
std::uint8_t Mirrored(std::uint8_t op) {
  switch (op) {
    case opLess:
      return opGreater;
    case opGreater:
      return opLess;
    case opLessEqual:
      return opGreaterEqual;
    case opGreaterEqual:
      return opLessEqual;
    default:
      return op;
  }
}

// Whether the subtree reads a record (a column) or cannot be computed once (a sub-select).
bool RefersToColumn(const TExpToken* node) {
  // LASTAUTOINC and IDENT_CURRENT count as columns, so FoldOperand never computes them once and
  // leaves them to be evaluated per record. The search covers left, right, third and every
  // argument.
  if (node == nullptr) return false;
  if (node->kind == nkColumn || node->kind == nkSubSelect) return true;
  if (node->kind == nkFunction && (node->op == opLastAutoInc || node->op == opIdentCurrent)) {
    return true;
  }
  if (RefersToColumn(node->left) || RefersToColumn(node->right) || RefersToColumn(node->third)) {
    return true;
  }
  for (const TExpToken* argument : node->arguments) {
    if (RefersToColumn(argument)) return true;
  }
  return false;
}

bool IsColumn(const TExpToken* node) { return node != nullptr && node->kind == nkColumn; }

// Only UPPER with exactly one argument, that argument being a column, counts.
bool IsUpperOfColumn(const TExpToken* node) {
  return node != nullptr && node->kind == nkFunction && node->op == opUpper &&
         node->arguments.size() == 1 && IsColumn(node->arguments[0]);
}

// The column a comparison's left operand reads (itself, or UPPER's argument); null otherwise.
const TExpToken* ComparedColumn(const TExpToken* left) {
  if (IsColumn(left)) return left;
  if (IsUpperOfColumn(left)) return left->arguments[0];
  return nullptr;
}

// Only fldString takes the text paths of folding, filter comparisons and index ranges.
bool IsStringType(std::uint8_t type) { return type == fldString; }

bool IsConstant(const TExpToken* node) { return node != nullptr && node->kind == nkConstant; }

// Types whose index order is the order the evaluator compares them in, value for value.
bool IsExactlyIndexed(std::uint8_t type) {
  // BCD, strings and every type not listed return false; OptimizeLeaf then gives a non-text column
  // of such a type no index.
  switch (type) {
    case fldSmallInt:
    case fldInteger:
    case fldWord:
    case fldLargeInt:
    case fldFloat:
    case fldDate:
    case fldTime:
    case fldTimeStamp:
    case fldBoolean:
      return true;
    default:
      return false;
  }
}

// An integer, date or time value (record encoding) as the evaluator compares it.
std::int64_t IntegerOf(std::uint8_t type, const std::uint8_t* v) {
  // fldInteger, fldDate and fldTime fall to the default and are read as signed 32-bit values;
  // fldWord is unsigned 16-bit, fldSmallInt signed 16-bit.
  switch (type) {
    case fldSmallInt:
      return static_cast<std::int16_t>(DecodeFixed16(v));
    case fldWord:
      return DecodeFixed16(v);
    case fldLargeInt:
      return static_cast<std::int64_t>(DecodeFixed64(v));
    default:
      return static_cast<std::int32_t>(DecodeFixed32(v));
  }
}

// A numeric value as the evaluator compares mixed numbers (as doubles); false for others.
bool NumberOf(const TExpToken& node, double* value) {
  // Integers widen to double, so a LargeInt beyond 2^53 may round; FoldOperand compares these
  // doubles before and after converting.
  switch (node.data_type) {
    case fldSmallInt:
    case fldWord:
    case fldInteger:
    case fldLargeInt:
      *value = static_cast<double>(IntegerOf(node.data_type, node.Value()));
      return true;
    case fldFloat:
      *value = DecodeDouble(node.Value());
      return true;
    default:
      return false;
  }
}

// Replaces `*slot` (a column-free operand compared with `column`) by its value, computed once
// and converted to the column's type when that loses nothing.
void FoldOperand(TExpToken** slot, const TExpToken& column, std::uint16_t language,
                 std::uint16_t sort) {
  TExpToken* operand = *slot;
  // A null slot, or an operand that reads a record or is a sub-select, is left in place.
  if (operand == nullptr || RefersToColumn(operand)) return;
  // Evaluate without a record or columns computes the constant expression, e.g. 2 * 3 gives 6; the
  // result keeps the operand's source text.
  TExpTokenPtr value = Evaluate(*operand, nullptr, nullptr, language, sort);
  value->kind = nkConstant;
  value->text = operand->text;
  // Conversion is tried only for a non-null value whose type differs from a non-string column's
  // type; a string column keeps the value as computed.
  if (!value->null && value->data_type != column.data_type && !IsStringType(column.data_type)) {
    double before = 0;
    double after = 0;
    // Only a numeric value going into a numeric, non-BCD column is converted.
    if (NumberOf(*value, &before) && IsNumericType(column.data_type) &&
        column.data_type != fldBCD) {
      // ConvertValue works in place on a zeroed buffer that holds the value's bytes, the copy
      // capped at the value's size, its capacity and the buffer's size.
      std::uint8_t buffer[kConvertBufferSize] = {};
      std::memcpy(buffer, value->Value(),
                  std::min<std::size_t>({value->size, value->ValueCapacity(), sizeof buffer}));
      TExpTokenPtr converted = NewExpToken();
      if (ConvertValue(value->data_type, value->size, value->scale, buffer, column.scale,
                       column.size, column.data_type)) {
        converted->kind = nkConstant;
        converted->text = operand->text;
        converted->data_type = column.data_type;
        converted->subtype = column.subtype;
        converted->scale = column.scale;
        // SetSize(8) makes room for the eight copied bytes; the size then becomes the column's
        // size.
        converted->SetSize(8);
        std::memcpy(converted->Value(), buffer, 8);
        converted->size = column.size;
        // The converted constant is kept only when it reads back as the same double. 7.0 into an
        // Integer column gives 7 and is kept; 2.5 yields a value other than 2.5, so the Float
        // constant stays, and CompileFast and OptimizeLeaf later reject the mixed types.
        if (NumberOf(*converted, &after) && after == before) value = std::move(converted);
      }
    }
  }
  // The new node takes the operand's place under the same parent; the old subtree goes back to the
  // pool only after its text and parent have been read.
  value->parent = operand->parent;
  *slot = value.release();
  ReleaseExpTree(operand);
}

// Text of a string constant, or empty.
std::string ConstantText(const TExpToken& node) {
  // A null constant gives the empty text.
  return node.null ? std::string() : node.StringValue();
}

}  // namespace

// ---- Building ---------------------------------------------------------------------------------

TFilter::TFilter(TDataCursor& cursor, const TFilterOptions& options)
    : cursor_(cursor), options_(options) {}

TFilter::~TFilter() { ReleaseSource(); }

// The tree is released only when owned; both fields are reset, so a second call does nothing.
void TFilter::ReleaseSource() {
  if (owns_tree_ && source_ != nullptr) ReleaseExpTree(source_);
  source_ = nullptr;
  owns_tree_ = false;
}

void TFilter::SetIndexUseEnabled(bool enabled) { index_use_enabled = enabled; }

bool TFilter::IndexUseEnabled() { return index_use_enabled; }

void TFilter::SetFastEvaluationEnabled(bool enabled) { fast_evaluation_enabled = enabled; }

bool TFilter::FastEvaluationEnabled() { return fast_evaluation_enabled; }

// The parser has no owner and only predicates are allowed, so aggregates, `*`, parameters and
// sub-selects are rejected while parsing.
std::unique_ptr<TFilter> TFilter::FromText(TDataCursor& cursor, const std::string& text,
                                           const TFilterOptions& options) {
  std::unique_ptr<TFilter> filter(new TFilter(cursor, options));
  // The columns are created before the type check, which resolves names against them.
  filter->columns_ = std::make_unique<TColumns>(cursor);
  TExpressionParser parser;
  parser.SetErrorCode(TABULA_INVALIDFILTER);
  parser.SetErrorTableName(cursor.TableName());
  parser.SetErrorContext("filter expression");
  parser.SetText(text);
  parser.NextToken();
  TExpTokenPtr tree = parser.ParseCondition(AllowPredicates);
  // Text left after the condition is an error: in "A = 1 B" the parse stops at B and raises
  // "Unknown or unexpected symbol 'B' found in filter expression".
  if (!parser.IsTokenKind(tkEndOfText)) {
    parser.RaiseInContext("Unknown or unexpected symbol '" + parser.TokenText() + "' found");
  }
  TTypeCheckOptions check;
  check.error_code = TABULA_INVALIDFILTER;
  check.table_name = cursor.TableName();
  // With strings_name_columns a quoted string may resolve to a column; Prepare and CompileFast
  // tell such nodes apart by column_from_string.
  check.strings_name_columns = true;
  check.rewrite_booleans = true;
  check.context = "filter expression";
  TypeCheck(check, filter->columns_.get(), &tree);
  // A checked tree that is not boolean, such as Qty + 1, is rejected here.
  if (tree->data_type != fldBoolean) {
    RaiseFilterError(cursor, "filter expression must be a boolean expression");
  }
  // The filter owns the tree before Prepare runs, so if Prepare raises, the filter's destructor
  // gives the tree back as the unique_ptr unwinds.
  filter->source_ = tree.release();
  filter->owns_tree_ = true;
  filter->Prepare();
  return filter;
}

// The tree and its ownership are stored before the check, so a rejected owned tree is released by
// the filter's destructor as the error unwinds; a null tree is rejected too.
std::unique_ptr<TFilter> TFilter::FromTree(TDataCursor& cursor, TExpToken* tree, bool owns_tree,
                                           const TFilterOptions& options) {
  std::unique_ptr<TFilter> filter(new TFilter(cursor, options));
  filter->columns_ = std::make_unique<TColumns>(cursor);
  filter->source_ = tree;
  filter->owns_tree_ = owns_tree;
  if (tree == nullptr || tree->data_type != fldBoolean) {
    RaiseFilterError(cursor, "filter expression must be a boolean expression");
  }
  filter->Prepare();
  return filter;
}

// A callback filter has no tree, columns or plans: Passes calls the callback and Narrow returns
// kNone.
std::unique_ptr<TFilter> TFilter::FromCallback(TDataCursor& cursor, TAcceptCallback accept) {
  if (!accept) RaiseFilterError(cursor, "the callback filter has no callback");
  std::unique_ptr<TFilter> filter(new TFilter(cursor, TFilterOptions()));
  filter->accept_ = std::move(accept);
  return filter;
}

// A rejected tree is released here if owned and the current tree stays in use; an accepted one
// replaces the old tree, which is released first, and the filter is prepared again.
void TFilter::ReplaceTree(TExpToken* tree, bool owns_tree) {
  if (tree == nullptr || tree->data_type != fldBoolean) {
    if (owns_tree) ReleaseExpTree(tree);
    RaiseFilterError(cursor_, "filter expression must be a boolean expression");
  }
  ReleaseSource();
  source_ = tree;
  owns_tree_ = owns_tree;
  Prepare();
}

// plans_ is keyed by node addresses of the previous copy, so it is cleared before a new copy is
// made; source_ itself is never changed.
void TFilter::Prepare() {
  plans_.clear();
  prepared_.reset(CopyExpTree(source_));
  // The cursor's locale and sort are read once and used for folding constants and for LIKE's case
  // rule.
  const std::uint16_t language = cursor_.LocaleID();
  const std::uint16_t sort = cursor_.SortID();
  // Every column node of the copy reads through this filter's own columns.
  std::vector<TExpToken*> stack{prepared_.get()};
  std::vector<TExpToken*> order;
  while (!stack.empty()) {
    TExpToken* node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    // A string that did not name a column stays a string (no field number).
    if (node->kind == nkColumn && (!node->column_from_string || node->field_number != 0)) {
      node->source_table = columns_.get();
    }
    order.push_back(node);
    stack.push_back(node->left);
    stack.push_back(node->right);
    stack.push_back(node->third);
    for (TExpToken* argument : node->arguments) stack.push_back(argument);
  }
  // Descendants before their ancestors: computing an operand once gives its subtree back to
  // the pool, so no node of it may be visited afterwards.
  for (auto at = order.rbegin(); at != order.rend(); ++at) {
    TExpToken* node = *at;
    // 1. The column to the left.
    if (node->kind == nkBinary && IsComparison(node->op) && !RefersToColumn(node->left) &&
        RefersToColumn(node->right)) {
      std::swap(node->left, node->right);
      node->op = Mirrored(node->op);
    }
    // 2. Column-free operands computed once.
    if (node->kind == nkBinary && IsComparison(node->op)) {
      // Qty > 2 * 3 becomes Qty > 6, and UPPER(Name) = 'A' || 'B' has its right side computed
      // once, without conversion for a string column.
      if (const TExpToken* column = ComparedColumn(node->left)) {
        FoldOperand(&node->right, *column, language, sort);
      }
    } else if (node->kind == nkPredicate && !node->arguments.empty() && node->op != opInSelect &&
               node->op != opNotInSelect) {
      if (const TExpToken* column = ComparedColumn(node->arguments[0])) {
        for (std::size_t i = 1; i < node->arguments.size(); ++i) {
          // LIKE's pattern stays a string.
          if (node->op == opLike || node->op == opNotLike) {
            TExpToken* pattern = node->arguments[i];
            if (!RefersToColumn(pattern)) {
              // The pattern is computed but never converted, so its wildcards stay; the new node
              // is hung directly under the predicate.
              TExpTokenPtr value = Evaluate(*pattern, nullptr, nullptr, language, sort);
              value->kind = nkConstant;
              value->text = pattern->text;
              value->parent = node;
              node->arguments[i] = value.release();
              ReleaseExpTree(pattern);
            }
            continue;
          }
          FoldOperand(&node->arguments[i], *column, language, sort);
        }
      }
    }
    // 3. Filter comparisons.
    if (node->kind == nkBinary && (node->op == opEqual || node->op == opNotEqual) &&
        IsColumn(node->left) && IsStringType(node->left->data_type) && IsConstant(node->right) &&
        IsStringType(node->right->data_type) && !node->right->null) {
      std::string text = ConstantText(*node->right);
      const std::size_t star = text.find('*');
      const bool trailing_star =
          star != std::string::npos && text.find_first_not_of('*', star) == std::string::npos;
      // With NoPartialCompare the stars stay in the constant and partial_length stays 0; only the
      // case rule changes.
      if (options_.CaseInsensitive || trailing_star) {
        node->kind = nkFilterCompare;
        node->case_insensitive = options_.CaseInsensitive ? 1 : 0;
        node->partial_length = 0;
        if (trailing_star && !options_.NoPartialCompare) {
          // 'Sm**' leaves 'Sm' with a partial length of 2, a prefix of two characters.
          text.erase(star);
          node->partial_length = static_cast<std::uint32_t>(text.size());
          node->right->SetStringValue(text);
          // '*' alone leaves the empty text, so the constant is marked null; DescribeLeaf and
          // CompileFast then pass this node by.
          if (text.empty()) node->right->null = 1;
        }
      }
    } else if (node->kind == nkPredicate && (node->op == opLike || node->op == opNotLike) &&
               node->arguments.size() == 2 && IsColumn(node->arguments[0]) &&
               IsStringType(node->arguments[0]->data_type) && IsConstant(node->arguments[1]) &&
               !node->arguments[1]->null) {
      const std::string pattern = ConstantText(*node->arguments[1]);
      const std::size_t percent = pattern.find('%');
      // 'Ab%': one trailing `%`, a prefix without other wildcards.
      if (percent != std::string::npos && percent > 0 && percent + 1 == pattern.size() &&
          pattern.find('_') == std::string::npos) {
        TExpToken* tested = node->arguments[0];
        TExpToken* constant = node->arguments[1];
        // The two argument nodes move to left and right, so none is released; NOT LIKE becomes a
        // <> filter comparison.
        node->arguments.clear();
        node->kind = nkFilterCompare;
        node->op = node->op == opLike ? opEqual : opNotEqual;
        node->left = tested;
        node->right = constant;
        constant->SetStringValue(pattern.substr(0, percent));
        node->partial_length = static_cast<std::uint32_t>(percent);
        // LIKE ignores case in an ANSI table and follows the collation otherwise.
        node->case_insensitive = language == 0 ? 1 : 0;
      }
    }
  }
  // Optimize rates the prepared tree and fills plans_; a compile that stops partway may leave part
  // of a program, so fast_ is cleared on failure and Passes falls back to the general evaluator.
  if (prepared_ != nullptr) {
    Optimize(prepared_.get());
    fast_.clear();
    if (!CompileFast(*prepared_)) fast_.clear();
  }
}

// ---- Direct evaluation ------------------------------------------------------------------------
//
// The general evaluator's rules for the shapes taken here: a comparison of a column with a
// non-null constant of the column's own type is false for a NULL column, except `<>`, which is
// true; numbers, dates and times compare as integers, floats as doubles, booleans as 0 and 1;
// texts (ANSI, case-sensitive) by their bytes up to the first zero. AND, OR and NOT of such
// comparisons, which are never NULL, are plain logic.

bool TFilter::CompileFast(const TExpToken& node) {
  if (node.kind == nkBinary && (node.op == opAnd || node.op == opOr)) {
    if (!CompileFast(*node.left) || !CompileFast(*node.right)) return false;
    TFastNode logic{};
    logic.kind = node.op == opAnd ? TFastNode::kAnd : TFastNode::kOr;
    fast_.push_back(logic);
    return true;
  }
  if (node.kind == nkUnary && node.op == opNot) {
    if (!CompileFast(*node.left)) return false;
    TFastNode logic{};
    logic.kind = TFastNode::kNot;
    fast_.push_back(logic);
    return true;
  }
  // A leaf must be a column compared with a non-null constant, the column named as a column and
  // not by a string; filter comparisons (nkFilterCompare) also fail here, so case-insensitive and
  // prefix matches always go to the evaluator.
  if (node.kind != nkBinary || !IsComparison(node.op) || !IsColumn(node.left) ||
      !IsConstant(node.right) || node.right->null || node.left->column_from_string) {
    return false;
  }
  const TExpToken& column = *node.left;
  const TExpToken& constant = *node.right;
  const auto& fields = cursor_.Descriptors();
  // Field numbers start at 1; 0 means the node names no field.
  if (column.field_number == 0 || column.field_number > fields.size()) return false;
  const TFieldDescriptor& field = fields[column.field_number - 1u];
  // The stored field, the column node and the constant must all share one type; a Float constant
  // left unconverted against an Integer column fails here.
  if (field.FieldType != column.data_type || constant.data_type != column.data_type) return false;
  TFastNode compare{};
  compare.op = node.op;
  compare.field = column.field_number - 1u;
  switch (column.data_type) {
    case fldSmallInt:
    case fldWord:
    case fldInteger:
    case fldLargeInt:
    case fldDate:
    case fldTime:
      compare.kind = TFastNode::kNumber;
      compare.number = IntegerOf(column.data_type, constant.Value());
      break;
    case fldFloat:
      compare.kind = TFastNode::kReal;
      compare.real = DecodeDouble(constant.Value());
      break;
    case fldBoolean:
      compare.kind = TFastNode::kFlag;
      // A boolean is stored in 16 bits; any non-zero value is true.
      compare.flag = DecodeFixed16(constant.Value()) != 0;
      break;
    case fldString:
      // Texts are compiled only for an ANSI table (LocaleID 0) and only for = and <>, where the
      // comparison is plain byte equality.
      if (cursor_.LocaleID() != 0 || (node.op != opEqual && node.op != opNotEqual)) return false;
      compare.kind = TFastNode::kText;
      compare.text = constant.StringValue();
      break;
    default:
      return false;
  }
  fast_.push_back(std::move(compare));
  return true;
}

// Runs the fast program over one record image: each comparison pushes one result, AND and OR pop
// two and push one, and NOT flips the top. A program made by CompileFast leaves exactly one value.
bool TFilter::PassesFast(const std::uint8_t* image) {
  const auto& fields = cursor_.Descriptors();
  const std::size_t image_size = static_cast<std::size_t>(cursor_.RecordSize());
  fast_stack_.clear();
  for (const TFastNode& n : fast_) {
    switch (n.kind) {
      case TFastNode::kAnd:
      case TFastNode::kOr: {
        const bool b = fast_stack_.back();
        fast_stack_.pop_back();
        const bool a = fast_stack_.back();
        fast_stack_.back() = n.kind == TFastNode::kAnd ? (a && b) : (a || b);
        continue;
      }
      case TFastNode::kNot:
        fast_stack_.back() = !fast_stack_.back();
        continue;
      default:
        break;
    }
    const TFieldDescriptor& field = fields[n.field];
    // The buffer holds the largest of the value size, the physical size and 8 bytes, plus one zero
    // byte, so a text filling its whole field still ends in a zero; it is zeroed again for each
    // record.
    fast_value_.assign(std::max<std::size_t>({FieldValueSize(field), field.PhysicalSize, 8}) + 1,
                       0);
    bool is_null = true;
    // A failed read counts as a NULL field.
    if (ReadFieldValue(field, image, image_size, fast_value_.data(), &is_null) != 0) is_null = true;
    if (is_null) {
      // A NULL field fails every comparison except <>, as the evaluator's rule above states.
      fast_stack_.push_back(n.op == opNotEqual);
      continue;
    }
    int c = 0;
    // Maps any ordered pair to -1, 0 or 1, which the operator switch below then tests.
    const auto sign = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    const std::uint8_t* v = fast_value_.data();
    switch (n.kind) {
      case TFastNode::kNumber:
        c = sign(IntegerOf(field.FieldType, v), n.number);
        break;
      case TFastNode::kReal:
        c = sign(DecodeDouble(v), n.real);
        break;
      case TFastNode::kFlag:
        c = sign(DecodeFixed16(v) != 0 ? 1 : 0, n.flag ? 1 : 0);
        break;
      case TFastNode::kText: {
        const char* text = reinterpret_cast<const char*>(v);
        // The field's text ends at its first zero or at its physical size; only equality matters,
        // since texts compile only for = and <>.
        const std::size_t length = strnlen(text, field.PhysicalSize);
        c = std::string_view(text, length) == n.text ? 0 : 1;
        break;
      }
      default:
        break;
    }
    bool result = false;
    switch (n.op) {
      case opEqual:
        result = c == 0;
        break;
      case opNotEqual:
        result = c != 0;
        break;
      case opLess:
        result = c < 0;
        break;
      case opGreater:
        result = c > 0;
        break;
      case opLessEqual:
        result = c <= 0;
        break;
      case opGreaterEqual:
        result = c >= 0;
        break;
      default:
        break;
    }
    fast_stack_.push_back(result);
  }
  // An empty program answers false; Passes never runs one.
  return !fast_stack_.empty() && fast_stack_.back();
}

// ---- Optimising -------------------------------------------------------------------------------

namespace {

// One candidate index: its slot, its name (empty for the primary index) and whether it ignores
// case.
struct TIndexChoice {
  int slot = -1;
  std::string name;
  bool case_insensitive = false;
};

// Whether the index is ascending and its first field is `field_no`: its ranges are then those of
// the field's values.
bool LeadsWith(const TIndexDescriptor& d, std::uint16_t field_no) {
  return d.FieldCount != 0 && d.FieldNumbers[0] == field_no && !d.Descending &&
         d.FieldDescending[0] == 0;
}

// The slot of the index a plan chose, by its name; -1 when the table no longer has it or it no
// longer leads with the field.
int PlannedSlot(const TDataCursor& cursor, const std::string& name, std::uint16_t field_no) {
  const int slot = cursor.IndexSlotOf(name);
  if (slot < 0 || !LeadsWith(cursor.IndexDescriptor(slot), field_no)) return -1;
  return slot;
}

// The ascending indexes whose first field is `field_no`.
std::vector<TIndexChoice> IndexesOn(const TDataCursor& cursor, std::uint16_t field_no) {
  std::vector<TIndexChoice> found;
  // The primary index is considered first, then the secondary ones in slot order, so
  // OptimizeLeaf's first-match search prefers the primary index.
  const auto consider = [&](int slot) {
    const TIndexDescriptor& d = cursor.IndexDescriptor(slot);
    if (!LeadsWith(d, field_no)) return;
    found.push_back({slot, slot == kPrimarySlot ? std::string() : d.Name, d.CaseInsensitive});
  };
  if (cursor.HasPrimaryIndex()) consider(kPrimarySlot);
  for (int slot = 1; slot <= cursor.SecondaryIndexCount(); ++slot) consider(slot);
  return found;
}

}  // namespace

// 0 when there is no tree or index use is off; otherwise the root's level: 2 when indexes answer
// the whole condition, 1 when an AND narrows by one indexed side.
std::uint8_t TFilter::OptimizeLevel() const {
  if (prepared_ == nullptr || !IndexUseEnabled()) return 0;
  return prepared_->optimize_level;
}

// Rates a node recursively: level 2 means its records can be marked from indexes, 1 an AND with
// one such side, 0 none. The level and flags are reset first, so a second run keeps nothing stale;
// counts and costs are set only for rated nodes.
std::uint8_t TFilter::Optimize(TExpToken* node) {
  node->optimize_level = 0;
  node->optimize_flags = 0;
  std::uint8_t level = 0;
  if (node->kind == nkUnary && node->op == opNot && node->left != nullptr) {
    // Only an exact inner range can be complemented: the complement of a superset would drop
    // matching records, so any other NOT stays at level 0. With 1000 active records and 120
    // inside, NOT gives 880.
    const std::uint8_t inner = Optimize(node->left);
    // A complement is exact only of an exact range.
    if (inner == 2 && (node->left->optimize_flags & kExactFlag) != 0) {
      level = 2;
      node->optimize_flags = kExactFlag;
      node->estimated_count = static_cast<std::int32_t>(
          std::max<std::int64_t>(0, cursor_.ActiveRecordCount() - node->left->estimated_count));
      node->estimated_cost = node->left->estimated_cost;
    }
  } else if (node->kind == nkBinary && node->op == opAnd) {
    std::uint8_t l = Optimize(node->left);
    std::uint8_t r = Optimize(node->right);
    // The indexed side moves left because Build fails an AND whose left side cannot be built:
    // AND(level 0, level 2) becomes AND(level 2, level 0).
    if (l == 0 && r != 0) {
      std::swap(node->left, node->right);
      std::swap(l, r);
    }
    // Level 2 needs both sides at 2; l = 2 with r = 1 gives 1, and both at 0 give 0.
    level = (l == 2 && r == 2) ? 2 : (l != 0 ? 1 : 0);
    if (level == 2 && (node->left->optimize_flags & kExactFlag) != 0 &&
        (node->right->optimize_flags & kExactFlag) != 0) {
      node->optimize_flags = kExactFlag;
    }
    if (level != 0) {
      // The AND matches at most the smaller side's count (the left's alone when the right is
      // unindexed); its cost adds the right's cost only when that side is indexed.
      node->estimated_count =
          r == 0 ? node->left->estimated_count
                 : std::min(node->left->estimated_count, node->right->estimated_count);
      node->estimated_cost =
          node->left->estimated_cost + (r == 0 ? 0 : std::max(node->right->estimated_cost, 0));
    }
  } else if (node->kind == nkBinary && node->op == opOr) {
    const std::uint8_t l = Optimize(node->left);
    const std::uint8_t r = Optimize(node->right);
    // An OR is rated only when both sides are fully indexed, since an unindexed side may match any
    // record. Its count is capped at the total: 700 + 500 of 1000 records gives 1000.
    if (l == 2 && r == 2) {
      level = 2;
      if ((node->left->optimize_flags & kExactFlag) != 0 &&
          (node->right->optimize_flags & kExactFlag) != 0) {
        node->optimize_flags = kExactFlag;
      }
      node->estimated_count = static_cast<std::int32_t>(std::min<std::int64_t>(
          static_cast<std::int64_t>(node->left->estimated_count) + node->right->estimated_count,
          cursor_.ActiveRecordCount()));
      node->estimated_cost = node->left->estimated_cost + node->right->estimated_cost;
    }
  } else {
    // Comparisons, predicates and every other node are rated by OptimizeLeaf.
    level = OptimizeLeaf(node);
  }
  node->optimize_level = level;
  return level;
}

namespace {

// The leaf's shape: the column, the constants, the comparison.
struct TLeaf {
  const TExpToken* column = nullptr;
  bool upper = false;
  std::uint8_t op = opNone;  // opEqual .. opLessEqual, opIn, opNotIn, opBetween, opNotBetween
  std::vector<const TExpToken*> constants;
  bool filter_compare = false;
  bool case_insensitive = false;
  std::uint32_t partial_length = 0;
};

// Accepts comparisons and = filter comparisons of a column or UPPER(column) with a non-null
// constant, and IN, NOT IN, BETWEEN and NOT BETWEEN with only non-null constants; the leaf may be
// partly filled when false is returned.
bool DescribeLeaf(const TExpToken& node, TLeaf* leaf) {
  if ((node.kind == nkBinary && IsComparison(node.op)) ||
      (node.kind == nkFilterCompare && node.op == opEqual)) {
    leaf->column = ComparedColumn(node.left);
    if (leaf->column == nullptr || !IsConstant(node.right) || node.right->null) return false;
    leaf->upper = IsUpperOfColumn(node.left);
    leaf->op = node.op;
    leaf->constants.push_back(node.right);
    leaf->filter_compare = node.kind == nkFilterCompare;
    leaf->case_insensitive = node.case_insensitive != 0;
    leaf->partial_length = node.partial_length;
    return true;
  }
  if (node.kind == nkPredicate &&
      (node.op == opIn || node.op == opNotIn || node.op == opBetween || node.op == opNotBetween)) {
    // At least the tested value and one constant are needed.
    if (node.arguments.size() < 2) return false;
    leaf->column = ComparedColumn(node.arguments[0]);
    if (leaf->column == nullptr) return false;
    leaf->upper = IsUpperOfColumn(node.arguments[0]);
    leaf->op = node.op;
    for (std::size_t i = 1; i < node.arguments.size(); ++i) {
      if (!IsConstant(node.arguments[i]) || node.arguments[i]->null) return false;
      leaf->constants.push_back(node.arguments[i]);
    }
    // BETWEEN takes exactly two bounds.
    if ((node.op == opBetween || node.op == opNotBetween) && leaf->constants.size() != 2) {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

// A default bound, with an empty key, leaves that side open.
struct TKeyRange {
  TDataCursor::TIndexBound low;
  TDataCursor::TIndexBound high;
};

// A constant as the value bytes a field of `column`'s type stores; false when it is not of
// that type (a conversion that would lose something was not made).
static bool FieldValueOf(const TExpToken& column, const TExpToken& constant,
                         std::vector<std::uint8_t>* bytes) {
  // A text gives its bytes without a terminator; other types give at most eight bytes of the
  // constant's storage.
  if (IsStringType(column.data_type)) {
    if (!IsStringType(constant.data_type)) return false;
    const std::string text = constant.StringValue();
    bytes->assign(text.begin(), text.end());
    return true;
  }
  if (constant.data_type != column.data_type) return false;
  bytes->assign(constant.Value(),
                constant.Value() + std::min<std::size_t>(constant.ValueCapacity(), 8));
  return true;
}

// TEXTSEARCH(words IN column) = True (the form a TEXTSEARCH condition is checked into): the
// function node; null for any other node.
static const TExpToken* TextSearchOf(const TExpToken& node) {
  if (node.kind != nkBinary || node.op != opEqual || node.left == nullptr ||
      node.left->kind != nkFunction || node.left->op != opTextSearch ||
      node.left->arguments.size() != 2 || !IsConstant(node.left->arguments[0]) ||
      !IsColumn(node.left->arguments[1]) || !IsConstant(node.right) || node.right->null ||
      node.right->data_type != fldBoolean || !node.right->BooleanValue()) {
    return nullptr;
  }
  return node.left;
}

// One "Sys Text" range per searched word (a trailing `*` searches a prefix); empty when the
// search has no words.
static void TextSearchRanges(TDataCursor& cursor, const TExpToken& search,
                             std::vector<TKeyRange>* ranges) {
  // With no collation for the cursor's locale and sort, the (0, 0) collation is used.
  const TCollation* collation = FindCollation(cursor.LocaleID(), cursor.SortID());
  if (collation == nullptr) collation = FindCollation(0, 0);
  const TTextIndexParams params = cursor.TextIndexParams();
  const std::uint16_t field_no = search.arguments[1]->field_number;
  for (const TWordCount& word : SplitWords(*collation, search.arguments[0]->StringValue(),
                                           params.SpaceChars, params.IncludeChars, true)) {
    const std::size_t star = word.Word.find('*');
    const bool prefix = star != std::string::npos;
    const std::string stem = prefix ? word.Word.substr(0, star) : word.Word;
    TKeyRange range;
    // Low and high are the same key: the range covers keys that agree with the word's significant
    // part, which covers every word starting with the stem for a word such as 'data*'.
    range.low.Key = cursor.TextIndexKey(field_no, stem, prefix, &range.low.Significant);
    range.high = range.low;
    ranges->push_back(std::move(range));
  }
}

// The key ranges of a leaf over index `slot`: one per value of IN, else one; `complement`
// for <>, NOT IN and NOT BETWEEN (the records outside the ranges). Texts take inclusive bounds
// around their stored form (cut, trailing blanks removed), so that the ranges hold every record
// that may match; the evaluation then decides.
static void LeafRanges(TDataCursor& cursor, int slot, const TLeaf& leaf,
                       std::vector<TKeyRange>* ranges, bool* complement) {
  const TExpToken& column = *leaf.column;
  const bool text = IsStringType(column.data_type);
  // Each key_of call sets segment to the significant length of the key it made, so a bound must be
  // built right after its key; BETWEEN uses the high key's segment for both bounds.
  std::size_t segment = 0;
  const auto key_of = [&](const TExpToken& constant) {
    std::vector<std::uint8_t> value;
    FieldValueOf(column, constant, &value);
    return cursor.IndexKeyOfValue(slot, column.field_number, value.data(), value.size(), &segment);
  };
  const auto bound = [&](std::vector<std::uint8_t> key, std::size_t significant, bool inclusive) {
    TDataCursor::TIndexBound b;
    b.Key = std::move(key);
    b.Significant = significant;
    b.Inclusive = inclusive || text;
    return b;
  };
  *complement = leaf.op == opNotEqual || leaf.op == opNotIn || leaf.op == opNotBetween;
  switch (leaf.op) {
    case opEqual:
    case opNotEqual:
    case opIn:
    case opNotIn:
      for (const TExpToken* constant : leaf.constants) {
        std::vector<std::uint8_t> key = key_of(*constant);
        std::size_t significant = segment;
        // A prefix comparison keeps only 1 + partial_length bytes of the key, e.g. 3 for 'Sm', or
        // the whole segment if that is shorter.
        if (leaf.filter_compare && leaf.partial_length > 0) {
          significant = std::min<std::size_t>(segment, 1u + leaf.partial_length);
        }
        // = and IN give a point range per value; for <> and NOT IN the caller takes the
        // complement.
        ranges->push_back({bound(key, significant, true), bound(key, significant, true)});
      }
      return;
    case opGreater:
    case opGreaterEqual: {
      std::vector<std::uint8_t> key = key_of(*leaf.constants[0]);
      ranges->push_back(
          {bound(std::move(key), segment, leaf.op == opGreaterEqual), TDataCursor::TIndexBound()});
      return;
    }
    case opLess:
    case opLessEqual: {
      std::vector<std::uint8_t> key = key_of(*leaf.constants[0]);
      // A NULL number is below no value; a NULL text compares as the empty text.
      TDataCursor::TIndexBound low;
      // A number's range starts at a one-byte bound below every non-null key; a text's range stays
      // open below.
      if (!text) low = bound(key, 1, true);
      ranges->push_back({low, bound(key, segment, leaf.op == opLessEqual)});
      return;
    }
    case opBetween:
    case opNotBetween: {
      std::vector<std::uint8_t> low = key_of(*leaf.constants[0]);
      std::vector<std::uint8_t> high = key_of(*leaf.constants[1]);
      // One inclusive range; NOT BETWEEN is its complement.
      ranges->push_back({bound(low, segment, true), bound(high, segment, true)});
      return;
    }
    default:
      return;
  }
}

// Returns 2 and stores a plan for a leaf the indexes can answer, 0 otherwise, with the estimated
// count and cost (count times key length) set on the node.
std::uint8_t TFilter::OptimizeLeaf(TExpToken* node) {
  if (const TExpToken* search = TextSearchOf(*node)) {
    const TExpToken& column = *search->arguments[1];
    // A text search needs a text index on the column; every word must match, so the smallest
    // per-word count bounds the result.
    if (!cursor_.FieldHasTextIndex(column.field_number)) return 0;
    std::vector<TKeyRange> ranges;
    TextSearchRanges(cursor_, *search, &ranges);
    if (ranges.empty()) return 0;
    std::int64_t estimate = INT64_MAX;
    for (const TKeyRange& range : ranges) {
      estimate = std::min(estimate, cursor_.CountIndexRange(kSysTextSlot, range.low, range.high));
    }
    node->estimated_count = static_cast<std::int32_t>(std::min<std::int64_t>(estimate, INT32_MAX));
    node->estimated_cost =
        static_cast<std::int32_t>(std::min<std::int64_t>(estimate * kTextKeyLength, INT32_MAX));
    TNodePlan plan;
    plan.text_search = true;
    plans_[node] = plan;
    return 2;
  }
  TLeaf leaf;
  if (!DescribeLeaf(*node, &leaf)) return 0;
  const TExpToken& column = *leaf.column;
  const bool text = IsStringType(column.data_type);
  // A non-text column needs an exactly indexed type, and UPPER of it gets no index.
  if (!text && (!IsExactlyIndexed(column.data_type) || leaf.upper)) return 0;
  std::vector<std::uint8_t> probe;
  for (const TExpToken* constant : leaf.constants) {
    // Every constant must already have the column's type: Qty = 2.5, left as a Float by
    // FoldOperand, gets no index.
    if (!FieldValueOf(column, *constant, &probe)) return 0;
  }
  const bool equality = leaf.op == opEqual || leaf.op == opIn;
  // Text ranges are widened to hold every possible match, so their complement could miss matching
  // records; <>, NOT IN and NOT BETWEEN on texts are evaluated instead.
  if (text && (leaf.op == opNotEqual || leaf.op == opNotIn || leaf.op == opNotBetween)) return 0;
  if (leaf.upper) {
    // UPPER(column) against a ci index: ranges only when the constants are upper-case already.
    const TCollation* collation = FindCollation(cursor_.LocaleID(), cursor_.SortID());
    if (collation == nullptr) return 0;
    for (const TExpToken* constant : leaf.constants) {
      const std::string value = constant->StringValue();
      // An equality passes with any case; a range test needs upper-case constants.
      if (!equality && collation->Upper(value) != value) return 0;
    }
  }
  // Choose the index: the same case rule as the comparison; for an equality, a differing one
  // narrows as well.
  const bool wants_ci = leaf.upper || (leaf.filter_compare && leaf.case_insensitive);
  const std::vector<TIndexChoice> indexes = IndexesOn(cursor_, column.field_number);
  const TIndexChoice* chosen = nullptr;
  for (const TIndexChoice& index : indexes) {
    // A non-text leaf takes the first index that leads with the field; a text leaf needs one with
    // its own case rule.
    if (!text || index.case_insensitive == wants_ci) {
      chosen = &index;
      break;
    }
  }
  // An equality that respects case may still narrow through a case-insensitive index, whose range
  // holds every case variant of the value.
  if (chosen == nullptr && text && !wants_ci && equality) {
    for (const TIndexChoice& index : indexes) {
      if (index.case_insensitive) {
        chosen = &index;
        break;
      }
    }
  }
  if (chosen == nullptr) return 0;
  std::vector<TKeyRange> ranges;
  bool complement = false;
  LeafRanges(cursor_, chosen->slot, leaf, &ranges, &complement);
  const std::int64_t total = cursor_.ActiveRecordCount();
  std::int64_t estimate = 0;
  if (leaf.op == opBetween || leaf.op == opNotBetween) {
    // The smaller of the estimates for >= low and <= high.
    TDataCursor::TIndexBound open;
    // The smaller of the two open-ended counts bounds the BETWEEN count from above.
    estimate = std::min(cursor_.CountIndexRange(chosen->slot, ranges[0].low, open),
                        cursor_.CountIndexRange(chosen->slot, open, ranges[0].high));
  } else if (leaf.op == opIn || leaf.op == opNotIn) {
    // The smallest of the per-value estimates.
    estimate = INT64_MAX;
    for (const TKeyRange& range : ranges) {
      estimate = std::min(estimate, cursor_.CountIndexRange(chosen->slot, range.low, range.high));
    }
  } else {
    estimate = cursor_.CountIndexRange(chosen->slot, ranges[0].low, ranges[0].high);
  }
  // With 1000 records and 40 for Qty = 5, Qty <> 5 is estimated at 960.
  if (complement) estimate = std::max<std::int64_t>(0, total - estimate);
  const std::int64_t key_length = cursor_.IndexDescriptor(chosen->slot).KeyLength;
  node->estimated_count = static_cast<std::int32_t>(std::min<std::int64_t>(estimate, INT32_MAX));
  node->estimated_cost =
      static_cast<std::int32_t>(std::min<std::int64_t>(estimate * key_length, INT32_MAX));
  // 960 exceeds 1000 * 9 / 10 = 900, so that leaf is left to the record scan; 900 itself would
  // still use the index.
  if (estimate > total * 9 / 10) {
    // A record scan is cheaper: evaluated with the rest.
    node->optimize_flags = kLaterFlag;
    return 0;
  }
  TNodePlan plan;
  plan.index_name = chosen->name;
  // Number ranges are the exact answer; text ranges always need evaluation.
  plan.exact = !text;
  plans_[node] = plan;
  if (plan.exact) node->optimize_flags = kExactFlag;
  return 2;
}

// ---- Bitmaps ----------------------------------------------------------------------------------

bool TFilter::Build(const TExpToken& node, TRecordsBitmap* bits, bool* exact) {
  if (node.optimize_level == 0) return false;
  if (node.kind == nkUnary && node.op == opNot) {
    bool inner_exact = false;
    // A superset's complement is no superset, so NOT needs an exact inner bitmap.
    if (!Build(*node.left, bits, &inner_exact) || !inner_exact) return false;
    bits->Complement();
    *exact = true;
    return true;
  }
  // Two ranges of one AND on the same index and field are first merged into one range.
  if (node.kind == nkBinary && node.op == opAnd && BuildMergedRange(node, bits, exact)) {
    return true;
  }
  if (node.kind == nkBinary && (node.op == opAnd || node.op == opOr)) {
    bool left_exact = false;
    if (!Build(*node.left, bits, &left_exact)) return false;
    // The right side is built into a second bitmap taken from the shared stack.
    const TPooledRecordsBitmap other = TRecordsBitmapStack::Instance().Take();
    bool right_exact = false;
    const bool right =
        node.right->optimize_level != 0 && Build(*node.right, other.get(), &right_exact);
    if (node.op == opOr) {
      // An OR needs both sides; otherwise false is returned.
      if (!right) return false;
      bits->Union(*other);
      *exact = left_exact && right_exact;
      return true;
    }
    // When the right side cannot be built, the left's bitmap is kept as a superset and the AND is
    // not exact.
    if (right) bits->Intersect(*other);
    *exact = left_exact && right && right_exact;
    return true;
  }
  const auto found = plans_.find(&node);
  if (found == plans_.end()) return false;
  if (found->second.text_search) {
    const TExpToken* search = TextSearchOf(node);
    if (search == nullptr || !cursor_.FieldHasTextIndex(search->arguments[1]->field_number)) {
      return false;
    }
    std::vector<TKeyRange> ranges;
    TextSearchRanges(cursor_, *search, &ranges);
    if (ranges.empty()) return false;
    const TPooledRecordsBitmap part = TRecordsBitmapStack::Instance().Take();
    // The first word marks straight into bits, each later word into part, which is then
    // intersected; text-search bitmaps are never exact.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      cursor_.MarkIndexRange(kSysTextSlot, ranges[i].low, ranges[i].high,
                             i == 0 ? bits : part.get());
      if (i != 0) bits->Intersect(*part);
    }
    *exact = false;
    return true;
  }
  TLeaf leaf;
  if (!DescribeLeaf(node, &leaf)) return false;
  // The index may have changed since: it must still begin with the column.
  const int slot = PlannedSlot(cursor_, found->second.index_name, leaf.column->field_number);
  if (slot < 0) return false;
  std::vector<TKeyRange> ranges;
  bool complement = false;
  LeafRanges(cursor_, slot, leaf, &ranges, &complement);
  const TPooledRecordsBitmap part = TRecordsBitmapStack::Instance().Take();
  // The ranges of IN values are united; <>, NOT IN and NOT BETWEEN then take the complement.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    cursor_.MarkIndexRange(slot, ranges[i].low, ranges[i].high, i == 0 ? bits : part.get());
    if (i != 0) bits->Union(*part);
  }
  if (complement) bits->Complement();
  *exact = found->second.exact;
  return true;
}

// The copy of the source is owned by the new filter and prepared against the other cursor's
// indexes and descriptors.
std::unique_ptr<TRecordFilter> TFilter::CloneFor(TDataCursor& cursor) const {
  if (accept_) return FromCallback(cursor, accept_);
  return FromTree(cursor, CopyExpTree(source_), true, options_);
}

// Qty >= 10 AND Qty < 20 on one index becomes one range from 10 to 20. Both sides need plans on
// the same index and field and one range each, without complement or text search.
bool TFilter::BuildMergedRange(const TExpToken& node, TRecordsBitmap* bits, bool* exact) {
  if (node.left->optimize_level != 2 || node.right->optimize_level != 2) return false;
  const auto left = plans_.find(node.left);
  const auto right = plans_.find(node.right);
  if (left == plans_.end() || right == plans_.end() || left->second.text_search ||
      right->second.text_search || left->second.index_name != right->second.index_name) {
    return false;
  }
  TLeaf left_leaf;
  TLeaf right_leaf;
  if (!DescribeLeaf(*node.left, &left_leaf) || !DescribeLeaf(*node.right, &right_leaf) ||
      left_leaf.column->field_number != right_leaf.column->field_number) {
    return false;
  }
  const int slot = PlannedSlot(cursor_, left->second.index_name, left_leaf.column->field_number);
  if (slot < 0) return false;
  std::vector<TKeyRange> a;
  std::vector<TKeyRange> b;
  bool a_complement = false;
  bool b_complement = false;
  LeafRanges(cursor_, slot, left_leaf, &a, &a_complement);
  LeafRanges(cursor_, slot, right_leaf, &b, &b_complement);
  if (a_complement || b_complement || a.size() != 1 || b.size() != 1) return false;
  // The tighter of two bounds of one side; false when their prefixes differ in length (other
  // than the lower bound of non-null values, one byte, which any value bound lies above).
  const auto tighter = [&](const TDataCursor::TIndexBound& x, const TDataCursor::TIndexBound& y,
                           bool low, TDataCursor::TIndexBound* out) {
    // An empty key is an open side, so the other bound is taken.
    if (x.Key.empty() || y.Key.empty()) {
      *out = x.Key.empty() ? y : x;
      return true;
    }
    if (x.Significant != y.Significant) {
      // A value bound is tighter than the one-byte bound below non-null values.
      if (low && (x.Significant == 1 || y.Significant == 1)) {
        *out = x.Significant == 1 ? y : x;
        return true;
      }
      return false;
    }
    const int c = cursor_.CompareIndexBoundKeys(slot, x.Key.data(), y.Key.data(), x.Significant);
    // With equal keys the exclusive bound wins: >= 10 and > 10 give > 10. Otherwise the low side
    // takes the larger key and the high side the smaller.
    if (c == 0) {
      *out = x.Inclusive ? y : x;
    } else {
      *out = (low ? c > 0 : c < 0) ? x : y;
    }
    return true;
  };
  TKeyRange merged;
  if (!tighter(a[0].low, b[0].low, true, &merged.low) ||
      !tighter(a[0].high, b[0].high, false, &merged.high)) {
    return false;
  }
  cursor_.MarkIndexRange(slot, merged.low, merged.high, bits);
  *exact = left->second.exact && right->second.exact;
  return true;
}

// The callback goes first, then the fast program when there is one and it is enabled, then the
// general evaluator; a NULL result does not pass.
bool TFilter::Passes(const TDataCursor& cursor, const std::uint8_t* image) {
  if (accept_) return accept_(cursor, image);
  if (!fast_.empty() && FastEvaluationEnabled()) return PassesFast(image);
  TExpTokenPtr result =
      Evaluate(*prepared_, image, columns_.get(), cursor_.LocaleID(), cursor_.SortID());
  return result->null == 0 && result->BooleanValue();
}

// Works on the filter's own cursor. kExact means bits is the answer, kSuperset that the marked
// records must still pass Passes, kNone that nothing was narrowed.
TNarrowing TFilter::Narrow(TDataCursor& cursor, TRecordsBitmap* bits) {
  (void)cursor;
  if (accept_ || prepared_ == nullptr || !IndexUseEnabled() || prepared_->optimize_level == 0) {
    return TNarrowing::kNone;
  }
  bool exact = false;
  if (!Build(*prepared_, bits, &exact)) return TNarrowing::kNone;
  // A level-1 AND narrows by its indexed side; the whole condition is then evaluated.
  if (prepared_->optimize_level != 2) exact = false;
  return exact ? TNarrowing::kExact : TNarrowing::kSuperset;
}

// ---- Cursor-level operations ------------------------------------------------------------------

namespace {

// A handle of another filter kind fails the cast as well and raises TABULA_NOSUCHFILTER.
TFilter* FilterOf(const TDataCursor& cursor, TFilterHandle handle) {
  auto* filter = dynamic_cast<TFilter*>(cursor.Filter(handle));
  if (filter == nullptr) {
    RaiseTableError(TABULA_NOSUCHFILTER, cursor.TableName());
  }
  return filter;
}

}  // namespace

// Each Add function builds a filter and hands it to the cursor with the active and combine
// settings, getting its handle back.
TFilterHandle AddExpressionFilter(TDataCursor& cursor, const std::string& text,
                                  const TFilterOptions& options, bool active, bool combine) {
  return cursor.AddFilter(TFilter::FromText(cursor, text, options), active, combine);
}

TFilterHandle AddExpressionFilter(TDataCursor& cursor, TExpToken* tree, bool owns_tree,
                                  const TFilterOptions& options, bool active, bool combine) {
  return cursor.AddFilter(TFilter::FromTree(cursor, tree, owns_tree, options), active, combine);
}

TFilterHandle AddCallbackFilter(TDataCursor& cursor, TFilter::TAcceptCallback accept, bool active,
                                bool combine) {
  return cursor.AddFilter(TFilter::FromCallback(cursor, std::move(accept)), active, combine);
}

std::uint8_t FilterOptimizeLevel(const TDataCursor& cursor, TFilterHandle handle) {
  return FilterOf(cursor, handle)->OptimizeLevel();
}

void ReplaceFilterTree(TDataCursor& cursor, TFilterHandle handle, TExpToken* tree, bool owns_tree) {
  TFilter* filter = FilterOf(cursor, handle);
  filter->ReplaceTree(tree, owns_tree);
  // The cursor is told only when the replaced filter is active.
  if (cursor.FilterActive(handle)) cursor.FiltersChanged();
}

}  // namespace tabula
