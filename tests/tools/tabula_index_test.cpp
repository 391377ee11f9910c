// Runs the tabula-index binary on tables the test writes through the engine and checks its
// listing, the indexes it adds and drops, the records a unique index deletes, its progress,
// its messages and exit codes, and that a table in use by another process is left alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace tabula {
namespace {

struct TRunResult {
  int exit_code = -1;
  bool signalled = false;
  std::string out;
  std::string err;
};

class TabulaIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so it needs the string's own writable buffer;
    // if it returns null, the ASSERT stops SetUp and the test body does not run.
    std::string pattern = ::testing::TempDir() + "tabula_index_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The trailing slash lets Path join a bare file name onto the directory; Database strips that
    // slash again before handing the directory to the engine.
    dir_ = pattern + "/";
  }
  // Everything the test made is removed with the directory: the tables and the out.txt and err.txt
  // files that Run rewrites on each call.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + name; }
  // The single quotes make the shell treat the whole path as one word, however the temporary
  // directory is named.
  std::string Quoted(const std::string& name) const { return "'" + Path(name) + "'"; }

  // A file that cannot be opened gives an empty string, because the stream buffer reports end of
  // input at once; binary mode keeps every byte, so table files can be compared exactly.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the tool with `arguments` (standard input from /dev/null, so never a terminal).
  TRunResult Run(const std::string& arguments) const {
    // TABULA_BINARY_DIR must be defined when the test is compiled; the tool is looked for under
    // its tools directory.
    const std::string binary = std::string(TABULA_BINARY_DIR) + "/tools/tabula-index";
    // Both streams go to fixed files in the test directory, and each run overwrites them, so a
    // result holds only that run's output.
    const std::string command = "'" + binary + "' " + arguments + " < /dev/null > '" +
                                Path("out.txt") + "' 2> '" + Path("err.txt") + "'";
    // std::system returns the shell's wait status, which the W* macros below decode; exit_code
    // keeps its -1 unless the process exited normally.
    const int status = std::system(command.c_str());
    TRunResult result;
    result.signalled = WIFSIGNALED(status);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = ReadText(Path("out.txt"));
    result.err = ReadText(Path("err.txt"));
    return result;
  }

  // The engine gets the directory without its trailing slash; callers use the returned reference
  // only while the session they passed is still in scope.
  TDataDirectory& Database(TDataSession& session) const {
    return *session.OpenDatabase("", dir_.substr(0, dir_.size() - 1));
  }

  // People: Id integer, Name string(20), Dept string(10); the primary index on Id (unless
  // `primary` is false) and "ByName". One record per name, Id counting from 1, Dept "D" and
  // the Id.
  void CreatePeople(const std::vector<std::string>& names, bool primary = true) {
    // The cursor is declared after the session, so it is destroyed first; both go at return, so
    // the table stays open only while this function runs.
    TDataSession session;
    TTableDefinition definition;
    TFieldDescriptor id, name, dept;
    id.FieldName = "Id";
    id.FieldType = fldInteger;
    name.FieldName = "Name";
    name.FieldType = fldString;
    name.FieldSize = 20;
    dept.FieldName = "Dept";
    dept.FieldType = fldString;
    dept.FieldSize = 10;
    definition.Fields = {id, name, dept};
    TIndexDefinition by_id;
    // Field numbers count from 1, so 1 is Id and 2 is Name.
    by_id.FieldNumbers = {1};
    by_id.FieldDescending = {false};
    TIndexDefinition by_name;
    by_name.Name = "ByName";
    by_name.FieldNumbers = {2};
    by_name.FieldDescending = {false};
    definition.Indexes = {by_name};
    // ByName is listed first and the primary index is inserted in front of it, so when there is a
    // primary index it always comes first in the definition.
    if (primary) definition.Indexes.insert(definition.Indexes.begin(), by_id);
    TDataCursor cursor(Database(session));
    cursor.SetTableName("People");
    cursor.CreateTable(definition);
    cursor.Open();
    // One record buffer serves every insert; InitRecord resets it on each pass, so no value from
    // the previous record carries over.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      cursor.InitRecord(image.data());
      std::uint8_t value[4];
      // Ids are i + 1, so {"Cy", "Ann", "Bob"} gets Ids 1, 2 and 3, and Depts D1, D2 and D3.
      EncodeFixed32(value, static_cast<std::uint32_t>(i + 1));
      cursor.SetField(1, image.data(), value, 4);
      cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(names[i].data()),
                      names[i].size());
      const std::string text = "D" + std::to_string(i + 1);
      cursor.SetField(3, image.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                      text.size());
      cursor.PostInsert(image.data(), false);
    }
  }

  // The values of field `field_no` of the active records, in the order of `index` (empty:
  // the primary index).
  std::vector<std::string> Values(std::uint16_t field_no, const std::string& index = "") const {
    TDataSession session;
    TDataCursor cursor(Database(session));
    cursor.SetTableName("People");
    cursor.Open();
    // An empty name chooses the primary index; the tests also pass names in another case, such as
    // "BYDEPT" for ByDept, and expect the index to be found.
    cursor.SetIndexName(index);
    std::vector<std::string> values;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    // 64 zeroed bytes hold more than the 20-byte Name field, so a string value always ends in a
    // zero and can be read as C text; the buffer is zeroed again for each record, so a short value
    // does not keep the tail of a longer one.
    std::vector<std::uint8_t> value(64, 0);
    cursor.SetToBegin();
    // GetNextRecord returns 0 while there is a record to read; any other result ends the loop.
    while (cursor.GetNextRecord(image.data()) == 0) {
      std::fill(value.begin(), value.end(), 0);
      cursor.GetField(field_no, image.data(), value.data());
      if (field_no == 1) {
        values.push_back(std::to_string(DecodeFixed32(value.data())));
      } else {
        values.push_back(reinterpret_cast<const char*>(value.data()));
      }
    }
    return values;
  }

  // Gives People a text index over field `field_no` by writing the "Sys Text" descriptor's
  // field count (offset 37) and first field number (offset 54) into the index file's header.
  void DefineTextIndex(std::uint16_t field_no) const {
    // Worked number: slot 32 starts at 14 + 32 * 120 = 3854, so the count goes to byte 3891 and
    // the field number to bytes 3908 and 3909.
    constexpr std::size_t kSlot32 = 14 + 32 * 120;
    // The file is opened for reading and writing without truncation, so every other byte stays as
    // the engine wrote it; the stream flushes when it closes at return.
    std::fstream file(Path("People.IDX"), std::ios::in | std::ios::out | std::ios::binary);
    const char count = 1;
    file.seekp(kSlot32 + 37);
    file.write(&count, 1);
    // The field number is written low byte first: field 2 becomes the bytes 0x02, 0x00.
    const char number[2] = {static_cast<char>(field_no & 0xFF), static_cast<char>(field_no >> 8)};
    file.seekp(kSlot32 + 54);
    file.write(number, 2);
  }

  std::string dir_;
};

