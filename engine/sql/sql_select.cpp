// SELECT blocks: sources, result columns and their names, the condition's conjuncts (pushed into
// cursors as filters, matched to indexes for joins, or evaluated per row), grouping and
// aggregates, DISTINCT, ORDER BY and TOP.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_map>

#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/format/data_file_format.h"
#include "engine/format/values.h"
#include "engine/sql/filter.h"
#include "engine/sql/sql_executor.h"
#include "engine/storage/data_directory.h"

namespace tabula {

namespace {

constexpr std::size_t kMaxResultColumns = 1024;
constexpr std::size_t kMaxResultNameLength = 30;

// Markers that column nodes of grouped trees point at instead of a source.
char slot_marker;  // field_number - 1 is a slot of the group being finished
// Only the addresses of these two markers matter. ReplaceAggregates stores them in a marker node's
// source_table, and FetchColumn compares source_table against them to choose where a value comes
// from. Their contents are never read.
char row_marker;   // field_number - 1 is a field of the finished group row

// Only function nodes with one of the six aggregate operators count. A null node, or an aggregate
// operator on another kind of node, gives false.
bool IsAggregate(const TExpToken* node) {
  if (node == nullptr || node->kind != nkFunction) return false;
  switch (node->op) {
    case opSum:
    case opRunSum:
    case opMin:
    case opMax:
    case opAvg:
    case opCount:
      return true;
    default:
      return false;
  }
}

// The node must not be null. Only the operator is checked, not the kind, so callers first make
// sure the node is an aggregate. It matches a COUNT whose first argument is the column "*".
bool IsCountAll(const TExpToken* node) {
  return node->op == opCount && !node->arguments.empty() && node->arguments[0]->kind == nkColumn &&
         node->arguments[0]->column_name == "*";
}

// Pre-order walk: the node itself, then left, right, third, then each argument in order. Null
// children are skipped, so callers never see a null node.
template <typename F>
void VisitTree(const TExpToken* node, const F& visit) {
  if (node == nullptr) return;
  visit(node);
  VisitTree(node->left, visit);
  VisitTree(node->right, visit);
  VisitTree(node->third, visit);
  for (const TExpToken* argument : node->arguments) VisitTree(argument, visit);
}

// The whole tree is searched, so nested aggregates count too. For example, (SUM(a) + 1) * 2 gives
// true.
bool ContainsAggregate(const TExpToken* node) {
  bool found = false;
  VisitTree(node, [&](const TExpToken* n) { found = found || IsAggregate(n); });
  return found;
}

// Whether a column is referred to outside every aggregate.
bool ColumnOutsideAggregate(const TExpToken* node) {
  // An aggregate subtree is pruned, so a column inside it does not count. For example, SUM(a) + b
  // gives true through b, while SUM(a) * 2 gives false.
  if (node == nullptr || IsAggregate(node)) return false;
  if (node->kind == nkColumn) return true;
  if (ColumnOutsideAggregate(node->left) || ColumnOutsideAggregate(node->right) ||
      ColumnOutsideAggregate(node->third)) {
    return true;
  }
  for (const TExpToken* argument : node->arguments) {
    if (ColumnOutsideAggregate(argument)) return true;
  }
  return false;
}

// A text that is equal for two trees exactly when they compute the same (columns by binding,
// names without regard to case).
std::string TreeKey(const TExpToken* node) {
  // A null child gives "_", so missing operands still hold their position. Without it, a node with
  // only a right child would key like one with only a left child.
  if (node == nullptr) return "_";
  std::string key = std::to_string(node->kind) + ":" + std::to_string(node->op) + ":";
  if (node->kind == nkColumn) {
    // Columns are keyed by upper-cased name plus the bound source pointer and field number. So
    // "price" and "PRICE" in the same table match, but same-named columns of two tables do not.
    key += UpperAscii(node->column_name) + "@" +
           std::to_string(reinterpret_cast<std::uintptr_t>(node->source_table)) + "#" +
           std::to_string(node->field_number);
  } else if (node->kind == nkConstant) {
    // Constants are keyed by null flag, type and raw value bytes, limited to the buffer capacity.
    // Two equal literals of different types therefore never match.
    key += std::to_string(node->null) + std::to_string(node->data_type) + "=" +
           std::string(reinterpret_cast<const char*>(node->Value()),
                       std::min<std::size_t>(node->size, node->ValueCapacity()));
  } else {
    key += node->text;
  }
  // Children are written in a fixed order inside parentheses with commas. This keeps a-(b-c) and
  // (a-b)-c apart even though they hold the same leaves.
  key += "(" + TreeKey(node->left) + "," + TreeKey(node->right) + "," + TreeKey(node->third);
  for (const TExpToken* argument : node->arguments) key += "," + TreeKey(argument);
  return key + ")";
}

// Only a chain of top-level ANDs is split; OR, NOT and anything else stays whole. For example, a
// AND (b OR c) AND d gives [a, b OR c, d]. The node must not be null.
void SplitConjuncts(TExpToken* node, std::vector<TExpToken*>* out) {
  if (node->kind == nkBinary && node->op == opAnd) {
    SplitConjuncts(node->left, out);
    SplitConjuncts(node->right, out);
    return;
  }
  out->push_back(node);
}

// Copies a value node's value into `target` (whose type is set already).
void CopyValueInto(const TExpToken& source, TExpToken& target) {
  target.null = source.null;
  // The larger of the two capacities is requested before copying, and the buffer is zeroed, so
  // bytes past the copied part are not left over from an earlier value. The logical size is then
  // taken from the source.
  target.SetSize(static_cast<std::uint32_t>(
      std::max<std::size_t>(source.ValueCapacity(), target.ValueCapacity())));
  std::memset(target.Value(), 0, target.ValueCapacity());
  std::memcpy(target.Value(), source.Value(),
              std::min(source.ValueCapacity(), target.ValueCapacity()));
  target.size = source.size;
}

// Makes a NULL constant that only carries type information. It is used as the target type of
// ConvertExpValue, or as an empty result that a setter such as SetIntegerValue later fills.
TExpTokenPtr TypeNode(std::uint8_t type, std::uint8_t subtype, std::uint32_t size,
                      std::uint8_t scale) {
  TExpTokenPtr node = NewExpToken();
  node->kind = nkConstant;
  node->data_type = type;
  node->subtype = subtype;
  node->size = size;
  node->scale = scale;
  node->null = 1;
  return node;
}

// A constant node holding a copy of `value` (type and value).
TExpTokenPtr ConstantCopy(const TExpToken& value) {
  TExpTokenPtr copy = NewExpToken();
  copy->kind = nkConstant;
  CopyValueInto(value, *copy);
  copy->data_type = value.data_type;
  copy->subtype = value.subtype;
  copy->scale = value.scale;
  return copy;
}

// The value is converted as a copy, so the caller's node is untouched. A NULL result, or one that
// fails to convert to NULL, counts as 0.
std::int64_t IntegerOf(const TExpToken& value) {
  TExpTokenPtr as_large = ConvertExpValue(ConstantCopy(value), *TypeNode(fldLargeInt, 0, 8, 0));
  return as_large->null ? 0 : as_large->LargeIntValue();
}

// Same as IntegerOf but to an 8-byte float. Temporal values are summed through this for SUM and
// AVG.
double FloatOfValue(const TExpToken& value) {
  TExpTokenPtr as_float = ConvertExpValue(ConstantCopy(value), *TypeNode(fldFloat, 0, 8, 0));
  return as_float->null ? 0 : as_float->FloatValue();
}

// A binary node over two constants, evaluated: the dialect's own arithmetic.
TExpTokenPtr Arithmetic(std::uint8_t op, const TExpToken& a, const TExpToken& b,
                        const TExpToken& result_type) {
  // Both operands become constant copies and the result type comes from result_type. The node is
  // then evaluated with no record and no column fetcher. ProduceGrouped uses this to add sums of
  // non-integer, non-float, non-temporal types and to divide them for AVG.
  TExpTokenPtr node = NewExpToken();
  node->kind = nkBinary;
  node->op = op;
  node->data_type = result_type.data_type;
  node->subtype = result_type.subtype;
  node->size = result_type.size;
  node->scale = result_type.scale;
  node->left = ConstantCopy(a).release();
  node->right = ConstantCopy(b).release();
  return Evaluate(*node, nullptr, nullptr, 0, 0);
}

// Dates, times and timestamps are summed as floats in TSlotState::real, and an AVG of them is
// truncated.
bool IsTemporalType(std::uint8_t t) { return t == fldDate || t == fldTime || t == fldTimeStamp; }

}  // namespace

// ---- Parts of a run ------------------------------------------------------------------------

struct TSelectRun::TColumn {
  TExpTokenPtr tree;  // checked
  // The expression as written, or the field name for an expanded "*". It is used in error messages
  // and by ColumnText.
  std::string text;
  // The unique result name set by NameColumns, cut to kMaxResultNameLength.
  std::string name;
  // The alias given with the column (empty if none). It is preferred as the result name and
  // matched first by ResultIndexOf.
  std::string alias;
  // The table qualifier given with the alias. ResultIndexOf accepts it as a table name for this
  // column.
  std::string alias_table;
  std::string source_column;  // a plain column (or the argument of an aggregate of one)
  // Set only for a plain column or an aggregate whose argument is a bound column; otherwise null.
  // ResultIndexOf dereferences it only when plain is true.
  const TSqlSource* source = nullptr;
  std::uint16_t field = 0;
  // The root's aggregate operator, or 0. An aggregate nested inside a larger expression leaves
  // this 0.
  std::uint8_t aggregate = 0;
  bool count_all = false;
  // The root is a column bound to a source. Only plain columns get a qualified name and can serve
  // a live cursor's ORDER BY.
  bool plain = false;
  TExpTokenPtr type;        // the result column's type
  TExpTokenPtr final_tree;  // grouped: the tree over slots
  int avg_counter = -1;     // the hidden counter's field index
};

struct TSelectRun::TSlot {
  // A slot is one aggregate, or one bound column outside any aggregate, taken from a grouped tree
  // by ReplaceAggregates. The slot's marker reads it by slot index plus one.
  std::uint8_t op = 0;  // 0: the value at the group's first row
  bool count_all = false;
  const TExpToken* argument = nullptr;  // held by detached_ trees
  TExpTokenPtr type;                    // the slot value's type
};

struct TSelectRun::TConjunct {
  TExpToken* tree = nullptr;  // inside condition_
  // The index of the source whose walk evaluates the conjunct: the highest source it names, or 0
  // for none, moved later for outer ON conditions.
  std::size_t level = 0;
  bool deferred = false;  // evaluated after every join
  // Installed as a cursor filter. WalkLevel then skips it and CanBeLive and TryCountShortcut
  // require it.
  bool pushed = false;
  // Indices of the sources whose columns appear anywhere in the conjunct.
  std::set<std::size_t> sources;
  // Can be installed as a filter on the cursor at its level; PlanCondition still skips cursors
  // that walk join ranges.
  bool pushable = false;
};

namespace {

// The per-group state of one slot.
struct TSlotState {
  // For COUNT(*) this counts every row; for the other aggregates it counts the non-NULL values
  // seen. AVG divides by it.
  std::int64_t count = 0;
  // For slot op 0: the first row's value has been taken, even if NULL. For sums: at least one
  // value has been added.
  bool has = false;
  // Sum of integer-typed values, widened to 64 bits through IntegerOf.
  std::int64_t integer = 0;
  // Sum of float values and of temporal values converted to float.
  double real = 0;
  TExpTokenPtr value;  // MIN, MAX, the first value, or the running sum of other types
};

}  // namespace

// Only keeps references; nothing is opened until Prepare.
TSelectRun::TSelectRun(TSqlExecutor& executor, TDataQuery& query)
    : executor_(executor), query_(query) {}

TSelectRun::~TSelectRun() {
  // Filters refer to the cursors: the cursors go first with their filters, then the trees.
  for (auto& source : sources_) {
    if (source->cursor) {
      try {
        // Errors from Close are swallowed because a destructor that throws during unwinding would
        // end the program.
        source->cursor->Close(false);
      } catch (...) {
      }
    }
  }
}

// ---- Sources -------------------------------------------------------------------------------

void TSelectRun::OpenSources(bool first_exclusive_writable) {
  // Correlation names already taken, upper-cased so duplicates are found without regard to case.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < query_.source_tables.size(); ++i) {
    const TSourceTable& def = query_.source_tables[i];
    auto source = std::make_unique<TSqlSource>();
    source->def = &def;
    source->index = i;
    // The name is passed to DatabaseOf by pointer, so the table opened is the name as DatabaseOf
    // leaves it.
    std::string name = def.table_name;
    TDataDirectory& database = executor_.DatabaseOf(&name, def.memory);
    source->correlation = def.correlation_name;
    // With no correlation name, the file name is used without its directory and without a ".DAT"
    // extension, in any case. For example, "data\Orders.dat" gives "Orders", while "x.txt" keeps
    // its extension.
    if (source->correlation.empty()) {
      std::string base = name;
      const std::size_t slash = base.find_last_of("\\/");
      if (slash != std::string::npos) base = base.substr(slash + 1);
      const std::size_t dot = base.find_last_of('.');
      if (dot != std::string::npos && EqualsNoCase(base.substr(dot), ".DAT")) base.resize(dot);
      source->correlation = base;
    }
    if (!seen.insert(UpperAscii(source->correlation)).second) {
      RaiseSql("Duplicate table correlation name '" + source->correlation +
               "' found in source tables");
    }
    // Only the first source can be opened exclusive and writable, and only when the caller asks.
    source->cursor =
        executor_.OpenCursor(database, name, def.memory, first_exclusive_writable && i == 0, true);
    source->columns = std::make_unique<TCursorColumns>(*source->cursor);
    // Record buffer for this source's current row. The walk reads into it and FetchColumn decodes
    // columns from it.
    source->image.assign(static_cast<std::size_t>(source->cursor->RecordSize()), 0);
    // A left-outer source, or the second source when the first is marked right-outer, is the one
    // that gets a NULL row when nothing matches.
    source->null_supplying = def.join_kind == jkLeftOuter ||
                             (i == 1 && query_.source_tables[0].join_kind == jkRightOuter);
    sources_.push_back(std::move(source));
  }
  if (!sources_.empty()) {
    // A language given in the query wins over the first cursor's locale. The sort id comes from
    // the query when a language or a sort was given, otherwise from the cursor.
    language_id_ = query_.has_language ? query_.language_id : sources_[0]->cursor->LocaleID();
    sort_id_ =
        query_.has_language || query_.has_sort ? query_.sort_id : sources_[0]->cursor->SortID();
  }
}

