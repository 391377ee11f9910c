// Verify and repair of records and indexes: each damage below is written into the files by
// hand (or made through the index file, as a crash between two writes leaves it); verify reports
// it with the exact lines and changes no byte, repair fixes it, and a second verify finds the
// table sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/format/data_file_format.h"
#include "engine/format/index_format.h"
#include "engine/index/btree.h"
#include "engine/index/index_file.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/storage/storage_test_util.h"

namespace tabula {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kRecords = 10;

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
  primary.Unique = true;
  TIndexDefinition by_name;
  by_name.Name = "ByName";
  by_name.FieldNumbers = {2};
  by_name.FieldDescending = {false};
  definition.Indexes = {primary, by_name};
  return definition;
}

std::vector<char> Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one Repair call reported.
struct TRun {
  bool sound = false;
  std::vector<std::string> lines;  // without the timestamps of the first and last line
  std::vector<std::string> steps;  // each step once, in order
};

class DataCursorRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabula_repair_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    session_ = std::make_unique<TDataSession>();
    db_ = session_->OpenDatabase("", dir_.string());
    TDataCursor creator(*db_);
    creator.SetTableName("People");
    creator.CreateTable(PeopleDefinition());
    TDataCursor cursor(*db_);
    cursor.SetTableName("People");
    cursor.Open();
    for (std::int32_t id = 1; id <= kRecords; ++id) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.InitRecord(image.data());
      std::uint8_t value[4];
      EncodeFixed32(value, static_cast<std::uint32_t>(id));
      cursor.SetField(1, image.data(), value, 4);
      const std::string name = "N" + std::to_string(100 - id);
      cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(name.data()),
                      name.size());
      cursor.PostInsert(image.data(), false);
    }
    record_size_ = cursor.RecordSize();
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(dir_);
  }

  TRun Run(bool verify, bool force = false, bool exclusive = true,
           const std::string& table = "People") {
    TDataCursor cursor(*db_);
    cursor.SetTableName(table);
    cursor.SetExclusive(exclusive);
    TRun run;
    cursor.OnRepairLog = [&](TDataCursor&, const std::string& line) { run.lines.push_back(line); };
    cursor.OnRepairProgress = [&](TDataCursor&, const std::string& step, int) {
      if (run.steps.empty() || run.steps.back() != step) run.steps.push_back(step);
    };
    TRepairOptions options;
    options.VerifyOnly = verify;
    options.ForceIndexRebuild = force;
    run.sound = cursor.Repair(options);
    // The first and last lines end in the time they were written.
    for (std::string* line : {&run.lines.front(), &run.lines.back()}) {
      const std::size_t at = line->rfind(" at ");
      EXPECT_NE(at, std::string::npos) << *line;
      EXPECT_EQ(line->size() - at, 4u + 19u) << *line;  // " at yyyy-mm-dd hh:mm:ss"
      line->erase(at + 3);
    }
    return run;
  }

  // Writes `bytes` at `offset` of the data file.
  void PokeData(std::size_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream file(dir_ / "People.DAT", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // The offset of record n (1-based) in the data file.
  std::size_t RecordOffset(std::int32_t n) const {
    return 127 + 2 * 768 + static_cast<std::size_t>(n - 1) * static_cast<std::size_t>(record_size_);
  }

  std::int32_t CountByName() {
    TDataCursor cursor(*db_);
    cursor.SetTableName("People");
    cursor.Open();
    cursor.SetIndexName("ByName");
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(cursor.RecordSize()));
    std::int32_t count = 0;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0) ++count;
    EXPECT_EQ(cursor.GetRecordCount(), count);
    return count;
  }

  fs::path dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
  std::int32_t record_size_ = 0;
};

const std::vector<std::string> kSoundVerify = {"Verification of table People started at",
                                               "Verification of table People completed at"};

TEST_F(DataCursorRepairTest, SoundTableVerifiesWithTwoLinesAndChangesNothing) {
  const std::vector<char> data = Bytes(dir_ / "People.DAT");
  const std::vector<char> index = Bytes(dir_ / "People.IDX");
  const TRun run = Run(true);
  EXPECT_TRUE(run.sound);
  EXPECT_EQ(run.lines, kSoundVerify);
  EXPECT_EQ(run.steps,
            (std::vector<std::string>{"Verifying headers", "Verifying record and BLOB data"}));
  EXPECT_EQ(Bytes(dir_ / "People.DAT"), data);
  EXPECT_EQ(Bytes(dir_ / "People.IDX"), index);

  // A forced rebuild of sound indexes finds nothing either.
  const TRun forced = Run(false, true);
  EXPECT_TRUE(forced.sound);
  EXPECT_EQ(forced.lines, (std::vector<std::string>{"Repair of table People started at",
                                                    "Repair of table People completed at"}));
  EXPECT_EQ(forced.steps,
            (std::vector<std::string>{"Repairing headers", "Repairing record and BLOB data",
                                      "Rebuilding indexes"}));
  EXPECT_EQ(CountByName(), kRecords);
}

