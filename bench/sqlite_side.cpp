// The SQLite side: the staff table with equivalent indexes, rollback journal and normal locking
// (the mode that lets several processes share the file), every statement prepared once with
// bound parameters.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bench/bench_side.h"

namespace tabula::bench {

namespace {

constexpr const char* kDatabaseFile = "staff.db";

// Record_ID is the rowid (the primary index of the table); the engine's case-insensitive
// indexes are NOCASE here.
constexpr const char* kStaffColumnsSql =
    " Record_ID INTEGER PRIMARY KEY,"
    " Staff_ID INTEGER,"
    " Staff_Name TEXT,"
    " Active INTEGER, Nutritionist INTEGER, Case_Manager INTEGER, Driver INTEGER,"
    " Volunteer INTEGER,"
    " Password TEXT, Access_Level TEXT, User_ID TEXT, PreferredTab TEXT, DSort_Order TEXT,"
    " Visible_Tabs INTEGER, DTab INTEGER, Conserve_Resources TEXT,"
    " Preferred_Delivery_Report INTEGER, Preferred_Counseling_Report INTEGER,"
    " Preferred_Alerts_Report INTEGER, Preferred_Agency_Report INTEGER,"
    " Execute_OnOpen_Query INTEGER, Execute_OnClose_Query INTEGER,"
    " Prepare_Data_Prompt TEXT, Display_Prepared_Data TEXT,"
    " Create_Date INTEGER, Last_Updated REAL";
// The name index is kept apart from the others so that AddNameIndex can run it alone and so that
// CreateSql and AddColumn can append it in front of the STAFF_ID and USER_ID indexes; NOCASE
// stands for the engine's case-insensitive index on Staff_Name.
constexpr const char* kNameIndexSql =
    "CREATE INDEX STAFF_NAME ON Staff (Staff_Name COLLATE NOCASE);";
// Two statements in one string: they only run as a batch through Exec, because sqlite3_exec runs
// every semicolon-separated statement, while a prepared statement would take the first alone.
constexpr const char* kOtherIndexesSql =
    "CREATE UNIQUE INDEX STAFF_ID ON Staff (Staff_ID);"
    "CREATE INDEX USER_ID ON Staff (User_ID COLLATE NOCASE);";

// The staff table with its indexes.
std::string CreateSql() {
  // Table and all three indexes as one batch for Exec; CreateStaffCopy rewrites this same text, so
  // its "Staff (" and "INDEX " occurrences are what a copy renames.
  return std::string("CREATE TABLE Staff (") + kStaffColumnsSql + ");" + kNameIndexSql +
         kOtherIndexesSql;
}

// The columns named, so that the statement still prepares on a table that gained a column (10).
constexpr const char* kInsertSql =
    "INSERT INTO Staff (Record_ID, Staff_ID, Staff_Name, Active, Nutritionist, Case_Manager,"
    " Driver, Volunteer, Password, Access_Level, User_ID, PreferredTab, DSort_Order,"
    " Visible_Tabs, DTab, Conserve_Resources, Preferred_Delivery_Report,"
    " Preferred_Counseling_Report, Preferred_Alerts_Report, Preferred_Agency_Report,"
    " Execute_OnOpen_Query, Execute_OnClose_Query, Prepare_Data_Prompt, Display_Prepared_Data,"
    " Create_Date, Last_Updated)"
    " VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Answered through the unique STAFF_ID index, which CheckPlans verifies after Open, so at most one
// row comes back.
constexpr const char* kLookupSql = "SELECT Staff_Name FROM Staff WHERE Staff_ID = ?";
// Ordered with the same NOCASE collation as STAFF_NAME, so the index can supply the order; with
// any other collation SQLite would sort in a temporary B-tree and CheckPlans would throw.
constexpr const char* kScanByNameSql =
    "SELECT Staff_ID, Staff_Name, User_ID FROM Staff ORDER BY Staff_Name COLLATE NOCASE";
// No ORDER BY: rows come in rowid order, which is Record_ID order.
constexpr const char* kScanNaturalSql = "SELECT Staff_ID, Staff_Name, User_ID FROM Staff";
// UpdateName and DeleteByStaffId read sqlite3_changes after these two to tell a found staff number
// (1) from a missing one (0).
constexpr const char* kUpdateSql = "UPDATE Staff SET Staff_Name = ? WHERE Staff_ID = ?";
constexpr const char* kDeleteSql = "DELETE FROM Staff WHERE Staff_ID = ?";
constexpr const char* kCountSql = "SELECT count(*) FROM Staff";
// The filter workloads: a count, then the passing rows. The staff-number range goes through the
// unique STAFF_ID index (the one our filter uses); the condition on access and activity has no
// index on either side and scans the table.
constexpr const char* kStaffIdRangeWhere = " FROM Staff WHERE Staff_ID >= ?1 AND Staff_ID < ?2";
// No parameters, so ApplyFilter binds nothing for this condition.
constexpr const char* kActiveWritersWhere = " FROM Staff WHERE Access_Level = 'W' AND Active = 1";
// Columns of SELECT *: Staff_ID, Staff_Name and User_ID.
constexpr int kStarStaffId = 1;
constexpr int kStarStaffName = 2;
// Zero-based columns of SELECT * in the order of kStaffColumnsSql: Record_ID 0, Staff_ID 1,
// Staff_Name 2, Active 3 through Volunteer 7, Password 8, Access_Level 9, User_ID 10; a change to
// the column list must move these.
constexpr int kStarUserId = 10;
// Prepared once like any other statement and run through StepDone, so a transaction costs one
// step, not a parse.
constexpr const char* kBeginSql = "BEGIN";
constexpr const char* kCommitSql = "COMMIT";

// Every call after Open works on statements prepared once and reset after each use, so bindings
// and cursors never carry over between calls; db_ is opened and closed per operation for schema
// changes, and held between Open and Close for the workloads.
class TSqliteSide : public TBenchSide {
 public:
  explicit TSqliteSide(const TSideOptions& options) : options_(options) {}
  // Close finalizes and nulls every statement, so a Close before destruction makes this second run
  // a no-op.
  ~TSqliteSide() override { Close(); }

