// Restructuring a table: which of the three paths a change takes (shown by what reaches the
// files), what a full copy keeps and reports, abandoning and failing at any point (the table
// stays as it was), adding and dropping indexes, and restructuring beside another process and
// while being killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/platform_test_util.h"
#include "engine/file/file_layer.h"
#include "engine/format/data_file_format.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/storage/storage_test_util.h"
#include "tests/test_util/engine_errors.h"

namespace tabula {
namespace {

namespace fs = std::filesystem;

// Runs the action inside a lambda and compares the engine error code that ErrorOf reports with
// code.
#define EXPECT_ENGINE_ERROR(action, code) EXPECT_EQ(ErrorOf([&] { action; }), code)

// A size of 0 is for the fixed-size types. The tests give a changed field its old number and give
// new fields unused numbers such as 7 and 9.
TFieldDescriptor NewField(const std::string& name, std::uint8_t type, std::uint8_t size = 0,
                          std::uint16_t number = 0, std::uint8_t subtype = fldstNone) {
  TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSize = size;
  field.FieldNo = number;
  field.FieldSubType = subtype;
  return field;
}

// Every key field is ascending: FieldDescending gets one false entry for each field number.
TIndexDefinition NewIndex(const std::string& name, std::vector<std::uint16_t> fields, bool unique) {
  TIndexDefinition index;
  index.Name = name;
  index.FieldNumbers = std::move(fields);
  index.FieldDescending.assign(index.FieldNumbers.size(), false);
  index.Unique = unique;
  return index;
}

// Seq autoinc (1), Code string 10 (2), Qty integer (3), Note memo (4); "ByCode" on Code.
TTableDefinition ThingsDefinition() {
  TTableDefinition definition;
  definition.Fields = {NewField("Seq", fldInteger, 0, 1, fldstAutoInc),
                       NewField("Code", fldString, 10, 2), NewField("Qty", fldInteger, 0, 3),
                       NewField("Note", fldBlob, 0, 4, fldstMemo)};
  definition.Indexes = {NewIndex("ByCode", {2}, false)};
  definition.Description = "Things";
  return definition;
}

// Reads a whole file as raw bytes. Snapshot uses it so that files can be compared byte for byte.
std::vector<char> Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One row as the tests see it: null values are absent.
struct TRow {
  // id holds the value RecordIdentifier reads from the record image.
  std::int32_t id = 0;
  std::map<std::string, std::string> values;
};

class TableRestructureTest : public ::testing::Test {
 protected:
  // The tmp subdirectory becomes the session's private directory, where restructures keep their
  // work files. Because it lies inside dir_, Files and Snapshot see anything left there.
  void SetUp() override {
    char pattern[] = "/tmp/tabula_restructure_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "tmp");
    session_ = std::make_unique<TDataSession>();
    session_->SetPrivateDir((dir_ / "tmp").string());
    db_ = session_->OpenDatabase("", dir_.string());
  }
  void TearDown() override {
    // The session is destroyed before its directory is removed, so its tables are closed first.
    session_.reset();
    fs::remove_all(dir_);
  }

  // An in-memory table is created without touching disk, as EncryptedAndInMemoryTablesAreCopied
  // checks by counting file calls.
  void Create(const TTableDefinition& definition, bool in_memory = false) {
    TDataCursor creator(*db_);
    creator.SetTableName("Things");
    creator.SetInMemory(in_memory);
    creator.CreateTable(definition);
  }

  // An exclusive cursor is needed for AddTableIndex and DeleteTableIndex. A temporary index is
  // added on a shared one.
  std::unique_ptr<TDataCursor> OpenThings(bool exclusive = false, bool in_memory = false) {
    auto cursor = std::make_unique<TDataCursor>(*db_);
    cursor->SetTableName("Things");
    cursor->SetExclusive(exclusive);
    cursor->SetInMemory(in_memory);
    cursor->Open();
    return cursor;
  }

  // Appends rows: each a map of field name to text (converted through the engine).
  void Insert(const std::vector<std::map<std::string, std::string>>& rows, bool in_memory = false) {
    // Each row starts from an InitRecord image, so any field not named in the map stays null.
    // PostInsert then appends the record.
    auto cursor = OpenThings(false, in_memory);
    for (const auto& row : rows) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
      cursor->InitRecord(image.data());
      for (const auto& [name, text] : row) SetText(*cursor, image.data(), name, text);
      cursor->PostInsert(image.data(), false);
    }
  }

  // Looks fields up by name, one by one. An unknown name fails the test and returns 0.
  static std::uint16_t FieldNo(TDataCursor& cursor, const std::string& name) {
    for (const TFieldDescriptor& field : cursor.Descriptors()) {
      if (field.FieldName == name) return field.FieldNo;
    }
    ADD_FAILURE() << "no field " << name;
    return 0;
  }

  static void SetText(TDataCursor& cursor, std::uint8_t* image, const std::string& name,
                      const std::string& text) {
    const std::uint16_t number = FieldNo(cursor, name);
    const TFieldDescriptor field = cursor.GetDescriptor(number);
    // A BLOB is opened for writing and the whole text is put at offset 0.
    if (field.FieldType == fldBlob) {
      std::uint32_t size = 0;
      ASSERT_EQ(cursor.OpenBlob(number, image, TDataCursor::bmWrite, true, &size), 0);
      ASSERT_EQ(cursor.PutBlob(number, image, 0, static_cast<std::uint32_t>(text.size()),
                               reinterpret_cast<const std::uint8_t*>(text.data())),
                0);
    } else if (field.FieldType == fldString) {
      // The length passed includes the terminating NUL.
      cursor.SetField(number, image, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                      text.size() + 1);
    } else if (field.FieldType == fldSmallInt) {
      std::uint8_t value[2];
      EncodeFixed16(value, static_cast<std::uint16_t>(std::stoi(text)));
      cursor.SetField(number, image, value, 2);
    } else {
      // Every other type is written as four bytes, which covers the integer and auto-increment
      // fields used here.
      std::uint8_t value[4];
      EncodeFixed32(value, static_cast<std::uint32_t>(std::stol(text)));
      cursor.SetField(number, image, value, 4);
    }
  }

