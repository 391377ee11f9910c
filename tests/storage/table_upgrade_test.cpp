// Upgrade of tables written by older engine versions: fixtures written byte by byte from the old
// layouts (tests/format/old_table_writer.h), the new files compared with images written by
// hand from the current layouts, the log, the refusals, and failures at every write and rename.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
#include "engine/base/platform_test_util.h"
#include "engine/file/file_layer.h"
#include "engine/format/data_file_format.h"
#include "engine/format/field_types.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/format/old_table_writer.h"
#include "tests/storage/storage_test_util.h"

namespace tabula {
namespace {

namespace fs = std::filesystem;

// Reads the whole file into memory. A file that does not exist gives an empty vector, because the
// stream never opens and the iterators meet at once; TableFiles relies on this when a table has no
// .BLB file.
std::vector<std::uint8_t> Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The record comes back zero-filled, with the id written into both 4-byte slots after byte 0. That
// makes the first nine bytes the record header. Field offsets below 9 are refused as "inside the
// record header" in the damaged-file test.
std::vector<std::uint8_t> OldRecord(std::size_t size, std::int32_t id) {
  std::vector<std::uint8_t> r(size, 0);
  EncodeFixed32(&r[1], static_cast<std::uint32_t>(id));  // active: its own number
  EncodeFixed32(&r[5], static_cast<std::uint32_t>(id));
  return r;
}

// Each Put helper writes a 1 into the flag byte at `at` and the value right after it. Text is
// copied without a terminator: it ends at the zeros left by OldRecord, so the caller must keep it
// shorter than the field. For example, "Ann" at 12 sets byte 12 to 1 and fills bytes 13..15.
void PutText(std::vector<std::uint8_t>& r, std::size_t at, const std::string& text) {
  r[at] = 1;
  std::memcpy(&r[at + 1], text.data(), text.size());
}
void Put32(std::vector<std::uint8_t>& r, std::size_t at, std::int32_t value) {
  r[at] = 1;
  EncodeFixed32(&r[at + 1], static_cast<std::uint32_t>(value));
}
void Put64(std::vector<std::uint8_t>& r, std::size_t at, std::int64_t value) {
  r[at] = 1;
  EncodeFixed64(&r[at + 1], static_cast<std::uint64_t>(value));
}

// Version 2: an auto-increment ID, a string at an offset after a gap, BCD, a memo, a date and a
// time with default texts; an ID primary index and a case-insensitive name index.
TOldTableContents Version2Staff() {
  // Each field entry gives name, type, subtype, size, scale, offset, then optional min, max and
  // default texts. The last field ends exactly at the record size: Start at 43 takes a flag and 4
  // bytes, so 43 + 5 = 48.
  TOldTableContents contents;
  contents.version = 2;
  contents.record_size = 48;
  contents.fields = {
      {"ID", fldInteger, fldstAutoInc, 0, 0, 0},
      {"Name", fldString, 0, 10, 0, 12},  // bytes 9..11 are a gap
      {"Salary", fldBCD, 0, 0, 2, 24, "0", "1000000", "1500.50"},
      {"Notes", fldBlob, fldstMemo, 0, 0, 33},
      {"Hired", fldDate, 0, 0, 0, 38, "", "", "DATE"},
      {"Start", fldTime, 0, 0, 0, 43, "", "", "14:05:00"},
  };
  const struct {
    const char* name;
    std::int64_t salary;
    std::int32_t blob_position;
  } rows[] = {{"Ann", 1232, 512}, {"Bob", 52, 1024}, {"Cy", -1230, 0}};
  // The id is pre-incremented, so the records are numbered 1, 2 and 3.
  std::int32_t id = 0;
  for (const auto& row : rows) {
    std::vector<std::uint8_t> r = OldRecord(contents.record_size, ++id);
    PutText(r, 12, row.name);
    Put64(r, 24, row.salary);
    // Cy's position of 0 leaves its Notes flag at 0, so that record has no memo.
    if (row.blob_position != 0) Put32(r, 33, row.blob_position);
    // Only Ann gets a date and a time; the other two records keep those fields null.
    if (id == 1) {
      Put32(r, 38, EncodeDate(2001, 2, 3));
      Put32(r, 43, 9 * 3600000);
    }
    contents.records.push_back(r);
  }
  // The unnamed index is the primary index on field 1; ByName orders the records by field 2.
  contents.indexes = {{"", 5, true, false, {1}}, {"ByName", 16, false, true, {2}}};
  contents.blob_file = true;
  // The two blocks, five and six bytes long, are the memos of Ann and Bob. Positions 512 and 1024
  // in their records become blocks 1 and 2 in the upgraded file.
  contents.blob_blocks = {OldBlobBlock(0, 0, 0, 5, "hello"), OldBlobBlock(0, 0, 0, 6, "world!")};
  return contents;
}

// One upgrade's output as seen through the cursor callbacks, cleaned so that tests can compare it
// exactly.
struct TUpgradeRun {
  std::vector<std::string> lines;  // timestamps cut from the first and last line
  // The progress step names, in order, with consecutive repeats of the same step collapsed into
  // one entry.
  std::vector<std::string> steps;
};

class TableUpgradeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory from mkdtemp. Its "tmp" subdirectory is the session's private
  // directory, so tests can check that an upgrade leaves no temporary files behind.
  void SetUp() override {
    char pattern[] = "/tmp/tabula_upgrade_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "tmp");
    session_ = std::make_unique<TDataSession>();
    session_->SetPrivateDir((dir_ / "tmp").string());
    db_ = session_->OpenDatabase("", dir_.string());
  }
  void TearDown() override {
    // The session goes first so that its open handles are released before the directory is
    // deleted.
    session_.reset();
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name = "Staff") const { return (dir_ / name).string(); }

