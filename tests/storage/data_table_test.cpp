/*
 * Exercises the storage engine's tables through TDataCursor and TDataDirectory: creation and its
 * validation, opening and sharing, exclusive access across cursors and processes, header checks,
 * BLOB files, encryption, transactions, flushing and in-memory tables. Each fixture test gets a
 * fresh temporary directory and session, builds tables with Create (mostly the three-field Staff
 * definition) and opens them through OpenCursor. AppendRecord gives a table content by writing
 * straight through the data file's record cache. Tests that need a second process run code in a
 * child with its own session on the same directory and hand back one number for the parent to
 * check.
 */
#include "engine/storage/data_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/base/platform_test_util.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/storage/storage_test_util.h"

namespace tabula {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so tests can compare files byte for byte before and after an
// operation or search them for plain text.
std::vector<char> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a field descriptor from name, type and size alone; every other member keeps its default,
// so validation cases change only what they test. Size 0 is passed for types that take no size.
TFieldDescriptor Field(const std::string& name, std::uint8_t type, std::uint8_t size = 0) {
  TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSize = size;
  return field;
}

// Id integer (primary index), Name string 20, Joined date.
TTableDefinition StaffDefinition() {
  TTableDefinition definition;
  definition.Description = "Staff list";
  definition.Fields = {Field("Id", fldInteger), Field("Name", fldString, 20),
                       Field("Joined", fldDate)};
  TIndexDefinition primary;
  // Field numbers count from 1, so {1} keys the primary index on Id, the first field.
  primary.FieldNumbers = {1};
  primary.FieldDescending = {false};
  definition.Indexes = {primary};
  return definition;
}

// Appends one record with the table's own record cache, the way record editing will.
void AppendRecord(TDataCursor& cursor, std::int32_t id, const std::string& name) {
  // The record image is sized from the cursor's record size and stamped with the next record
  // number and a fresh record identifier before any field is set.
  TDataTable& table = *cursor.Table();
  TDataFile& data = table.DataFile();
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
  const std::int32_t record_no = data.NextRecordNo();
  InitRecordImage(image.data(), image.size(), record_no, data.NewRecordID());
  std::uint8_t value[4];
  EncodeFixed32(value, static_cast<std::uint32_t>(id));
  // Field numbers count from 1: field 1 is Id, stored from the four-byte encoding of id, and field
  // 2 is Name, stored from the string's bytes.
  cursor.SetField(1, image.data(), value, 4);
  cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  // The image is copied into the cache's record for record_no, marked dirty and unpinned; the data
  // header is marked changed and the index file's record count raised, so the following flush
  // writes both files as one append.
  TRecord* record =
      data.Cache()->GetRecord(nullptr, record_no, false, TReadDirection::kForward, false);
  ASSERT_NE(record, nullptr);
  std::copy(image.begin(), image.end(), record->Image());
  record->SetDirty(true);
  data.Cache()->Unpin(record);
  data.MarkHeaderChanged();
  table.IndexFile().IncRecordCount();
  // Whether the flush reaches disk depends on the table: an exclusive table or one in a
  // transaction keeps the change until close or commit, as later tests show.
  table.Flush(false, false, false);
}

class DataTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern holds the new directory's name once the
    // call succeeds.
    char pattern[] = "/tmp/tabula_tables_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    session_ = std::make_unique<TDataSession>();
    // The database has an empty name and is rooted at the temporary directory; db_ is owned by the
    // session and is valid only while session_ lives.
    db_ = session_->OpenDatabase("", dir_.string());
  }
  void TearDown() override {
    // The session goes first so every table and file handle is closed before the files are
    // removed.
    session_.reset();
    // Permissions are restored on the directory and each file because a test leaves files
    // read-only; without that remove_all could fail and leave the directory behind.
    fs::permissions(dir_, fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      fs::permissions(entry.path(), fs::perms::owner_all);
    }
    fs::remove_all(dir_);
  }

  // Creates through a cursor that is never opened, so the table does not stay in the directory's
  // list afterwards.
  void Create(const std::string& name, const TTableDefinition& definition = StaffDefinition()) {
    TDataCursor cursor(*db_);
    cursor.SetTableName(name);
    cursor.CreateTable(definition);
  }

  // `natural`: record-number order, for tables whose records were appended without keys.
  std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool exclusive = false,
                                          bool share = false, bool natural = false) {
    // The options are set before Open because an open cursor refuses them with TABULA_TABLEOPEN.
    auto cursor = std::make_unique<TDataCursor>(*db_);
    cursor->SetTableName(name);
    cursor->SetNaturalOrder(natural);
    cursor->SetExclusive(exclusive);
    // share lets this cursor join a table another cursor holds exclusively, as
    // ExclusiveConflictsInOneProcess checks.
    cursor->SetShareExclusive(share);
    cursor->Open();
    return cursor;
  }

  fs::path dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
};

TEST_F(DataTableTest, CreateWritesDataAndIndexFilesAndOpens) {
  Create("Staff.dat");
  // The ".dat" extension is stored as ".DAT", so the file name is Staff.DAT.
  EXPECT_TRUE(fs::exists(dir_ / "Staff.DAT"));
  // An empty table's index file is its header block alone.
  EXPECT_EQ(fs::file_size(dir_ / "Staff.IDX"), 4096u);
  // A header of 127 bytes followed by one 768-byte descriptor for each of the three fields, the
  // sizes later used as kDescriptors and kDescriptor.
  EXPECT_EQ(fs::file_size(dir_ / "Staff.DAT"), 127u + 3u * 768u);
  EXPECT_FALSE(fs::exists(dir_ / "Staff.BLB"));
  // Creating does not leave the table open or listed.
  EXPECT_TRUE(db_->Tables().empty());

  auto cursor = OpenCursor("Staff.dat");
  EXPECT_EQ(cursor->FieldCount(), 3);
  // A fixed prefix of 9 bytes plus each field's stored width: 5 for Id, 22 for the 20-character
  // Name and 5 for Joined, 41 bytes in all.
  EXPECT_EQ(cursor->RecordSize(), 9 + 5 + 22 + 5);
  EXPECT_EQ(cursor->IndexCount(), 1);
  EXPECT_EQ(cursor->CurrentIndex(), 0);
  EXPECT_EQ(cursor->GetDescriptor(2).FieldName, "Name");
  EXPECT_EQ(cursor->GetDescriptor(2).QualifiedName(), "Staff.Name");
  // An offset is the sum of everything before the field: 9 + 5 + 22 = 36 for Joined.
  EXPECT_EQ(cursor->GetDescriptor(3).FieldOffset, 9 + 5 + 22);
  // Descriptors run from 1 to FieldCount, so 4 is out of range for three fields.
  EXPECT_EQ(ErrorOf([&] { cursor->GetDescriptor(4); }), TABULA_OUTOFRANGE);
  EXPECT_EQ(cursor->GetTableInfo().Description, "Staff list");
  EXPECT_EQ(cursor->GetTableInfo().FormatVersion, "3.00");
  // A new table has no records: the first read reports end of file and sets Eof.
  EXPECT_EQ(cursor->GetNextRecord(nullptr), TABULA_EOF);
  EXPECT_TRUE(cursor->Eof());
}

