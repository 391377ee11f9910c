// One engine under benchmark: the operations the workloads are made of, each implemented the way
// an application would use that engine (prepared statements with bound parameters for SQLite;
// for ours the dataset components, and the engine cursor directly as a second column).
//
// A side lives in one process and holds at most one open table. Workloads (bench/workloads.h)
// drive it; they time only the engine's work, never the generation of the rows.
//
// Thread-safety: one thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/staff_data.h"

namespace tabula::bench {

// The two configurations compared. Both keep the files shareable between processes.
enum class TDurability {
  kFast,     // no device flushes
  kDurable,  // every commit (or post outside a transaction) flushed to the device
};

struct TSideOptions {
  TDurability Durability = TDurability::kFast;
  // Cache budget of the whole table (records and every index) in bytes.
  std::int64_t CacheBytes = 6 << 20;
};

// Our engine has one cache setting, the session's DataBufferSize S: the record cache holds
// S bytes of records (at most the session's DataBufferCount of them) and the index file keeps
// S div 8192 pages of 4 KiB for each of its five slots (the four indexes and the deleted-record
// index), pooled, so S/2 bytes per slot. Records and five slots thus take 3.5 S: this is the S
// whose caches fill at most the budget (less when the record count caps the record cache).
inline std::int64_t EngineDataBufferSize(std::int64_t cache_bytes) {
  constexpr std::int64_t kIndexSlots = 5;
  return std::max<std::int64_t>(cache_bytes * 2 / (2 + kIndexSlots), 8192);
}

// What a scan returns: the number of records and the order-independent sum of MixRecord.
struct TScanResult {
  std::uint64_t Count = 0;
  std::uint64_t Checksum = 0;
};

// The condition of a filter workload. Every side selects the same records with it: a range of
// staff numbers, which the unique STAFF_ID index answers, or write access among the active
// staff, which no index answers.
struct TFilterCondition {
  enum class TKind { kStaffIdRange, kActiveWriters };
  TKind Kind = TKind::kStaffIdRange;
  std::int32_t Low = 0;   // kStaffIdRange: Staff_ID >= Low
  std::int32_t High = 0;  //   AND Staff_ID < High
  // The condition as our filter expressions write it.
  std::string Text() const {
    if (Kind == TKind::kActiveWriters) return "Access_Level = 'W' AND Active = True";
    return "Staff_ID >= " + std::to_string(Low) + " AND Staff_ID < " + std::to_string(High);
  }
  // Whether a generated row passes (the expected result, computed off the clock).
  bool Passes(const TStaffRow& row) const {
    if (Kind == TKind::kActiveWriters) return row.AccessLevel.View() == "W" && row.Active;
    return row.StaffId >= Low && row.StaffId < High;
  }
};

// What a statement of the SQL workloads returned: its rows folded into a count and an
// order-independent checksum of their values (each value as text, NULL as "NULL"), the first
// value of the first row, and the rows a change affected.
struct TSqlAnswer {
  std::uint64_t Rows = 0;
  std::uint64_t Checksum = 0;
  std::string First;
  std::int64_t RowsAffected = -1;
};

// Folds one result row, given as the text of its values, into `answer`.
inline void AddAnswerRow(const std::string& row_text, TSqlAnswer* answer) {
  // FNV-1a, then a SplitMix64 finish so that sums of row hashes do not cancel out.
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const unsigned char c : row_text) hash = (hash ^ c) * 0x100000001B3ull;
  hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ull;
  hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBull;
  answer->Checksum += hash ^ (hash >> 31);
  ++answer->Rows;
}

// An operation the side cannot perform yet: its workloads are reported as unsupported.
class TUnsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TBenchSide {
 public:
  virtual ~TBenchSide() = default;

  // Creates the empty staff table with its four indexes in `directory` (which exists).
  virtual void CreateTable(const std::string& directory) = 0;
  // Opens the table shared (other processes may open it at the same time).
  virtual void Open(const std::string& directory) = 0;
  virtual void Close() = 0;

  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;