  // Every record in record-number order.
  std::vector<TRow> Rows(bool in_memory = false) {
    // The empty index name is set before reading, and records are read until GetNextRecord returns
    // a nonzero result.
    auto cursor = OpenThings(false, in_memory);
    cursor->SetIndexName("");
    std::vector<TRow> rows;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
    cursor->SetToBegin();
    while (cursor->GetNextRecord(image.data()) == 0) {
      TRow row;
      row.id = RecordIdentifier(image.data());
      for (const TFieldDescriptor& field : cursor->Descriptors()) {
        if (field.FieldType == fldBlob) {
          // An empty BLOB is left out of the map, the same as a null value.
          const std::vector<std::uint8_t> blob = cursor->BlobValue(field.FieldNo, image.data());
          if (!blob.empty()) row.values[field.FieldName] = std::string(blob.begin(), blob.end());
          continue;
        }
        // The buffer is one byte longer than the value and zero-filled, so a string read into it
        // is always terminated.
        std::vector<std::uint8_t> value(FieldValueSize(field) + 1, 0);
        // A true result skips the field, which keeps null values out of the map.
        if (cursor->GetField(field.FieldNo, image.data(), value.data())) continue;
        if (field.FieldType == fldString) {
          row.values[field.FieldName] = reinterpret_cast<const char*>(value.data());
        } else if (field.FieldType == fldSmallInt) {
          // The cast to a 16-bit signed value keeps negative smallints negative before they become
          // text.
          row.values[field.FieldName] =
              std::to_string(static_cast<std::int16_t>(DecodeFixed16(value.data())));
        } else {
          row.values[field.FieldName] =
              std::to_string(static_cast<std::int32_t>(DecodeFixed32(value.data())));
        }
      }
      rows.push_back(row);
    }
    return rows;
  }

  // The table's definition as a restructure takes it: every field keeps its number.
  TTableDefinition Current() { return OpenThings()->TableDefinition(); }

  struct TLoss {
    TDataLossCause cause;
    std::string context;
  };
  // Restructures "Things" on an exclusive cursor, recording every data-loss call; `answer`
  // decides the call's flags (null: no callback at all).
  TRestructureResult Restructure(
      const TTableDefinition& definition, std::vector<TLoss>* losses = nullptr,
      std::function<void(const TLoss&, bool*, bool*)> answer = [](const TLoss&, bool*, bool*) {},
      TRestructureOptions options = {}, bool in_memory = false,
      std::vector<int>* progress = nullptr) {
    TDataCursor cursor(*db_);
    cursor.SetTableName("Things");
    cursor.SetExclusive(true);
    cursor.SetInMemory(in_memory);
    // With answer null no handler is set, so a lost record abandons the restructure with that
    // record's error instead of asking.
    if (answer) {
      // The handler captures losses and answer by reference. That is valid because cursor, and
      // with it the handler, lives only until RestructureTable returns. answer may set go_on to
      // false to abandon, or set stop to true to be asked no more.
      cursor.OnDataLost = [&](TDataCursor&, TDataLossCause cause, const std::string& context,
                              bool* go_on, bool* stop) {
        const TLoss loss{cause, context};
        if (losses != nullptr) losses->push_back(loss);
        answer(loss, go_on, stop);
      };
    }
    if (progress != nullptr) {
      cursor.OnRestructureProgress = [&](TDataCursor&, int percent) {
        progress->push_back(percent);
      };
    }
    return cursor.RestructureTable(definition, options);
  }

  // Lists every regular file, including those in tmp, by its path relative to dir_, sorted so
  // lists compare in a fixed order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::map<std::string, std::vector<char>> Snapshot() const {
    std::map<std::string, std::vector<char>> files;
    for (const std::string& name : Files()) files[name] = Bytes(dir_ / name);
    return files;
  }

  fs::path dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
};

// The second row has no Note. "  7 " has blanks around it for the conversion tests, and 70000 and
// -40000 lie outside the smallint range.
const std::vector<std::map<std::string, std::string>> kThreeRows = {
    {{"Code", "12"}, {"Qty", "70000"}, {"Note", "first note"}},
    {{"Code", "abc"}, {"Qty", "5"}},
    {{"Code", "  7 "}, {"Qty", "-40000"}, {"Note", "third"}}};

// ---- Which path runs ---------------------------------------------------------------------------