TEST_F(DataTableTest, OptionsOfAnOpenCursorAreRefused) {
  Create("Staff");
  auto cursor = OpenCursor("Staff");
  // Changing identity or mode, deleting, renaming or creating are all refused on an open cursor;
  // "row" in the message names the failing entry.
  const std::vector<std::function<void()>> setters = {
      [&] { cursor->SetTableName("Other"); },
      [&] { cursor->SetExclusive(true); },
      [&] { cursor->SetShareExclusive(true); },
      [&] { cursor->SetReadOnly(true); },
      [&] { cursor->SetInMemory(true); },
      [&] { cursor->SetTemporary(true); },
      [&] { cursor->SetNaturalOrder(true); },
      [&] { cursor->SetQueryResult(true); },
      [&] { cursor->DeleteTable(); },
      [&] { cursor->RenameTable("X"); },
      [&] { cursor->CreateTable(StaffDefinition()); }};
  for (std::size_t i = 0; i < setters.size(); ++i) {
    EXPECT_EQ(ErrorOf(setters[i]), TABULA_TABLEOPEN) << "row " << i;
  }
  // Without an auto-increment field the setting is ignored.
  cursor->SetSuppressAutoInc(true);
  EXPECT_FALSE(cursor->SuppressAutoInc());
}

TEST_F(DataTableTest, TableNameExtensionBecomesDat) {
  TDataCursor cursor(*db_);
  // Surrounding spaces are trimmed and any extension becomes ".DAT"; a name without an extension
  // keeps none.
  cursor.SetTableName("  staff.txt ");
  EXPECT_EQ(cursor.TableName(), "staff.DAT");
  cursor.SetTableName("staff");
  EXPECT_EQ(cursor.TableName(), "staff");
}

TEST_F(DataTableTest, SameTableTwiceSharesOneTableObjectAndFileHandles) {
  Create("Staff");
  // File handles are counted process-wide, so the baseline is taken before anything opens.
  const std::size_t files_before = TFileList::Instance().Count();
  auto first = OpenCursor("Staff");
  const std::size_t files_open = TFileList::Instance().Count();
  // " STAFF " names the same table because names are compared trimmed and without case.
  auto second = OpenCursor(" STAFF ");
  EXPECT_EQ(first->Table(), second->Table());
  EXPECT_EQ(db_->Tables().size(), 1u);
  EXPECT_EQ(first->Table()->OpenCount(), 2);
  // The second open adds no file handles and reopens no file; it raises the table's open count to
  // 2.
  EXPECT_EQ(TFileList::Instance().Count(), files_open);
  EXPECT_EQ(first->Table()->DataFile().File()->OpenCount(), 1);

  // Closing one of two cursors leaves the table open and usable for the other.
  first->Close();
  ASSERT_TRUE(second->IsOpen());
  EXPECT_TRUE(second->Table()->IsOpen());
  EXPECT_EQ(second->GetNextRecord(nullptr), TABULA_EOF);
  second->Close();
  // Only the last close takes the table out of the list and releases every file handle.
  EXPECT_TRUE(db_->Tables().empty());
  EXPECT_EQ(TFileList::Instance().Count(), files_before);
}

TEST_F(DataTableTest, ExclusiveConflictsInOneProcess) {
  struct TCase {
    const char* name;
    bool first_exclusive;
    bool second_exclusive;
    bool second_share;
    std::uint16_t expected;
  };
  // An exclusive holder refuses any second cursor unless that cursor asks to share the exclusive
  // open; a shared holder refuses only an exclusive request.
  const TCase cases[] = {
      {"shared then shared", false, false, false, 0},
      {"shared then exclusive", false, true, false, TABULA_OSEACCES},
      {"exclusive then shared", true, false, false, TABULA_OSEACCES},
      {"exclusive then exclusive", true, true, false, TABULA_OSEACCES},
      {"exclusive then copy of the exclusive cursor", true, true, true, 0},
      {"exclusive then shared copy", true, false, true, 0},
  };
  Create("Staff");
  for (const TCase& c : cases) {
    auto first = OpenCursor("Staff", c.first_exclusive);
    TDataCursor second(*db_);
    second.SetTableName("staff");
    second.SetExclusive(c.second_exclusive);
    second.SetShareExclusive(c.second_share);
    // Open either succeeds, when the case expects 0, or raises an engine error carrying the
    // expected code and the second cursor's table name.
    try {
      second.Open();
      EXPECT_EQ(c.expected, 0) << c.name;
    } catch (const ETabulaEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), c.expected) << c.name;
      EXPECT_EQ(error.ErrorTableName(), "staff") << c.name;
      EXPECT_FALSE(second.IsOpen()) << c.name;
    }
    // Close is called on the second cursor even when its open failed, and each case must end with
    // an empty table list so the next starts clean.
    second.Close();
    first->Close();
    EXPECT_TRUE(db_->Tables().empty()) << c.name;
  }
}

TEST_F(DataTableTest, ExclusiveOpenConflictsWithAnotherProcess) {
  Create("Staff");
  auto cursor = OpenCursor("Staff");
  // The child opens its own session on the same directory and asks for exclusive access while the
  // parent holds the table shared.
  const std::int64_t result = RunInChild([&] {
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir_.string());
    TDataCursor other(*db);
    other.SetTableName("Staff");
    other.SetExclusive(true);
    other.Open();
    return std::int64_t{0};
  });
  // The expected result is kRaised offset by TABULA_OSEACCES rather than 0, so the child's Open
  // must fail with access denied.
  EXPECT_EQ(result, kRaised + TABULA_OSEACCES);
}

