// libFuzzer target over the BLOB file's decoders: the header, the block headers, the checks of
// the open, and the chain walks that read, rewrite and free values. Built by scripts/fuzz only,
// never by the test build.
//
// The input is taken as the whole BLOB file of a small in-memory table whose data and index
// files are fixed (made once, by the engine): its records name values of one block, of several
// blocks, empty values, and the table's BLOB file has a free chain. Each input is
//  - decoded as a header and as a sequence of block headers;
//  - opened through a cursor, which reads every BLOB value of every record, whole and in
//    pieces, then rewrites one value, deletes a record and inserts one (walking, freeing and
//    allocating blocks of the damaged file), and reads every value again. Values are neither
//    read nor changed when the header's next block lies far beyond the input (see below).
// Every engine error is an answer; every sanitizer finding and every other exception aborts.
// The chain walks are the engine's own: each visits a block once, so none of them loops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/file/file_layer.h"
#include "engine/format/blob_file_format.h"
#include "engine/format/field_types.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

using tabula::TDataCursor;
using TBytes = std::vector<std::uint8_t>;

constexpr const char* kTableName = "BFuzz";
constexpr const char* kDataName = "BFuzz.DAT";
constexpr const char* kIndexName = "BFuzz.IDX";
constexpr const char* kBlobName = "BFuzz.BLB";
// Small blocks (46 data bytes each), so that values of several blocks stay short.
constexpr std::uint16_t kBlockSize = 64;

// Fields of the table, numbered from 1.
enum : std::uint16_t { kId = 1, kNotes, kPhoto };
constexpr std::uint16_t kBlobFields[] = {kNotes, kPhoto};

tabula::TTableDefinition FuzzTableDefinition() {
  using namespace tabula;
  const auto field = [](const char* name, std::uint8_t type, std::uint8_t subtype = 0) {
    TFieldDescriptor f;
    f.FieldName = name;
    f.FieldType = type;
    f.FieldSubType = subtype;
    return f;
  };
  TTableDefinition definition;
  definition.Fields = {field("Id", fldInteger), field("Notes", fldBlob, fldstMemo),
                       field("Photo", fldBlob, fldstGraphic)};
  TIndexDefinition primary;
  primary.FieldNumbers = {kId};
  primary.FieldDescending = {false};
  primary.Unique = true;
  definition.Indexes = {primary};
  definition.BlobBlockSize = kBlockSize;
  return definition;
}

using fuzz::MemoryFileBytes;
using fuzz::SetMemoryFileBytes;

TBytes Pattern(std::size_t length, std::uint8_t offset) {
  TBytes v(length);
  for (std::size_t i = 0; i < length; ++i) v[i] = static_cast<std::uint8_t>(i % 251 + offset);
  return v;
}

std::unique_ptr<TDataCursor> OpenTable(tabula::TDataDirectory& database) {
  auto cursor = std::make_unique<TDataCursor>(database);
  cursor->SetTableName(kTableName);
  cursor->SetInMemory(true);
  cursor->SetNaturalOrder(true);
  cursor->Open();
  return cursor;
}

// Gives field `field_no` of `image` the value `value`; false when the value could not be
// opened (a damaged chain).
bool SetBlob(TDataCursor& cursor, std::uint8_t* image, std::uint16_t field_no,
             const TBytes& value) {
  std::uint32_t size = 0;
  if (cursor.OpenBlob(field_no, image, TDataCursor::bmWrite, true, &size) != 0) return false;
  return cursor.TruncateBlob(field_no, image, 0) == 0 &&
         cursor.PutBlob(field_no, image, 0, static_cast<std::uint32_t>(value.size()),
                        value.data()) == 0;
}

TBytes NewRecord(TDataCursor& cursor, std::int32_t id, const TBytes& notes, const TBytes& photo) {
  TBytes image(static_cast<std::size_t>(cursor.RecordSize()));
  cursor.InitRecord(image.data());
  std::uint8_t value[4];
  tabula::EncodeFixed32(value, static_cast<std::uint32_t>(id));
  cursor.SetField(kId, image.data(), value, 4);
  if (!notes.empty() && !SetBlob(cursor, image.data(), kNotes, notes)) std::abort();
  if (!photo.empty() && !SetBlob(cursor, image.data(), kPhoto, photo)) std::abort();
  return image;
}