  // Runs an exclusive upgrade and collects the log lines and the progress steps. The progress
  // callback appends a step only when it differs from the last one, so repeated reports of one
  // step count once. Errors propagate to the caller, which wraps the call in ErrorOf where a
  // failure is expected.
  TUpgradeRun Upgrade(const std::string& name = "Staff") {
    TDataCursor cursor(*db_);
    cursor.SetTableName(name);
    cursor.SetExclusive(true);
    TUpgradeRun run;
    cursor.OnUpgradeLog = [&](TDataCursor&, const std::string& line) { run.lines.push_back(line); };
    cursor.OnUpgradeProgress = [&](TDataCursor&, const std::string& step, int) {
      if (run.steps.empty() || run.steps.back() != step) run.steps.push_back(step);
    };
    cursor.Upgrade();
    // A line that ends in " at " followed by exactly 19 characters has those 19 characters cut off
    // and keeps " at". For example, "Repair of table Staff completed at " plus a 19-character
    // stamp becomes "Repair of table Staff completed at". Lines without such a tail stay as they
    // are.
    for (std::string& line : run.lines) {
      const std::size_t at = line.rfind(" at ");
      if (at != std::string::npos && line.size() - at == 4u + 19u) line.erase(at + 3);
    }
    return run;
  }

  // Runs a verify-only repair and returns Repair's result. Tests treat true as a table that
  // verifies sound.
  bool Verify(const std::string& name = "Staff") {
    TDataCursor cursor(*db_);
    cursor.SetTableName(name);
    cursor.SetExclusive(true);
    TRepairOptions options;
    options.VerifyOnly = true;
    return cursor.Repair(options);
  }

  // The names read through an index, in its order.
  std::vector<std::string> NamesBy(const std::string& index, std::uint16_t field,
                                   const std::string& name = "Staff") {
    // The cursor opens without exclusive access. GetNextRecord returns 0 as long as it yields a
    // record. GetField's result is ignored here, and the value is read as a zero-terminated
    // string.
    TDataCursor cursor(*db_);
    cursor.SetTableName(name);
    cursor.Open();
    cursor.SetIndexName(index);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(cursor.RecordSize()));
    std::vector<std::string> names;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0) {
      std::vector<std::uint8_t> value(FieldValueSize(cursor.GetDescriptor(field)));
      cursor.GetField(field, buffer.data(), value.data());
      names.emplace_back(reinterpret_cast<const char*>(value.data()));
    }
    return names;
  }

  // The values of `field` read through an index, in its order, as text ("null" for none).
  std::vector<std::string> TextsBy(const std::string& index, std::uint16_t field) {
    TDataCursor cursor(*db_);
    cursor.SetTableName("Staff");
    cursor.Open();
    cursor.SetIndexName(index);
    // The descriptor is taken once because every record is formatted by the same field type.
    const TFieldDescriptor descriptor = cursor.GetDescriptor(field);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(cursor.RecordSize()));
    std::vector<std::uint8_t> value(FieldValueSize(descriptor));
    std::vector<std::string> texts;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0) {
      // A nonzero result from GetField means the field is null in this record.
      if (cursor.GetField(field, buffer.data(), value.data())) {
        texts.emplace_back("null");
        continue;
      }
      char text[32] = "";
      int year = 0, month = 0, day = 0;
      std::int32_t day_number = 0, ms = 0;
      switch (descriptor.FieldType) {
        case fldString:
          texts.emplace_back(reinterpret_cast<const char*>(value.data()));
          // Strings and booleans are stored directly, so they skip the shared snprintf path below.
          continue;
        case fldBoolean:
          texts.emplace_back(DecodeFixed16(value.data()) != 0 ? "true" : "false");
          continue;
        case fldDate:
          DecodeDate(static_cast<std::int32_t>(DecodeFixed32(value.data())), &year, &month, &day);
          std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
          break;
        case fldTimeStamp:
          DecodeTimeStamp(DecodeDouble(value.data()), &day_number, &ms);
          DecodeDate(day_number, &year, &month, &day);
          // A day number and the milliseconds since midnight are split into hours, minutes and
          // seconds. For example, 34200000 ms gives 34200000/3600000 = 9, 34200000/60000 % 60 = 30
          // and 0, so "09:30:00".
          std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                        ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
          break;
        // Every other type is read as a signed 32-bit integer.
        default:  // the integers
          std::snprintf(text, sizeof text, "%d",
                        static_cast<std::int32_t>(DecodeFixed32(value.data())));
      }
      texts.emplace_back(text);
    }
    return texts;
  }

  // The non-empty values of the Staff table's BLOB field 4, in record order.
  std::vector<std::string> BlobValues() {
    // Record order is used here because no index is set.
    TDataCursor cursor(*db_);
    cursor.SetTableName("Staff");
    cursor.Open();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(cursor.RecordSize()));
    std::vector<std::string> values;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0) {
      std::uint32_t size = 0;
      // A record whose BLOB will not open is skipped, so records without a memo add nothing.
      if (cursor.OpenBlob(4, buffer.data(), TDataCursor::bmRead, false, &size) != 0) continue;
      std::string value(size, '\0');
      std::uint32_t read = 0;
      cursor.GetBlob(4, buffer.data(), 0, size, reinterpret_cast<std::uint8_t*>(value.data()),
                     &read);
      // Each opened BLOB is freed before moving to the next record.
      cursor.FreeBlob(4, buffer.data());
      // Empty values are dropped as well, so only the memos that were actually written appear.
      if (!value.empty()) values.push_back(value);
    }
    return values;
  }

  // Upgrades the Version2Staff table `contents` and compares the new files with their images.
  void ExpectUpgradedStaff(const TOldTableContents& contents);

  // The order is data, index and BLOB file. Tests compare the whole triple before and after an
  // operation to prove that nothing was written.
  std::vector<std::vector<std::uint8_t>> TableFiles(const std::string& name = "Staff") {
    return {Bytes(Path(name) + ".DAT"), Bytes(Path(name) + ".IDX"), Bytes(Path(name) + ".BLB")};
  }

  fs::path dir_;
  // The session is created in SetUp and reset first in TearDown. db_ is the directory the session
  // opened on dir_.
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
};

