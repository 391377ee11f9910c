/*
 * Tests the data file layer end to end: creating a table, the exact bytes of its header, field
 * descriptors and records, reopening, scrambling, emptying, reusing freed records, and the limits
 * and failures it reports. The DataFileTest fixture gives each test a fresh temporary directory,
 * plus helpers that create the two-field STAFF.DAT table and append records through the record
 * cache. Most tests check the raw file bytes against images built by hand, and may patch those
 * bytes and reopen. Instrumented platforms count system calls to prove when the layer reads or
 * writes. Other cases pin the clock, run a second handler or child process, or keep the table in
 * memory.
 */
#include "engine/storage/data_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/platform_test_util.h"
#include "tests/test_util/process.h"

namespace tabula {
namespace {

// A platform whose clock stands at 2024-01-02 12:00:00.000.
class TFixedClockPlatform : public TInstrumentedPlatform {
 public:
  // Only year, month, day and hour are set; the rest keep their default values, which the expected
  // creation date in FirstHeaderWriteOfANewTable relies on.
  TLocalDateTime LocalDateTime() override {
    TLocalDateTime now;
    now.year = 2024;
    now.month = 1;
    now.day = 2;
    now.hour = 12;
    return now;
  }
};

// Builds a descriptor without its offset; AssignFieldLayout must run over the whole list before
// the list is used to create a table.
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

// AssignFieldLayout places Name at offset 9 and Count at offset 21, the offsets that the hand-made
// descriptor bytes and record images below expect.
std::vector<TFieldDescriptor> StaffFields() {
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fldString, 10),
                                          Field(2, "Count", fldInteger)};
  AssignFieldLayout(fields);
  return fields;
}

// A simple owner that records what the data file tells it.
class TTestOwner : public TDataFileOwner {
 public:
  // Counts calls so tests can check that appending records notifies the owner at least once.
  void TableModified() override { ++modified_calls; }
  bool TableWasModified() const override { return modified_calls > 0; }
  bool HoldsTransactionLock() const override { return false; }
  // When true, freed records are not handed out again and TakeFreeRecord appends instead, as
  // DeletedRecordsAreReusedUnlessRecordsKeepInsertionOrder shows.
  bool InternalPrimaryIndex() const override { return internal_primary_index; }
  int modified_calls = 0;
  bool internal_primary_index = false;
};

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern string itself becomes the unique
    // directory name.
    std::string pattern = ::testing::TempDir() + "datafile_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The trailing slash lets Path join names by plain concatenation.
    dir_ = pattern + "/";
  }
  // Removes every table a test left behind, so each test starts from an empty directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + name; }

  std::vector<std::uint8_t> FileBytes(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    // Reads the whole file; a missing or unreadable file gives an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFileBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    // Truncates first, so a shorter damaged image fully replaces any earlier file of the same
    // name.
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  // Creates STAFF.DAT with a string(10) and an integer field and writes header and descriptors.
  void CreateStaff(TDataFile& file, bool encrypted = false) {
    // The arguments after the fields are the BLOB block size 1024, the description, the password
    // ("secret" only when encrypted), the encryption flag and user versions 1 and 7; header bytes
    // 103 to 109 show the locale and versions landing in the file.
    file.SetFileName(Path("STAFF.DAT"));
    file.CreateTable(0x0409, 0, StaffFields(), 1024, "Staff list", encrypted ? "secret" : "",
                     encrypted, 1, 7);
    // The header goes before the descriptors, and both must be written before any record, since
    // the records start right after the descriptor area.
    file.WriteHeader();
    file.WriteDescriptors();
  }

  // Appends records named after `names` with Count = position, writes them and the header.
  static void AppendRecords(TDataFile& file, const std::vector<std::string>& names) {
    const std::vector<TFieldDescriptor> fields = file.Descriptors();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Asking the cache for NextRecordNo extends the table by one record, as three calls here
      // later give a PhysicalRecordCount of 3.
      TRecord* record = file.Cache()->GetRecord(nullptr, file.NextRecordNo(), false,
                                                TReadDirection::kForward, false);
      ASSERT_NE(record, nullptr);
      // Stamps the image with its own record number and a fresh identifier; NewRecordID counts up
      // from LastRecordID, so a new table gives 1, 2, 3.
      InitRecordImage(record->Image(), record->ImageSize(), record->RecordNo(), file.NewRecordID());
      // StoreFieldValue returns 0 on success; the Name value is passed with its length and no
      // terminator.
      ASSERT_EQ(
          StoreFieldValue(fields[0], record->Image(), record->ImageSize(),
                          reinterpret_cast<const std::uint8_t*>(names[i].data()), names[i].size()),
          0);
      // Count is the 1-based position, so the second name gets Count 2, the value checked in the
      // record-2 image.
      const std::int32_t count = static_cast<std::int32_t>(i + 1);
      ASSERT_EQ(StoreFieldValue(fields[1], record->Image(), record->ImageSize(),
                                reinterpret_cast<const std::uint8_t*>(&count), 4),
                0);
      // Marking dirty before unpinning keeps the change in the cache until WriteDirty flushes it
      // to the file.
      record->SetDirty(true);
      file.Cache()->Unpin(record);
    }
    file.Cache()->WriteDirty();
    // The header must be written after the records so the file holds the advanced NextRecordNo and
    // LastRecordID.
    file.WriteHeader();
  }

  std::string dir_;
};

