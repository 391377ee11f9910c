// tabula-bench: the engine against SQLite on the staff table, side by side.
//
// The harness never touches a table itself. Every run of a workload is a child process (this
// program started again with --child), so that each side's peak memory is the child's maximum
// resident set size as wait4 reports it, and the sides alternate run by run so that drift of a
// shared machine falls on both. Base tables of n records are built once per size and side and
// copied for the workloads that change them. With --instructions one more run of each side goes
// under callgrind, which counts the instructions of the timed work only.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_side.h"
#include "bench/workloads.h"

namespace tabula::bench {

namespace {

namespace fs = std::filesystem;

// ---- Options ------------------------------------------------------------------------------

struct TOptions {
  // Table sizes, with one base table per size and side. --records replaces this list instead of
  // extending it, and the runs of a size start only after all of that size's bases are built.
  std::vector<std::uint32_t> Records = {10000, 100000};
  // Runs of each workload per side. The tables report medians, so an odd count gives the middle
  // run itself and an even count gives the mean of the two middle runs.
  int Runs = 5;
  // Durability configurations. Workloads that only read run under the first of these alone and are
  // filed under "any".
  std::vector<TDurability> Configs = {TDurability::kFast, TDurability::kDurable};
  // Every workload by default. --workloads replaces this list in the order given, and one name
  // there may add several workloads.
  std::vector<TWorkload> Workloads = {
      TWorkload::kBulkInsert,    TWorkload::kPostInsert,      TWorkload::kLookup,
      TWorkload::kScan,          TWorkload::kUpdateDelete,    TWorkload::kTwoProcess,
      TWorkload::kFilterByIndex, TWorkload::kFilterScan,      TWorkload::kSqlMax,
      TWorkload::kSqlCount,      TWorkload::kSqlGroup,        TWorkload::kSqlJoin,
      TWorkload::kSqlLike,       TWorkload::kSqlInsertUpdate, TWorkload::kAddIndex,
      TWorkload::kAddColumn};
  // The sides that are compared. "sqlite" is the reference of the result table, and Run rotates
  // the order of these from run to run.
  std::vector<std::string> Sides = {"sqlite", "components", "cursor"};
  // Posts of workloads 2 and 6 per configuration; 0 = no limit (n for 2, n/10 for 6). Each
  // post outside a transaction costs SQLite a journal file of its own (over 300 us here), so
  // a million posts would take each SQLite run most of half an hour: the fast configuration
  // posts at most 100,000 records, which changes nothing up to 100,000 records.
  std::uint32_t PostsFast = 100000;
  // Cap for the durable configuration. PostsOf takes the smaller of this and the natural count, so
  // with n = 10,000 workload 2 posts 1,000 records into a copy of the 10,000-record base.
  std::uint32_t PostsDurable = 1000;
  // 6 << 20 is 6,291,456 bytes, the 6144 KiB that the usage text gives. It is passed to each child
  // as a decimal byte count.
  std::int64_t CacheBytes = 6 << 20;
  // Record counts whose runs are repeated under callgrind (empty: none).
  std::vector<std::uint32_t> InstructionRecords;
  // When empty, PrepareDirectory makes a fresh directory with mkdtemp. Either way Run removes the
  // directory at the end unless Keep is set.
  std::string Directory;
  // The result table always goes to standard output. When this is not empty, the table is also
  // written to this file, replacing its contents.
  std::string Output;
  bool Keep = false;
  bool Smoke = false;
};

// Splits on commas and drops empty parts, so "1000,,5000," yields two parts and a text of only
// commas yields none.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Accepts digit separators, so "1_000_000" and "1'000'000" both parse to 1000000.
std::uint32_t ParseCount(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != '_' && c != '\'') digits += c;
  }
  char* end = nullptr;
  const unsigned long value = std::strtoul(digits.c_str(), &end, 10);
  // Rejects text with no digits left, anything strtoul did not consume (such as "10k" or a space),
  // and values above 50,000,000. end points at the first unused character, so it is the terminator
  // only when everything was read.
  if (digits.empty() || *end != '\0' || value > 50000000ul) {
    throw std::runtime_error("not a record count: " + text);
  }
  return static_cast<std::uint32_t>(value);
}

// This name is used both on the child command line and in the configuration column.
// ParseDurability reads it back, so the two must stay in step.
const char* DurabilityName(TDurability durability) {
  return durability == TDurability::kDurable ? "durable" : "fast";
}

TDurability ParseDurability(const std::string& text) {
  if (text == "fast") return TDurability::kFast;
  if (text == "durable") return TDurability::kDurable;
  throw std::runtime_error("unknown configuration: " + text);
}

void PrintUsage() {
  std::cout
      << "usage: tabula-bench [options]\n"
         "  --records N[,N...]     table sizes (default 10000,100000)\n"
         "  --runs R               runs per workload and side, median reported (default 5)\n"
         "  --configs fast,durable configurations (default both)\n"
         "  --workloads W[,W...]   workloads 1 .. 6, 7a, 7b (7: both), 8a .. 8f (8: all six),\n"
         "                         9, 10 (default all)\n"
         "  --sides S[,S...]       sqlite, components (ours through the dataset components),\n"
         "                         cursor (ours through the engine cursor); default all three\n"
         "  --posts-fast P         posts of workloads 2 and 6, fast: n and n/10, at most P\n"
         "                         (default 100000; 0: no limit)\n"
         "  --posts-durable P      posts of workloads 2 and 6, durable (default 1000)\n"
         "  --cache-kib K          cache of the whole table on each side (default 6144)\n"
         "  --instructions N[,N]   count instructions (callgrind) at these sizes\n"
         "  --dir DIR              working directory (default: a new one under /tmp)\n"
         "  --out FILE             also write the result table (markdown) to FILE\n"
         "  --keep                 keep the working directory\n"
         "  --smoke                1,000 records, one run, checks only (the test suite's run)\n";
}