TEST_F(DataTableTest, ReadOnlyFilesForceReadOnlyAndRefuseChanges) {
  Create("Staff");
  for (const char* name : {"Staff.DAT", "Staff.IDX"}) {
    // Owner and group may read only; TearDown restores write permission so the directory can be
    // removed.
    fs::permissions(dir_ / name, fs::perms::owner_read | fs::perms::group_read);
  }
  // The exclusive request still opens, but the cursor becomes read-only with locking disabled
  // because the files cannot be written.
  auto cursor = OpenCursor("Staff", true);
  EXPECT_TRUE(cursor->ReadOnly());
  EXPECT_TRUE(cursor->LockingDisabled());
  EXPECT_TRUE(cursor->Table()->ReadOnlyFiles());
  std::vector<std::uint8_t>& image = cursor->RecordImage();
  const std::int32_t id = 7;
  std::uint8_t value[4];
  EncodeFixed32(value, static_cast<std::uint32_t>(id));
  // Setting a field and emptying the table are both refused with access denied on such a table.
  EXPECT_EQ(ErrorOf([&] { cursor->SetField(1, image.data(), value, 4); }), TABULA_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { cursor->EmptyTable(); }), TABULA_OSEACCES);
}

TEST_F(DataTableTest, EmptyTableNeedsExclusiveAccess) {
  Create("Staff");
  auto shared = OpenCursor("Staff");
  // A shared cursor cannot empty the table, and neither can a cursor that was never opened; only
  // an exclusive open can.
  EXPECT_EQ(ErrorOf([&] { shared->EmptyTable(); }), TABULA_NEEDEXCLACCESS);
  shared->Close();
  TDataCursor closed(*db_);
  EXPECT_EQ(ErrorOf([&] { closed.EmptyTable(); }), TABULA_NEEDEXCLACCESS);
  auto exclusive = OpenCursor("Staff", true);
  exclusive->EmptyTable();
  EXPECT_EQ(exclusive->GetNextRecord(nullptr), TABULA_EOF);
}

