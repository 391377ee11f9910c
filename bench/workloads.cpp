/*
 * Runs each benchmark workload against a TBenchSide. It times only the engine calls, while data
 * generation and result checks stay off the clock. RunWorkload picks one runner per workload. Each
 * runner opens the side, accumulates time in a TStopwatch that also switches callgrind collection,
 * marks the metric's end with a callgrind dump, and then checks counts and checksums against rows
 * rebuilt by TStaffGenerator, throwing std::runtime_error on any mismatch. Results come back as
 * TRunOutcome metrics keyed by names such as "1", "4a" or "8f2". The two-process workload forks a
 * scanner that shares an mmap'd state block with the poster and sends its report back through a
 * pipe.
 */
#include "bench/workloads.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tabula::bench {

namespace {

// Rows generated per batch before the clock starts, so generation stays untimed while only this
// many rows are held at once.
constexpr std::uint32_t kBatchRows = 1024;

// Accumulates the time between Start and Stop; under callgrind it collects instructions only
// while running.
class TStopwatch {
 public:
  // Start and Stop must strictly alternate: each toggles callgrind collection, so two Starts in a
  // row would switch collection off while the clock runs. The toggle comes before the time read
  // here and after it in Stop, so the timed span lies inside the collected one.
  void Start() {
    if (RUNNING_ON_VALGRIND) CALLGRIND_TOGGLE_COLLECT;
    started_ = std::chrono::steady_clock::now();
  }
  void Stop() {
    total_ += std::chrono::steady_clock::now() - started_;
    if (RUNNING_ON_VALGRIND) CALLGRIND_TOGGLE_COLLECT;
  }
  // Sum over every Start/Stop pair so far, e.g. spans of 0.5 s and 1.0 s give 1.5.
  double Seconds() const { return std::chrono::duration<double>(total_).count(); }