// Options are read left to right, so a later option overrides an earlier one. For example,
// "--smoke --records 5000" runs 5,000 records once, while "--records 5000 --smoke" runs 1,000.
TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and steps i past it, so the loop does not
    // read the value as an option. Throws when the option is the last argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--records") {
      options.Records.clear();
      for (const std::string& part : Split(value())) options.Records.push_back(ParseCount(part));
    } else if (arg == "--runs") {
      // atoi gives 0 for text that is not a number, and max raises that, or any negative, to one
      // run.
      options.Runs = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--configs") {
      options.Configs.clear();
      for (const std::string& part : Split(value()))
        options.Configs.push_back(ParseDurability(part));
    } else if (arg == "--workloads") {
      options.Workloads.clear();
      for (const std::string& part : Split(value())) {
        // An empty expansion means the name is unknown. A single name can add several workloads at
        // once.
        const std::vector<TWorkload> workloads = ParseWorkloads(part);
        if (workloads.empty()) throw std::runtime_error("unknown workload: " + part);
        options.Workloads.insert(options.Workloads.end(), workloads.begin(), workloads.end());
      }
    } else if (arg == "--sides") {
      // Replaces the default sides. The names are checked only after the whole command line has
      // been read.
      options.Sides = Split(value());
    } else if (arg == "--posts-fast") {
      options.PostsFast = ParseCount(value());
    } else if (arg == "--posts-durable") {
      options.PostsDurable = ParseCount(value());
    } else if (arg == "--cache-kib") {
      // Given in KiB and stored in bytes, so 6144 gives 6,291,456. ParseCount caps the KiB value
      // at 50,000,000, which still fits the 64-bit field once multiplied.
      options.CacheBytes = static_cast<std::int64_t>(ParseCount(value())) * 1024;
    } else if (arg == "--instructions") {
      // Unlike --records, this appends, so two --instructions options add up. A later --smoke
      // empties the list.
      for (const std::string& part : Split(value())) {
        options.InstructionRecords.push_back(ParseCount(part));
      }
    } else if (arg == "--dir") {
      options.Directory = value();
    } else if (arg == "--out") {
      options.Output = value();
    } else if (arg == "--keep") {
      options.Keep = true;
    } else if (arg == "--smoke") {
      options.Smoke = true;
      options.Records = {1000};
      options.Runs = 1;
      options.PostsDurable = 20;
      // The smoke run counts no instructions, and with Runs at 1 its medians are single values.
      options.InstructionRecords.clear();
    } else if (arg == "--help" || arg == "-h") {
      PrintUsage();
      // Help exits at once with status 0 and ignores any later option.
      std::exit(0);
    } else {
      throw std::runtime_error("unknown option: " + arg);
    }
  }
  // Sides are checked here, after parsing, so an unknown side stops the program before any
  // directory is made or any child is started.
  for (const std::string& side : options.Sides) {
    if (side != "sqlite" && side != "components" && side != "cursor")
      throw std::runtime_error("unknown side: " + side);
  }
  return options;
}

// ---- The child process --------------------------------------------------------------------

std::unique_ptr<TBenchSide> MakeSide(const std::string& name, const TSideOptions& options) {
  // Maps the side name to its factory; "cursor" is served by MakeTabulaSide.
  if (name == "sqlite") return MakeSqliteSide(options);
  if (name == "components") return MakeComponentsSide(options);
  if (name == "cursor") return MakeTabulaSide(options);
  throw std::runtime_error("unknown side: " + name);
}

// The exit status of a child whose side cannot run the workload yet.
constexpr int kExitUnsupported = 3;