TEST_F(TabulaIndexTest, ListAddAndDropASecondaryIndex) {
  // The names are given out of order so that each index's order can be told from the primary
  // order: by Id they read Cy, Ann, Bob.
  CreatePeople({"Cy", "Ann", "Bob"});
  const TRunResult before = Run(Quoted("People") + " list");
  ASSERT_EQ(before.exit_code, 0) << before.err;
  // The columns are padded to their widest entry; the header row and the dashes for "no options"
  // are part of the expected text.
  EXPECT_EQ(before.out,
            "Index      Fields  Options  Compression\n"
            "(primary)  Id      unique   none\n"
            "ByName     Name    -        none\n");
  EXPECT_EQ(before.err, "");

  // Field names without regard to case; the options in any place; the table with its extension.
  const TRunResult add = Run("--descending " + Quoted("People.dat") +
                             " add ByDept 'dept; name' --nocase --compress DupByte");
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out, "Index ByDept added\n");
  // Not a terminal: plain progress lines, ending at 100%.
  EXPECT_NE(add.err.find("Building index ByDept: 100%\n"), std::string::npos) << add.err;
  EXPECT_EQ(add.err.find('\r'), std::string::npos) << add.err;
  // The descending ByDept turns D1, D2, D3 around; the index name is passed in upper case.
  EXPECT_EQ(Values(3, "BYDEPT"), (std::vector<std::string>{"D3", "D2", "D1"}));

  const TRunResult listed = Run(Quoted("People") + " list");
  // Adding ByDept widens the Fields and Options columns, and every row, the header too, is padded
  // again to the new widths.
  EXPECT_EQ(listed.out,
            "Index      Fields     Options            Compression\n"
            "(primary)  Id         unique             none\n"
            "ByName     Name       -                  none\n"
            "ByDept     Dept;Name  nocase,descending  dupbyte\n")
      << listed.out;

  // --quiet: no progress.
  const TRunResult quiet = Run(Quoted("People") + " add ById2 Id --unique --quiet");
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "Index ById2 added\n0 records removed for duplicate keys\n");

  // The name is given in lower case; the message uses the index's stored name, ByDept.
  const TRunResult drop = Run(Quoted("People") + " drop bydept");
  ASSERT_EQ(drop.exit_code, 0) << drop.err;
  EXPECT_EQ(drop.out, "Index ByDept dropped\n");
  const TRunResult after = Run(Quoted("People") + " list");
  EXPECT_EQ(after.out.find("ByDept"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("\nById2 "), std::string::npos) << after.out;
  // The records are still there in primary order after the drop: dropping an index removed no
  // data.
  EXPECT_EQ(Values(2), (std::vector<std::string>{"Cy", "Ann", "Bob"}));
}