 private:
  std::chrono::steady_clock::time_point started_;
  // Value-initialised to zero so the first Stop adds to nothing.
  std::chrono::steady_clock::duration total_{};
};

// Rows first .. first + count - 1 go through `insert` in batches generated off the clock.
void InsertRows(TBenchSide& side, const TStaffGenerator& generator, std::uint32_t first,
                std::uint32_t count, TStopwatch& clock) {
  // Allocated once and reused for every batch; only the first `size` entries are valid in a batch.
  std::vector<TStaffRow> batch(kBatchRows);
  for (std::uint32_t done = 0; done < count;) {
    // The last batch is the remainder, e.g. count 2500 gives batches of 1024, 1024 and 452.
    const std::uint32_t size = std::min(kBatchRows, count - done);
    // Row indices are absolute (first + offset), so posting rows n .. n + posts - 1 yields
    // different rows from the base load.
    for (std::uint32_t i = 0; i < size; ++i) generator.Row(first + done + i, &batch[i]);
    clock.Start();
    for (std::uint32_t i = 0; i < size; ++i) side.Insert(batch[i]);
    clock.Stop();
    done += size;
  }
}

// Under callgrind, the instructions of one metric go into a dump of their own, named after it.
void EndMetric(const char* key) {
  // The dump is taken right after the metric's last Stop, before any untimed checking runs.
  if (RUNNING_ON_VALGRIND) CALLGRIND_DUMP_STATS_AT(key);
}

void Expect(bool condition, const std::string& what) {
  // Every failed check surfaces as std::runtime_error with the prefix "check failed: ".
  if (!condition) throw std::runtime_error("check failed: " + what);
}

// Untimed: the record count and the content checksum of the table.
TScanResult Contents(TBenchSide& side, const std::string& directory) {
  // Opens and closes the side itself, and compares the side's own record count with the count a
  // full physical-order scan reads.
  side.Open(directory);
  const std::int64_t count = side.Count();
  const TScanResult scan = side.Scan(false);
  side.Close();
  // A negative count would turn into a huge unsigned value and so fail this check.
  Expect(static_cast<std::uint64_t>(count) == scan.Count, "count agrees with a full scan");
  return scan;
}

// Metric "1": open, the single transaction around all inserts, and commit plus close are timed;
// the table creation is not.
TRunOutcome RunBulkInsert(const TRunRequest& request, TBenchSide& side) {
  const TStaffGenerator generator(request.Records);
  if (request.CreateTable) side.CreateTable(request.Directory);
  TStopwatch clock;
  clock.Start();
  side.Open(request.Directory);
  side.StartTransaction();
  clock.Stop();
  InsertRows(side, generator, 0, request.Records, clock);
  clock.Start();
  side.Commit();
  side.Close();
  clock.Stop();
  EndMetric("1");
  const TScanResult contents = Contents(side, request.Directory);
  // The reported checksum is the one the verifying scan reads, so every side that stored the same
  // rows reports the same value.
  Expect(contents.Count == request.Records, "every record inserted");
  return {{{"1", clock.Seconds(), request.Records, contents.Checksum}}, 0};
}

// Metric "2": Posts rows from FirstRow onward, inserted outside any explicit transaction; only
// open, the inserts and close are timed.
TRunOutcome RunPostInsert(const TRunRequest& request, TBenchSide& side) {
  const TStaffGenerator generator(request.Records);
  if (request.CreateTable) side.CreateTable(request.Directory);
  TStopwatch clock;
  clock.Start();
  side.Open(request.Directory);
  clock.Stop();
  InsertRows(side, generator, request.FirstRow, request.Posts, clock);
  clock.Start();
  side.Close();
  clock.Stop();
  EndMetric("2");
  const TScanResult contents = Contents(side, request.Directory);
  // No count check here: only the content checksum is reported, alongside the number of rows
  // posted.
  return {{{"2", clock.Seconds(), request.Posts, contents.Checksum}}, 0};
}

// Metric "3": n point lookups by staff number on the existing table, with key generation kept off
// the clock.
TRunOutcome RunLookups(const TRunRequest& request, TBenchSide& side) {
  const std::uint32_t n = request.Records;
  // A fixed seed, so every side looks up the same key sequence and their checksums can be
  // compared.
  TRandom random(kDataSeed ^ 3);
  std::vector<std::int32_t> keys(kBatchRows);
  std::uint64_t found = 0;
  std::uint64_t check = 0;
  TText<25> name;
  TStopwatch clock;
  clock.Start();
  side.Open(request.Directory);
  clock.Stop();
  for (std::uint32_t done = 0; done < n;) {
    const std::uint32_t size = std::min(kBatchRows, n - done);
    for (std::uint32_t i = 0; i < size; ++i)
      keys[i] = static_cast<std::int32_t>(random.Below(n)) + 1;
    clock.Start();
    for (std::uint32_t i = 0; i < size; ++i) {
      if (side.LookupByStaffId(keys[i], &name)) {
        ++found;
        // The checksum covers the key and the name returned; the third field is passed as an empty
        // string.
        check += MixRecord(keys[i], name.View(), "");
      }
    }
    clock.Stop();
    done += size;
  }
  clock.Start();
  side.Close();
  clock.Stop();
  EndMetric("3");
  // Every lookup must hit, because each drawn key lies in 1 .. n of the base table.
  Expect(found == n, "every looked-up staff number found");
  return {{{"3", clock.Seconds(), found, check}}, 0};
}

TRunOutcome RunScans(const TRunRequest& request, TBenchSide& side) {
  TRunOutcome outcome;
  // Two metrics: "4a" walks name order and "4b" physical order. Each has its own clock covering
  // open, the scan and close.
  for (const bool by_name : {true, false}) {
    TStopwatch clock;
    clock.Start();
    side.Open(request.Directory);
    const TScanResult scan = side.Scan(by_name);
    side.Close();
    clock.Stop();
    EndMetric(by_name ? "4a" : "4b");
    Expect(scan.Count == request.Records, "a full scan reads every record");
    outcome.Metrics.push_back({by_name ? "4a" : "4b", clock.Seconds(), scan.Count, scan.Checksum});
  }
  return outcome;
}

// Metrics "5a" and "5b": rename n/10 records in one transaction, then delete n/10 records in a
// second one, both on the same open table.
TRunOutcome RunUpdateDelete(const TRunRequest& request, TBenchSide& side) {
  const std::uint32_t n = request.Records;
  // At least one record, e.g. n = 25 gives 2 and n = 5 gives 1.
  const std::uint32_t count = std::max<std::uint32_t>(n / 10, 1);
  const TStaffGenerator generator(n);
  const TPermutation update_rows(n, kDataSeed ^ 5);
  // A different seed from the update permutation, so the deleted records are chosen independently
  // and may include renamed ones.
  const TPermutation delete_rows(n, kDataSeed ^ 55);
  TRunOutcome outcome;
  TStopwatch update_clock;
  TStopwatch delete_clock;
  std::vector<std::int32_t> keys(kBatchRows);
  std::vector<TText<25>> names(kBatchRows);
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;

  update_clock.Start();
  side.Open(request.Directory);
  side.StartTransaction();
  update_clock.Stop();
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t size = std::min(kBatchRows, count - done);
    for (std::uint32_t i = 0; i < size; ++i) {
      // Entry done + i of the permutation gives the base-table row to change; its new name comes
      // from the generator, off the clock.
      const std::uint32_t row = update_rows(done + i);
      keys[i] = generator.StaffIdOf(row);
      generator.NewName(row, &names[i]);
    }
    update_clock.Start();
    // The side's result is summed, so each call must report exactly one changed record for the
    // check below to hold.
    for (std::uint32_t i = 0; i < size; ++i) updated += side.UpdateName(keys[i], names[i]);
    update_clock.Stop();
    done += size;
  }
  update_clock.Start();
  side.Commit();
  update_clock.Stop();
  EndMetric("5a");