bool TSelectRun::ResolveColumn(TExpToken& column) {
  // "*" stands for COUNT(*)'s argument. It becomes a 4-byte integer with no source bound, so it is
  // never fetched.
  if (column.column_name == "*") {
    column.data_type = fldInteger;
    column.size = 4;
    return true;
  }
  // Sources are searched in order and the first matching field wins. An unqualified name found in
  // two tables binds to the earlier one. A false return leaves the error to the caller.
  for (auto& source : sources_) {
    if (!column.table_name.empty() && !EqualsNoCase(column.table_name, source->correlation)) {
      continue;
    }
    const auto& fields = source->cursor->Descriptors();
    for (const TFieldDescriptor& field : fields) {
      // Field names are compared with blanks trimmed and without regard to case.
      if (!EqualsNoCase(TrimBlanks(field.FieldName), TrimBlanks(column.column_name))) continue;
      column.field_number = field.FieldNo;
      column.source_table = source.get();
      column.data_type = field.FieldType;
      column.subtype = field.FieldSubType;
      column.size = field.FieldType == fldBlob ? 0 : field.PhysicalSize;
      column.scale = field.FieldScale;
      return true;
    }
  }
  return false;
}

void TSelectRun::FetchColumn(const std::uint8_t* record, TExpToken& column) {
  // Slot markers read the current group's finished slot values, which are only set while
  // ProduceGrouped builds a row. Row markers read a field of the row being tested by HAVING.
  if (column.source_table == &slot_marker) {
    CopyValueInto(*(*group_values_)[column.field_number - 1u], column);
    return;
  }
  if (column.source_table == &row_marker) {
    having_rows_->Fetch(having_row_, column.field_number - 1u, column);
    return;
  }
  auto* source = static_cast<TSqlSource*>(column.source_table);
  // An unbound column, or any column of a source on its NULL-extended pass, gives NULL. The record
  // argument is not used; values come from the source's own image.
  if (source == nullptr || source->null_row) {
    column.null = 1;
    column.size = 0;
    return;
  }
  (void)record;
  source->columns->FetchColumn(source->image.data(), column);
}

