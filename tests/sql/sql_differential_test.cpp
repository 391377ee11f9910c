// The SQL engine against SQLite, and optimised against plain execution, on random queries.
//
// A seeded generator makes small tables without NULLs (the same rows in an in-memory SQLite
// database and in an engine database made through CREATE TABLE and INSERT, some with indexes on
// our side; now and then a large first table on wide domains) and random SELECTs of the subset
// both dialects share: columns, integer arithmetic and text functions; WHERE with comparisons
// (also against floats and `?` parameters), AND/OR/NOT, BETWEEN, IN lists, IN (SELECT ...),
// LIKE and IS NULL; inner, comma, left and right outer, self and three-table joins; GROUP BY
// with COUNT, SUM, MIN, MAX and AVG, HAVING; DISTINCT; ORDER BY (by number, alias or column,
// also ignoring case) with TOP against LIMIT; UNION and UNION ALL. Every query runs on SQLite
// and twice on our side: with every optimisation on (filters narrowed by indexes and evaluated
// from the record bytes, join conditions matched to indexes, counts and index ends read
// directly) and with all of them off. Results agree when they hold the same rows as multisets
// and, under an ORDER BY, the same sequence of sort keys (so the whole sequence when the ORDER
// BY covers every column).
//
// The generator keeps away from what the dialect defines differently from SQLite:
//   - '' is NULL: no empty strings, and no text expression can come out empty;
//   - a string constant that names a column is that column in a select list: the letters of
//     strings name no column;
//   - one sign only: a negative operand of unary minus is parenthesised;
//   - integer division gives a float: no division;
//   - NULL = NULL is true, NULL <> x is true, a NULL string compares as '' and 'x' || NULL is
//     'x': the columns an outer join may leave NULL appear as plain result columns, as
//     arguments of aggregates, and in WHERE and HAVING only in the forms where a NULL makes
//     the condition false here and unknown in SQLite (no NOT, no <>, no < or <= on texts);
//   - HAVING uses aggregates that are result columns; every non-aggregate result column of a
//     grouped query is in its GROUP BY; GROUP BY and ORDER BY name result columns (by number,
//     alias or column name);
//   - an aggregate-only select without GROUP BY over no rows gives NULL for COUNT(x), and for
//     COUNT(*) over a join, where SQLite counts 0: the two count as agreeing;
//   - AVG of integers is a float on both sides; it is compared to 9 significant digits.
// How NULLs sort is the dialect's own affair: sort keys holding a NULL are not compared with
// SQLite's (our two runs must still agree on them), and TOP is used only where no NULL can
// come first.
//
// TABULA_SQL_DIFF_QUERIES (default 2000) and TABULA_SQL_DIFF_SEED choose a longer or another
// run. To minimise a disagreement, TABULA_SQL_DIFF_DATASET=n with TABULA_SQL_DIFF_SQL=text (and
// TABULA_SQL_DIFF_SQLITE=text when SQLite's text differs) runs one statement on data set n of
// the seed and prints all three results; TABULA_SQL_DIFF_DUMP=1 prints each data set's
// statements.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/data_file_format.h"
#include "engine/sql/filter.h"
#include "engine/sql/sql_statement.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace tabula {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultQueries = 2000;
constexpr int kQueriesPerDataSet = 100;
// A query whose SQLite result is larger is skipped (it only costs time).
constexpr std::size_t kMaxRows = 3000;
// Disagreements printed in full before the run stops.
constexpr int kMaxReported = 5;

// ---------------------------------------------------------------------------------------------
// Values and results

struct TValue {
  enum TKind { kNull, kNumber, kText } kind = kNull;
  bool integral = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;

  static TValue Integer(std::int64_t value) {
    TValue v;
    v.kind = kNumber;
    v.integral = true;
    v.integer = value;
    v.real = static_cast<double>(value);
    return v;
  }
  static TValue Real(double value) {
    if (std::nearbyint(value) == value && std::fabs(value) < 9e15) {
      return Integer(static_cast<std::int64_t>(value));
    }
    TValue v;
    v.kind = kNumber;
    v.real = value;
    return v;
  }
  static TValue Text(std::string value) {
    TValue v;
    v.kind = kText;
    v.text = std::move(value);
    return v;
  }
};

bool operator<(const TValue& x, const TValue& y) {
  if (x.kind != y.kind) return x.kind < y.kind;
  if (x.kind == TValue::kNumber) {
    if (x.integral && y.integral) return x.integer < y.integer;
    return x.real < y.real;
  }
  return x.text < y.text;
}
bool operator==(const TValue& x, const TValue& y) { return !(x < y) && !(y < x); }

std::string ValueText(const TValue& value) {
  switch (value.kind) {
    case TValue::kNull:
      return "NULL";
    case TValue::kNumber: {
      if (value.integral) return std::to_string(value.integer);
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "%.17g", value.real);
      return buffer;
    }
    default:
      return "'" + value.text + "'";
  }
}

using TRow = std::vector<TValue>;

// A `?` marker's value: an integer or a text (without quotes).
struct TParam {
  bool text = false;
  std::string value;
};

std::string ParamsText(const std::vector<TParam>& params) {
  if (params.empty()) return std::string();
  std::string out = "\n  parameters:";
  for (const TParam& param : params) {
    out += " " + (param.text ? "'" + param.value + "'" : param.value);
  }
  return out;
}

struct TResult {
  bool failed = false;
  std::string error;
  std::vector<TRow> rows;
};