  delete_clock.Start();
  side.StartTransaction();
  delete_clock.Stop();
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t size = std::min(kBatchRows, count - done);
    // The permutation yields distinct rows, so no record is deleted twice and exactly `count`
    // records disappear.
    for (std::uint32_t i = 0; i < size; ++i) keys[i] = generator.StaffIdOf(delete_rows(done + i));
    delete_clock.Start();
    for (std::uint32_t i = 0; i < size; ++i) deleted += side.DeleteByStaffId(keys[i]);
    delete_clock.Stop();
    done += size;
  }
  delete_clock.Start();
  side.Commit();
  side.Close();
  delete_clock.Stop();
  EndMetric("5b");

  // Checked after Close so that both transactions are committed before the untimed verification.
  Expect(updated == count && deleted == count, "every chosen record updated and deleted");
  const TScanResult contents = Contents(side, request.Directory);
  Expect(contents.Count == n - count, "the deleted records are gone");
  // Name order after the changes: the name index must have followed the updates.
  side.Open(request.Directory);
  // The checksum does not depend on order, so a name-order walk matching the physical scan shows
  // the name index holds the renamed records and none of the deleted ones.
  const TScanResult by_name = side.Scan(true);
  side.Close();
  Expect(by_name.Count == contents.Count && by_name.Checksum == contents.Checksum,
         "the name index holds exactly the records");
  // Both metrics report the table's final checksum, which covers the updates and the deletes
  // together.
  outcome.Metrics.push_back({"5a", update_clock.Seconds(), updated, contents.Checksum});
  outcome.Metrics.push_back({"5b", delete_clock.Seconds(), deleted, contents.Checksum});
  return outcome;
}

// Shared between the posting and the scanning process.
struct TTwoProcessState {
  // 0 while the scanner is starting, 1 once its table is open, and -1 if it threw before or while
  // scanning.
  std::atomic<int> scanner_ready;
  // Set by the poster when its inserts are done. The scanner checks it between passes and also
  // hands it to Scan so a pass can end early.
  std::atomic<bool> stop;
};

// Sent as raw bytes through the pipe. Parent and child run the same binary, so both read the same
// layout.
struct TScannerReport {
  double seconds;
  std::uint64_t records;
  std::uint64_t passes;
  long max_rss_kib;
  // 1 when the scanner caught an exception; its other fields then hold only what was filled in
  // before the throw.
  int failed;
};