// Steps to the record with this Id in record-number order; false when there is none.
bool GoToId(TDataCursor& cursor, std::int32_t id, TBytes* image) {
  cursor.SetToBegin();
  for (int steps = 0; steps < 64 && cursor.GetNextRecord(image->data()) == 0; ++steps) {
    std::uint8_t value[8] = {};
    if (!cursor.GetField(kId, image->data(), value) &&
        static_cast<std::int32_t>(tabula::DecodeFixed32(value)) == id) {
      return true;
    }
  }
  return false;
}

// Makes the in-memory table: values of one block, of several blocks, of exactly one full
// block, empty values; then one value rewritten shorter and one record deleted, so that the
// BLOB file has a free chain. `stage` is called with the BLOB file's name after the inserts
// ("inserted") and at the end ("freed"), each time with the table closed.
void BuildFuzzTable(tabula::TDataDirectory& database,
                    const std::function<void(const char*)>& stage = nullptr) {
  using namespace tabula;
  {
    TDataCursor creator(database);
    creator.SetTableName(kTableName);
    creator.SetInMemory(true);
    creator.CreateTable(FuzzTableDefinition());
  }
  const std::string words = "alpha bravo charlie";
  {
    auto cursor = OpenTable(database);
    struct TRow {
      std::int32_t id;
      TBytes notes, photo;
    };
    const TRow rows[] = {
        {1, TBytes(words.begin(), words.end()), {}},
        {2, Pattern(200, 0), Pattern(100, 7)},
        {3, {}, {}},
        {4, Pattern(300, 3), {}},
        {5, Pattern(120, 5), Pattern(46, 1)},
        {6, Pattern(46, 9), {}},
        {7, {}, Pattern(47, 2)},
    };
    for (const TRow& row : rows) {
      TBytes image = NewRecord(*cursor, row.id, row.notes, row.photo);
      cursor->PostInsert(image.data(), false);
    }
    cursor->Close();
  }
  if (stage) stage("inserted");
  {
    auto cursor = OpenTable(database);
    TBytes image(static_cast<std::size_t>(cursor->RecordSize()));
    if (!GoToId(*cursor, 4, &image) || cursor->FetchCurrent(image.data(), true) != 0 ||
        !SetBlob(*cursor, image.data(), kNotes, Pattern(50, 4))) {
      std::abort();
    }
    cursor->PostEdit(image.data(), true, false);
    if (!GoToId(*cursor, 5, &image)) std::abort();
    cursor->DeleteCurrent(image.data(), false);
    cursor->Close();
  }
  if (stage) stage("freed");
}

// The fixed table: its data and index files' bytes, made on first use and kept for the whole
// run (never freed).
struct TFuzzTable {
  tabula::TDataSession session;
  tabula::TDataDirectory& database;
  TBytes data_file;
  TBytes index_file;

  TFuzzTable() : database(*session.OpenDatabase("", "")) {
    BuildFuzzTable(database);
    data_file = MemoryFileBytes(kDataName);
    index_file = MemoryFileBytes(kIndexName);
  }
};

TFuzzTable& FuzzTable() {
  static TFuzzTable* table = new TFuzzTable;
  return *table;
}