// Ids of the records in the order of an index ("" the primary index).
std::vector<std::uint32_t> IdsInOrder(TDataDirectory& db, const std::string& index) {
  TDataCursor cursor(db);
  cursor.SetTableName("People");
  cursor.Open();
  cursor.SetIndexName(index);
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
  std::vector<std::uint32_t> ids;
  std::uint8_t value[4];
  cursor.SetToBegin();
  while (cursor.GetNextRecord(image.data()) == 0) {
    EXPECT_FALSE(cursor.GetField(1, image.data(), value));
    ids.push_back(DecodeFixed32(value));
  }
  return ids;
}

// The entries of one index in its order, read from the index file: each key with its record
// number.
std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> Entries(const fs::path& file,
                                                                         int slot) {
  TIndexFile index;
  index.SetFileName(file.string());
  index.Open();
  const TBytewiseKeyComparator walk_only;  // a walk compares no keys
  TBTree tree = index.Tree(slot, walk_only);
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> entries;
  TTreePosition at;
  EXPECT_TRUE(tree.First(&at));
  for (bool moved = at.Valid(); moved;) {
    entries.emplace_back(at.Key, at.Value);
    EXPECT_TRUE(tree.Next(&at, &moved));
  }
  index.Close();
  return entries;
}

// A rebuild of indexes of many pages (thousands of records, names shared by many, deleted
// records among them, a text index over the names): every index walks in the order the posts
// had built, less the record that a unique key given twice costs, and verify finds the rebuilt
// indexes sound.
TEST_F(DataCursorRepairTest, RebuiltIndexesKeepTheOrderOfThePostedOnes) {
  constexpr std::int32_t kMore = 3000;
  {
    // "Sys Text" (slot 32) over field 2: field count at 37, first field at 54 of its
    // descriptor. The fixture's first records have no words in it until the rebuild.
    constexpr std::size_t kSlot32 = 14 + 32 * 120;
    std::fstream file(dir_ / "People.IDX", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    const char count = 1;
    file.seekp(kSlot32 + 37);
    file.write(&count, 1);
    const char number[2] = {2, 0};
    file.seekp(kSlot32 + 54);
    file.write(number, 2);
  }
  {
    TDataCursor cursor(*db_);
    cursor.SetTableName("People");
    cursor.Open();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::int32_t id = kRecords + 1; id <= kRecords + kMore; ++id) {
      cursor.InitRecord(image.data());
      std::uint8_t value[4];
      EncodeFixed32(value, static_cast<std::uint32_t>(id));
      cursor.SetField(1, image.data(), value, 4);
      const std::string name =
          "N" + std::to_string((id * 7919) % 400) + " W" + std::to_string(id % 13);
      cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(name.data()),
                      name.size());
      cursor.PostInsert(image.data(), false);
    }
    cursor.SetToBegin();
    std::uint8_t value[4];
    while (cursor.GetNextRecord(image.data()) == 0) {
      ASSERT_FALSE(cursor.GetField(1, image.data(), value));
      // The fixture's records have no words to remove: they stay.
      const std::uint32_t id = DecodeFixed32(value);
      if (id > kRecords && id % 7 == 0) cursor.DeleteCurrent(image.data(), false);
    }
  }
  std::vector<std::uint32_t> by_id = IdsInOrder(*db_, "");
  std::vector<std::uint32_t> by_name = IdsInOrder(*db_, "ByName");
  const std::size_t live =
      static_cast<std::size_t>(kRecords + kMore) -
      (static_cast<std::size_t>(kRecords + kMore) / 7 - static_cast<std::size_t>(kRecords) / 7);
  ASSERT_EQ(by_id.size(), live);
  ASSERT_EQ(by_name.size(), live);

  auto words = Entries(dir_ / "People.IDX", kSysTextSlot);
  ASSERT_EQ(words.size(), 2 * (live - kRecords));  // two words a posted record

  const TRun forced = Run(false, true);
  EXPECT_TRUE(forced.sound);
  EXPECT_EQ(IdsInOrder(*db_, ""), by_id);
  EXPECT_EQ(IdsInOrder(*db_, "ByName"), by_name);
  // The rebuilt text index holds the posted words and those of the fixture's records.
  auto rebuilt_words = Entries(dir_ / "People.IDX", kSysTextSlot);
  std::erase_if(rebuilt_words, [](const auto& entry) {
    return entry.second <= static_cast<std::uint32_t>(kRecords);
  });
  EXPECT_EQ(rebuilt_words, words);

  // Record 2501 takes the id of record 1501: the rebuild keeps the first and deletes it.
  const std::vector<char> data = Bytes(dir_ / "People.DAT");
  std::size_t id_offset = 0;
  {
    TDataCursor cursor(*db_);
    cursor.SetTableName("People");
    cursor.Open();
    id_offset = cursor.Descriptors()[0].FieldOffset;
  }
  const std::size_t from = RecordOffset(1501) + id_offset;
  PokeData(RecordOffset(2501) + id_offset,
           std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(from),
                                     data.begin() + static_cast<std::ptrdiff_t>(from + 5)));
  const TRun dropped = Run(false, true);
  EXPECT_FALSE(dropped.sound);
  EXPECT_NE(std::find(dropped.lines.begin(), dropped.lines.end(),
                      "Error rebuilding index keys for physical record # 2501, error fixed but "
                      "physical record deleted"),
            dropped.lines.end());
  for (std::vector<std::uint32_t>* ids : {&by_id, &by_name}) {
    ids->erase(std::find(ids->begin(), ids->end(), 2501u));
  }
  EXPECT_EQ(IdsInOrder(*db_, ""), by_id);
  EXPECT_EQ(IdsInOrder(*db_, "ByName"), by_name);
  std::erase_if(words, [](const auto& entry) { return entry.second == 2501u; });
  rebuilt_words = Entries(dir_ / "People.IDX", kSysTextSlot);
  std::erase_if(rebuilt_words, [](const auto& entry) {
    return entry.second <= static_cast<std::uint32_t>(kRecords);
  });
  EXPECT_EQ(rebuilt_words, words);
  EXPECT_EQ(CountByName(), static_cast<std::int32_t>(live - 1));
  const TRun verify = Run(true);
  EXPECT_TRUE(verify.sound);
  EXPECT_EQ(verify.lines, kSoundVerify);
}