std::string ResultText(const TResult& result) {
  if (result.failed) return "  error: " + result.error + "\n";
  std::string out = "  " + std::to_string(result.rows.size()) + " rows\n";
  std::size_t shown = 0;
  for (const TRow& row : result.rows) {
    if (++shown > 40) {
      out += "  ...\n";
      break;
    }
    out += "   ";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " | " : " ") + ValueText(row[i]);
    out += "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The two sides

class TSqliteSide {
 public:
  TSqliteSide() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  }
  ~TSqliteSide() { sqlite3_close(db_); }
  TSqliteSide(const TSqliteSide&) = delete;
  TSqliteSide& operator=(const TSqliteSide&) = delete;

  void Execute(const std::string& text) {
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string what = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("SQLite: " + what + " in " + text);
    }
  }

  TResult Query(const std::string& text, const std::vector<TParam>& params) {
    TResult result;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      result.failed = true;
      result.error = sqlite3_errmsg(db_);
      return result;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int number = static_cast<int>(i + 1);
      if (params[i].text) {
        sqlite3_bind_text(statement, number, params[i].value.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(statement, number, std::stoll(params[i].value));
      }
    }
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      TRow row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        switch (sqlite3_column_type(statement, i)) {
          case SQLITE_NULL:
            row.push_back(TValue());
            break;
          case SQLITE_INTEGER:
            row.push_back(TValue::Integer(sqlite3_column_int64(statement, i)));
            break;
          case SQLITE_FLOAT:
            row.push_back(TValue::Real(sqlite3_column_double(statement, i)));
            break;
          default:
            row.push_back(
                TValue::Text(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))));
        }
      }
      result.rows.push_back(std::move(row));
    }
    if (code != SQLITE_DONE) {
      result.failed = true;
      result.error = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(statement);
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

class TEngineSide {
 public:
  explicit TEngineSide(const std::string& directory) {
    fs::create_directories(directory + "/tmp");
    session_.SetPrivateDir(directory + "/tmp");
    database_ = session_.OpenDatabase("", directory);
  }

  void Execute(const std::string& text) {
    TSqlStatement statement(*database_);
    statement.Prepare(text);
    statement.Execute();
  }

  static constexpr std::size_t kAllColumns = ~std::size_t{0};
  // The result's first `columns` columns, leaving out the hidden counters of AVG columns.
  TResult Query(const std::string& text, std::size_t columns,
                const std::vector<TParam>& params = {}) {
    TResult result;
    try {
      TSqlStatement statement(*database_);
      statement.Prepare(text);
      std::vector<TSqlParam> values;
      for (const TParam& param : params) {
        values.push_back(param.text ? TSqlParam::Text(param.value)
                                    : TSqlParam::Integer(std::stoi(param.value)));
      }
      statement.SetParams(std::move(values));
      statement.Execute();
      TDataCursor* cursor = statement.Result();
      if (cursor == nullptr) throw std::runtime_error("no result cursor");
      const std::vector<TFieldDescriptor>& fields = cursor->Descriptors();
      std::vector<std::size_t> shown;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].FieldName.rfind("Sys__Avg__Count", 0) != 0) shown.push_back(i);
      }
      if (columns == kAllColumns) {
        columns = shown.size();
      } else if (shown.size() != columns) {
        throw std::runtime_error("the result has " + std::to_string(shown.size()) +
                                 " columns, not " + std::to_string(columns));
      }
      std::vector<std::uint8_t> image(cursor->RecordSize());
      std::vector<std::uint8_t> value;
      cursor->SetToBegin();
      while (cursor->GetNextRecord(image.data()) == 0) {
        TRow row;
        for (std::size_t k = 0; k < columns; ++k) {
          const TFieldDescriptor& field = fields[shown[k]];
          value.assign(FieldValueSize(field) + 1, 0);
          if (cursor->GetField(static_cast<std::uint16_t>(shown[k] + 1), image.data(),
                               value.data())) {
            row.push_back(TValue());
          } else {
            row.push_back(Convert(field, SqlValueText(field, value.data())));
          }
        }
        result.rows.push_back(std::move(row));
      }
    } catch (const std::exception& error) {
      result.failed = true;
      result.error = error.what();
      result.rows.clear();
    }
    return result;
  }

 private:
  static TValue Convert(const TFieldDescriptor& field, const std::string& text) {
    switch (field.FieldType) {
      case fldSmallInt:
      case fldInteger:
      case fldWord:
      case fldUnsignedInteger:
      case fldLargeInt:
      case fldFloat:
      case fldBCD: {
        char* end = nullptr;
        const long long integer = std::strtoll(text.c_str(), &end, 10);
        if (!text.empty() && *end == '\0') return TValue::Integer(integer);
        return TValue::Real(std::strtod(text.c_str(), nullptr));
      }
      default:
        return TValue::Text(text);
    }
  }

  TDataSession session_;
  TDataDirectory* database_ = nullptr;  // owned by session_
};

// Every optimisation off while it lives; the switches as they were afterwards.
class TPlainExecution {
 public:
  TPlainExecution()
      : index_use_(TFilter::IndexUseEnabled()),
        fast_evaluation_(TFilter::FastEvaluationEnabled()),
        join_optimize_(TSqlStatement::JoinOptimizeEnabled()) {
    TFilter::SetIndexUseEnabled(false);
    TFilter::SetFastEvaluationEnabled(false);
    TSqlStatement::SetJoinOptimizeEnabled(false);
  }
  ~TPlainExecution() {
    TFilter::SetIndexUseEnabled(index_use_);
    TFilter::SetFastEvaluationEnabled(fast_evaluation_);
    TSqlStatement::SetJoinOptimizeEnabled(join_optimize_);
  }
  TPlainExecution(const TPlainExecution&) = delete;
  TPlainExecution& operator=(const TPlainExecution&) = delete;

 private:
  bool index_use_, fast_evaluation_, join_optimize_;
};

// ---------------------------------------------------------------------------------------------
// Data sets

struct TColumnDef {
  const char* name;
  bool text;
};
struct TTableDef {
  const char* name;
  TColumnDef columns[3];
};
// Shared column names (a in T1 and T2, b in T1 and T3) give joins to match and names to tell
// apart.
constexpr TTableDef kTables[] = {
    {"T1", {{"a", false}, {"b", false}, {"c", true}}},
    {"T2", {{"a", false}, {"d", false}, {"e", true}}},
    {"T3", {{"b", false}, {"f", false}, {"g", true}}},
};

// A data set: its domains and each table's statements. Small domains make joins and groups
// hit.
struct TTableData {
  std::string create;                // CREATE TABLE, on both sides
  std::vector<std::string> inserts;  // on both sides
  std::vector<std::string> indexes;  // CREATE INDEX, ours only
};
struct TDataSet {
  int table_count = 2;
  int low = 0, high = 5;       // integers
  std::string alphabet;        // lower-case letters of the strings, none a column name
  int max_length = 2;          // string lengths 1 .. max_length
  bool indexes_first = false;  // indexes made before the rows go in, else built over them
  std::vector<TTableData> tables;
};

std::string RandomText(std::mt19937_64& random, const std::string& alphabet, int max_length) {
  std::string text;
  const int length = 1 + static_cast<int>(random() % max_length);
  for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
  return text;
}

