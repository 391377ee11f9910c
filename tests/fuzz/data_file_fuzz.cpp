// libFuzzer target over the data file's decoders: the header, the field descriptors, the header
// checks, the record field readers and the value codecs. Built by scripts/fuzz only, never by the
// test build.
//
// The input is taken as the start of a data file: the 127-byte header, then the descriptors,
// then records. Every decoder must stay inside the bytes it is given and answer with 0 or an
// engine code; a sanitizer finding aborts.
//
// The input is also the whole data file of a small in-memory table whose index file is fixed
// (made once by the engine, with the table's records): verify, then repair, then verify again
// run over it. Every engine error is an answer; each pass must end, and the repair must write
// only inside what the table holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/file/file_layer.h"
#include "engine/format/data_file_format.h"
#include "engine/format/field_types.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

using TBytes = std::vector<std::uint8_t>;
constexpr const char* kTableName = "DFuzz";

using fuzz::MemoryFileBytes;
using fuzz::SetMemoryFileBytes;

// The fixed table: an integer key, a name, a date; eight records, one deleted. Its index file's
// bytes are made once and kept for the whole run (never freed).
struct TFuzzTable {
  tabula::TDataSession session;
  tabula::TDataDirectory& database;
  TBytes index_file;

  TFuzzTable() : database(*session.OpenDatabase("", "")) {
    using namespace tabula;
    const auto field = [](const char* name, std::uint8_t type, std::uint8_t size = 0) {
      TFieldDescriptor f;
      f.FieldName = name;
      f.FieldType = type;
      f.FieldSize = size;
      return f;
    };
    TTableDefinition definition;
    definition.Fields = {field("Id", fldInteger), field("Name", fldString, 10),
                         field("Born", fldDate)};
    TIndexDefinition primary;
    primary.FieldNumbers = {1};
    primary.FieldDescending = {false};
    primary.Unique = true;
    TIndexDefinition by_name;
    by_name.Name = "ByName";
    by_name.FieldNumbers = {2};
    by_name.FieldDescending = {false};
    definition.Indexes = {primary, by_name};
    TDataCursor creator(database);
    creator.SetTableName(kTableName);
    creator.SetInMemory(true);
    creator.CreateTable(definition);
    TDataCursor cursor(database);
    cursor.SetTableName(kTableName);
    cursor.SetInMemory(true);
    cursor.Open();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::int32_t id = 1; id <= 8; ++id) {
      cursor.InitRecord(image.data());
      std::uint8_t value[4];
      EncodeFixed32(value, static_cast<std::uint32_t>(id));
      cursor.SetField(1, image.data(), value, 4);
      const std::string name = "name" + std::to_string(id % 5);
      cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(name.data()),
                      name.size());
      cursor.PostInsert(image.data(), false);
    }
    cursor.SetToBegin();
    cursor.GetNextRecord(nullptr);
    cursor.DeleteCurrent(nullptr, false);
    cursor.Close();
    index_file = MemoryFileBytes(std::string(kTableName) + ".IDX");
  }
};

void VerifyAndRepair(const std::uint8_t* data, std::size_t size) {
  using namespace tabula;
  static TFuzzTable* table = new TFuzzTable;
  SetMemoryFileBytes(std::string(kTableName) + ".DAT", data, size);
  SetMemoryFileBytes(std::string(kTableName) + ".IDX", table->index_file.data(),
                     table->index_file.size());
  for (const bool verify : {true, false, true}) {
    try {
      TDataCursor maintenance(table->database);
      maintenance.SetTableName(kTableName);
      maintenance.SetInMemory(true);
      maintenance.SetExclusive(true);
      TRepairOptions options;
      options.VerifyOnly = verify;
      (void)maintenance.Repair(options);
    } catch (const ETabulaEngineError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabula;
  TDataHeader header;
  VerifyAndRepair(data, size);
  if (header.DecodeFrom(data, size) != 0) return 0;
  (void)header.PlainDescription();
  (void)header.PlainPassword();
  std::vector<TFieldDescriptor> descriptors;
  std::size_t at = kDataHeaderSize;
  const std::size_t count = header.FieldCount > kMaxFieldCount ? 0 : header.FieldCount;
  for (std::size_t i = 0; i < count; ++i) {
    TFieldDescriptor d;
    if (d.DecodeFrom(data + at, size - at) != 0) return 0;
    (void)d.QualifiedName();
    (void)d.SourceDirectory();
    descriptors.push_back(d);
    at += TFieldDescriptor::kEncodedLength;
  }
  (void)CheckDataHeader(header, descriptors, size);

  // Every field read out of every whole record that follows, as stored and unscrambled.
  const std::size_t record_size = header.RecordSize;
  std::vector<std::uint8_t> image(record_size);
  std::vector<std::uint8_t> value(512);
  for (; record_size > 0 && at + record_size <= size; at += record_size) {
    image.assign(data + at, data + at + record_size);
    if (header.Encrypted) ScrambleRun(image.data(), image.size(), kDataSeed);
    for (const TFieldDescriptor& d : descriptors) {
      bool is_null = false;
      if (ReadFieldValue(d, image.data(), image.size(), value.data(), &is_null) != 0) continue;
      std::string text;
      std::int64_t scaled = 0;
      int year = 0, month = 0, day = 0;
      std::int32_t day_number = 0, milliseconds = 0;
      switch (d.FieldType) {
        case fldBCD:
          if (d.PhysicalSize >= kBcdValueSize) {
            (void)DecodeBcd(value.data(), &scaled);
            (void)BcdToText(value.data(), &text);
          }
          break;
        case fldDate:
          (void)DecodeDate(static_cast<std::int32_t>(value[0] | value[1] << 8 | value[2] << 16 |
                                                     static_cast<std::uint32_t>(value[3]) << 24),
                           &year, &month, &day);
          break;
        case fldTimeStamp: {
          double stamp = 0;
          static_assert(sizeof stamp == 8);
          __builtin_memcpy(&stamp, value.data(), 8);
          (void)DecodeTimeStamp(stamp, &day_number, &milliseconds);
          break;
        }
        case fldExtendedFloat:
          (void)DecodeExtended(value.data());
          break;
        default:
          break;
      }
      // Storing the value back must stay inside the image too.
      (void)StoreFieldValue(d, image.data(), image.size(), value.data(), FieldValueSize(d));
    }
  }
  return 0;
}