// --child SIDE WORKLOAD|base N POSTS FIRST_ROW CREATE DURABILITY CACHE_BYTES DIRECTORY
int ChildMain(int argc, char** argv) {
  // The arguments are argv[0], "--child" and the nine values below. ChildArgs builds them in this
  // same order, so a change must be made in both places.
  if (argc != 11) {
    std::cerr << "tabula-bench: bad child arguments\n";
    return 2;
  }
  try {
    const std::string side_name = argv[2];
    const std::string workload = argv[3];
    TSideOptions side_options;
    // Reads the configuration name as DurabilityName wrote it. An unknown name throws, and the
    // child exits 1.
    side_options.Durability = ParseDurability(argv[8]);
    side_options.CacheBytes = std::atoll(argv[9]);
    // RunWorkload gets a factory rather than a ready side, so the workload decides when sides are
    // made.
    auto make_side = [&] { return MakeSide(side_name, side_options); };
    TRunRequest request;
    request.Records = ParseCount(argv[4]);
    request.Posts = ParseCount(argv[5]);
    request.FirstRow = ParseCount(argv[6]);
    // Only "1" means create the table; ChildArgs writes either "1" or "0".
    request.CreateTable = std::string(argv[7]) == "1";
    request.Directory = argv[10];
    // The base build writes the n-record table into the directory and prints no metric. Spawn
    // exempts "base" from its rule that a successful child must report a metric.
    if (workload == "base") {
      BuildBaseTable(*make_side(), request.Directory, request.Records);
      return 0;
    }
    const std::vector<TWorkload> workloads = ParseWorkloads(workload);
    if (workloads.size() != 1) throw std::runtime_error("unknown workload: " + workload);
    request.Workload = workloads.front();
    const TRunOutcome outcome = RunWorkload(request, make_side);
    for (const TMetric& metric : outcome.Metrics) {
      // Prints one line per metric on standard output, the only stream the parent captures: key,
      // seconds, operation count and checksum, separated by spaces. A key must therefore not
      // contain a space.
      std::printf("metric %s %.9f %llu %llu\n", metric.Key.c_str(), metric.Seconds,
                  static_cast<unsigned long long>(metric.Ops),
                  static_cast<unsigned long long>(metric.Check));
    }
    // The peak memory of a peer process. Spawn keeps the larger of this and the child's own
    // maximum.
    std::printf("peer_rss %ld\n", outcome.PeerMaxRssKib);
    std::fflush(stdout);
    return 0;
  } catch (const TUnsupported& error) {
    std::cerr << "tabula-bench child (" << argv[2] << ", workload " << argv[3]
              << "): unsupported: " << error.what() << "\n";
    return kExitUnsupported;
  } catch (const std::exception& error) {
    std::cerr << "tabula-bench child (" << argv[2] << ", workload " << argv[3]
              << "): " << error.what() << "\n";
    return 1;
  }
}

// ---- Spawning -----------------------------------------------------------------------------

struct TChildResult {
  bool Ok = false;
  bool Unsupported = false;
  std::vector<TMetric> Metrics;
  long MaxRssKib = 0;
  std::uint64_t Instructions = 0;
};

// Uses the target of /proc/self/exe. If the link cannot be read, it falls back to the bare name,
// which execvp then looks up on PATH.
std::string SelfPath() {
  std::error_code error;
  const fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string("tabula-bench") : path.string();
}

// Runs `args` (argv[0] first) with its standard output captured.
TChildResult Spawn(const std::vector<std::string>& args) {
  // A failed pipe or fork leaves the result with Ok false and no metrics, which counts as a
  // failure.
  TChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  // Flushed before fork, so text still buffered in this process is not written a second time by
  // the child.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return result;
  // In the child, standard output goes to the pipe while standard error stays shared with the
  // parent, so progress and error lines reach the terminal directly.
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // execvp searches PATH, which lets the first argument be "valgrind" or the bare name from
    // SelfPath.
    execvp(argv[0], argv.data());
    // Reached only if exec failed. _exit leaves at once without flushing stdio buffers copied from
    // the parent, and 127 is neither 0 nor 3, so the parent counts a failure.
    _exit(127);
  }
  // The parent closes its write end so that read returns 0 once every process holding the write
  // end has closed it.
  close(fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, got);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  // Blocks until the child exits and collects its resource usage; on Linux ru_maxrss is in KiB.
  wait4(pid, &status, 0, &usage);
  // Ok needs a normal exit with status 0. A child killed by a signal is neither Ok nor
  // Unsupported.
  result.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.Unsupported = WIFEXITED(status) && WEXITSTATUS(status) == kExitUnsupported;
  result.MaxRssKib = usage.ru_maxrss;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "metric") {
      TMetric metric;
      // Fields are read in the order ChildMain printed them. Lines with any other tag are ignored.
      fields >> metric.Key >> metric.Seconds >> metric.Ops >> metric.Check;
      result.Metrics.push_back(metric);
    } else if (tag == "peer_rss") {
      long peer = 0;
      fields >> peer;
      result.MaxRssKib = std::max(result.MaxRssKib, peer);
    }
  }
  // A workload child that exits 0 but prints no metric counts as failed; base builds print none
  // and are exempt. Under callgrind, args[3] is a valgrind option rather than the workload, and
  // base builds never run there.
  if (result.Ok && result.Metrics.empty() && args.size() > 3 && args[3] != "base") {
    result.Ok = false;
  }
  return result;
}

// The instructions callgrind collected per metric: each metric's dump file ("<prefix>.<pid>.<n>")
// names it as the trigger of the dump and gives its total.
std::map<std::string, std::uint64_t> CollectedInstructions(const fs::path& directory,
                                                           const std::string& prefix) {
  std::map<std::string, std::uint64_t> totals;
  // Only files whose names begin with the prefix are read, so the "log" file beside the "out"
  // dumps is skipped.
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream dump(entry.path());
    std::string line;
    std::string key;
    while (std::getline(dump, line)) {
      constexpr std::string_view kTrigger = "desc: Trigger: Client Request: ";
      // The key a trigger line names applies to the totals lines that follow it in the same file.
      if (line.rfind(kTrigger, 0) == 0) key = line.substr(kTrigger.size());
      if (line.rfind("totals: ", 0) == 0 && !key.empty()) {
        // Skips the 8 characters of "totals: ". Dumps that name the same key are added together.
        totals[key] += std::strtoull(line.c_str() + 8, nullptr, 10);
      }
    }
  }
  return totals;
}

// system returns 0 only when the shell ran and valgrind exited 0, so a missing valgrind gives
// false.
bool HaveValgrind() { return std::system("valgrind --version >/dev/null 2>&1") == 0; }