TDataSet MakeDataSet(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  TDataSet data;
  // One data set in eight has a large first table on wide domains, so that indexes span
  // several pages and narrow a scan to a small part of it.
  const bool large = random() % 8 == 0;
  data.table_count = !large && random() % 3 == 0 ? 3 : 2;
  const int spans[] = {2, 4, 7, 12};
  data.low = random() % 4 == 0 ? -3 : 0;
  data.high = data.low + (large ? 150 : spans[random() % 4]);
  data.alphabet = random() % 2 ? "pqr" : "pq";
  const int lengths[] = {1, 2, 3, 8};
  data.max_length = lengths[random() % 4];
  data.indexes_first = random() % 2 == 0;
  // Three tables of 60 rows on small domains join into too many rows: fewer rows then.
  const int max_rows = data.table_count == 3 ? 30 : 60;
  const char* index_forms[] = {"CREATE INDEX %s ON %s (%s)", "CREATE DESC INDEX %s ON %s (%s)",
                               "CREATE NOCASE INDEX %s ON %s (%s)"};
  const auto number = [&] {
    return std::to_string(data.low + static_cast<int>(random() % (data.high - data.low + 1)));
  };
  for (int t = 0; t < data.table_count; ++t) {
    const TTableDef& def = kTables[t];
    TTableData table;
    table.create = std::string("CREATE TABLE ") + def.name + " (" + def.columns[0].name +
                   " INTEGER, " + def.columns[1].name + " INTEGER, " + def.columns[2].name +
                   " VARCHAR(8))";
    int rows = random() % 12 == 0 ? 0 : static_cast<int>(random() % (max_rows + 1));
    if (large && t == 0) rows = 300 + static_cast<int>(random() % 500);
    for (int r = 0; r < rows; ++r) {
      const std::string a = number();
      const std::string b = number();
      table.inserts.push_back(std::string("INSERT INTO ") + def.name + " VALUES (" + a + ", " + b +
                              ", '" + RandomText(random, data.alphabet, data.max_length) + "')");
    }
    // Indexes: none, or some of the columns singly (in either direction, a string also
    // ignoring case) and the two numbers as a pair.
    for (const TColumnDef& column : def.columns) {
      if (random() % 3 != 0) continue;
      char text[160];
      const std::string name = std::string("ix_") + def.name + "_" + column.name;
      const char* form = index_forms[random() % (column.text ? 3 : 2)];
      std::snprintf(text, sizeof text, form, name.c_str(), def.name, column.name);
      table.indexes.push_back(text);
    }
    if (random() % 4 == 0) {
      table.indexes.push_back(std::string("CREATE INDEX ix_") + def.name + "_pair ON " + def.name +
                              " (" + def.columns[0].name + ", " + def.columns[1].name + ")");
    }
    data.tables.push_back(std::move(table));
  }
  return data;
}

// ---------------------------------------------------------------------------------------------
// Queries

// A text in both dialects.
struct TSql {
  std::string ours, lite;
  TSql() = default;
  TSql(const char* text) : ours(text), lite(text) {}         // NOLINT: the same in both
  TSql(const std::string& text) : ours(text), lite(text) {}  // NOLINT
  TSql(std::string our_text, std::string sqlite_text)
      : ours(std::move(our_text)), lite(std::move(sqlite_text)) {}
  bool empty() const { return ours.empty(); }
};
TSql operator+(TSql x, const TSql& y) {
  x.ours += y.ours;
  x.lite += y.lite;
  return x;
}

struct TColumn {
  std::string table;  // the qualifier written, empty when unqualified
  std::string name;
  bool text = false;
  bool nullable = false;  // the inner side of an outer join
  std::string Ref() const { return table.empty() ? name : table + "." + name; }
};
using TScope = std::vector<TColumn>;

struct TSource {
  TSql from;
  TSql join_condition;    // of a comma join: goes into WHERE
  TScope columns;         // every column, in the order of SELECT *
  TScope Solid() const {  // the columns that are never NULL
    TScope solid;
    for (const TColumn& column : columns) {
      if (!column.nullable) solid.push_back(column);
    }
    return solid;
  }
};

// One result column.
struct TItem {
  TSql sql;
  bool text = false;
  bool nullable = false;
  bool aggregate = false;
  bool count = false;   // COUNT(...)
  bool approx = false;  // AVG
  bool plain = false;   // a plain column: ORDER BY and GROUP BY may name it
  TColumn column;       // when plain
  std::string alias;
};

struct TOrderKey {
  std::size_t column;
  bool descending;
};

// How ORDER BY may name result columns besides their numbers.
enum class TOrderNames { kNumbers, kAliases, kAliasesAndColumns };

// Where a generated text holds a parameter, the value stands between these two characters, led
// by 'i' or 't' for its type; TakeParams turns each into `?`.
constexpr char kParamOpen = '\x01';
constexpr char kParamClose = '\x02';

std::string TakeParams(const std::string& text, std::vector<TParam>* params) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != kParamOpen) {
      out += text[i];
      continue;
    }
    const std::size_t close = text.find(kParamClose, i);
    params->push_back(TParam{text[i + 1] == 't', text.substr(i + 2, close - i - 2)});
    out += '?';
    i = close;
  }
  return out;
}

struct TQuery {
  TSql text;
  std::vector<TParam> params;
  std::size_t columns = 0;
  std::vector<TOrderKey> order;
  bool order_no_case = false;   // texts ordered ignoring case
  bool aggregate_only = false;  // without GROUP BY: COUNT's NULL and 0 agree on no rows
  bool nullable = false;        // a column may hold NULL
  std::vector<bool> count_column;
  std::vector<bool> approx_column;
};

class TQueryGenerator {
 public:
  TQueryGenerator(std::uint64_t seed, const TDataSet& data) : random_(seed), data_(data) {}

  TQuery Next() {
    alias_counter_ = 0;
    const int kind = Pick(100);
    TQuery query;
    if (kind < 40) {
      query = SimpleQuery();
    } else if (kind < 70) {
      query = GroupedQuery();
    } else if (kind < 82) {
      query = AggregateQuery();
    } else {
      query = UnionQuery();
    }
    std::vector<TParam> sqlite_params;
    query.text.ours = TakeParams(query.text.ours, &query.params);
    query.text.lite = TakeParams(query.text.lite, &sqlite_params);
    return query;
  }