TEST_F(DataTableTest, EncryptedTable) {
  TTableDefinition definition = StaffDefinition();
  definition.Encrypted = true;
  // The password's surrounding spaces are trimmed when the table is created: it reads back as
  // "Secret".
  definition.Password = " Secret ";
  definition.Description = "Payroll";
  Create("Pay", definition);

  // The header's texts are scrambled on disk but read back in plain text while closed.
  const std::vector<char> bytes = FileBytes(dir_ / "Pay.DAT");
  // The description does not appear in plain text anywhere in the data file.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("Payroll"), std::string::npos);
  TDataCursor cursor(*db_);
  cursor.SetTableName("Pay");
  // Table information is read from a closed cursor without any password.
  const TTableInfo info = cursor.GetTableInfo();
  EXPECT_EQ(info.Description, "Payroll");
  EXPECT_TRUE(info.Encrypted);
  EXPECT_EQ(info.Password, "Secret");

  // Without the password Open fails and leaves no table listed.
  EXPECT_EQ(ErrorOf([&] { cursor.Open(); }), TABULA_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(cursor.IsOpen());
  EXPECT_TRUE(db_->Tables().empty());

  int asked = 0;
  // The callback receives the context pointer given here. On the first call it returns true
  // without adding the password and Open asks again; on the second call it adds the password to
  // the session and Open succeeds, so asked ends at 2.
  cursor.SetPasswordCallback(
      [&](TDataCursor&, void* context) {
        ++asked;
        EXPECT_EQ(context, &asked);
        if (asked == 2) session_->AddPassword("Secret");
        return true;
      },
      &asked);
  cursor.Open();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(cursor.FieldCount(), 3);
}

TEST_F(DataTableTest, MissingIndexFileIsCreatedAnewWithItsKeys) {
  Create("Staff");
  {
    // The writer is closed at the end of the block, so both records reach the files before the
    // index file is deleted.
    auto writer = OpenCursor("Staff");
    AppendRecord(*writer, 1, "Ann");
    AppendRecord(*writer, 2, "Bob");
  }
  fs::remove(dir_ / "Staff.IDX");
  // Without the index definitions kept beside the table (index_definitions_file_test.cpp has
  // the table that keeps them).
  fs::remove(dir_ / "Staff.IDD");
  auto cursor = OpenCursor("Staff");
  // A missing index file is rebuilt on open with a key for each of the two records.
  EXPECT_TRUE(cursor->Table()->IndexRebuilt());
  EXPECT_EQ(cursor->Table()->IndexFile().RecordCount(), 2u);
  // The definitions went with the file: records stay in insertion order.
  EXPECT_EQ(cursor->IndexCount(), 0);
  cursor->Close();
  // One leaf of "Sys Deleted" keys after the header block; the file passes the open checks.
  EXPECT_EQ(fs::file_size(dir_ / "Staff.IDX"), 2u * 4096u);
  auto again = OpenCursor("Staff");
  EXPECT_FALSE(again->Table()->IndexRebuilt());
  EXPECT_EQ(again->Table()->IndexFile().RecordCount(), 2u);
}

TEST_F(DataTableTest, MissingTable) {
  TDataCursor cursor(*db_);
  cursor.SetTableName("Nothing");
  // Open, delete and table information all report a missing table as TABULA_OSENOENT and list
  // nothing.
  EXPECT_EQ(ErrorOf([&] { cursor.Open(); }), TABULA_OSENOENT);
  EXPECT_EQ(ErrorOf([&] { cursor.DeleteTable(); }), TABULA_OSENOENT);
  EXPECT_EQ(ErrorOf([&] { cursor.GetTableInfo(); }), TABULA_OSENOENT);
  EXPECT_TRUE(db_->Tables().empty());
}

TEST_F(DataTableTest, DamagedHeaderFailsTheFirstOpen) {
  Create("Staff");
  {
    std::fstream file(dir_ / "Staff.DAT", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(8);  // FormatVersion
    // Version byte 4 makes the first open fail with TABULA_OLDVERSION, and nothing is left in the
    // list.
    file.put(4);
  }
  TDataCursor cursor(*db_);
  cursor.SetTableName("Staff");
  EXPECT_EQ(ErrorOf([&] { cursor.Open(); }), TABULA_OLDVERSION);
  EXPECT_TRUE(db_->Tables().empty());
}

// The first ordinary open checks every header, value texts and the BLOB header included; the
// maintenance open checks only each file's format version, so that repair can reach the rest.
TEST_F(DataTableTest, OrdinaryOpenChecksEveryHeaderAndMaintenanceOpenOnlyVersions) {
  TTableDefinition definition = StaffDefinition();
  // A memo BLOB field is added so the table has a BLOB file whose header the cases can damage.
  definition.Fields.push_back(Field("Notes", fldBlob));
  definition.Fields.back().FieldSubType = fldstMemo;
  // Bytes written by hand into a fresh table's files: file, offset, bytes.
  struct TPoke {
    const char* extension;
    std::size_t offset;
    std::vector<char> bytes;
  };
  constexpr std::size_t kDescriptors = 127;
  constexpr std::size_t kDescriptor = 768;
  // Builds a length-prefixed text: one byte of length then the characters, e.g. text("abc") gives
  // {3, 'a', 'b', 'c'}.
  const auto text = [](const std::string& value) {
    std::vector<char> bytes{static_cast<char>(value.size())};
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
  };
  // Each case gives the bytes to write and the error expected from an ordinary open and from a
  // maintenance open, 0 meaning the open succeeds.
  const struct {
    const char* name;
    std::vector<TPoke> pokes;
    std::uint16_t ordinary;
    std::uint16_t maintenance;
  } cases[] = {
      {"integer default 'abc'",
       {{".DAT", kDescriptors + 196, text("abc")}},
       TABULA_HEADERCORRUPT,
       0},
      {"date minimum 'soon'",
       {{".DAT", kDescriptors + 2 * kDescriptor + 94, text("soon")}},
       TABULA_HEADERCORRUPT,
       0},
      {"date maximum CURRENT_DATE",
       {{".DAT", kDescriptors + 2 * kDescriptor + 145, text("current_date")}},
       0,
       0},
      {"next record number 5", {{".DAT", 13, {5, 0, 0, 0}}}, TABULA_HEADERCORRUPT, 0},
      {"BLOB free head 7 of an empty file", {{".BLB", 9, {7, 0, 0, 0}}}, TABULA_HEADERCORRUPT, 0},
      {"BLOB next block 3 of an empty file", {{".BLB", 13, {3, 0, 0, 0}}}, TABULA_HEADERCORRUPT, 0},
      {"BLOB version 4", {{".BLB", 8, {4}}}, TABULA_OLDVERSION, TABULA_OLDVERSION},
      {"index version 4", {{".IDX", 8, {4}}}, TABULA_OLDVERSION, TABULA_OLDVERSION},
      {"data version 4", {{".DAT", 8, {4}}}, TABULA_OLDVERSION, TABULA_OLDVERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly created table and deletes it at the end, so pokes from one
    // case never reach the next.
    Create("Damaged", definition);
    for (const TPoke& poke : c.pokes) {
      std::fstream file(dir_ / (std::string("Damaged") + poke.extension),
                        std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(file.is_open());
      file.seekp(static_cast<std::streamoff>(poke.offset));
      file.write(poke.bytes.data(), static_cast<std::streamsize>(poke.bytes.size()));
    }
    for (const bool maintenance : {false, true}) {
      TDataCursor cursor(*db_);
      cursor.SetTableName("Damaged");
      // A maintenance open is always exclusive here; only version damage fails it, while an
      // ordinary open also fails on damaged value texts and BLOB header fields.
      cursor.SetExclusive(maintenance);
      cursor.SetMaintenance(maintenance);
      EXPECT_EQ(ErrorOf([&] { cursor.Open(); }), maintenance ? c.maintenance : c.ordinary)
          << (maintenance ? "maintenance open" : "ordinary open");
    }
    TDataCursor remover(*db_);
    remover.SetTableName("Damaged");
    remover.DeleteTable();
  }
}

TEST_F(DataTableTest, DeleteAndRenameTable) {
  Create("Staff");
  TDataCursor cursor(*db_);
  cursor.SetTableName("Staff");
  // Renaming moves both the data and the index file; deleting removes both.
  cursor.RenameTable("People");
  EXPECT_FALSE(fs::exists(dir_ / "Staff.DAT"));
  EXPECT_TRUE(fs::exists(dir_ / "People.DAT"));
  EXPECT_TRUE(fs::exists(dir_ / "People.IDX"));
  cursor.SetTableName("People");
  cursor.DeleteTable();
  EXPECT_FALSE(fs::exists(dir_ / "People.DAT"));
  EXPECT_FALSE(fs::exists(dir_ / "People.IDX"));
  EXPECT_TRUE(db_->Tables().empty());

  Create("Staff");
  // While a cursor holds the table open, delete, rename and create through the directory return
  // access denied as a negated code instead of raising.
  auto open = OpenCursor("Staff");
  EXPECT_EQ(db_->DeleteTable("staff", false), -static_cast<int>(TABULA_OSEACCES));
  EXPECT_EQ(db_->RenameTable("staff", false, "X"), -static_cast<int>(TABULA_OSEACCES));
  EXPECT_EQ(db_->CreateTable("staff", false, StaffDefinition()),
            -static_cast<int>(TABULA_OSEACCES));
}

// ---- CreateTable validation ------------------------------------------------------------------

TEST_F(DataTableTest, CreateTableValidation) {
  struct TCase {
    const char* name;
    std::function<void(TTableDefinition&)> change;
    std::uint16_t expected;
    const char* field;
  };
  // 1025 SmallInt fields, one more than the test shows to be refused with TABULA_FLDLIMIT.
  auto many_fields = [](TTableDefinition& d) {
    d.Fields.clear();
    for (int i = 0; i < 1025; ++i) d.Fields.push_back(Field("F" + std::to_string(i), fldSmallInt));
  };
  const TCase cases[] = {
      {"encrypted, empty password",
       [](TTableDefinition& d) {
         d.Encrypted = true;
         d.Password = "   ";
       },
       TABULA_INVALIDPASSWORD, ""},
      {"encrypted, 16 characters",
       [](TTableDefinition& d) {
         d.Encrypted = true;
         d.Password = "0123456789abcdef";
       },
       TABULA_INVALIDPASSWORD, ""},
      {"password checked before the field limit",
       [&](TTableDefinition& d) {
         many_fields(d);
         d.Encrypted = true;
       },
       TABULA_INVALIDPASSWORD, ""},
      {"unknown locale", [](TTableDefinition& d) { d.LocaleID = 0x7FFF; }, TABULA_CANNOTLOADLDDRV,
       ""},
      {"1025 fields", many_fields, TABULA_FLDLIMIT, ""},
      {"last record identifier -2", [](TTableDefinition& d) { d.LastRecordID = -2; },
       TABULA_FLDLIMIT, ""},
      {"33 indexes", [](TTableDefinition& d) { d.Indexes.resize(33); }, TABULA_INDEXLIMIT, ""},
      {"BLOB block size 63", [](TTableDefinition& d) { d.BlobBlockSize = 63; }, TABULA_BLOBLIMIT,
       ""},
      {"Name and NAME", [](TTableDefinition& d) { d.Fields.push_back(Field("NAME", fldInteger)); },
       TABULA_INVALIDFIELDNAME, "NAME"},
      {"blank name", [](TTableDefinition& d) { d.Fields[1].FieldName = "  "; },
       TABULA_INVALIDFIELDNAME, ""},
      {"name starting with a digit", [](TTableDefinition& d) { d.Fields[1].FieldName = "1st"; },
       TABULA_INVALIDFIELDNAME, "1st"},
      {"field number twice",
       [](TTableDefinition& d) {
         d.Fields[0].FieldNo = 2;
         d.Fields[1].FieldNo = 2;
       },
       TABULA_INVALIDFLDTYPE, "Name"},
      {"type 0", [](TTableDefinition& d) { d.Fields[2].FieldType = fldUnknown; },
       TABULA_INVALIDFLDTYPE, "Joined"},
      {"string of 251", [](TTableDefinition& d) { d.Fields[1].FieldSize = 251; },
       TABULA_INVALIDFLDTYPE, "Name"},
      {"integer minimum not a number", [](TTableDefinition& d) { d.Fields[0].MinValue = "abc"; },
       TABULA_INVALIDVCHKSTRUCT, "Id"},
      {"smallint maximum out of range",
       [](TTableDefinition& d) {
         d.Fields.push_back(Field("S", fldSmallInt));
         d.Fields[3].MaxValue = "40000";
       },
       TABULA_INVALIDVCHKSTRUCT, "S"},
      {"date default month 13",
       [](TTableDefinition& d) { d.Fields[2].DefaultValue = "2020-13-01"; },
       TABULA_INVALIDVCHKSTRUCT, "Joined"},
      {"boolean default yes",
       [](TTableDefinition& d) {
         d.Fields.push_back(Field("B", fldBoolean));
         d.Fields[3].DefaultValue = "yes";
       },
       TABULA_INVALIDVCHKSTRUCT, "B"},
      {"index on a field that does not exist",
       [](TTableDefinition& d) { d.Indexes[0].FieldNumbers = {9}; }, TABULA_INVALIDIDXDESC, ""},
      {"secondary index without a name",
       [](TTableDefinition& d) {
         TIndexDefinition second;
         second.Name = "1x";
         second.FieldNumbers = {2};
         second.FieldDescending = {false};
         d.Indexes.push_back(second);
       },
       TABULA_INVALIDINDEXNAME, ""},
  };
  // Each case changes a fresh Staff definition, and a failed create must leave neither a listed
  // table nor an index file behind.
  for (const TCase& c : cases) {
    TTableDefinition definition = StaffDefinition();
    c.change(definition);
    TDataCursor cursor(*db_);
    cursor.SetTableName("Bad");
    try {
      cursor.CreateTable(definition);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ETabulaEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), c.expected) << c.name;
      EXPECT_EQ(error.ErrorTableName(), "Bad") << c.name;
      EXPECT_EQ(error.ErrorFieldName(), c.field) << c.name;
    }
    EXPECT_FALSE(db_->TableExists("Bad", false)) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "Bad.IDX")) << c.name;
  }
}

