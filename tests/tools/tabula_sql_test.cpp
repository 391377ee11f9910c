// Runs the tabula-sql binary on a directory the test fills through the tool itself and checks
// its table and CSV output, parameters, row counts, errors, exit codes and standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

// Passed to posix_spawn so that the tool runs with the same environment as the test process.
extern char** environ;

namespace tabula {
namespace {

// exit_code stays -1 unless the child exited normally, so a signal or a failed spawn can never
// look like exit code 0; signalled is set only when a signal ended the child.
struct TRunResult {
  int exit_code = -1;
  bool signalled = false;
  std::string out;
  std::string err;
};

// People: one row with a value in every column, one with NULLs and a name holding a comma and
// quotes, one in mixed case.
const char* const kCreatePeople =
    "create table People (Id integer, Name varchar(20), Rate float, Hired date, Starts time, "
    "Active boolean, Pay decimal(8,2), primary key (Id))";
// Three statements in one text, separated by ";", which CreatePeople runs as a single -c. Row 2
// leaves every column except Id, Name and Active NULL, and row 3 leaves only Active NULL.
const char* const kInsertPeople =
    "insert into People values (1, 'Ann', 0.1, '2024-03-01', '09:30', true, 1234.5);"
    "insert into People values (2, 'smith, \"Bob\"', null, null, null, false, null);"
    "insert into People values (3, 'MIXED case', 2.5, '1999-12-31', '23:59:59', null, 0.05)";

// Each test gets a fresh directory from mkdtemp, and TearDown removes it. The tool runs with that
// directory as its working directory, and its in.txt, out.txt and err.txt also live there, so a
// later Run overwrites the files of the earlier one.
class TabulaSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "tabula_sql_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the tool in the test's directory with `arguments` (no shell between), `input` as its
  // standard input (a file, so never a terminal).
  TRunResult Run(const std::vector<std::string>& arguments, const std::string& input = "") const {
    // Rewritten on every run, even when empty, so standard input is always a regular file; empty
    // input reaches end of file at once.
    std::ofstream(Path("in.txt"), std::ios::binary | std::ios::trunc) << input;
    const std::string binary = std::string(TABULA_BINARY_DIR) + "/tools/tabula-sql";
    std::vector<std::string> words = {binary};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers point into the strings of `words`, which stay alive and unmodified until
    // posix_spawn has copied the arguments.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child changes to dir_ before exec, so any relative path the tool uses is resolved inside
    // the test's directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    // These opens act only in the child, replacing descriptors 0, 1 and 2; O_TRUNC clears the
    // output of any earlier run.
    posix_spawn_file_actions_addopen(&actions, 0, Path("in.txt").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, Path("out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, Path("err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    TRunResult result;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << binary;
    // On a failed spawn the result keeps exit_code -1 and empty output, so the caller's own
    // expectations fail as well as the one above.
    if (spawned != 0) return result;
    int status = 0;
    // Blocks until the tool ends; there is no timeout.
    waitpid(pid, &status, 0);
    result.signalled = WIFSIGNALED(status);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = ReadText(Path("out.txt"));
    result.err = ReadText(Path("err.txt"));
    return result;
  }

  // Runs `texts` as -c texts on the test's directory, quietly, and expects success.
  void Sql(const std::vector<std::string>& texts) const {
    // --quiet comes first so that no row counts reach standard error, which lets the empty-error
    // assertion hold. The ASSERTs end only this helper: the calling test records the failure and
    // carries on.
    std::vector<std::string> arguments = {"--quiet"};
    for (const std::string& text : texts) arguments.insert(arguments.end(), {"-c", text});
    arguments.push_back(dir_);
    const TRunResult r = Run(arguments);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.err, "");
  }

  void CreatePeople() { Sql({kCreatePeople, kInsertPeople}); }

  // The People rows with Id >= `from` as CSV (Id, Name).
  std::string IdsAndNames(int from) const {
    // Ordered by Id so the CSV is deterministic. Only standard output is returned, so no --quiet
    // is needed here.
    const TRunResult r = Run(
        {"--csv", "-c",
         "select Id, Name from People where Id >= " + std::to_string(from) + " order by Id", dir_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  std::string dir_;  // the database directory, without a trailing "/"
};

TEST_F(TabulaSqlTest, PrintsAResultAsAnAlignedTableOrAsCsv) {
  CreatePeople();
  const std::string select = "select * from People order by Id";
  const struct {
    const char* option;
    const char* out;
  } cases[] = {
      {nullptr,
       "Id  Name          Rate  Hired       Starts    Active      Pay\n"
       "--  ------------  ----  ----------  --------  ------  -------\n"
       " 1  Ann            0.1  2024-03-01  09:30     True    1234.50\n"
       " 2  smith, \"Bob\"                              False\n"
       " 3  MIXED case     2.5  1999-12-31  23:59:59             0.05\n"},
      {"--csv",
       "Id,Name,Rate,Hired,Starts,Active,Pay\n"
       "1,Ann,0.1,2024-03-01,09:30,True,1234.50\n"
       "2,\"smith, \"\"Bob\"\"\",,,,False,\n"
       "3,MIXED case,2.5,1999-12-31,23:59:59,,0.05\n"},
  };
  // The table form right-aligns the numeric columns and pads each column to its widest cell or
  // header. For example, Pay is 7 wide because of "1234.50", since decimal(8,2) prints 1234.5 with
  // two decimals. NULL prints as blanks in the table and as an empty field in CSV. A CSV field
  // holding a comma or quote is quoted, with its inner quotes doubled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "table");
    std::vector<std::string> arguments = {"-c", select, dir_};
    // The option goes in front of the -c so it applies to that text's output.
    if (c.option) arguments.insert(arguments.begin(), c.option);
    const TRunResult r = Run(arguments);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");  // a SELECT reports no row count
  }
}

// The BLOB values are written through the engine: the test does not lean on INSERT of BLOBs.
TEST_F(TabulaSqlTest, MemoPrintsAsTextOtherBlobsAsHex) {
  Sql({"create table Notes (Id integer, Memo memo, Raw blob(1, 2))"});
  {
    TDataSession session;
    TDataCursor cursor(*session.OpenDatabase("", dir_));
    cursor.SetTableName("Notes");
    cursor.Open();
    const std::string memo = "line one, \"two\"\nline two";
    const std::uint8_t raw[] = {0x00, 0xAB, 0x7F};
    // Only record 1 gets BLOB values; record 2 leaves both empty, which the CSV prints as "2,,".
    for (std::int32_t id : {1, 2}) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.InitRecord(image.data());
      cursor.SetField(1, image.data(), reinterpret_cast<const std::uint8_t*>(&id), 4);
      std::uint32_t size = 0;
      if (id == 1) {
        // Fields are numbered from 1: field 2 is Memo and field 3 is Raw. Each one is opened for
        // writing before PutBlob writes its bytes from offset 0.
        ASSERT_EQ(cursor.OpenBlob(2, image.data(), TDataCursor::bmWrite, true, &size), 0);
        ASSERT_EQ(cursor.PutBlob(2, image.data(), 0, static_cast<std::uint32_t>(memo.size()),
                                 reinterpret_cast<const std::uint8_t*>(memo.data())),
                  0);
        ASSERT_EQ(cursor.OpenBlob(3, image.data(), TDataCursor::bmWrite, true, &size), 0);
        ASSERT_EQ(cursor.PutBlob(3, image.data(), 0, sizeof raw, raw), 0);
      }
      cursor.PostInsert(image.data(), false);
    }
  }
  const TRunResult r = Run({"--csv", "-c", "select * from Notes order by Id", dir_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The memo's newline stays inside its quoted CSV field. The raw bytes print as uppercase hex,
  // with the 0x00 byte kept.
  EXPECT_EQ(r.out,
            "Id,Memo,Raw\n"
            "1,\"line one, \"\"two\"\"\nline two\",00AB7F\n"
            "2,,\n");
}

// Every text gets every --param value, in order; an empty value binds NULL, and a value is
// bound, never spliced into the text.
TEST_F(TabulaSqlTest, ParamsBindTheMarkersOfEachTextAsText) {
  CreatePeople();
  const struct {
    const char* id;
    const char* name;
  } cases[] = {{"5", "O'Brien"}, {"6", ""}, {"7", "x', 'y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The select has a single marker, and it receives the first value (the id), so binding starts
    // from the first --param again for each text. --quiet keeps the insert's row count off
    // standard error, and --csv given between the texts still shapes the select's output.
    const TRunResult r = Run({"--quiet", "--param", c.id, "--param", c.name, "-c",
                              "insert into People (Id, Name) values (?, ?)", "--csv", "-c",
                              "select Id from People where Id = cast(? as integer)", dir_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("Id\n") + c.id + "\n");
  }
  EXPECT_EQ(IdsAndNames(5), "Id,Name\n5,O'Brien\n6,\n7,\"x', 'y\"\n");
  const TRunResult nulls =
      Run({"--csv", "-c", "select Id from People where Id >= 5 and Name is null", dir_});
  EXPECT_EQ(nulls.out, "Id\n6\n");
}

// Counts are per -c text, summed over its statements. The two inserts in one text give 2. The
// update with Id >= 10 matches 10, 11 and 12, giving 3. The create table reports 0. In the end
// only 13 is left above 10, because the delete removed 10 through 12 before 13 was inserted.
TEST_F(TabulaSqlTest, ReportsRowsAffectedOnStandardErrorUnlessQuiet) {
  CreatePeople();
  const struct {
    std::vector<std::string> arguments;
    const char* err;
  } cases[] = {
      {{"-c", "insert into People (Id) values (10)"}, "1 rows affected\n"},
      {{"-c", "insert into People (Id) values (11); insert into People (Id) values (12)"},
       "2 rows affected\n"},
      {{"-c", "update People set Rate = 1 where Id < 0"}, "0 rows affected\n"},
      {{"-c", "update People set Rate = 1 where Id >= 10"}, "3 rows affected\n"},
      {{"-c", "delete from People where Id >= 10", "-c", "create table T2 (a integer)"},
       "3 rows affected\n0 rows affected\n"},
      {{"--quiet", "-c", "insert into People (Id) values (13)"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(dir_);
    const TRunResult r = Run(arguments);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(IdsAndNames(10), "Id,Name\n13,\n");
}

// The first engine error ends the run: its message on standard error, exit code 1, and the texts
// (or standard input statements) after it never run.
TEST_F(TabulaSqlTest, AnEngineErrorStopsTheRunWithExitCode1) {
  CreatePeople();
  const char* const message =
      "Tabula Engine Error # 11949 SQL error - Invalid column name 'Nothing' or table correlation "
      "name '' specified in source columns [TABULA_SQLPARSE, 11949]";
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::string input;
  } cases[] = {
      {"-c texts",
       {"-c", "insert into People (Id) values (20)", "-c", "select Nothing from People", "-c",
        "insert into People (Id) values (21)"},
       ""},
      {"standard input",
       {},
       "insert into People (Id) values (20);\nselect Nothing from People;\n"
       "insert into People (Id) values (21);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes rows from any earlier case, so each case starts from the same three rows.
    Sql({"delete from People where Id >= 20"});
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(dir_);
    const TRunResult r = Run(arguments, c.input);
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.exit_code, 1);
    // The count from the first insert comes before the error, and Id 20 is still in the table
    // afterwards, so statements before the failing one stay done, while 21 never runs.
    EXPECT_EQ(r.err, std::string("1 rows affected\ntabula-sql: ") + message + "\n");
    EXPECT_EQ(IdsAndNames(20), "Id,Name\n20,\n");
  }
}

// Standard input that is not a terminal: a statement ends at a line whose last character
// (blanks aside) is ";", may span lines and hold ";" inside a line; text left at the end runs.
TEST_F(TabulaSqlTest, ReadsStatementsFromStandardInput) {
  CreatePeople();
  const std::string input =
      "\n"
      "insert into People (Id, Name)\n"
      "  values (30, 'a;b');  \n"
      ";\n"
      "select Id, Name from People\n"
      " where Id = 30 ; \n"
      "insert into People (Id) values (31); insert into People (Id) values (32)\n"
      ";\n"
      "select count(*) as N from People where Id >= 30";
  // With no -c text, the statements come from standard input.
  const TRunResult r = Run({dir_}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Trace of the input: the insert spans two lines and ends at "; " because the ";" inside 'a;b'
  // is not last on its line. The lone ";" adds no output. The two inserts on one line run as a
  // single statement ended by the next ";" line, giving "2 rows affected". The final select with
  // no ";" runs at end of input and counts 30, 31 and 32.
  EXPECT_EQ(r.out,
            "Id  Name\n"
            "--  ----\n"
            "30  a;b\n"
            "N\n"
            "-\n"
            "3\n");
  EXPECT_EQ(r.err, "1 rows affected\n2 rows affected\n");
}

TEST_F(TabulaSqlTest, TheMemoryDatabaseLeavesNoFiles) {
  // The tool runs inside dir_, so any table file it wrote there would be caught by the loop below,
  // which looks only for the .DAT extension.
  const TRunResult r =
      Run({"--csv", "-c", "create table memory M (a integer)", "-c",
           "insert into memory M values (7)", "-c", "select a from memory M", "Memory"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a\n7\n");
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_NE(entry.path().extension(), ".DAT") << entry.path();
  }
}

TEST_F(TabulaSqlTest, UsageErrorsExitWith2AndHelpWith0) {
  // Covers no arguments, an unknown option, -c or --param with no value, and two directories. Each
  // case must exit with 2, print usage on standard error and write nothing to standard output.
  const std::vector<std::vector<std::string>> usage_errors = {
      {}, {"--bogus", dir_}, {dir_, "-c"}, {dir_, "--param"}, {dir_, dir_},
  };
  for (const auto& arguments : usage_errors) {
    SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments.front());
    const TRunResult r = Run(arguments);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: tabula-sql"), std::string::npos) << r.err;
  }
  const TRunResult help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: tabula-sql", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--param VALUE"), std::string::npos);
  EXPECT_EQ(help.err, "");

  // A directory that does not exist is a run failure with exit code 1, not a usage error.
  const TRunResult missing = Run({"-c", "select 1", Path("nowhere")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "tabula-sql: database directory not found: " + Path("nowhere") + "\n");
}

}  // namespace
}  // namespace tabula