  void CreateTable(const std::string& directory) override {
    OpenConnection(directory);
    Exec(CreateSql().c_str());
    CloseConnection();
  }

  void Open(const std::string& directory) override {
    OpenConnection(directory);
    insert_ = Prepare(kInsertSql);
    lookup_ = Prepare(kLookupSql);
    scan_by_name_ = Prepare(kScanByNameSql);
    scan_natural_ = Prepare(kScanNaturalSql);
    update_ = Prepare(kUpdateSql);
    delete_ = Prepare(kDeleteSql);
    count_ = Prepare(kCountSql);
    begin_ = Prepare(kBeginSql);
    commit_ = Prepare(kCommitSql);
    // Throws if the indexes are missing, as after DropNameIndex, because the ordered scan would
    // then need a sort.
    CheckPlans();
  }

  void Close() override {
    // Each statement is finalized before the connection closes, since sqlite3_close refuses a
    // connection that still has unfinalized statements; finalizing a null pointer does nothing, so
    // statements never prepared are harmless here.
    for (sqlite3_stmt** statement :
         {&insert_, &lookup_, &scan_by_name_, &scan_natural_, &update_, &delete_, &count_, &begin_,
          &commit_, &filter_count_, &filter_scan_, &sql_}) {
      sqlite3_finalize(*statement);
      *statement = nullptr;
    }
    CloseConnection();
  }

  // BEGIN and COMMIT as prepared statements; a failure throws from StepDone with the connection's
  // message.
  void StartTransaction() override { StepDone(begin_); }
  void Commit() override { StepDone(commit_); }