// The descriptor of a plain string(10) "Name" at offset 9, by hand from the layout.
std::vector<std::uint8_t> NameDescriptorBytes() {
  // One descriptor takes 768 bytes in the file, the size of each slice the tests compare.
  std::vector<std::uint8_t> b(768, 0);
  b[0] = 1;
  b[2] = 4;
  std::memcpy(&b[3], "Name", 4);
  b[84] = 1;
  b[86] = 10;
  b[88] = 11;
  b[90] = 9;
  return b;
}

std::vector<std::uint8_t> CountDescriptorBytes() {
  std::vector<std::uint8_t> b(768, 0);
  b[0] = 2;
  b[2] = 5;
  std::memcpy(&b[3], "Count", 5);
  b[84] = 6;
  b[88] = 4;
  b[90] = 21;
  return b;
}

// The fixed clock must be installed before CreateStaff so the creation date written into the
// header is known.
TEST_F(DataFileTest, FirstHeaderWriteOfANewTable) {
  TFixedClockPlatform platform;
  TScopedPlatform installed(&platform);
  TDataFile file;
  CreateStaff(file);
  // Closing makes sure everything is on disk before the raw bytes are read.
  file.Close();

  std::vector<std::uint8_t> want(127, 0);
  want[0] = 1;                         // ChangeCount 1
  want[5] = 0x04;                      // BlobBlockSize 1024
  want[8] = 5;                         // FormatVersion
  want[13] = 1;                        // NextRecordNo 1
  want[21] = 26;                       // RecordSize 9 + 12 + 5
  want[23] = 2;                        // FieldCount
  EncodeDouble(&want[27], -648300.5);  // 2024-01-02 12:00 = 45293.5, minus 693594
  want[35] = 10;
  std::memcpy(&want[36], "Staff list", 10);
  want[103] = 0x09;  // LocaleID 0x0409
  want[104] = 0x04;
  want[107] = 1;     // UserMajorVersion
  want[109] = 7;     // UserMinorVersion
  want[111] = 1;     // HeaderModified: the header had changed
  want[116] = 0x90;  // EngineVersion 32400 = 0x7E90
  want[117] = 0x7E;

  const std::vector<std::uint8_t> bytes = FileBytes("STAFF.DAT");
  // The file is exactly the 127-byte header plus one 768-byte descriptor per field, with no
  // records yet.
  ASSERT_EQ(bytes.size(), 127u + 2 * 768);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 127), want);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 127, bytes.begin() + 127 + 768),
            NameDescriptorBytes());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 127 + 768, bytes.end()),
            CountDescriptorBytes());
}

TEST_F(DataFileTest, ReopenReadsHeaderAndDescriptors) {
  {
    TDataFile file;
    CreateStaff(file);
  }
  TDataFile file;
  // The lower-case name still opens STAFF.DAT.
  file.SetFileName(Path("staff.dat"));  // found without regard to case
  file.Open();
  ASSERT_TRUE(file.Opened());
  EXPECT_EQ(file.Header().ChangeCount, 1);
  EXPECT_EQ(file.RecordSize(), 26);
  EXPECT_EQ(file.FieldCount(), 2);
  EXPECT_EQ(file.PhysicalRecordCount(), 0);
  EXPECT_EQ(file.GetBlobBlockSize(), 1024);
  EXPECT_EQ(file.GetDescription(), "Staff list");
  EXPECT_EQ(file.GetPassword(), "");
  // A freshly opened table reports neither header nor descriptors as changed, which is why the
  // writes below do nothing.
  EXPECT_FALSE(file.HeaderIsChanged());
  EXPECT_FALSE(file.DescriptorsChanged());
  // Lookup by name ignores case, since "COUNT" finds the field stored as "Count".
  EXPECT_EQ(file.GetDescriptorByName("COUNT").FieldOffset, 21);
  // GetDescriptorByNumber takes the 1-based field number, while GetDescriptor takes a 0-based
  // index, so GetDescriptor(1) is Count.
  EXPECT_EQ(file.GetDescriptorByNumber(1).FieldName, "Name");
  EXPECT_EQ(file.GetDescriptor(1).FieldType, fldInteger);
  try {
    file.GetDescriptorByName("Missing");
    FAIL() << "no error";
  } catch (const ETabulaEngineError& e) {
    // An unknown name raises TABULA_OUTOFRANGE and carries the name that was asked for.
    EXPECT_EQ(e.ErrorCode(), TABULA_OUTOFRANGE);
    EXPECT_EQ(e.ErrorFieldName(), "Missing");
  }
  file.CheckHeader();                // a sound table passes the full checks
  // WriteHeader and WriteDescriptors return whether they wrote anything.
  EXPECT_FALSE(file.WriteHeader());  // nothing changed: nothing written
  EXPECT_FALSE(file.WriteDescriptors());
}