bool TSelectRun::TextSearch(const TExpToken& column, const std::string& words, const std::uint8_t*,
                            std::int32_t* occurrences) {
  // Word search runs against the bound source's current image. A NULL-extended row finds nothing
  // and reports 0 occurrences.
  auto* source = static_cast<TSqlSource*>(column.source_table);
  *occurrences = 0;
  if (source == nullptr || source->null_row) return false;
  return source->columns->TextSearch(column, words, source->image.data(), occurrences);
}

bool TSelectRun::BindSubSelect(TDataQuery* query, TExpToken& node) {
  // The column's type is taken from the sub-select's result. There is no binding when the executor
  // has no result or no type for it.
  const TSqlExecutor::TSubSelectValues* values = executor_.SubSelect(query);
  if (values == nullptr || !values->type) return false;
  node.data_type = values->type->data_type;
  node.subtype = values->type->subtype;
  node.size = values->type->size;
  node.scale = values->type->scale;
  return true;
}

bool TSelectRun::SubSelectHolds(TDataQuery* query, const TExpToken& value) {
  const TSqlExecutor::TSubSelectValues* values = executor_.SubSelect(query);
  if (values == nullptr) return false;
  // The values are searched with lower_bound, so they must be ordered as this comparison orders
  // them: NULL before any value, the rest by CompareValues with the sub-select's language and
  // sort.
  const auto less = [&](const TExpTokenPtr& a, const TExpToken& b) {
    if (a->null || b.null) return a->null && !b.null;
    return CompareValues(*a, b, values->language_id, values->sort_id) < 0;
  };
  auto at = std::lower_bound(values->values.begin(), values->values.end(), value, less);
  if (at == values->values.end()) return false;
  // NULL matches only NULL. For example, in [NULL, 1, 3] the probe 2 lands on 3 and gives false,
  // while the probe NULL lands on NULL and gives true.
  if ((*at)->null || value.null) return (*at)->null && value.null;
  return CompareValues(**at, value, values->language_id, values->sort_id) == 0;
}

TExpTokenPtr TSelectRun::Eval(const TExpToken& tree) {
  // A non-null record pointer is passed, but column values are supplied through this run's
  // FetchColumn, which ignores it.
  static const std::uint8_t dummy = 0;
  return Evaluate(tree, &dummy, this, language_id_, sort_id_);
}

// ---- Preparing -----------------------------------------------------------------------------

void TSelectRun::Prepare() {
  // The order matters. Columns must be typed before naming (which uses plain and aggregate), named
  // before GROUP and ORDER BY are resolved by name, and typed before aggregate slots take their
  // types.
  OpenSources(false);
  // DISTINCT is dropped under GROUP BY. Every group column is a result column and groups are keyed
  // by them, so grouped rows already differ.
  if (query_.distinct && !query_.group_by.empty()) query_.distinct = false;
  ExpandStar();
  CheckColumns();
  NameColumns();
  CheckGroupAndOrder();
  PrepareAggregates();
  PlanCondition();
}

void TSelectRun::ExpandStar() {
  for (const TResultField& field : query_.result_fields) {
    const TExpToken* tree = field.expression.get();
    // A "*" or "t.*" becomes one plain column per field of each matching source. The sources
    // follow their declared position; the stable sort keeps index order among equal positions.
    if (tree->kind == nkColumn && tree->column_name == "*") {
      if (!field.name.empty()) {
        RaiseSql("Invalid use of column correlation name '" + field.name +
                 "' for '*' specified in source columns");
      }
      std::vector<const TSqlSource*> chosen;
      for (const auto& source : sources_) {
        if (tree->table_name.empty() || EqualsNoCase(tree->table_name, source->correlation)) {
          chosen.push_back(source.get());
        }
      }
      if (chosen.empty()) {
        RaiseSql("Invalid column name '*' or table correlation name '" + tree->table_name +
                 "' specified in source columns");
      }
      std::stable_sort(chosen.begin(), chosen.end(), [](const TSqlSource* a, const TSqlSource* b) {
        return a->def->position < b->def->position;
      });
      for (const TSqlSource* source : chosen) {
        for (const TFieldDescriptor& descriptor : source->cursor->Descriptors()) {
          auto column = std::make_unique<TColumn>();
          column->tree = NewExpToken();
          column->tree->kind = nkColumn;
          column->tree->text = descriptor.FieldName;
          column->tree->SetColumnName(descriptor.FieldName);
          column->tree->SetTableName(source->correlation);
          column->text = descriptor.FieldName;
          columns_.push_back(std::move(column));
        }
      }
    } else {
      auto column = std::make_unique<TColumn>();
      // The query's tree is copied, so type checking and rewriting here never change the parsed
      // query.
      column->tree.reset(CopyExpTree(tree));
      column->text = field.expression_text;
      column->alias = field.name;
      column->alias_table = field.table_name;
      columns_.push_back(std::move(column));
    }
    // Checked after each select item, so a "*" that expands past the limit fails there.
    if (columns_.size() > kMaxResultColumns) {
      RaiseSql("Maximum number of columns (1024) in result set exceeded");
    }
  }
}

void TSelectRun::CheckColumns() {
  TTypeCheckOptions options;
  options.error_code = TABULA_SQLPARSE;
  options.database_name = executor_.Database().DisplayName();
  options.strings_name_columns = true;
  options.context = "source columns";
  for (auto& column : columns_) {
    // The tree is passed by address, so TypeCheck may replace it. That is why the root is read
    // again afterwards.
    TypeCheck(options, this, &column->tree);
    TExpToken* tree = column->tree.get();
    if (tree->kind == nkColumn && tree->source_table != nullptr) {
      column->plain = true;
      column->source = static_cast<const TSqlSource*>(tree->source_table);
      column->field = tree->field_number;
      column->source_column = tree->column_name;
    } else if (IsAggregate(tree)) {
      column->aggregate = tree->op;
      column->count_all = IsCountAll(tree);
      const TExpToken* argument = tree->arguments.empty() ? nullptr : tree->arguments[0];
      if (argument != nullptr && argument->kind == nkColumn && argument->source_table != nullptr) {
        column->source = static_cast<const TSqlSource*>(argument->source_table);
        column->field = argument->field_number;
        column->source_column = argument->column_name;
      }
    }
    // The result type.
    std::uint8_t type = tree->data_type, subtype = tree->subtype, scale = tree->scale;
    std::uint32_t size = tree->size;
    // SUM widens integers so totals fit: a 16-bit column gives a 4-byte integer and a 4-byte
    // integer gives an 8-byte one. AVG of any integer type gives a float, and COUNT always gives a
    // 4-byte integer.
    if (column->aggregate == opSum || column->aggregate == opRunSum) {
      if (type == fldSmallInt || type == fldWord)
        type = fldInteger, size = 4;
      else if (type == fldInteger)
        type = fldLargeInt, size = 8;
    } else if (column->aggregate == opAvg) {
      if (IsIntegerType(type)) type = fldFloat, size = 8;
    } else if (column->aggregate == opCount) {
      type = fldInteger, size = 4, subtype = fldstNone;
    }
    // The result column is not an auto-increment field, so that subtype is dropped.
    if (IsAutoIncField(type, subtype)) subtype = fldstNone;
    // An expression whose type stayed unknown becomes a 2-byte string.
    if (type == fldUnknown) type = fldString, size = 2, subtype = fldstNone;
    // String sizes include one extra byte (ResultFields stores size - 1), so a size of 251 is the
    // largest string, a 250-character field. Bytes and VarBytes may be up to 250.
    if ((type == fldString && size >= 252) ||
        ((type == fldBytes || type == fldVarBytes) && size > 250)) {
      RaiseSql("Column expression '" + column->text + "' exceeds the maximum allowable field size");
    }
    // A string is at least 2, that is one character once ResultFields subtracts 1.
    if (type == fldString && size < 2) size = 2;
    column->type = TypeNode(type, subtype, size, scale);
  }
}

// For example, SUM(Price) gives "Sum Of Price", COUNT(*) gives "Count Of *", and AVG(a + b) gives
// "Average Of Expr". It is only called for aggregate columns.
std::string TSelectRun::AggregateName(std::size_t i) const {
  const TColumn& column = *columns_[i];
  const char* prefix = "";
  switch (column.aggregate) {
    case opSum:
      prefix = "Sum Of ";
      break;
    case opRunSum:
      prefix = "Running Sum Of ";
      break;
    case opMin:
      prefix = "Min Of ";
      break;
    case opMax:
      prefix = "Max Of ";
      break;
    case opAvg:
      prefix = "Average Of ";
      break;
    case opCount:
      prefix = "Count Of ";
      break;
    default:
      break;
  }
  if (column.count_all) return std::string(prefix) + "*";
  if (!column.source_column.empty()) return prefix + column.source_column;
  return std::string(prefix) + "Expr";
}