TEST_F(TabulaIndexTest, ListShowsATableWithoutPrimaryIndexAndItsTextIndex) {
  // With primary set to false, the table gets ByName as its only index from the engine.
  CreatePeople({"Ann"}, /*primary=*/false);
  // Field 2 is Name, which the listing then shows as the text index's field.
  DefineTextIndex(2);
  const TRunResult r = Run(Quoted("People") + " list");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Index               Fields  Options  Compression\n"
            "(no primary index)\n"
            "ByName              Name    -        none\n"
            "Sys Text            Name    words    full\n")
      << r.out;
}

// A unique index keeps the first record of each key and deletes the later ones; the tool says
// how many and ends with exit code 3.
TEST_F(TabulaIndexTest, AUniqueIndexOverDuplicatesDeletesTheLaterRecords) {
  // Ids 1 to 5 go to Ann, Bob, ann, Cy and Bob; ignoring case, Id 3 repeats Id 1 and Id 5 repeats
  // Id 2.
  CreatePeople({"Ann", "Bob", "ann", "Cy", "Bob"});
  const TRunResult r = Run(Quoted("People") + " add UniqueName Name --unique --nocase");
  // Exit code 3 means the index was added and records were deleted; here 2 were deleted.
  ASSERT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "Index UniqueName added\n2 records removed for duplicate keys\n");
  // Ids 1, 2 and 4 are left, the first record of each key, as the comment above the test says.
  EXPECT_EQ(Values(1), (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(Values(2, "UniqueName"), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  EXPECT_NE(Run(Quoted("People") + " list").out.find("UniqueName  Name    unique,nocase"),
            std::string::npos);
}

TEST_F(TabulaIndexTest, BadInputIsAUsageErrorAndChangesNothing) {
  CreatePeople({"Ann", "Bob"});
  // Snapshots of both files, compared after all the cases, show that no failing run wrote to the
  // table.
  const std::string data = ReadText(Path("People.DAT"));
  const std::string index = ReadText(Path("People.IDX"));
  // Each case gives the arguments, the expected exit code, and text that stderr must contain; 2
  // marks a usage error and 1 an engine failure.
  const struct {
    const char* arguments;
    int exit_code;
    const char* err;
  } cases[] = {
      {"", 2, "usage: tabula-index TABLE list"},
      {"PEOPLE", 2, "the command (list, add or drop) is missing"},
      {"PEOPLE sort", 2, "unknown command sort"},
      {"PEOPLE list extra", 2, "unexpected argument extra after list"},
      {"PEOPLE add ByDept", 2, "add needs NAME and FIELD[;FIELD...]"},
      {"PEOPLE add ByDept 'Dept;;Name'", 2, "an empty field name in Dept;;Name"},
      {"PEOPLE add ByDept Nope", 2, "table People has no field Nope (its fields: Id, Name, Dept)"},
      {"PEOPLE add ByDept Dept --compress zip", 2,
       "unknown compression zip (none, dupbyte, trailbyte or full)"},
      {"PEOPLE add ByDept Dept --compress", 2, "--compress needs"},
      {"PEOPLE add ByDept Dept --bogus", 2, "unknown option --bogus"},
      {"PEOPLE list --unique", 2, "are options of add"},
      {"PEOPLE drop", 2, "drop needs NAME"},
      {"PEOPLE drop Nope", 2,
       "table People has no secondary index Nope (its secondary indexes: "
       "ByName)"},
      {"PEOPLE add byname Dept", 1, "[TABULA_"},
      {"NOSUCH list", 1, "TABULA_OSENOENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // PEOPLE and NOSUCH are placeholders of 6 characters, replaced here by the quoted path of the
    // table, so the cases stay short.
    std::string arguments = c.arguments;
    const std::size_t at = arguments.find("PEOPLE");
    if (at != std::string::npos) arguments.replace(at, 6, Quoted("People"));
    const std::size_t nosuch = arguments.find("NOSUCH");
    if (nosuch != std::string::npos) arguments.replace(nosuch, 6, Quoted("Nosuch"));
    const TRunResult r = Run(arguments);
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Only a part of stderr is compared, so the tool's wording around the quoted part may vary.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // No failing case may print anything on stdout.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadText(Path("People.DAT")), data);
  EXPECT_EQ(ReadText(Path("People.IDX")), index);

  // --help is not an error: the usage goes to stdout with exit code 0, while a usage error goes to
  // stderr with code 2.
  const TRunResult help = Run("--help");
  EXPECT_EQ(help.exit_code, 0);
  // rfind with position 0 matches only at the very start, so the help text must begin with the
  // usage line.
  EXPECT_EQ(help.out.rfind("usage: tabula-index TABLE list\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Exit codes: 0 done, 3 done and records deleted"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

// This process holds the table open: the tool, another process, cannot have it to itself.
TEST_F(TabulaIndexTest, ATableInUseByAnotherProcessIsRefusedAndLeftAlone) {
  CreatePeople({"Ann", "Bob", "Ann"});
  // The session and the holder cursor keep People open in this process until holder.Close() below.
  TDataSession session;
  TDataCursor holder(Database(session));
  holder.SetTableName("People");
  holder.Open();
  const std::string data = ReadText(Path("People.DAT"));
  const std::string index = ReadText(Path("People.IDX"));
  // Each of the three commands would write to the table, and each must be refused.
  for (const char* command : {"add ByDept Dept", "add UniqueName Name --unique", "drop ByName"}) {
    SCOPED_TRACE(command);
    const TRunResult r = Run(Quoted("People") + " " + command);
    // The refusal is an engine error, code 1, not a usage error.
    EXPECT_EQ(r.exit_code, 1);
    // The message on stderr must begin with the tool's name and a colon.
    EXPECT_EQ(r.err.rfind("tabula-index: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("[TABULA_"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadText(Path("People.DAT")), data);
  EXPECT_EQ(ReadText(Path("People.IDX")), index);
  // Listing shares the table.
  EXPECT_EQ(Run(Quoted("People") + " list").exit_code, 0);
  holder.Close();
  // After the holder is closed, all three records are there, the duplicate Ann too, so the refused
  // unique add deleted nothing.
  EXPECT_EQ(Values(2), (std::vector<std::string>{"Ann", "Bob", "Ann"}));
}

}  // namespace
}  // namespace tabula