// The expected new descriptor, written from the 768-byte layout.
std::vector<std::uint8_t> NewDescriptor(std::uint16_t no, const std::string& name,
                                        std::uint8_t type, std::uint8_t subtype, std::uint8_t size,
                                        std::uint8_t scale, std::uint8_t physical,
                                        std::uint16_t offset, const std::string& min = "",
                                        const std::string& max = "", const std::string& def = "") {
  // Name, type bytes, offset and the three value texts go at fixed positions; everything else
  // stays zero. The scale is written both at 87 and at 89. The min, max and default texts start 51
  // bytes apart (94, 145, 196), each encoded with a width of 50.
  std::vector<std::uint8_t> d(768, 0);
  EncodeFixed16(&d[0], no);
  EncodeShortString(&d[2], name, 30);
  d[84] = type;
  d[85] = subtype;
  d[86] = size;
  d[87] = scale;
  d[88] = physical;
  d[89] = scale;
  EncodeFixed16(&d[90], offset);
  EncodeShortString(&d[94], min, 50);
  EncodeShortString(&d[145], max, 50);
  EncodeShortString(&d[196], def, 50);
  return d;
}

// Versions 0 to 2 share their layouts: each becomes the same new table.
TEST_F(TableUpgradeTest, Versions0To2BecomeTheCurrentFormatByteForByte) {
  // The version is a byte, so SCOPED_TRACE is given an int to print the number rather than a
  // character.
  for (const std::uint8_t version : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(version));
    // Files from the previous iteration, backups included, are removed. Otherwise WriteOldTable
    // would meet an upgraded table, and the backup comparison would see stale files.
    for (const char* extension : {".DAT", ".IDX", ".BLB", ".DUP", ".IUP", ".BUP"}) {
      fs::remove(Path() + extension);
    }
    TOldTableContents contents = Version2Staff();
    contents.version = version;
    ExpectUpgradedStaff(contents);
  }
}