TEST_F(DataFileTest, RecordsRoundTripThroughTheCache) {
  TTestOwner owner;
  {
    TDataFile file;
    file.SetOwner(&owner);
    CreateStaff(file);
    AppendRecords(file, {"Ann", "Bob   ", "Cecilia"});
    EXPECT_GT(owner.modified_calls, 0);
  }
  const std::vector<std::uint8_t> bytes = FileBytes("STAFF.DAT");
  // Three records of 26 bytes each follow the header and descriptors, with nothing in between.
  ASSERT_EQ(bytes.size(), 127u + 2 * 768 + 3 * 26);
  // Record 2 by hand: active, own number 2, identifier 2, "Bob" (trailing blanks gone), Count 2.
  std::vector<std::uint8_t> want(26, 0);
  // Bytes 1 and 5 hold the own number and the identifier; bytes 9 and 21 are the byte set to 1
  // ahead of each field's value, with "Bob" at 10 and the Count value at 22.
  want[1] = 2;
  want[5] = 2;
  want[9] = 1;
  std::memcpy(&want[10], "Bob", 3);
  want[21] = 1;
  want[22] = 2;
  // Record n begins at 127 + 1536 + (n - 1) × 26, so record 2 begins one record size past the
  // descriptors.
  const std::size_t at = 127 + 2 * 768 + 26;
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + 26), want);

  TDataFile file;
  file.SetFileName(Path("STAFF.DAT"));
  file.Open();
  EXPECT_EQ(file.PhysicalRecordCount(), 3);
  EXPECT_EQ(file.Header().LastRecordID, 3);
  file.CheckHeader();
  std::vector<std::uint8_t> images(10 * 26);
  // The read asks for ten records from record 1 but returns the three that exist, filling only the
  // first 78 bytes.
  ASSERT_EQ(file.ReadRecordImages(1, 10, images.data()), 3);
  EXPECT_EQ(std::memcmp(&images[26], want.data(), 26), 0);
  TRecord* third = file.Cache()->GetRecord(nullptr, 3, true, TReadDirection::kForward, false);
  ASSERT_NE(third, nullptr);
  // Reading Name as a C string works because the image keeps a zero byte after the stored
  // characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(third->Image() + 10)), "Cecilia");
  file.Cache()->Unpin(third);
}

TEST_F(DataFileTest, EncryptedTableScramblesDescriptorsRecordsAndTexts) {
  {
    TDataFile file;
    CreateStaff(file, /*encrypted=*/true);
    AppendRecords(file, {"Ann"});
  }
  const std::vector<std::uint8_t> bytes = FileBytes("STAFF.DAT");
  ASSERT_EQ(bytes.size(), 127u + 2 * 768 + 26);
  // Byte 35 keeps the description length readable while the text at 36 to 45 is scrambled.
  EXPECT_EQ(bytes[35], 10);  // the length byte stays plain
  EXPECT_NE(std::string(bytes.begin() + 36, bytes.begin() + 46), "Staff list");
  EXPECT_EQ(bytes[86], 1);
  EXPECT_EQ(bytes[87], 6);
  // The descriptor area is one run under the data seed.
  std::vector<std::uint8_t> descriptors(bytes.begin() + 127, bytes.begin() + 127 + 1536);
  // Applying ScrambleRun to the stored bytes gives back the plain descriptor, so the same call
  // both scrambles and unscrambles a run that starts at the same place.
  ScrambleRun(descriptors.data(), descriptors.size(), kDataSeed);
  EXPECT_EQ(std::vector<std::uint8_t>(descriptors.begin(), descriptors.begin() + 768),
            NameDescriptorBytes());
  // Each record is a run of its own.
  std::vector<std::uint8_t> record(bytes.begin() + 127 + 1536, bytes.end());
  EXPECT_NE(record[10], 'A');
  ScrambleRun(record.data(), record.size(), kDataSeed);
  EXPECT_EQ(record[1], 1);
  // Four bytes are compared so the terminating zero after "Ann" is checked too.
  EXPECT_EQ(std::memcmp(&record[10], "Ann", 4), 0);

  TDataFile file;
  file.SetFileName(Path("STAFF.DAT"));
  file.Open();
  EXPECT_TRUE(file.Encrypted());
  EXPECT_EQ(file.GetDescription(), "Staff list");
  // The password comes back from the encrypted file on reopen.
  EXPECT_EQ(file.GetPassword(), "secret");
  EXPECT_EQ(file.GetDescriptor(0).FieldName, "Name");
  std::uint8_t image[26];
  ASSERT_EQ(file.ReadRecordImages(1, 1, image), 1);
  EXPECT_EQ(std::memcmp(&image[10], "Ann", 4), 0);
  file.CheckHeader();
}