TEST_F(DataCursorRepairTest, PreconditionsAreCheckedFirst) {
  TDataCursor open(*db_);
  open.SetTableName("People");
  open.SetExclusive(true);
  open.Open();
  EXPECT_EQ(ErrorOf([&] { open.Repair(TRepairOptions()); }), TABULA_TABLEOPEN);
  open.Close();
  TDataCursor shared(*db_);
  shared.SetTableName("People");
  EXPECT_EQ(ErrorOf([&] { shared.Repair(TRepairOptions()); }), TABULA_NEEDEXCLACCESS);
  TDataCursor read_only(*db_);
  read_only.SetTableName("People");
  read_only.SetExclusive(true);
  read_only.SetReadOnly(true);
  EXPECT_EQ(ErrorOf([&] { read_only.Repair(TRepairOptions()); }), TABULA_OSEACCES);
  TRepairOptions verify;
  verify.VerifyOnly = true;
  EXPECT_TRUE(read_only.Repair(verify));
  EXPECT_FALSE(read_only.Maintenance());
  // Not inside a transaction of the database.
  ASSERT_EQ(db_->StartTransaction(), 0);
  TDataCursor in_transaction(*db_);
  in_transaction.SetTableName("People");
  in_transaction.SetExclusive(true);
  EXPECT_EQ(ErrorOf([&] { in_transaction.Repair(verify); }), TABULA_NEEDEXCLACCESS);
  ASSERT_EQ(db_->Rollback(), 0);
  EXPECT_TRUE(in_transaction.Repair(verify));
}

// Each damage: what verify reports (files unchanged), what repair reports, and a sound verify
// afterwards with every remaining record reachable through the secondary index.
TEST_F(DataCursorRepairTest, AMissingIndexFileIsReportedByVerifyAndRecreatedByRepair) {
  fs::remove(dir_ / "People.IDX");
  const TRun verify = Run(true);
  EXPECT_FALSE(verify.sound);
  ASSERT_EQ(verify.lines.size(), 3u);
  EXPECT_EQ(verify.lines[1], "Index file for table People is missing");
  EXPECT_FALSE(fs::exists(dir_ / "People.IDX"));
  Run(false);
  EXPECT_TRUE(fs::exists(dir_ / "People.IDX"));
  // The secondary index definitions went with the file (kept by the restructure work); the
  // records and the system indexes are whole again.
  EXPECT_TRUE(Run(true).sound);
}