// Metrics "6a" and "6b": one process posts rows while a forked child scans the same table again
// and again until the posting ends.
TRunOutcome RunTwoProcess(const TRunRequest& request,
                          const std::function<std::unique_ptr<TBenchSide>()>& make_side) {
  // A shared anonymous mapping, so after fork both processes see the same atomics rather than
  // private copies.
  void* memory = mmap(nullptr, sizeof(TTwoProcessState), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
  // Value-initialised construction in the mapping starts with scanner_ready = 0 and stop = false.
  auto* state = new (memory) TTwoProcessState{};
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");

  const pid_t scanner = fork();
  if (scanner < 0) throw std::runtime_error("fork failed");
  if (scanner == 0) {
    close(fds[0]);
    TScannerReport report{};
    try {
      // The child builds its own side after the fork, so the two processes never share one side
      // object.
      std::unique_ptr<TBenchSide> side = make_side();
      side->Open(request.Directory);
      state->scanner_ready.store(1);
      TStopwatch clock;
      clock.Start();
      while (!state->stop.load()) {
        // A pass cut short by `stop` still adds the records it read, so "6b" counts records read,
        // not completed passes.
        report.records += side->Scan(false, &state->stop).Count;
        ++report.passes;
      }
      clock.Stop();
      side->Close();
      report.seconds = clock.Seconds();
    } catch (const std::exception& error) {
      report.failed = 1;
      state->scanner_ready.store(-1);
      fprintf(stderr, "scanner: %s\n", error.what());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    report.max_rss_kib = usage.ru_maxrss;
    const bool written = write(fds[1], &report, sizeof report) == sizeof report;
    // _exit leaves at once without running atexit handlers or flushing stdio buffers inherited
    // from the parent. The exit status tells whether the whole report reached the pipe.
    _exit(written ? 0 : 1);
  }
  // Closing the parent's write end lets read see end-of-file, and thus a short read, if the child
  // exits without writing.
  close(fds[1]);

  // The poster's side is built before waiting, so its construction is not timed.
  std::unique_ptr<TBenchSide> side = make_side();
  while (state->scanner_ready.load() == 0) usleep(1000);
  // Polls every millisecond until the child has opened the table or reported failure, so the timed
  // posting always overlaps a running scanner.
  if (state->scanner_ready.load() < 0) throw std::runtime_error("the scanner did not start");
  const TStaffGenerator generator(request.Records);
  TStopwatch clock;
  clock.Start();
  side->Open(request.Directory);
  clock.Stop();
  InsertRows(*side, generator, request.FirstRow, request.Posts, clock);
  clock.Start();
  side->Close();
  clock.Stop();
  // Set only after Close, so the scanner keeps scanning for the whole timed posting, including the
  // close.
  state->stop.store(true);

  TScannerReport report{};
  // Blocks until the child, having seen `stop`, finishes its pass and writes the report.
  const bool read_ok = read(fds[0], &report, sizeof report) == sizeof report;
  close(fds[0]);
  int status = 0;
  waitpid(scanner, &status, 0);
  munmap(memory, sizeof(TTwoProcessState));
  // Any of a short report, a caught exception, or an abnormal or nonzero exit fails the run.
  if (!read_ok || report.failed != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the scanning process failed");
  }
  const TScanResult contents = Contents(*side, request.Directory);
  Expect(contents.Count == request.Records + request.Posts, "every posted record stored");
  TRunOutcome outcome;
  outcome.Metrics.push_back({"6a", clock.Seconds(), request.Posts, contents.Checksum});
  // The scanner's checksum is 0 because its passes can be cut off at any point.
  outcome.Metrics.push_back({"6b", report.seconds, report.records, 0});
  // ru_maxrss of the child, which Linux reports in kilobytes.
  outcome.PeerMaxRssKib = report.max_rss_kib;
  return outcome;
}

// The condition of a filter workload on the base table of n records.
TFilterCondition FilterConditionOf(TWorkload workload, std::uint32_t n) {
  TFilterCondition condition;
  // Filter scan ("7b") uses the active-writers condition; the index filter ("7a") uses a
  // staff-number range.
  if (workload == TWorkload::kFilterScan) {
    condition.Kind = TFilterCondition::TKind::kActiveWriters;
    return condition;
  }
  // The staff numbers are 1 .. n: a range of 1% of them (at least one) in the middle.
  const std::uint32_t width = std::max<std::uint32_t>(n / 100, 1);
  condition.Kind = TFilterCondition::TKind::kStaffIdRange;
  // With n = 1000, width is 10, Low = (1000 - 10) / 2 + 1 = 496 and High = 506. With n = 0, min
  // keeps the subtraction from wrapping, giving Low = 1 and High = 2.
  condition.Low = static_cast<std::int32_t>((n - std::min(width, n)) / 2 + 1);
  condition.High = condition.Low + static_cast<std::int32_t>(width);
  return condition;
}

// Timed: the filter set, its records counted, then read once (metric "7a"); on a side that
// keeps the filtered view, a second walk over it ("7a2"). Both must find exactly the records
// of the base table's rows that pass, so every side counts the same.
TRunOutcome RunFilter(const TRunRequest& request, TBenchSide& side) {
  const std::string key = WorkloadName(request.Workload);
  const std::string again_key = key + "2";
  const TFilterCondition condition = FilterConditionOf(request.Workload, request.Records);
  TScanResult expected;
  const TStaffGenerator generator(request.Records);
  TStaffRow row;
  // The expected count and checksum come from applying the same condition to every generated base
  // row, before the table is opened.
  for (std::uint32_t i = 0; i < request.Records; ++i) {
    generator.Row(i, &row);
    if (!condition.Passes(row)) continue;
    ++expected.Count;
    expected.Checksum += MixRecord(row.StaffId, row.StaffName.View(), row.UserId.View());
  }

  TRunOutcome outcome;
  side.Open(request.Directory);
  // Preparing the filter is left off the clock; only applying it and the first walk are timed.
  side.PrepareFilter(condition);
  TStopwatch clock;
  clock.Start();
  const std::int64_t count = side.ApplyFilter(condition);
  const TScanResult scan = side.ScanFiltered();
  clock.Stop();
  EndMetric(key.c_str());
  // A negative count from ApplyFilter fails here rather than being cast to a huge unsigned value.
  Expect(count >= 0 && static_cast<std::uint64_t>(count) == scan.Count,
         "the filter's count agrees with its walk");
  Expect(scan.Count == expected.Count && scan.Checksum == expected.Checksum,
         "the filter passes exactly the records for which the condition holds");
  outcome.Metrics.push_back({key, clock.Seconds(), scan.Count, scan.Checksum});
  // Only sides that keep the filtered view get the second metric, key plus "2", e.g. "7a2".
  if (side.KeepsFilteredView()) {
    TStopwatch again_clock;
    again_clock.Start();
    const TScanResult again = side.ScanFiltered();
    again_clock.Stop();
    EndMetric(again_key.c_str());
    Expect(again.Count == scan.Count && again.Checksum == scan.Checksum,
           "a second walk reads the same records");
    outcome.Metrics.push_back({again_key, again_clock.Seconds(), again.Count, again.Checksum});
  }
  side.Close();
  return outcome;
}

// ---- SQL workloads --------------------------------------------------------------------------

// The statements, as the staff tool writes them where it has them (8a, 8b). The bench's Staff
// table names its columns as Staff.dat does (Staff_ID, User_ID, Access_Level, Staff_Name,
// Visible_Tabs); both engines compare column names without regard to case.
constexpr const char* kSqlMaxText = "select max( Staff_id ) from Staff";
constexpr const char* kSqlCountText = "select count( User_ID ) from Staff where User_ID = :cUserID";
constexpr const char* kSqlGroupText =
    "select Access_Level, count(*) from Staff group by Access_Level";
constexpr const char* kSqlJoinText =
    "select count(*) from Staff inner join Levels on Staff.Access_Level = Levels.Access_Level";
constexpr const char* kSqlLikeText = "select count(*) from Staff where Staff_Name like '%mith%'";
constexpr const char* kSqlInsertText = "insert into Staff2 select * from Staff";
// Runs of 8a and 8b, each executing a statement that was prepared once.
constexpr std::uint32_t kSqlMaxRuns = 1000;
constexpr std::uint32_t kSqlCountRuns = 10000;
// Joins the values of one result row into the single text that AddAnswerRow takes.
constexpr char kValueSeparator = '\t';

// The answer that result rows with these values give.
TSqlAnswer AnswerOf(const std::vector<std::vector<std::string>>& rows) {
  // Each row becomes its values joined by tabs, e.g. {{"A","3"},{"B","5"}} gives "A\t3" and
  // "B\t5".
  TSqlAnswer answer;
  for (const std::vector<std::string>& row : rows) {
    std::string text;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += kValueSeparator;
      text += row[i];
    }
    AddAnswerRow(text, &answer);
  }
  // First is kept only for error messages; it stays empty when there are no rows or the first row
  // has no values.
  if (!rows.empty() && !rows.front().empty()) answer.First = rows.front().front();
  return answer;
}

void ExpectAnswer(const TSqlAnswer& got, const TSqlAnswer& expected, const std::string& what) {
  // Only the row count and checksum decide the result; First is just quoted in the message.
  Expect(got.Rows == expected.Rows && got.Checksum == expected.Checksum,
         what + ": the result rows are those of the generated data (got " +
             std::to_string(got.Rows) + " rows, first value '" + got.First + "')");
}

// Whether a name contains "mith" as LIKE '%mith%' finds it: letters compared without regard to
// case, as both engines' LIKE compares them.
bool ContainsMith(std::string_view name) {
  std::string lower(name);
  // Lowercasing a copy makes "SMITHERS" and "Goldsmith" both match.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("mith") != std::string::npos;
}

// Metrics 8a to 8f. The statement is prepared once, off the clock, and only its executions are
// timed.
TRunOutcome RunSql(const TRunRequest& request, TBenchSide& side) {
  const std::uint32_t n = request.Records;
  const TStaffGenerator generator(n);
  const std::string key = WorkloadName(request.Workload);
  TRunOutcome outcome;
  TStopwatch clock;
  side.OpenSql(request.Directory);
  switch (request.Workload) {
    case TWorkload::kSqlMax: {
      side.PrepareSql(kSqlMaxText);
      TSqlAnswer total;
      clock.Start();
      for (std::uint32_t i = 0; i < kSqlMaxRuns; ++i) {
        const TSqlAnswer answer = side.ExecuteSql({});
        total.Rows += answer.Rows;
        total.Checksum += answer.Checksum;
        // Keeps the last run's first value, only for the failure message.
        total.First = answer.First;
      }
      clock.Stop();
      // The one-row answer a single run must give, e.g. "5000" for n = 5000. Checksums add, so
      // 1000 runs must total 1000 times its checksum.
      const TSqlAnswer one = AnswerOf({{std::to_string(n)}});
      Expect(total.Rows == kSqlMaxRuns && total.Checksum == one.Checksum * kSqlMaxRuns,
             "8a: every run finds the largest staff number (got '" + total.First + "')");
      outcome.Metrics.push_back({key, clock.Seconds(), kSqlMaxRuns, total.Checksum});
      break;
    }
    case TWorkload::kSqlCount: {
      side.PrepareSql(kSqlCountText);
      // Every tenth value names nobody; the others are the user IDs of random rows.
      TRandom random(kDataSeed ^ 8);
      std::vector<std::string> users(kBatchRows);
      std::vector<TSqlAnswer> answers(kBatchRows);
      TStaffRow row;
      TSqlAnswer total;
      std::uint64_t found = 0;
      for (std::uint32_t done = 0; done < kSqlCountRuns;) {
        const std::uint32_t size = std::min(kBatchRows, kSqlCountRuns - done);
        for (std::uint32_t i = 0; i < size; ++i) {
          // Random base rows are drawn with repeats, and their user IDs are built before timing.
          generator.Row(random.Below(n), &row);
          // Runs 9, 19, 29 and so on use "nobody", so 1000 of the 10000 runs name no one and 9000
          // must each find exactly one row.
          users[i] = (done + i) % 10 == 9 ? "nobody" : std::string(row.UserId.View());
        }
        clock.Start();
        for (std::uint32_t i = 0; i < size; ++i) {
          answers[i] = side.ExecuteSql({users[i]});
        }
        clock.Stop();
        // The count as the staff tool reads it (AsInteger): COUNT of a column over no rows is
        // NULL in our dialect and 0 in SQLite's, both 0 to the application.
        for (std::uint32_t i = 0; i < size; ++i) {
          // Normalising NULL to "0" before adding to the checksum makes both engines produce the
          // same total.
          const std::string count = answers[i].First == "NULL" ? "0" : answers[i].First;
          const TSqlAnswer read = AnswerOf({{count}});
          total.Rows += answers[i].Rows;
          total.Checksum += read.Checksum;
          // Passing the check also requires each generated user ID to appear in exactly one row.
          found += count == "1";
        }
        done += size;
      }
      Expect(total.Rows == kSqlCountRuns && found == kSqlCountRuns - kSqlCountRuns / 10,
             "8b: each user ID counted once, each unknown one not at all");
      outcome.Metrics.push_back({key, clock.Seconds(), kSqlCountRuns, total.Checksum});
      break;
    }
    case TWorkload::kSqlGroup:
    case TWorkload::kSqlJoin:
    case TWorkload::kSqlLike: {
      // Expected answers for 8c to 8e come from one untimed pass over the generated rows. std::map
      // keeps the levels in ascending string order.
      std::map<std::string, std::uint64_t> levels;
      std::uint64_t like = 0;
      TStaffRow row;
      for (std::uint32_t i = 0; i < n; ++i) {
        generator.Row(i, &row);
        ++levels[std::string(row.AccessLevel.View())];
        like += ContainsMith(row.StaffName.View());
      }
      TSqlAnswer expected;
      const char* text = kSqlLikeText;
      if (request.Workload == TWorkload::kSqlGroup) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& [level, count] : levels) rows.push_back({level, std::to_string(count)});
        expected = AnswerOf(rows);
        text = kSqlGroupText;
      } else if (request.Workload == TWorkload::kSqlJoin) {
        // The Levels table is created off the clock. Expecting a count of n means each Staff row
        // must match exactly one Levels row.
        side.CreateLevelsTable();
        expected = AnswerOf({{std::to_string(n)}});
        text = kSqlJoinText;
      } else {
        expected = AnswerOf({{std::to_string(like)}});
      }
      side.PrepareSql(text);
      clock.Start();
      const TSqlAnswer answer = side.ExecuteSql({});
      clock.Stop();
      ExpectAnswer(answer, expected, key);
      outcome.Metrics.push_back({key, clock.Seconds(), n, answer.Checksum});
      break;
    }
    case TWorkload::kSqlInsertUpdate: {
      // The empty copy table is made untimed. The copy ("8f1") and the update ("8f2") each get
      // their own clock and dump.
      side.CreateStaffCopy("Staff2");
      side.PrepareSql(kSqlInsertText);
      clock.Start();
      const TSqlAnswer inserted = side.ExecuteSql({});
      clock.Stop();
      EndMetric("8f1");
      // Staff numbers are 1 .. n: those below n/10.
      const std::uint32_t bound = n / 10;
      // Staff numbers below bound are 1 .. bound - 1, e.g. n = 1000 gives bound 100 and 99
      // updates; when n < 10, bound is 0 and no rows change.
      const std::int64_t expected_updates = bound > 0 ? bound - 1 : 0;
      side.PrepareSql("update Staff2 set Visible_Tabs = 0 where Staff_ID < " +
                      std::to_string(bound));
      TStopwatch update_clock;
      update_clock.Start();
      const TSqlAnswer updated = side.ExecuteSql({});
      update_clock.Stop();
      EndMetric("8f2");
      Expect(inserted.RowsAffected == static_cast<std::int64_t>(n),
             "8f: every record copied (" + std::to_string(inserted.RowsAffected) + ")");
      Expect(updated.RowsAffected == expected_updates,
             "8f: the first tenth of the staff numbers updated (" +
                 std::to_string(updated.RowsAffected) + ")");
      outcome.Metrics.push_back({"8f1", clock.Seconds(), n, n + 1ull});
      outcome.Metrics.push_back({"8f2", update_clock.Seconds(),
                                 static_cast<std::uint64_t>(updated.RowsAffected),
                                 static_cast<std::uint64_t>(updated.RowsAffected) + 1});
      side.Close();
      // Returns early because 8f has already dumped its two metrics under its own names; the
      // shared dump below is skipped.
      return outcome;
    }
    default:
      throw std::runtime_error("not an SQL workload");
  }
  // One dump for 8a to 8e, named after the workload's key.
  EndMetric(key.c_str());
  side.Close();
  return outcome;
}