// An encrypted old table: every item is read unscrambled and written scrambled again.
TEST_F(TableUpgradeTest, AnEncryptedVersion1TableKeepsItsValues) {
  // The password is set on the old table when it is written, and only added to the session
  // afterwards, just before the upgrade.
  TOldTableContents contents = Version2Staff();
  contents.version = 1;
  contents.password = "pw";
  WriteOldTable(Path(), contents);
  session_->AddPassword("pw");
  Upgrade();
  EXPECT_EQ(NamesBy("ByName", 2), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  EXPECT_EQ(BlobValues(), (std::vector<std::string>{"hello", "world!"}));
  EXPECT_TRUE(Verify());
  // Nothing readable is left in the new files.
  const std::vector<std::uint8_t> data = Bytes(Path() + ".DAT");
  // The search excludes the literal's terminating zero. The field name "Salary" is stored in the
  // data file's descriptors, so finding it in plain text would mean the file was written
  // unscrambled.
  EXPECT_EQ(std::search(data.begin(), data.end(), std::begin("Salary"), std::end("Salary") - 1),
            data.end());
}

void TableUpgradeTest::ExpectUpgradedStaff(const TOldTableContents& contents) {
  // The old files are captured before the upgrade so the backups can be compared with them byte
  // for byte.
  WriteOldTable(Path(), contents);
  const std::vector<std::vector<std::uint8_t>> old = TableFiles();

  const TUpgradeRun run = Upgrade();
  const std::vector<std::string> expected_start = {
      "Upgrade of table Staff to version 3.00 started at",
      "Field definitions of Staff upgraded to latest table version 3.00",
      "3 records of Staff upgraded to latest table version 3.00",
      "Index definitions of Staff upgraded to latest table version 3.00",
      "BLOB header of Staff upgraded to latest table version 3.00",
      "2 BLOB blocks of Staff upgraded to latest table version 3.00",
      "Repair of table Staff started at",
  };
  // This guarantees at least two lines beyond the expected start, so the two tail lines can be
  // indexed safely.
  ASSERT_GE(run.lines.size(), expected_start.size() + 2);
  EXPECT_EQ(std::vector<std::string>(run.lines.begin(), run.lines.begin() + expected_start.size()),
            expected_start);
  EXPECT_EQ(run.lines[run.lines.size() - 2], "Repair of table Staff completed at");
  EXPECT_EQ(run.lines.back(), "Upgrade of table Staff to version 3.00 completed at");
  // The exact count means nothing was logged between the repair's start and completion lines.
  EXPECT_EQ(run.lines.size(), expected_start.size() + 2) << "the forced repair found something";
  // Steps are checked for presence only, not for their order or their number of reports.
  for (const char* step : {"Upgrading field definitions for Staff", "Upgrading records for Staff",
                           "Upgrading BLOB blocks for Staff", "Rebuilding indexes"}) {
    EXPECT_NE(std::find(run.steps.begin(), run.steps.end(), step), run.steps.end()) << step;
  }

  // The old files are kept under the backup extensions, unchanged.
  EXPECT_EQ(Bytes(Path() + ".DUP"), old[0]);
  EXPECT_EQ(Bytes(Path() + ".IUP"), old[1]);
  EXPECT_EQ(Bytes(Path() + ".BUP"), old[2]);
  // Nothing is left in the temporary directory.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // The new data file: header fields, descriptors and records against the current layout.
  const std::vector<std::uint8_t> data = Bytes(Path() + ".DAT");
  // For the sum: a 9-byte header, Name as flag plus 11, Salary as flag plus 34, Notes as flag plus
  // 8, and the date and time as flag plus 4 each. The offsets follow the same chain: 9, 21, 56, 65
  // and 70.
  constexpr std::size_t kNewRecordSize = 75;  // 9 + 12 + 35 + 9 + 5 + 5
  // 127 header bytes + 6 × 768 descriptor bytes + 3 × 75 record bytes = 4960 bytes.
  ASSERT_EQ(data.size(), 127 + 6 * 768 + 3 * kNewRecordSize);
  EXPECT_EQ(data[8], 5);                    // FormatVersion
  // The next record number is one past the three records written.
  EXPECT_EQ(DecodeFixed32(&data[13]), 4u);  // NextRecordNo
  EXPECT_EQ(DecodeFixed32(&data[17]), 3u);  // LastRecordID
  EXPECT_EQ(DecodeFixed16(&data[21]), kNewRecordSize);
  EXPECT_EQ(DecodeFixed16(&data[23]), 6);
  EXPECT_EQ(DecodeFixed16(&data[25]), 1);
  EXPECT_EQ(DecodeFixed32(&data[112]), 3u);      // LastBlobID: 1 BLOB field × 3 records
  EXPECT_EQ(DecodeFixed64(&data[116]), 32400u);  // EngineVersion
  std::vector<std::uint8_t> descriptors;
  // Each entry gives the expected physical size and new offset. ID sits at offset 5, inside the
  // record header. The default texts come out rewritten: "1500.50" becomes "1500.5", "DATE"
  // becomes "CURRENT_DATE", and "14:05:00" becomes "14:05".
  for (const auto& d :
       {NewDescriptor(1, "ID", fldInteger, fldstAutoInc, 0, 0, 4, 5),
        NewDescriptor(2, "Name", fldString, 0, 10, 0, 11, 9),
        NewDescriptor(3, "Salary", fldBCD, 0, 0, 2, 34, 21, "0", "1000000", "1500.5"),
        NewDescriptor(4, "Notes", fldBlob, fldstMemo, 0, 0, 8, 56),
        NewDescriptor(5, "Hired", fldDate, 0, 0, 0, 4, 65, "", "", "CURRENT_DATE"),
        NewDescriptor(6, "Start", fldTime, 0, 0, 0, 4, 70, "", "", "14:05")}) {
    descriptors.insert(descriptors.end(), d.begin(), d.end());
  }
  EXPECT_TRUE(std::equal(descriptors.begin(), descriptors.end(), data.begin() + 127));

  // The expected records start as zeros. Every null field, such as Bob's date or Cy's memo, keeps
  // its flag at 0.
  std::vector<std::uint8_t> records(3 * kNewRecordSize, 0);
  for (std::int32_t r = 1; r <= 3; ++r) {
    // Bytes 1..4 and 5..8 of each record hold the record number; bytes 9 and 21 are the Name and
    // Salary flags.
    std::uint8_t* at = &records[(r - 1) * kNewRecordSize];
    EncodeFixed32(at + 1, static_cast<std::uint32_t>(r));
    EncodeFixed32(at + 5, static_cast<std::uint32_t>(r));
    at[9] = 1;
    at[21] = 1;
    at[22] = 32;  // BCD: 32 digits
    at[23] = 2;   // scale 2, the sign in bit 7
  }
  std::memcpy(&records[10], "Ann", 3);
  records[22 + 2 + 14] = 0x01;  // 1.23: the units digit is digit 29, the low nibble of byte 14
  records[22 + 2 + 15] = 0x23;
  // Ann's Notes: the flag at 56, the block number at 57, the owner at 61.
  records[56] = 1;
  EncodeFixed32(&records[57], 1);  // position 512 is block 1
  EncodeFixed32(&records[61], 1);  // owner (1 − 1) × 1 + 1
  records[65] = 1;
  EncodeFixed32(&records[66], static_cast<std::uint32_t>(EncodeDate(2001, 2, 3)));
  records[70] = 1;
  EncodeFixed32(&records[71], 9 * 3600000);
  // Bob has a memo but no date or time.
  std::uint8_t* r2 = &records[kNewRecordSize];
  std::memcpy(r2 + 10, "Bob", 3);
  r2[22 + 2 + 15] = 0x05;  // 0.05
  r2[56] = 1;
  EncodeFixed32(r2 + 57, 2);  // position 1024 is block 2
  EncodeFixed32(r2 + 61, 2);
  // Cy has no memo, so only the name and salary differ from the zeroed template.
  std::uint8_t* r3 = &records[2 * kNewRecordSize];
  std::memcpy(r3 + 10, "Cy", 2);
  r3[23] = 0x82;           // negative
  r3[22 + 2 + 13] = 0x01;  // -123
  r3[22 + 2 + 14] = 0x23;
  EXPECT_TRUE(std::equal(records.begin(), records.end(), data.begin() + 127 + 6 * 768));

  // The BLOB file: version 5, block numbers, owners stamped from the records.
  const std::vector<std::uint8_t> blob = Bytes(Path() + ".BLB");
  // A 512-byte header plus one 512-byte block per old block.
  ASSERT_EQ(blob.size(), 512u + 2 * 512u);
  EXPECT_EQ(blob[8], 5);
  EXPECT_EQ(DecodeFixed32(&blob[9]), 0u);
  EXPECT_EQ(DecodeFixed32(&blob[13]), 3u);
  // The image of the first block: offset 10 holds the owner (the Version3 test reads the same
  // offset), and the text starts at 18. Only this block is compared byte for byte.
  std::vector<std::uint8_t> block(512, 0);
  EncodeFixed16(&block[8], 5);
  EncodeFixed32(&block[10], 1);
  EncodeFixed32(&block[14], 5);
  std::memcpy(&block[18], "hello", 5);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), blob.begin() + 512));

  // The table opens, reads through both indexes, and verifies sound.
  EXPECT_EQ(NamesBy("", 2), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  EXPECT_EQ(NamesBy("ByName", 2), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  EXPECT_EQ(BlobValues(), (std::vector<std::string>{"hello", "world!"}));
  EXPECT_TRUE(Verify());
}

// The old staff table the staff tool's tests open (tests/fixtures/staff-v2, written by
// tests/format/staff_v2_fixture_test.cpp) upgrades without a repair finding: its values, its
// four indexes and the current version text come out. Its version text is read before.
TEST_F(TableUpgradeTest, TheCommittedVersion2StaffTableUpgradesWithItsValuesAndIndexes) {
  // Only the data and index files are copied, so this table has no BLOB file and its log has no
  // BLOB lines.
  for (const char* file : {"Staff.DAT", "Staff.IDX"}) {
    fs::copy_file(fs::path(TABULA_TEST_FIXTURES) / "staff-v2" / file, dir_ / file);
  }
  // The version text is read without opening the cursor.
  auto version_text = [&] {
    TDataCursor cursor(*db_);
    cursor.SetTableName("Staff");
    return cursor.GetTableInfo().FormatVersion;
  };
  // Asked before the upgrade, from the header alone: the short descriptors are not read.
  EXPECT_EQ(version_text(), "1.04");
  const std::vector<std::string> expected_log = {
      "Upgrade of table Staff to version 3.00 started at",
      "Field definitions of Staff upgraded to latest table version 3.00",
      "3 records of Staff upgraded to latest table version 3.00",
      "Index definitions of Staff upgraded to latest table version 3.00",
      "Repair of table Staff started at",
      "Repair of table Staff completed at",
      "Upgrade of table Staff to version 3.00 completed at",
  };
  EXPECT_EQ(Upgrade().lines, expected_log);
  EXPECT_EQ(version_text(), "3.00");

  // The records in primary order, field by field.
  const struct {
    std::uint16_t field;
    std::vector<std::string> values;
  } columns[] = {
      {1, {"1", "2", "3"}},                              // Record_ID
      {2, {"1", "2", "7"}},                              // Staff_ID
      {3, {"Zed, Zoe", "Adams, Amy", "Moss, Max"}},      // Staff_Name
      {4, {"true", "true", "false"}},                    // Active
      {8, {"false", "false", "false"}},                  // Volunteer
      {9, {"null", "null", "null"}},                     // Password
      {10, {"W", "R", "O"}},                             // Access_Level
      {11, {"zzed", "aadams", "mmoss"}},                 // User_ID
      {14, {"5", "0", "1024"}},                          // Visible_Tabs
      {15, {"null", "null", "null"}},                    // DTab
      {25, {"2024-01-11", "2024-01-12", "2024-01-13"}},  // Create_Date
      {26, {"2024-01-11 09:30:00", "2024-01-12 09:30:00", "2024-01-13 09:30:00"}},
  };
  for (const auto& c : columns) EXPECT_EQ(TextsBy("", c.field), c.values) << "field " << c.field;

  // Each secondary index keeps its definition and orders the records.
  const struct {
    const char* index;
    std::uint16_t field;
    bool unique, case_insensitive;
    std::vector<std::string> order;
  } indexes[] = {
      {"STAFF_NAME", 3, false, true, {"Adams, Amy", "Moss, Max", "Zed, Zoe"}},
      {"STAFF_ID", 2, true, false, {"1", "2", "7"}},
      {"USER_ID", 11, false, true, {"aadams", "mmoss", "zzed"}},
  };
  // This cursor stays open while TextsBy opens its own cursors. It is closed before Verify, which
  // needs exclusive access.
  TDataCursor cursor(*db_);
  cursor.SetTableName("Staff");
  cursor.Open();
  // The primary index plus these three secondary indexes make the four indexes named in the test's
  // comment.
  EXPECT_EQ(cursor.SecondaryIndexCount(), 3);
  for (const auto& x : indexes) {
    SCOPED_TRACE(x.index);
    const TIndexDescriptor& d = cursor.IndexDescriptor(cursor.IndexSlotOf(x.index));
    EXPECT_EQ(d.Unique, x.unique);
    EXPECT_EQ(d.CaseInsensitive, x.case_insensitive);
    EXPECT_EQ(TextsBy(x.index, x.field), x.order);
  }
  cursor.Close();
  EXPECT_TRUE(Verify());
}

TEST_F(TableUpgradeTest, AnEncryptedVersion4TableNeedsItsPassword) {
  TOldTableContents contents;
  contents.version = 4;
  contents.record_size = 40;
  contents.password = "secret";
  contents.fields = {{"Staff_ID", fldInteger, 0, 0, 0, 9},
                     {"Staff_Name", fldString, 0, 20, 0, 14, "", "", "", kCharCaseUpper},
                     {"Rate", fldFloat, 0, 0, 0, 31, "", "", "2.5"}};
  // Staff_ID counts down from 99 to 90 while the names count up from N1 to N10.
  for (std::int32_t id = 1; id <= 10; ++id) {
    std::vector<std::uint8_t> r = OldRecord(contents.record_size, id);
    Put32(r, 9, 100 - id);
    PutText(r, 14, "N" + std::to_string(id));
    contents.records.push_back(r);
  }
  contents.indexes = {{"", 5, true, false, {1}}, {"ByName", 26, false, false, {2}}};
  WriteOldTable(Path(), contents);
  const auto old = TableFiles();

  // Without the password nothing is written.
  EXPECT_EQ(ErrorOf([&] { Upgrade(); }), TABULA_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(TableFiles(), old);
  // The password callback is asked.
  TDataCursor cursor(*db_);
  cursor.SetTableName("Staff");
  cursor.SetExclusive(true);
  int asked = 0;
  // The callback adds the password to the session the cursor belongs to and returns true, so the
  // upgrade continues with it.
  cursor.SetPasswordCallback(
      [&](TDataCursor& sender, void*) {
        ++asked;
        sender.Database().Session().AddPassword("secret");
        return true;
      },
      nullptr);
  std::vector<std::string> lines;
  // These lines are cut at the last " at ", which drops the "at" as well. That is why the expected
  // lines below end in "started" and "completed".
  cursor.OnUpgradeLog = [&](TDataCursor&, const std::string& line) {
    lines.push_back(
        line.substr(0, line.rfind(" at ") == std::string::npos ? line.size() : line.rfind(" at ")));
  };
  cursor.Upgrade();
  EXPECT_EQ(asked, 1);
  const std::vector<std::string> expected = {
      "Upgrade of table Staff to version 3.00 started",
      "Field definitions of Staff upgraded to latest table version 3.00",
      "10 records of Staff upgraded to latest table version 3.00",
      "Index header of Staff upgraded to latest table version 3.00",
      "Repair of table Staff started",
      "Repair of table Staff completed",
      "Upgrade of table Staff to version 3.00 completed"};
  EXPECT_EQ(lines, expected);
  // No backup BLOB file appears because this table has none.
  EXPECT_FALSE(fs::exists(Path() + ".BUP"));
  const std::vector<std::string> by_name = NamesBy("ByName", 2);
  ASSERT_EQ(by_name.size(), 10u);
  EXPECT_EQ(by_name.front(), "N1");
  // Names sort as text, so "N10" comes right after "N1" and before "N2".
  EXPECT_EQ(by_name[1], "N10");
  TDataCursor check(*db_);
  check.SetTableName("Staff");
  check.Open();
  EXPECT_EQ(check.GetDescriptor(2).CharCase, kCharCaseUpper);  // version 4 keeps the case rule
  EXPECT_EQ(check.GetDescriptor(3).DefaultValue, "2.5");
  check.Close();
  EXPECT_TRUE(Verify());
}

TEST_F(TableUpgradeTest, Version3BlobOwnersComeFromTheRecordAndFieldPosition) {
  TOldTableContents contents;
  contents.version = 3;
  // Record layout: a 9-byte header, Id as flag plus 4 at 9, then three BLOB fields of flag plus 4
  // at 14, 19 and 24, for 29 bytes in all.
  contents.record_size = 9 + 5 + 3 * 5;
  contents.fields = {{"Id", fldInteger, 0, 0, 0, 9},
                     {"B1", fldBlob, fldstBinary, 0, 0, 14},
                     {"B2", fldBlob, fldstBinary, 0, 0, 19},
                     {"B3", fldBlob, fldstBinary, 0, 0, 24}};
  for (std::int32_t id = 1; id <= 4; ++id) {
    std::vector<std::uint8_t> r = OldRecord(contents.record_size, id);
    Put32(r, 9, id);
    // Position 512 is the first block, so this record refers to block 1.
    if (id == 2) Put32(r, 19, 512);  // record 2's second BLOB field
    contents.records.push_back(r);
  }
  contents.indexes = {{"", 5, true, false, {1}}};
  contents.blob_file = true;
  contents.blob_blocks = {OldBlobBlock(0, 0, 0, 3, "abc")};
  WriteOldTable(Path(), contents);
  Upgrade();
  const std::vector<std::uint8_t> data = Bytes(Path() + ".DAT");
  EXPECT_EQ(DecodeFixed32(&data[112]), 12u);  // LastBlobID: 3 BLOB fields × 4 records
  const std::size_t record_size = DecodeFixed16(&data[21]);
  // 127 header bytes, four 768-byte descriptors, then one record to skip record 1.
  const std::size_t record2 = 127 + 4 * 768 + record_size;
  // Each new BLOB field takes 9 bytes: the flag, a block number and an owner.
  const std::size_t b2 = 9 + 5 + 9;  // Id's area, then B1's 9 bytes
  EXPECT_EQ(data[record2 + b2], 1);
  EXPECT_EQ(DecodeFixed32(&data[record2 + b2 + 1]), 1u);  // block 1
  EXPECT_EQ(DecodeFixed32(&data[record2 + b2 + 5]), 5u);  // owner (2 − 1) × 3 + 2
  // The block's own owner field matches the owner stamped in the record.
  EXPECT_EQ(DecodeFixed32(&Bytes(Path() + ".BLB")[512 + 10]), 5u);
  EXPECT_TRUE(Verify());
}

TEST_F(TableUpgradeTest, CurrentAndNewerTablesAreLeftAlone) {
  TOldTableContents contents = Version2Staff();
  // Version 5 is the current format and version 6 is newer. Both give a single log line and no
  // error.
  for (const auto& [version, line] : std::vector<std::pair<std::uint8_t, std::string>>{
           {5, "Staff is already at the highest table version of 3.00, upgrade aborted"},
           {6,
            "Staff is already at a higher table version then the current engine version, "
            "upgrade aborted"}}) {
    contents.version = version;
    // `contents` is reused; each iteration overwrites the previous table's files.
    WriteOldTable(Path(), contents);
    const auto before = TableFiles();
    EXPECT_EQ(Upgrade().lines, std::vector<std::string>{line});
    EXPECT_EQ(TableFiles(), before);
    EXPECT_FALSE(fs::exists(Path() + ".DUP"));
  }
}

TEST_F(TableUpgradeTest, DamagedOldFilesAreRefusedBeforeAnythingIsWritten) {
  // A case either changes the contents before writing or pokes the written data file. The poked
  // offsets are the same header positions the expected-image test reads in the new file.
  const struct {
    const char* what;
    std::function<void(TOldTableContents&)> damage;
    std::function<void(std::vector<std::uint8_t>&)> poke;  // on the data file
    std::uint16_t error;
  } cases[] = {
      {"field beyond the record", [](TOldTableContents& s) { s.fields[5].offset = 45; }, nullptr,
       TABULA_HEADERCORRUPT},
      {"field inside the record header", [](TOldTableContents& s) { s.fields[1].offset = 4; },
       nullptr, TABULA_HEADERCORRUPT},
      {"record size below the minimum", nullptr,
       [](std::vector<std::uint8_t>& f) { EncodeFixed16(&f[21], 8); }, TABULA_HEADERCORRUPT},
      {"more than 1024 fields", nullptr,
       [](std::vector<std::uint8_t>& f) { EncodeFixed16(&f[23], 1025); }, TABULA_HEADERCORRUPT},
      {"records beyond the file", nullptr,
       [](std::vector<std::uint8_t>& f) { EncodeFixed32(&f[13], 5); }, TABULA_HEADERCORRUPT},
      {"a BLOB block size of 8", nullptr,
       [](std::vector<std::uint8_t>& f) { EncodeFixed32(&f[4], 8); }, TABULA_HEADERCORRUPT},
      {"wrong BLOB field count", nullptr,
       [](std::vector<std::uint8_t>& f) { EncodeFixed16(&f[25], 2); }, TABULA_HEADERCORRUPT},
      {"a float default that is no number",
       [](TOldTableContents& s) {
         s.fields[2].type = fldFloat;
         s.fields[2].default_value = "lots";
       },
       nullptr, TABULA_INVALIDVCHKSTRUCT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TOldTableContents contents = Version2Staff();
    if (c.damage) c.damage(contents);
    WriteOldTable(Path(), contents);
    if (c.poke) {
      std::vector<std::uint8_t> file = Bytes(Path() + ".DAT");
      c.poke(file);
      WriteFileBytes(Path() + ".DAT", file);
    }
    const auto before = TableFiles();
    EXPECT_EQ(ErrorOf([&] { Upgrade(); }), c.error);
    // A refusal leaves every file unchanged, makes no backup and leaves the temporary directory
    // empty.
    EXPECT_EQ(TableFiles(), before);
    EXPECT_FALSE(fs::exists(Path() + ".DUP"));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
}

TEST_F(TableUpgradeTest, AFailedWriteOrRenameLeavesTheTableOldOrFinishesOnTheNextRun) {
  const TOldTableContents contents = Version2Staff();
  // Each write, then each rename, of an upgrade fails once in turn.
  for (int kind = 0; kind < 2; ++kind) {
    bool reached_end = false;
    // For each kind, the nth operation fails once, counting from 1. The first n whose upgrade
    // returns no error shows that every earlier operation has been failed in turn, so the loop
    // stops. A cap of 200 bounds it, and the final EXPECT requires that point to be reached.
    for (std::uint64_t n = 1; !reached_end && n < 200; ++n) {
      SCOPED_TRACE((kind == 0 ? "write " : "rename ") + std::to_string(n));
      // The whole directory is rebuilt each time, including the session's tmp directory, so no run
      // sees another run's files.
      fs::remove_all(dir_);
      fs::create_directories(dir_ / "tmp");
      WriteOldTable(Path(), contents);
      const auto old = TableFiles();
      {
        TInstrumentedPlatform platform;
        // Failures are injected only inside this block; the platform is uninstalled before the
        // checks and the second run.
        TScopedPlatform installed(&platform);
        if (kind == 0) {
          platform.FailWriteAt(n, ENOSPC);
        } else {
          platform.FailRenameAt(n, EIO);
        }
        const std::uint16_t error = ErrorOf([&] { Upgrade(); });
        reached_end = error == 0;
      }
      // A failed upgrade must leave the old files intact and make no backup.
      if (!reached_end) {
        EXPECT_EQ(TableFiles(), old);
        EXPECT_FALSE(fs::exists(Path() + ".DUP"));
      }
      // A plain second run completes the upgrade. After it, both paths must reach the same
      // upgraded table, with the old data file kept as the backup.
      if (!reached_end) Upgrade();
      EXPECT_EQ(NamesBy("ByName", 2), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
      EXPECT_TRUE(Verify());
      EXPECT_EQ(Bytes(Path() + ".DUP"), old[0]);
    }
    EXPECT_TRUE(reached_end);
  }
}

TEST_F(TableUpgradeTest, ATableClaimedByAnotherUpgraderIsRefused) {
  WriteOldTable(Path(), Version2Staff());
  const auto old = TableFiles();
  // Another process holds the old data file the way an upgrade does, until told to go.
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  // The child holds the exclusive open until it reads one byte from the pipe. It returns 0 on
  // reading that byte and 1 otherwise.
  TChild holder([&]() -> std::int64_t {
    TFileHandler file;
    file.SetFileName(Path() + ".DAT");
    file.SetExclusive(true);
    file.Open();
    char go = 0;
    return read(to_child[0], &go, 1) == 1 ? 0 : 1;
  });
  // Wait until the claim is held: an exclusive open of ours fails then.
  for (int i = 0; i < 500; ++i) {
    TFileHandler probe;
    probe.SetFileName(Path() + ".DAT");
    probe.SetExclusive(true);
    if (ErrorOf([&] { probe.Open(); }) != 0) break;
    probe.Close();
    usleep(10000);
  }
  EXPECT_EQ(ErrorOf([&] { Upgrade(); }), TABULA_OSEACCES);
  EXPECT_EQ(TableFiles(), old);
  // One byte releases the child, so its exclusive open ends before the next upgrade.
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  EXPECT_EQ(holder.Wait(), 0);
  // With the claim gone, the upgrade proceeds normally.
  Upgrade();
  // Once upgraded, a second upgrader finds the table current.
  EXPECT_EQ(Upgrade().lines,
            std::vector<std::string>{
                "Staff is already at the highest table version of 3.00, upgrade aborted"});
}

}  // namespace
}  // namespace tabula
