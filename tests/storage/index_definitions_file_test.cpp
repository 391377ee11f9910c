// The index definitions file (".IDD") beside a table: a lost index file comes back from it with
// every index, the same descriptors and the same keys, through the open and through repair; a
// file that cannot be used leaves the system indexes alone, as without one; and the table's file
// operations carry it.
#include "engine/storage/index_definitions_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/platform_test_util.h"
#include "engine/format/collation.h"
#include "engine/index/btree.h"
#include "engine/index/keys.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/data_table.h"
#include "tests/storage/storage_test_util.h"

namespace tabula {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;

enum : std::uint16_t { kId = 1, kName, kCity, kNotes };

TBytes FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TFieldDescriptor Field(const char* name, std::uint8_t type, std::uint8_t size = 0,
                       std::uint8_t subtype = 0) {
  TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSize = size;
  field.FieldSubType = subtype;
  return field;
}

TIndexDefinition Index(const char* name, std::vector<std::uint16_t> fields, bool unique = false) {
  TIndexDefinition index;
  index.Name = name;
  index.FieldDescending.assign(fields.size(), false);
  index.FieldNumbers = std::move(fields);
  index.Unique = unique;
  return index;
}

// Id (primary), Name (unique "ByName"), City ("ByCity": case-insensitive, descending), Notes
// (memo); the text index covers Name and Notes.
TTableDefinition CrewDefinition() {
  TTableDefinition definition;
  definition.Fields = {Field("Id", fldInteger), Field("Name", fldString, 20),
                       Field("City", fldString, 20), Field("Notes", fldBlob, 0, fldstMemo)};
  TIndexDefinition by_city = Index("ByCity", {kCity});
  by_city.CaseInsensitive = true;
  by_city.Descending = true;
  definition.Indexes = {Index("", {kId}, true), Index("ByName", {kName}, true), by_city};
  return definition;
}

// What one index holds: its descriptor without page numbers, and every (key, record) entry.
struct TIndexState {
  TIndexDescriptor descriptor;
  std::vector<std::pair<TBytes, std::uint32_t>> entries;
  bool operator==(const TIndexState&) const = default;
};

class IndexDefinitionsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabula_idd_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    session_ = std::make_unique<TDataSession>();
    db_ = session_->OpenDatabase("", dir_.string());
    TDataCursor creator(*db_);
    creator.SetTableName("Crew");
    creator.CreateTable(CrewDefinition());
    DefineTextIndex();
    auto cursor = Open(true);
    Insert(*cursor, 1, "Ann", "Oslo", "quick brown fox");
    Insert(*cursor, 2, "Bob", "bergen", "lazy dog and fox");
    Insert(*cursor, 3, "Cid", "OSLO", "");
    Insert(*cursor, 4, "Dee", "Trondheim", "brown bear");
    Insert(*cursor, 5, "Eve", "Bergen", "gone");
    cursor->DeleteCurrent(nullptr, false);
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<TDataCursor> Open(bool exclusive = false, const std::string& name = "Crew") {
    auto cursor = std::make_unique<TDataCursor>(*db_);
    cursor->SetTableName(name);
    cursor->SetExclusive(exclusive);
    cursor->Open();
    return cursor;
  }

  // "Sys Text" on Name and Notes, with stop words of its own, set the way repair sets headers
  // and parameters: through the table's index file, written when the table closes.
  void DefineTextIndex() {
    auto cursor = Open(true);
    TIndexFile& index = cursor->Table()->IndexFile();
    TIndexHeader header = index.Header();
    header.Descriptors[kSysTextSlot].FieldCount = 2;
    header.Descriptors[kSysTextSlot].FieldNumbers[0] = kName;
    header.Descriptors[kSysTextSlot].FieldNumbers[1] = kNotes;
    index.ReplaceHeaderForRepair(header);
    TTextIndexParameters parameters;
    parameters.StopWords = {"BROWN"};
    DefaultTextIndexParams().SpaceChars.EncodeTo(parameters.Spaces.data());
    DefaultTextIndexParams().IncludeChars.EncodeTo(parameters.Includes.data());
    index.WriteParameterChain(parameters.Encode());
  }

  void Insert(TDataCursor& cursor, std::int32_t id, const std::string& name,
              const std::string& city, const std::string& notes) {
    TBytes image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.InitRecord(image.data());
    std::uint8_t value[4];
    EncodeFixed32(value, static_cast<std::uint32_t>(id));
    cursor.SetField(kId, image.data(), value, 4);
    cursor.SetField(kName, image.data(), reinterpret_cast<const std::uint8_t*>(name.data()),
                    name.size());
    cursor.SetField(kCity, image.data(), reinterpret_cast<const std::uint8_t*>(city.data()),
                    city.size());
    if (!notes.empty()) {
      std::uint32_t size = 0;
      ASSERT_EQ(cursor.OpenBlob(kNotes, image.data(), TDataCursor::bmWrite, true, &size), 0);
      ASSERT_EQ(cursor.PutBlob(kNotes, image.data(), 0, static_cast<std::uint32_t>(notes.size()),
                               reinterpret_cast<const std::uint8_t*>(notes.data())),
                0);
    }
    cursor.PostInsert(image.data(), true);
  }