// A data file that is only a damaged header (found by the data file fuzzer): the open that fails
// on it must not divide by its record size of 0 while it closes again. Verify and repair answer
// with the engine's error or a report, nothing else.
TEST_F(DataCursorRepairTest, AHeaderWithoutRecordsOrRecordSizeEndsInAnAnswer) {
  const std::vector<std::uint8_t> header = {
      0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x71, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x09, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x90, 0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x97, 0x00,
      0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x44, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x8E, 0xAC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF,
      0x8F, 0x05, 0x00, 0x90, 0x61, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02,
      0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  std::ofstream(dir_ / "People.DAT", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(header.data()),
             static_cast<std::streamsize>(header.size()));
  for (const bool verify : {true, false}) {
    try {
      Run(verify);
    } catch (const ETabulaEngineError&) {
    }
  }
}

// An index rebuild cut off by a crash can leave a header whose pages never reached the file:
// the record pass cannot read them, and the repair rebuilds the indexes instead of leaving them.
TEST_F(DataCursorRepairTest, IndexPagesMissingFromTheFileAreRebuilt) {
  fs::resize_file(dir_ / "People.IDX", 4096);  // the header alone
  const TRun verify = Run(true);
  EXPECT_FALSE(verify.sound);
  EXPECT_NE(std::find(verify.lines.begin(), verify.lines.end(),
                      "Indexes do not match record data and are invalid"),
            verify.lines.end());
  EXPECT_FALSE(Run(false).sound);
  const TRun again = Run(true);
  EXPECT_TRUE(again.sound);
  EXPECT_EQ(again.lines, kSoundVerify);
  EXPECT_EQ(CountByName(), kRecords);
}

TEST_F(DataCursorRepairTest, DamageIsReportedFixedAndGone) {
  const auto u32 = [](std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    EncodeFixed32(bytes.data(), value);
    return bytes;
  };
  const std::string invalid = "Indexes do not match record data and are invalid";
  const std::string fixing = invalid + ", starting to fix indexes";
  const std::string fixed = "Invalid indexes fixed";
  const struct {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> verify_lines;  // between the first and the last line
    std::vector<std::string> repair_lines;
    std::int32_t records_after;
  } cases[] = {
      {"index record count one too high",
       [&] {
         std::fstream file(dir_ / "People.IDX", std::ios::in | std::ios::out | std::ios::binary);
         const std::vector<std::uint8_t> count = u32(kRecords + 1);
         file.seekp(3974);  // the index header's record count
         file.write(reinterpret_cast<const char*>(count.data()), 4);
       },
       {invalid},
       {fixing, fixed},
       kRecords},
      {"ByName's free chain running into its root page",
       [&] {
         std::fstream file(dir_ / "People.IDX", std::ios::in | std::ios::out | std::ios::binary);
         std::uint8_t root[4];
         file.seekg(14 + 120 * 1 + 86);  // slot 1's root page
         file.read(reinterpret_cast<char*>(root), 4);
         file.seekp(14 + 120 * 1 + 90);  // its free-chain head
         file.write(reinterpret_cast<const char*>(root), 4);
       },
       {invalid},
       {fixing, fixed},
       kRecords},
      {"LastRecordID 5 below identifiers up to 10",
       [&] { PokeData(17, u32(5)); },
       {"Invalid next available record ID (auto-increment)"},
       {"Invalid next available record ID (auto-increment), error fixed"},
       kRecords},
      {"record 3 without an identifier",
       [&] { PokeData(RecordOffset(3) + 5, u32(0)); },
       {"Logical record ID for physical record # 3 is invalid", invalid},
       {"Logical record ID for physical record # 3 is invalid, error fixed", fixing, fixed},
       kRecords},
      {"record 6 with status 7",
       [&] { PokeData(RecordOffset(6), {7}); },
       {"Invalid record status for physical record # 6", invalid},
       {"Invalid record status for physical record # 6, error fixed", fixing, fixed},
       kRecords - 1},
      {"record 7 with record 2's identifier",
       [&] { PokeData(RecordOffset(7) + 5, u32(2)); },
       {"Logical record ID for physical record # 7 is invalid", invalid},
       {"Logical record ID for physical record # 7 is invalid, error fixed", fixing, fixed},
       kRecords},
      // Identifiers beyond the dense range of the duplicate check.
      {"records 7 and 8 with identifier 100,000,000",
       [&] {
         PokeData(RecordOffset(7) + 5, u32(100000000));
         PokeData(RecordOffset(8) + 5, u32(100000000));
       },
       {"Logical record ID for physical record # 8 is invalid", invalid,
        "Invalid next available record ID (auto-increment)"},
       {"Logical record ID for physical record # 8 is invalid, error fixed", fixing, fixed,
        "Invalid next available record ID (auto-increment), error fixed"},
       kRecords},
      {"an incomplete record at the end of the file",
       [&] {
         std::ofstream file(dir_ / "People.DAT", std::ios::binary | std::ios::app);
         file.write("abc", 3);
       },
       {"Physical records not aligned on even record size boundaries"},
       {"Physical records not aligned on even record size boundaries, error fixed"},
       kRecords},
      // Verify cannot read records of a size the descriptors do not give: it reads none.
      {"record size 4",
       [&] {
         PokeData(21, {4, 0});
       },
       {"Invalid physical record length in table header"},
       {"Invalid physical record length in table header, error fixed"},
       kRecords},
      {"NextRecordNo 12 with 10 records",
       [&] { PokeData(13, u32(12)); },
       {"Physical record count not correct"},
       {"Physical record count not correct, error fixed"},
       kRecords},
      {"integer default 'abc', field number 7",
       [&] {
         PokeData(127 + 196, {3, 'a', 'b', 'c'});
         PokeData(127 + 768 + 0, {7, 0});
       },
       {"Invalid default value for field Id in table header",
        "Invalid field number for field Name in table header"},
       {"Invalid default value for field Id in table header, error fixed",
        "Invalid field number for field Name in table header, error fixed"},
       kRecords},
      {"second field named like the first",
       [&] {
         PokeData(127 + 768 + 2, {2, 'I', 'D'});
       },
       // Verify renames nothing, so each of the two meets the other; repair renames the
       // first ("_1Id"), after which the second is alone.
       {"Invalid field name (duplicate) for field Id in table header",
        "Invalid field name (duplicate) for field ID in table header"},
       {"Invalid field name (duplicate) for field Id in table header, error fixed"},
       kRecords},
      // Texts whose length byte exceeds their place: the open refuses them, repair cuts the
      // name and empties the value text.
      {"a name of 31 characters",
       [&] {
         const std::string name = "Id_is_a_name_thirty_one_chars_0";  // '0' also gives the
         std::vector<std::uint8_t> bytes{31};  // description after it a length of 48
         bytes.insert(bytes.end(), name.begin(), name.end());
         PokeData(127 + 2, bytes);
       },
       {"Invalid field name (too long) for field Id_is_a_name_thirty_one_chars_0 in table "
        "header"},
       {"Invalid field name (too long) for field Id_is_a_name_thirty_one_chars_0 in table "
        "header, error fixed"},
       kRecords},
      {"a default text of 51 characters",
       [&] {
         std::vector<std::uint8_t> bytes{51};
         bytes.insert(bytes.end(), 50, '1');
         PokeData(127 + 196, bytes);
       },
       {"Invalid default value for field Id in table header"},
       {"Invalid default value for field Id in table header, error fixed"},
       kRecords},
      {"record 4 with record 2's unique key",
       [&] { PokeData(RecordOffset(4) + 10, u32(2)); },
       {invalid},
       {fixing,
        "Error rebuilding index keys for physical record # 4, error fixed but physical record "
        "deleted",
        fixed},
       kRecords - 1},
  };
  // Each case runs with the keys checked as sums against a walk of each tree (the default) and
  // with every key looked up one by one: the two must agree.
  struct TRestoreFingerprints {
    ~TRestoreFingerprints() { TDataCursor::SetRepairKeyFingerprints(true); }
  } restore;
  for (const bool fingerprints : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fingerprints ? "" : " (keys looked up)"));
      TDataCursor::SetRepairKeyFingerprints(fingerprints);
      TearDown();
      SetUp();
      c.damage();
      const std::vector<char> data = Bytes(dir_ / "People.DAT");
      const std::vector<char> index = Bytes(dir_ / "People.IDX");
      if (std::string(c.name).rfind("a ", 0) == 0) {  // the damaged texts: the open refuses them
        TDataCursor cursor(*db_);
        cursor.SetTableName("People");
        EXPECT_EQ(ErrorOf([&] { cursor.Open(); }), TABULA_HEADERCORRUPT);
      }
      const auto framed = [](const std::string& mode, const std::vector<std::string>& lines) {
        std::vector<std::string> all{mode + " of table People started at"};
        all.insert(all.end(), lines.begin(), lines.end());
        all.push_back(mode + " of table People completed at");
        return all;
      };
      const TRun verify = Run(true);
      EXPECT_FALSE(verify.sound);
      EXPECT_EQ(verify.lines, framed("Verification", c.verify_lines));
      EXPECT_EQ(Bytes(dir_ / "People.DAT"), data);
      EXPECT_EQ(Bytes(dir_ / "People.IDX"), index);
      const TRun repair = Run(false);
      EXPECT_FALSE(repair.sound);
      EXPECT_EQ(repair.lines, framed("Repair", c.repair_lines));
      const TRun again = Run(true);
      EXPECT_TRUE(again.sound);
      EXPECT_EQ(again.lines, kSoundVerify);
      EXPECT_EQ(CountByName(), c.records_after);
    }
}