  void Insert(const TStaffRow& row) override {
    sqlite3_stmt* s = insert_;
    // Parameter 1 is the first ? after the NULL for Record_ID, so the order of the binds below
    // must follow the column list of kInsertSql.
    int at = 1;
    sqlite3_bind_int(s, at++, row.StaffId);
    // Bound with SQLITE_STATIC, so SQLite reads row's text in place; row must stay alive until
    // StepDone below has stepped the statement.
    BindText(s, at++, row.StaffName);
    sqlite3_bind_int(s, at++, row.Active);
    sqlite3_bind_int(s, at++, row.Nutritionist);
    sqlite3_bind_int(s, at++, row.CaseManager);
    sqlite3_bind_int(s, at++, row.Driver);
    sqlite3_bind_int(s, at++, row.Volunteer);
    BindText(s, at++, row.Password);
    BindText(s, at++, row.AccessLevel);
    BindText(s, at++, row.UserId);
    BindText(s, at++, row.PreferredTab);
    BindText(s, at++, row.DSortOrder);
    sqlite3_bind_int(s, at++, row.VisibleTabs);
    sqlite3_bind_int(s, at++, row.DTab);
    BindText(s, at++, row.ConserveResources);
    sqlite3_bind_int(s, at++, row.PreferredDeliveryReport);
    sqlite3_bind_int(s, at++, row.PreferredCounselingReport);
    sqlite3_bind_int(s, at++, row.PreferredAlertsReport);
    sqlite3_bind_int(s, at++, row.PreferredAgencyReport);
    sqlite3_bind_int(s, at++, row.ExecuteOnOpenQuery);
    sqlite3_bind_int(s, at++, row.ExecuteOnCloseQuery);
    BindText(s, at++, row.PrepareDataPrompt);
    BindText(s, at++, row.DisplayPreparedData);
    // CreateDate goes in as an integer day number and LastUpdated as a double, matching the
    // INTEGER and REAL column types.
    sqlite3_bind_int(s, at++, row.CreateDate);
    sqlite3_bind_double(s, at++, row.LastUpdated);
    StepDone(s);
  }

  bool LookupByStaffId(std::int32_t staff_id, TText<25>* name) override {
    // A binding survives sqlite3_reset, so each call overwrites the previous staff number.
    sqlite3_bind_int(lookup_, 1, staff_id);
    const int rc = sqlite3_step(lookup_);
    bool found = false;
    if (rc == SQLITE_ROW) {
      found = true;
      // Copied before the reset below, since column text from sqlite3_column_text is only valid
      // until the statement is reset or stepped again.
      CopyText(lookup_, 0, name);
    } else if (rc != SQLITE_DONE) {
      Fail("lookup");
    }
    // Reset even when no row came back, so the next lookup starts the statement from the
    // beginning.
    sqlite3_reset(lookup_);
    return found;
  }

  TScanResult Scan(bool by_name, const std::atomic<bool>* stop) override {
    sqlite3_stmt* s = by_name ? scan_by_name_ : scan_natural_;
    TScanResult result;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // Column 0 is Staff_ID, 1 Staff_Name and 2 User_ID in both scan statements; the byte counts
      // give the lengths, so the views need no terminating zero.
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      const int name_size = sqlite3_column_bytes(s, 1);
      const auto* user = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      const int user_size = sqlite3_column_bytes(s, 2);
      result.Checksum += MixRecord(sqlite3_column_int(s, 0),
                                   std::string_view(name, static_cast<std::size_t>(name_size)),
                                   std::string_view(user, static_cast<std::size_t>(user_size)));
      ++result.Count;
      // The stop flag is read only every 256 rows: at Count 256, 512 and so on, since Count & 255
      // is zero there.
      if (stop != nullptr && (result.Count & 255) == 0 && stop->load(std::memory_order_relaxed)) {
        // Marks the early stop as a normal end so the error check below does not throw on
        // SQLITE_ROW.
        rc = SQLITE_DONE;
        break;
      }
    }
    if (rc != SQLITE_DONE) Fail("scan");
    sqlite3_reset(s);
    return result;
  }

  bool UpdateName(std::int32_t staff_id, const TText<25>& name) override {
    BindText(update_, 1, name);
    sqlite3_bind_int(update_, 2, staff_id);
    StepDone(update_);
    // Staff_ID is unique, so the change count is 1 when the staff number exists and 0 when it does
    // not.
    return sqlite3_changes(db_) == 1;
  }

  bool DeleteByStaffId(std::int32_t staff_id) override {
    sqlite3_bind_int(delete_, 1, staff_id);
    StepDone(delete_);
    return sqlite3_changes(db_) == 1;
  }

  std::int64_t Count() override {
    if (sqlite3_step(count_) != SQLITE_ROW) Fail("count");
    const std::int64_t count = sqlite3_column_int64(count_, 0);
    sqlite3_reset(count_);
    return count;
  }