  // Every index of the open table, by slot, and its parameter chain.
  static std::map<int, TIndexState> Indexes(TDataTable& table) {
    TIndexFile& file = table.IndexFile();
    std::map<int, TIndexState> indexes;
    for (int slot = 0; slot < kIndexSlotCount; ++slot) {
      if (!file.Header().SlotInUse(slot) || (slot == kPrimarySlot && file.NoPrimaryIndex())) {
        continue;
      }
      TIndexState& state = indexes[slot];
      state.descriptor = file.Descriptor(slot);
      state.descriptor.RootPage = state.descriptor.FreePage = state.descriptor.ParameterPage = 0;
      TKeyIndexDef definition;
      EXPECT_EQ(
          MakeKeyIndexDef(file.Descriptor(slot), slot, table.DataFile().Descriptors(), &definition),
          0);
      const TIndexKeys keys(definition, *FindCollation(0, 0));
      const TIndexKeysComparator comparator(keys);
      TBTree tree = file.Tree(slot, comparator);
      TTreePosition at;
      tree.First(&at);
      if (!at.Valid()) continue;
      tree.ScanLeaves(at, nullptr, 0, UINT64_MAX,
                      [&](const std::uint8_t* key, std::uint32_t value) {
                        state.entries.emplace_back(TBytes(key, key + keys.KeyLength()), value);
                        return true;
                      });
    }
    return indexes;
  }

  // Searches through each index: Id, Name, City (any case) and a word of the text index.
  void ExpectSearchesWork(TDataCursor& cursor) {
    TBytes image(static_cast<std::size_t>(cursor.RecordSize()));
    TBytes found(image.size());
    const auto find = [&](const std::string& index, std::uint16_t field, const std::string& text,
                          std::int32_t id) {
      SCOPED_TRACE(index + " " + text);
      cursor.SetIndexName(index);
      cursor.InitRecord(image.data());
      if (field == kId) {
        std::uint8_t value[4];
        EncodeFixed32(value, static_cast<std::uint32_t>(id));
        cursor.SetField(kId, image.data(), value, 4);
      } else {
        cursor.SetField(field, image.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                        text.size());
      }
      ASSERT_TRUE(cursor.Find(false, image.data(), false, 0, 0, found.data()));
      std::uint8_t value[4];
      cursor.GetField(kId, found.data(), value);
      EXPECT_EQ(static_cast<std::int32_t>(DecodeFixed32(value)), id);
    };
    find("", kId, "", 4);
    find("ByName", kName, "Bob", 2);
    find("ByCity", kCity, "TRONDHEIM", 4);
    TDataTable& table = *cursor.Table();
    TKeyIndexDef definition;
    ASSERT_EQ(MakeKeyIndexDef(table.IndexFile().Descriptor(kSysTextSlot), kSysTextSlot,
                              table.DataFile().Descriptors(), &definition),
              0);
    const TIndexKeys keys(definition, *FindCollation(0, 0));
    const TIndexKeysComparator comparator(keys);
    TBytes key(keys.KeyLength());
    // "lazy" in Notes of record 2 (identifier 2); "brown" is a stop word of this table.
    keys.BuildTextKey(kNotes, "lazy", 2, key.data());
    EXPECT_TRUE(table.IndexFile().Tree(kSysTextSlot, comparator).Contains(key.data()));
    keys.BuildTextKey(kNotes, "brown", 1, key.data());
    EXPECT_FALSE(table.IndexFile().Tree(kSysTextSlot, comparator).Contains(key.data()));
  }

  // Repair (or verify) with the log lines, the timestamps of the first and last cut off.
  std::vector<std::string> Repair(bool verify, bool* sound = nullptr) {
    TDataCursor cursor(*db_);
    cursor.SetTableName("Crew");
    cursor.SetExclusive(true);
    std::vector<std::string> lines;
    cursor.OnRepairLog = [&](TDataCursor&, const std::string& line) { lines.push_back(line); };
    TRepairOptions options;
    options.VerifyOnly = verify;
    const bool result = cursor.Repair(options);
    if (sound != nullptr) *sound = result;
    for (std::string* line : {&lines.front(), &lines.back()}) line->erase(line->rfind(" at "));
    return lines;
  }