void TSelectRun::NameColumns() {
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    TColumn& column = *columns_[i];
    std::string name;
    // Names are chosen by priority: alias, then source column of a plain column, then generated
    // aggregate name, then "Expression".
    if (!column.alias.empty()) {
      name = column.alias;
    } else if (column.plain) {
      name = column.source_column;
    } else if (column.aggregate != 0) {
      name = AggregateName(i);
    } else {
      name = "Expression";
    }
    name = name.substr(0, kMaxResultNameLength);
    const auto used = [&](const std::string& candidate) {
      return std::any_of(taken.begin(), taken.end(),
                         [&](const std::string& t) { return EqualsNoCase(t, candidate); });
    };
    std::string unique = name;
    // A clash, compared without case, gets "_1", "_2", … replacing the end of the base name so the
    // total stays within 30. For example, three unnamed expressions become "Expression",
    // "Expression_1" and "Expression_2".
    for (int n = 1; used(unique); ++n) {
      const std::string suffix = "_" + std::to_string(n);
      unique =
          name.substr(0, kMaxResultNameLength - std::min(kMaxResultNameLength, suffix.size())) +
          suffix;
    }
    column.name = unique;
    taken.push_back(unique);
  }
}

int TSelectRun::ResultIndexOf(const std::string& table, const std::string& column_name, int number,
                              const char* clause) {
  // Column numbers count from 1 and are returned as 0-based indices. A number out of range is an
  // error.
  if (number != 0) {
    if (number < 1 || static_cast<std::size_t>(number) > columns_.size()) {
      RaiseSql("Invalid column number '" + std::to_string(number) + "' specified in " + clause);
    }
    return number - 1;
  }
  // Result names first (aliases and generated names), then the source column of a plain
  // result column.
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const TColumn& column = *columns_[i];
    if (!EqualsNoCase(column.name, column_name)) continue;
    // A qualifier matches the correlation of a plain column's source or the table given with the
    // alias. plain is tested first because source is null for other columns.
    if (!table.empty() && !(column.plain && EqualsNoCase(column.source->correlation, table)) &&
        !EqualsNoCase(column.alias_table, table)) {
      continue;
    }
    return static_cast<int>(i);
  }
  // The second pass lets a plain column be reached by its source name even when an alias renamed
  // it. For example, ORDER BY Price finds "Price AS P".
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const TColumn& column = *columns_[i];
    if (!column.plain || !EqualsNoCase(column.source_column, column_name)) continue;
    if (!table.empty() && !EqualsNoCase(column.source->correlation, table)) continue;
    return static_cast<int>(i);
  }
  RaiseSql("Invalid column name '" + column_name + "' or table correlation name '" + table +
           "' specified in " + clause);
}

void TSelectRun::CheckGroupAndOrder() {
  if (query_.group_by.size() > kMaxResultColumns) {
    RaiseSql("Maximum number of columns (1024) in GROUP BY clause exceeded");
  }
  if (query_.order_by.size() > kMaxResultColumns) {
    RaiseSql("Maximum number of columns (1024) in ORDER BY clause exceeded");
  }
  // Group items must be result columns and not BLOBs. Their indices drive both the group keys and
  // the group sort in ProduceGrouped.
  for (const TGroupByField& item : query_.group_by) {
    const int i =
        ResultIndexOf(item.table_name, item.column_name, item.column_number, "GROUP BY clause");
    if (columns_[i]->type->data_type == fldBlob) {
      RaiseSql("Invalid BLOB column '" + columns_[i]->name + "' specified in GROUP BY clause");
    }
    group_columns_.push_back(static_cast<std::size_t>(i));
  }
  for (const TOrderByField& item : query_.order_by) {
    const int i =
        ResultIndexOf(item.table_name, item.column_name, item.column_number, "ORDER BY clause");
    order_.push_back({static_cast<std::size_t>(i), item.descending});
  }
  // MakeDistinct compares stored row bytes, so BLOB columns are rejected under DISTINCT.
  if (query_.distinct) {
    for (const auto& column : columns_) {
      if (column->type->data_type == fldBlob) {
        RaiseSql("Invalid BLOB column '" + column->name + "' specified in DISTINCT clause");
      }
    }
  }
}

TExpToken* TSelectRun::ReplaceAggregates(TExpToken* node, bool having) {
  if (node == nullptr) return nullptr;
  const bool aggregate = IsAggregate(node);
  // Aggregates are replaced whole and never entered, so a column inside SUM(a) stays in the
  // detached aggregate. Only bound columns outside aggregates become slots of their own.
  if (aggregate || (node->kind == nkColumn && node->source_table != nullptr)) {
    TExpTokenPtr marker = NewExpToken();
    marker->kind = nkColumn;
    marker->text = node->text;
    marker->column_name = node->column_name;
    marker->data_type = node->data_type;
    marker->subtype = node->subtype;
    marker->size = node->size;
    marker->scale = node->scale;
    if (having) {
      // HAVING uses result columns: an aggregate of the same kind over the same argument, or a
      // plain column.
      const std::string key = TreeKey(node);
      // HAVING terms are matched to result columns by TreeKey. So HAVING SUM(a) > 5 needs SUM(a)
      // in the select list, and a bare column in HAVING must also be selected.
      int found = -1;
      for (std::size_t i = 0; i < columns_.size() && found < 0; ++i) {
        if (TreeKey(columns_[i]->tree.get()) == key) found = static_cast<int>(i);
      }
      if (found < 0) RaiseSql("Expression in HAVING clause not found in source columns");
      // The marker takes the result column's type (for example SUM widened to 8 bytes) because it
      // reads the stored field of the finished row.
      const TExpToken& type = *columns_[found]->type;
      marker->data_type = type.data_type;
      marker->subtype = type.subtype;
      marker->size = type.size;
      marker->scale = type.scale;
      marker->source_table = &row_marker;
      marker->field_number = static_cast<std::uint16_t>(found + 1);
    } else {
      // For example, SUM(a) * 2 + b gives slot 1 SUM(a) and slot 2 b (op 0). The tree becomes
      // marker1 * 2 + marker2.
      auto slot = std::make_unique<TSlot>();
      slot->op = aggregate ? node->op : 0;
      slot->count_all = aggregate && IsCountAll(node);
      // argument points into the node moved to detached_ below, so detached_ must live as long as
      // slots_.
      slot->argument = aggregate ? (node->arguments.empty() ? nullptr : node->arguments[0]) : node;
      std::uint8_t type = node->data_type;
      std::uint32_t size = node->size;
      // The slot type widens the same way as CheckColumns widens an aggregate result column, so
      // the slot and a column of the same aggregate agree.
      if (slot->op == opSum || slot->op == opRunSum) {
        if (type == fldSmallInt || type == fldWord)
          type = fldInteger, size = 4;
        else if (type == fldInteger)
          type = fldLargeInt, size = 8;
      } else if (slot->op == opAvg && IsIntegerType(type)) {
        type = fldFloat, size = 8;
      } else if (slot->op == opCount) {
        type = fldInteger, size = 4;
      }
      slot->type =
          TypeNode(type, slot->op == opCount ? fldstNone : node->subtype, size, node->scale);
      marker->data_type = type;
      marker->size = size;
      marker->source_table = &slot_marker;
      marker->field_number = static_cast<std::uint16_t>(slots_.size() + 1);
      slots_.push_back(std::move(slot));
    }
    // The replaced node is owned by detached_ from here on; the marker is returned raw for the
    // parent to hold.
    detached_.emplace_back(node);
    return marker.release();
  }
  node->left = ReplaceAggregates(node->left, having);
  node->right = ReplaceAggregates(node->right, having);
  node->third = ReplaceAggregates(node->third, having);
  for (TExpToken*& argument : node->arguments) argument = ReplaceAggregates(argument, having);
  return node;
}

TExpTokenPtr TSelectRun::ReplaceRoot(TExpTokenPtr root, bool having) {
  // The tree stays owned while its children are replaced (a replaced node goes to detached_),
  // so that a failure half-way loses nothing.
  TExpToken* replaced = ReplaceAggregates(root.get(), having);
  // When the root itself was replaced, it now belongs to detached_. Releasing it prevents two
  // owners, and the marker becomes the new root.
  if (replaced != root.get()) {
    root.release();  // held by detached_ now
    return TExpTokenPtr(replaced);
  }
  return root;
}