  void PrepareFilter(const TFilterCondition& condition) override {
    // Replaces the statements of any earlier condition; both are nulled first so Close never
    // finalizes them twice if a later prepare throws.
    sqlite3_finalize(filter_count_);
    sqlite3_finalize(filter_scan_);
    filter_count_ = filter_scan_ = nullptr;
    const bool range = condition.Kind == TFilterCondition::TKind::kStaffIdRange;
    const std::string where = range ? kStaffIdRangeWhere : kActiveWritersWhere;
    const std::string count_sql = "SELECT count(*)" + where;
    const std::string scan_sql = "SELECT *" + where;
    // The range must go through STAFF_ID, and nothing answers the other condition but a scan.
    for (const std::string& sql : {count_sql, scan_sql}) {
      const std::string plan = Plan(sql);
      if (range ? plan.find("INDEX STAFF_ID") == std::string::npos
                : plan.find("INDEX") != std::string::npos) {
        throw std::runtime_error("sqlite: unexpected query plan: " + sql + ": " + plan);
      }
    }
    // Prepared only after both plans passed; the plans were read from separately prepared EXPLAIN
    // QUERY PLAN statements.
    filter_count_ = Prepare(count_sql.c_str());
    filter_scan_ = Prepare(scan_sql.c_str());
  }

  std::int64_t ApplyFilter(const TFilterCondition& condition) override {
    if (condition.Kind == TFilterCondition::TKind::kStaffIdRange) {
      // The same bounds go to both statements so ScanFiltered later walks exactly the rows this
      // count reports; the scan keeps them since bindings survive resets. Example: Low 100 and
      // High 200 count staff numbers 100 through 199.
      for (sqlite3_stmt* s : {filter_count_, filter_scan_}) {
        sqlite3_bind_int(s, 1, condition.Low);
        sqlite3_bind_int(s, 2, condition.High);
      }
    }
    if (sqlite3_step(filter_count_) != SQLITE_ROW) Fail("filter count");
    const std::int64_t count = sqlite3_column_int64(filter_count_, 0);
    sqlite3_reset(filter_count_);
    return count;
  }

  // Only the connection: PrepareSql prepares the SQL workload's statements on it.
  void OpenSql(const std::string& directory) override { OpenConnection(directory); }

  void CreateStaffCopy(const std::string& name) override {
    // The staff table's statement with the table's name, its indexes named after it.
    std::string sql = CreateSql();
    // The search resumes after the inserted text, because "INDEX " also occurs in its own
    // replacement and searching from the same spot would match it again forever.
    auto replace_all = [&sql](const std::string& from, const std::string& to) {
      for (std::size_t at = sql.find(from); at != std::string::npos;
           at = sql.find(from, at + to.size())) {
        sql.replace(at, from.size(), to);
      }
    };
    // Renames the table and also the ON clause of each index, which reads "ON Staff (". With name
    // "Copy", "CREATE UNIQUE INDEX STAFF_ID ON Staff (Staff_ID)" becomes "CREATE UNIQUE INDEX
    // Copy_STAFF_ID ON Copy (Staff_ID)" once the next line has run too.
    replace_all("Staff (", name + " (");
    // Index names are global to the database file, so each copy's indexes get the table's name as
    // a prefix to avoid clashing with the staff table's own.
    replace_all("INDEX ", "INDEX " + name + "_");
    Exec(sql.c_str());
  }

  void DropNameIndex(const std::string& directory) override {
    OpenConnection(directory);
    // Run on its own connection, outside Open, so no prepared statement holds the schema; Open's
    // CheckPlans then throws until AddNameIndex restores the index.
    Exec("DROP INDEX STAFF_NAME");
    CloseConnection();
  }

  void AddNameIndex(const std::string& directory) override {
    OpenConnection(directory);
    Exec(kNameIndexSql);
    CloseConnection();
  }