  fs::path dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
};

TEST_F(IndexDefinitionsFileTest, ALostIndexFileComesBackWithEveryIndex) {
  std::map<int, TIndexState> before;
  {
    auto cursor = Open();
    before = Indexes(*cursor->Table());
  }
  ASSERT_EQ(before.size(), 5u);  // primary, ByName, ByCity, "Sys Deleted", "Sys Text"
  // The names, and the words of the notes but "brown": quick fox, lazy dog and fox, bear.
  ASSERT_EQ(before[kSysTextSlot].entries.size(), 11u);
  const TBytes definitions = FileBytes(dir_ / "Crew.IDD");
  ASSERT_FALSE(definitions.empty());

  for (const bool through_repair : {false, true}) {
    SCOPED_TRACE(through_repair ? "repair" : "open");
    fs::remove(dir_ / "Crew.IDX");
    if (through_repair) {
      // Repair's lines for a missing index file, as without stored definitions.
      bool sound = false;
      EXPECT_EQ(Repair(false, &sound),
                (std::vector<std::string>{"Repair of table Crew started",
                                          "Repair of table Crew completed"}));
      EXPECT_TRUE(sound);
    }
    auto cursor = Open();
    EXPECT_EQ(cursor->Table()->IndexRebuilt(), !through_repair);
    EXPECT_EQ(Indexes(*cursor->Table()), before);
    EXPECT_EQ(cursor->IndexCount(), 3);
    EXPECT_EQ(cursor->Table()->IndexFile().RecordCount(), 4u);
    ExpectSearchesWork(*cursor);
    cursor.reset();
    EXPECT_EQ(FileBytes(dir_ / "Crew.IDD"), definitions);
    bool sound = false;
    Repair(true, &sound);
    EXPECT_TRUE(sound);
  }
}