void TSelectRun::PrepareAggregates() {
  bool any_aggregate = false, any_column = false;
  for (const auto& column : columns_) {
    if (ContainsAggregate(column->tree.get())) any_aggregate = true;
    if (ColumnOutsideAggregate(column->tree.get())) any_column = true;
  }
  // HAVING needs GROUP BY. Mixing aggregates with bare columns is only allowed with GROUP BY.
  if (query_.having && query_.group_by.empty()) {
    RaiseSql("A GROUP BY clause must exist in order to use the HAVING clause");
  }
  if (query_.group_by.empty() && any_aggregate && any_column) {
    RaiseSql("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  }
  // Any aggregate, or any GROUP BY, makes the run grouped: ProduceGrouped is used instead of
  // ProducePlain.
  aggregate_ = any_aggregate || !query_.group_by.empty();
  if (!aggregate_) return;
  for (auto& column : columns_) {
    // A copy is rewritten so the column's own tree stays intact. ProduceGrouped evaluates it for
    // group keys, and HAVING matches against it by TreeKey.
    column->final_tree = ReplaceRoot(TExpTokenPtr(CopyExpTree(column->tree.get())), false);
  }
  if (query_.having) {
    TExpTokenPtr having(CopyExpTree(query_.having.get()));
    TTypeCheckOptions options;
    options.error_code = TABULA_SQLPARSE;
    options.database_name = executor_.Database().DisplayName();
    options.rewrite_booleans = true;
    options.context = "HAVING clause";
    // HAVING is typed separately from the columns, with boolean rewriting, before its terms become
    // row markers.
    TypeCheck(options, this, &having);
    if (having->data_type != fldBoolean) RaiseSql("HAVING clause must be a boolean expression");
    having_ = ReplaceRoot(std::move(having), true);
  }
  // The hidden counters of AVG columns follow the visible columns.
  std::size_t next = columns_.size();
  // For example, three columns with AVG at the second give that AVG the counter field index 3, the
  // fourth field, named "Sys__Avg__Count2" in ResultFields.
  for (auto& column : columns_) {
    if (column->aggregate == opAvg) column->avg_counter = static_cast<int>(next++);
  }
}

// The visible columns come first in order, then one hidden integer counter per AVG column, in
// column order.
std::vector<TFieldDescriptor> TSelectRun::ResultFields() const {
  std::vector<TFieldDescriptor> fields;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const TExpToken& type = *columns_[i]->type;
    TFieldDescriptor field;
    field.FieldNo = static_cast<std::uint16_t>(fields.size() + 1);
    field.FieldName = columns_[i]->name;
    field.FieldType = type.data_type;
    field.FieldSubType = type.subtype;
    if (type.data_type == fldString) {
      // String types hold one extra byte, so the declared field size is one less, capped at 250.
      // Other sized types are capped at 250 too.
      field.FieldSize = static_cast<std::uint8_t>(std::min<std::uint32_t>(type.size - 1, 250));
    } else if (HasDeclaredSize(type.data_type)) {
      field.FieldSize = static_cast<std::uint8_t>(std::min<std::uint32_t>(type.size, 250));
    }
    field.FieldScale = type.scale;
    if (columns_[i]->plain) {
      // Plain columns carry their origin as "correlation.column".
      field.SetQualifiedName(columns_[i]->source->correlation + "." + columns_[i]->source_column);
    }
    fields.push_back(field);
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i]->avg_counter < 0) continue;
    TFieldDescriptor field;
    field.FieldNo = static_cast<std::uint16_t>(fields.size() + 1);
    field.FieldName = "Sys__Avg__Count" + std::to_string(i + 1);
    field.FieldType = fldInteger;
    fields.push_back(field);
  }
  return fields;
}

// Valid once CheckColumns has set the types.
const TExpToken& TSelectRun::ColumnType(std::size_t i) const { return *columns_[i]->type; }
const std::string& TSelectRun::ColumnText(std::size_t i) const { return columns_[i]->text; }

// ---- The condition -------------------------------------------------------------------------

void TSelectRun::PlanCondition() {
  if (!query_.condition) return;
  // The condition is copied. Conjunct trees point into condition_, so it must outlive conjuncts_.
  condition_.reset(CopyExpTree(query_.condition.get()));
  TTypeCheckOptions options;
  options.error_code = TABULA_SQLPARSE;
  options.database_name = executor_.Database().DisplayName();
  options.rewrite_booleans = true;
  options.context = "WHERE or JOIN clause";
  TypeCheck(options, this, &condition_);
  if (condition_->data_type != fldBoolean) {
    RaiseSql("WHERE or JOIN clause must be a boolean expression");
  }
  std::vector<TExpToken*> parts;
  SplitConjuncts(condition_.get(), &parts);
  const bool optimise = !query_.no_join_optimize && TSqlStatement::JoinOptimizeEnabled();
  for (TExpToken* part : parts) {
    auto conjunct = std::make_unique<TConjunct>();
    conjunct->tree = part;
    bool special = false;
    // Sub-selects, IN/NOT IN SELECT and the last-autoinc and ident-current functions mark a
    // conjunct special. Such conjuncts are never pushed into a cursor filter.
    VisitTree(part, [&](const TExpToken* n) {
      if (n->kind == nkColumn && n->source_table != nullptr) {
        conjunct->sources.insert(static_cast<const TSqlSource*>(n->source_table)->index);
      }
      if (n->kind == nkSubSelect || n->op == opInSelect || n->op == opNotInSelect ||
          (n->kind == nkFunction && (n->op == opLastAutoInc || n->op == opIdentCurrent))) {
        special = true;
      }
    });
    const bool on = part->join_condition != 0;
    const bool outer_on = on && (part->join_mark == jkLeftOuter || part->join_mark == jkRightOuter);
    // By default a conjunct runs at the deepest source it names, once all its columns have values
    // in the walk.
    std::size_t level = conjunct->sources.empty() ? 0 : *conjunct->sources.rbegin();
    // An outer ON condition is moved to the next null-supplying source. For example, in A LEFT
    // JOIN B ON A.x = 1 it then only limits which B rows match, instead of dropping rows of A.
    if (outer_on && !sources_[level]->null_supplying) {
      for (std::size_t k = level + 1; k < sources_.size(); ++k) {
        if (sources_[k]->null_supplying) {
          level = k;
          break;
        }
      }
    }
    conjunct->level = level;
    bool names_inner = false;
    for (std::size_t s : conjunct->sources)
      names_inner = names_inner || sources_[s]->null_supplying;
    // A WHERE conjunct that names a null-supplying source waits until every join is done, so
    // NULL-extended rows are tested too.
    conjunct->deferred = !on && names_inner;
    // A conjunct is pushed only if it names a single source at its own level. That source must not
    // be null-supplying unless the conjunct is its outer ON condition, which only narrows matching
    // rows.
    conjunct->pushable = !special && conjunct->sources.size() == 1 && !conjunct->deferred &&
                         *conjunct->sources.begin() == level &&
                         (!sources_[level]->null_supplying || outer_on);
    conjuncts_.push_back(std::move(conjunct));
  }
  // Joins matched to an index of the inner table: `inner.column = expression of earlier tables`.
  for (std::size_t k = 1; optimise && k < sources_.size(); ++k) {
    TSqlSource& inner = *sources_[k];
    for (auto& conjunct : conjuncts_) {
      TExpToken* tree = conjunct->tree;
      if (conjunct->deferred || conjunct->level != k || tree->kind != nkBinary ||
          tree->op != opEqual) {
        continue;
      }
      if (inner.null_supplying && tree->join_condition == 0) continue;
      for (int side = 0; side < 2; ++side) {
        TExpToken* column = side == 0 ? tree->left : tree->right;
        TExpToken* other = side == 0 ? tree->right : tree->left;
        if (column->kind != nkColumn || column->source_table != &inner) continue;
        bool earlier = true;
        VisitTree(other, [&](const TExpToken* n) {
          if (n->kind == nkColumn) {
            const auto* s = static_cast<const TSqlSource*>(n->source_table);
            earlier = earlier && s != nullptr && s->index < k;
          }
          // An aggregate on the other side rules the conjunct out.
          if (n->kind == nkSubSelect || n->kind == nkFunction) earlier = earlier && !IsAggregate(n);
        });
        if (!earlier || column->data_type == fldBlob) continue;
        TDataCursor& cursor = *inner.cursor;
        int slot = -1;
        if (cursor.HasPrimaryIndex() && cursor.IndexDescriptor(kPrimarySlot).FieldCount > 0 &&
            cursor.IndexDescriptor(kPrimarySlot).FieldNumbers[0] == column->field_number) {
          slot = kPrimarySlot;
        }
        for (int s = 1; slot < 0 && s <= cursor.SecondaryIndexCount(); ++s) {
          const TIndexDescriptor& d = cursor.IndexDescriptor(s);
          if (d.FieldCount > 0 && d.FieldNumbers[0] == column->field_number) slot = s;
        }
        if (slot < 0) continue;
        inner.join_slot = slot;
        inner.join_field = column->field_number;
        inner.join_value = other;
        inner.join_type = column;
        // The conjunct is not marked pushed, so WalkLevel still checks the equality on each row of
        // the narrowed range.
        break;
      }
      if (inner.join_slot >= 0) break;
    }
  }
  // Single-table conjuncts become filters of their cursor, except on a cursor that walks
  // index ranges of a join (its filters would be rebuilt for every range).
  for (auto& conjunct : conjuncts_) {
    if (!conjunct->pushable) continue;
    TSqlSource& source = *sources_[conjunct->level];
    if (source.join_slot >= 0) continue;
    TFilterOptions filter_options;
    filter_options.NoPartialCompare = true;
    AddExpressionFilter(*source.cursor, CopyExpTree(conjunct->tree), true, filter_options);
    conjunct->pushed = true;
  }
}

