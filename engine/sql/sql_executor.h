// The executor behind TSqlStatement (private to engine/sql): runs the query blocks of one parsed
// statement. sql_select.cpp produces the rows of SELECT blocks, sql_modify.cpp runs INSERT,
// UPDATE, DELETE, the table and index statements and the transaction statements.
//
// Rows of a canned result are kept as record images of the result table's layout (TRowSet)
// until they are final (grouped, made distinct, ordered, cut by TOP), and only then written to
// the result table. BLOB values of result rows wait in a side list; their slot holds the list
// position plus one.
//
// Thread-safety: one statement, one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/sql/cursor_columns.h"
#include "engine/sql/data_query.h"
#include "engine/sql/exp_evaluator.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_statement.h"

namespace tabula {

// Raises TABULA_SQLPARSE with `message`.
[[noreturn]] void RaiseSql(const std::string& message);

// A table name with ".DAT" when it has no extension.
std::string DataFileName(const std::string& name);

// One open table of a query block.
struct TSqlSource {
  const TSourceTable* def = nullptr;
  std::string correlation;
  std::size_t index = 0;  // place in the block's list (the join order)
  std::unique_ptr<TDataCursor> cursor;
  std::unique_ptr<TCursorColumns> columns;
  std::vector<std::uint8_t> image;  // the current record
  bool null_row = false;            // an outer join found no record: every column is NULL
  bool null_supplying = false;      // the inner table of an outer join
  // A join matched to an index: the slot whose first field `join_field` is compared with
  // `join_value` (a tree over earlier sources; `join_type` the column node giving the type).
  int join_slot = -1;
  std::uint16_t join_field = 0;
  const TExpToken* join_value = nullptr;
  const TExpToken* join_type = nullptr;
};

// Record images of one layout, in production order.
class TRowSet {
 public:
  void SetLayout(std::vector<TFieldDescriptor> fields);
  const std::vector<TFieldDescriptor>& Fields() const { return fields_; }
  std::size_t RecordSize() const { return record_size_; }
  std::size_t Count() const { return count_; }
  std::uint8_t* Row(std::size_t i) { return data_.data() + i * record_size_; }
  const std::uint8_t* Row(std::size_t i) const { return data_.data() + i * record_size_; }
  // A new zeroed row at the end.
  std::uint8_t* Append();
  void Clear();
  // Keeps the rows in the order of `order` (indexes into the current rows).
  void Reorder(const std::vector<std::size_t>& order);
  void Truncate(std::size_t count);

  // Field `i` (0-based) of `row`: stores a value node (converted to the field's type first by
  // the caller) or reads one.
  void Store(std::uint8_t* row, std::size_t i, const TExpToken& value);
  void Fetch(const std::uint8_t* row, std::size_t i, TExpToken& value) const;
  std::vector<std::string>& Blobs() { return blobs_; }

 private:
  std::vector<TFieldDescriptor> fields_;
  std::size_t record_size_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint8_t> data_;
  std::vector<std::string> blobs_;
};

class TSqlExecutor {
 public:
  explicit TSqlExecutor(TSqlStatement& statement);
  ~TSqlExecutor();

  // Runs the statement `parsed` holds now (its master block and the blocks it needs).
  void RunCurrent(TQueryStatement& parsed);

  TSqlStatement& Statement() const { return statement_; }
  TDataDirectory& Database() const { return statement_.database_; }
  // The database a table name's directory part names (opened in the session), or the
  // statement's; `name` loses the directory part.
  TDataDirectory& DatabaseOf(std::string* name, bool in_memory);
  // The database of the statement's first source table (as DatabaseOf), its name without the
  // directory part, and whether it is an in-memory table (every table of the in-memory
  // database is one).
  TDataDirectory& TargetOf(const TDataQuery& query, std::string* name, bool* memory);

  // An open cursor on a source (its password callback set); TABULA errors of the open.
  std::unique_ptr<TDataCursor> OpenCursor(TDataDirectory& database, const std::string& name,
                                          bool in_memory, bool exclusive = false,
                                          bool natural_order = false);

  // The values of a sub-select's result (its only column), sorted; filled by RunCurrent before
  // the blocks that use it.
  struct TSubSelectValues {
    TExpTokenPtr type;  // a node of the column's type
    std::vector<TExpTokenPtr> values;
    std::uint16_t language_id = 0, sort_id = 0;
  };
  const TSubSelectValues* SubSelect(const TDataQuery* query) const;

  // Progress: the share done of `total` steps; raises EAbort when the callback aborts.
  void BeginProgress(std::int64_t total);
  void Progress(std::int64_t done);

  // Parameters bound to the `?` markers of the current statement.
  void BindParameters(TQueryStatement& parsed);

  // The result of the statement's last SELECT.
  std::unique_ptr<TDataCursor> result;
  bool result_live = false;
  bool result_kept = false;  // the result is the statement's own table, kept for the next run
  std::int64_t rows_affected = 0;

 private:
  void RunSelect(TDataQuery& query);
  void RunSubSelect(TDataQuery& query);
  void RunInsert(TDataQuery& query);
  void RunUpdateOrDelete(TDataQuery& query);
  void RunCreateTable(TDataQuery& query);
  void RunCreateIndex(TDataQuery& query);
  void RunAlterTable(TDataQuery& query);
  void RunDropTable(TDataQuery& query);
  void RunDropIndex(TDataQuery& query);
  void RunTransaction(TDataQuery& query, std::uint8_t kind);