  // SQLite's own ALTER TABLE ADD COLUMN changes only the schema; the rebuild of a table (a new
  // table, its rows copied, the old one dropped, the new one renamed and its indexes made
  // again, in one transaction) is the copy that ours does.
  void AddColumn(const std::string& directory, const std::string& name, int size) override {
    (void)size;  // TEXT has no size
    OpenConnection(directory);
    // The copy relies on Staff_New listing the old columns in the same order with the new one
    // last, which "SELECT *, NULL" fills; DROP TABLE removes the old indexes, so all three are
    // made again before COMMIT, and a failure anywhere leaves the batch's transaction open rather
    // than committed.
    const std::string sql = std::string("BEGIN;CREATE TABLE Staff_New (") + kStaffColumnsSql +
                            ", " + name +
                            " TEXT);"
                            "INSERT INTO Staff_New SELECT *, NULL FROM Staff;"
                            "DROP TABLE Staff;"
                            "ALTER TABLE Staff_New RENAME TO Staff;" +
                            kNameIndexSql + kOtherIndexesSql + "COMMIT";
    Exec(sql.c_str());
    CloseConnection();
  }

  int ColumnCount() override {
    // Counts the rows of table_info, one per column: 26 for the staff table as created, 27 after
    // AddColumn; -1 when no row comes back.
    sqlite3_stmt* s = Prepare("SELECT count(*) FROM pragma_table_info('Staff')");
    const int rc = sqlite3_step(s);
    const int count = rc == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    return count;
  }

  void CreateLevelsTable() override {
    Exec(
        "CREATE TABLE Levels (Access_Level TEXT, Level_Name TEXT);"
        "INSERT INTO Levels VALUES ('W', 'Write'), ('R', 'Read'), ('O', 'Own'), ('A', 'Admin')");
  }

  void PrepareSql(const std::string& sql) override {
    // Replaces the previous SQL workload statement; the pointer is nulled before Prepare so a
    // throw leaves no finalized pointer behind.
    sqlite3_finalize(sql_);
    sql_ = nullptr;
    sql_ = Prepare(sql.c_str());
  }

