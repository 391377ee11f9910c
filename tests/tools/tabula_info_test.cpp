// Runs the tabula-info binary on tables made for the test and checks what it prints.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/index/index_file.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"

namespace tabula {
namespace {

struct TRunResult {
  int exit_code = -1;
  bool signalled = false;
  std::string out;
  std::string err;
};

// Size and subtype default to 0 for the types that need neither; the FieldNo the caller gives is
// stored as given.
TFieldDescriptor Field(std::uint16_t no, const char* name, std::uint8_t type, std::uint8_t size = 0,
                       std::uint8_t subtype = 0) {
  TFieldDescriptor d;
  d.FieldNo = no;
  d.FieldName = name;
  d.FieldType = type;
  d.FieldSubType = subtype;
  d.FieldSize = size;
  return d;
}

class TabulaInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "tabula_info_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + name; }

  std::string ReadText(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The tool's output goes to files in the test directory, and each run overwrites them; stdin is
  // left as the test's own.
  TRunResult Run(const std::string& arguments) const {
    const std::string binary = std::string(TABULA_BINARY_DIR) + "/tools/tabula-info";
    const std::string command = "'" + binary + "' " + arguments + " > '" + Path("out.txt") +
                                "' 2> '" + Path("err.txt") + "'";
    const int status = std::system(command.c_str());
    TRunResult result;
    result.signalled = WIFSIGNALED(status);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = ReadText(Path("out.txt"));
    result.err = ReadText(Path("err.txt"));
    return result;
  }

  // STAFF.DAT: Name string(20), ID auto-increment, Hired date, Rate BCD(2), Active boolean;
  // records "Ann", "Smith, Bob" (deleted: "Gone") and an all-null one.
  void CreateStaff(bool encrypted = false) {
    std::vector<TFieldDescriptor> fields = {
        Field(1, "Name", fldString, 20), Field(2, "ID", fldInteger, 0, fldstAutoInc),
        Field(3, "Hired", fldDate), Field(4, "Rate", fldBCD), Field(5, "Active", fldBoolean)};
    // Rate keeps two decimals, which is why the CSV shows 12.50 and 37.50.
    fields[3].FieldScale = 2;
    // Required and DefaultValue show up in the descriptor listing as "yes" and "nobody" on the
    // Name row.
    fields[0].Required = true;
    fields[0].DefaultValue = "nobody";
    // The layout is assigned before CreateTable, so the descriptors it gets carry the offsets the
    // listing later shows: Name at 9, ID at 5 and Rate at 36.
    AssignFieldLayout(fields);
    TDataFile file;
    file.SetFileName(Path("STAFF.DAT"));
    // The 0x0409 locale and the 2 and 5 show up in the listing as "0x0409, sort 0" and "User
    // version 2.5"; the password is "pw" only when encrypted is true.
    file.CreateTable(0x0409, 0, fields, 512, "Staff, all of them", encrypted ? "pw" : "", encrypted,
                     2, 5);
    // The fourth record gets an empty name and, since it skips the block below, no other value, so
    // its CSV row is ",4,,,".
    const char* names[] = {"Ann", "Gone", "Smith, Bob", ""};
    for (int i = 0; i < 4; ++i) {
      // The record is taken at the next free record number from the cache and stays pinned until
      // Unpin at the end of the pass.
      TRecord* record = file.Cache()->GetRecord(nullptr, file.NextRecordNo(), false,
                                                TReadDirection::kForward, false);
      InitRecordImage(record->Image(), record->ImageSize(), record->RecordNo(), file.NewRecordID());
      StoreFieldValue(fields[0], record->Image(), record->ImageSize(),
                      reinterpret_cast<const std::uint8_t*>(names[i]), std::strlen(names[i]));
      if (i < 3) {
        // Day i + 1 gives Hired dates of 2020-03-01 to 2020-03-03.
        const std::int32_t day = EncodeDate(2020, 3, i + 1);
        StoreFieldValue(fields[2], record->Image(), record->ImageSize(),
                        reinterpret_cast<const std::uint8_t*>(&day), 4);
        std::uint8_t bcd[34];
        EncodeBcd(bcd, 125000 * (i + 1), 2);  // 12.50 × (i + 1)
        StoreFieldValue(fields[3], record->Image(), record->ImageSize(), bcd, 34);
        // Only the records with an even i, Ann and Smith, Bob, are active; Gone is false.
        const std::uint8_t active[2] = {static_cast<std::uint8_t>(i % 2 == 0), 0};
        StoreFieldValue(fields[4], record->Image(), record->ImageSize(), active, 2);
      }
      record->SetDirty(true);
      // Deleting the second record, Gone, makes it the first free record, which the listing
      // reports as 2; the CSV leaves it out, and its ID, 2, is missing there.
      if (i == 1) file.FreeRecord(record);
      file.Cache()->Unpin(record);
    }
    // The records are written first, then the header and the descriptors, so the file ends up with
    // all three.
    file.Cache()->WriteDirty();
    file.WriteHeader();
    file.WriteDescriptors();
  }

  std::string dir_;
};

TEST_F(TabulaInfoTest, PrintsHeaderAndDescriptorsAligned) {
  CreateStaff();
  // The table is named in another case and without its extension, and the tool still finds
  // STAFF.DAT; the record count of 4 includes the deleted one.
  const TRunResult r = Run("'" + Path("Staff") + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* line :
       {"Format version     3.00 (5)\n", "Records            4\n", "First free record  2\n",
        "Record size        74\n", "Change counter     1\n", "Encrypted          no\n",
        "Locale             0x0409, sort 0\n", "User version       2.5\n",
        "Engine version     32400\n", "Description        Staff, all of them\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("No  Name    Type     Subtype  Size  Scale  Offset  Required  Min  Max  "
                       "Default\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1   Name    string   0        20    0      9       yes                 "
                       "nobody\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("2   ID      integer  29       0     0      5       no"), std::string::npos);
  EXPECT_NE(r.out.find("4   Rate    BCD      0        0     2      36"), std::string::npos);
  EXPECT_EQ(r.out.find("Ann"), std::string::npos);  // records only when asked
}

TEST_F(TabulaInfoTest, RecordsAsCsvSkipDeletedRecords) {
  CreateStaff(/*encrypted=*/true);
  const std::string before = ReadText(Path("STAFF.DAT"));
  // The extension may be given, in lower case too; an encrypted table is read without the password
  // being passed on the command line.
  const TRunResult r = Run("--records '" + Path("staff.dat") + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Encrypted          yes\n"), std::string::npos);
  EXPECT_NE(r.out.find("Description        Staff, all of them\n"), std::string::npos);
  // A value with a comma is quoted, the all-null record gives empty fields, and Gone, being
  // deleted, has no row.
  const std::string csv =
      "Name,ID,Hired,Rate,Active\n"
      "Ann,1,2020-03-01,12.50,true\n"
      "\"Smith, Bob\",3,2020-03-03,37.50,true\n"
      ",4,,,\n";
  ASSERT_GE(r.out.size(), csv.size());
  // Only the end of stdout is compared, since the header and descriptor listing come first.
  EXPECT_EQ(r.out.substr(r.out.size() - csv.size()), csv) << r.out;
  EXPECT_EQ(ReadText(Path("STAFF.DAT")), before);  // the tool only reads
}

TEST_F(TabulaInfoTest, DamagedForeignAndMissingFilesFailWithTheEngineError) {
  CreateStaff();
  // Each damaged file is a copy of this one with a single change, so the row's label names the
  // only thing that is wrong with it.
  std::string sound = ReadText(Path("STAFF.DAT"));
  struct Row {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::string wrong_size = sound;
  // One byte of the header is raised by one, which the row labelled "record size" expects to be
  // reported as a corrupt header.
  wrong_size[21] = static_cast<char>(wrong_size[21] + 1);
  std::string old_version = sound;
  old_version[8] = 3;
  std::string many_fields = sound;
  // Two bytes of the header are set to 2000, the value the row labelled "2000 fields" stands for.
  EncodeFixed16(reinterpret_cast<std::uint8_t*>(&many_fields[23]), 2000);
  // The rows cover a short file, three damaged headers and a file of plain text; each must end
  // with exit code 1 and the engine's error code.
  const Row rows[] = {
      {"truncated header", sound.substr(0, 60), "TABULA_READERR"},
      {"record size", wrong_size, "TABULA_HEADERCORRUPT"},
      {"old version", old_version, "TABULA_OLDVERSION"},
      {"2000 fields", many_fields, "TABULA_HEADERCORRUPT"},
      {"foreign file", std::string(500, 'x'), "TABULA_HEADERCORRUPT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      // The inner block closes the stream before the tool runs, so BAD.DAT holds all of row.bytes.
      std::ofstream out(Path("BAD.DAT"), std::ios::binary | std::ios::trunc);
      out << row.bytes;
    }
    const TRunResult r = Run("--records '" + Path("BAD.DAT") + "'");
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
    // The message must name the file as well as the error.
    EXPECT_NE(r.err.find("BAD"), std::string::npos) << r.err;
    // The tool only reads: the damaged bytes are still exactly as written.
    EXPECT_EQ(ReadText(Path("BAD.DAT")), row.bytes);
  }
  const TRunResult missing = Run("'" + Path("NOSUCH") + "'");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("TABULA_OSENOENT"), std::string::npos) << missing.err;

  // With no table named, the tool prints its usage on stderr and exits with 2; an unknown option
  // does the same.
  const TRunResult usage = Run("");
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("usage: tabula-info"), std::string::npos);
  EXPECT_EQ(Run("--bogus x").exit_code, 2);
}

TEST_F(TabulaInfoTest, PrintsIndexDescriptorsAndReportsADamagedIndexFile) {
  // A table made by the engine: primary index on Id, secondary "ByName" (case-insensitive,
  // Name descending, then Id) holding 300 keys.
  {
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir_.substr(0, dir_.size() - 1));
    TTableDefinition definition;
    // Field numbers 0 are passed here; the index definitions below refer to Id as field 1 and Name
    // as field 2.
    definition.Fields = {Field(0, "Id", fldInteger), Field(0, "Name", fldString, 20)};
    TIndexDefinition primary;
    primary.FieldNumbers = {1};
    primary.FieldDescending = {false};
    TIndexDefinition by_name;
    by_name.Name = "ByName";
    // ByName sorts by Name descending and then by Id ascending, which the listing shows as "Name
    // desc;Id".
    by_name.FieldNumbers = {2, 1};
    by_name.FieldDescending = {true, false};
    by_name.CaseInsensitive = true;
    definition.Indexes = {primary, by_name};
    TDataCursor cursor(*db);
    cursor.SetTableName("People");
    // The session and cursor go at the end of this block, before the index file is opened directly
    // below.
    cursor.CreateTable(definition);
  }
  {
    TIndexFile index;
    index.SetFileName(Path("People.IDX"));
    index.Open();
    // Descriptor 1 is ByName, the second slot after the primary index in slot 0.
    const std::uint16_t key_length = index.Descriptor(1).KeyLength;
    ASSERT_EQ(key_length, 22 + 5 + 4);  // string(20) with its terminator, integer, suffix
    TBytewiseKeyComparator bytewise;
    // Every key is zero apart from its last 4 bytes, which hold i, so the 300 keys are all
    // different and sort by i.
    std::vector<std::uint8_t> key(key_length, 0);
    for (std::uint32_t i = 1; i <= 300; ++i) {
      EncodeFixed32(key.data() + key_length - 4, i);
      // Each key points at record number i; no record of the data file holds these keys.
      index.InsertKey(1, bytewise, key.data(), i);
    }
    // The pages are flushed before the header is written, so the header's page count matches what
    // is on disk when the file is closed.
    index.FlushPages();
    index.WriteHeader(true);
    index.Close();
  }
  const TRunResult r = Run("'" + Path("People") + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Primary index   defined\n"), std::string::npos) << r.out;
  for (const char* row : {
           "0     (primary)    Id            unique",
           "1     ByName       Name desc;Id  case-insensitive",
           "31    Sys Deleted",
           "32    Sys Text",
       }) {
    EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
  }
  // ByName's tree holds every page of the file (nothing else has keys) and all 300 keys.
  TIndexHeader written;
  const std::string idx = ReadText(Path("People.IDX"));
  ASSERT_EQ(written.DecodeFrom(reinterpret_cast<const std::uint8_t*>(idx.data()), idx.size()), 0);
  // NextPage - 1 is the page count the tool must print; the ASSERT that it is above 2 shows that
  // the 300 keys took more than two pages.
  const std::string pages = std::to_string(written.NextPage - 1);
  ASSERT_GT(written.NextPage - 1, 2u);
  EXPECT_NE(r.out.find("Pages           " + pages + "\n"), std::string::npos) << r.out;
  const std::size_t by_name = r.out.find("1     ByName");
  ASSERT_NE(by_name, std::string::npos);
  const std::string row = r.out.substr(by_name, r.out.find('\n', by_name) - by_name);
  // 31 is ByName's key length, 22 + 5 + 4, as asserted above.
  EXPECT_NE(row.find("  31  "), std::string::npos) << row;
  // The row must end in two spaces, the page count, six spaces and 300: 11 characters plus the
  // digits of the page count.
  EXPECT_EQ(row.substr(row.size() - 11 - pages.size()), "  " + pages + "      300") << row;

  // A child page number beyond the file is reported as a damaged index, never read.
  std::string bytes = ReadText(Path("People.IDX"));
  TIndexHeader header;
  // Only the first 4096 bytes are decoded; the root page number is then moved 7 pages past the end
  // of the file.
  ASSERT_EQ(header.DecodeFrom(reinterpret_cast<const std::uint8_t*>(bytes.data()), 4096), 0);
  const std::uint32_t root = header.Descriptors[1].RootPage;
  ASSERT_GT(root, 0u);
  header.Descriptors[1].RootPage = header.NextPage + 7;
  // The header is encoded back over the start of the same copy, so every other byte stays as it
  // was.
  header.EncodeTo(reinterpret_cast<std::uint8_t*>(bytes.data()));
  {
    std::ofstream out(Path("People.IDX"), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  const TRunResult damaged = Run("'" + Path("People") + "'");
  EXPECT_FALSE(damaged.signalled);
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_NE(damaged.err.find("TABULA_"), std::string::npos) << damaged.err;

  // Without an index file the data file is still shown.
  std::filesystem::remove(Path("People.IDX"));
  const TRunResult missing = Run("'" + Path("People") + "'");
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_NE(missing.out.find("(missing)"), std::string::npos) << missing.out;
}

TEST_F(TabulaInfoTest, ReportsTheBlobFileAndShowsMemosAsTextAndOtherValuesAsTheirSize) {
  {
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir_.substr(0, dir_.size() - 1));
    TTableDefinition definition;
    definition.Fields = {Field(0, "Id", fldInteger), Field(0, "Notes", fldBlob, 0, fldstMemo),
                         Field(0, "Photo", fldBlob, 0, fldstGraphic)};
    // Blocks of 256 bytes, of which the comment below counts 238 as holding data.
    definition.BlobBlockSize = 256;
    TDataCursor cursor(*db);
    cursor.SetTableName("Memo");
    cursor.CreateTable(definition);
    cursor.Open();
    struct TRow {
      std::int32_t id;
      std::string notes;
      std::size_t photo;
    };
    // Record 1 has a memo with quotes, a comma and a newline and a 1000-byte photo; record 2 has
    // no BLOB values; record 3 has a 600-byte memo and a 10-byte photo.
    for (const TRow& row : {TRow{1, "He said \"hi\",\nthen left", 1000}, TRow{2, "", 0},
                            TRow{3, std::string(600, 'z'), 10}}) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.InitRecord(image.data());
      cursor.SetField(1, image.data(), reinterpret_cast<const std::uint8_t*>(&row.id), 4);
      std::uint32_t size = 0;
      // An empty memo is not written at all, so record 2's BLOB fields stay null and show as empty
      // in the CSV.
      if (!row.notes.empty()) {
        // A BLOB is opened for writing on the record buffer before PutBlob writes the whole value
        // from offset 0.
        ASSERT_EQ(cursor.OpenBlob(2, image.data(), TDataCursor::bmWrite, true, &size), 0);
        ASSERT_EQ(cursor.PutBlob(2, image.data(), 0, static_cast<std::uint32_t>(row.notes.size()),
                                 reinterpret_cast<const std::uint8_t*>(row.notes.data())),
                  0);
      }
      if (row.photo != 0) {
        const std::vector<std::uint8_t> photo(row.photo, 7);
        ASSERT_EQ(cursor.OpenBlob(3, image.data(), TDataCursor::bmWrite, true, &size), 0);
        ASSERT_EQ(cursor.PutBlob(3, image.data(), 0, static_cast<std::uint32_t>(photo.size()),
                                 photo.data()),
                  0);
      }
      cursor.PostInsert(image.data(), false);
    }
    // Deleting record 3 puts its 3 + 1 blocks into the free chain.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    // Three reads in primary order leave the cursor on record 3, the one DeleteCurrent removes.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
    cursor.DeleteCurrent(image.data(), false);
  }
  const TRunResult r = Run("--records '" + Path("Memo") + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 1000 bytes of photo in 238-byte blocks: 5; the memo of record 1: 1; record 3: 3 + 1.
  for (const char* line :
       {"Block size         256\n", "Blocks             10\n", "Free chain length  4\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // The memo is quoted, its quotes doubled and its newline kept; the photo is shown as its size;
  // record 3, being deleted, has no row.
  const std::string csv =
      "Id,Notes,Photo\n"
      "1,\"He said \"\"hi\"\",\nthen left\",1000 bytes\n"
      "2,,\n";
  ASSERT_GE(r.out.size(), csv.size());
  EXPECT_EQ(r.out.substr(r.out.size() - csv.size()), csv) << r.out;

  // Without its BLOB file the table is still described; its values cannot be shown.
  std::filesystem::remove(Path("Memo.BLB"));
  // Without Memo.BLB, the table is still described with exit 0, and each BLOB value shows as "?".
  const TRunResult missing = Run("--records '" + Path("Memo") + "'");
  ASSERT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_NE(missing.out.find("Memo.BLB (missing)"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("1,?,?\n"), std::string::npos) << missing.out;
}

// People (encrypted unless asked otherwise, made by the engine): Id (primary), Name string(20) with
// the case-sensitive index "ByName", Age with "ByAge", Score without an index; record 4 is deleted,
// Cy's age null.
void CreatePeople(const std::string& directory, bool encrypted = true) {
  TDataSession session;
  // The password is given to the session before the database is opened, so the session can create
  // and open the encrypted table.
  session.AddPassword("pw");
  TDataDirectory* db = session.OpenDatabase("", directory);
  TTableDefinition definition;
  definition.Encrypted = encrypted;
  if (encrypted) definition.Password = "pw";
  definition.Fields = {Field(0, "Id", fldInteger), Field(0, "Name", fldString, 20),
                       Field(0, "Age", fldInteger), Field(0, "Score", fldFloat)};
  const auto index = [](const char* name, std::uint16_t field_no) {
    TIndexDefinition i;
    i.Name = name;
    i.FieldNumbers = {field_no};
    i.FieldDescending = {false};
    return i;
  };
  // The unnamed first index over Id is the primary index; Score, field 4, gets none.
  definition.Indexes = {index("", 1), index("ByName", 2), index("ByAge", 3)};
  TDataCursor cursor(*db);
  cursor.SetTableName("People");
  cursor.CreateTable(definition);
  cursor.Open();
  struct TPerson {
    std::int32_t id;
    std::string name;
    std::int32_t age;  // 0: null
    double score;
  };
  for (const TPerson& p :
       {TPerson{1, "Ann", 34, 1.5}, TPerson{2, "Bob", 41, 2.0}, TPerson{3, "ANN", 52, 0.5},
        TPerson{4, "Abe", 41, 3.0}, TPerson{5, "Cy", 0, 2.5}, TPerson{6, "Al, Jr", 45, 1.0}}) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.InitRecord(image.data());
    // 8 bytes, enough for the double Score as well as the 32-bit integers.
    std::uint8_t value[8];
    EncodeFixed32(value, static_cast<std::uint32_t>(p.id));
    cursor.SetField(1, image.data(), value, 4);
    cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(p.name.data()),
                    p.name.size());
    // A zero age is never stored, so Cy's Age stays null and prints as an empty field.
    if (p.age != 0) {
      EncodeFixed32(value, static_cast<std::uint32_t>(p.age));
      cursor.SetField(3, image.data(), value, 4);
    }
    EncodeDouble(value, p.score);
    cursor.SetField(4, image.data(), value, 8);
    cursor.PostInsert(image.data(), false);
  }
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
  cursor.SetToBegin();
  // The fourth read in primary order lands on Id 4, Abe, the record that is deleted.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
  cursor.DeleteCurrent(image.data(), false);
}

// --filter prints the records that pass as CSV in record order and the optimise level with
// their count, whether an index answers the condition or every record is evaluated; the
// filter options reach the filter; the tool changes no byte of the table.
TEST_F(TabulaInfoTest, FilterListsThePassingRecordsWithTheOptimiseLevel) {
  // The table left after the delete: 1 Ann 34, 2 Bob 41, 3 ANN 52, 5 Cy with no age, 6 "Al, Jr"
  // 45.
  CreatePeople(dir_.substr(0, dir_.size() - 1));
  const std::string data = ReadText(Path("People.DAT"));
  const std::string index = ReadText(Path("People.IDX"));
  const char* const header = "Id,Name,Age,Score\n";
  const struct {
    const char* arguments;
    const char* records;
    const char* summary;
  } cases[] = {
      {"--filter 'Age >= 40'", "2,Bob,41,2\n3,ANN,52,0.5\n6,\"Al, Jr\",45,1\n",
       "optimise level 2 (0 none, 1 partial, 2 full); 3 records pass\n"},
      {"--filter 'Score > 1.5'", "2,Bob,41,2\n5,Cy,,2.5\n",
       "optimise level 0 (0 none, 1 partial, 2 full); 2 records pass\n"},
      {"--filter 'Age > 40 AND Score < 2'", "3,ANN,52,0.5\n6,\"Al, Jr\",45,1\n",
       "optimise level 1 (0 none, 1 partial, 2 full); 2 records pass\n"},
      {"--filter \"Name = 'ann'\"", "",
       "optimise level 2 (0 none, 1 partial, 2 full); 0 records pass\n"},
      {"--case-insensitive --filter \"Name = 'ann'\"", "1,Ann,34,1.5\n3,ANN,52,0.5\n",
       "optimise level 0 (0 none, 1 partial, 2 full); 2 records pass\n"},
      {"--filter \"Name = 'An*'\"", "1,Ann,34,1.5\n",
       "optimise level 2 (0 none, 1 partial, 2 full); 1 record passes\n"},
      {"--filter \"Name = 'An*'\" --no-partial-compare", "",
       "optimise level 2 (0 none, 1 partial, 2 full); 0 records pass\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const TRunResult r = Run(std::string(c.arguments) + " '" + Path("People") + "'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // All of stdout is compared: the CSV header, the passing records in record order, and the
    // summary, whose wording changes between "1 record passes" and "N records pass".
    EXPECT_EQ(r.out, header + std::string(c.records) + c.summary);
  }
  EXPECT_EQ(ReadText(Path("People.DAT")), data);
  EXPECT_EQ(ReadText(Path("People.IDX")), index);
}

// A condition that does not parse or check fails with the engine's filter error and prints no
// records; the filter options need --filter; the table without its index file is refused
// rather than given a new one.
TEST_F(TabulaInfoTest, FilterErrorsAndUsage) {
  CreatePeople(dir_.substr(0, dir_.size() - 1));
  const struct {
    const char* condition;
    const char* message;
  } cases[] = {
      {"Salary > 3",
       "Filter error for the table 'People' - Invalid column name 'Salary' or table correlation "
       "name '' specified in filter expression [TABULA_INVALIDFILTER, 10051]\n"},
      {"Age >",
       "Filter error for the table 'People' - Unknown or unexpected symbol '' found in filter "
       "expression [TABULA_INVALIDFILTER, 10051]\n"},
      {"Age + 1",
       "Filter error for the table 'People' - filter expression must be a boolean expression "
       "[TABULA_INVALIDFILTER, 10051]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    // The condition is passed in single quotes, so the shell hands it to the tool as one argument.
    const TRunResult r =
        Run(std::string("--filter '") + c.condition + "' '" + Path("People") + "'");
    EXPECT_FALSE(r.signalled);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tabula-info: ", 0), 0u) << r.err;
    ASSERT_GE(r.err.size(), std::strlen(c.message));
    // Only the end of stderr must match the engine's message; the start must be the tool's name.
    EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(c.message)), c.message);
  }

  // --filter with no condition and no table is a usage error, as is a filter option given without
  // --filter.
  EXPECT_EQ(Run("--filter").exit_code, 2);
  const TRunResult options_alone = Run("--case-insensitive '" + Path("People") + "'");
  EXPECT_EQ(options_alone.exit_code, 2);
  EXPECT_NE(options_alone.err.find("need --filter"), std::string::npos) << options_alone.err;
  EXPECT_EQ(Run("--no-partial-compare '" + Path("People") + "'").exit_code, 2);

  // Without the index file, the filter is refused with code 1, and the tool does not create a new
  // index file.
  std::filesystem::remove(Path("People.IDX"));
  const TRunResult no_index = Run("--filter 'Age > 1' '" + Path("People") + "'");
  EXPECT_EQ(no_index.exit_code, 1);
  EXPECT_NE(no_index.err.find("People.IDX is missing"), std::string::npos) << no_index.err;
  EXPECT_FALSE(std::filesystem::exists(Path("People.IDX")));
}

// --verify prints the engine's verify log and writes nothing: a sound table (encrypted: the tool
// opens it with its own password) gives exit code 0, a plain table whose index header counts
// one record too many 3; it takes no other option and refuses a table without its index file.
TEST_F(TabulaInfoTest, VerifyPrintsTheLogAndTellsProblemsByItsExitCode) {
  CreatePeople(dir_.substr(0, dir_.size() - 1));
  const std::string data = ReadText(Path("People.DAT"));
  const std::string index = ReadText(Path("People.IDX"));
  const TRunResult sound = Run("--verify '" + Path("People") + "'");
  ASSERT_EQ(sound.exit_code, 0) << sound.err;
  EXPECT_EQ(sound.err, "");
  // rfind with position 0 checks that the log starts with the "started" line; the "completed" line
  // must begin right after the first newline.
  EXPECT_EQ(sound.out.rfind("Verification of table People started at ", 0), 0u) << sound.out;
  const std::size_t second = sound.out.find('\n') + 1;
  EXPECT_EQ(sound.out.find("Verification of table People completed at ", second), second)
      << sound.out;
  // A sound table gives exactly two lines, the start and the end, with nothing between them.
  EXPECT_EQ(std::count(sound.out.begin(), sound.out.end(), '\n'), 2) << sound.out;
  EXPECT_EQ(ReadText(Path("People.DAT")), data);
  EXPECT_EQ(ReadText(Path("People.IDX")), index);

  // The unencrypted copy goes in its own directory, so both tables can be named People.
  ASSERT_TRUE(std::filesystem::create_directory(Path("plain")));
  CreatePeople(Path("plain"), /*encrypted=*/false);
  std::string plain_index = ReadText(Path("plain/People.IDX"));
  // The ASSERT below checks that this offset holds the record count: 6 people were inserted and
  // Abe deleted, which leaves 5.
  constexpr std::size_t kRecordCountOffset = 3974;
  auto* count = reinterpret_cast<std::uint8_t*>(&plain_index[kRecordCountOffset]);
  ASSERT_EQ(DecodeFixed32(count), 5u);
  // Raising the count to 6 makes the index header count one record more than the data holds.
  EncodeFixed32(count, 6);
  {
    std::ofstream out(Path("plain/People.IDX"), std::ios::binary | std::ios::trunc);
    out << plain_index;
  }
  const std::string plain_data = ReadText(Path("plain/People.DAT"));
  const TRunResult damaged = Run("--verify '" + Path("plain/People") + "'");
  // Exit code 3 means the verify ran and found a problem; the problem is named in the log on
  // stdout.
  EXPECT_EQ(damaged.exit_code, 3) << damaged.err;
  EXPECT_NE(damaged.out.find("\nIndexes do not match record data and are invalid\n"),
            std::string::npos)
      << damaged.out;
  // Both files are still exactly as the test left them: verifying changed neither, not even the
  // damaged header.
  EXPECT_EQ(ReadText(Path("plain/People.DAT")), plain_data);
  EXPECT_EQ(ReadText(Path("plain/People.IDX")), plain_index);

  // --verify takes no other option and needs a table; both cases are usage errors.
  EXPECT_EQ(Run("--verify --records '" + Path("People") + "'").exit_code, 2);
  EXPECT_EQ(Run("--verify").exit_code, 2);
  const TRunResult help = Run("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("tabula-info --verify TABLE"), std::string::npos) << help.out;
  const TRunResult missing = Run("--verify '" + Path("Nosuch") + "'");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("TABULA_OSENOENT"), std::string::npos) << missing.err;
  std::filesystem::remove(Path("plain/People.IDX"));
  const TRunResult no_index = Run("--verify '" + Path("plain/People") + "'");
  // Unlike --filter, --verify reports a missing index file as a problem in its log, code 3, not as
  // a failure, and it creates no new file either.
  EXPECT_EQ(no_index.exit_code, 3);
  EXPECT_NE(no_index.out.find("Index file for table People is missing"), std::string::npos)
      << no_index.out;
  EXPECT_FALSE(std::filesystem::exists(Path("plain/People.IDX")));
}

}  // namespace
}  // namespace tabula
