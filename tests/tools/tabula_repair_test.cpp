// Runs the tabula-repair binary on tables the test writes through the engine and checks its
// log, progress, backups and exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/format/old_table_writer.h"

namespace tabula {
namespace {

// Where the index header keeps its live record count.
constexpr std::size_t kIndexRecordCountOffset = 3974;

// Id (primary) and Name string(20) with the index "ByName".
TTableDefinition PeopleDefinition() {
  TTableDefinition definition;
  TFieldDescriptor id;
  id.FieldName = "Id";
  id.FieldType = fldInteger;
  TFieldDescriptor name;
  name.FieldName = "Name";
  name.FieldType = fldString;
  name.FieldSize = 20;
  definition.Fields = {id, name};
  TIndexDefinition primary;
  primary.FieldNumbers = {1};
  primary.FieldDescending = {false};
  TIndexDefinition by_name;
  by_name.Name = "ByName";
  by_name.FieldNumbers = {2};
  by_name.FieldDescending = {false};
  definition.Indexes = {primary, by_name};
  return definition;
}

struct TRunResult {
  int exit_code = -1;
  bool signalled = false;
  std::string out;
  std::string err;
};

class TabulaRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "tabula_repair_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + name; }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteText(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Runs the tool with `arguments` (standard input from /dev/null, so never a terminal).
  TRunResult Run(const std::string& arguments) const {
    const std::string binary = std::string(TABULA_BINARY_DIR) + "/tools/tabula-repair";
    const std::string command = "'" + binary + "' " + arguments + " < /dev/null > '" +
                                Path("out.txt") + "' 2> '" + Path("err.txt") + "'";
    const int status = std::system(command.c_str());
    TRunResult result;
    result.signalled = WIFSIGNALED(status);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = ReadText(Path("out.txt"));
    result.err = ReadText(Path("err.txt"));
    return result;
  }

  // People: Id (primary), Name string(20) with the index "ByName"; five records, the third
  // deleted. Encrypted with the password "secret" when asked.
  void CreatePeople(bool encrypted = false) {
    TDataSession session;
    if (encrypted) session.AddPassword("secret");
    TDataDirectory* db = session.OpenDatabase("", dir_.substr(0, dir_.size() - 1));
    TTableDefinition definition = PeopleDefinition();
    definition.Encrypted = encrypted;
    if (encrypted) definition.Password = "secret";
    TDataCursor cursor(*db);
    cursor.SetTableName("People");
    cursor.CreateTable(definition);
    cursor.Open();
    const char* names[] = {"Ann", "Bob", "Cy", "Dee", "Eve"};
    for (std::int32_t i = 0; i < 5; ++i) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.InitRecord(image.data());
      std::uint8_t value[4];
      EncodeFixed32(value, static_cast<std::uint32_t>(i + 1));
      cursor.SetField(1, image.data(), value, 4);
      cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(names[i]),
                      std::string(names[i]).size());
      cursor.PostInsert(image.data(), false);
    }
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
    cursor.DeleteCurrent(image.data(), false);
  }

  // Raises the index header's live record count by one: the indexes no longer match.
  void DamageIndexRecordCount() {
    std::string idx = ReadText(Path("People.IDX"));
    ASSERT_GT(idx.size(), kIndexRecordCountOffset + 4);
    auto* count = reinterpret_cast<std::uint8_t*>(&idx[kIndexRecordCountOffset]);
    ASSERT_EQ(DecodeFixed32(count), 4u);  // the live records
    EncodeFixed32(count, 5);
    WriteText(Path("People.IDX"), idx);
  }

  // How long `tabula-repair COMMAND TABLE --no-backup --quiet` takes here when left alone, in
  // milliseconds (so that a kill can be timed inside the work on a slow or a fast machine).
  int MillisecondsOf(const char* command, const std::string& table) const {
    const auto started = std::chrono::steady_clock::now();
    const TRunResult run = Run(std::string(command) + " '" + table + "' --no-backup --quiet");
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 3) << run.err;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count());
  }

  // Runs `tabula-repair COMMAND TABLE --no-backup --quiet` and kills it with SIGKILL after
  // `delay_ms`; true when the kill met it at work (it had not ended by itself).
  static bool KilledAfter(const char* command, const std::string& table, int delay_ms) {
    const std::string binary = std::string(TABULA_BINARY_DIR) + "/tools/tabula-repair";
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl(binary.c_str(), binary.c_str(), command, table.c_str(), "--no-backup", "--quiet",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status);
  }

  // The directories the tool made beside the table for its backups.
  std::vector<std::string> Backups() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && name.rfind("People-backup-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  std::vector<std::string> Lines(const std::string& text) const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the output ends without a newline: " << text;
    return lines;
  }

  std::string dir_;
};