// The BLOB file header by hand: change counter, version 5, free chain, next block, the
// header-changed flag; 512 bytes.
std::vector<char> BlobHeaderBytes(std::uint32_t change_count, std::int32_t next_block,
                                  std::uint8_t changed) {
  // Bytes 9 to 12, the free chain, stay zero, as in a file with no freed blocks;
  // BlobHeaderBytes(1, 1, 1) matches a freshly created BLOB file.
  std::vector<std::uint8_t> bytes(512, 0);
  EncodeFixed32(&bytes[0], change_count);
  bytes[8] = 5;
  EncodeFixed32(&bytes[13], static_cast<std::uint32_t>(next_block));
  bytes[17] = changed;
  return std::vector<char>(bytes.begin(), bytes.end());
}

TEST_F(DataTableTest, BlobFileIsCreatedOpenedFlushedAndEmptiedWithTheTable) {
  TTableDefinition definition = StaffDefinition();
  definition.Fields.push_back(Field("Notes", fldBlob));
  definition.Fields.back().FieldSubType = fldstMemo;
  definition.BlobBlockSize = 1024;
  Create("Memo", definition);
  // A new BLOB file is only its 512-byte header.
  EXPECT_EQ(FileBytes(dir_ / "Memo.BLB"), BlobHeaderBytes(1, 1, 1));
  // A table without BLOB fields has no BLOB file.
  Create("Staff");
  EXPECT_FALSE(fs::exists(dir_ / "Staff.BLB"));

  {
    auto cursor = OpenCursor("Memo", true);
    TDataTable& table = *cursor->Table();
    ASSERT_TRUE(table.HasBlobFile());
    EXPECT_EQ(table.BlobFile().BlockSize(), 1024);
    const std::vector<std::uint8_t> value(3000, 'x');
    // The write starts at block 1; 3000 bytes need three 1024-byte blocks.
    EXPECT_EQ(table.BlobFile().WriteValue(0, 0, 1, value.data(), value.size()), 1);
    // Exclusive: nothing reaches the file before the table is flushed.
    table.Flush(false, false, false);
    EXPECT_EQ(fs::file_size(dir_ / "Memo.BLB"), 512u);
    table.Flush(false, false, false, /*force_write=*/true);
    EXPECT_EQ(fs::file_size(dir_ / "Memo.BLB"), 512u + 3 * 1024);
    // Emptying resets the next block to 1, and closing the exclusive cursor at the end of the
    // block writes that header while the file stays 512 bytes.
    cursor->EmptyTable();
    EXPECT_EQ(table.BlobFile().Header().NextBlock, 1);
  }
  // Closing the exclusive table wrote the emptied header.
  const std::vector<char> bytes = FileBytes(dir_ / "Memo.BLB");
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(DecodeFixed32(reinterpret_cast<const std::uint8_t*>(&bytes[13])), 1u);

  // A table with BLOB fields cannot open without its BLOB file, and leaves nothing open.
  fs::remove(dir_ / "Memo.BLB");
  TDataCursor cursor(*db_);
  cursor.SetTableName("Memo");
  // A table with BLOB fields refuses to open without its BLOB file and lists nothing.
  EXPECT_EQ(ErrorOf([&] { cursor.Open(); }), TABULA_OSENOENT);
  EXPECT_TRUE(db_->Tables().empty());
}