// ---- Changes of the table's definition ----------------------------------------------------

constexpr const char* kAddedColumn = "Notes";
constexpr int kAddedColumnSize = 40;
// The column count ColumnCount must report for the base table; adding a column must make it 27.
constexpr int kStaffColumns = 26;

// Untimed: every record still there, and the name order (through the STAFF_NAME index, which
// 9 builds and 10 builds again) holds exactly the records.
TScanResult CheckChangedTable(TBenchSide& side, const TRunRequest& request, int columns) {
  const TScanResult contents = Contents(side, request.Directory);
  Expect(contents.Count == request.Records, "every record kept");
  side.Open(request.Directory);
  const TScanResult by_name = side.Scan(true);
  // Read while the table is still open, after the name-order scan.
  const int found_columns = side.ColumnCount();
  side.Close();
  Expect(by_name.Count == contents.Count && by_name.Checksum == contents.Checksum,
         "the name index holds exactly the records");
  Expect(found_columns == columns, "the table has " + std::to_string(columns) + " columns (found " +
                                       std::to_string(found_columns) + ")");
  return contents;
}

// 9: the table loses its STAFF_NAME index off the clock; adding it back, with its keys built
// from the n records, is timed.
TRunOutcome RunAddIndex(const TRunRequest& request, TBenchSide& side) {
  // Dropping the index is untimed, so the metric covers only rebuilding its keys over the n
  // records.
  side.DropNameIndex(request.Directory);
  TStopwatch clock;
  clock.Start();
  side.AddNameIndex(request.Directory);
  clock.Stop();
  EndMetric("9");
  const TScanResult contents = CheckChangedTable(side, request, kStaffColumns);
  return {{{"9", clock.Seconds(), request.Records, contents.Checksum}}, 0};
}