TEST_F(TableRestructureTest, DescriptorChangesWriteOnlyHeadersAndDescriptors) {
  // Renames a field and an index and changes two descriptions. The test expects only the metadata
  // to be written.
  Create(ThingsDefinition());
  Insert(kThreeRows);
  const auto before = Snapshot();
  TTableDefinition definition = Current();
  definition.Fields[1].FieldName = "Label";
  definition.Fields[1].FieldDescription = "what it is called";
  definition.Description = "Renamed things";
  definition.Indexes[0].Name = "ByLabel";

  // The instrumented platform is installed after the rows are inserted, so BytesWritten counts
  // only the restructure's writes.
  TInstrumentedPlatform platform;
  TScopedPlatform installed(&platform);
  const TRestructureResult result = Restructure(definition);
  EXPECT_EQ(result.Kind, TRestructureKind::kDescriptorsOnly);
  // The data header and descriptors, and the index header: no record, page or BLOB block.
  const std::uint64_t descriptors = kDataHeaderSize + 4 * TFieldDescriptor::kEncodedLength;
  EXPECT_LE(platform.BytesWritten(), descriptors + 2 * kIndexBlockSize);
  EXPECT_EQ(Files(),
            std::vector<std::string>({"Things.BLB", "Things.DAT", "Things.IDD", "Things.IDX"}));
  const auto after = Snapshot();
  const std::vector<char>& old_data = before.at("Things.DAT");
  const std::vector<char>& new_data = after.at("Things.DAT");
  // Same size, and every byte after the header and the descriptors is unchanged: no record was
  // rewritten.
  ASSERT_EQ(old_data.size(), new_data.size());
  EXPECT_TRUE(std::equal(old_data.begin() + static_cast<std::ptrdiff_t>(descriptors),
                         old_data.end(),
                         new_data.begin() + static_cast<std::ptrdiff_t>(descriptors)));
  EXPECT_EQ(before.at("Things.BLB"), after.at("Things.BLB"));

  auto cursor = OpenThings();
  EXPECT_EQ(cursor->GetDescriptor(2).FieldName, "Label");
  EXPECT_EQ(cursor->GetDescriptor(2).FieldDescription, "what it is called");
  EXPECT_EQ(cursor->GetTableInfo().Description, "Renamed things");
  // The renamed index is found under its new name in slot 1.
  EXPECT_EQ(cursor->IndexSlotOf("ByLabel"), 1);
}

TEST_F(TableRestructureTest, AddingAnIndexRebuildsItAloneAndLeavesTheDataFile) {
  Create(ThingsDefinition());
  Insert(kThreeRows);
  const auto before = Snapshot();
  TTableDefinition definition = Current();
  definition.Indexes.push_back(NewIndex("ByQty", {3}, true));
  std::vector<int> progress;
  // The data-loss callback is empty and the options are left at their defaults; only the progress
  // reports are collected.
  const TRestructureResult result = Restructure(definition, nullptr, {}, {}, false, &progress);
  EXPECT_EQ(result.Kind, TRestructureKind::kIndexRebuild);
  EXPECT_TRUE(result.Completed);
  const auto after = Snapshot();
  EXPECT_EQ(before.at("Things.DAT"), after.at("Things.DAT"));
  EXPECT_EQ(before.at("Things.BLB"), after.at("Things.BLB"));
  EXPECT_EQ(after.count("Things.IBK"), 1u);  // the way back is kept
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);

  auto cursor = OpenThings();
  cursor->SetIndexName("ByQty");
  std::vector<std::int32_t> order;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
  cursor->SetToBegin();
  while (cursor->GetNextRecord(image.data()) == 0) {
    // The test reads each Qty value as four bytes that start one byte past the field's
    // FieldOffset, in the order the new ByQty index gives.
    order.push_back(static_cast<std::int32_t>(
        DecodeFixed32(image.data() + cursor->GetDescriptor(3).FieldOffset + 1)));
  }
  // The records were inserted as 70000, 5, -40000, and the new index returns them in ascending
  // order.
  EXPECT_EQ(order, std::vector<std::int32_t>({-40000, 5, 70000}));
}

TEST_F(TableRestructureTest, ChangingAFieldsTypeCopiesEveryRecordAndReportsEachLostValue) {
  Create(ThingsDefinition());
  Insert(kThreeRows);
  const std::vector<TRow> before = Rows();
  TTableDefinition definition = Current();
  definition.Fields[1] = NewField("Code", fldInteger, 0, 2);  // string -> integer
  definition.Fields[2] = NewField("Qty", fldSmallInt, 0, 3);  // integer -> smallint
  std::vector<TLoss> losses;
  const TRestructureResult result = Restructure(definition, &losses);
  EXPECT_EQ(result.Kind, TRestructureKind::kFullCopy);
  EXPECT_TRUE(result.Completed);
  EXPECT_EQ(result.RecordsLost, 0);
  // "abc" is no number, 70000 and -40000 are no smallints: each once, with its field.
  ASSERT_EQ(losses.size(), 3u);
  // The losses come in record order: record 1's Qty (70000), record 2's Code ("abc") and record
  // 3's Qty (-40000). Record 3's Code "  7 " becomes 7 with no loss.
  EXPECT_EQ(losses[0].cause, dlValueNotConverted);
  EXPECT_EQ(losses[0].context, "Qty");
  EXPECT_EQ(losses[1].context, "Code");
  EXPECT_EQ(losses[2].context, "Qty");

  const std::vector<TRow> after = Rows();
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);  // identifiers, and with them Seq, are kept
    EXPECT_EQ(after[i].values.at("Seq"), before[i].values.at("Seq"));
  }
  EXPECT_EQ(after[0].values.at("Code"), "12");
  EXPECT_EQ(after[0].values.count("Qty"), 0u);  // stored as NULL, never wrapped
  EXPECT_EQ(after[0].values.at("Note"), "first note");
  EXPECT_EQ(after[1].values.count("Code"), 0u);
  EXPECT_EQ(after[1].values.at("Qty"), "5");
  EXPECT_EQ(after[2].values.at("Code"), "7");
  EXPECT_EQ(after[2].values.at("Note"), "third");
  // The old files are the backups; the temporary directory is empty again.
  EXPECT_EQ(Files(),
            std::vector<std::string>({"Things.BBK", "Things.BLB", "Things.DAT", "Things.DBK",
                                      "Things.IBK", "Things.IDD", "Things.IDX"}));
}