 private:
  int Pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }
  template <typename T>
  const T& OneOf(const std::vector<T>& list) {
    return list[Pick(static_cast<int>(list.size()))];
  }

  std::string IntLiteral() {
    return std::to_string(data_.low - 1 + Pick(data_.high - data_.low + 3));
  }
  // Sometimes longer than the columns' 8 characters.
  std::string TextLiteral() {
    std::string text =
        RandomText(random_, data_.alphabet, Chance(5) ? 10 : std::min(data_.max_length + 1, 9));
    if (Chance(10)) std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return "'" + text + "'";
  }

  // A literal of a comparison, BETWEEN or IN list: sometimes a parameter.
  TSql Operand(bool text) {
    if (text) {
      const std::string literal = TextLiteral();
      if (!Chance(10)) return literal;
      return std::string(1, kParamOpen) + "t" + literal.substr(1, literal.size() - 2) + kParamClose;
    }
    const std::string literal = IntLiteral();
    const int kind = Pick(100);
    if (kind < 8) return literal + ".5";  // a float compared with integers
    if (kind >= 18) return literal;
    return std::string(1, kParamOpen) + "i" + literal + kParamClose;
  }

  // A LIKE pattern of the alphabet's letters in either case, `%` and `_`.
  std::string LikePattern() {
    const std::string pieces = data_.alphabet + "%%_";
    std::string pattern;
    for (int n = 1 + Pick(4); n > 0; --n) pattern += pieces[Pick(static_cast<int>(pieces.size()))];
    if (Chance(30)) std::transform(pattern.begin(), pattern.end(), pattern.begin(), ::toupper);
    return "'" + pattern + "'";
  }

  static TScope Columns(const TScope& scope, bool text) {
    TScope out;
    for (const TColumn& column : scope) {
      if (column.text == text) out.push_back(column);
    }
    return out;
  }

  // ---- Sources

  // The columns of table `t` under `qualifier`.
  static TScope TableColumns(int t, const std::string& qualifier, bool nullable) {
    TScope scope;
    for (const TColumnDef& def : kTables[t].columns) {
      scope.push_back(TColumn{qualifier, def.name, def.text, nullable});
    }
    return scope;
  }

  // A comparison between a column of `left` and one of `right` of the same kind: mostly an
  // equality.
  TSql JoinEquality(const TScope& left, const TScope& right) {
    const bool text = Chance(20);
    const TColumn l = OneOf(Columns(left, text));
    const TColumn r = OneOf(Columns(right, text));
    const char* ops[] = {" <> ", " < ", " <= ", " > ", " >= "};
    const char* op = Chance(85) ? " = " : ops[Pick(5)];
    return Chance(50) ? TSql(l.Ref() + op + r.Ref()) : TSql(r.Ref() + op + l.Ref());
  }

  // An ON condition: the equality, sometimes with a condition on one of the two tables (under
  // an outer join mostly the inner one, which narrows the matches; one on the outer table
  // decides matches only and keeps every outer row).
  TSql OnCondition(const TScope& left, const TScope& right, bool outer) {
    TSql on = JoinEquality(left, right);
    if (Chance(20)) {
      const bool inner_side = outer ? Chance(80) : Chance(50);
      on = on + " AND " + Condition(inner_side ? right : left, 0);
    }
    return on;
  }

  static TScope Nullable(TScope scope) {
    for (TColumn& column : scope) column.nullable = true;
    return scope;
  }

  TSource MakeSource(bool allow_three = true) {
    TSource source;
    const int tables = data_.table_count;
    const int kind = Pick(100);
    if (kind < 35) {  // one table
      const int t = Pick(tables);
      std::string qualifier = kTables[t].name;
      source.from = qualifier;
      if (Chance(30)) {
        qualifier = "x";
        source.from = source.from + " x";
      }
      source.columns = TableColumns(t, Chance(40) ? "" : qualifier, false);
      return source;
    }
    int t1 = Pick(tables), t2 = Pick(tables);
    if (kind < 40) t2 = t1;  // a self join
    if (t1 == t2 && kind >= 40) t2 = (t1 + 1) % tables;
    std::string q1 = kTables[t1].name, q2 = kTables[t2].name;
    TSql from1 = q1, from2 = q2;
    if (t1 == t2 || Chance(20)) {
      q1 = "x";
      q2 = "y";
      from1 = from1 + " x";
      from2 = from2 + (Chance(50) ? " AS y" : " y");
    }
    TScope c1 = TableColumns(t1, q1, false), c2 = TableColumns(t2, q2, false);
    if (kind < 60) {  // inner join
      const char* join = Chance(50) ? " JOIN " : " INNER JOIN ";
      source.from = from1 + join + from2 + " ON " + OnCondition(c1, c2, false);
    } else if (kind < 72) {  // comma join, the condition in WHERE
      source.from = from1 + ", " + from2;
      source.join_condition = JoinEquality(c1, c2);
    } else if (kind < 85) {  // left outer join
      const char* join = Chance(50) ? " LEFT JOIN " : " LEFT OUTER JOIN ";
      source.from = from1 + join + from2 + " ON " + OnCondition(c1, c2, true);
      c2 = Nullable(c2);
    } else if (kind < 90) {  // right outer join: the first table may be NULL
      source.from = from1 + " RIGHT OUTER JOIN " + from2 + " ON " + JoinEquality(c1, c2);
      c1 = Nullable(c1);
    } else if (kind < 93) {  // a cross product, narrowed in WHERE or not
      source.from = from1 + ", " + from2;
      if (Chance(70)) source.join_condition = Condition(c2, 0);
    } else {  // three tables in a chain, the second join inner or left outer
      if (!allow_three || tables < 3 || t1 == t2) return MakeSource(allow_three);
      const int t3 = 3 - t1 - t2;
      const std::string q3 = kTables[t3].name;
      TScope c3 = TableColumns(t3, q3, false);
      TScope c12 = c1;
      c12.insert(c12.end(), c2.begin(), c2.end());
      const bool outer = Chance(30);
      const bool comma = !outer && Chance(50);
      const TSql first = JoinEquality(c1, c2);
      const TSql second = JoinEquality(Chance(50) ? c1 : c2, c3);
      if (comma) {
        source.from = from1 + ", " + from2 + ", " + q3;
        source.join_condition = first + " AND " + second;
      } else {
        source.from = from1 + " JOIN " + from2 + " ON " + first +
                      (outer ? " LEFT OUTER JOIN " : " JOIN ") + q3 + " ON " + second;
      }
      if (outer) c3 = Nullable(c3);
      source.columns = c12;
      source.columns.insert(source.columns.end(), c3.begin(), c3.end());
      return source;
    }
    source.columns = c1;
    source.columns.insert(source.columns.end(), c2.begin(), c2.end());
    return source;
  }

  // ---- Expressions over `scope` (columns that are never NULL)

  TSql IntExpr(const TScope& scope, int depth) {
    const TScope columns = Columns(scope, false);
    const int kind = Pick(100);
    if (kind < 45 || depth <= 0) {
      return columns.empty() || Chance(20) ? TSql(IntLiteral()) : TSql(OneOf(columns).Ref());
    }
    if (kind < 85) {
      const char* ops[] = {" + ", " - ", " * "};
      const TSql left = IntExpr(scope, depth - 1);
      const char* op = ops[Pick(3)];
      return "(" + left + op + IntExpr(scope, depth - 1) + ")";
    }
    // The dialect takes one sign only: a negative literal is parenthesised.
    if (kind < 90) return "(- (" + IntExpr(scope, 0) + "))";
    if (kind < 95 || Columns(scope, true).empty()) return "ABS(" + IntExpr(scope, depth - 1) + ")";
    return "LENGTH(" + TextExpr(scope, depth - 1) + ")";
  }

  TSql TextExpr(const TScope& scope, int depth) {
    const TScope columns = Columns(scope, true);
    const int kind = Pick(100);
    if (kind < 60 || depth <= 0) {
      return columns.empty() || Chance(15) ? TSql(TextLiteral()) : TSql(OneOf(columns).Ref());
    }
    if (kind < 75) {
      const TSql left = TextExpr(scope, depth - 1);
      return "(" + left + " || " + TextExpr(scope, 0) + ")";
    }
    if (kind < 85) {
      const char* function = Chance(50) ? "UPPER(" : "LOWER(";
      return function + TextExpr(scope, depth - 1) + ")";
    }
    // A SUBSTRING is never empty: from 1 it takes at least one character, from 2 it reads a
    // text of at least three.
    const std::string length = std::to_string(1 + Pick(3));
    TSql operand = TextExpr(scope, depth - 1);
    std::string start = "1";
    if (Chance(50)) {
      start = "2";
      operand = "(" + operand + " || 'ab')";
    }
    return TSql("SUBSTRING(" + operand.ours + " FROM " + start + " FOR " + length + ")",
                "SUBSTR(" + operand.lite + ", " + start + ", " + length + ")");
  }

  TSql Comparison(const TScope& scope) {
    const char* ops[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    const char* op = ops[Pick(6)];
    const bool text = !Columns(scope, true).empty() && Chance(30);
    TSql left = text ? TextExpr(scope, 1) : IntExpr(scope, 1);
    TSql right;
    if (Chance(60)) {
      right = Operand(text);
    } else {
      right = text ? TextExpr(scope, 1) : IntExpr(scope, 1);
    }
    if (Chance(20)) std::swap(left, right);
    return left + op + right;
  }

  TSql Predicate(const TScope& scope) {
    const bool text = !Columns(scope, true).empty() && Chance(30);
    const TSql tested =
        text ? TextExpr(scope, Chance(70) ? 0 : 1) : IntExpr(scope, Chance(70) ? 0 : 1);
    const char* negation = Chance(25) ? " NOT" : "";
    const int kind = Pick(100);
    if (kind < 5) return tested + " IS" + negation + " NULL";
    if (kind < 15 && sub_selects_allowed_)
      return tested + negation + " IN (" + SubSelect(text) + ")";
    if (kind < 30 && text) return tested + negation + " LIKE " + LikePattern();
    if (kind < 60) {
      std::string low = text ? TextLiteral() : IntLiteral();
      std::string high = text ? TextLiteral() : IntLiteral();
      // Mostly a range that is not empty.
      const bool reversed = text ? high < low : std::stoi(high) < std::stoi(low);
      if (reversed && Chance(80)) std::swap(low, high);
      const auto bound = [&](const std::string& literal) {
        if (!Chance(10)) return literal;
        return text ? std::string(1, kParamOpen) + "t" + literal.substr(1, literal.size() - 2) +
                          kParamClose
                    : std::string(1, kParamOpen) + "i" + literal + kParamClose;
      };
      const std::string low_operand = bound(low);
      return tested + negation + " BETWEEN " + low_operand + " AND " + bound(high);
    }
    TSql list = Operand(text);
    for (int n = Pick(4); n > 0; --n) list = list + ", " + Operand(text);
    return tested + negation + " IN (" + list + ")";
  }

  // SELECT of one column of one table, for IN (SELECT ...); its WHERE has no sub-select.
  TSql SubSelect(bool text) {
    const int t = Pick(data_.table_count);
    const bool alias = Chance(50);
    const std::string qualifier = alias ? "s" : kTables[t].name;
    const TScope scope = TableColumns(t, qualifier, false);
    const char* distinct = Chance(20) ? "DISTINCT " : "";
    const TSql column =
        text ? (Chance(70) ? TSql(OneOf(Columns(scope, true)).Ref()) : TextExpr(scope, 1))
             : (Chance(70) ? TSql(OneOf(Columns(scope, false)).Ref()) : IntExpr(scope, 1));
    TSql select =
        TSql("SELECT ") + distinct + column + " FROM " + kTables[t].name + (alias ? " s" : "");
    if (Chance(60)) {
      sub_selects_allowed_ = false;
      select = select + " WHERE " + Condition(scope, 1);
      sub_selects_allowed_ = true;
    }
    return select;
  }

  TSql Condition(const TScope& scope, int depth) {
    const int kind = Pick(100);
    if (kind < 45 || depth <= 0) return Chance(75) ? Comparison(scope) : Predicate(scope);
    if (kind >= 90) return "NOT (" + Condition(scope, depth - 1) + ")";
    const TSql left = Condition(scope, depth - 1);
    return "(" + left + (kind < 70 ? " AND " : " OR ") + Condition(scope, depth - 1) + ")";
  }

  // A condition over columns an outer join may leave NULL, in the forms where a NULL makes it
  // false in our dialect and unknown in SQLite (both drop the row): IS [NOT] NULL, =, <, <=, >
  // and >= on numbers, = , > and >= on texts, BETWEEN, IN and LIKE, under AND and OR.
  TSql NullableCondition(const TScope& scope, int depth) {
    if (depth > 0 && Chance(40)) {
      const TSql left = NullableCondition(scope, depth - 1);
      const char* op = Chance(50) ? " AND " : " OR ";
      return "(" + left + op + NullableCondition(scope, depth - 1) + ")";
    }
    const TColumn column = OneOf(scope);
    const int kind = Pick(100);
    if (kind < 25) return column.Ref() + (Chance(50) ? " IS NULL" : " IS NOT NULL");
    if (kind < 40) {
      std::string list = column.text ? TextLiteral() : IntLiteral();
      for (int n = Pick(3); n > 0; --n) list += ", " + (column.text ? TextLiteral() : IntLiteral());
      return column.Ref() + " IN (" + list + ")";
    }
    if (column.text) {
      if (kind < 55) return column.Ref() + " LIKE " + LikePattern();
      const char* ops[] = {" = ", " > ", " >= "};
      return column.Ref() + ops[Pick(3)] + TextLiteral();
    }
    if (kind < 55) {
      const std::string low = IntLiteral();
      return column.Ref() + " BETWEEN " + low + " AND " + IntLiteral();
    }
    const char* ops[] = {" = ", " < ", " <= ", " > ", " >= "};
    const char* op = ops[Pick(5)];
    return column.Ref() + op + IntLiteral();
  }

  // WHERE with the comma join's condition, or nothing.
  TSql Where(const TSource& source, int percent) {
    TSql condition;
    sub_selects_allowed_ = true;
    if (Chance(percent)) condition = Condition(source.Solid(), 2);
    sub_selects_allowed_ = false;
    TScope nullable;
    for (const TColumn& column : source.columns) {
      if (column.nullable) nullable.push_back(column);
    }
    if (!nullable.empty() && Chance(40)) {
      const TSql outer = NullableCondition(nullable, 1);
      condition = condition.empty() ? outer : condition + " AND " + outer;
    }
    if (!source.join_condition.empty()) {
      condition =
          condition.empty() ? source.join_condition : source.join_condition + " AND " + condition;
    }
    return condition.empty() ? TSql() : " WHERE " + condition;
  }

  // ---- Result columns

  TItem PlainItem(const TColumn& column) {
    TItem item;
    item.sql = column.Ref();
    item.text = column.text;
    item.nullable = column.nullable;
    item.plain = true;
    item.column = column;
    return item;
  }

  // A column or an expression over the solid columns.
  TItem ValueItem(const TSource& source) {
    if (Chance(55)) return PlainItem(OneOf(source.columns));
    TItem item;
    const TScope solid = source.Solid();
    item.text = Chance(30);
    item.sql = item.text ? TextExpr(solid, 2) : IntExpr(solid, 2);
    return item;
  }

  TItem AggregateItem(const TSource& source) {
    TItem item;
    item.aggregate = true;
    const int kind = Pick(100);
    // The argument: a plain column (which may be NULL under an outer join, except for AVG,
    // which gives 0 for a group of NULLs) or an expression over solid columns.
    const auto argument = [&](bool text, bool solid = false) {
      TScope columns = Columns(solid ? source.Solid() : source.columns, text);
      if (Chance(60)) {
        const TColumn column = OneOf(columns);
        item.nullable = item.nullable || column.nullable;
        return TSql(column.Ref());
      }
      return text ? TextExpr(source.Solid(), 1) : IntExpr(source.Solid(), 1);
    };
    if (kind < 25) {
      item.sql = "COUNT(*)";
      item.count = true;
    } else if (kind < 40) {
      item.sql = "COUNT(" + argument(Chance(30)) + ")";
      item.count = true;
    } else if (kind < 60) {
      item.sql = "SUM(" + argument(false) + ")";
    } else if (kind < 90) {
      item.text = Chance(35);
      const char* function = Chance(50) ? "MIN(" : "MAX(";
      item.sql = function + argument(item.text) + ")";
    } else {
      item.sql = "AVG(" + argument(false, true) + ")";
      item.approx = true;
    }
    // COUNT is never NULL in a group; SUM, MIN, MAX and AVG of a NULL-able column may be.
    if (item.count) item.nullable = false;
    return item;
  }

  void MaybeAlias(TItem* item) {
    if (Chance(25)) item->alias = "r" + std::to_string(++alias_counter_);
  }

  static TSql SelectList(const std::vector<TItem>& items) {
    TSql list;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) list = list + ", ";
      list = list + items[i].sql;
      if (!items[i].alias.empty()) list = list + " AS " + items[i].alias;
    }
    return list;
  }

  // ORDER BY over some of the result columns (all of them half the time), or nothing.
  // ORDER BY over some of the result columns (all of them half the time), sometimes ignoring
  // case (our NOCASE after the list, SQLite's COLLATE NOCASE on each term), or nothing. Not
  // under UNION: SQLite 3.40 then merges the parts by that collation and loses rows.
  TSql OrderBy(const std::vector<TItem>& items, TQuery* query, TOrderNames names,
               bool no_case_allowed = true) {
    if (!Chance(55)) return TSql();
    const std::size_t columns = items.size();
    std::vector<std::size_t> positions(columns);
    for (std::size_t i = 0; i < columns; ++i) positions[i] = i;
    std::shuffle(positions.begin(), positions.end(), random_);
    if (Chance(50)) positions.resize(1 + Pick(static_cast<int>(columns)));
    query->order_no_case = Chance(15) && no_case_allowed;
    const std::string collate = query->order_no_case ? " COLLATE NOCASE" : "";
    TSql text = " ORDER BY ";
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const std::size_t p = positions[k];
      if (k) text = text + ", ";
      const TItem& item = items[p];
      if (names != TOrderNames::kNumbers && !item.alias.empty() && Chance(50)) {
        text = text + item.alias;
      } else if (names == TOrderNames::kAliasesAndColumns && item.alias.empty() && item.plain &&
                 !item.column.table.empty() && Chance(40)) {
        text = text + item.column.Ref();
      } else {
        text = text + std::to_string(p + 1);
      }
      text = text + TSql("", collate);
      const bool descending = Chance(35);
      if (descending) text = text + " DESC";
      query->order.push_back(TOrderKey{p, descending});
    }
    if (query->order_no_case) text = text + TSql(" NOCASE", "");
    // The first rows of an order over every column are the same rows on both sides, unless
    // NULLs (sorted as each side sorts them) or texts equal but for case take part.
    if (positions.size() == columns && !query->nullable && !query->order_no_case && Chance(25)) {
      const std::string rows = std::to_string(1 + Pick(8));
      text = text + TSql(" TOP " + rows, " LIMIT " + rows);
    }
    return text;
  }

  static void Describe(const std::vector<TItem>& items, TQuery* query) {
    query->columns = items.size();
    for (const TItem& item : items) {
      query->count_column.push_back(item.count);
      query->approx_column.push_back(item.approx);
      query->nullable = query->nullable || item.nullable;
    }
  }

  // ---- Query kinds

  TQuery SimpleQuery() {
    TQuery query;
    const TSource source = MakeSource();
    std::vector<TItem> items;
    TSql list;
    if (Chance(8)) {
      // *, or t.* for one table t.
      const std::string table = Chance(40) ? OneOf(source.columns).table : "";
      list = table.empty() ? "*" : table + ".*";
      for (const TColumn& column : source.columns) {
        if (table.empty() || column.table == table) items.push_back(PlainItem(column));
      }
    } else {
      for (int n = 1 + Pick(4); n > 0; --n) {
        items.push_back(ValueItem(source));
        MaybeAlias(&items.back());
      }
      list = SelectList(items);
    }
    Describe(items, &query);
    const char* distinct = Chance(25) ? "DISTINCT " : "";
    query.text = TSql("SELECT ") + distinct + list + " FROM " + source.from + Where(source, 70);
    query.text = query.text + OrderBy(items, &query,
                                      list.ours.find('*') == std::string::npos
                                          ? TOrderNames::kAliasesAndColumns
                                          : TOrderNames::kNumbers);
    return query;
  }

  TQuery GroupedQuery() {
    TQuery query;
    const TSource source = MakeSource();
    std::vector<TItem> items;
    const int groups = 1 + Pick(2);
    for (int n = 0; n < groups; ++n) {
      items.push_back(ValueItem(source));
      MaybeAlias(&items.back());
    }
    for (int n = 1 + Pick(3); n > 0; --n) {
      items.push_back(AggregateItem(source));
      MaybeAlias(&items.back());
    }
    std::shuffle(items.begin(), items.end(), random_);
    TSql group_by = " GROUP BY ";
    bool first = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].aggregate) continue;
      if (!first) group_by = group_by + ", ";
      first = false;
      if (items[i].plain && items[i].alias.empty() && Chance(40)) {
        group_by = group_by + items[i].column.Ref();
      } else {
        group_by = group_by + std::to_string(i + 1);
      }
    }
    // HAVING over aggregates of the select list.
    std::vector<const TItem*> having_items;
    for (const TItem& item : items) {
      if (item.aggregate) having_items.push_back(&item);
    }
    TSql having;
    if (!having_items.empty() && Chance(40)) {
      having = " HAVING " + HavingCondition(having_items, 1);
    }
    Describe(items, &query);
    const char* distinct = Chance(10) ? "DISTINCT " : "";  // dropped under GROUP BY
    const TSql where = Where(source, 50);
    query.text = TSql("SELECT ") + distinct + SelectList(items) + " FROM " + source.from + where +
                 group_by + having;
    query.text = query.text + OrderBy(items, &query, TOrderNames::kAliasesAndColumns);
    return query;
  }

  TSql HavingCondition(const std::vector<const TItem*>& items, int depth) {
    if (depth > 0 && Chance(30)) {
      const TSql left = HavingCondition(items, depth - 1);
      const char* op = Chance(50) ? " AND " : " OR ";
      return "(" + left + op + HavingCondition(items, depth - 1) + ")";
    }
    const TItem* item = items[Pick(static_cast<int>(items.size()))];
    const std::string literal = item->text    ? TextLiteral()
                                : item->count ? std::to_string(Pick(6))
                                              : IntLiteral();
    // An aggregate that may be NULL only where a NULL is false on our side and unknown in
    // SQLite: not <>, and for texts not < or <= (a NULL text compares as '').
    const char* ops[] = {" = ", " > ", " >= ", " < ", " <= ", " <> "};
    const int choices = !item->nullable ? 6 : item->text ? 3 : 5;
    const char* op = ops[Pick(choices)];
    return item->sql + op + literal;
  }

  TQuery AggregateQuery() {
    TQuery query;
    query.aggregate_only = true;
    const TSource source = MakeSource();
    std::vector<TItem> items;
    for (int n = 1 + Pick(3); n > 0; --n) {
      items.push_back(AggregateItem(source));
      MaybeAlias(&items.back());
    }
    Describe(items, &query);
    query.text = "SELECT " + SelectList(items) + " FROM " + source.from + Where(source, 70);
    return query;
  }

  // Two or three SELECTs of the same column types joined by UNION and UNION ALL; a part may
  // be grouped, with COUNT, MIN and MAX (integers or texts, as the plain columns) and at least
  // one group column (an aggregate-only part over no rows differs in COUNT).
  TQuery UnionQuery() {
    TQuery query;
    std::vector<bool> kinds(1 + Pick(3));  // text or integer, per column
    for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = Chance(35);
    const int parts = 2 + (Chance(25) ? 1 : 0);
    std::vector<TItem> first_items;
    for (int part = 0; part < parts; ++part) {
      const TSource source = MakeSource(false);
      const bool grouped = Chance(25);
      const std::size_t key = static_cast<std::size_t>(Pick(static_cast<int>(kinds.size())));
      std::vector<TItem> items;
      TSql group_by;
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        const bool text = kinds[i];
        const TScope columns = Columns(source.columns, text);
        if (grouped && i != key && Chance(70)) {
          TItem item;
          item.aggregate = true;
          const TColumn column = OneOf(columns);
          const int kind = Pick(text ? 2 : 4);
          if (kind < 2) {
            item.sql = (kind == 0 ? "MIN(" : "MAX(") + column.Ref() + ")";
            item.nullable = column.nullable;
          } else {
            item.sql = kind == 2 ? TSql("COUNT(*)") : TSql("COUNT(" + column.Ref() + ")");
          }
          item.text = text;
          items.push_back(item);
        } else if (Chance(60)) {
          items.push_back(PlainItem(OneOf(columns)));
        } else {
          TItem item;
          item.text = text;
          item.sql = text ? TextExpr(source.Solid(), 1) : IntExpr(source.Solid(), 1);
          items.push_back(item);
        }
        if (part == 0) MaybeAlias(&items.back());
        if (grouped && !items.back().aggregate) {
          group_by = group_by + (group_by.empty() ? " GROUP BY " : ", ") + std::to_string(i + 1);
        }
        query.nullable = query.nullable || items.back().nullable;
      }
      if (part == 0) first_items = items;
      if (part > 0) query.text = query.text + (Chance(50) ? " UNION ALL " : " UNION ");
      const char* distinct = Chance(15) ? "DISTINCT " : "";
      query.text = query.text + "SELECT " + distinct + SelectList(items) + " FROM " + source.from +
                   Where(source, 60) + group_by;
    }
    query.columns = kinds.size();
    query.count_column.assign(kinds.size(), false);
    query.approx_column.assign(kinds.size(), false);
    query.text = query.text + OrderBy(first_items, &query, TOrderNames::kAliases, false);
    return query;
  }

  std::mt19937_64 random_;
  const TDataSet& data_;
  int alias_counter_ = 0;
  bool sub_selects_allowed_ = false;  // in WHERE, outside a sub-select
};