// ---- Results ------------------------------------------------------------------------------

struct TSample {
  // One entry per timed run; the callgrind run adds nothing here.
  std::vector<double> Seconds;
  std::vector<std::uint64_t> Ops;
  // Only nonzero checksums are kept, so a metric without a checksum is compared on its operation
  // counts alone.
  std::vector<std::uint64_t> Checks;
  // The largest peak over all timed runs of this key.
  long MaxRssKib = 0;
  // Comes from the one callgrind run. 0 means there was none, and the tables show it as n/a.
  std::uint64_t Instructions = 0;
  // Set when any run of this key failed. Later successful runs still add their numbers.
  bool Failed = false;
  bool Unsupported = false;  // the side cannot run this workload yet
};

// (records, configuration, metric key, side)
using TSampleKey = std::tuple<std::uint32_t, std::string, std::string, std::string>;

// Sorts a copy. For example, 3, 1, 4, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. An empty
// list gives NaN, which Format prints as "n/a".
double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The metric of a filter workload's second walk over its filtered view ("7a" -> "7a2").
std::string SecondWalkKey(const std::string& key) { return key + "2"; }
// Must match the keys that SecondWalkKey makes from the two filter workloads' names.
bool IsSecondWalk(const std::string& key) { return key == "7a2" || key == "7b2"; }

const char* MetricLabel(const std::string& key) {
  static const std::map<std::string, const char*> labels = {
      {"1", "1 bulk insert, one transaction"},
      {"2", "2 insert, one post per record"},
      {"3", "3 point lookups by Staff_ID"},
      {"4a", "4a scan in Staff_Name order"},
      {"4b", "4b scan in natural order"},
      {"5a", "5a update Staff_Name (10%)"},
      {"5b", "5b delete (10%)"},
      {"6a", "6a two processes: posting"},
      {"6b", "6b two processes: scanning"},
      {"7a", "7a filter on a Staff_ID range (1%), count, walk"},
      {"7b", "7b filter on Access_Level and Active (no index), count, walk"},
      {"7a2", "7a second walk of the filtered view"},
      {"7b2", "7b second walk of the filtered view"},
      {"8a", "8a SQL max( Staff_id ), 1,000 times"},
      {"8b", "8b SQL count( User_ID ) = :cUserID, 10,000 times"},
      {"8c", "8c SQL count(*) group by Access_Level"},
      {"8d", "8d SQL join with Levels, count(*)"},
      {"8e", "8e SQL count(*) where Staff_Name like '%mith%'"},
      {"8f1", "8f1 SQL insert into Staff2 select * from Staff"},
      {"8f2", "8f2 SQL update Staff2 (10%)"},
      {"9", "9 add an index on Staff_Name"},
      {"10", "10 add a column (full copy)"}};
  const auto it = labels.find(key);
  // A key without a label shows as "?".
  return it != labels.end() ? it->second : "?";
}