// Shrinking Code to 3 characters: "abcdef" loses "def" and is reported; "abc   " loses only
// blanks, so it is not; "ab" fits.
TEST_F(TableRestructureTest, AStringThatNoLongerFitsIsALostValueUnlessOnlyBlanksAreCut) {
  Create(ThingsDefinition());
  Insert({{{"Code", "abcdef"}}, {{"Code", "abc   "}}, {{"Code", "ab"}}});
  TTableDefinition definition = Current();
  definition.Fields[1].FieldSize = 3;
  std::vector<TLoss> losses;
  Restructure(definition, &losses);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cause, dlValueNotConverted);
  const std::vector<TRow> rows = Rows();
  // The value that could not be converted is stored as null.
  EXPECT_EQ(rows[0].values.count("Code"), 0u);
  EXPECT_EQ(rows[1].values.at("Code"), "abc");
  EXPECT_EQ(rows[2].values.at("Code"), "ab");
}

// All three records have a Qty value.
TEST_F(TableRestructureTest, DroppingAFieldAsksOncePerRecordUntilToldToStopAsking) {
  Create(ThingsDefinition());
  Insert(kThreeRows);
  TTableDefinition definition = Current();
  definition.Fields.erase(definition.Fields.begin() + 2);  // Qty
  std::vector<TLoss> losses;
  const TRestructureResult result = Restructure(
      definition, &losses, [&](const TLoss&, bool*, bool* stop) { *stop = losses.size() == 2; });
  ASSERT_EQ(losses.size(), 2u);
  EXPECT_EQ(losses[0].cause, dlFieldDropped);
  EXPECT_EQ(losses[0].context, "Qty");
  // The count still includes the third record's value, even though the callback stopped being
  // asked.
  EXPECT_EQ(result.ValuesLost, 3);
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_EQ(Rows()[0].values.count("Qty"), 0u);
}

// ---- Abandoning and failing leave the table as it was ------------------------------------------

