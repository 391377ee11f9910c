// TTabulaQuery: the dataset over the result of an SQL statement.
//
// The query holds the statement's text as lines (SQL). With ParamCheck set, each ":name" of the
// text outside quoted text becomes a "?" marker and a parameter of that name (Params), in order
// of appearance; a new text keeps the values and types of parameters whose names it still has.
// Prepare parses the text once into an engine statement (TSqlStatement) on the query's database;
// Open binds the parameter values, executes the statement and presents a SELECT's result;
// ExecSQL executes without presenting a result (INSERT, UPDATE, DELETE, ...).
//
// States: unprepared (no statement), prepared (a parsed statement, holding the database) and
// open (prepared, and the dataset presents a cursor on the statement's result). Invariants:
//   - Prepared() == (statement_ != nullptr); a prepared query holds its database once.
//   - Active() implies Prepared(), and the statement's Result() is open: the dataset's cursor
//     is a clone of it (the dataset owns its cursor; the statement keeps its own result, which a
//     canned result's temporary table needs while any cursor reads it).
// Close keeps the statement prepared; a new text, DatabaseName or SessionName unprepares, and so
// does a TABULA_SQLPARSE failure of an execution (every other failure keeps it prepared).
//
// Parameter values: a parameter the application did not bind takes, when a DataSource's dataset
// is open, the value of that dataset's field of the same name (the master); an active query is
// opened again whenever its master opens or moves to another record. Text values lose their
// trailing blanks, and a text then empty is NULL; a text longer than 250 characters and every
// BLOB-kind value go to the engine as BLOB values.
//
// Thread-safety: one thread at a time; engine calls run under the session's engine lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/data_link.h"
#include "components/params.h"
#include "components/tabula_dataset.h"
#include "engine/sql/sql_statement.h"

namespace tabula {

// The longest text a parameter passes as a string value; longer texts go as BLOB (memo) values.
constexpr std::size_t kMaxParamTextSize = 250;

// The engine value of `param` for a `?` marker: its dataset type mapped as EngineFieldTypeOf
// maps it, the value in the record encoding of that type. Raises "No value for parameter '%s'"
// for a parameter of unknown type, and "'%s' is not a valid value for field '%s'" for a value
// its type cannot hold.
TSqlParam EngineParamOf(const TParam& param);

class TTabulaQuery : public TTabulaDBDataSet {
 public:
  using TQueryProgressEvent =
      std::function<void(TTabulaQuery& Sender, int PercentDone, bool& AbortQuery)>;

  explicit TTabulaQuery(TComponent* owner = nullptr);
  // Closes and unprepares.
  ~TTabulaQuery() override;

  // ---- Published properties.
  std::string EngineVersion() const { return kEngineVersionText; }
  void SetEngineVersion(const std::string&) {}  // writing is ignored
  // The master whose fields give unbound parameters their values. A source whose dataset is
  // this query (directly or through its masters) raises "Circular data links are not allowed.".
  TDataSource* DataSource() const { return master_link_.DataSource(); }
  void SetDataSource(TDataSource* value);
  bool ParamCheck() const { return param_check_; }
  void SetParamCheck(bool value) { param_check_ = value; }
  // Asks the engine for a live (changeable) result; passed to a prepared statement at once and
  // used from its next execution.
  bool RequestLive() const { return request_live_; }
  void SetRequestLive(bool value);
  // Most rows of a result; -1 for no limit. Passed to a prepared statement at once.
  std::int32_t MaxRowCount() const { return max_row_count_; }
  void SetMaxRowCount(std::int32_t value);
  const std::vector<std::string>& SQL() const { return sql_; }
  // A text that differs from the current one closes and unprepares the query first.
  void SetSQL(const std::vector<std::string>& lines);
  TParams& Params() { return params_; }
  const TParams& Params() const { return params_; }
  // Takes the values of `value`'s parameters for the parameters of the same names.
  void SetParams(const TParams& value) { params_.AssignValues(value); }
  // Set by the query itself when the engine returns a read-only result. REQUIRES: closed.
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  TQueryProgressEvent OnQueryProgress;

  // ---- Statement.
  // The text the engine parses: the lines joined with line breaks, ":name" markers replaced by
  // "?" when ParamCheck was set as the text was assigned.
  const std::string& Text() const { return text_; }
  // Parses the text on the database (nothing when prepared). Raises "Cannot perform this
  // operation on an open dataset" when open, "No SQL statement available" for a text shorter
  // than two characters, and the engine's error when the text does not parse (the query then
  // stays unprepared).
  void Prepare();
  // Drops the statement (closing the query first) and gives back the database.
  void UnPrepare();
  bool Prepared() const { return statement_ != nullptr; }
  void SetPrepared(bool value);
  // The prepared statement (owned by the query), or null.
  TSqlStatement* Statement() const { return statement_.get(); }
  // Raises "Parameter '%s' not found".
  TParam& ParamByName(const std::string& name) const { return params_.ParamByName(name); }
  // Prepares when needed, binds the parameters and executes the statement without presenting
  // a result. REQUIRES: closed.
  void ExecSQL();
  // The rows the last execution inserted, changed or deleted; -1 before any execution.
  std::int64_t RowsAffected() const { return rows_affected_; }

  bool CanModify() const override { return TTabulaDBDataSet::CanModify() && !read_only_; }
  TDataSource* MasterDataSource() const override { return master_link_.DataSource(); }

  // TDatabaseClient: the database closes; the statement on it goes first.
  void DatabaseClosing(TTabulaDatabase& database) override;

 protected:
  // Executes the statement (preparing it when needed) and gives the dataset a clone of its
  // result cursor.
  std::unique_ptr<TDataCursor> CreateCursor() override;
  // The result cursor comes set up from the statement.
  void ConfigureCursor(TDataCursor&) override {}
  // Drops the dataset's cursor, then the statement's result.
  void DestroyCursor() override;
  std::string ErrorTableName() const override { return std::string(); }
  // A new DatabaseName or SessionName: the statement belongs to the old database.
  void DefinitionsChanged() override;

 private:
  // Follows the master: reopens an active query when its master opens or moves.
  class TMasterLink : public TDataLink {
   public:
    explicit TMasterLink(TTabulaQuery& query) : query_(query) {}

   protected:
    void ActiveChanged() override { query_.MasterChanged(); }
    void RecordChanged(TField* field) override {
      if (field == nullptr) query_.MasterChanged();
    }

   private:
    TTabulaQuery& query_;
  };

  // Gives every unbound parameter the value of the open master's field of the same name.
  void SetParamsFromMaster();
  // Binds the parameters and executes; a TABULA_SQLPARSE failure unprepares.
  void Execute();
  void MasterChanged();

  bool param_check_ = true;
  bool request_live_ = false;
  std::int32_t max_row_count_ = -1;
  std::vector<std::string> sql_;
  TParams params_;
  bool read_only_ = false;
  std::string text_;
  std::unique_ptr<TSqlStatement> statement_;  // while prepared; holds the database
  std::int64_t rows_affected_ = -1;
  TMasterLink master_link_{*this};
};

}  // namespace tabula