// Every conjunct must be true; NULL counts as false. An empty list passes.
bool TSelectRun::ConjunctsPass(const std::vector<TConjunct*>& list) {
  for (TConjunct* conjunct : list) {
    TExpTokenPtr value = Eval(*conjunct->tree);
    if (value->null || !value->BooleanValue()) return false;
  }
  return true;
}

void TSelectRun::Walk(const std::function<bool()>& row) {
  bool stop = false;
  // A query with no sources yields exactly one row.
  if (sources_.empty()) {
    row();
    return;
  }
  executor_.BeginProgress(sources_[0]->cursor->GetRecordCount());
  WalkLevel(0, row, &stop);
}

void TSelectRun::WalkLevel(std::size_t level, const std::function<bool()>& row, bool* stop) {
  std::vector<TConjunct*> here, deferred;
  for (auto& conjunct : conjuncts_) {
    if (conjunct->pushed) continue;
    if (conjunct->deferred) {
      // Deferred conjuncts are gathered only at the last level, so they run once per fully joined
      // row.
      if (level == sources_.size() - 1) deferred.push_back(conjunct.get());
    } else if (conjunct->level == level) {
      here.push_back(conjunct.get());
    }
  }
  TSqlSource& source = *sources_[level];
  TDataCursor& cursor = *source.cursor;
  if (source.join_slot >= 0) {
    // The range of the inner index's keys equal to the outer value.
    TExpTokenPtr value = Eval(*source.join_value);
    TExpTokenPtr converted = ConvertExpValue(std::move(value), *source.join_type);
    const int slot = source.join_slot;
    const std::string name =
        slot == kPrimarySlot ? std::string() : cursor.IndexDescriptor(slot).Name;
    // The index is switched only when it differs or the cursor is in record-number order.
    if (!EqualsNoCase(cursor.IndexName(), name) || cursor.RecordNumberOrder()) {
      cursor.SetIndexName(name);
    }
    // A zeroed record is filled with just the join field. The range limits are this key over its
    // first field, so only equal keys are walked.
    std::vector<std::uint8_t> key(static_cast<std::size_t>(cursor.RecordSize()), 0);
    if (converted->null) {
      cursor.SetField(source.join_field, key.data(), nullptr, 0, true);
    } else {
      cursor.SetField(source.join_field, key.data(), converted->Value(),
                      std::min<std::size_t>(converted->ValueCapacity(),
                                            std::max<std::uint32_t>(converted->size, 1)),
                      true);
    }
    cursor.SetRange(false, key.data(), 1, key.data(), 1);
  }
  cursor.SetToBegin();
  bool matched = false;
  std::int64_t walked = 0;
  // A false return from row stops every level: stop is shared through all the recursive calls.
  while (!*stop && cursor.GetNextRecord(source.image.data()) == 0) {
    if (level == 0) executor_.Progress(++walked);
    source.null_row = false;
    if (!ConjunctsPass(here)) continue;
    matched = true;
    if (level + 1 < sources_.size()) {
      WalkLevel(level + 1, row, stop);
    } else if (ConjunctsPass(deferred)) {
      if (!row()) *stop = true;
    }
  }
  // With no matching row, a null-supplying source makes one pass with null_row set, so its columns
  // read as NULL. The flag is cleared afterwards so the next outer row starts clean.
  if (!matched && !*stop && source.null_supplying) {
    source.null_row = true;
    if (level + 1 < sources_.size()) {
      WalkLevel(level + 1, row, stop);
    } else if (ConjunctsPass(deferred)) {
      if (!row()) *stop = true;
    }
    source.null_row = false;
  }
}

// ---- Producing rows ------------------------------------------------------------------------

void TSelectRun::StoreColumn(TRowSet& rows, std::uint8_t* row, std::size_t i, TExpTokenPtr value) {
  // Indices past the row set's fields are ignored.
  if (i >= rows.Fields().size()) return;
  const TFieldDescriptor& field = rows.Fields()[i];
  // A non-NULL value of another type is converted to the field's type first; a string target gets
  // its size back with the extra byte.
  if (value->data_type != field.FieldType && !value->null) {
    TExpTokenPtr type = TypeNode(
        field.FieldType, field.FieldSubType,
        field.FieldType == fldString ? field.FieldSize + 1u : field.PhysicalSize, field.FieldScale);
    value = ConvertExpValue(std::move(value), *type);
  }
  rows.Store(row, i, *value);
}

bool TSelectRun::CanBeLive() {
  // Only a one-table, plain, master query asked to be live qualifies, with no INTO, DISTINCT,
  // grouping, HAVING, TOP or UNION, and with all columns selected.
  if (!executor_.Statement().RequestLive || query_.role != TQueryRole::qrMaster ||
      query_.has_into || query_.distinct || sources_.size() != 1 || aggregate_ || query_.having ||
      query_.top >= 0 || query_.union_next != nullptr || !query_.select_all) {
    return false;
  }
  // Every conjunct must already be a cursor filter, because OpenLive rebuilds the WHERE as filters
  // on a new cursor.
  for (const auto& conjunct : conjuncts_) {
    if (!conjunct->pushed) return false;
  }
  if (order_.empty()) return true;
  // ORDER BY only where an index of the table gives exactly that order: its fields are the
  // ordered columns, each in the direction asked, ignoring case when NOCASE was given.
  const TDataCursor& cursor = *sources_[0]->cursor;
  const auto serves = [&](const TIndexDescriptor& index) {
    if (index.FieldCount != order_.size()) return false;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const TColumn& column = *columns_[order_[i].column];
      // A field is descending if the whole index is or the field itself is. String fields must
      // also match the NOCASE setting of ORDER BY.
      const bool descending = index.Descending || index.FieldDescending[i] != 0;
      if (!column.plain || index.FieldNumbers[i] != column.field ||
          descending != order_[i].descending) {
        return false;
      }
      if (column.type->data_type == fldString && index.CaseInsensitive != query_.order_no_case) {
        return false;
      }
    }
    return true;
  };
  // The primary index is tried first and recorded as the empty name, then secondary indexes in
  // slot order.
  if (cursor.HasPrimaryIndex() && serves(cursor.IndexDescriptor(kPrimarySlot))) {
    live_index_ = "";
    return true;
  }
  for (int slot = 1; slot <= cursor.SecondaryIndexCount(); ++slot) {
    if (serves(cursor.IndexDescriptor(slot))) {
      live_index_ = cursor.IndexDescriptor(slot).Name;
      return true;
    }
  }
  return false;
}

// Call only after CanBeLive returned true: it sets live_index_, and all conjuncts must be pushable
// there.
std::unique_ptr<TDataCursor> TSelectRun::OpenLive() {
  TSqlSource& source = *sources_[0];
  std::string name = source.def->table_name;
  TDataDirectory& database = executor_.DatabaseOf(&name, source.def->memory);
  std::unique_ptr<TDataCursor> cursor = executor_.OpenCursor(database, name, source.def->memory);
  if (!order_.empty()) cursor->SetIndexName(live_index_);
  TFilterOptions filter_options;
  filter_options.NoPartialCompare = true;
  for (const auto& conjunct : conjuncts_) {
    // The tree's columns are bound to the source's field numbers, which the new cursor shares.
    AddExpressionFilter(*cursor, CopyExpTree(conjunct->tree), true, filter_options);
  }
  cursor->SetToBegin();
  return cursor;
}