TEST_F(DataTableTest, AnotherProcessesBlobWriteDropsTheCachedBlocks) {
  TTableDefinition definition = StaffDefinition();
  definition.Fields.push_back(Field("Notes", fldBlob));
  definition.Fields.back().FieldSubType = fldstMemo;
  Create("Memo", definition);
  auto cursor = OpenCursor("Memo");
  TDataTable& table = *cursor->Table();
  const std::vector<std::uint8_t> first(700, 'a');
  // The write lock is held around the BLOB identifier, the write and the flush so the shared
  // table's change goes out as one.
  table.Locks().LockWrite();
  ASSERT_EQ(table.DataFile().NewBlobID(), 1);
  ASSERT_EQ(table.BlobFile().WriteValue(0, 0, 1, first.data(), first.size()), 1);
  table.Flush(false, false, false);
  table.Locks().UnlockWrite();
  std::vector<std::uint8_t> value;
  // Reading the value caches its blocks; the test later checks they are dropped.
  table.BlobFile().ReadValue(nullptr, 1, 1, &value);
  ASSERT_GT(table.BlobFile().CachedCount(), 0u);

  // The other process rewrites the value under a new owner; it changes the data header too
  // (the new owner identifier), so both counters move.
  const std::int64_t result = RunInChild([&] {
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir_.string());
    TDataCursor other(*db);
    other.SetTableName("Memo");
    other.Open();
    TDataTable& t = *other.Table();
    t.Locks().LockWrite();
    const std::int32_t owner = t.DataFile().NewBlobID();
    const std::vector<std::uint8_t> second(600, 'b');
    // The child rewrites block 1 under a fresh owner identifier; the result packs block * 1000 +
    // owner, so 1002 means block 1 and owner 2.
    const std::int32_t block = t.BlobFile().WriteValue(1, 1, owner, second.data(), second.size());
    t.Flush(false, false, false);
    t.Locks().UnlockWrite();
    return std::int64_t{block} * 1000 + owner;
  });
  ASSERT_EQ(result, 1002);
  // The moved counters are seen once, the cached blocks dropped, and the old owner 1 no longer
  // finds the value.
  EXPECT_TRUE(table.CheckForChanges());
  EXPECT_EQ(table.BlobFile().CachedCount(), 0u);
  EXPECT_EQ(ErrorOf([&] { table.BlobFile().ReadValue(nullptr, 1, 1, &value); }),
            TABULA_KEYORRECDELETED);
  table.BlobFile().ReadValue(nullptr, 1, 2, &value);
  EXPECT_EQ(value, std::vector<std::uint8_t>(600, 'b'));
  // After the refresh the counters match the files, so a second check reports nothing new.
  EXPECT_FALSE(table.CheckForChanges());
}

TEST_F(DataTableTest, EncryptedTableScramblesTheBlobHeader) {
  TTableDefinition definition = StaffDefinition();
  definition.Fields.push_back(Field("Photo", fldBlob));
  definition.Fields.back().FieldSubType = fldstGraphic;
  definition.Encrypted = true;
  definition.Password = "Secret";
  Create("Pay", definition);
  std::vector<char> expected = BlobHeaderBytes(1, 1, 1);
  // The expected header is scrambled with the data seed, so the whole BLOB file header is
  // scrambled on disk.
  ScrambleRun(reinterpret_cast<std::uint8_t*>(expected.data()), expected.size(), kDataSeed);
  EXPECT_EQ(FileBytes(dir_ / "Pay.BLB"), expected);
  session_->AddPassword("Secret");
  auto cursor = OpenCursor("Pay");
  // With the password added the header is read back unscrambled: change count 1.
  EXPECT_EQ(cursor->Table()->BlobFile().Header().ChangeCount, 1u);
  EXPECT_TRUE(cursor->Table()->BlobFile().Encrypted());
}

TEST_F(DataTableTest, CreateTableAcceptsValueLiteralsAndNormalisesFields) {
  TTableDefinition definition = StaffDefinition();
  definition.Fields[0].MinValue = "-5";
  // The values in this test are literals that creation accepts, and some field settings are
  // normalised.
  definition.Fields[0].FieldSize = 9;   // not a sized type: becomes 0
  definition.Fields[0].FieldScale = 3;  // not BCD: becomes 0
  definition.Fields[1].FieldName = "  Full name of the person with a long name  ";
  definition.Fields[2].DefaultValue = "current_date";
  definition.Fields.push_back(Field("At", fldTimeStamp));
  definition.Fields[3].MinValue = "2024-02-29 12:30 PM";
  definition.Fields.push_back(Field("T", fldTime));
  definition.Fields[4].MaxValue = "23:59:59.999";
  definition.Fields.push_back(Field("Amount", fldBCD));
  definition.Fields[5].FieldScale = 2;
  definition.Fields[5].DefaultValue = "-12.50";
  Create("Fine", definition);
  auto cursor = OpenCursor("Fine");
  EXPECT_EQ(cursor->GetDescriptor(1).FieldSize, 0);
  EXPECT_EQ(cursor->GetDescriptor(1).FieldScale, 0);
  // The name is trimmed and cut to its first 30 characters, "Full name of the person with a".
  EXPECT_EQ(cursor->GetDescriptor(2).FieldName, "Full name of the person with a");
  EXPECT_EQ(cursor->GetDescriptor(6).FieldScale, 2);
  // MinValue and MaxValue set value checks, DefaultValue sets defaults.
  EXPECT_TRUE(cursor->HasValueChecks());
  EXPECT_TRUE(cursor->HasDefaults());
}

// ---- Database ------------------------------------------------------------------------------

class TThreadIdPlatform : public TInstrumentedPlatform {
 public:
  // The thread identifier is settable so temporary names come out predictable.
  std::uint32_t ThreadId() override { return thread_id; }
  std::uint32_t thread_id = 0;
};