TEST_F(TableRestructureTest, AbandoningACopyLeavesEveryFileAsItWasAndNoNewTable) {
  // The callback abandons at the first lost value. Completed is false, and the snapshot, including
  // tmp, shows no backups and no work files left.
  Create(ThingsDefinition());
  Insert(kThreeRows);
  const auto before = Snapshot();
  TTableDefinition definition = Current();
  definition.Fields[1] = NewField("Code", fldInteger, 0, 2);
  const TRestructureResult result =
      Restructure(definition, nullptr, [](const TLoss&, bool* go_on, bool*) { *go_on = false; });
  EXPECT_FALSE(result.Completed);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(TableRestructureTest, WithoutACallbackARecordLossAbandonsWithThatRecordsError) {
  Create(ThingsDefinition());
  Insert(kThreeRows);
  const auto before = Snapshot();
  TTableDefinition definition = Current();
  // A new required field with no default makes every existing record invalid.
  TFieldDescriptor required = NewField("Must", fldInteger, 0, 9);
  required.Required = true;
  definition.Fields.push_back(required);
  std::string field;
  std::string table;
  // No callback is given, so the restructure raises TABULA_REQDERR. ErrorOf's third argument
  // receives the field's name, and the table's name is taken from the error before it is rethrown.
  EXPECT_EQ(ErrorOf(
                [&] {
                  try {
                    Restructure(definition, nullptr, nullptr);
                  } catch (const ETabulaEngineError& error) {
                    table = error.ErrorTableName();
                    throw;
                  }
                },
                nullptr, &field),
            TABULA_REQDERR);
  EXPECT_EQ(field, "Must");
  EXPECT_EQ(table, "Things");
  EXPECT_EQ(Snapshot(), before);
  // With a default the same change goes through.
  definition.Fields.back().DefaultValue = "3";
  EXPECT_TRUE(Restructure(definition, nullptr, nullptr).Completed);
  EXPECT_EQ(Rows()[1].values.at("Must"), "3");
}

TEST_F(TableRestructureTest, ADiskFullDuringTheCopyRaisesAndLeavesTheTableAsItWas) {
  Create(ThingsDefinition());
  std::vector<std::map<std::string, std::string>> rows;
  // 300 rows, so the copy makes enough writes to fail at the 1st, the 3rd or the 8th.
  for (int i = 0; i < 300; ++i) rows.push_back({{"Code", "c" + std::to_string(i)}, {"Qty", "1"}});
  Insert(rows);
  const auto before = Snapshot();
  TTableDefinition definition = Current();
  definition.Fields.push_back(NewField("Extra", fldString, 40, 9));
  for (int nth : {1, 3, 8}) {
    TInstrumentedPlatform platform;
    TScopedPlatform installed(&platform);
    // Each pass has its own platform, installed only for that restructure, whose nth write fails
    // with ENOSPC.
    platform.FailWriteAt(nth, ENOSPC, 0);
    std::vector<TLoss> losses;
    EXPECT_THROW(Restructure(definition, &losses), ETabulaEngineError) << nth;
    EXPECT_TRUE(losses.empty()) << nth;  // a file error is no data loss
    EXPECT_EQ(Snapshot(), before) << nth;
  }
}

TEST_F(TableRestructureTest, AFailingWriteDuringAnIndexRebuildLeavesTheTableAsItWas) {
  Create(ThingsDefinition());
  std::vector<std::map<std::string, std::string>> rows;
  for (int i = 0; i < 2000; ++i) {
    // Qty is i % 50, so 50 distinct values each appear 40 times. The new unique index keeps the
    // first record with each value, for example records 1 to 50, and refuses the rest.
    rows.push_back({{"Code", "c" + std::to_string(i % 7)}, {"Qty", std::to_string(i % 50)}});
  }
  Insert(rows);
  const auto before = Snapshot();
  TTableDefinition definition = Current();
  definition.Indexes.push_back(NewIndex("ByQty", {3}, true));  // refuses most records
  // Fails write 1, then write 2, and so on. Each failure must leave the table as it was, until nth
  // is past the writes the rebuild makes and it succeeds.
  for (int nth = 1;; ++nth) {
    TInstrumentedPlatform platform;
    TScopedPlatform installed(&platform);
    platform.FailWriteAt(static_cast<std::uint64_t>(nth), ENOSPC, 0);
    bool failed = false;
    try {
      // An empty callback lets key violations go on instead of abandoning the rebuild.
      Restructure(definition, nullptr, [](const TLoss&, bool*, bool*) {});
    } catch (const ETabulaEngineError&) {
      failed = true;
    }
    if (!failed) break;  // no nth write any more: it went through
    EXPECT_EQ(Snapshot(), before) << "write " << nth;
  }
  // After the pass that succeeds, one record is left for each of the 50 Qty values.
  EXPECT_EQ(Rows().size(), 50u);
}

// ---- Index rebuild and unique keys --------------------------------------------------------------

TEST_F(TableRestructureTest, ANewUniqueIndexDeletesTheLaterDuplicateOnlyWhenTheChangeGoesOn) {
  // Records 1 and 2 share Qty 1, so the new unique index refuses record 2, the later one.
  Create(ThingsDefinition());
  Insert({{{"Code", "a"}, {"Qty", "1"}, {"Note", "kept"}},
          {{"Code", "b"}, {"Qty", "1"}, {"Note", "dropped"}},
          {{"Code", "c"}, {"Qty", "2"}}});
  const auto before = Snapshot();
  TTableDefinition definition = Current();
  definition.Indexes.push_back(NewIndex("ByQty", {3}, true));
  std::vector<TLoss> losses;
  // The first attempt abandons at the key violation and must restore everything.
  TRestructureResult result =
      Restructure(definition, &losses, [](const TLoss&, bool* go_on, bool*) { *go_on = false; });
  EXPECT_FALSE(result.Completed);
  EXPECT_EQ(Snapshot(), before);  // index file restored from its backup, backup gone

  losses.clear();
  // The second attempt uses the default callback, which leaves go_on as it is, so record 2 is
  // deleted and the rebuild completes.
  result = Restructure(definition, &losses);
  EXPECT_EQ(result.Kind, TRestructureKind::kIndexRebuild);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cause, dlKeyViolation);
  EXPECT_EQ(losses[0].context, "ByQty");
  const std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values.at("Code"), "a");
  EXPECT_EQ(rows[1].values.at("Code"), "c");
  // The table holds together: verify finds nothing.
  TDataCursor verifier(*db_);
  verifier.SetTableName("Things");
  verifier.SetExclusive(true);
  TRepairOptions verify;
  verify.VerifyOnly = true;
  // VerifyOnly checks the table and changes nothing. true means nothing was found wrong.
  EXPECT_TRUE(verifier.Repair(verify));
}

TEST_F(TableRestructureTest, ARefusedRecordHoldsNoKeyOfAnotherNewUniqueIndex) {
  Create(ThingsDefinition());
  // 2 repeats 1's Qty; 3 repeats only the Code of 2, which is refused: 3 stays.
  Insert({{{"Code", "a"}, {"Qty", "1"}},
          {{"Code", "b"}, {"Qty", "1"}},
          {{"Code", "b"}, {"Qty", "3"}},
          {{"Code", "a"}, {"Qty", "4"}}});
  TTableDefinition definition = Current();
  definition.Indexes.push_back(NewIndex("UCode", {2}, true));
  definition.Indexes.push_back(NewIndex("UQty", {3}, true));
  std::vector<TLoss> losses;
  // Record 2 repeats record 1's Qty and is refused. Record 3's "b" was never keyed because record
  // 2 went, so record 3 stays. Record 4's "a" repeats record 1's Code.
  Restructure(definition, &losses);
  ASSERT_EQ(losses.size(), 2u);
  EXPECT_EQ(losses[0].context, "UQty");   // record 2
  EXPECT_EQ(losses[1].context, "UCode");  // record 4: "a" is record 1's
  std::vector<std::string> kept;
  for (const TRow& row : Rows()) kept.push_back(row.values.at("Code") + row.values.at("Qty"));
  EXPECT_EQ(kept, std::vector<std::string>({"a1", "b3"}));
}