TEST_F(DataFileTest, EmptyTableCutsTheFileAfterTheDescriptors) {
  TDataFile file;
  CreateStaff(file);
  AppendRecords(file, {"Ann", "Bob"});
  // Two records of 26 bytes follow the 1536 descriptor bytes before emptying.
  ASSERT_EQ(FileBytes("STAFF.DAT").size(), 127u + 1536 + 52);
  file.EmptyTable();
  // EmptyTable cuts the file right after the descriptors and leaves header and descriptors in
  // place.
  EXPECT_EQ(FileBytes("STAFF.DAT").size(), 127u + 1536);
  EXPECT_TRUE(file.HeaderIsChanged());
  // EmptyTable resets the change counter to 0 and marks the header changed, so the next
  // WriteHeader brings it back to 1.
  EXPECT_EQ(file.Header().ChangeCount, 0);
  EXPECT_EQ(file.NextRecordNo(), 1);
  EXPECT_EQ(file.Header().LastRecordID, 0);
  // Emptying also drops every cached record, so no stale image of a removed record can be written
  // back.
  EXPECT_EQ(file.Cache()->CachedCount(), 0u);
  file.WriteHeader();
  EXPECT_EQ(file.Header().ChangeCount, 1);
  file.CheckHeader();
}

TEST_F(DataFileTest, ChangeCounterTellsOtherHandlersOfAHeaderWrite) {
  {
    TDataFile file;
    CreateStaff(file);
  }
  TDataFile reader;
  TDataFile writer;
  reader.SetFileName(Path("STAFF.DAT"));
  writer.SetFileName(Path("STAFF.DAT"));
  reader.Open();
  writer.Open();
  // Both handlers opened the same header, so the reader sees no change yet.
  EXPECT_FALSE(reader.HeaderChanged());
  // Taking a record identifier changes the header in memory only; WriteHeader then stores it and
  // counts ChangeCount up from 1 to 2.
  EXPECT_EQ(writer.NewRecordID(), 1);
  EXPECT_TRUE(writer.HeaderIsChanged());
  EXPECT_TRUE(writer.WriteHeader());
  EXPECT_EQ(writer.Header().ChangeCount, 2);
  // HeaderChanged compares the counter in the file with the one it holds, reloads the header when
  // they differ, and so reports true once and false after.
  EXPECT_TRUE(reader.HeaderChanged());
  EXPECT_EQ(reader.Header().LastRecordID, 1);
  EXPECT_FALSE(reader.HeaderChanged());

  // Touching counts a change without writing; the next write counts again.
  writer.TouchHeader();
  EXPECT_EQ(writer.Header().ChangeCount, 3);
  EXPECT_FALSE(reader.HeaderChanged());
  writer.WriteHeader();
  EXPECT_EQ(writer.Header().ChangeCount, 4);
  EXPECT_TRUE(reader.HeaderChanged());
  EXPECT_EQ(reader.Header().ChangeCount, 4);
}