// The index header, rule by rule: each row writes bytes into the index header of a small table
// (a primary index on Id, "ByName" on Name and "ByTown" on Town and Name, both non-unique, and a
// memo that no index may hold). The ordinary open refuses the damage (or opens), verify reports
// it and changes no byte of the three files, repair fixes it and rebuilds the indexes, after
// which every record is read through each index and a second verify finds nothing.
TEST_F(DataCursorRepairTest, IndexHeaderDamageIsReportedFixedAndGone) {
  const auto create = [&](bool primary) {
    TTableDefinition definition;
    const auto field = [](const char* name, std::uint8_t type, std::uint16_t size) {
      TFieldDescriptor descriptor;
      descriptor.FieldName = name;
      descriptor.FieldType = type;
      descriptor.FieldSize = size;
      if (type == fldBlob) descriptor.FieldSubType = fldstMemo;
      return descriptor;
    };
    definition.Fields = {field("Id", fldInteger, 0), field("Name", fldString, 20),
                         field("Town", fldString, 12), field("Notes", fldBlob, 0)};
    const auto index = [](const char* name, std::vector<std::uint16_t> fields, bool unique) {
      TIndexDefinition definition;
      definition.Name = name;
      definition.FieldNumbers = fields;
      definition.FieldDescending.assign(fields.size(), false);
      definition.Unique = unique;
      return definition;
    };
    definition.Indexes = {
        index("", primary ? std::vector<std::uint16_t>{1} : std::vector<std::uint16_t>{}, true),
        index("ByName", {2}, false), index("ByTown", {3, 2}, false)};
    TDataCursor creator(*db_);
    creator.SetTableName("Crew");
    creator.CreateTable(definition);
    TDataCursor cursor(*db_);
    cursor.SetTableName("Crew");
    cursor.Open();
    const char* towns[] = {"Oslo", "Lima", "Kiev"};
    for (std::int32_t id = 1; id <= kRecords; ++id) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.InitRecord(image.data());
      std::uint8_t value[4];
      EncodeFixed32(value, static_cast<std::uint32_t>(id));
      cursor.SetField(1, image.data(), value, 4);
      const std::string name = "N" + std::to_string(100 - id);
      cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(name.data()),
                      name.size());
      const std::string town = towns[id % 3];
      cursor.SetField(3, image.data(), reinterpret_cast<const std::uint8_t*>(town.data()),
                      town.size());
      cursor.PostInsert(image.data(), false);
    }
  };
  // Bytes at `offset` of descriptor `slot` (or of the header, for slot -1).
  const auto poke = [&](int slot, std::size_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream file(dir_ / "Crew.IDX", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(slot < 0 ? offset : 14 + 120 * slot + offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  const auto u16 = [](std::uint16_t value) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(value),
                                     static_cast<std::uint8_t>(value >> 8)};
  };
  const auto u32 = [](std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    EncodeFixed32(bytes.data(), value);
    return bytes;
  };
  // Descriptor offsets: name 0, key length 31, field count 37, field numbers 54, root page 86,
  // free page 90, parameter chain 96; header offset 3978 is the no-primary-index flag.
  const std::string invalid = "Indexes do not match record data and are invalid";
  const std::string fixing = invalid + ", starting to fix indexes";
  const std::string fixed = "Invalid indexes fixed";
  const std::string flag = "Invalid internal primary index flag in header";
  const std::vector<std::string> both = {"ByName", "ByTown"};
  const struct {
    const char* name;
    bool primary;  // the table has a primary index
    std::function<void()> damage;
    std::uint16_t open_error;               // of the ordinary open, 0 when it opens
    std::vector<std::string> verify_lines;  // between the first and the last line
    std::vector<std::string> repair_lines;
    bool primary_after;
    std::vector<std::string> secondary_after;
  } cases[] = {
      {"a secondary name starting with a digit",
       true,
       [&] { poke(1, 1, {'1'}); },
       TABULA_HEADERCORRUPT,
       {"Invalid index name for index 1yName", invalid},
       {"Invalid index name for index 1yName, error fixed", fixing, fixed},
       true,
       {"_1yName", "ByTown"}},
      {"a secondary name whose length byte says 40",
       true,
       [&] {
         const std::string name = "ByName_and_a_name_of_30_chars_";
         std::vector<std::uint8_t> bytes{40};
         bytes.insert(bytes.end(), name.begin(), name.end());
         poke(1, 0, bytes);
       },
       TABULA_HEADERCORRUPT,
       {"Invalid index name for index ByName_and_a_name_of_30_chars_", invalid},
       {"Invalid index name for index ByName_and_a_name_of_30_chars_, error fixed", fixing, fixed},
       true,
       {"ByName_and_a_name_of_30_chars_", "ByTown"}},
      {"two names equal without regard to case",
       true,
       [&] {
         poke(2, 1, {'b', 'y', 'n', 'a', 'm', 'e'});
       },
       TABULA_HEADERCORRUPT,
       // Verify renames nothing, so each of the two meets the other; repair renames the first.
       {"Duplicate index name for index ByName", "Duplicate index name for index byname", invalid},
       {"Duplicate index name for index ByName, error fixed", fixing, fixed},
       true,
       {"_ByName", "byname"}},
      {"a field number naming no field",
       true,
       [&] { poke(2, 54, u16(9)); },
       TABULA_HEADERCORRUPT,
       {"Invalid field number 9 in index ByTown", "Invalid key size of 40 for index ByTown",
        "Invalid key field count of 2 for index ByTown", invalid},
       {"Invalid field number 9 in index ByTown, error fixed and field removed from index",
        "Invalid key size of 40 for index ByTown, error fixed",
        "Invalid key field count of 2 for index ByTown, error fixed", fixing, fixed},
       true,
       both},
      {"a 0 before a field number",
       true,
       [&] {
         poke(2, 56, {0, 0, 2, 0});
       },
       TABULA_HEADERCORRUPT,
       {"Invalid field number 0 in index ByTown", invalid},
       {"Invalid field number 0 in index ByTown, error fixed and field removed from index", fixing,
        fixed},
       true,
       both},
      {"the memo between the fields of an index",
       true,
       [&] {
         poke(2, 56, {4, 0, 2, 0});
       },
       TABULA_HEADERCORRUPT,
       {"Invalid field number 4 in index ByTown", invalid},
       {"Invalid field number 4 in index ByTown, error fixed and field removed from index", fixing,
        fixed},
       true,
       both},
      {"the integer Id in \"Sys Text\"",
       true,
       [&] { poke(32, 54, u16(1)); },
       TABULA_HEADERCORRUPT,
       {"Invalid field number 1 in index Sys Text", invalid},
       {"Invalid field number 1 in index Sys Text, error fixed and field removed from index",
        fixing, fixed},
       true,
       both},
      {"a key length that does not fit the fields",
       true,
       [&] { poke(1, 31, u16(30)); },
       TABULA_HEADERCORRUPT,
       {"Invalid key size of 30 for index ByName", invalid},
       {"Invalid key size of 30 for index ByName, error fixed", fixing, fixed},
       true,
       both},
      {"a field count that does not fit the list",
       true,
       [&] { poke(1, 37, {3}); },
       TABULA_HEADERCORRUPT,
       {"Invalid key field count of 3 for index ByName", invalid},
       {"Invalid key field count of 3 for index ByName, error fixed", fixing, fixed},
       true,
       both},
      {"a secondary index without fields",
       true,
       [&] {
         poke(2, 54, {0, 0, 0, 0});
       },
       TABULA_HEADERCORRUPT,
       {"Invalid key size of 0 for index ByTown", "Invalid key field count of 2 for index ByTown",
        invalid},
       {"Invalid key size of 0 for index ByTown, error fixed and index removed",
        "Invalid key field count of 2 for index ByTown, error fixed", fixing, fixed},
       true,
       {"ByName"}},
      {"a root page beyond the file",
       true,
       [&] { poke(1, 86, u32(999)); },
       TABULA_HEADERCORRUPT,
       {"Invalid root page pointer for index ByName", invalid},
       {"Invalid root page pointer for index ByName, error fixed", fixing, fixed},
       true,
       both},
      {"a free-chain head beyond the file",
       true,
       [&] { poke(2, 90, u32(999)); },
       TABULA_HEADERCORRUPT,
       {"Invalid free page pointer for index ByTown", invalid},
       {"Invalid free page pointer for index ByTown, error fixed", fixing, fixed},
       true,
       both},
      // Damage without a line of its own makes the indexes invalid: pages that cannot be read
      // as the descriptor says (an unknown compression, a scratch file's pages).
      {"an unknown compression",
       true,
       [&] { poke(1, 36, {9}); },
       TABULA_HEADERCORRUPT,
       {invalid},
       {fixing, fixed},
       true,
       both},
      {"a stored index marked temporary",
       true,
       [&] { poke(1, 101, {1}); },
       0,
       {invalid},
       {fixing, fixed},
       true,
       both},
      {"a primary index without fields",
       true,
       [&] { poke(0, 54, u16(0)); },
       TABULA_HEADERCORRUPT,
       {flag, invalid},
       {flag + ", error fixed", fixing, fixed},
       false,
       both},
      {"the no-primary-index flag beside a primary index",
       true,
       [&] { poke(-1, 3978, {1}); },
       0,
       {flag, invalid},
       {flag + ", error fixed", fixing, fixed},
       true,
       both},
      {"the no-primary-index flag cleared in a table without a primary index",
       false,
       [&] { poke(-1, 3978, {0}); },
       TABULA_HEADERCORRUPT,
       {flag, invalid},
       {flag + ", error fixed", fixing, fixed},
       false,
       both},
      {"a text-index parameter chain starting on an index page",
       true,
       [&] { poke(32, 96, u32(1)); },
       0,
       // Verify leaves the indexes alone: their keys need the parameters.
       {"Invalid or corrupt text indexing parameters in index"},
       {"Invalid or corrupt text indexing parameters in index, error fixed", fixing, fixed},
       true,
       both},
  };
  const auto framed = [](const std::string& mode, const std::vector<std::string>& lines) {
    std::vector<std::string> all{mode + " of table Crew started at"};
    all.insert(all.end(), lines.begin(), lines.end());
    all.push_back(mode + " of table Crew completed at");
    return all;
  };
  const auto files = [&] {
    std::vector<std::vector<char>> bytes;
    for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
      bytes.push_back(Bytes(dir_ / (std::string("Crew") + extension)));
    }
    return bytes;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    create(c.primary);
    c.damage();
    const auto before = files();
    EXPECT_EQ(ErrorOf([&] {
                TDataCursor cursor(*db_);
                cursor.SetTableName("Crew");
                cursor.Open();
              }),
              c.open_error);
    const TRun verify = Run(true, false, true, "Crew");
    EXPECT_FALSE(verify.sound);
    EXPECT_EQ(verify.lines, framed("Verification", c.verify_lines));
    EXPECT_EQ(files(), before);
    const TRun repair = Run(false, false, true, "Crew");
    EXPECT_FALSE(repair.sound);
    EXPECT_EQ(repair.lines, framed("Repair", c.repair_lines));

    TDataCursor cursor(*db_);
    cursor.SetTableName("Crew");
    cursor.Open();
    EXPECT_EQ(cursor.HasPrimaryIndex(), c.primary_after);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    const auto records = [&] {
      std::int32_t count = 0;
      cursor.SetToBegin();
      while (cursor.GetNextRecord(image.data()) == 0) ++count;
      return count;
    };
    EXPECT_EQ(records(), kRecords);
    std::vector<std::string> secondary;
    for (int slot = 1; slot <= cursor.SecondaryIndexCount(); ++slot) {
      secondary.push_back(cursor.IndexDescriptor(slot).Name);
      cursor.SetIndexName(secondary.back());
      EXPECT_EQ(records(), kRecords) << secondary.back();
    }
    EXPECT_EQ(secondary, c.secondary_after);
    cursor.Close();
    const TRun again = Run(true, false, true, "Crew");
    EXPECT_TRUE(again.sound);
    EXPECT_EQ(again.lines, framed("Verification", {}));
  }
}