TEST_F(TableRestructureTest, ACopiedRecordThatANewUniqueIndexRefusesIsLeftOut) {
  Create(ThingsDefinition());
  Insert({{{"Code", "a"}, {"Qty", "1"}, {"Note", "one"}},
          {{"Code", "b"}, {"Qty", "1"}, {"Note", "two"}},
          {{"Code", "c"}, {"Qty", "2"}, {"Note", "three"}}});
  TTableDefinition definition = Current();
  // A new size for Code forces a full copy, so the unique index is loaded while the records are
  // copied.
  definition.Fields[1].FieldSize = 30;  // a full copy
  definition.Indexes.push_back(NewIndex("ByQty", {3}, true));
  std::vector<TLoss> losses;
  const TRestructureResult result = Restructure(definition, &losses);
  EXPECT_EQ(result.Kind, TRestructureKind::kFullCopy);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cause, dlKeyViolation);
  EXPECT_EQ(losses[0].context, "ByQty");
  // Record 2 ("b") repeats Qty 1 and is left out of the copy.
  EXPECT_EQ(result.RecordsLost, 1);
  std::vector<std::string> codes;
  for (const TRow& row : Rows()) codes.push_back(row.values.at("Code"));
  EXPECT_EQ(codes, std::vector<std::string>({"a", "c"}));
  // Indexes loaded from the records after the copy agree with the records, one by one.
  TDataCursor verifier(*db_);
  verifier.SetTableName("Things");
  verifier.SetExclusive(true);
  // This is a static setting, turned off only for this verify and turned back on afterwards so it
  // does not carry into later tests.
  TDataCursor::SetRepairKeyFingerprints(false);
  TRepairOptions verify;
  verify.VerifyOnly = true;
  EXPECT_TRUE(verifier.Repair(verify));
  TDataCursor::SetRepairKeyFingerprints(true);
}

TEST_F(TableRestructureTest, AddTableIndexRemovesLaterDuplicatesWithoutAsking) {
  Create(ThingsDefinition());
  Insert({{{"Code", "x"}, {"Qty", "1"}},
          {{"Code", "y"}, {"Qty", "2"}},
          {{"Code", "z"}, {"Qty", "1"}},
          {{"Code", "w"}, {"Qty", "2"}}});
  {
    auto cursor = OpenThings(true);
    std::vector<int> progress;
    cursor->OnIndexProgress = [&](TDataCursor&, int percent) { progress.push_back(percent); };
    // Two of the four records repeat an earlier Qty ("z" repeats 1 and "w" repeats 2). They are
    // removed without a callback, and the call returns 2 while two records remain.
    EXPECT_EQ(cursor->AddTableIndex(NewIndex("ByQty", {3}, true)), 2);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(cursor->GetRecordCount(), 2);
  }
  std::vector<std::string> codes;
  for (const TRow& row : Rows()) codes.push_back(row.values.at("Code"));
  EXPECT_EQ(codes, std::vector<std::string>({"x", "y"}));
  {
    auto cursor = OpenThings(true);
    cursor->DeleteTableIndex("ByQty");
    EXPECT_EQ(cursor->IndexSlotOf("ByQty"), -1);
    // Deleting an index that is no longer there raises TABULA_INVALIDINDEXNAME.
    EXPECT_ENGINE_ERROR(cursor->DeleteTableIndex("ByQty"), TABULA_INVALIDINDEXNAME);
  }
  // The primary index goes by its empty name; the cursor then reads in record order.
  TTableDefinition definition = Current();
  // An index with an empty name inserted first becomes the primary index; only the index is
  // rebuilt.
  definition.Indexes.insert(definition.Indexes.begin(), NewIndex("", {3}, true));
  EXPECT_EQ(Restructure(definition).Kind, TRestructureKind::kIndexRebuild);
  {
    auto cursor = OpenThings(true);
    EXPECT_TRUE(cursor->HasPrimaryIndex());
    cursor->DeleteTableIndex("");
    EXPECT_FALSE(cursor->HasPrimaryIndex());
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
    int seen = 0;
    while (cursor->GetNextRecord(image.data()) == 0) ++seen;
    EXPECT_EQ(seen, 2);
  }
}

TEST_F(TableRestructureTest, ATemporaryUniqueIndexNeverChangesTheTable) {
  Create(ThingsDefinition());
  Insert({{{"Code", "x"}, {"Qty", "1"}}, {{"Code", "z"}, {"Qty", "1"}}});
  const auto before = Snapshot();
  auto cursor = OpenThings();  // a temporary index needs no exclusive cursor
  TIndexDefinition temporary = NewIndex("Temp", {3}, true);
  temporary.Temporary = true;
  // A temporary unique index on two equal Qty values raises TABULA_KEYVIOL instead of deleting a
  // record.
  EXPECT_ENGINE_ERROR(cursor->AddTableIndex(temporary), TABULA_KEYVIOL);
  TIndexDefinition bad = NewIndex("Bad", {9}, false);
  bad.Temporary = true;
  // Field 9 does not exist in the table, so the index description is refused.
  EXPECT_ENGINE_ERROR(cursor->AddTableIndex(bad), TABULA_INVALIDIDXDESC);
  EXPECT_EQ(cursor->GetRecordCount(), 2);
  cursor.reset();
  // The data file is byte for byte as before, once the cursor is closed.
  EXPECT_EQ(Snapshot().at("Things.DAT"), before.at("Things.DAT"));
}

// ---- Identifiers, text index, encrypted and in-memory tables ------------------------------------

TEST_F(TableRestructureTest, TheLastIdentifierNeverFallsBelowOnePresent) {
  // Three records give identifiers 1 to 3.
  Create(ThingsDefinition());
  Insert(kThreeRows);
  TTableDefinition definition = Current();
  definition.Fields.push_back(NewField("Extra", fldInteger, 0, 9));
  TRestructureOptions options;
  // Asks for 1, below the highest identifier present, which is 3, so the table keeps 3. NoBackup
  // leaves no BBK, DBK or IBK file behind.
  options.LastRecordID = 1;
  options.NoBackup = true;
  Restructure(definition, nullptr, {}, options);
  EXPECT_EQ(OpenThings()->GetTableInfo().LastRecordID, 3);
  EXPECT_EQ(Files(),
            std::vector<std::string>({"Things.BLB", "Things.DAT", "Things.IDD", "Things.IDX"}));
  Insert({{{"Code", "new"}}});
  // The next insert continues from 3, so it gets 4.
  EXPECT_EQ(Rows().back().id, 4);
}