void TSelectRun::Produce(TRowSet& rows) {
  if (aggregate_) {
    ProduceGrouped(rows);
  } else {
    ProducePlain(rows);
  }
  // DISTINCT runs after production, on the stored rows.
  if (query_.distinct) MakeDistinct(rows);
  // A UNION part applies its own TOP here; Finish applies TOP to the final rows.
  if (query_.role == TQueryRole::qrUnionPart && query_.top >= 0 &&
      rows.Count() > static_cast<std::size_t>(query_.top)) {
    rows.Truncate(static_cast<std::size_t>(query_.top));
  }
}

void TSelectRun::ProducePlain(TRowSet& rows) {
  // Without ORDER BY, DISTINCT or UNION, TOP can stop the walk early. For example, TOP 5 ends the
  // walk after the fifth stored row.
  const bool early_top = query_.top >= 0 && query_.order_by.empty() && !query_.distinct &&
                         query_.union_next == nullptr && query_.role != TQueryRole::qrUnionPart;
  // The statement's row cap also stops the walk early, but only for an unordered, non-distinct
  // master query without UNION; otherwise it is -1 (no cap).
  const std::int32_t max_rows = query_.role == TQueryRole::qrMaster &&
                                        query_.union_next == nullptr && query_.order_by.empty() &&
                                        !query_.distinct
                                    ? executor_.Statement().MaxRowCount
                                    : -1;
  Walk([&]() {
    std::uint8_t* row = rows.Append();
    for (std::size_t i = 0; i < columns_.size(); ++i)
      StoreColumn(rows, row, i, Eval(*columns_[i]->tree));
    if (early_top && rows.Count() >= static_cast<std::size_t>(query_.top)) return false;
    if (max_rows >= 0 && rows.Count() >= static_cast<std::size_t>(max_rows)) return false;
    return true;
  });
}

bool TSelectRun::TryCountShortcut(TRowSet& rows) {
  // This is only tried for one source, no GROUP BY and every conjunct pushed.
  if (!TSqlStatement::JoinOptimizeEnabled() || sources_.size() != 1 || !query_.group_by.empty()) {
    return false;
  }
  for (const auto& conjunct : conjuncts_) {
    if (!conjunct->pushed) return false;
  }
  TDataCursor& cursor = *sources_[0]->cursor;
  // Every column COUNT(*), or MIN / MAX of a column that leads an ascending index.
  struct TEnd {
    int slot;
    bool max;
  };
  std::vector<TEnd> ends;
  for (const auto& column : columns_) {
    if (column->count_all) {
      ends.push_back({-2, false});
      continue;
    }
    // Each column must be COUNT(*) or a MIN or MAX of a bound, non-string, non-BLOB column. One
    // column that fails returns false before anything is appended, so rows stay untouched.
    if ((column->aggregate != opMin && column->aggregate != opMax) || column->source == nullptr ||
        column->tree->arguments[0]->kind != nkColumn || column->type->data_type == fldString ||
        column->type->data_type == fldBlob) {
      return false;
    }
    int slot = -1;
    // Only a leading field in ascending order qualifies, so MIN is the first non-NULL value from
    // the start and MAX the first from the end.
    const auto leads = [&](const TIndexDescriptor& d) {
      return d.FieldCount > 0 && d.FieldNumbers[0] == column->field && !d.Descending &&
             d.FieldDescending[0] == 0;
    };
    if (cursor.HasPrimaryIndex() && leads(cursor.IndexDescriptor(kPrimarySlot)))
      slot = kPrimarySlot;
    for (int s = 1; slot < 0 && s <= cursor.SecondaryIndexCount(); ++s) {
      if (leads(cursor.IndexDescriptor(s))) slot = s;
    }
    if (slot < 0) return false;
    ends.push_back({slot, column->aggregate == opMax});
  }
  std::uint8_t* row = rows.Append();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const TEnd& end = ends[i];
    TExpTokenPtr value = TypeNode(columns_[i]->type->data_type, columns_[i]->type->subtype,
                                  columns_[i]->type->size, columns_[i]->type->scale);
    // A slot of -2 marks COUNT(*), which takes the cursor's record count.
    if (end.slot == -2) {
      value->SetIntegerValue(cursor.GetRecordCount());
    } else {
      cursor.SetIndexName(end.slot == kPrimarySlot ? std::string()
                                                   : cursor.IndexDescriptor(end.slot).Name);
      TSqlSource& source = *sources_[0];
      const TExpToken& argument = *columns_[i]->tree->arguments[0];
      // An empty table, or one whose column is all NULL, leaves MIN and MAX NULL.
      value->null = 1;
      if (end.max) {
        cursor.SetToEnd();
        while (cursor.GetPriorRecord(source.image.data()) == 0) {
          TExpTokenPtr v = Eval(argument);
          if (!v->null) {
            value = std::move(v);
            break;
          }
        }
      } else {
        cursor.SetToBegin();
        while (cursor.GetNextRecord(source.image.data()) == 0) {
          TExpTokenPtr v = Eval(argument);
          if (!v->null) {
            value = std::move(v);
            break;
          }
        }
      }
    }
    StoreColumn(rows, row, i, std::move(value));
  }
  return true;
}