// A file that cannot be used: repair logs it, the new index file has the system indexes alone
// (records in insertion order, as without the file), and the file stays as it was.
TEST_F(IndexDefinitionsFileTest, DefinitionsThatCannotBeUsedLeaveTheSystemIndexes) {
  // SetUp makes a new directory for each case.
  const auto path = [&] { return dir_ / "Crew.IDD"; };
  struct TCase {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"one flipped byte",
       [&] {
         TBytes bytes = FileBytes(path());
         ASSERT_GT(bytes.size(), 200u);
         bytes[200] ^= 0x10;
         std::ofstream(path(), std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
       }},
      {"a field the table does not have",
       [&] {
         auto cursor = Open(true);
         TIndexHeader header = cursor->Table()->IndexFile().Header();
         header.Descriptors[2].FieldNumbers[0] = 9;
         ASSERT_EQ(
             WriteIndexDefinitionsFile(cursor->Table()->FilePath(kDataFileExtension), header, {}),
             0);
       }},
      // Two records share the city "Oslo" (without regard to case).
      {"a unique index the records do not keep",
       [&] {
         auto cursor = Open(true);
         TIndexHeader header = cursor->Table()->IndexFile().Header();
         header.Descriptors[2].Unique = true;
         header.Descriptors[2].KeyLength -= kKeySuffixSize;
         ASSERT_EQ(
             WriteIndexDefinitionsFile(cursor->Table()->FilePath(kDataFileExtension), header, {}),
             0);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.damage();
    const TBytes damaged = FileBytes(path());
    fs::remove(dir_ / "Crew.IDX");
    EXPECT_EQ(Repair(false),
              (std::vector<std::string>{"Repair of table Crew started",
                                        "Stored index definitions for table Crew could not be used",
                                        "Repair of table Crew completed"}));
    auto cursor = Open();
    EXPECT_EQ(cursor->IndexCount(), 0);
    EXPECT_EQ(cursor->Table()->IndexFile().RecordCount(), 4u);
    EXPECT_EQ(Indexes(*cursor->Table()).size(), 2u);  // "Sys Deleted", "Sys Text"
    cursor.reset();
    EXPECT_EQ(FileBytes(path()), damaged);
    bool sound = false;
    Repair(true, &sound);
    EXPECT_TRUE(sound);
  }
}

TEST_F(IndexDefinitionsFileTest, IndexChangesRewriteTheFileAndAFailedWriteFailsNothing) {
  const auto stored = [&] {
    TStoredIndexDefinitions definitions;
    EXPECT_EQ(ReadIndexDefinitionsFile((dir_ / "Crew.DAT").string(), &definitions),
              TIndexDefinitionsRead::irRead);
    return definitions;
  };
  auto cursor = Open(true);
  cursor->AddIndex(Index("ByNameCity", {kName, kCity}));
  cursor->Close();
  EXPECT_EQ(stored().SecondaryCount, 3);
  EXPECT_EQ(stored().Descriptors[3].Name, "ByNameCity");

  cursor->Open();
  cursor->DeleteIndex("ByName");
  cursor->Close();
  EXPECT_EQ(stored().SecondaryCount, 2);
  EXPECT_EQ(stored().Descriptors[1].Name, "ByCity");
  const TBytes written = FileBytes(dir_ / "Crew.IDD");

  {
    TInstrumentedPlatform platform;
    TScopedPlatform installed(&platform);
    platform.FailOpen(".IDN", EACCES);
    cursor->Open();
    cursor->AddIndex(Index("ByCityName", {kCity, kName}));
    // The exclusive table writes at a forced flush (or its close); the failure is kept.
    cursor->Table()->Flush(false, false, false, true);
    EXPECT_EQ(cursor->Table()->IndexDefinitionsWriteError(), TABULA_OSEACCES);
    cursor->Close();
  }
  EXPECT_EQ(FileBytes(dir_ / "Crew.IDD"), written);
  EXPECT_FALSE(fs::exists(dir_ / "Crew.IDN"));
  cursor->Open();
  EXPECT_EQ(cursor->IndexCount(), 4);

  // A temporary index is no part of the file: nothing is written for it.
  cursor->DeleteIndex("ByCityName");
  cursor->Table()->Flush(false, false, false, true);
  EXPECT_EQ(stored().SecondaryCount, 2);
  TInstrumentedPlatform platform;
  TScopedPlatform installed(&platform);
  platform.FailOpen(".IDN", EACCES);
  TIndexDefinition scratch = Index("Scratch", {kCity});
  scratch.Temporary = true;
  cursor->AddTableIndex(scratch);
  cursor->Table()->Flush(false, false, false, true);
  EXPECT_EQ(cursor->Table()->IndexDefinitionsWriteError(), 0);
}

TEST_F(IndexDefinitionsFileTest, RenameDeleteAndEmptyCarryTheFile) {
  {
    auto cursor = Open(true);
    cursor->EmptyTable();
  }
  EXPECT_TRUE(fs::exists(dir_ / "Crew.IDD"));

  TDataCursor table(*db_);
  table.SetTableName("Crew");
  table.RenameTable("Team");
  EXPECT_FALSE(fs::exists(dir_ / "Crew.IDD"));
  TStoredIndexDefinitions moved;
  ASSERT_EQ(ReadIndexDefinitionsFile((dir_ / "Team.DAT").string(), &moved),
            TIndexDefinitionsRead::irRead);
  EXPECT_EQ(moved.SecondaryCount, 2);
  // The renamed table keeps its indexes when its index file is lost.
  fs::remove(dir_ / "Team.IDX");
  EXPECT_EQ(Open(false, "Team")->IndexCount(), 3);

  table.SetTableName("Team");
  table.DeleteTable();
  EXPECT_FALSE(fs::exists(dir_ / "Team.IDD"));
  // Without the file, deleting and renaming work as ever.
  TDataCursor creator(*db_);
  creator.SetTableName("Crew");
  creator.CreateTable(CrewDefinition());
  fs::remove(dir_ / "Crew.IDD");
  table.SetTableName("Crew");
  table.RenameTable("Team");
  table.SetTableName("Team");
  table.DeleteTable();
  EXPECT_TRUE(fs::is_empty(dir_));
}

// An upgraded table gets the file of its new index file; nothing is left in the temporary
// directory where the upgrade made the new files.
TEST_F(IndexDefinitionsFileTest, AnUpgradedTableKeepsItsDefinitions) {
  fs::create_directory(dir_ / "tmp");
  session_->SetPrivateDir((dir_ / "tmp").string());
  for (const char* file : {"Staff.DAT", "Staff.IDX"}) {
    fs::copy_file(fs::path(TABULA_TEST_FIXTURES) / "staff-v2" / file, dir_ / file);
  }
  TDataCursor upgrader(*db_);
  upgrader.SetTableName("Staff");
  upgrader.SetExclusive(true);
  upgrader.Upgrade();
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  TStoredIndexDefinitions stored;
  ASSERT_EQ(ReadIndexDefinitionsFile((dir_ / "Staff.DAT").string(), &stored),
            TIndexDefinitionsRead::irRead);
  EXPECT_EQ(stored.SecondaryCount, 3);
  fs::remove(dir_ / "Staff.IDX");
  auto cursor = Open(false, "Staff");
  EXPECT_TRUE(cursor->Table()->IndexRebuilt());
  EXPECT_EQ(cursor->SecondaryIndexCount(), 3);
  EXPECT_GE(cursor->IndexSlotOf("STAFF_ID"), 1);
}

}  // namespace
}  // namespace tabula