// 10: a column added at the end, which copies every record into the new layout.
TRunOutcome RunAddColumn(const TRunRequest& request, TBenchSide& side) {
  TStopwatch clock;
  clock.Start();
  // The table's own directory is changed in place, so the check afterward sees the new layout.
  side.AddColumn(request.Directory, kAddedColumn, kAddedColumnSize);
  clock.Stop();
  EndMetric("10");
  const TScanResult contents = CheckChangedTable(side, request, kStaffColumns + 1);
  return {{{"10", clock.Seconds(), request.Records, contents.Checksum}}, 0};
}

}  // namespace

std::string WorkloadName(TWorkload workload) {
  switch (workload) {
    case TWorkload::kFilterByIndex:
      return "7a";
    case TWorkload::kFilterScan:
      return "7b";
    case TWorkload::kSqlMax:
    case TWorkload::kSqlCount:
    case TWorkload::kSqlGroup:
    case TWorkload::kSqlJoin:
    case TWorkload::kSqlLike:
    case TWorkload::kSqlInsertUpdate:
      // SQL names come from the enumerator's offset from kSqlMax: kSqlMax gives "8a", and an
      // enumerator three past it gives "8d". This requires the six SQL enumerators to be
      // consecutive.
      return std::string("8") + static_cast<char>('a' + static_cast<int>(workload) -
                                                  static_cast<int>(TWorkload::kSqlMax));
    case TWorkload::kAddIndex:
      return "9";
    case TWorkload::kAddColumn:
      return "10";
    default:
      // Any other workload is named by its numeric value.
      return std::to_string(static_cast<int>(workload));
  }
}