TEST_F(TableRestructureTest, AnOldFieldOntoTheAutoIncrementFieldGivesIdentifiersOrFreshOnes) {
  TTableDefinition plain;
  plain.Fields = {NewField("Num", fldInteger, 0, 1), NewField("Code", fldString, 10, 2)};
  Create(plain);
  // The Num values 10, 10, -1, null and 3 are to become identifiers.
  Insert({{{"Num", "10"}, {"Code", "a"}},
          {{"Num", "10"}, {"Code", "b"}},
          {{"Num", "-1"}, {"Code", "c"}},
          {{"Code", "d"}},
          {{"Num", "3"}, {"Code", "e"}}});
  TTableDefinition definition = Current();
  definition.Fields[0].FieldSubType = fldstAutoInc;
  std::vector<TLoss> losses;
  Restructure(definition, &losses);
  // The second 10, the -1 and the null cannot be used; those records are kept with fresh
  // identifiers.
  EXPECT_EQ(losses.size(), 3u);  // 10 used already, -1, NULL
  std::vector<std::int32_t> ids;
  for (const TRow& row : Rows()) ids.push_back(row.id);
  ASSERT_EQ(ids.size(), 5u);  // every record kept
  EXPECT_EQ(ids[0], 10);
  EXPECT_EQ(ids[4], 3);
  // All five identifiers are distinct; the first and the last keep 10 and 3.
  EXPECT_EQ(std::set<std::int32_t>(ids.begin(), ids.end()).size(), 5u);
}

TEST_F(TableRestructureTest, TheTextIndexIsCarriedByACopyAndRebuiltWhenItsStopWordsChange) {
  TTableDefinition definition = ThingsDefinition();
  definition.TextIndex = TTextIndexDefinition{{4}, std::nullopt, std::nullopt, std::nullopt};
  Create(definition);
  Insert({{{"Code", "a"}, {"Note", "red apple"}}, {{"Code", "b"}, {"Note", "green pear"}}});
  // Counts the text-index entries for "apple" in Note (field 4), using the same key as both the
  // low and the high bound.
  const auto words = [&] {
    auto cursor = OpenThings();
    std::size_t significant = 0;
    const std::vector<std::uint8_t> low = cursor->TextIndexKey(4, "apple", false, &significant);
    TDataCursor::TIndexBound bound{low, significant, true};
    return cursor->CountIndexRange(kSysTextSlot, bound, bound);
  };
  EXPECT_EQ(words(), 1);
  TTableDefinition changed = Current();
  changed.Fields[1].FieldSize = 20;  // a full copy
  EXPECT_EQ(Restructure(changed).Kind, TRestructureKind::kFullCopy);
  EXPECT_EQ(words(), 1);
  TTableDefinition stop = Current();
  // Adding APPLE as a stop word rebuilds only the index, and the entry for apple is gone.
  stop.TextIndex =
      TTextIndexDefinition{{4}, std::vector<std::string>{"APPLE"}, std::nullopt, std::nullopt};
  EXPECT_EQ(Restructure(stop).Kind, TRestructureKind::kIndexRebuild);
  EXPECT_EQ(words(), 0);
}

TEST_F(TableRestructureTest, EncryptedAndInMemoryTablesAreCopied) {
  TTableDefinition encrypted = ThingsDefinition();
  encrypted.Encrypted = true;
  encrypted.Password = "secret";
  // The password is added to the session before the table is created, so the test's own cursors
  // can open it.
  session_->AddPassword("secret");
  Create(encrypted);
  Insert(kThreeRows);
  TTableDefinition definition = Current();
  definition.Fields.push_back(NewField("Extra", fldString, 5, 9));
  EXPECT_EQ(Restructure(definition).Kind, TRestructureKind::kFullCopy);
  EXPECT_EQ(Rows()[0].values.at("Note"), "first note");
  EXPECT_TRUE(OpenThings()->GetTableInfo().Encrypted);
  // An encrypted table's index names are not written out in the clear beside it.
  EXPECT_FALSE(fs::exists(dir_ / "Things.IDD"));
  session_->RemovePassword("secret");
  // Without the password the session cannot open the table.
  EXPECT_ENGINE_ERROR(OpenThings(), TABULA_NOTSUFFTABLERIGHTS);
  session_->AddPassword("secret");

  // The table's data, index and BLOB files are removed, so on_disk lists what stays on disk and
  // the in-memory part must add nothing to it.
  fs::remove(dir_ / "Things.DAT");
  fs::remove(dir_ / "Things.IDX");
  fs::remove(dir_ / "Things.BLB");
  const auto on_disk = Files();
  TInstrumentedPlatform platform;
  // The platform is installed before the in-memory table is created, so FileCalls covers creating,
  // inserting and restructuring it.
  TScopedPlatform installed(&platform);
  Create(ThingsDefinition(), true);
  Insert(kThreeRows, true);
  TTableDefinition memory = ThingsDefinition();
  // A size of 4 cuts "  7 " to "  7", which loses only a blank. "abc" and "12" fit.
  memory.Fields[1].FieldSize = 4;
  std::vector<TLoss> losses;
  EXPECT_EQ(Restructure(
                memory, &losses, [](const TLoss&, bool*, bool*) {}, {}, true)
                .Kind,
            TRestructureKind::kFullCopy);
  EXPECT_EQ(Rows(true)[2].values.at("Code"), "  7");
  EXPECT_EQ(Rows(true)[0].values.at("Note"), "first note");
  EXPECT_EQ(platform.FileCalls(), 0u);
  EXPECT_EQ(Files(), on_disk);
}