TEST_F(DataFileTest, DeletedRecordsAreReusedUnlessRecordsKeepInsertionOrder) {
  for (const bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal primary index" : "free chain");
    TTestOwner owner;
    owner.internal_primary_index = internal;
    TDataFile file;
    file.SetOwner(&owner);
    CreateStaff(file);
    AppendRecords(file, std::vector<std::string>(10, "x"));
    for (std::int32_t number : {3, 7}) {
      TRecord* record =
          file.Cache()->GetRecord(nullptr, number, false, TReadDirection::kForward, false);
      // Freeing 3 and then 7 puts 7 at the head of the free chain, which FirstFreeRecord shows.
      file.FreeRecord(record);
      file.Cache()->Unpin(record);
    }
    EXPECT_EQ(file.Header().FirstFreeRecord, 7);
    const std::vector<std::int32_t> want =
        internal ? std::vector<std::int32_t>{11, 12, 13} : std::vector<std::int32_t>{7, 3, 11};
    for (std::int32_t number : want) {
      // TakeFreeRecord hands back a pinned record, which the loop must unpin after filling it.
      TRecord* record = file.TakeFreeRecord(nullptr);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->RecordNo(), number);
      InitRecordImage(record->Image(), record->ImageSize(), record->RecordNo(), file.NewRecordID());
      record->SetDirty(true);
      file.Cache()->Unpin(record);
    }
    file.Cache()->WriteDirty();
    file.WriteHeader();
    // CheckHeader passes in both modes, so the free chain and header stay consistent after reuse.
    file.CheckHeader();
  }
}

TEST_F(DataFileTest, AppendsBeyondTheTableLimitsAreTableFull) {
  struct Row {
    const char* what;
    std::int32_t next_record_no;
    std::uint16_t record_size;
  };
  const Row rows[] = {
      {"record number above 200000000", 200000001, 26},
      {"end beyond offset 4000000000", 61539, 65000},  // 1663 + 61539 × 65000 > 4e9
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      TDataFile file;
      CreateStaff(file);
    }
    std::vector<std::uint8_t> bytes = FileBytes("STAFF.DAT");
    // Patching NextRecordNo at header offset 13 and the record size at offset 21 makes the table
    // look nearly full; Open succeeds because it does not run CheckHeader.
    EncodeFixed32(&bytes[13], static_cast<std::uint32_t>(row.next_record_no));
    EncodeFixed16(&bytes[21], row.record_size);
    WriteFileBytes("STAFF.DAT", bytes);
    TDataFile file;
    file.SetFileName(Path("STAFF.DAT"));
    file.Open();
    try {
      // Appending at NextRecordNo must raise TABULA_TABLEFULL before anything changes.
      file.Cache()->GetRecord(nullptr, row.next_record_no, false, TReadDirection::kForward, false);
      FAIL() << "no error";
    } catch (const ETabulaEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), TABULA_TABLEFULL);
    }
    // A refused append leaves NextRecordNo and the header's changed state as they were.
    EXPECT_EQ(file.NextRecordNo(), row.next_record_no);
    EXPECT_FALSE(file.HeaderIsChanged());
  }
}

TEST_F(DataFileTest, CreateTableRefusesLimitsBeforeCreatingTheFile) {
  struct Row {
    const char* what;
    std::vector<TFieldDescriptor> fields;
    std::uint16_t error;
  };
  // 9 + 259 × 252 + 1 + 34 + ... : 260 strings of 250 and one bytes field make exactly 65536.
  std::vector<TFieldDescriptor> exact(260, Field(1, "S", fldString, 250));
  // The 260 strings of 250 and the bytes field of 6 are sized so ComputeRecordSize reaches exactly
  // 65536, which the assert below confirms.
  exact.push_back(Field(261, "B", fldBytes, 6));
  std::vector<TFieldDescriptor> too_many(1025, Field(1, "F", fldSmallInt));
  // Each row breaks one limit only: the record size, the field count of 1025, or the BLOB field
  // count of 129.
  std::vector<TFieldDescriptor> blobs(129, Field(1, "M", fldBlob, 0, fldstMemo));
  AssignFieldLayout(exact);
  AssignFieldLayout(too_many);
  AssignFieldLayout(blobs);
  ASSERT_EQ(ComputeRecordSize(exact), 65536u);
  const Row rows[] = {
      {"record size 65536", exact, TABULA_RECTOOBIG},
      {"1025 fields", too_many, TABULA_FLDLIMIT},
      {"129 BLOB fields", blobs, TABULA_BLOBLIMIT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TDataFile file;
    file.SetFileName(Path("BIG.DAT"));
    try {
      // CreateTable checks the limits before it makes the file, so a refusal leaves no file and
      // the table unopened.
      file.CreateTable(0, 0, row.fields, 512, "", "", false, 1, 0);
      FAIL() << "no error";
    } catch (const ETabulaEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), row.error);
    }
    EXPECT_FALSE(file.Opened());
    EXPECT_FALSE(std::filesystem::exists(Path("BIG.DAT")));
  }
}