TEST(TempNamePrefixTest, FirstFiveDigitsOfTheAbsoluteValue) {
  EXPECT_EQ(TempNamePrefix(1234567), "12345");
  EXPECT_EQ(TempNamePrefix(42), "42");
  // The value is read as signed: -987654 has absolute value 987654, giving "98765"; 0x80000000 is
  // -2147483648, giving "21474". Values under five digits are given whole.
  EXPECT_EQ(TempNamePrefix(static_cast<std::uint32_t>(-987654)), "98765");
  EXPECT_EQ(TempNamePrefix(0x80000000u), "21474");
}

TEST_F(DataTableTest, MakeTempTableNameSkipsNamesInUse) {
  TThreadIdPlatform platform;
  platform.thread_id = 7654321;
  TScopedPlatform installed(&platform);
  // Prefix "76543" of thread 7654321 plus a digit from 0: "765430.DAT". Once that table exists,
  // the next free name is "765431.DAT".
  EXPECT_EQ(db_->MakeTempTableName(false), "765430.DAT");
  Create("765430.DAT");
  EXPECT_EQ(db_->MakeTempTableName(false), "765431.DAT");
  // In-memory tables are another name space.
  EXPECT_EQ(db_->MakeTempTableName(true), "765430.DAT");
}

TEST_F(DataTableTest, TableExistsForAnOpenTableTouchesNoFile) {
  Create("Staff");
  auto cursor = OpenCursor("Staff.DAT");
  TInstrumentedPlatform platform;
  TScopedPlatform installed(&platform);
  platform.ResetCounts();
  // An open table is found in the directory's list, trimmed and without case, without any file
  // call.
  EXPECT_TRUE(db_->TableExists(" staff ", false));
  EXPECT_EQ(platform.FileCalls(), 0u);
  // The second argument selects in-memory tables; the disk table is not one of them.
  EXPECT_FALSE(db_->TableExists("staff", true));
  EXPECT_FALSE(db_->TableExists("Other", false));
}

TEST_F(DataTableTest, NamesCompareTrimmedWithoutCaseAndTheExtensionCounts) {
  Create("Staff");
  auto a = OpenCursor("Staff");
  auto b = OpenCursor("  STAFF");
  auto c = OpenCursor("Staff.dat");
  EXPECT_EQ(a->Table(), b->Table());
  // "Staff.dat" becomes "Staff.DAT", which is not "Staff", so it gets its own table object: the
  // extension counts.
  EXPECT_NE(a->Table(), c->Table());
  EXPECT_EQ(db_->Tables().size(), 2u);
}

TEST_F(DataTableTest, DeleteThroughATemporaryObjectLeavesTheListAlone) {
  Create("Staff");
  Create("Other");
  auto cursor = OpenCursor("Other");
  ASSERT_EQ(db_->Tables().size(), 1u);
  // Staff is not open, so it is deleted through a temporary table object and the list keeps only
  // Other's object.
  EXPECT_EQ(db_->DeleteTable("Staff", false), 0);
  EXPECT_FALSE(fs::exists(dir_ / "Staff.DAT"));
  EXPECT_EQ(db_->Tables().size(), 1u);
  EXPECT_EQ(db_->Tables()[0].get(), cursor->Table());
}

TEST_F(DataTableTest, ReleaseOfAnUnknownTable) {
  TDataTable stranger(*db_, "Stranger");
  // A table object that was never listed cannot be released: negated TABULA_OSENOENT.
  EXPECT_EQ(db_->ReleaseTable(&stranger, false), -static_cast<int>(TABULA_OSENOENT));
}

TEST_F(DataTableTest, TableClosedDuringTransactionStaysListedUntilItEnds) {
  Create("Staff");
  for (bool commit : {true, false}) {
    auto cursor = OpenCursor("Staff");
    TDataTable* table = cursor->Table();
    ASSERT_EQ(db_->StartTransaction(), 0);
    EXPECT_TRUE(table->InTransaction());
    // A table closed inside a transaction stays listed and open until commit or rollback, and
    // reopening it finds the same object.
    cursor->Close();
    ASSERT_EQ(db_->Tables().size(), 1u) << commit;
    EXPECT_TRUE(table->IsOpen());
    // Opening it again during the transaction finds the same object.
    auto again = OpenCursor("Staff");
    EXPECT_EQ(again->Table(), table);
    again->Close();
    EXPECT_EQ(commit ? db_->Commit(true, false) : db_->Rollback(), 0);
    // Committing and rolling back both take it out of the list.
    EXPECT_TRUE(db_->Tables().empty()) << commit;
    EXPECT_FALSE(db_->InTransaction());
  }
}