  TSqlAnswer ExecuteSql(const std::vector<std::string>& params) override {
    sqlite3_stmt* s = sql_;
    for (std::size_t i = 0; i < params.size(); ++i) {
      // Parameters are 1-based in SQLite, so params[0] binds to ?1; each is bound as text with
      // SQLITE_STATIC, read from params in place.
      sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_STATIC);
    }
    TSqlAnswer answer;
    // Zero columns means a statement that returns no rows, which decides below whether
    // RowsAffected is filled.
    const int columns = sqlite3_column_count(s);
    std::string row;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      row.clear();
      for (int c = 0; c < columns; ++c) {
        if (c > 0) row += '\t';
        if (sqlite3_column_type(s, c) == SQLITE_NULL) {
          row += "NULL";
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          row.append(text, static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
        }
      }
      // First holds the first column of the first row: with "7\tSmith" it is "7"; with a single
      // column, find returns npos and substr takes the whole row.
      if (answer.Rows == 0) answer.First = row.substr(0, row.find('\t'));
      AddAnswerRow(row, &answer);
    }
    // Reset before the check so the statement can run again even after a failed step.
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) Fail(sqlite3_sql(s));
    if (columns == 0) answer.RowsAffected = sqlite3_changes(db_);
    return answer;
  }

  TScanResult ScanFiltered() override {
    sqlite3_stmt* s = filter_scan_;
    TScanResult result;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // SELECT * returns every column, so the three fields are read at their positions from the
      // kStar constants instead of 0 to 2 as in Scan.
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, kStarStaffName));
      const int name_size = sqlite3_column_bytes(s, kStarStaffName);
      const auto* user = reinterpret_cast<const char*>(sqlite3_column_text(s, kStarUserId));
      const int user_size = sqlite3_column_bytes(s, kStarUserId);
      result.Checksum += MixRecord(sqlite3_column_int(s, kStarStaffId),
                                   std::string_view(name, static_cast<std::size_t>(name_size)),
                                   std::string_view(user, static_cast<std::size_t>(user_size)));
      ++result.Count;
    }
    if (rc != SQLITE_DONE) Fail("filtered scan");
    sqlite3_reset(s);
    return result;
  }

 private:
  void OpenConnection(const std::string& directory) {
    // One database file, staff.db, in the given directory; SQLITE_OPEN_CREATE makes it on the
    // first CreateTable.
    const std::string path = directory + "/" + kDatabaseFile;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      Fail("open " + path);
    }
    // Another process may hold the lock for a while (the two-process workload).
    sqlite3_busy_timeout(db_, 600000);
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA locking_mode=NORMAL");
    // FULL syncs at every commit for the durable mode; OFF hands writes to the operating system
    // without syncing.
    Exec(options_.Durability == TDurability::kDurable ? "PRAGMA synchronous=FULL"
                                                      : "PRAGMA synchronous=OFF");
    const std::string cache = "PRAGMA cache_size=-" +
                              std::to_string(std::max<std::int64_t>(options_.CacheBytes / 1024, 1));
    Exec(cache.c_str());
  }

  // The comparison is only fair while SQLite answers through its indexes: the lookup through
  // STAFF_ID, the ordered scan through STAFF_NAME without a sort of its own.
  void CheckPlans() {
    // "TEMP B-TREE" in a plan marks a sort of SQLite's own, which an ordered scan through
    // STAFF_NAME does not need.
    const std::string lookup = Plan(kLookupSql);
    const std::string ordered = Plan(kScanByNameSql);
    if (lookup.find("USING INDEX STAFF_ID") == std::string::npos ||
        ordered.find("STAFF_NAME") == std::string::npos ||
        ordered.find("TEMP B-TREE") != std::string::npos) {
      throw std::runtime_error("sqlite: unexpected query plans: " + lookup + "| " + ordered);
    }
  }

  // The query plan of `sql`, its steps separated by "; ".
  std::string Plan(const std::string& sql) {
    sqlite3_stmt* s = Prepare(("EXPLAIN QUERY PLAN " + sql).c_str());
    std::string text;
    while (sqlite3_step(s) == SQLITE_ROW) {
      // Column 3 of EXPLAIN QUERY PLAN is the detail text of each step.
      text += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
      text += "; ";
    }
    sqlite3_finalize(s);
    return text;
  }

  void CloseConnection() {
    // Safe to call twice: the pointer is nulled, so Close after a schema operation finds nothing
    // to close.
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // Length -1 makes SQLite read sql up to its terminating zero; a failure throws through Fail
    // with the connection's message.
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      Fail(std::string("prepare ") + sql);
    }
    return statement;
  }

  void Exec(const char* sql) {
    char* error = nullptr;
    // sqlite3_exec runs every statement of a semicolon-separated batch; the message SQLite
    // allocated is freed before the throw, and "?" stands in when it gave none.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(std::string("sqlite: ") + sql + ": " + message);
    }
  }

  void StepDone(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    // Reset before the check, so the statement is ready for its next use whether or not the step
    // succeeded.
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) Fail(sqlite3_sql(statement));
  }

  template <std::size_t Capacity>
  static void BindText(sqlite3_stmt* statement, int at, const TText<Capacity>& text) {
    // size is TText's own length, so no terminating zero is needed and text may hold any bytes;
    // SQLITE_STATIC needs text alive until the step.
    sqlite3_bind_text(statement, at, text.data, text.size, SQLITE_STATIC);
  }

  template <std::size_t Capacity>
  static void CopyText(sqlite3_stmt* statement, int column, TText<Capacity>* out) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    // Clamped to Capacity: a 30-byte name copied into TText<25> keeps its first 25 bytes.
    if (size > Capacity) size = Capacity;
    if (size > 0) std::memcpy(out->data, text, size);
    out->data[size] = '\0';
    out->size = static_cast<std::uint8_t>(size);
  }

  // Never returns, so callers can use it in place of a return value, as Count does.
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("sqlite: " + what + ": " +
                             (db_ != nullptr ? sqlite3_errmsg(db_) : "no connection"));
  }

  TSideOptions options_;
  // Held from Open to Close; the schema operations open and close it themselves.
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* scan_by_name_ = nullptr;
  sqlite3_stmt* scan_natural_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* filter_count_ = nullptr;  // the filter workload's statements (PrepareFilter)
  sqlite3_stmt* filter_scan_ = nullptr;
  sqlite3_stmt* sql_ = nullptr;  // the SQL workload's statement (PrepareSql)
};

}  // namespace

std::unique_ptr<TBenchSide> MakeSqliteSide(const TSideOptions& options) {
  return std::make_unique<TSqliteSide>(options);
}

}  // namespace tabula::bench