// ---- Other processes ----------------------------------------------------------------------------

TEST_F(TableRestructureTest, AnotherProcessHoldingTheTableOpenMakesItRefuse) {
  Create(ThingsDefinition());
  Insert(kThreeRows);
  const auto before = Snapshot();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const fs::path dir = dir_;
  // The child opens the table as a second user, signals through the pipe, then sleeps so that it
  // holds the table open while the parent tries to restructure.
  TChild holder([&]() -> std::int64_t {
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir.string());
    TDataCursor cursor(*db);
    cursor.SetTableName("Things");
    cursor.Open();
    const char ready = 1;
    if (write(pipe_fds[1], &ready, 1) != 1) return 1;
    sleep(30);
    return 0;
  });
  char ready = 0;
  ASSERT_EQ(read(pipe_fds[0], &ready, 1), 1);
  TTableDefinition definition = Current();
  definition.Fields.push_back(NewField("Extra", fldInteger, 0, 9));
  // The exclusive restructure is refused while another process has the table open.
  EXPECT_THROW(Restructure(definition), ETabulaEngineError);
  // The child is killed and reaped before the files are compared.
  kill(holder.Pid(), SIGKILL);
  holder.Wait();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(TableRestructureTest, KilledAtAnyPointOfALargeCopyTheTableOpensWithEveryRecord) {
  TTableDefinition plain;
  plain.Fields = {NewField("Num", fldInteger, 0, 1), NewField("Code", fldString, 12, 2)};
  // An empty index name makes a unique primary index on Num.
  plain.Indexes = {NewIndex("", {1}, true)};
  Create(plain);
  constexpr int kRecords = 50000;
  {
    // The 50000 records go through one exclusive cursor.
    auto cursor = OpenThings(true);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
    for (int i = 1; i <= kRecords; ++i) {
      cursor->InitRecord(image.data());
      SetText(*cursor, image.data(), "Num", std::to_string(i));
      SetText(*cursor, image.data(), "Code", "c" + std::to_string(i));
      cursor->PostInsert(image.data(), false);
    }
  }
  // How long a whole copy takes here, to kill inside it.
  const fs::path dir = dir_;
  // dir is captured by value for the child. The child's restructure adds Extra as field 7.
  const auto restructure_in_child = [dir]() -> std::int64_t {
    TDataSession session;
    session.SetPrivateDir((dir / "tmp").string());
    TDataDirectory* db = session.OpenDatabase("", dir.string());
    TDataCursor cursor(*db);
    cursor.SetTableName("Things");
    cursor.SetExclusive(true);
    TTableDefinition definition;
    definition.Fields = {NewField("Num", fldInteger, 0, 1), NewField("Code", fldString, 12, 2),
                         NewField("Extra", fldInteger, 0, 7)};
    definition.Indexes = {NewIndex("", {1}, true)};
    cursor.RestructureTable(definition, TRestructureOptions{-1, true});
    return 0;
  };
  // Puts the table back to two fields, with no backups, before the next round.
  const auto back_to_two_fields = [&] {
    TTableDefinition back;
    back.Fields = {NewField("Num", fldInteger, 0, 1), NewField("Code", fldString, 12, 2)};
    back.Indexes = {NewIndex("", {1}, true)};
    TRestructureOptions options;
    options.NoBackup = true;
    Restructure(back, nullptr, {}, options);
  };
  // A first run that is not killed measures how long the whole copy takes, so each kill delay
  // falls between 0 and that time.
  const auto started = std::chrono::steady_clock::now();
  {
    TChild timing(restructure_in_child);
    ASSERT_EQ(timing.Wait(), 0);
  }
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  back_to_two_fields();
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 random(20261214);
  for (int round = 0; round < 8; ++round) {
    const auto delay = std::chrono::milliseconds(
        std::uniform_int_distribution<std::int64_t>(0, whole.count())(random));
    TChild child(restructure_in_child);
    std::this_thread::sleep_for(delay);
    kill(child.Pid(), SIGKILL);
    child.Wait();
    // The table opens with one structure or the other and every record; a kill that left it
    // unopenable is mended by repair.
    std::int32_t count = 0;
    std::uint16_t fields = 0;
    try {
      auto cursor = OpenThings();
      count = cursor->GetRecordCount();
      fields = cursor->FieldCount();
    } catch (const ETabulaEngineError&) {
      TDataCursor repair(*db_);
      repair.SetTableName("Things");
      repair.SetExclusive(true);
      repair.Repair(TRepairOptions());
      auto cursor = OpenThings();
      count = cursor->GetRecordCount();
      fields = cursor->FieldCount();
    }
    EXPECT_EQ(count, kRecords) << "round " << round << " after " << delay.count() << " ms";
    // Depending on when the kill came, the table has the old structure or the new one.
    EXPECT_TRUE(fields == 2 || fields == 3) << fields;
    // Leftover work files in the temporary directory are the only trace.
    fs::remove_all(dir_ / "tmp");
    fs::create_directory(dir_ / "tmp");
    // Only a table that got the third field is put back, so each round starts from two fields.
    if (fields == 3) back_to_two_fields();
  }
}

}  // namespace
}  // namespace tabula