TEST_F(DataFileTest, AlterHeaderAndDescriptorChangeOnlyWhatMayChange) {
  TDataFile file;
  CreateStaff(file, /*encrypted=*/true);
  TFieldDescriptor changed = Field(1, "FullName", fldBlob, 99, fldstFixed);
  changed.Required = true;
  changed.DefaultValue = "n/a";
  changed.FieldOffset = 40;
  // AlterDescriptor takes the 1-based field number.
  file.AlterDescriptor(1, changed);
  EXPECT_TRUE(file.DescriptorsChanged());
  const TFieldDescriptor d = file.GetDescriptor(0);
  EXPECT_EQ(d.FieldName, "FullName");
  EXPECT_EQ(d.FieldSubType, fldstFixed);
  EXPECT_TRUE(d.Required);
  EXPECT_EQ(d.DefaultValue, "n/a");
  // Type, size and offset keep their old values even though the new descriptor names others; only
  // name, subtype, required flag and default value are taken.
  EXPECT_EQ(d.FieldType, fldString);
  EXPECT_EQ(d.FieldSize, 10);
  EXPECT_EQ(d.FieldOffset, 9);
  try {
    // A field number past the two fields raises TABULA_OUTOFRANGE.
    file.AlterDescriptor(5, changed);
    FAIL() << "no error";
  } catch (const ETabulaEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), TABULA_OUTOFRANGE);
  }
  // The numeric arguments are LastRecordID 41, then the user minor version 3 and the major version
  // 2, as the checks below show.
  file.AlterHeader("newpass", "New text", 41, 3, 2);
  EXPECT_EQ(file.GetPassword(), "newpass");
  EXPECT_EQ(file.GetDescription(), "New text");
  EXPECT_EQ(file.Header().LastRecordID, 41);
  EXPECT_EQ(file.Header().UserMajorVersion, 2);
  EXPECT_EQ(file.Header().UserMinorVersion, 3);
  file.WriteHeader();
  file.WriteDescriptors();
  file.Close();
  // Reopening the same object after Close reads back the altered descriptor and the new password.
  file.Open();
  EXPECT_EQ(file.GetDescriptor(0).FieldName, "FullName");
  EXPECT_EQ(file.GetPassword(), "newpass");
}

// Damaged and foreign files: the engine error the format names, with the table's name, and not
// one byte written.
TEST_F(DataFileTest, BadFilesFailWithTheirErrorAndStayUntouched) {
  std::vector<std::uint8_t> sound;
  {
    TDataFile file;
    CreateStaff(file);
    AppendRecords(file, {"Ann"});
  }
  sound = FileBytes("STAFF.DAT");
  const std::string text_line = "This is not a table, just some text written by another program.\n";
  std::string text;
  for (int i = 0; i < 6; ++i) text += text_line;

  struct Row {
    const char* what;
    // A row without bytes removes the file, so Open meets no file at all.
    std::function<std::vector<std::uint8_t>()> bytes;  // nullptr: no file at all
    // With open_error 0 the file opens and CheckHeader must give check_error instead.
    std::uint16_t open_error;                          // 0: opens, then the full checks fail
    std::uint16_t check_error;
  };
  const Row rows[] = {
      {"missing file", nullptr, TABULA_OSENOENT, 0},
      {"empty file", [] { return std::vector<std::uint8_t>(); }, TABULA_READERR, 0},
      {"truncated header",
       [&] { return std::vector<std::uint8_t>(sound.begin(), sound.begin() + 100); },
       TABULA_READERR, 0},
      {"truncated descriptors",
       [&] { return std::vector<std::uint8_t>(sound.begin(), sound.begin() + 127 + 800); },
       TABULA_READERR, 0},
      {"1025 fields",
       [&] {
         auto b = sound;
         // A field count of 1025 at header offset 23 is refused already by Open.
         EncodeFixed16(&b[23], 1025);
         return b;
       },
       TABULA_HEADERCORRUPT, 0},
      // A name longer than its place is read whole (repair must reach it); the check refuses it.
      {"damaged field name length",
       [&] {
         auto b = sound;
         // The length byte of the second descriptor's name is set to 40; Open still reads the
         // descriptor and only CheckHeader refuses it.
         b[127 + 768 + 2] = 40;
         return b;
       },
       0, TABULA_HEADERCORRUPT},
      {"not a table", [&] { return std::vector<std::uint8_t>(text.begin(), text.end()); },
       TABULA_HEADERCORRUPT, 0},
      {"record size does not match the descriptors",
       [&] {
         auto b = sound;
         // A record size of 27 no longer matches the 26 the descriptors add up to.
         EncodeFixed16(&b[21], 27);
         return b;
       },
       0, TABULA_HEADERCORRUPT},
      {"format version 4",
       [&] {
         auto b = sound;
         // Format version byte 4 opens but CheckHeader reports TABULA_OLDVERSION.
         b[8] = 4;
         return b;
       },
       0, TABULA_OLDVERSION},
      {"next record number beyond the file",
       [&] {
         auto b = sound;
         // NextRecordNo 5 claims records the one-record file does not have.
         EncodeFixed32(&b[13], 5);
         return b;
       },
       0, TABULA_HEADERCORRUPT},
      {"partial record at the end",
       [&] { return std::vector<std::uint8_t>(sound.begin(), sound.end() - 3); }, 0,
       TABULA_HEADERCORRUPT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(Path("BAD.DAT"));
    std::vector<std::uint8_t> before;
    if (row.bytes) {
      before = row.bytes();
      WriteFileBytes("BAD.DAT", before);
    }
    TInstrumentedPlatform platform;
    // A fresh instrumented platform per row lets the counts below cover only this row's open,
    // check and close.
    TScopedPlatform installed(&platform);
    TDataFile file;
    file.SetFileName(Path("BAD.DAT"));
    file.SetTableName("BAD");
    std::uint16_t code = 0;
    std::string table;
    std::string message;
    try {
      file.Open();
      if (row.open_error == 0) file.CheckHeader();
    } catch (const ETabulaEngineError& e) {
      code = e.ErrorCode();
      table = e.ErrorTableName();
      message = e.what();
    }
    const std::uint16_t want = row.open_error != 0 ? row.open_error : row.check_error;
    EXPECT_EQ(code, want) << message;
    if (row.open_error != 0) {
      EXPECT_FALSE(file.Opened());
      // The file layer names the file; the data file names the table.
      EXPECT_TRUE(table == "BAD" || table == Path("BAD.DAT")) << table;
      EXPECT_NE(message.find(table), std::string::npos) << message;
    } else {
      EXPECT_EQ(table, "BAD");
    }
    // Neither a failed open nor a failed check may write to or truncate the damaged file.
    EXPECT_EQ(platform.Count(TInstrumentedPlatform::kWrite), 0u);
    EXPECT_EQ(platform.Count(TInstrumentedPlatform::kTruncate), 0u);
    file.Close();
    if (row.bytes) {
      // After Close the file holds exactly the bytes it had before.
      EXPECT_EQ(FileBytes("BAD.DAT"), before);
    }
  }
}

}  // namespace
}  // namespace tabula