// ---------------------------------------------------------------------------------------------
// Comparison

// Applies the agreed equivalences to a result of `query`.
TResult Normalised(const TQuery& query, TResult result) {
  for (TRow& row : result.rows) {
    for (std::size_t i = 0; i < row.size() && i < query.columns; ++i) {
      if (query.aggregate_only && query.count_column[i] && row[i].kind == TValue::kNull) {
        row[i] = TValue::Integer(0);
      }
      if (query.approx_column[i] && row[i].kind == TValue::kNumber && !row[i].integral) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.9g", row[i].real);
        row[i] = TValue::Real(std::strtod(buffer, nullptr));
      }
    }
  }
  return result;
}

bool KeyHasNull(const TQuery& query, const TResult& result) {
  for (const TRow& row : result.rows) {
    for (const TOrderKey& key : query.order) {
      if (row[key.column].kind == TValue::kNull) return true;
    }
  }
  return false;
}

// Empty when `x` and `y` agree; else what differs. `nulls_sort` compares sort keys that hold a
// NULL too (our two runs, not ours against SQLite).
std::string Difference(const TQuery& query, const TResult& x, const TResult& y, bool nulls_sort) {
  if (x.failed || y.failed) {
    if (x.failed && y.failed && x.error == y.error) return std::string();
    return "an error on one side";
  }
  for (const TResult* result : {&x, &y}) {
    for (const TRow& row : result->rows) {
      if (row.size() != query.columns) return "a row of the wrong width";
    }
  }
  std::vector<TRow> xs = x.rows, ys = y.rows;
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  if (xs != ys) return "different rows";
  if (query.order.empty()) return std::string();
  if (!nulls_sort && (KeyHasNull(query, x) || KeyHasNull(query, y))) return std::string();
  const auto key_value = [&query](TValue value) {
    if (query.order_no_case && value.kind == TValue::kText) {
      std::transform(value.text.begin(), value.text.end(), value.text.begin(), ::toupper);
    }
    return value;
  };
  for (std::size_t r = 0; r < x.rows.size(); ++r) {
    for (const TOrderKey& key : query.order) {
      if (!(key_value(x.rows[r][key.column]) == key_value(y.rows[r][key.column]))) {
        return "a different order (row " + std::to_string(r + 1) + ")";
      }
    }
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// The run

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

class SqlDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabula_sqldiff_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The data set `number` of `seed` on both sides.
  struct TSides {
    std::unique_ptr<TSqliteSide> sqlite;
    std::unique_ptr<TEngineSide> engine;
    TDataSet data;
  };
  TSides Load(std::uint64_t seed, int number) {
    TSides sides;
    sides.data = MakeDataSet(seed * 1000003 + static_cast<std::uint64_t>(number));
    const std::string directory = (root_ / ("set" + std::to_string(number))).string();
    fs::create_directories(directory);
    sides.sqlite = std::make_unique<TSqliteSide>();
    sides.engine = std::make_unique<TEngineSide>(directory);
    const bool dump = EnvNumber("TABULA_SQL_DIFF_DUMP", 0) != 0;
    if (dump) std::printf("-- data set %d of seed %llu\n", number, (unsigned long long)seed);
    const auto ours = [&](const std::string& text) {
      if (dump) std::printf("%s;\n", text.c_str());
      sides.engine->Execute(text);
    };
    for (const TTableData& table : sides.data.tables) {
      sides.sqlite->Execute(table.create);
      ours(table.create);
      if (sides.data.indexes_first) {
        for (const std::string& index : table.indexes) ours(index);
      }
      for (const std::string& insert : table.inserts) {
        sides.sqlite->Execute(insert);
        ours(insert);
      }
      if (!sides.data.indexes_first) {
        for (const std::string& index : table.indexes) ours(index);
      }
    }
    return sides;
  }

  fs::path root_;
};

TEST_F(SqlDifferentialTest, AgreesWithSqliteAndWithoutOptimisation) {
  const bool long_run = std::getenv("TABULA_SQL_DIFF_QUERIES") != nullptr;
  const int queries = static_cast<int>(EnvNumber("TABULA_SQL_DIFF_QUERIES", kDefaultQueries));
  const std::uint64_t seed =
      EnvNumber("TABULA_SQL_DIFF_SEED", long_run ? std::random_device()() : 1);
  std::printf("TABULA_SQL_DIFF_SEED=%llu, %d queries\n", (unsigned long long)seed, queries);

  // One statement on one data set, for minimising.
  if (const char* single = std::getenv("TABULA_SQL_DIFF_SQL")) {
    const int number = static_cast<int>(EnvNumber("TABULA_SQL_DIFF_DATASET", 0));
    TSides sides = Load(seed, number);
    const char* lite = std::getenv("TABULA_SQL_DIFF_SQLITE");
    const TResult expected = sides.sqlite->Query(lite ? lite : single, {});
    const std::size_t columns =
        expected.rows.empty() ? TEngineSide::kAllColumns : expected.rows[0].size();
    const TResult optimised = sides.engine->Query(single, columns);
    TResult plain;
    {
      TPlainExecution off;
      plain = sides.engine->Query(single, columns);
    }
    std::printf("SQLite:\n%soptimised:\n%splain:\n%s", ResultText(expected).c_str(),
                ResultText(optimised).c_str(), ResultText(plain).c_str());
    return;
  }

  int run = 0, skipped = 0, reported = 0;
  for (int number = 0; run < queries && reported < kMaxReported; ++number) {
    TSides sides = Load(seed, number);
    TQueryGenerator generator(seed * 7919 + static_cast<std::uint64_t>(number), sides.data);
    for (int q = 0; q < kQueriesPerDataSet && run < queries && reported < kMaxReported; ++q) {
      const TQuery query = generator.Next();
      const TResult expected =
          Normalised(query, sides.sqlite->Query(query.text.lite, query.params));
      if (expected.failed) {
        ADD_FAILURE() << "SQLite refuses a generated query (seed " << seed << ", data set "
                      << number << "): " << query.text.lite << "\n  " << expected.error;
        ++reported;
        continue;
      }
      if (expected.rows.size() > kMaxRows) {
        ++skipped;
        continue;
      }
      ++run;
      const TResult optimised =
          Normalised(query, sides.engine->Query(query.text.ours, query.columns, query.params));
      TResult plain;
      {
        TPlainExecution off;
        plain =
            Normalised(query, sides.engine->Query(query.text.ours, query.columns, query.params));
      }
      std::string what = Difference(query, optimised, expected, false);
      std::string against = "SQLite";
      if (what.empty()) {
        what = Difference(query, optimised, plain, true);
        against = "plain";
      }
      if (what.empty()) continue;
      ++reported;
      ADD_FAILURE() << "Disagreement with " << against << ": " << what << "\n  seed " << seed
                    << ", data set " << number << ", query " << q
                    << " (replay: TABULA_SQL_DIFF_SEED=" << seed
                    << " TABULA_SQL_DIFF_DATASET=" << number << " TABULA_SQL_DIFF_SQL=..."
                    << (query.params.empty() ? "" : " with the parameters written in") << ")\n"
                    << "  ours:   " << query.text.ours << "\n  SQLite: " << query.text.lite
                    << ParamsText(query.params) << "\nSQLite:\n"
                    << ResultText(expected) << "optimised:\n"
                    << ResultText(optimised) << "plain:\n"
                    << ResultText(plain);
    }
  }
  std::printf("%d queries compared, %d skipped for their size\n", run, skipped);
}

}  // namespace
}  // namespace tabula