// BLOB chains: a length that the chain does not hold, a link back into the chain, and a record
// whose first block belongs to another record's value.
TEST_F(DataCursorRepairTest, BlobChainsAreCheckedAndFixed) {
  TTableDefinition definition;
  TFieldDescriptor id;
  id.FieldName = "Id";
  id.FieldType = fldInteger;
  TFieldDescriptor notes;
  notes.FieldName = "Notes";
  notes.FieldType = fldBlob;
  notes.FieldSubType = fldstMemo;
  definition.Fields = {id, notes};
  TIndexDefinition primary;
  primary.FieldNumbers = {1};
  primary.FieldDescending = {false};
  primary.Unique = true;
  definition.Indexes = {primary};
  const std::string shorter(100, 'a');
  const std::string longer(1200, 'b');  // three blocks of 494 data bytes
  const auto make = [&] {
    TDataCursor creator(*db_);
    creator.SetTableName("Memo");
    if (fs::exists(dir_ / "Memo.DAT")) creator.DeleteTable();
    creator.CreateTable(definition);
    TDataCursor cursor(*db_);
    cursor.SetTableName("Memo");
    cursor.Open();
    for (const std::string* value : {&shorter, &longer}) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.InitRecord(image.data());
      std::uint8_t number[4];
      EncodeFixed32(number, value == &shorter ? 1 : 2);
      cursor.SetField(1, image.data(), number, 4);
      std::uint32_t size = 0;
      ASSERT_EQ(cursor.OpenBlob(2, image.data(), TDataCursor::bmWrite, true, &size), 0);
      ASSERT_EQ(cursor.PutBlob(2, image.data(), 0, static_cast<std::uint32_t>(value->size()),
                               reinterpret_cast<const std::uint8_t*>(value->data())),
                0);
      cursor.PostInsert(image.data(), false);
    }
  };
  const auto poke_blob = [&](std::size_t offset, std::uint32_t value) {
    std::fstream file(dir_ / "Memo.BLB", std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t bytes[4];
    EncodeFixed32(bytes, value);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes), 4);
  };
  const auto block = [](std::int32_t n) { return 512 + static_cast<std::size_t>(n - 1) * 512; };
  const struct {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> lines;
    std::string value_2;  // record 2's value after the repair
  } cases[] = {
      {"block 1 claims 1000 bytes",
       [&] { poke_blob(block(1) + 14, 1000); },
       {"BLOB size mismatch in BLOB file for physical record # 1"},
       longer},
      {"record 2's last block links to its first",
       [&] { poke_blob(block(4) + 4, 2); },
       {"Recursive intra-block pointer in BLOB file for physical record # 2"},
       longer},
      // The header: BLOB file offsets 9 (free-chain head) and 13 (next block number).
      {"ten bytes after the last block",
       [&] {
         std::ofstream file(dir_ / "Memo.BLB", std::ios::binary | std::ios::app);
         file.write("0123456789", 10);
       },
       {"BLOB blocks not aligned on even block size boundaries"},
       longer},
      {"next block number 9 with 4 blocks",
       [&] { poke_blob(13, 9); },
       {"Physical BLOB block count not correct"},
       longer},
      {"free-chain head 77",
       [&] { poke_blob(9, 77); },
       {"Invalid free BLOB block pointer in header"},
       longer},
      {"a free chain that starts at record 2's first block",
       [&] { poke_blob(9, 2); },
       {"Invalid free BLOB block chain"},
       longer},
      {"record 2's second block links past the file",
       [&] { poke_blob(block(3) + 4, 99); },
       // The chain is cut there, and its length follows what is left.
       {"Invalid intra-block pointer in BLOB file for physical record # 2",
        "BLOB size mismatch in BLOB file for physical record # 2"},
       longer.substr(0, 2 * 494)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    c.damage();
    const auto run = [&](bool verify) {
      TDataCursor cursor(*db_);
      cursor.SetTableName("Memo");
      cursor.SetExclusive(true);
      std::vector<std::string> lines;
      cursor.OnRepairLog = [&](TDataCursor&, const std::string& line) { lines.push_back(line); };
      TRepairOptions options;
      options.VerifyOnly = verify;
      const bool sound = cursor.Repair(options);
      return std::make_pair(sound, std::vector<std::string>(lines.begin() + 1, lines.end() - 1));
    };
    const std::vector<char> blob = Bytes(dir_ / "Memo.BLB");
    auto [verified, verify_lines] = run(true);
    EXPECT_FALSE(verified);
    EXPECT_EQ(verify_lines, c.lines);
    EXPECT_EQ(Bytes(dir_ / "Memo.BLB"), blob);
    auto [repaired, repair_lines] = run(false);
    EXPECT_FALSE(repaired);
    std::vector<std::string> fixed_lines;
    for (const std::string& line : c.lines) fixed_lines.push_back(line + ", error fixed");
    EXPECT_EQ(repair_lines, fixed_lines);
    auto [again, again_lines] = run(true);
    EXPECT_TRUE(again);
    EXPECT_TRUE(again_lines.empty());
    TDataCursor reader(*db_);
    reader.SetTableName("Memo");
    reader.Open();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(reader.RecordSize()));
    reader.SetToBegin();
    ASSERT_EQ(reader.GetNextRecord(image.data()), 0);
    EXPECT_EQ(reader.BlobValue(2, image.data()).size(), shorter.size());
    ASSERT_EQ(reader.GetNextRecord(image.data()), 0);
    const std::vector<std::uint8_t> value = reader.BlobValue(2, image.data());
    EXPECT_EQ(std::string(value.begin(), value.end()), c.value_2);
  }
}

}  // namespace
}  // namespace tabula