namespace tabula {
namespace {

// Damage at random places never crashes the reader: every outcome is a clean open or an engine
// error, and the field readers stay inside the record images they are given.
TEST_F(DataFileTest, RandomDamageGivesEngineErrorsOnly) {
  {
    TDataFile file;
    CreateStaff(file);
    AppendRecords(file, {"Ann", "Bob", "Cecilia"});
  }
  const std::vector<std::uint8_t> sound = FileBytes("STAFF.DAT");
  // A fixed seed gives the same 200 damaged files on every run.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // The linear congruential step is dropped by 8 bits, so the top bits of each 32-bit state are
    // used.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> bytes = sound;
    // Each round overwrites one to six random bytes with random values.
    const int flips = 1 + static_cast<int>(next() % 6);
    for (int i = 0; i < flips; ++i) {
      bytes[next() % bytes.size()] = static_cast<std::uint8_t>(next());
    }
    // About one round in four also cuts the file to a random shorter length, which may be zero.
    if (next() % 4 == 0) bytes.resize(next() % bytes.size());
    WriteFileBytes("FUZZ.DAT", bytes);
    TDataFile file;
    file.SetFileName(Path("FUZZ.DAT"));
    try {
      file.Open();
      // The buffer has one byte more than four records, so a field reader running one byte past
      // its image stays within the buffer.
      std::vector<std::uint8_t> images(static_cast<std::size_t>(file.RecordSize()) * 4 + 1);
      const std::int32_t read = file.ReadRecordImages(1, 4, images.data());
      for (std::int32_t r = 0; r < read; ++r) {
        for (const TFieldDescriptor& d : file.Descriptors()) {
          // 264 bytes leave room for the largest value a damaged descriptor could claim.
          std::vector<std::uint8_t> value(256 + 8);
          bool is_null = false;
          ReadFieldValue(d, images.data() + static_cast<std::size_t>(r) * file.RecordSize(),
                         static_cast<std::size_t>(file.RecordSize()), value.data(), &is_null);
        }
      }
      file.CheckHeader();
    } catch (const ETabulaEngineError&) {
    }
  }
}

}  // namespace
}  // namespace tabula