// True for kLookup, kScan, both filters and kSqlMax through kSqlLike. Every other workload,
// including kSqlInsertUpdate and kTwoProcess, yields false.
bool ReadsOnly(TWorkload workload) {
  switch (workload) {
    case TWorkload::kLookup:
    case TWorkload::kScan:
    case TWorkload::kFilterByIndex:
    case TWorkload::kFilterScan:
    case TWorkload::kSqlMax:
    case TWorkload::kSqlCount:
    case TWorkload::kSqlGroup:
    case TWorkload::kSqlJoin:
    case TWorkload::kSqlLike:
      return true;
    default:
      return false;
  }
}

std::vector<TWorkload> ParseWorkloads(const std::string& name) {
  // Group names expand to all of their members; "7" gives both filter workloads.
  if (name == "7") return {TWorkload::kFilterByIndex, TWorkload::kFilterScan};
  if (name == "8") {
    std::vector<TWorkload> sql;
    for (int value = static_cast<int>(TWorkload::kSqlMax);
         value <= static_cast<int>(TWorkload::kSqlInsertUpdate); ++value) {
      sql.push_back(static_cast<TWorkload>(value));
    }
    return sql;
  }
  // Any other name is matched against WorkloadName over the enum range kBulkInsert .. kAddColumn,
  // so "7a" or "8c" gives one workload. An unknown name gives an empty vector.
  for (int value = static_cast<int>(TWorkload::kBulkInsert);
       value <= static_cast<int>(TWorkload::kAddColumn); ++value) {
    const auto workload = static_cast<TWorkload>(value);
    if (WorkloadName(workload) == name) return {workload};
  }
  return {};
}

