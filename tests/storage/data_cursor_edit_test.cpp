/*
 * Tests how a table cursor inserts, edits and deletes records, and checks the data file, the index
 * file and the caches after each change. A fixture opens a session over a fresh temporary
 * directory. Its helpers build People records, read stored records back through the data cache,
 * and walk the cursor to a record by name. After each change, CheckIndexes validates every index
 * tree of the table and counts its keys. Most tests snapshot the raw .DAT and .IDX bytes before a
 * change that must fail, then compare them afterwards, so a refused change is shown to leave the
 * files exactly as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/base/platform_test_util.h"
#include "engine/index/btree.h"
#include "engine/format/collation.h"
#include "engine/index/keys.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/format/data_file_format.h"
#include "engine/storage/data_session.h"
#include "engine/storage/data_table.h"
#include "tests/storage/storage_test_util.h"

namespace tabula {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; the tests compare these snapshots for byte-for-byte equality.
std::vector<char> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A size of 0 is passed for types whose size the format fixes, such as integers and dates.
TFieldDescriptor Field(const std::string& name, std::uint8_t type, std::uint8_t size = 0) {
  TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSize = size;
  return field;
}

// Field numbers are 1-based, so {1} is Id in the People table; every key part is made ascending.
TIndexDefinition Index(const std::string& name, std::vector<std::uint16_t> fields, bool unique) {
  TIndexDefinition index;
  index.Name = name;
  index.FieldNumbers = std::move(fields);
  // One ascending flag per key field, so both vectors always have the same length.
  index.FieldDescending.assign(index.FieldNumbers.size(), false);
  index.Unique = unique;
  return index;
}

// Id integer (primary), Name string 20 (unique "ByName"), Age smallint 1..120 (non-unique
// "ByAge"), Notes string 40.
TTableDefinition PeopleDefinition() {
  // Fields are numbered 1..4 in the order listed, which is the numbering that SetField, GetField
  // and the index definitions use.
  TTableDefinition definition;
  TFieldDescriptor age = Field("Age", fldSmallInt);
  age.MinValue = "1";
  age.MaxValue = "120";
  TFieldDescriptor name = Field("Name", fldString, 20);
  name.Required = true;
  definition.Fields = {Field("Id", fldInteger), name, age, Field("Notes", fldString, 40)};
  // The empty name marks the primary index on Id, and the secondaries take slots 1 (ByName) and 2
  // (ByAge) in this order.
  definition.Indexes = {Index("", {1}, true), Index("ByName", {2}, true),
                        Index("ByAge", {3}, false)};
  return definition;
}

// The state of every index of a table: each tree checked, its key count.
struct TIndexReport {
  std::string fault;
  std::vector<std::uint64_t> counts;  // per slot in use: primary, secondaries, Sys Deleted
};

// Builds the list of slots in use in a fixed order, so that the counts vector can be compared with
// a literal: primary (only if the table has one), secondaries 1..SecondaryCount, Sys Deleted, then
// Sys Text if it is defined.
TIndexReport CheckIndexes(TDataTable& table) {
  TIndexReport report;
  TIndexFile& file = table.IndexFile();
  std::vector<int> slots;
  if (!file.NoPrimaryIndex()) slots.push_back(0);
  for (int slot = 1; slot <= file.Header().SecondaryCount; ++slot) slots.push_back(slot);
  // Sys Deleted is always checked; the tests show that it holds one key per physical record,
  // deleted or not.
  slots.push_back(kSysDeletedSlot);
  // The text slot is checked only when its descriptor names at least one field, as DefineTextIndex
  // arranges.
  if (file.Header().Descriptors[kSysTextSlot].FieldCount > 0) slots.push_back(kSysTextSlot);
  // Keys are compared under the collation that the data file's header names, the same one the
  // table uses.
  const TCollation& collation =
      *FindCollation(table.DataFile().Header().LocaleID, table.DataFile().Header().SortID);
  for (int slot : slots) {
    TKeyIndexDef definition;
    EXPECT_EQ(MakeKeyIndexDef(file.Header().Descriptors[slot], slot, table.DataFile().Descriptors(),
                              &definition),
              0);
    TIndexKeys keys(definition, collation);
    TIndexKeysComparator comparator(keys);
    // Each tree gets a comparator built from its own slot's key definition, so string and text
    // keys sort as they were stored.
    TBTree tree = file.Tree(slot, comparator);
    std::uint64_t count = 0;
    const std::string fault = tree.CheckTree(&count);
    // Only the first fault is kept, prefixed with its slot, while counting goes on for every slot.
    if (!fault.empty() && report.fault.empty()) {
      report.fault = "slot " + std::to_string(slot) + ": " + fault;
    }
    report.counts.push_back(count);
  }
  return report;
}

class DataCursorEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so each test gets its own empty directory; ASSERT_NE ends
    // SetUp on failure before the path is used.
    char pattern[] = "/tmp/tabula_edit_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    session_ = std::make_unique<TDataSession>();
    db_ = session_->OpenDatabase("", dir_.string());
  }
  void TearDown() override {
    // The session is destroyed first, so its tables and files are closed before the directory is
    // removed under them.
    session_.reset();
    fs::remove_all(dir_);
  }

  // The temporary cursor only creates the files and is destroyed on return; tests open a table
  // afterwards with Open.
  void Create(const std::string& name, const TTableDefinition& definition = PeopleDefinition()) {
    TDataCursor cursor(*db_);
    cursor.SetTableName(name);
    cursor.CreateTable(definition);
  }

  // With exclusive set, the ExclusiveCursor test shows changes kept in memory without locks or
  // writes until the cursor closes.
  std::unique_ptr<TDataCursor> Open(const std::string& name, bool exclusive = false) {
    auto cursor = std::make_unique<TDataCursor>(*db_);
    cursor->SetTableName(name);
    cursor->SetExclusive(exclusive);
    cursor->Open();
    return cursor;
  }

  // A new image of the People table; `age` 0 leaves Age null.
  std::vector<std::uint8_t> Person(TDataCursor& cursor, std::int32_t id, const std::string& name,
                                   std::int16_t age, const std::string& notes = "") {
    // InitRecord fills the image with the field defaults before the values are set.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.InitRecord(image.data());
    // A 4-byte scratch buffer serves both the 32-bit Id and the 16-bit Age.
    std::uint8_t value[4];
    EncodeFixed32(value, static_cast<std::uint32_t>(id));
    cursor.SetField(1, image.data(), value, 4);
    // An empty name is still passed, and the BadValues test expects an empty Name to count as null
    // (TABULA_REQDERR).
    cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(name.data()),
                    name.size());
    // Age 0 skips SetField, so the field stays as InitRecord left it; the BadValues case "null
    // compared as zero" relies on this.
    if (age != 0) {
      EncodeFixed16(value, static_cast<std::uint16_t>(age));
      cursor.SetField(3, image.data(), value, 2);
    }
    if (!notes.empty()) {
      cursor.SetField(4, image.data(), reinterpret_cast<const std::uint8_t*>(notes.data()),
                      notes.size());
    }
    return image;
  }

  // The stored image of physical record `record_no`.
  std::vector<std::uint8_t> Stored(TDataCursor& cursor, std::int32_t record_no) {
    TDataFile& data = cursor.Table()->DataFile();
    // The record is fetched from the data cache and stays pinned while its bytes are copied; Unpin
    // must follow each GetRecord.
    TRecord* record =
        data.Cache()->GetRecord(nullptr, record_no, false, TReadDirection::kForward, false);
    std::vector<std::uint8_t> image(record->Image(), record->Image() + cursor.RecordSize());
    data.Cache()->Unpin(record);
    return image;
  }

  // Steps the cursor from the start to the record whose Name is `name`; its image into `buffer`.
  void GoTo(TDataCursor& cursor, const std::string& name, std::vector<std::uint8_t>* buffer) {
    // The buffer is sized and zeroed first, so callers may pass an empty vector.
    buffer->assign(static_cast<std::size_t>(cursor.RecordSize()), 0);
    cursor.SetToBegin();
    // GetNextRecord returns 0 while records remain; on a match the cursor stays on that record and
    // `buffer` holds its image.
    while (cursor.GetNextRecord(buffer->data()) == 0) {
      // 41 zeroed bytes are more than a 20-character Name needs, so the copied value is always
      // zero-terminated.
      std::uint8_t value[41] = {};
      cursor.GetField(2, buffer->data(), value);
      if (name == reinterpret_cast<char*>(value)) return;
    }
    // FAIL only ends this helper; the calling test goes on, with the failure recorded.
    FAIL() << name << " not found";
  }

  std::string NameOf(TDataCursor& cursor, const std::uint8_t* image) {
    std::uint8_t value[41] = {};
    // GetField returns true when the field is null, as the Defaults test shows for Plain.
    if (cursor.GetField(2, image, value)) return "(null)";
    return reinterpret_cast<char*>(value);
  }

  void SetName(TDataCursor& cursor, std::vector<std::uint8_t>& image, const std::string& name) {
    cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(name.data()),
                    name.size());
  }

  void Fill(TDataCursor& cursor, const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Ids run 10, 20, 30, …, so Ann gets 10 and Bob 20; every Age is 20, and nothing is
      // repositioned after each insert.
      auto image = Person(cursor, static_cast<std::int32_t>(i + 1) * 10, names[i], 20);
      cursor.PostInsert(image.data(), false);
    }
  }

  fs::path FilePath(const std::string& table, const char* extension) {
    return dir_ / (table + extension);
  }

  fs::path dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
};

// Inserts 300 records and checks every index, the header counts and the stored layout of a record.
TEST_F(DataCursorEditTest, InsertsMaintainEveryIndexTheCountAndTheIdentifiers) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  for (int i = 1; i <= 300; ++i) {
    // Ids descend from 999 to 700 while identifiers ascend from 1, and ages cycle through 1..7,
    // which stays inside Age's 1..120 range.
    auto image = Person(*cursor, 1000 - i, "Person " + std::to_string(i), (i % 7) + 1);
    cursor->PostInsert(image.data(), false);
    // PostInsert writes the identifier it assigned back into the caller's image: 1 for the first
    // insert, 300 for the last.
    EXPECT_EQ(RecordIdentifier(image.data()), i);
  }
  TDataTable& table = *cursor->Table();
  EXPECT_EQ(table.IndexFile().RecordCount(), 300u);
  EXPECT_EQ(table.DataFile().Header().LastRecordID, 300);
  EXPECT_EQ(table.DataFile().PhysicalRecordCount(), 300);
  const TIndexReport report = CheckIndexes(table);
  EXPECT_EQ(report.fault, "");
  // Four counts, in CheckIndexes order: primary, ByName, ByAge and Sys Deleted; People has no text
  // index.
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{300, 300, 300, 300}));
  // Record 7 as stored: active, its own number, identifier 7, the values.
  const auto stored = Stored(*cursor, 7);
  // A record's link points to itself while it is active; once deleted, the link holds the next
  // free record (see the Deletes test).
  EXPECT_EQ(RecordStatus(stored.data()), kStatusActive);
  EXPECT_EQ(RecordLink(stored.data()), 7);
  EXPECT_EQ(RecordIdentifier(stored.data()), 7);
  std::uint8_t value[21] = {};
  EXPECT_FALSE(cursor->GetField(2, stored.data(), value));
  EXPECT_STREQ(reinterpret_cast<char*>(value), "Person 7");

  // Another process's view: the files alone, opened anew, hold the same.
  cursor.reset();
  auto again = Open("People.DAT");
  EXPECT_EQ(again->Table()->IndexFile().RecordCount(), 300u);
  EXPECT_EQ(CheckIndexes(*again->Table()).counts, report.counts);
}

TEST_F(DataCursorEditTest, DuplicateUniqueKeyIsRefusedAndTheFilesStayAsTheyWere) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  auto first = Person(*cursor, 1, "Ann", 30);
  cursor->PostInsert(first.data(), false);
  // Both snapshots are taken after the valid insert, so they include Ann.
  const auto data_before = FileBytes(FilePath("People", ".DAT"));
  const auto index_before = FileBytes(FilePath("People", ".IDX"));

  struct TCase {
    const char* what;
    std::int32_t id;
    const char* name;
    const char* index;
  };
  // One case repeats Name (ByName) and one repeats Id 1 (the primary index, whose name is empty).
  const TCase cases[] = {{"secondary", 2, "Ann", "ByName"}, {"primary", 1, "Bob", ""}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = Person(*cursor, c.id, c.name, 40);
    // Starts as "?" so that the empty name reported for the primary index can be told apart from
    // no report at all.
    std::string index = "?";
    EXPECT_EQ(ErrorOf([&] { cursor->PostInsert(image.data(), false); }, &index), TABULA_KEYVIOL);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(FileBytes(FilePath("People", ".DAT")), data_before);
    EXPECT_EQ(FileBytes(FilePath("People", ".IDX")), index_before);
  }
  // Nothing half-done stayed in the caches either: the next insert is sound.
  auto next = Person(*cursor, 2, "Bob", 40);
  cursor->PostInsert(next.data(), false);
  EXPECT_EQ(RecordIdentifier(next.data()), 2);
  const TIndexReport report = CheckIndexes(*cursor->Table());
  EXPECT_EQ(report.fault, "");
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{2, 2, 2, 2}));
}

TEST_F(DataCursorEditTest, BadValuesAreRefusedWithTheFieldAndChangeNothing) {
  TTableDefinition definition = PeopleDefinition();
  // Fields[3] is Notes in 0-based order, so Notes values must lie between "B" and "Mz".
  definition.Fields[3].MinValue = "B";  // Notes: case-sensitive, inclusive
  definition.Fields[3].MaxValue = "Mz";
  Create("People.DAT", definition);
  auto cursor = Open("People.DAT");
  const auto data_before = FileBytes(FilePath("People", ".DAT"));
  const auto index_before = FileBytes(FilePath("People", ".IDX"));

  struct TCase {
    const char* what;
    std::int16_t age;
    const char* name;
    const char* notes;
    std::uint16_t code;
    const char* field;
  };
  // Every case other than "required and null" uses Name "A", which is valid, so the field reported
  // comes from Age, Name or Notes alone.
  const TCase cases[] = {
      {"below the minimum", -3, "A", "", TABULA_MINVALERR, "Age"},
      {"null compared as zero", 0, "A", "", TABULA_MINVALERR, "Age"},
      {"above the maximum", 121, "A", "", TABULA_MAXVALERR, "Age"},
      {"required and null", 5, "", "", TABULA_REQDERR, "Name"},
      {"string below", 5, "A", "Abc", TABULA_MINVALERR, "Notes"},
      {"string above", 5, "A", "N", TABULA_MAXVALERR, "Notes"},
      {"lower case is above", 5, "A", "b", TABULA_MAXVALERR, "Notes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reuses Id 1, which is safe because every earlier case was refused.
    auto image = Person(*cursor, 1, c.name, c.age, c.notes);
    std::string field;
    EXPECT_EQ(ErrorOf([&] { cursor->PostInsert(image.data(), false); }, nullptr, &field), c.code);
    EXPECT_EQ(field, c.field);
  }
  // A string area without its zero byte (written past the field's size) is no value.
  auto image = Person(*cursor, 1, "A", 5);
  const TFieldDescriptor name = cursor->GetDescriptor(2);
  // Fills PhysicalSize bytes with 'x' from one byte past the Name field's offset, so the string
  // area has no terminating zero.
  std::memset(image.data() + name.FieldOffset + 1, 'x', name.PhysicalSize);
  EXPECT_EQ(ErrorOf([&] { cursor->PostInsert(image.data(), false); }), TABULA_INVALIDFLDTYPE);
  EXPECT_EQ(FileBytes(FilePath("People", ".DAT")), data_before);
  EXPECT_EQ(FileBytes(FilePath("People", ".IDX")), index_before);

  // Both bounds are inclusive.
  for (std::int16_t age : {1, 120}) {
    auto edge = Person(*cursor, age, "Edge " + std::to_string(age), age, "B");
    EXPECT_EQ(ErrorOf([&] { cursor->PostInsert(edge.data(), false); }), 0);
  }
  // "Mz" equals the maximum, so the upper Notes bound is inclusive too.
  auto upper = Person(*cursor, 3, "Upper", 3, "Mz");
  EXPECT_EQ(ErrorOf([&] { cursor->PostInsert(upper.data(), false); }), 0);
}

TEST_F(DataCursorEditTest, ReadOnlyCursorCannotInsert) {
  Create("People.DAT");
  auto cursor = std::make_unique<TDataCursor>(*db_);
  cursor->SetTableName("People.DAT");
  cursor->SetReadOnly(true);
  cursor->Open();
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
  cursor->InitRecord(image.data());
  // The refusal comes from the cursor being read-only; the all-default image is never checked
  // against the table's constraints.
  EXPECT_EQ(ErrorOf([&] { cursor->PostInsert(image.data(), false); }), TABULA_OSEACCES);
  EXPECT_EQ(cursor->Table()->DataFile().PhysicalRecordCount(), 0);
}

TEST_F(DataCursorEditTest, NewRecordsGetTheirDefaults) {
  // One field of each kind with a default, including keywords in mixed case and text that has to
  // be truncated or rounded.
  TTableDefinition definition;
  auto with_default = [](TFieldDescriptor field, const std::string& text) {
    field.DefaultValue = text;
    return field;
  };
  TFieldDescriptor money = Field("Money", fldBCD);
  money.FieldScale = 2;
  definition.Fields = {
      with_default(Field("Today", fldDate), "current_date"),
      with_default(Field("Clock", fldTimeStamp), "CURRENT_TIME"),
      with_default(Field("Day", fldDate), "2020-02-29"),
      with_default(Field("At", fldTime), "1:30 PM"),
      with_default(Field("Flag", fldBoolean), "TRUE"),
      with_default(Field("Count", fldInteger), "-42"),
      with_default(Field("Big", fldLargeInt), "9000000000"),
      with_default(Field("Ratio", fldFloat), "2.5"),
      with_default(money, "12.345"),
      with_default(Field("Label", fldString, 5), "abcdefgh  "),
      Field("Plain", fldInteger),
  };
  // The primary index is on field 3, Day, whose default is a fixed date.
  definition.Indexes = {Index("", {3}, true)};
  Create("Defaults.DAT", definition);
  auto cursor = Open("Defaults.DAT");

  // 0xEE fills the buffer so that any byte InitRecord leaves unwritten would show, including the 9
  // header bytes checked at the end.
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()), 0xEE);
  // The clock is read before and after InitRecord so that the current_date and CURRENT_TIME
  // defaults can be checked between the two readings.
  const TLocalDateTime before = DefaultPlatform().LocalDateTime();
  cursor->InitRecord(image.data());
  const TLocalDateTime after = DefaultPlatform().LocalDateTime();
  ASSERT_EQ(before.day, after.day) << "the test ran over midnight";

  std::uint8_t value[40] = {};
  ASSERT_FALSE(cursor->GetField(1, image.data(), value));
  EXPECT_EQ(static_cast<std::int32_t>(DecodeFixed32(value)),
            EncodeDate(before.year, before.month, before.day));
  ASSERT_FALSE(cursor->GetField(2, image.data(), value));
  std::int32_t day = 0;
  std::int32_t ms = 0;
  // The expected date part is 1899-12-30, so CURRENT_TIME on a timestamp field fills only the time
  // of day.
  ASSERT_TRUE(DecodeTimeStamp(DecodeDouble(value), &day, &ms));
  EXPECT_EQ(day, EncodeDate(1899, 12, 30));
  // For example, 13:05:07 gives low = ((13*60+5)*60+7)*1000 = 47107000 ms; `high` adds one second
  // so that milliseconds past `after.second` still pass.
  const std::int32_t low = ((before.hour * 60 + before.minute) * 60 + before.second) * 1000;
  const std::int32_t high = ((after.hour * 60 + after.minute) * 60 + after.second + 1) * 1000;
  EXPECT_GE(ms, low);
  EXPECT_LE(ms, high);
  ASSERT_FALSE(cursor->GetField(3, image.data(), value));
  EXPECT_EQ(static_cast<std::int32_t>(DecodeFixed32(value)), EncodeDate(2020, 2, 29));
  ASSERT_FALSE(cursor->GetField(4, image.data(), value));
  // "1:30 PM" is read as milliseconds since midnight: 13*3600000 + 30*60000 = 48600000.
  EXPECT_EQ(static_cast<std::int32_t>(DecodeFixed32(value)), 13 * 3600000 + 30 * 60000);
  ASSERT_FALSE(cursor->GetField(5, image.data(), value));
  // "TRUE" is stored as the 16-bit value 1.
  EXPECT_EQ(DecodeFixed16(value), 1);
  ASSERT_FALSE(cursor->GetField(6, image.data(), value));
  EXPECT_EQ(static_cast<std::int32_t>(DecodeFixed32(value)), -42);
  ASSERT_FALSE(cursor->GetField(7, image.data(), value));
  EXPECT_EQ(static_cast<std::int64_t>(DecodeFixed64(value)), 9000000000LL);
  ASSERT_FALSE(cursor->GetField(8, image.data(), value));
  EXPECT_EQ(DecodeDouble(value), 2.5);
  ASSERT_FALSE(cursor->GetField(9, image.data(), value));
  std::int64_t scaled = 0;
  ASSERT_TRUE(DecodeBcd(value, &scaled));
  EXPECT_EQ(scaled, 123500);  // 12.345 packed with 2 decimals
  ASSERT_FALSE(cursor->GetField(10, image.data(), value));
  // The ten-character default is cut to the field's 5 characters.
  EXPECT_STREQ(reinterpret_cast<char*>(value), "abcde");
  // Plain has no default, so it stays null.
  EXPECT_TRUE(cursor->GetField(11, image.data(), value));
  // The header part is zero: no number, no identifier yet.
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + 9),
            std::vector<std::uint8_t>(9, 0));
}

TEST_F(DataCursorEditTest, SuppressAutoIncKeepsTheIdentifierAndRaisesLastRecordID) {
  TTableDefinition definition;
  TFieldDescriptor auto_inc = Field("No", fldInteger);
  auto_inc.FieldSubType = fldstAutoInc;
  definition.Fields = {auto_inc, Field("Name", fldString, 10)};
  definition.Indexes = {Index("", {1}, true)};
  // The table starts with LastRecordID 20, which the first assertion confirms after reopening.
  definition.LastRecordID = 20;
  Create("Auto.DAT", definition);
  auto cursor = Open("Auto.DAT");
  ASSERT_EQ(cursor->Table()->DataFile().Header().LastRecordID, 20);
  // Builds a blank record carrying the chosen identifier and returns the identifier that
  // PostInsert left in the image.
  auto post = [&](std::int32_t id, bool suppress) {
    cursor->SetSuppressAutoInc(suppress);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
    cursor->InitRecord(image.data());
    SetRecordIdentifier(image.data(), id);
    cursor->PostInsert(image.data(), false);
    return RecordIdentifier(image.data());
  };
  EXPECT_EQ(post(500, true), 500);
  EXPECT_EQ(cursor->Table()->DataFile().Header().LastRecordID, 500);
  // Without suppression, the 7 is overwritten by LastRecordID + 1 = 501.
  EXPECT_EQ(post(7, false), 501);
  // A kept identifier that a record already has is a key violation, and changes nothing.
  const auto data_before = FileBytes(FilePath("Auto", ".DAT"));
  // The kept 501 clashes with the record inserted just before, so the insert is refused as a key
  // violation.
  EXPECT_EQ(ErrorOf([&] { post(501, true); }), TABULA_KEYVIOL);
  EXPECT_EQ(FileBytes(FilePath("Auto", ".DAT")), data_before);
  // A smaller kept identifier leaves LastRecordID alone.
  EXPECT_EQ(post(30, true), 30);
  EXPECT_EQ(cursor->Table()->DataFile().Header().LastRecordID, 501);
  const TIndexReport report = CheckIndexes(*cursor->Table());
  EXPECT_EQ(report.fault, "");
  // Only the primary index and Sys Deleted are in use: three records (500, 501 and 30) in each.
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{3, 3}));
}

TEST_F(DataCursorEditTest, IdentifierAfterTheLargestWrapsToOne) {
  TTableDefinition definition;
  definition.Fields = {Field("Name", fldString, 10)};
  // One below the largest 32-bit signed value, so the first insert gets 2147483647 and the next
  // wraps around to 1.
  definition.LastRecordID = 2147483646;
  Create("Wrap.DAT", definition);
  auto cursor = Open("Wrap.DAT");
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
    cursor->InitRecord(image.data());
    cursor->PostInsert(image.data(), false);
    ids.push_back(RecordIdentifier(image.data()));
  }
  EXPECT_EQ(ids, (std::vector<std::int32_t>{2147483647, 1}));
  // The table has no indexes, so the second record is physical record 2 and carries identifier 1.
  EXPECT_EQ(RecordIdentifier(Stored(*cursor, 2).data()), 1);
}

// Gives the table a text index over field `field_no` by writing the "Sys Text" descriptor's
// field count (offset 37) and first field number (offset 54) into the index file's header.
void DefineTextIndex(const fs::path& index_file, std::uint16_t field_no) {
  // The fixed offset of the descriptor the header is patched at; both writes below are relative to
  // it.
  constexpr std::size_t kSlot32 = 14 + 32 * 120;
  std::fstream file(index_file, std::ios::in | std::ios::out | std::ios::binary);
  const char count = 1;
  file.seekp(kSlot32 + 37);
  file.write(&count, 1);
  // The field number is written low byte first, so field 4 becomes the bytes 0x04 and 0x00.
  const char number[2] = {static_cast<char>(field_no & 0xFF), static_cast<char>(field_no >> 8)};
  file.seekp(kSlot32 + 54);
  file.write(number, 2);
}

TEST_F(DataCursorEditTest, TextIndexHoldsTheWordsOfNewRecords) {
  Create("People.DAT");
  // The header is patched before the table is opened, so the cursor sees a text index over Notes
  // (field 4).
  DefineTextIndex(FilePath("People", ".IDX"), 4);
  auto cursor = Open("People.DAT");
  auto first = Person(*cursor, 1, "Ann", 30, "the quick fox, the QUICK dog");
  cursor->PostInsert(first.data(), false);
  auto second = Person(*cursor, 2, "Bob", 30, "Fox");
  cursor->PostInsert(second.data(), false);
  // Cid has no notes, so this insert adds no words to the text index.
  auto third = Person(*cursor, 3, "Cid", 30);
  cursor->PostInsert(third.data(), false);
  TDataTable& table = *cursor->Table();
  const TIndexReport report = CheckIndexes(table);
  EXPECT_EQ(report.fault, "");
  // quick, fox, dog of record 1 ("the" is a stop word, case folds), fox of record 2.
  EXPECT_EQ(report.counts.back(), 4u);

  TKeyIndexDef definition;
  ASSERT_EQ(MakeKeyIndexDef(table.IndexFile().Header().Descriptors[kSysTextSlot], kSysTextSlot,
                            table.DataFile().Descriptors(), &definition),
            0);
  // The text tree is probed under the collation found for locale 0 and sort 0.
  TIndexKeys keys(definition, *FindCollation(0, 0));
  TIndexKeysComparator comparator(keys);
  TBTree tree = table.IndexFile().Tree(kSysTextSlot, comparator);
  struct TWord {
    const char* word;
    std::int32_t record_id;
    bool present;
  };
  // A key joins word and identifier: "QUICK" finds record 1 through case folding, "dog" is absent
  // under identifier 2 because only record 1 has it, and "the" is absent as a stop word.
  for (const TWord& w : {TWord{"QUICK", 1, true}, TWord{"fox", 2, true}, TWord{"the", 1, false},
                         TWord{"dog", 2, false}}) {
    SCOPED_TRACE(w.word);
    std::vector<std::uint8_t> key(kTextKeyLength);
    keys.BuildTextKey(4, w.word, w.record_id, key.data());
    TTreePosition at;
    bool found = false;
    tree.Seek(key.data(), key.size(), &at, &found);
    // Seek may leave a valid position on a neighbouring key, so only a valid position together
    // with `found` counts as a hit.
    EXPECT_EQ(at.Valid() && found, w.present);
    if (w.present) {
      // The value stored under the key is compared with the record's identifier; in this table
      // records 1 and 2 are also identifiers 1 and 2.
      EXPECT_EQ(at.Value, static_cast<std::uint32_t>(w.record_id));
    }
  }
}

TEST_F(DataCursorEditTest, EditReplacesChangedKeysAndKeepsTheIdentifier) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  Fill(*cursor, {"Ann", "Bob", "Cid"});
  std::vector<std::uint8_t> image;
  GoTo(*cursor, "Bob", &image);
  // FetchCurrent with true locks the current record; Bob is the second record Fill inserted, so
  // the lock is on record 2.
  ASSERT_EQ(cursor->FetchCurrent(image.data(), true), 0);
  EXPECT_EQ(cursor->LockedRecord(), 2);
  SetName(*cursor, image, "Bea");
  SetRecordIdentifier(image.data(), 99);  // ignored without SuppressAutoInc
  cursor->PostEdit(image.data(), true, true);
  // A successful PostEdit releases the record lock.
  EXPECT_EQ(cursor->LockedRecord(), 0);
  // After the edit, the cursor's own image shows the new name.
  EXPECT_EQ(NameOf(*cursor, cursor->RecordImage().data()), "Bea");
  const auto stored = Stored(*cursor, 2);
  EXPECT_EQ(RecordIdentifier(stored.data()), 2);
  EXPECT_EQ(NameOf(*cursor, stored.data()), "Bea");
  const TIndexReport report = CheckIndexes(*cursor->Table());
  EXPECT_EQ(report.fault, "");
  // Replacing a key keeps each tree at three keys: the old Name key is removed as the new one is
  // added.
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{3, 3, 3, 3}));
  EXPECT_EQ(cursor->Table()->IndexFile().RecordCount(), 3u);

  // The old name is gone from "ByName", the new one is found there.
  cursor->SetIndexName("ByName");
  // Only Name matters for a ByName search, so the Id and Age of the probe are placeholders.
  auto probe = Person(*cursor, 0, "Bob", 1);
  EXPECT_FALSE(cursor->Find(false, probe.data(), false, 1, 0, nullptr));
  SetName(*cursor, probe, "Bea");
  EXPECT_TRUE(cursor->Find(false, probe.data(), false, 1, 0, nullptr));

  // With SuppressAutoInc the identifier given is kept ("Sys Deleted" follows it).
  TTableDefinition definition;
  TFieldDescriptor auto_inc = Field("No", fldInteger);
  auto_inc.FieldSubType = fldstAutoInc;
  definition.Fields = {auto_inc, Field("Name", fldString, 10)};
  // Auto.DAT gets no index definitions.
  Create("Auto.DAT", definition);
  auto numbered = Open("Auto.DAT");
  std::vector<std::uint8_t> row(static_cast<std::size_t>(numbered->RecordSize()));
  numbered->InitRecord(row.data());
  // The FetchCurrent calls that follow rely on the cursor standing on the record just inserted.
  numbered->PostInsert(row.data(), true);
  ASSERT_EQ(numbered->FetchCurrent(row.data(), false), 0);
  ASSERT_EQ(numbered->FetchCurrent(row.data(), true), 0);
  numbered->SetSuppressAutoInc(true);
  // With suppression on, this identifier replaces the record's 1.
  SetRecordIdentifier(row.data(), 77);
  numbered->PostEdit(row.data(), true, true);
  EXPECT_EQ(RecordIdentifier(Stored(*numbered, 1).data()), 77);
  // 77 is larger than the old LastRecordID, so the header is raised to it.
  EXPECT_EQ(numbered->Table()->DataFile().Header().LastRecordID, 77);
  EXPECT_EQ(CheckIndexes(*numbered->Table()).fault, "");
}

TEST_F(DataCursorEditTest, FailedEditChangesNothingAndKeepsTheEditOpen) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  Fill(*cursor, {"Ann", "Bob"});
  const auto data_before = FileBytes(FilePath("People", ".DAT"));
  const auto index_before = FileBytes(FilePath("People", ".IDX"));
  std::vector<std::uint8_t> image;
  GoTo(*cursor, "Bob", &image);
  ASSERT_EQ(cursor->FetchCurrent(image.data(), true), 0);
  // Each case starts again from this copy of Bob's record as fetched.
  const std::vector<std::uint8_t> fetched = image;

  struct TCase {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::uint16_t code;
  };
  const TCase cases[] = {
      {"duplicate name", [&](auto& i) { SetName(*cursor, i, "Ann"); }, TABULA_KEYVIOL},
      {"duplicate primary key",
       [&](auto& i) {
         std::uint8_t value[4];
         // 10 is Ann's Id (the first Fill record), so Bob would duplicate the primary key.
         EncodeFixed32(value, 10);
         cursor->SetField(1, i.data(), value, 4);
       },
       TABULA_KEYVIOL},
      {"above the maximum",
       [&](auto& i) {
         std::uint8_t value[2];
         // 500 is above Age's maximum of 120.
         EncodeFixed16(value, 500);
         cursor->SetField(3, i.data(), value, 2);
       },
       TABULA_MAXVALERR},
      {"required field null", [&](auto& i) { cursor->SetField(2, i.data(), nullptr, 0); },
       TABULA_REQDERR},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    image = fetched;
    c.change(image);
    EXPECT_EQ(ErrorOf([&] { cursor->PostEdit(image.data(), true, true); }), c.code);
    EXPECT_EQ(FileBytes(FilePath("People", ".DAT")), data_before);
    EXPECT_EQ(FileBytes(FilePath("People", ".IDX")), index_before);
    // A refused edit keeps its lock and leaves the cursor's image as it was fetched, so the caller
    // can correct the image and post again.
    EXPECT_EQ(cursor->LockedRecord(), 2);
    EXPECT_EQ(cursor->RecordImage(), fetched);
  }
  // CancelEdit is what ends the edit; the three checks below show that no record lock, cursor lock
  // or write lock is left over.
  cursor->CancelEdit();
  EXPECT_EQ(cursor->LockedRecord(), 0);
  EXPECT_TRUE(cursor->Table()->Locks().LockedRecords().empty());
  EXPECT_TRUE(cursor->Table()->Locks().CursorLocks().empty());
  EXPECT_FALSE(cursor->Table()->Locks().WriteLockHeld());
}

TEST_F(DataCursorEditTest, NoCurrentRecordIsAnErrorForEveryChange) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  // 0x55 fills the buffer so the test can see that a failed FetchCurrent zeroes it.
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()), 0x55);
  EXPECT_EQ(cursor->FetchCurrent(image.data(), true), TABULA_NOCURRREC);
  EXPECT_EQ(image, std::vector<std::uint8_t>(image.size(), 0));
  EXPECT_EQ(cursor->CopyCurrentRecord(image.data()), TABULA_NOCURRREC);
  // PostEdit and DeleteCurrent report the missing record by failing, where FetchCurrent and
  // CopyCurrentRecord return the code; ErrorOf turns the failure into the code.
  EXPECT_EQ(ErrorOf([&] { cursor->PostEdit(image.data(), true, false); }), TABULA_NOCURRREC);
  EXPECT_EQ(ErrorOf([&] { cursor->DeleteCurrent(image.data(), false); }), TABULA_NOCURRREC);
  EXPECT_EQ(cursor->Table()->DataFile().PhysicalRecordCount(), 0);
  EXPECT_EQ(cursor->Table()->IndexFile().RecordCount(), 0u);

  // Before the first record (Bof) and after the last (Eof).
  Fill(*cursor, {"Ann"});
  cursor->SetToBegin();
  // SetToBegin places the cursor before the first record, and SetToEnd after the last.
  EXPECT_EQ(cursor->FetchCurrent(image.data(), false), TABULA_BOF);
  cursor->SetToEnd();
  EXPECT_EQ(cursor->FetchCurrent(image.data(), false), TABULA_EOF);
}

TEST_F(DataCursorEditTest, DeletesFreeRecordsThatInsertsReuseNewestFirst) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  // Inserted in this order, A1..A8 become physical records 1..8 with identifiers 1..8.
  Fill(*cursor, {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8"});
  std::vector<std::uint8_t> image;
  for (const char* name : {"A3", "A7"}) {
    GoTo(*cursor, name, &image);
    cursor->DeleteCurrent(image.data(), true);
  }
  TDataTable& table = *cursor->Table();
  // A3 was deleted first and A7 second, so the free list starts at 7 and 7's link leads on to 3:
  // the newest freed record is first.
  EXPECT_EQ(table.DataFile().Header().FirstFreeRecord, 7);
  EXPECT_EQ(RecordStatus(Stored(*cursor, 7).data()), kStatusDeleted);
  EXPECT_EQ(RecordLink(Stored(*cursor, 7).data()), 3);
  EXPECT_EQ(table.IndexFile().RecordCount(), 6u);
  TIndexReport report = CheckIndexes(table);
  EXPECT_EQ(report.fault, "");
  // Sys Deleted keeps one key per physical record.
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{6, 6, 6, 8}));

  // B1 takes record 7 and B2 takes record 3, from the head of the free list each time.
  auto b1 = Person(*cursor, 91, "B1", 5);
  cursor->PostInsert(b1.data(), true);
  auto b2 = Person(*cursor, 92, "B2", 5);
  cursor->PostInsert(b2.data(), true);
  EXPECT_EQ(NameOf(*cursor, Stored(*cursor, 7).data()), "B1");
  EXPECT_EQ(NameOf(*cursor, Stored(*cursor, 3).data()), "B2");
  // Identifiers never come from the freed records: B1 gets 9 and B2 gets 10 after the 8 already
  // given.
  EXPECT_EQ(RecordIdentifier(Stored(*cursor, 3).data()), 10);
  // Both freed records are in use again, so the free list is empty and the file has not grown.
  EXPECT_EQ(table.DataFile().Header().FirstFreeRecord, 0);
  EXPECT_EQ(table.DataFile().PhysicalRecordCount(), 8);
  report = CheckIndexes(table);
  EXPECT_EQ(report.fault, "");
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{8, 8, 8, 8}));
  EXPECT_EQ(cursor->GetRecordCount(), 8);

  // Without a primary index of its own the table keeps insertion order: inserts append.
  TTableDefinition definition = PeopleDefinition();
  // With no indexes, People's Id has no primary index, so only Sys Deleted is kept.
  definition.Indexes.clear();
  Create("Log.DAT", definition);
  auto log = Open("Log.DAT");
  Fill(*log, {"L1", "L2", "L3"});
  GoTo(*log, "L2", &image);
  log->DeleteCurrent(image.data(), true);
  auto l4 = Person(*log, 4, "L4", 9);
  log->PostInsert(l4.data(), true);
  // L2's freed record is not reused, so L4 is appended as record 4.
  EXPECT_EQ(log->Table()->DataFile().PhysicalRecordCount(), 4);
  EXPECT_EQ(NameOf(*log, Stored(*log, 4).data()), "L4");
  // The only count is Sys Deleted: four physical records, L2 among them.
  EXPECT_EQ(CheckIndexes(*log->Table()).counts, (std::vector<std::uint64_t>{4}));
}

TEST_F(DataCursorEditTest, DeleteRepositionsOnTheFollowerOrTheNewLast) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  Fill(*cursor, {"Ann", "Bob", "Cid"});
  std::vector<std::uint8_t> image;
  GoTo(*cursor, "Bob", &image);
  cursor->DeleteCurrent(image.data(), true);
  // Deleting Bob leaves the cursor on the record after it, Cid.
  EXPECT_EQ(NameOf(*cursor, cursor->RecordImage().data()), "Cid");
  GoTo(*cursor, "Cid", &image);
  cursor->DeleteCurrent(image.data(), true);
  // Cid was last, so the cursor falls back to the new last record, Ann.
  EXPECT_EQ(NameOf(*cursor, cursor->RecordImage().data()), "Ann");
  EXPECT_EQ(cursor->GetRecordCount(), 1);
}

TEST_F(DataCursorEditTest, DeleteWhileAnotherCursorEditsIsRefused) {
  Create("People.DAT");
  auto editor = Open("People.DAT");
  auto other = Open("People.DAT");
  Fill(*editor, {"Ann", "Bob"});
  std::vector<std::uint8_t> edited;
  GoTo(*editor, "Bob", &edited);
  // The editor holds the lock on Bob, record 2, for the rest of the first part of the test.
  ASSERT_EQ(editor->FetchCurrent(edited.data(), true), 0);
  const auto data_before = FileBytes(FilePath("People", ".DAT"));

  std::vector<std::uint8_t> image;
  GoTo(*other, "Bob", &image);
  // Another cursor of the same session cannot delete or lock a record that an edit holds.
  EXPECT_EQ(ErrorOf([&] { other->DeleteCurrent(image.data(), true); }), TABULA_RECLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { other->FetchCurrent(image.data(), true); }), TABULA_RECLOCKFAILED);
  EXPECT_EQ(FileBytes(FilePath("People", ".DAT")), data_before);
  EXPECT_EQ(editor->LockedRecord(), 2);

  // Closing a cursor ends its edit: the record is free for the other cursor.
  {
    auto closing = Open("People.DAT");
    std::vector<std::uint8_t> row;
    GoTo(*closing, "Ann", &row);
    ASSERT_EQ(closing->FetchCurrent(row.data(), true), 0);
    EXPECT_EQ(closing->LockedRecord(), 1);
  }
  GoTo(*other, "Ann", &image);
  // Ann's lock was released when `closing` went away, so `other` can now lock Ann; the lock is
  // then released again.
  EXPECT_EQ(other->FetchCurrent(image.data(), true), 0);
  other->CancelEdit();

  // The editor's own delete goes on, and ends its edit.
  editor->DeleteCurrent(edited.data(), true);
  EXPECT_EQ(editor->LockedRecord(), 0);
  EXPECT_TRUE(editor->Table()->Locks().LockedRecords().empty());
  // A delete with an image that is not the current record's changes nothing.
  GoTo(*other, "Ann", &image);
  // The copy differs from Ann's stored record only in Name, so it no longer matches the current
  // record.
  std::vector<std::uint8_t> stale = image;
  SetName(*other, stale, "Old");
  EXPECT_EQ(ErrorOf([&] { other->DeleteCurrent(stale.data(), true); }), TABULA_KEYORRECDELETED);
  // Ann is still there: the mismatched delete removed nothing.
  EXPECT_EQ(other->Table()->IndexFile().RecordCount(), 1u);
}

TEST_F(DataCursorEditTest, CopyCurrentRecordDuplicatesTheValues) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  auto ann = Person(*cursor, 1, "Ann", 33, "notes");
  cursor->PostInsert(ann.data(), true);
  // 0x77 fills the copy so that any byte CopyCurrentRecord leaves unwritten would show.
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(cursor->RecordSize()), 0x77);
  ASSERT_EQ(cursor->CopyCurrentRecord(copy.data()), 0);
  std::vector<std::uint8_t> expected = ann;
  std::fill(expected.begin(), expected.begin() + 9, 0);  // no number, no identifier
  EXPECT_EQ(copy, expected);
}

TEST_F(DataCursorEditTest, TextIndexFollowsEditsAndDeletes) {
  Create("People.DAT");
  DefineTextIndex(FilePath("People", ".IDX"), 4);
  auto cursor = Open("People.DAT");
  auto ann = Person(*cursor, 1, "Ann", 30, "red green blue");
  cursor->PostInsert(ann.data(), true);
  // The buffer starts as a copy of the image the cursor holds, which is Ann just inserted.
  std::vector<std::uint8_t> image = cursor->RecordImage();
  ASSERT_EQ(cursor->FetchCurrent(image.data(), true), 0);
  const std::string notes = "green yellow";
  cursor->SetField(4, image.data(), reinterpret_cast<const std::uint8_t*>(notes.data()),
                   notes.size());
  cursor->PostEdit(image.data(), true, true);
  TIndexReport report = CheckIndexes(*cursor->Table());
  EXPECT_EQ(report.fault, "");
  // The edit leaves "green" and "yellow"; red and blue were removed with the old notes.
  EXPECT_EQ(report.counts.back(), 2u);
  // Deletes through the cursor's own image, which matches the current record and so passes the
  // check that the Stale delete fails.
  cursor->DeleteCurrent(cursor->RecordImage().data(), true);
  report = CheckIndexes(*cursor->Table());
  EXPECT_EQ(report.fault, "");
  EXPECT_EQ(report.counts.back(), 0u);
}

// A cursor keeps the key functions of the indexes between changes; an index added or deleted
// meanwhile (here directly in the index file, as a restructure would) is maintained from the
// next change on, by every cursor of the table.
TEST_F(DataCursorEditTest, ChangesFollowIndexesAddedOrDeletedWhileOpen) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  auto other = Open("People.DAT");
  Fill(*cursor, {"Ann", "Bob"});
  auto cid = Person(*other, 30, "Cid", 20, "n1");
  // Fill's ids 10 and 20 and Cid's 30 do not collide.
  other->PostInsert(cid.data(), false);  // both cursors built their keys
  TDataTable& table = *cursor->Table();
  TIndexFile& file = table.IndexFile();
  TIndexDefinition notes = Index("ByNotes", {4}, false);
  notes.KeyLength = 1 + 41;
  // The new index takes slot 3, after ByName and ByAge.
  const int slot = file.AddSecondaryIndex(notes, table.DataFile().Descriptors());
  ASSERT_EQ(slot, 3);
  {  // built over the records there are
    TKeyIndexDef definition;
    ASSERT_EQ(
        MakeKeyIndexDef(file.Descriptor(slot), slot, table.DataFile().Descriptors(), &definition),
        0);
    const TIndexKeys keys(definition, *FindCollation(0, 0));
    const TIndexKeysComparator comparator(keys);
    std::vector<std::uint8_t> key(keys.KeyLength());
    // The test fills the new tree itself from the three existing records, so every later check
    // starts from a complete index.
    for (std::int32_t record_no = 1; record_no <= 3; ++record_no) {
      const auto stored = Stored(*cursor, record_no);
      ASSERT_EQ(keys.BuildKey(stored.data(), stored.size(), key.data()), 0);
      file.InsertKey(slot, comparator, key.data(), static_cast<std::uint32_t>(record_no));
    }
  }

  // Dan comes from the cursor that built its keys before ByNotes existed, and Eve and her edit
  // from the other one; both have to maintain slot 3.
  auto dan = Person(*cursor, 40, "Dan", 20, "n2");
  cursor->PostInsert(dan.data(), false);
  auto eve = Person(*other, 50, "Eve", 20, "n3");
  other->PostInsert(eve.data(), true);
  std::vector<std::uint8_t> image = other->RecordImage();
  ASSERT_EQ(other->FetchCurrent(image.data(), true), 0);
  const std::string changed = "n4";
  other->SetField(4, image.data(), reinterpret_cast<const std::uint8_t*>(changed.data()),
                  changed.size());
  other->PostEdit(image.data(), true, true);
  TIndexReport report = CheckIndexes(table);
  EXPECT_EQ(report.fault, "");
  // Primary, ByName, ByAge, ByNotes, Sys Deleted.
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{5, 5, 5, 5, 5}));

  GoTo(*cursor, "Dan", &image);
  cursor->DeleteCurrent(image.data(), false);
  // Dan's delete removes his keys from the four live indexes, while Sys Deleted keeps its five
  // physical records.
  EXPECT_EQ(CheckIndexes(table).counts, (std::vector<std::uint64_t>{4, 4, 4, 4, 5}));

  // Deleted again: the next changes leave it alone and keep the others right.
  file.DeleteIndex(file.IndexSlot("ByAge"));
  // Fay reuses Dan's freed record, so Sys Deleted stays at 5 while the live count goes back to 5,
  // then Ann's delete takes it to 4.
  auto fay = Person(*cursor, 60, "Fay", 20, "n5");
  cursor->PostInsert(fay.data(), false);
  GoTo(*other, "Ann", &image);
  other->DeleteCurrent(image.data(), false);
  report = CheckIndexes(table);
  EXPECT_EQ(report.fault, "");
  // ByAge is gone from the list: primary, ByName, ByNotes and Sys Deleted.
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{4, 4, 4, 5}));
}

TEST_F(DataCursorEditTest, ExclusiveCursorChangesInMemoryWithoutLocksUntilClose) {
  Create("People.DAT");
  // The snapshot is of the empty table as created.
  const auto data_before = FileBytes(FilePath("People", ".DAT"));
  {
    auto cursor = Open("People.DAT", true);
    // The instrumented platform is installed after Open, so only the inserts, the edit and the
    // delete are counted.
    TInstrumentedPlatform platform;
    TScopedPlatform installed(&platform);
    Fill(*cursor, {"Ann", "Bob", "Cid"});
    std::vector<std::uint8_t> image;
    GoTo(*cursor, "Bob", &image);
    ASSERT_EQ(cursor->FetchCurrent(image.data(), true), 0);
    SetName(*cursor, image, "Bea");
    cursor->PostEdit(image.data(), true, true);
    GoTo(*cursor, "Ann", &image);
    cursor->DeleteCurrent(image.data(), true);
    // No lock and no write go through the platform while the cursor is exclusive, and the file is
    // unchanged on disk.
    EXPECT_EQ(platform.Count(TInstrumentedPlatform::kLock), 0u);
    EXPECT_EQ(platform.Count(TInstrumentedPlatform::kWrite), 0u);
    EXPECT_EQ(FileBytes(FilePath("People", ".DAT")), data_before);
  }
  // The exclusive cursor was closed at the end of the scope, so reopening sees what it wrote then.
  auto cursor = Open("People.DAT");
  EXPECT_EQ(cursor->GetRecordCount(), 2);
  std::vector<std::uint8_t> image;
  GoTo(*cursor, "Bea", &image);
  const TIndexReport report = CheckIndexes(*cursor->Table());
  EXPECT_EQ(report.fault, "");
  // Two live records (Bea and Cid) in each index, and three physical records in Sys Deleted,
  // including Ann's freed one.
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{2, 2, 2, 3}));
}

TEST_F(DataCursorEditTest, WriteFailureLeavesTheFilesAndTheCachesAsBefore) {
  Create("People.DAT");
  auto cursor = Open("People.DAT");
  Fill(*cursor, {"Ann"});
  const auto data_before = FileBytes(FilePath("People", ".DAT"));
  const auto index_before = FileBytes(FilePath("People", ".IDX"));
  {
    TInstrumentedPlatform platform;
    TScopedPlatform installed(&platform);
    // Makes a file write fail with ENOSPC while the platform is installed, so the insert fails
    // partway through.
    platform.FailWriteAt(1, ENOSPC, 0);
    auto bob = Person(*cursor, 2, "Bob", 5);
    EXPECT_EQ(ErrorOf([&] { cursor->PostInsert(bob.data(), true); }), TABULA_WRITEERR);
  }
  EXPECT_EQ(FileBytes(FilePath("People", ".DAT")), data_before);
  EXPECT_EQ(FileBytes(FilePath("People", ".IDX")), index_before);
  // The failed insert released the write lock and every record lock it took.
  EXPECT_FALSE(cursor->Table()->Locks().WriteLockHeld());
  EXPECT_TRUE(cursor->Table()->Locks().LockedRecords().empty());
  // What the failed insert put into the caches is gone: the same insert now goes through.
  auto bob = Person(*cursor, 2, "Bob", 5);
  // If anything from the failed attempt were left in the caches, this insert of the same Id and
  // Name could be refused as a duplicate.
  cursor->PostInsert(bob.data(), true);
  // Gets identifier 2: the failed attempt used no identifier.
  EXPECT_EQ(RecordIdentifier(bob.data()), 2);
  const TIndexReport report = CheckIndexes(*cursor->Table());
  EXPECT_EQ(report.fault, "");
  EXPECT_EQ(report.counts, (std::vector<std::uint64_t>{2, 2, 2, 2}));
}

}  // namespace
}  // namespace tabula