namespace tabula {
namespace {

// An in-memory table runs the same code: it keeps its contents between opens and empties to
// exactly its header and descriptors.
TEST_F(DataFileTest, InMemoryTableBehavesLikeADiskTable) {
  // The process id keeps the name apart from other runs, since in-memory tables live in a list
  // shared across the whole process.
  const std::string name = "MEMSTAFF_" + std::to_string(getpid()) + ".DAT";
  {
    TDataFile file;
    // SetInMemory is called before SetFileName and before creating or opening.
    file.SetInMemory(true);
    file.SetFileName(name);
    // A BLOB block size of 0 is given here, and the reopened table reports 512.
    file.CreateTable(0, 0, StaffFields(), 0, "In memory", "", false, 1, 0);
    file.WriteHeader();
    file.WriteDescriptors();
    AppendRecords(file, {"Ann", "Bob"});
    EXPECT_EQ(file.GetSize(), 127u + 1536 + 52);
  }
  // No file appears on disk for an in-memory table.
  EXPECT_FALSE(std::filesystem::exists(Path(name)));
  TDataFile file;
  file.SetInMemory(true);
  file.SetFileName(name);
  // A second object opens the same name and finds the two records the first one wrote.
  file.Open();
  EXPECT_EQ(file.PhysicalRecordCount(), 2);
  EXPECT_EQ(file.GetBlobBlockSize(), 512);
  file.CheckHeader();
  std::uint8_t images[52];
  ASSERT_EQ(file.ReadRecordImages(1, 2, images), 2);
  EXPECT_EQ(std::memcmp(&images[26 + 10], "Bob", 4), 0);
  file.EmptyTable();
  EXPECT_EQ(file.GetSize(), 127u + 1536);
  file.Close();
  // The in-memory file stays in TFileList until removed, so it is removed here to free it.
  TFileList::Instance().Remove(name, /*in_memory=*/true);
}

// Another process learns of a header write only through the change counter.
TEST_F(DataFileTest, HeaderWriteOfAnotherProcessIsSeenThroughTheChangeCounter) {
  {
    TDataFile file;
    CreateStaff(file);
  }
  TDataFile reader;
  reader.SetFileName(Path("STAFF.DAT"));
  reader.Open();
  // The lambda runs in a child process, and its return value is the exit status: 0 only when
  // WriteHeader wrote.
  TChildProcess child(nullptr, [&] {
    TDataFile writer;
    writer.SetFileName(Path("STAFF.DAT"));
    writer.Open();
    writer.SetLastRecordID(500);
    const int status = writer.WriteHeader() ? 0 : 2;
    writer.Close();
    return status;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Wait(), 0);
  // The reader's header is not refreshed by itself; it still shows the old LastRecordID until
  // HeaderChanged is asked.
  EXPECT_EQ(reader.Header().LastRecordID, 0);
  EXPECT_TRUE(reader.HeaderChanged());
  EXPECT_EQ(reader.Header().ChangeCount, 2);
  EXPECT_EQ(reader.Header().LastRecordID, 500);
  EXPECT_FALSE(reader.HeaderChanged());
}

}  // namespace
}  // namespace tabula

namespace tabula {
namespace {

// The record cache's transfers counted at the system-call level on a real data file: one read
// for a read-ahead block, one write per run of consecutive dirty records.
TEST_F(DataFileTest, CacheTransfersCountedThroughThePlatform) {
  TTestOwner owner;
  {
    TDataFile file;
    file.SetOwner(&owner);
    CreateStaff(file);
    AppendRecords(file, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"});
  }
  TInstrumentedPlatform platform;
  TScopedPlatform installed(&platform);
  TDataFile file;
  file.SetOwner(&owner);
  file.SetFileName(Path("STAFF.DAT"));
  file.Open();
  // Counts are reset after Open, so only the cache's own transfers are counted.
  platform.ResetCounts();
  TRecord* first = file.Cache()->GetRecord(nullptr, 1, true, TReadDirection::kForward, false);
  file.Cache()->Unpin(first);
  EXPECT_EQ(platform.Count(TInstrumentedPlatform::kRead), 1u) << "12 records in one read-ahead";
  for (std::int32_t n : {3, 4, 5, 9}) {
    TRecord* record = file.Cache()->GetRecord(nullptr, n, true, TReadDirection::kForward, false);
    // One byte past kRecordFields is changed to 'z', enough to make each image differ.
    record->Image()[kRecordFields + 1] = 'z';
    record->SetDirty(true);
    file.Cache()->Unpin(record);
  }
  EXPECT_EQ(platform.Count(TInstrumentedPlatform::kRead), 1u) << "the rest came from the cache";
  EXPECT_TRUE(file.Cache()->WriteDirty());
  // Records 3, 4 and 5 are consecutive and go out in one write; record 9 stands alone and needs a
  // second.
  EXPECT_EQ(platform.Count(TInstrumentedPlatform::kWrite), 2u) << "records 3 to 5, then 9";
}

}  // namespace
}  // namespace tabula