TEST_F(TabulaRepairTest, VerifyOfASoundTableLogsTwoLinesAndChangesNothing) {
  CreatePeople();
  const std::string data = ReadText(Path("People.DAT"));
  const std::string index = ReadText(Path("People.IDX"));
  const TRunResult r = Run("verify '" + Path("People") + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].rfind("Verification of table People started at ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("Verification of table People completed at ", 0), 0u) << lines[1];
  // Not a terminal: progress as plain "STEP PERCENT%" lines, each step ending at 100%.
  for (const char* step : {"Verifying headers 100%\n", "Verifying record and BLOB data 0%\n",
                           "Verifying record and BLOB data 100%\n"}) {
    EXPECT_NE(r.err.find(step), std::string::npos) << step << r.err;
  }
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  EXPECT_EQ(ReadText(Path("People.DAT")), data);
  EXPECT_EQ(ReadText(Path("People.IDX")), index);
  EXPECT_TRUE(Backups().empty());

  // --quiet drops the progress, not the log; the table may be named with its extension.
  const TRunResult quiet = Run("--quiet verify '" + Path("People.dat") + "'");
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(Lines(quiet.out).size(), 2u) << quiet.out;
}

// A wrong index record count: verify reports it (3) and writes nothing; repair backs the
// files up, fixes the indexes (3) and leaves a table that verifies sound (0).
TEST_F(TabulaRepairTest, RepairBacksUpAndFixesIndexesThatDoNotMatchTheRecords) {
  CreatePeople();
  DamageIndexRecordCount();
  const std::string data = ReadText(Path("People.DAT"));
  const std::string index = ReadText(Path("People.IDX"));

  const TRunResult verify = Run("--quiet verify '" + Path("People") + "'");
  EXPECT_EQ(verify.exit_code, 3) << verify.err;
  EXPECT_NE(verify.out.find("\nIndexes do not match record data and are invalid\n"),
            std::string::npos)
      << verify.out;
  EXPECT_EQ(ReadText(Path("People.IDX")), index);

  const TRunResult repair = Run("repair '" + Path("People") + "' --quiet");
  EXPECT_EQ(repair.exit_code, 3) << repair.err;
  const std::vector<std::string> lines = Lines(repair.out);
  ASSERT_EQ(lines.size(), 4u) << repair.out;
  EXPECT_EQ(lines[0].rfind("Repair of table People started at ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Indexes do not match record data and are invalid, starting to fix indexes");
  EXPECT_EQ(lines[2], "Invalid indexes fixed");
  EXPECT_EQ(lines[3].rfind("Repair of table People completed at ", 0), 0u) << lines[3];

  const std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  const std::string& backup = backups[0];
  // People-backup-yyyymmdd-hhmmss, named on standard error.
  ASSERT_EQ(backup.size(), std::string("People-backup-20250101-120000").size()) << backup;
  EXPECT_EQ(backup[22], '-') << backup;
  EXPECT_NE(repair.err.find(Path(backup) + "/"), std::string::npos) << repair.err;
  EXPECT_EQ(ReadText(Path(backup + "/People.DAT")), data);
  EXPECT_EQ(ReadText(Path(backup + "/People.IDX")), index);
  EXPECT_FALSE(std::filesystem::exists(Path(backup + "/People.BLB")));
  EXPECT_NE(ReadText(Path("People.IDX")), index);

  const TRunResult again = Run("--quiet verify '" + Path("People") + "'");
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(Lines(again.out).size(), 2u) << again.out;
}

TEST_F(TabulaRepairTest, RebuildIndexesAndNoBackup) {
  CreatePeople();
  const TRunResult rebuild = Run("rebuild-indexes --no-backup '" + Path("People") + "'");
  EXPECT_EQ(rebuild.exit_code, 0) << rebuild.err;
  EXPECT_EQ(Lines(rebuild.out).size(), 2u) << rebuild.out;
  EXPECT_NE(rebuild.err.find("Rebuilding indexes 100%\n"), std::string::npos) << rebuild.err;
  EXPECT_TRUE(Backups().empty());

  DamageIndexRecordCount();
  const TRunResult repair = Run("--quiet --no-backup repair '" + Path("People") + "'");
  EXPECT_EQ(repair.exit_code, 3) << repair.err;
  EXPECT_EQ(repair.err, "");
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(Run("--quiet verify '" + Path("People") + "'").exit_code, 0);

  // Without --no-backup the rebuild copies the files first.
  EXPECT_EQ(Run("--quiet rebuild-indexes '" + Path("People") + "'").exit_code, 0);
  EXPECT_EQ(Backups().size(), 1u);
}

// An encrypted table opens with the password of --password-file; without one (and no
// terminal to ask on) the engine's refusal is reported and no backup is made.
TEST_F(TabulaRepairTest, EncryptedTableTakesThePasswordFromAFile) {
  CreatePeople(/*encrypted=*/true);
  WriteText(Path("right.txt"), "secret\n");
  WriteText(Path("wrong.txt"), "guess\n");
  const TRunResult right =
      Run("--quiet verify --password-file '" + Path("right.txt") + "' '" + Path("People") + "'");
  EXPECT_EQ(right.exit_code, 0) << right.err;
  for (const char* file : {"", "wrong.txt"}) {
    SCOPED_TRACE(file);
    const std::string password = *file ? " --password-file '" + Path(file) + "'" : std::string();
    const TRunResult r = Run("--quiet repair" + password + " '" + Path("People") + "'");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("TABULA_NOTSUFFTABLERIGHTS"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Backups().empty());
  }
  const TRunResult missing =
      Run("verify --password-file '" + Path("nosuch.txt") + "' '" + Path("People") + "'");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("nosuch.txt"), std::string::npos) << missing.err;
}

TEST_F(TabulaRepairTest, TableInUseIsRefusedWithTheEngineError) {
  CreatePeople();
  TDataSession session;
  TDataCursor holder(*session.OpenDatabase("", dir_.substr(0, dir_.size() - 1)));
  holder.SetTableName("People");
  holder.Open();
  const std::string data = ReadText(Path("People.DAT"));
  for (const char* command : {"verify", "repair"}) {
    SCOPED_TRACE(command);
    const TRunResult r = Run(std::string("--quiet ") + command + " '" + Path("People") + "'");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("tabula-repair: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("[TABULA_"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(ReadText(Path("People.DAT")), data);
}

TEST_F(TabulaRepairTest, UsageUpgradeAndEngineErrors) {
  CreatePeople();
  const std::string table = "'" + Path("People") + "'";
  const struct {
    const char* arguments;
    int exit_code;
    const char* err;
  } cases[] = {
      {"", 2, "usage: tabula-repair"},
      {"verify", 2, "TABLE is missing"},
      {"fix PEOPLE", 2, "unknown command fix"},
      {"verify a b", 2, "usage: tabula-repair"},
      {"verify --bogus PEOPLE", 2, "unknown option --bogus"},
      {"verify PEOPLE --password-file", 2, "--password-file needs a file name"},
      {"verify NOSUCH", 1, "TABULA_OSENOENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string arguments = c.arguments;
    const std::size_t at = arguments.find("PEOPLE");
    if (at != std::string::npos) arguments.replace(at, 6, table);
    const std::size_t nosuch = arguments.find("NOSUCH");
    if (nosuch != std::string::npos) arguments.replace(nosuch, 6, "'" + Path("Nosuch") + "'");
    const TRunResult r = Run(arguments);
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(Backups().empty());

  const TRunResult help = Run("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: tabula-repair verify|repair|upgrade|rebuild-indexes TABLE", 0),
            0u)
      << help.out;
  EXPECT_EQ(help.err, "");
}

// The file format has no journal: a repair killed half-way leaves whatever it wrote, and the next
// repair must finish the work without losing a record.
TEST_F(TabulaRepairTest, ARepairKilledHalfWayLosesNoRecordAndTheNextOneFinishes) {
  constexpr std::int32_t kMany = 20000;
  const std::string table = Path("Big");
  {
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir_.substr(0, dir_.size() - 1));
    TDataCursor cursor(*db);
    cursor.SetTableName("Big");
    cursor.CreateTable(PeopleDefinition());
    cursor.SetExclusive(true);
    cursor.Open();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::int32_t i = 1; i <= kMany; ++i) {
      cursor.InitRecord(image.data());
      std::uint8_t value[4];
      EncodeFixed32(value, static_cast<std::uint32_t>(i));
      cursor.SetField(1, image.data(), value, 4);
      const std::string text = "name" + std::to_string((i * 7919) % kMany);
      cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                      text.size());
      cursor.PostInsert(image.data(), false);
    }
  }
  const auto records = [&] {
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir_.substr(0, dir_.size() - 1));
    TDataCursor cursor(*db);
    cursor.SetTableName("Big");
    cursor.SetNaturalOrder(true);
    cursor.Open();
    return cursor.GetRecordCount();
  };
  // Kills at a fifth, a half and four fifths of an undisturbed run.
  const int whole = MillisecondsOf("rebuild-indexes", table);
  int killed = 0;
  for (const int delay_ms : {whole / 5, whole / 2, whole * 4 / 5}) {
    SCOPED_TRACE(delay_ms);
    // Every index is rebuilt: the longest write the repair does.
    killed += KilledAfter("rebuild-indexes", table, delay_ms) ? 1 : 0;
    const TRunResult repair = Run("repair '" + table + "' --no-backup --quiet");
    EXPECT_TRUE(repair.exit_code == 0 || repair.exit_code == 3) << repair.err;
    const TRunResult verify = Run("verify '" + table + "'");
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_EQ(records(), kMany);
  }
  // An uninterrupted rebuild takes about a second here: at least two kills met it at work.
  EXPECT_GE(killed, 2);
}

// A version-2 table of `records` records: Id (auto-increment), Name string(20) at 9; the
// primary index on Id and "ByName".
TOldTableContents OldPeople(std::int32_t records) {
  TOldTableContents contents;
  contents.version = 2;
  contents.record_size = 9 + 22;
  contents.fields = {{"Id", fldInteger, fldstAutoInc, 0, 0, 0}, {"Name", fldString, 0, 20, 0, 9}};
  for (std::int32_t id = 1; id <= records; ++id) {
    std::vector<std::uint8_t> r(contents.record_size, 0);
    EncodeFixed32(&r[1], static_cast<std::uint32_t>(id));
    EncodeFixed32(&r[5], static_cast<std::uint32_t>(id));
    const std::string name = "name" + std::to_string((id * 7919) % records);
    r[9] = 1;
    std::memcpy(&r[10], name.data(), name.size());
    contents.records.push_back(std::move(r));
  }
  contents.indexes = {{"", 5, true, false, {1}}, {"ByName", 26, false, false, {2}}};
  return contents;
}

TEST_F(TabulaRepairTest, UpgradeBacksUpTheOldFilesAndConvertsThem) {
  WriteOldTable(Path("People"), OldPeople(5));
  const std::string old_data = ReadText(Path("People.DAT"));
  const TRunResult r = Run("upgrade '" + Path("People") + "' --quiet");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0].rfind("Upgrade of table People to version 3.00 started at ", 0), 0u);
  EXPECT_EQ(lines[2], "5 records of People upgraded to latest table version 3.00");
  EXPECT_EQ(lines[6].rfind("Upgrade of table People to version 3.00 completed at ", 0), 0u);
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ReadText(dir_ + Backups()[0] + "/People.DAT"), old_data);
  EXPECT_EQ(ReadText(Path("People.DUP")), old_data);
  EXPECT_EQ(Run("verify '" + Path("People") + "'").exit_code, 0);
  // Run again: the table is current, and nothing is backed up.
  const TRunResult again = Run("upgrade '" + Path("People") + "'");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(Backups().size(), 1u);
  EXPECT_EQ(again.out, "People is already at the highest table version of 3.00, upgrade aborted\n");
}