// NaN becomes "n/a"; otherwise the value is rounded to the given decimals, so Format(1.5, 2) gives
// "1.50".
std::string Format(double value, int decimals) {
  if (std::isnan(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

class TBench {
 public:
  explicit TBench(TOptions options) : options_(std::move(options)), self_(SelfPath()) {}

  int Run() {
    PrepareDirectory();
    // Callgrind runs happen only when sizes were requested and valgrind answers. Otherwise a note
    // in the result table says why the counts are missing.
    const bool valgrind = !options_.InstructionRecords.empty() && HaveValgrind();
    if (!options_.InstructionRecords.empty() && !valgrind) {
      notes_.push_back("instruction counts unavailable: valgrind is not installed");
    }
    for (const std::uint32_t n : options_.Records) {
      // If any side's base fails to build, that whole size is skipped. The failure has already
      // been counted.
      if (!BuildBases(n)) continue;
      for (std::size_t c = 0; c < options_.Configs.size(); ++c) {
        const TDurability config = options_.Configs[c];
        for (const TWorkload workload : options_.Workloads) {
          // Reads do not depend on the configuration: they run once, under the first.
          const bool reads = ReadsOnly(workload);
          // Workloads that only read run under the first configuration only and are filed under
          // "any", so their rows do not repeat per configuration.
          if (reads && c > 0) continue;
          const std::string config_name = reads ? "any" : DurabilityName(config);
          for (int run = 0; run < options_.Runs; ++run) {
            for (std::size_t s = 0; s < sides_.size(); ++s) {
              // The first side rotates with the run. With sides a, b, c, run 0 goes a, b, c, run 1
              // goes b, c, a and run 2 goes c, a, b, so no side always runs first.
              const std::string& side = sides_[(s + static_cast<std::size_t>(run)) % sides_.size()];
              RunOne(n, config, config_name, workload, side, false);
            }
          }
          // The two-process workload is never run under callgrind.
          const bool count =
              valgrind && workload != TWorkload::kTwoProcess &&
              std::find(options_.InstructionRecords.begin(), options_.InstructionRecords.end(),
                        n) != options_.InstructionRecords.end();
          if (count) {
            // Adds one counted run per side, after its timed runs, in fixed side order.
            for (const std::string& side : sides_)
              RunOne(n, config, config_name, workload, side, true);
          }
        }
      }
    }
    // The table is built before the exit status is chosen, because CheckAgreement adds any
    // mismatches to failures_ while the table is built.
    const std::string table = ResultTable();
    std::cout << table;
    if (!options_.Output.empty()) std::ofstream(options_.Output) << table;
    // This also removes a directory given with --dir, along with everything in it.
    if (!options_.Keep) fs::remove_all(directory_);
    // Exits 1 if any base build, run or agreement check failed.
    return failures_ == 0 ? 0 : 1;
  }

 private:
  void PrepareDirectory() {
    if (options_.Directory.empty()) {
      // mkdtemp replaces the six X's in place, so the pattern must be a writable array; afterwards
      // it holds the new name.
      char pattern[] = "/tmp/tabula_bench_XXXXXX";
      if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a directory");
      directory_ = pattern;
    } else {
      directory_ = options_.Directory;
      fs::create_directories(directory_);
    }
    sides_ = options_.Sides;
  }

  fs::path BaseDir(std::uint32_t n, const std::string& side) const {
    // Each size and side has its own base directory, such as <dir>/10000/base-sqlite.
    return directory_ / (std::to_string(n)) / ("base-" + side);
  }

  // The order of these values matches the argv indices that ChildMain reads.
  std::vector<std::string> ChildArgs(const std::string& side, const std::string& workload,
                                     std::uint32_t n, std::uint32_t posts, std::uint32_t first,
                                     bool create, TDurability config, const fs::path& dir) const {
    return {self_,
            "--child",
            side,
            workload,
            std::to_string(n),
            std::to_string(posts),
            std::to_string(first),
            create ? "1" : "0",
            DurabilityName(config),
            std::to_string(options_.CacheBytes),
            dir.string()};
  }

  // Builds every side even after one fails, so all failures are reported. Each base is made with
  // the fast configuration, whatever configurations the runs use.
  bool BuildBases(std::uint32_t n) {
    bool ok = true;
    for (const std::string& side : sides_) {
      const fs::path dir = BaseDir(n, side);
      // Removed first so that each base is built from nothing, even in a reused --dir.
      fs::remove_all(dir);
      fs::create_directories(dir);
      std::cerr << "building the base table of " << n << " records (" << side << ")\n";
      const TChildResult result =
          Spawn(ChildArgs(side, "base", n, 0, 0, true, TDurability::kFast, dir));
      if (!result.Ok) {
        std::cerr << "  failed\n";
        ++failures_;
        ok = false;
      }
    }
    return ok;
  }

  // Workload 2 posts n records and workload 6 posts n/10 (at least 1), both cut to the
  // configuration's cap unless the cap is 0. With n = 100,000, fast gives 100,000 and 10,000,
  // while durable gives 1,000 for both.
  std::uint32_t PostsOf(TWorkload workload, std::uint32_t n, TDurability config) const {
    const std::uint32_t natural =
        workload == TWorkload::kPostInsert ? n : std::max<std::uint32_t>(n / 10, 1);
    const std::uint32_t cap =
        config == TDurability::kDurable ? options_.PostsDurable : options_.PostsFast;
    return cap == 0 ? natural : std::min(natural, cap);
  }

  void RunOne(std::uint32_t n, TDurability config, const std::string& config_name,
              TWorkload workload, const std::string& side, bool under_callgrind) {
    // Each side has one scratch directory per size, which is emptied before each run and removed
    // after it.
    const fs::path run_dir = directory_ / std::to_string(n) / ("run-" + side);
    fs::remove_all(run_dir);
    fs::create_directories(run_dir);
    std::uint32_t posts = 0;
    std::uint32_t first = 0;
    bool create = false;
    fs::path table_dir = run_dir;
    switch (workload) {
      case TWorkload::kBulkInsert:
        create = true;
        break;
      case TWorkload::kPostInsert:
        posts = PostsOf(workload, n, config);
        // Equals n only when the cap did not cut the count. The child then creates the table and
        // posts all n records.
        if (posts == n) {
          create = true;  // n posts into an empty table
        } else {
          // Passed as FIRST_ROW; here the posts go into a copy of the n-record base.
          first = n;  // fewer posts, into a table of n records
          CopyBase(n, side, run_dir);
        }
        break;
      case TWorkload::kLookup:
      case TWorkload::kScan:
      case TWorkload::kFilterByIndex:
      case TWorkload::kFilterScan:
      case TWorkload::kSqlMax:
      case TWorkload::kSqlCount:
      case TWorkload::kSqlGroup:
      case TWorkload::kSqlLike:
        // These children open the base itself rather than a copy, so they must leave it unchanged
        // for every later run.
        table_dir = BaseDir(n, side);  // read only
        break;
      case TWorkload::kUpdateDelete:
      case TWorkload::kSqlJoin:  // adds the Levels table
      case TWorkload::kSqlInsertUpdate:
      case TWorkload::kAddIndex:
      case TWorkload::kAddColumn:
        // Workloads that change the table run on a fresh copy, so each run starts from the same
        // base.
        CopyBase(n, side, run_dir);
        break;
      case TWorkload::kTwoProcess:
        posts = PostsOf(workload, n, config);
        first = n;
        CopyBase(n, side, run_dir);
        break;
    }
    std::vector<std::string> args =
        ChildArgs(side, WorkloadName(workload), n, posts, first, create, config, table_dir);
    const fs::path dumps = directory_ / std::to_string(n) / ("callgrind-" + side);
    if (under_callgrind) {
      fs::remove_all(dumps);
      fs::create_directories(dumps);
      // Prepended so that valgrind runs the child. With collection off at start, only what the
      // child turns on is counted, and the dumps land in this side's own directory.
      args.insert(args.begin(), {"valgrind", "--tool=callgrind", "--collect-atstart=no",
                                 "--callgrind-out-file=" + (dumps / "out").string(),
                                 "--log-file=" + (dumps / "log").string()});
    }
    std::cerr << (under_callgrind ? "callgrind " : "") << "n=" << n << " " << config_name
              << " workload " << WorkloadName(workload) << " " << side << "\n";
    const TChildResult result = Spawn(args);
    // Unsupported exits are recorded in the samples but are not counted as failures.
    if (!result.Ok && !result.Unsupported) {
      std::cerr << "  failed\n";
      ++failures_;
    }
    const std::map<std::string, std::uint64_t> instructions =
        under_callgrind ? CollectedInstructions(dumps, "out")
                        : std::map<std::string, std::uint64_t>();
    const std::vector<std::string> keys = KeysOf(workload);
    for (const std::string& key : keys) {
      if (!result.Ok) {
        // Every expected key of a failed or unsupported run is marked, so its row shows the flag
        // even though no metric arrived.
        TSample& sample = samples_[{n, config_name, key, side}];
        (result.Unsupported ? sample.Unsupported : sample.Failed) = true;
        continue;
      }
      // A side reports only the metrics it has (the second walk of a filter is ours alone).
      for (const TMetric& metric : result.Metrics) {
        // Metrics whose keys are not in KeysOf are dropped.
        if (metric.Key != key) continue;
        TSample& sample = samples_[{n, config_name, key, side}];
        // A callgrind run contributes only its instruction count. Its time and memory, measured
        // under valgrind, are kept out of the medians.
        if (under_callgrind) {
          const auto it = instructions.find(key);
          if (it != instructions.end()) sample.Instructions = it->second;
        } else {
          sample.Seconds.push_back(metric.Seconds);
          sample.Ops.push_back(metric.Ops);
          // A zero checksum is not kept, so CheckAgreement compares checksums only among runs that
          // reported one.
          if (metric.Check != 0) sample.Checks.push_back(metric.Check);
          sample.MaxRssKib = std::max(sample.MaxRssKib, result.MaxRssKib);
        }
      }
    }
    fs::remove_all(run_dir);
    // Removed after every run, including the scratch directory of a read-only workload that went
    // unused.
    fs::remove_all(dumps);
  }

  // The metric keys that a workload's child is expected to report; each key becomes its own row.
  static std::vector<std::string> KeysOf(TWorkload workload) {
    switch (workload) {
      case TWorkload::kScan:
        return {"4a", "4b"};
      case TWorkload::kUpdateDelete:
        return {"5a", "5b"};
      case TWorkload::kTwoProcess:
        return {"6a", "6b"};
      case TWorkload::kSqlInsertUpdate:
        return {"8f1", "8f2"};
      case TWorkload::kFilterByIndex:
      case TWorkload::kFilterScan:
        return {WorkloadName(workload), SecondWalkKey(WorkloadName(workload))};
      default:
        return {WorkloadName(workload)};
    }
  }

  // Copies only the files directly inside the base directory, replacing any files of the same
  // name.
  void CopyBase(std::uint32_t n, const std::string& side, const fs::path& to) const {
    for (const auto& entry : fs::directory_iterator(BaseDir(n, side))) {
      fs::copy_file(entry.path(), to / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
  }

  // Every side must have read and written the same records: equal operation counts and
  // checksums over all runs.
  std::string CheckAgreement(const TSampleKey& key) {
    // Collects the counts from every run of every side for the same size, configuration and
    // metric.
    std::vector<std::uint64_t> ops;
    std::vector<std::uint64_t> checks;
    for (const std::string& side : sides_) {
      const auto it = samples_.find({std::get<0>(key), std::get<1>(key), std::get<2>(key), side});
      if (it == samples_.end()) continue;
      ops.insert(ops.end(), it->second.Ops.begin(), it->second.Ops.end());
      checks.insert(checks.end(), it->second.Checks.begin(), it->second.Checks.end());
    }
    // Workload 6b scans while another process posts, so its operation counts may differ between
    // runs; its checksums must still agree.
    const bool ops_vary = std::get<2>(key) == "6b";
    // adjacent_find with not_equal_to finds two neighbours that differ, so the test passes only
    // when all values are equal. Empty lists agree.
    if ((!ops_vary &&
         std::adjacent_find(ops.begin(), ops.end(), std::not_equal_to<>()) != ops.end()) ||
        std::adjacent_find(checks.begin(), checks.end(), std::not_equal_to<>()) != checks.end()) {
      // Each row that finds a mismatch adds one failure, so a metric shown for two of our sides
      // can add two.
      ++failures_;
      return "MISMATCH";
    }
    return "";
  }

  // Puts "any" before "fast" before "durable", where plain text order would put "durable" first.
  static int ConfigRank(const std::string& config) {
    return config == "any" ? 0 : config == "fast" ? 1 : 2;
  }

  // The sample keys by records, workload, configuration and side.
  std::vector<TSampleKey> OrderedKeys() const {
    std::vector<TSampleKey> keys;
    for (const auto& entry : samples_) keys.push_back(entry.first);
    // Sorts by records, then metric key as text, then configuration rank, then side. As text, "10"
    // sorts between "1" and "2".
    std::sort(keys.begin(), keys.end(), [](const TSampleKey& a, const TSampleKey& b) {
      return std::make_tuple(std::get<0>(a), std::get<2>(a), ConfigRank(std::get<1>(a)),
                             std::get<3>(a)) < std::make_tuple(std::get<0>(b), std::get<2>(b),
                                                               ConfigRank(std::get<1>(b)),
                                                               std::get<3>(b));
    });
    return keys;
  }

  // The filter workloads on the sides that keep the filtered view: the first pass (filter, count,
  // walk) against a second walk over the view it left.
  std::string SecondWalkTable() {
    std::ostringstream out;
    bool any = false;
    for (const TSampleKey& key : OrderedKeys()) {
      const auto& [n, config, metric, side] = key;
      if (!IsSecondWalk(metric)) continue;
      // Drops the trailing "2", so "7a2" gives "7a", the first pass of the same runs.
      const std::string first_key = metric.substr(0, metric.size() - 1);
      const auto first_it = samples_.find({n, config, first_key, side});
      // A second walk without its first pass gets no row.
      if (first_it == samples_.end()) continue;
      // The header is written once, before the first row, so the table is empty when there are no
      // second-walk samples.
      if (!any) {
        out << "\nSecond walk over the filtered view (our sides; SQLite would run its statement "
               "again): the first pass sets the filter, counts and walks; the second walks the "
               "view the first left. first / second above 5: the second pass costs less than a "
               "fifth of the first.\n\n";
        out << "| records | workload | engine | first ms | second ms | first / second | "
               "first Minstr | second Minstr | first / second (instr) | |\n";
        out << "|---:|---|---|---:|---:|---:|---:|---:|---:|---|\n";
        any = true;
      }
      const TSample& first = first_it->second;
      const TSample& second = samples_.at(key);
      const double first_time = Median(first.Seconds);
      const double second_time = Median(second.Seconds);
      // A count of 0 means there was no callgrind run. It becomes NaN, so those cells print "n/a".
      const auto millions = [](std::uint64_t count) { return count != 0 ? count / 1e6 : NAN; };
      std::string flag = first.Failed || second.Failed ? "FAILED" : "";
      // Unsupported replaces FAILED, and only a row with neither flag is checked for agreement.
      // For example, a first pass of 50 ms against a second walk of 5 ms gives 10.0.
      if (first.Unsupported || second.Unsupported) flag = "unsupported";
      if (flag.empty()) flag = CheckAgreement(key);
      out << "| " << n << " | " << first_key << " | " << side << " | "
          << Format(first_time * 1e3, 2) << " | " << Format(second_time * 1e3, 2) << " | "
          << Format(first_time / second_time, 1) << " | " << Format(millions(first.Instructions), 2)
          << " | " << Format(millions(second.Instructions), 2) << " | "
          << Format(millions(first.Instructions) / millions(second.Instructions), 1) << " | "
          << flag << " |\n";
    }
    return out.str();
  }

  // Time per record of workloads 1 and 3 at each size, against the smallest size, beside the
  // growth of log n.
  std::string GrowthTable() const {
    // With a single size there is nothing to grow from, so no table is made.
    if (options_.Records.size() < 2) return "";
    std::ostringstream out;
    out << "\nGrowth of the time per record from " << options_.Records.front()
        << " records (log n grows by the factor in the last column):\n\n";
    out << "| workload | config | engine | records | us/op | growth | log n growth |\n";
    out << "|---|---|---|---:|---:|---:|---:|\n";
    // Workload 1 appears under fast and durable and workload 3 under any. The loops try all three
    // configurations and skip keys that have no samples.
    for (const std::string metric : {"1", "3"}) {
      for (const std::string config : {"any", "fast", "durable"}) {
        for (const std::string& side : sides_) {
          double first = NAN;
          for (const std::uint32_t n : options_.Records) {
            const auto it = samples_.find({n, config, metric, side});
            if (it == samples_.end() || it->second.Ops.empty()) continue;
            // Median time divided by the first run's operation count, in microseconds: 0.5 s over
            // 10,000 operations gives 50 us.
            const double per_op =
                Median(it->second.Seconds) / static_cast<double>(it->second.Ops.front()) * 1e6;
            // Growth is measured against the first listed size that has this sample, while the log
            // n column always uses the first listed size.
            if (std::isnan(first)) first = per_op;
            out << "| " << MetricLabel(metric) << " | " << config << " | " << side << " | " << n
                << " | " << Format(per_op, 2) << " | " << Format(per_op / first, 2) << " | "
                << Format(std::log(static_cast<double>(n)) /
                              std::log(static_cast<double>(options_.Records.front())),
                          2)
                << " |\n";
          }
        }
      }
    }
    return out.str();
  }

  std::string ResultTable() {
    std::ostringstream out;
    // Our sides are compared against this side. Its own rows are listed only when no other side
    // wrote a row.
    const std::string reference = "sqlite";
    out << "\n## Tabula against SQLite " << SqliteVersion() << "\n\n";
    out << "Medians of " << options_.Runs << " run(s); ratio = ours / SQLite (below 1: ours is "
        << "faster); time per operation in microseconds; peak memory = maximum resident set "
        << "of the run's process(es), in MiB. Cache " << options_.CacheBytes / 1024
        << " KiB on each side. Posts of workloads 2 and 6: "
        << (options_.PostsFast == 0 ? std::string("n and n/10")
                                    : "n and n/10, at most " + std::to_string(options_.PostsFast))
        << " (fast), at most " << options_.PostsDurable
        << " (durable; fewer than n posts go into a table of n records).\n\n";
    for (const std::string& note : notes_) out << "Note: " << note << ".\n\n";
    out << "| records | config | workload | engine | ours ms | SQLite ms | ratio | ours us/op | "
           "SQLite us/op | ours MiB | SQLite MiB | ours Minstr | SQLite Minstr | |\n";
    out << "|---:|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    std::map<TSampleKey, bool> seen;
    for (const TSampleKey& key : OrderedKeys()) {
      const TSample& sample = samples_.at(key);
      const auto& [n, config, metric, side] = key;
      // SQLite's samples feed the reference columns, and second walks have their own table.
      if (side == reference || IsSecondWalk(metric)) continue;
      const auto ref_it = samples_.find({n, config, metric, reference});
      const TSample* ref = ref_it != samples_.end() ? &ref_it->second : nullptr;
      const double ours = Median(sample.Seconds);
      const double theirs = ref != nullptr ? Median(ref->Seconds) : NAN;
      const double ops = sample.Ops.empty() ? NAN : static_cast<double>(sample.Ops.front());
      const double ref_ops =
          ref != nullptr && !ref->Ops.empty() ? static_cast<double>(ref->Ops.front()) : NAN;
      // Scanning throughput of workload 6 depends on the posting side: compare per record.
      const bool per_op = metric == "6b";
      // For 6b, time per record is compared. For example, ours at 2 s over 1,000 records against 1
      // s over 500 records gives a ratio of 1.
      const double ratio = per_op ? (ours / ops) / (theirs / ref_ops) : ours / theirs;
      std::string flag = sample.Failed || (ref != nullptr && ref->Failed) ? "FAILED" : "";
      // Our side's unsupported mark replaces FAILED.
      if (sample.Unsupported) flag = "unsupported";
      if (flag.empty()) flag = CheckAgreement(key);
      out << "| " << n << " | " << config << " | " << MetricLabel(metric) << " | " << side << " | "
          << Format(ours * 1e3, 1) << " | " << Format(theirs * 1e3, 1) << " | " << Format(ratio, 2)
          << " | " << Format(ours / ops * 1e6, 2) << " | " << Format(theirs / ref_ops * 1e6, 2)
          << " | " << Format(sample.MaxRssKib / 1024.0, 1) << " | "
          << Format(ref != nullptr ? ref->MaxRssKib / 1024.0 : NAN, 1) << " | "
          << Format(sample.Instructions != 0 ? sample.Instructions / 1e6 : NAN, 1) << " | "
          << Format(ref != nullptr && ref->Instructions != 0 ? ref->Instructions / 1e6 : NAN, 1)
          << " | " << flag << " |\n";
      seen[key] = true;
    }
    // Without another side the reference rows are listed alone.
    if (seen.empty()) {
      // Reached only when the loop above wrote no row, as when sqlite is the only side. Each
      // sample is then listed in the SQLite columns.
      for (const TSampleKey& key : OrderedKeys()) {
        const TSample& sample = samples_.at(key);
        const auto& [n, config, metric, side] = key;
        if (IsSecondWalk(metric)) continue;
        const double theirs = Median(sample.Seconds);
        const double ops = sample.Ops.empty() ? NAN : static_cast<double>(sample.Ops.front());
        std::string flag = sample.Failed ? "FAILED" : CheckAgreement(key);
        out << "| " << n << " | " << config << " | " << MetricLabel(metric) << " | - | n/a | "
            << Format(theirs * 1e3, 1) << " | n/a | n/a | " << Format(theirs / ops * 1e6, 2)
            << " | n/a | " << Format(sample.MaxRssKib / 1024.0, 1) << " | n/a | "
            << Format(sample.Instructions != 0 ? sample.Instructions / 1e6 : NAN, 1) << " | "
            << flag << " |\n";
      }
    }
    // The second-walk and growth tables follow; either may be empty.
    out << SecondWalkTable();
    out << GrowthTable();
    // Reports the failures counted so far, including mismatches that the tables above have just
    // found.
    out << "\n"
        << (failures_ == 0 ? "All runs agree." : "FAILURES: " + std::to_string(failures_)) << "\n";
    return out.str();
  }

  // The version string of the SQLite library the program is linked with.
  static std::string SqliteVersion() { return sqlite3_libversion(); }

  TOptions options_;
  std::string self_;
  // Set by PrepareDirectory, which Run calls first; every base, run and dump path lies under it.
  fs::path directory_;
  std::vector<std::string> sides_;
  std::vector<std::string> notes_;
  // Every sample, keyed by size, configuration name, metric key and side. RunOne fills it, and the
  // tables read it.
  std::map<TSampleKey, TSample> samples_;
  // Counts failed base builds, failed runs and agreement mismatches, and decides the exit status.
  int failures_ = 0;
};

}  // namespace

}  // namespace tabula::bench

int main(int argc, char** argv) {
  using namespace tabula::bench;
  // A child is recognised before option parsing, so its positional arguments never reach
  // ParseOptions.
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return ChildMain(argc, argv);
  try {
    TBench bench(ParseOptions(argc, argv));
    return bench.Run();
  } catch (const std::exception& error) {
    std::cerr << "tabula-bench: " << error.what() << "\n";
    // An error in the options or in setup exits 2, the same status a child gives for bad
    // arguments.
    return 2;
  }
}