  // Posts one record; outside a transaction it is flushed and visible to other processes.
  virtual void Insert(const TStaffRow& row) = 0;
  // Finds the record by its staff number through the unique index and reads its name; false
  // when there is none.
  virtual bool LookupByStaffId(std::int32_t staff_id, TText<25>* name) = 0;
  // Reads Staff_ID, Staff_Name and User_ID of every record, in name order (`by_name`) or in
  // natural (storage) order. Stops early, between records, once `stop` becomes true.
  virtual TScanResult Scan(bool by_name, const std::atomic<bool>* stop = nullptr) = 0;
  // Gives the record with this staff number a new name; false when there is none.
  virtual bool UpdateName(std::int32_t staff_id, const TText<25>& name) = 0;
  // Deletes the record with this staff number; false when there is none.
  virtual bool DeleteByStaffId(std::int32_t staff_id) = 0;
  // The number of records of the table.
  virtual std::int64_t Count() = 0;

  // Untimed preparation of a filter workload: SQLite compiles its statements for the kind of
  // condition here, with the bounds as parameters. Our filters have no such step: the
  // condition text is parsed when the filter is added to the cursor (ApplyFilter).
  virtual void PrepareFilter(const TFilterCondition& condition) { (void)condition; }
  // Restricts the open table to the records that pass `condition` (replacing any condition set
  // before) and returns their number.
  virtual std::int64_t ApplyFilter(const TFilterCondition& condition) = 0;
  // Reads Staff_ID, Staff_Name and User_ID of every record that passes the condition, once,
  // forward. REQUIRES: ApplyFilter first.
  virtual TScanResult ScanFiltered() = 0;
  // True when the side keeps what ApplyFilter found, so that a second ScanFiltered walks the
  // filtered view instead of selecting again (our filtered cursors; not a SQL statement).
  virtual bool KeepsFilteredView() const { return false; }

  // ---- SQL workloads (8a .. 8f). The statements are written in the dialect both engines read,
  // parameters as ":name" markers bound in order of appearance.
  // Connects to the database in `directory` without opening the staff table; Close ends it.
  virtual void OpenSql(const std::string& directory) {
    (void)directory;
    throw TUnsupported("SQL workloads");
  }
  // Untimed: an empty table `name` with the staff table's fields and indexes.
  virtual void CreateStaffCopy(const std::string& name) {
    (void)name;
    throw TUnsupported("SQL workloads");
  }
  // Untimed: the table Levels (Access_Level text of 1, Level_Name text of 20) with one row per
  // access level W, R, O and A, without an index.
  virtual void CreateLevelsTable() { throw TUnsupported("SQL workloads"); }
  // Untimed: makes `sql` the statement that ExecuteSql runs, prepared (parsed once).
  virtual void PrepareSql(const std::string& sql) {
    (void)sql;
    throw TUnsupported("SQL workloads");
  }
  // Runs the prepared statement with `params` as text values: a SELECT's rows are read in full
  // (every value of every row), a change reports the rows it affected.
  virtual TSqlAnswer ExecuteSql(const std::vector<std::string>& params) {
    (void)params;
    throw TUnsupported("SQL workloads");
  }

  // ---- Changes of the table's definition (9, 10), each on the closed table in `directory`:
  // opened as the side's API needs it (ours: exclusively), changed and closed again.
  // Untimed preparation of 9: the table without its STAFF_NAME index.
  virtual void DropNameIndex(const std::string& directory) {
    (void)directory;
    throw TUnsupported("index maintenance");
  }
  // Adds the STAFF_NAME index (Staff_Name, ignoring case, not unique) and builds its keys.
  virtual void AddNameIndex(const std::string& directory) {
    (void)directory;
    throw TUnsupported("index maintenance");
  }
  // Adds the string column `name` of `size` characters after the last one, every record
  // copied into the new layout with the column empty, and the indexes built again.
  virtual void AddColumn(const std::string& directory, const std::string& name, int size) {
    (void)directory;
    (void)name;
    (void)size;
    throw TUnsupported("restructuring");
  }
  // The number of columns of the open table.
  virtual int ColumnCount() { throw TUnsupported("restructuring"); }
};

std::unique_ptr<TBenchSide> MakeSqliteSide(const TSideOptions& options);
std::unique_ptr<TBenchSide> MakeTabulaSide(const TSideOptions& options);
std::unique_ptr<TBenchSide> MakeComponentsSide(const TSideOptions& options);

}  // namespace tabula::bench