// An upgrade killed at any point leaves either the old table (upgraded by the next run) or the
// new one; never a table that loses records.
TEST_F(TabulaRepairTest, AnUpgradeKilledHalfWayIsFinishedByTheNextRun) {
  constexpr std::int32_t kMany = 50000;
  const std::string table = Path("Big");
  const TOldTableContents contents = OldPeople(kMany);
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  WriteOldTable(table, contents);
  // Kills at a fifth, a half and four fifths of an undisturbed run.
  const int whole = MillisecondsOf("upgrade", table);
  int killed = 0;
  for (const int delay_ms : {whole / 5, whole / 2, whole * 4 / 5}) {
    SCOPED_TRACE(delay_ms);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    WriteOldTable(table, contents);
    killed += KilledAfter("upgrade", table, delay_ms) ? 1 : 0;
    const TRunResult upgrade = Run("upgrade '" + table + "' --no-backup --quiet");
    EXPECT_EQ(upgrade.exit_code, 0) << upgrade.err;
    const TRunResult verify = Run("verify '" + table + "'");
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir_.substr(0, dir_.size() - 1));
    TDataCursor cursor(*db);
    cursor.SetTableName("Big");
    cursor.Open();
    cursor.SetIndexName("ByName");
    EXPECT_EQ(cursor.GetRecordCount(), kMany);
  }
  EXPECT_GE(killed, 2);
}

}  // namespace
}  // namespace tabula
