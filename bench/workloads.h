// The workloads, as run inside one benchmark child process against one side.
//
// Each run times only the engine's work: rows are generated in batches while the stopwatch is
// stopped. Under callgrind the stopwatch also switches instruction collection on and off, so
// that the instruction count covers exactly the timed work. Every run ends with an untimed
// check (record count, content checksum) whose result the harness compares between the sides.
//
// Thread-safety: one thread (the two-process workload forks its second process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_side.h"

namespace tabula::bench {

enum class TWorkload {
  kBulkInsert = 1,    // n records inside one transaction, into an empty table
  kPostInsert = 2,    // one post per record, each flushed and visible to other processes
  kLookup = 3,        // n random point lookups by Staff_ID
  kScan = 4,          // full scan in Staff_Name order, then in natural order
  kUpdateDelete = 5,  // n/10 random name changes, then n/10 random deletes
  kTwoProcess = 6,    // one process posting, another scanning the same table
  // A filter, the passing records counted and read once: a range of about 1% of the staff
  // numbers (answered by the STAFF_ID index), and write access among the active staff (no
  // index). Sides that keep the filtered view read it a second time.
  kFilterByIndex = 7,  // "7a"
  kFilterScan = 8,     // "7b"
  // SQL statements, prepared once and run through each engine's SQL (ours: the query
  // component). The answers of both sides must agree, and with the generated data.
  kSqlMax = 9,            // "8a": select max( Staff_id ), 1,000 times
  kSqlCount = 10,         // "8b": count of one User_ID, 10,000 times with new values
  kSqlGroup = 11,         // "8c": count per Access_Level
  kSqlJoin = 12,          // "8d": a join with the 4-row Levels table, counted
  kSqlLike = 13,          // "8e": count of names like '%mith%'
  kSqlInsertUpdate = 14,  // "8f": insert into Staff2 select * from Staff ("8f1"), then an
                          // update of its first tenth of staff numbers ("8f2")
  // Changes of the table's definition on a table of n records.
  kAddIndex = 15,   // "9": a secondary index on Staff_Name added and built
  kAddColumn = 16,  // "10": a string column added at the end, by a copy of the whole table
};

// The workload's name on the command line and in the results: "1" .. "6", "7a", "7b", "8a" ..
// "8f", "9", "10".
std::string WorkloadName(TWorkload workload);
// True for the workloads that only read the base table (run once, in no configuration).
bool ReadsOnly(TWorkload workload);
// The workloads a command-line name stands for ("7" for both filters, "8" for every SQL
// workload); empty when unknown.
std::vector<TWorkload> ParseWorkloads(const std::string& name);

// One measured figure of a run.
struct TMetric {
  std::string Key;          // "1", "4a", ... ("7a2": the second walk of workload 7a)
  double Seconds = 0;       // timed work
  std::uint64_t Ops = 0;    // records inserted, found, read, changed or deleted
  std::uint64_t Check = 0;  // compared between the sides (0 = not compared)
};

struct TRunRequest {
  TWorkload Workload = TWorkload::kBulkInsert;
  std::string Directory;      // holds the table (a copy of the base table for 2, 5 and 6)
  std::uint32_t Records = 0;  // n
  // Workloads 2 and 6: the records posted, rows first_row .. first_row + posts - 1.
  std::uint32_t Posts = 0;
  std::uint32_t FirstRow = 0;
  bool CreateTable = false;  // the directory is empty: create the table first (untimed)
};

struct TRunOutcome {
  std::vector<TMetric> Metrics;
  // Peak memory of a second process of the run (the scanner of workload 6), else 0.
  long PeerMaxRssKib = 0;
};

// Runs one workload. `make_side` builds a fresh side (the two-process workload needs one per
// process). Raises on any engine failure.
TRunOutcome RunWorkload(const TRunRequest& request,
                        const std::function<std::unique_ptr<TBenchSide>()>& make_side);

// Fills a new table in `directory` with rows 0 .. n-1 in one transaction (the base tables).
void BuildBaseTable(TBenchSide& side, const std::string& directory, std::uint32_t n);

}  // namespace tabula::bench