TEST_F(DataTableTest, RollbackLeavesTheFilesByteIdentical) {
  Create("Staff");
  auto cursor = OpenCursor("Staff");
  AppendRecord(*cursor, 1, "Ann");
  const std::vector<char> data_before = FileBytes(dir_ / "Staff.DAT");
  const std::vector<char> index_before = FileBytes(dir_ / "Staff.IDX");

  ASSERT_EQ(db_->StartTransaction(), 0);
  // Inside the transaction the two appends count as records but nothing reaches the data file.
  AppendRecord(*cursor, 2, "Bob");
  AppendRecord(*cursor, 3, "Cid");
  EXPECT_EQ(cursor->Table()->DataFile().PhysicalRecordCount(), 3);
  EXPECT_EQ(FileBytes(dir_ / "Staff.DAT"), data_before);
  ASSERT_EQ(db_->Rollback(), 0);

  // Rollback leaves both files byte-identical, the count back at 1, no cached records and the
  // transaction lock released.
  EXPECT_EQ(FileBytes(dir_ / "Staff.DAT"), data_before);
  EXPECT_EQ(FileBytes(dir_ / "Staff.IDX"), index_before);
  EXPECT_EQ(cursor->Table()->DataFile().PhysicalRecordCount(), 1);
  EXPECT_EQ(cursor->Table()->DataFile().Cache()->CachedCount(), 0u);
  EXPECT_EQ(cursor->Table()->IndexFile().RecordCount(), 1u);
  EXPECT_FALSE(cursor->Table()->Locks().TransactionLockHeld());

  // The same changes committed reach the files.
  ASSERT_EQ(db_->StartTransaction(), 0);
  AppendRecord(*cursor, 2, "Bob");
  // Committed, the append grows the data file by exactly one record.
  ASSERT_EQ(db_->Commit(true, true), 0);
  EXPECT_EQ(fs::file_size(dir_ / "Staff.DAT"),
            data_before.size() + static_cast<std::size_t>(cursor->RecordSize()));
  cursor->Close();

  // Natural order reads records by record number, so the rows come back as appended: Ann then Bob.
  auto reader = OpenCursor("Staff", false, false, true);
  std::vector<std::string> names;
  std::uint8_t value[32];
  while (reader->GetNextRecord(nullptr) == 0) {
    reader->GetField(2, reader->RecordImage().data(), value);
    names.emplace_back(reinterpret_cast<const char*>(value));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(reader->Table()->IndexFile().RecordCount(), 2u);
}

TEST_F(DataTableTest, FlushReachesTheDeviceOnlyWhenAsked) {
  Create("Staff");
  auto cursor = OpenCursor("Staff");
  TInstrumentedPlatform platform;
  TScopedPlatform installed(&platform);
  for (bool force : {false, true}) {
    // With forced buffer flushes each append syncs the data and the index file once; without them
    // nothing is synced though bytes are written.
    session_->SetForceBufferFlush(force);
    platform.ResetCounts();
    AppendRecord(*cursor, 1, "Ann");
    EXPECT_GT(platform.Count(TInstrumentedPlatform::kWrite), 0u) << force;
    // Data file and index file each once.
    EXPECT_EQ(platform.Count(TInstrumentedPlatform::kSync), force ? 2u : 0u) << force;
  }
  // Nothing changed: nothing written.
  platform.ResetCounts();
  // Flushing a table with no changes writes and syncs nothing.
  cursor->Table()->Flush(true, false, true);
  EXPECT_EQ(platform.Count(TInstrumentedPlatform::kWrite), 0u);
  EXPECT_EQ(platform.Count(TInstrumentedPlatform::kSync), 0u);
}

TEST_F(DataTableTest, ExclusiveTableWritesAtClose) {
  Create("Staff");
  const std::vector<char> before = FileBytes(dir_ / "Staff.DAT");
  auto cursor = OpenCursor("Staff", true);
  AppendRecord(*cursor, 1, "Ann");
  // An exclusive table keeps the append in memory until the cursor closes.
  EXPECT_EQ(FileBytes(dir_ / "Staff.DAT"), before);
  cursor->Close();
  EXPECT_GT(fs::file_size(dir_ / "Staff.DAT"), before.size());
}

TEST_F(DataTableTest, AnotherProcessSeesTheChangeThroughTheCounters) {
  Create("Staff");
  auto cursor = OpenCursor("Staff", false, false, true);
  TDataTable* table = cursor->Table();
  // Nothing changed yet, so the first check reports false.
  EXPECT_FALSE(table->CheckForChanges());
  const std::int64_t result = RunInChild([&] {
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir_.string());
    TDataCursor other(*db);
    other.SetTableName("Staff");
    other.Open();
    // The child appends under the write lock and returns its physical record count, 1.
    other.Table()->Locks().LockWrite();
    AppendRecord(other, 5, "Eve");
    other.Table()->Locks().UnlockWrite();
    return std::int64_t{other.Table()->DataFile().PhysicalRecordCount()};
  });
  ASSERT_EQ(result, 1);
  // The parent learns of the change through the file counters; its record count refreshes to 1 and
  // a second check reports nothing new.
  EXPECT_TRUE(table->CheckForChanges());
  EXPECT_EQ(table->DataFile().PhysicalRecordCount(), 1);
  EXPECT_FALSE(table->CheckForChanges());
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(nullptr), 0);
  std::uint8_t value[32];
  cursor->GetField(2, cursor->RecordImage().data(), value);
  // The refreshed table reads the child's record from the start.
  EXPECT_STREQ(reinterpret_cast<const char*>(value), "Eve");
}

TEST_F(DataTableTest, BackupAndRestoreIndex) {
  Create("Staff");
  auto cursor = OpenCursor("Staff", true);
  TDataTable* table = cursor->Table();
  // The backup is an exact copy of the index file at this moment, an empty table's index.
  table->BackupIndex();
  ASSERT_TRUE(fs::exists(dir_ / "Staff.IBK"));
  const std::vector<char> backup = FileBytes(dir_ / "Staff.IBK");
  AppendRecord(*cursor, 1, "Ann");
  // force_write puts the append into the index file, which then differs from the backup.
  table->Flush(false, true, false, true);
  EXPECT_NE(FileBytes(dir_ / "Staff.IDX"), backup);
  // Restoring copies the backup back, removes it and resets the index record count to 0.
  table->RestoreIndex(false, true);
  EXPECT_EQ(FileBytes(dir_ / "Staff.IDX"), backup);
  EXPECT_FALSE(fs::exists(dir_ / "Staff.IBK"));
  EXPECT_EQ(table->IndexFile().RecordCount(), 0u);
}

TEST_F(DataTableTest, InMemoryTable) {
  TDataCursor creator(*db_);
  creator.SetTableName("Scratch");
  // The cursor that creates, the one that opens and the one that deletes all need the in-memory
  // flag to name this table.
  creator.SetInMemory(true);
  creator.CreateTable(StaffDefinition());
  // No data file is written; the table exists only in the in-memory name space.
  EXPECT_FALSE(fs::exists(dir_ / "Scratch.DAT"));
  EXPECT_TRUE(db_->TableExists("Scratch", true));
  EXPECT_FALSE(db_->TableExists("Scratch", false));
  TDataCursor cursor(*db_);
  cursor.SetTableName("Scratch");
  cursor.SetInMemory(true);
  cursor.SetNaturalOrder(true);
  cursor.Open();
  EXPECT_TRUE(cursor.Table()->InMemory());
  // The record is read back in natural order, as no index keys were written.
  AppendRecord(cursor, 1, "Ann");
  cursor.SetToBegin();
  EXPECT_EQ(cursor.GetNextRecord(nullptr), 0);
  cursor.Close();
  TDataCursor remover(*db_);
  remover.SetTableName("Scratch");
  remover.SetInMemory(true);
  remover.DeleteTable();
  // Deleting removes it from the in-memory name space.
  EXPECT_FALSE(db_->TableExists("Scratch", true));
}

}  // namespace
}  // namespace tabula