void TSelectRun::ProduceGrouped(TRowSet& rows) {
  if (TryCountShortcut(rows)) return;
  struct TGroup {
    std::vector<TSlotState> states;
    std::vector<TExpTokenPtr> keys;
    std::int64_t rows = 0;
  };
  std::vector<TGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  // Without GROUP BY there is one group from the start, so aggregates over zero rows still give
  // one row.
  const bool single = query_.group_by.empty();
  if (single) groups.emplace_back().states.resize(slots_.size());
  std::string key;
  Walk([&]() {
    std::size_t g = 0;
    if (!single) {
      key.clear();
      std::vector<TExpTokenPtr> values;
      for (std::size_t c : group_columns_) {
        TExpTokenPtr v = Eval(*columns_[c]->tree);
        // The key is, for each group column, a NULL flag byte, the value bytes (strings up to
        // their text length) and a separator byte. Equal keys share a group.
        key.push_back(v->null ? '\0' : '\1');
        if (!v->null) {
          const std::size_t n = v->data_type == fldString
                                    ? v->StringValue().size()
                                    : std::min<std::size_t>(v->size, v->ValueCapacity());
          key.append(reinterpret_cast<const char*>(v->Value()), n);
        }
        key.push_back('\xff');
        values.push_back(std::move(v));
      }
      auto [at, added] = index.try_emplace(key, groups.size());
      if (added) {
        groups.emplace_back().states.resize(slots_.size());
        // A group keeps the first row's key values; they are used only to sort groups.
        groups.back().keys = std::move(values);
      }
      g = at->second;
    }
    TGroup& group = groups[g];
    ++group.rows;
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      const TSlot& slot = *slots_[s];
      TSlotState& state = group.states[s];
      // COUNT(*) counts every joined row, NULLs included.
      if (slot.count_all) {
        ++state.count;
        continue;
      }
      // A plain column slot keeps the group's first row's value.
      if (slot.op == 0) {
        if (!state.has) {
          state.value = Eval(*slot.argument);
          state.has = true;
        }
        continue;
      }
      TExpTokenPtr v = Eval(*slot.argument);
      // The other aggregates skip NULL values; count then holds the non-NULL count that AVG
      // divides by.
      if (v->null) continue;
      ++state.count;
      switch (slot.op) {
        case opCount:
          break;
        case opMin:
        case opMax: {
          if (!state.value) {
            state.value = std::move(v);
          } else {
            // MIN and MAX compare with the run's language and sort, so strings order as the ORDER
            // BY would.
            const int c = CompareValues(*v, *state.value, language_id_, sort_id_);
            if ((slot.op == opMin && c < 0) || (slot.op == opMax && c > 0))
              state.value = std::move(v);
          }
          break;
        }
        default: {  // SUM, RUNSUM, AVG
          const std::uint8_t t = v->data_type;
          if (IsIntegerType(t)) {
            state.integer += IntegerOf(*v);
          } else if (t == fldFloat) {
            state.real += v->FloatValue();
          } else if (IsTemporalType(t)) {
            state.real += FloatOfValue(*v);
          } else if (!state.value) {
            state.value = std::move(v);
          } else {
            state.value = Arithmetic(opAdd, *state.value, *v, *state.value);
          }
          state.has = true;
        }
      }
    }
    return true;
  });
  // Groups in ascending order of the group columns.
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!single) {
    // Groups are ordered by key columns ascending with NULL first. Ties cannot occur because the
    // keys are distinct, so the stable sort only keeps first-seen order in the one-group case.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      for (std::size_t k = 0; k < group_columns_.size(); ++k) {
        const TExpToken& x = *groups[a].keys[k];
        const TExpToken& y = *groups[b].keys[k];
        if (x.null || y.null) {
          if (x.null != y.null) return x.null != 0;
          continue;
        }
        const int c = CompareValues(x, y, language_id_, sort_id_);
        if (c != 0) return c < 0;
      }
      return false;
    });
  }
  // RUNSUM totals carry from one group to the next in output order.
  std::vector<TSlotState> running(slots_.size());
  std::vector<TExpTokenPtr> values(slots_.size());
  for (std::size_t g : order) {
    TGroup& group = groups[g];
    // No record qualified: every aggregate but COUNT(*) is NULL.
    const bool empty_group = group.rows == 0;
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      const TSlot& slot = *slots_[s];
      TSlotState& state = group.states[s];
      TExpTokenPtr v =
          TypeNode(slot.type->data_type, slot.type->subtype, slot.type->size, slot.type->scale);
      if (slot.count_all) {
        v->SetIntegerValue(static_cast<std::int32_t>(state.count));
      } else if (slot.op == 0) {
        if (state.value) v = std::move(state.value);
      } else if (slot.op == opCount) {
        if (!empty_group) v->SetIntegerValue(static_cast<std::int32_t>(state.count));
      } else if (slot.op == opMin || slot.op == opMax) {
        if (state.value) v = std::move(state.value);
      } else if (state.count > 0 || (slot.op == opRunSum && running[s].has)) {
        // SUM, RUNSUM, AVG.
        TSlotState total = std::move(state);
        // For example, groups summing to 3 and then 4 give RUNSUM 3 and 7. A group with no values
        // still shows the total so far.
        if (slot.op == opRunSum) {
          TSlotState& run = running[s];
          run.integer += total.integer;
          run.real += total.real;
          if (total.value) {
            run.value = run.value ? Arithmetic(opAdd, *run.value, *total.value, *run.value)
                                  : std::move(total.value);
          }
          run.has = true;
          total.integer = run.integer;
          total.real = run.real;
          if (run.value) total.value.reset(CopyExpTree(run.value.get()));
        }
        const std::uint8_t t = slot.argument->data_type;
        TExpTokenPtr sum;
        // The total's type comes from the argument's type: integers as an 8-byte integer, floats
        // and temporals as a float, other types as the added value.
        if (IsIntegerType(t)) {
          sum = TypeNode(fldLargeInt, 0, 8, 0);
          sum->SetLargeIntValue(total.integer);
        } else if (t == fldFloat || IsTemporalType(t)) {
          sum = TypeNode(fldFloat, 0, 8, 0);
          sum->SetFloatValue(total.real);
        } else if (total.value) {
          sum = std::move(total.value);
        }
        if (sum && slot.op == opAvg) {
          if (IsIntegerType(t) || t == fldFloat) {
            // For example, AVG over 1 and 2 gives 3 / 2 = 1.5.
            const double quotient =
                (IsIntegerType(t) ? static_cast<double>(total.integer) : total.real) /
                static_cast<double>(total.count);
            sum = TypeNode(fldFloat, 0, 8, 0);
            sum->SetFloatValue(quotient);
          } else if (IsTemporalType(t)) {
            sum = TypeNode(fldFloat, 0, 8, 0);
            // A temporal average is truncated. For dates and times it goes back through an integer
            // before converting to the slot type; timestamps stay float.
            sum->SetFloatValue(std::trunc(total.real / static_cast<double>(total.count)));
            if (t != fldTimeStamp) {
              TExpTokenPtr as_int = TypeNode(fldLargeInt, 0, 8, 0);
              as_int->SetLargeIntValue(static_cast<std::int64_t>(sum->FloatValue()));
              sum = std::move(as_int);
            }
          } else {
            TExpTokenPtr count = TypeNode(fldLargeInt, 0, 8, 0);
            count->SetLargeIntValue(total.count);
            // Other types divide by the count using the dialect's arithmetic, giving the slot's
            // type directly.
            sum = Arithmetic(opDivide, *sum, *count, *slot.type);
          }
        }
        // When the computed type differs from the slot's type, it is converted to it.
        if (sum) {
          v = sum->data_type == slot.type->data_type ? std::move(sum)
                                                     : ConvertExpValue(std::move(sum), *slot.type);
        }
      }
      values[s] = std::move(v);
    }
    // The final trees read slot markers through group_values_, which is only valid while this row
    // is built.
    group_values_ = &values;
    std::uint8_t* row = rows.Append();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      StoreColumn(rows, row, i, Eval(*columns_[i]->final_tree));
      if (columns_[i]->avg_counter >= 0) {
        // The counter of the slot the AVG column reads.
        TExpTokenPtr count = TypeNode(fldInteger, 0, 4, 0);
        const TExpToken* tree = columns_[i]->final_tree.get();
        // The counter is the non-NULL count of the slot the AVG column's root marker reads, or
        // slot 0 if the root is not a slot marker.
        const std::size_t s = tree->kind == nkColumn && tree->source_table == &slot_marker
                                  ? tree->field_number - 1u
                                  : 0;
        count->SetIntegerValue(
            static_cast<std::int32_t>(s < slots_.size() ? group.states[s].count : 0));
        StoreColumn(rows, row, static_cast<std::size_t>(columns_[i]->avg_counter),
                    std::move(count));
      }
    }
    group_values_ = nullptr;
    if (having_) {
      // HAVING reads the row just appended through row markers. A failed or NULL result removes
      // that last row again.
      having_rows_ = &rows;
      having_row_ = row;
      TExpTokenPtr pass = Eval(*having_);
      having_rows_ = nullptr;
      if (pass->null || !pass->BooleanValue()) rows.Truncate(rows.Count() - 1);
    }
  }
}

void TSelectRun::MakeDistinct(TRowSet& rows) {
  std::set<std::string> seen;
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < rows.Count(); ++i) {
    // Rows are compared by their stored bytes after the record identifier and 4 more bytes. The
    // first of each set of equal rows is kept and order is preserved.
    std::string key(reinterpret_cast<const char*>(rows.Row(i)) + kRecordIdentifier + 4,
                    rows.RecordSize() - kRecordIdentifier - 4);
    if (seen.insert(std::move(key)).second) keep.push_back(i);
  }
  if (keep.size() != rows.Count()) rows.Reorder(keep);
}

void TSelectRun::Finish(TRowSet& rows, std::int32_t max_rows) {
  if (!order_.empty() && rows.Count() > 1) {
    std::vector<std::size_t> order(rows.Count());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    TExpTokenPtr x = NewExpToken(), y = NewExpToken();
    const bool nocase = query_.order_no_case;
    // Rows are sorted by the stored values, so ORDER BY sees converted result types. The stable
    // sort keeps production order, for example group order, among ties.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      for (const TOrder& item : order_) {
        rows.Fetch(rows.Row(a), item.column, *x);
        rows.Fetch(rows.Row(b), item.column, *y);
        int c;
        if (x->null || y->null) {
          // NULL sorts lowest. Negating for DESC also moves NULLs to the end.
          c = x->null == y->null ? 0 : (x->null ? -1 : 1);
        } else {
          c = CompareValues(*x, *y, language_id_, sort_id_, nocase);
        }
        if (item.descending) c = -c;
        if (c != 0) return c < 0;
      }
      return false;
    });
    rows.Reorder(order);
  }
  std::int64_t limit = query_.top >= 0 ? query_.top : -1;
  // The smaller of TOP and the caller's row cap applies; -1 means none. For example, TOP 10 with a
  // cap of 5 keeps 5 rows.
  if (max_rows >= 0 && (limit < 0 || max_rows < limit)) limit = max_rows;
  if (limit >= 0 && rows.Count() > static_cast<std::size_t>(limit)) {
    rows.Truncate(static_cast<std::size_t>(limit));
  }
}

}  // namespace tabula