  TSqlStatement& statement_;
  std::string kept_table_;  // the statement's own in-memory result table
  // Its cursor while no result shows it (kept open, so that the table stays as it is).
  std::unique_ptr<TDataCursor> kept_cursor_;
  friend class TSqlStatement;
  std::unordered_map<const TDataQuery*, TSubSelectValues> sub_selects_;
  std::int64_t progress_total_ = 0;
  int progress_last_ = -1;
  int progress_step_ = 5;
};

// ---- SELECT (sql_select.cpp)

// One SELECT block's run: its sources, result columns and rows.
class TSelectRun : public TExpressionOwner {
 public:
  TSelectRun(TSqlExecutor& executor, TDataQuery& query);
  ~TSelectRun() override;

  // Opens the sources and settles the result columns (expansion, types, names, checks).
  void Prepare();
  // Whether the rows can be served live: a filtered cursor on the one source table.
  bool CanBeLive();
  // The live cursor: a new cursor on the source with the WHERE condition as its filter.
  std::unique_ptr<TDataCursor> OpenLive();
  // The result layout (fields named and typed, hidden AVG counters included).
  std::vector<TFieldDescriptor> ResultFields() const;
  // Produces the rows (before UNION merging, ORDER BY and TOP) into `rows`, whose layout is
  // ResultFields() (or a UNION master's).
  void Produce(TRowSet& rows);
  // Orders, cuts (TOP, MaxRowCount) the final rows of the master block.
  void Finish(TRowSet& rows, std::int32_t max_rows);
  // Removes duplicate rows (UNION, DISTINCT).
  static void MakeDistinct(TRowSet& rows);

  TDataQuery& Query() const { return query_; }
  std::size_t ColumnCount() const { return columns_.size(); }
  // Type node and expression text of visible result column i, for UNION checks.
  const TExpToken& ColumnType(std::size_t i) const;
  const std::string& ColumnText(std::size_t i) const;
  std::uint16_t LanguageId() const { return language_id_; }
  std::uint16_t SortId() const { return sort_id_; }

  // TExpressionOwner
  bool ResolveColumn(TExpToken& column) override;
  void FetchColumn(const std::uint8_t* record, TExpToken& column) override;
  bool BindSubSelect(TDataQuery* query, TExpToken& node) override;
  bool SubSelectHolds(TDataQuery* query, const TExpToken& value) override;
  bool TextSearch(const TExpToken& column, const std::string& words, const std::uint8_t* record,
                  std::int32_t* occurrences) override;

  // Shared with UPDATE and DELETE: the sources and the condition's walk.
  std::vector<std::unique_ptr<TSqlSource>>& Sources() { return sources_; }
  // Opens the sources of the block (used without Prepare by UPDATE and DELETE).
  void OpenSources(bool first_exclusive_writable);
  // Checks the condition, pushes single-table conjuncts into the cursors and plans the joins.
  void PlanCondition();
  // Calls `row` for every combination of source records that passes the condition; `row`
  // returns false to stop.
  void Walk(const std::function<bool()>& row);
  std::string AggregateName(std::size_t i) const;

  struct TColumn;
  struct TSlot;
  struct TConjunct;

 private:
  void ExpandStar();
  void CheckColumns();
  void NameColumns();
  void CheckGroupAndOrder();
  void PrepareAggregates();
  // Replaces the aggregates (and, outside HAVING, the columns outside aggregates) of a grouped
  // tree by references to slots or, in HAVING, to result columns.
  TExpToken* ReplaceAggregates(TExpToken* node, bool having);
  TExpTokenPtr ReplaceRoot(TExpTokenPtr root, bool having);
  void WalkLevel(std::size_t level, const std::function<bool()>& row, bool* stop);
  bool ConjunctsPass(const std::vector<TConjunct*>& list);
  void ProduceGrouped(TRowSet& rows);
  void ProducePlain(TRowSet& rows);
  bool TryCountShortcut(TRowSet& rows);
  void StoreColumn(TRowSet& rows, std::uint8_t* row, std::size_t i, TExpTokenPtr value);
  TExpTokenPtr Eval(const TExpToken& tree);
  int ResultIndexOf(const std::string& table, const std::string& column, int number,
                    const char* clause);

  TSqlExecutor& executor_;
  TDataQuery& query_;
  std::vector<std::unique_ptr<TSqlSource>> sources_;
  std::vector<std::unique_ptr<TColumn>> columns_;
  std::vector<std::unique_ptr<TSlot>> slots_;
  std::vector<TExpTokenPtr> detached_;  // aggregate subtrees taken out of grouped trees
  std::vector<std::unique_ptr<TConjunct>> conjuncts_;
  TExpTokenPtr condition_;  // the checked condition (its conjuncts are held by conjuncts_)
  TExpTokenPtr having_;
  bool aggregate_ = false;  // grouped or an aggregate-only select list
  std::vector<std::size_t> group_columns_;
  struct TOrder {
    std::size_t column;
    bool descending;
  };
  std::vector<TOrder> order_;
  std::uint16_t language_id_ = 0, sort_id_ = 0;
  // Evaluation state of the grouped phase: the group whose slots column trees read.
  const std::vector<TExpTokenPtr>* group_values_ = nullptr;
  const TRowSet* having_rows_ = nullptr;
  const std::uint8_t* having_row_ = nullptr;
  std::string live_index_;  // the index that gives a live result its ORDER BY
};

}  // namespace tabula
