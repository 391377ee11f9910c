// TSqlStatement: a prepared SQL text on an engine database, and its execution.
//
// A statement is created on a database, prepared with a text (parsed, TQueryStatement), given
// parameter values, and executed any number of times: each execution binds the values to the
// `?` markers in order, runs every statement of the text one after another (the query blocks of
// each: sub-selects first, then the master block, UNION parts merged) and leaves the result of a
// SELECT in Result(). Execution times add up over the statements of the text, and so do the rows
// affected, except that START TRANSACTION remembers the count and ROLLBACK goes back to it.
//
// A SELECT's result is live or canned. A live result is a cursor on the one source table with
// the WHERE condition as its filter (possible only when RequestLive was set and the select has
// no DISTINCT, grouping, aggregates, TOP, joins, INTO or expression columns, and any ORDER BY is
// served by an index of the table). Every other result is canned: a table filled row by row,
// in memory and owned by the statement when the text names no INTO table, or the table INTO
// names (INTO MEMORY name: the in-memory database). The columns of a result are named as the
// dialect names them: the alias, the column as written, "Expression", "Max Of Staff_id",
// "Count Of *", with "_1", "_2", ... added to repeated names and cut to 30 characters.
//
// Optimisations never change a result: single-table WHERE conjuncts go to the source cursors as
// filters (see filter.h, whose SetIndexUseEnabled switch turns index use off), join conditions
// are matched to indexes of the inner table (off with NOJOINOPTIMIZE or SetJoinOptimizeEnabled),
// COUNT(*) of one table reads its record count, MIN and MAX of an indexed column read the end
// of the index.
//
// Errors: every query error raises TABULA_SQLPARSE with the dialect's message; a parse error
// leaves the statement unprepared. Storage errors keep their own codes. INSERT, UPDATE and
// DELETE outside a transaction of the database run in a transaction of their own, committed
// every commit interval and at the end and rolled back on an error; an abort through the
// progress callback keeps what a committed interval wrote.
//
// Thread-safety: one statement is used by one thread at a time (the session's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/field_types.h"
#include "engine/storage/data_cursor.h"

namespace tabula {

class TDataDirectory;
class TQueryStatement;
class TSqlExecutor;

// The value of one `?` marker, in the record encoding of its type (field_types.h): a string
// NUL-terminated (Size counts the NUL), a BLOB value as its bytes (a memo without a NUL).
struct TSqlParam {
  std::uint8_t DataType = fldUnknown;
  std::uint8_t SubType = fldstNone;
  std::uint8_t Scale = 0;
  bool Null = true;
  std::vector<std::uint8_t> Value;

  static TSqlParam Text(std::string_view text);  // an empty text is NULL
  static TSqlParam Integer(std::int32_t value);
  static TSqlParam NullValue() { return TSqlParam(); }
};

class TSqlStatement {
 public:
  // Called while rows are produced or changed with the share done (0-100); setting *abort
  // stops the statement.
  using TProgressCallback = std::function<void(int percent, bool* abort)>;

  // `database` (not owned) outlives the statement.
  explicit TSqlStatement(TDataDirectory& database);
  ~TSqlStatement();
  TSqlStatement(const TSqlStatement&) = delete;
  TSqlStatement& operator=(const TSqlStatement&) = delete;

  TDataDirectory& Database() const { return database_; }

  // ---- Options (take effect at the next Execute).
  bool RequestLive = false;
  std::int32_t MaxRowCount = -1;  // most rows of a result; -1 no limit
  TProgressCallback OnProgress;
  // Asked when a source table is encrypted and the session lacks its password.
  TDataCursor::TPasswordCallback PasswordCallback;
  void* PasswordContext = nullptr;

  // Parses the text's first statement (TABULA_SQLPARSE; unprepared after a failure). The
  // text's further statements are parsed as execution reaches them.
  void Prepare(std::string_view text);
  void Unprepare();
  bool Prepared() const;
  const std::string& Text() const { return text_; }
  // The number of `?` markers of the first statement.
  std::size_t ParamCount() const;
  // The values, in the order of the markers; missing ones are NULL.
  void SetParams(std::vector<TSqlParam> params) { params_ = std::move(params); }

  // Runs every statement of the text, dropping the previous result first. After a SELECT (the
  // last statement of the text that is one) Result() holds its cursor, standing before the
  // first row.
  void Execute();
  // The result cursor (owned by the statement; valid until the next Execute, CloseResult or
  // Unprepare), or null.
  TDataCursor* Result() const;
  bool ResultLive() const { return result_live_; }
  // The result may not be changed (canned, or a live result on a read-only table).
  bool ResultReadOnly() const { return result_read_only_; }
  // Drops the result (a temporary result table is removed).
  void CloseResult();

  // The kind (TStatementKind) of the last statement run.
  std::uint8_t StatementKind() const { return statement_kind_; }
  std::int64_t RowsAffected() const { return rows_affected_; }
  double ExecutionTime() const { return execution_time_; }

  // Process-wide switch for tests and comparisons: off, join conditions are never matched to
  // indexes (as with NOJOINOPTIMIZE), nor do COUNT(*), MIN and MAX read counts or index ends.
  static void SetJoinOptimizeEnabled(bool enabled);
  static bool JoinOptimizeEnabled();

 private:
  friend class TSqlExecutor;
  TDataDirectory& database_;  // not owned
  std::string text_;
  std::unique_ptr<TQueryStatement> parsed_;
  std::vector<TSqlParam> params_;
  std::unique_ptr<TSqlExecutor> executor_;  // the running (or last run) statement's blocks
  bool result_live_ = false;
  bool result_read_only_ = true;
  std::uint8_t statement_kind_ = 0;
  std::int64_t rows_affected_ = 0;
  double execution_time_ = 0;
};

// The text of a value as the dialect converts it (booleans True/False, dates yyyy-mm-dd, times
// 14:05, 14:05:30 or 14:05:30.5, timestamps as date, blank, time, floats in the shortest text
// that reads back, BCD as a plain decimal with the scale's digits), for `field`'s type; the
// value as GetField gives it. BLOB fields: memo text as is, other BLOBs as hex.
std::string SqlValueText(const TFieldDescriptor& field, const std::uint8_t* value);

}  // namespace tabula