// Reads every BLOB value of every record: whole, and through an open buffer in pieces.
void ReadValues(TDataCursor& cursor) {
  TBytes image(static_cast<std::size_t>(cursor.RecordSize()));
  std::uint8_t piece[50];
  cursor.SetToBegin();
  for (int steps = 0; steps < 64 && cursor.GetNextRecord(image.data()) == 0; ++steps) {
    for (std::uint16_t field_no : kBlobFields) {
      try {
        (void)cursor.BlobValue(field_no, image.data());
      } catch (const tabula::ETabulaEngineError&) {
      }
      std::uint32_t size = 0;
      if (cursor.OpenBlob(field_no, image.data(), TDataCursor::bmRead, false, &size) != 0) {
        continue;
      }
      std::uint32_t length = 0;
      if (cursor.GetBlobSize(field_no, image.data(), &length) != 0 || length != size) {
        std::abort();
      }
      for (std::uint32_t offset = 0; offset <= size; offset += 37) {
        std::uint32_t read = 0;
        (void)cursor.GetBlob(field_no, image.data(), offset, sizeof piece, piece, &read);
        if (read > sizeof piece) std::abort();
      }
      if (cursor.FreeBlob(field_no, image.data()) != 0) std::abort();
    }
  }
}

// Rewrites a value, deletes a record and inserts one: each walks, frees or allocates blocks.
void ChangeValues(TDataCursor& cursor) {
  TBytes image(static_cast<std::size_t>(cursor.RecordSize()));
  try {
    if (GoToId(cursor, 2, &image) && cursor.FetchCurrent(image.data(), true) == 0 &&
        SetBlob(cursor, image.data(), kNotes, Pattern(150, 11))) {
      cursor.PostEdit(image.data(), true, false);
    }
  } catch (const tabula::ETabulaEngineError&) {
  }
  try {
    cursor.CancelEdit();
    if (GoToId(cursor, 1, &image)) cursor.DeleteCurrent(image.data(), false);
  } catch (const tabula::ETabulaEngineError&) {
  }
  try {
    TBytes fresh = NewRecord(cursor, 100, Pattern(100, 13), Pattern(10, 17));
    cursor.PostInsert(fresh.data(), false);
  } catch (const tabula::ETabulaEngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabula;
  TFuzzTable& table = FuzzTable();
  TBlobHeader header;
  const bool decoded = header.DecodeFrom(data, size);
  if (decoded) {
    for (std::size_t at = kBlobHeaderSize; at < size; at += kBlockSize) {
      TBlockHeader block;
      (void)block.DecodeFrom(data + at, size - at);
    }
  }
  // The open takes the header's next-block number as it is, and the block count it gives bounds
  // what is believed: an append goes to that block however far beyond the file's end it lies,
  // and a value's total length is allowed up to what that many blocks hold, so a header that
  // claims millions of blocks makes a read allocate, or an insert grow the in-memory file by,
  // gigabytes. So the values are read and changed only while the header's next block lies
  // within 1024 blocks of the input's end; beyond that the table is only opened.
  const bool blocks_nearby =
      decoded && header.NextBlock >= 1 &&
      BlockOffset(header.NextBlock, kBlockSize) <= size + std::size_t{1024} * kBlockSize;
  SetMemoryFileBytes(kDataName, table.data_file.data(), table.data_file.size());
  SetMemoryFileBytes(kIndexName, table.index_file.data(), table.index_file.size());
  SetMemoryFileBytes(kBlobName, data, size);
  // Verify, then repair, walk every value's chain whatever the blocks say; each must end.
  for (const bool verify : {true, false}) {
    try {
      TDataCursor maintenance(table.database);
      maintenance.SetTableName(kTableName);
      maintenance.SetInMemory(true);
      maintenance.SetExclusive(true);
      TRepairOptions options;
      options.VerifyOnly = verify;
      options.RestampBlobOwners = (size & 1) != 0;
      (void)maintenance.Repair(options);
    } catch (const ETabulaEngineError&) {
    }
  }
  SetMemoryFileBytes(kDataName, table.data_file.data(), table.data_file.size());
  SetMemoryFileBytes(kIndexName, table.index_file.data(), table.index_file.size());
  SetMemoryFileBytes(kBlobName, data, size);
  try {
    auto cursor = OpenTable(table.database);
    if (blocks_nearby) {
      ReadValues(*cursor);
      ChangeValues(*cursor);
      ReadValues(*cursor);
    }
    cursor->Close();
  } catch (const ETabulaEngineError&) {
  }
  return 0;
}