TRunOutcome RunWorkload(const TRunRequest& request,
                        const std::function<std::unique_ptr<TBenchSide>()>& make_side) {
  // The two-process workload is dispatched before a side is made, because it builds one side in
  // each process itself.
  if (request.Workload == TWorkload::kTwoProcess) return RunTwoProcess(request, make_side);
  std::unique_ptr<TBenchSide> side = make_side();
  switch (request.Workload) {
    case TWorkload::kBulkInsert:
      return RunBulkInsert(request, *side);
    case TWorkload::kPostInsert:
      return RunPostInsert(request, *side);
    case TWorkload::kLookup:
      return RunLookups(request, *side);
    case TWorkload::kScan:
      return RunScans(request, *side);
    case TWorkload::kUpdateDelete:
      return RunUpdateDelete(request, *side);
    case TWorkload::kFilterByIndex:
    case TWorkload::kFilterScan:
      return RunFilter(request, *side);
    case TWorkload::kSqlMax:
    case TWorkload::kSqlCount:
    case TWorkload::kSqlGroup:
    case TWorkload::kSqlJoin:
    case TWorkload::kSqlLike:
    case TWorkload::kSqlInsertUpdate:
      return RunSql(request, *side);
    case TWorkload::kAddIndex:
      return RunAddIndex(request, *side);
    case TWorkload::kAddColumn:
      return RunAddColumn(request, *side);
    case TWorkload::kTwoProcess:
      break;
  }
  // Reached for kTwoProcess, which returns above, and for any value outside the listed
  // enumerators.
  throw std::runtime_error("unknown workload");
}

// Creates and loads the n base rows 0 .. n - 1 in one transaction, without reporting a time; the
// read workloads expect this table to exist.
void BuildBaseTable(TBenchSide& side, const std::string& directory, std::uint32_t n) {
  side.CreateTable(directory);
  side.Open(directory);
  side.StartTransaction();
  TStopwatch clock;
  // InsertRows requires a stopwatch; this one is never read.
  InsertRows(side, TStaffGenerator(n), 0, n, clock);
  side.Commit();
  side.Close();
}

}  // namespace tabula::bench
