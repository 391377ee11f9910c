// libFuzzer target over the index file's decoders: the header block with its descriptors, the
// header checks of a table's first open, the page codec, and the tree walks that opening and
// verification run. Built by scripts/fuzz only, never by the test build.
//
// The input is taken as the whole index file of a small in-memory table whose data file is
// fixed (made once, by the engine, with the fields every seed's indexes use). Each input is
//  - decoded as a header block, and checked against the data file's fields;
//  - cut into 4096-byte pages, each decoded under the page format of every index slot the
//    header uses; a page that decodes must encode to an image that decodes again to the same
//    image, and the page searches must stay inside the page;
//  - opened as the table's index file (TIndexFile), and when the open's checks accept it, every
//    tree the table uses is walked: key count, first to last and last to first, a few seeks,
//    the tree check, and the text-index parameter chain;
//  - opened through a cursor, which walks the table in the order of every index.
// Every engine error is an answer. A walk that yields more keys than the file's pages can hold
// is a loop and aborts; so does every sanitizer finding and every other exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/file/file_layer.h"
#include "engine/format/collation.h"
#include "engine/format/data_file_format.h"
#include "engine/format/field_types.h"
#include "engine/format/index_format.h"
#include "engine/index/btree.h"
#include "engine/index/index_file.h"
#include "engine/index/index_page.h"
#include "engine/index/keys.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/data_table.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

using tabula::TDataCursor;
using TBytes = std::vector<std::uint8_t>;

constexpr const char* kTableName = "IFuzz";
constexpr const char* kDataName = "IFuzz.DAT";
constexpr const char* kIndexName = "IFuzz.IDX";
constexpr int kRecordCount = 40;

// Fields of the table, numbered from 1.
enum : std::uint16_t { kId = 1, kName, kNick, kAge, kTitle, kNotes };

// The index sets of the seeds; the fuzz target's own table uses the first.
enum TIndexVariant : int {
  ivSecondary,   // primary, a secondary, a case-insensitive one, two fields with one descending
  ivText,        // primary and a text index on the memo
  ivDeep,        // a wide non-unique key: several leaves under an interior root
  ivCompressed,  // the three leaf compressions, one index without subtree counts
  ivNoPrimary,   // no primary index, one descending secondary index
  ivVariantCount
};

tabula::TTableDefinition FuzzTableDefinition(int variant) {
  using namespace tabula;
  const auto field = [](const char* name, std::uint8_t type, std::uint16_t size = 0,
                        std::uint8_t subtype = 0) {
    TFieldDescriptor f;
    f.FieldName = name;
    f.FieldType = type;
    f.FieldSize = size;
    f.FieldSubType = subtype;
    return f;
  };
  const auto index = [](const char* name, std::vector<std::uint16_t> fields) {
    TIndexDefinition i;
    i.Name = name;
    i.FieldDescending.assign(fields.size(), false);
    i.FieldNumbers = std::move(fields);
    i.Unique = i.Name.empty();
    return i;
  };
  TTableDefinition definition;
  definition.Fields = {field("Id", fldInteger),        field("Name", fldString, 20),
                       field("Nick", fldString, 20),   field("Age", fldSmallInt),
                       field("Title", fldString, 200), field("Notes", fldBlob, 0, fldstMemo)};
  definition.BlobBlockSize = 512;
  TIndexDefinition primary = index("", {kId});
  switch (variant) {
    case ivSecondary: {
      TIndexDefinition nick = index("ByNick", {kNick});
      nick.CaseInsensitive = true;
      TIndexDefinition age_name = index("ByAgeName", {kAge, kName});
      age_name.FieldDescending = {true, false};
      definition.Indexes = {primary, index("ByName", {kName}), nick, age_name};
      break;
    }
    case ivText:
      definition.Indexes = {primary};
      break;
    case ivDeep:
      definition.Indexes = {primary, index("ByTitle", {kTitle})};
      break;
    case ivCompressed: {
      TIndexDefinition name = index("ByName", {kName});
      name.Compression = icDupByte;
      TIndexDefinition nick = index("ByNick", {kNick});
      nick.Compression = icTrailByte;
      nick.CaseInsensitive = true;
      TIndexDefinition title = index("ByTitle", {kTitle});
      title.Compression = icFull;
      TIndexDefinition age = index("ByAge", {kAge});
      age.NoSubtreeCounts = true;
      definition.Indexes = {primary, name, nick, title, age};
      break;
    }
    default: {
      TIndexDefinition age = index("ByAge", {kAge});
      age.Descending = true;
      definition.Indexes = {age};
      break;
    }
  }
  return definition;
}

using fuzz::MemoryFileBytes;
using fuzz::SetMemoryFileBytes;

// Makes the in-memory table of `variant` with its records. A text index is set up the way a
// tool does it: the "Sys Text" descriptor of the index file names the memo field before the
// records go in.
void BuildFuzzTable(tabula::TDataDirectory& database, int variant) {
  using namespace tabula;
  {
    TDataCursor creator(database);
    creator.SetTableName(kTableName);
    creator.SetInMemory(true);
    creator.CreateTable(FuzzTableDefinition(variant));
  }
  if (variant == ivText) {
    TBytes index = MemoryFileBytes(kIndexName);
    const std::size_t text = TIndexHeader::DescriptorOffset(kSysTextSlot);
    index[text + kDescFieldCount] = 1;
    EncodeFixed16(index.data() + text + kDescFieldNumbers, kNotes);
    SetMemoryFileBytes(kIndexName, index.data(), index.size());
  }
  static const char* const kNames[] = {"Smith",  "smithers", "SMITHSON", "Abel", "",      "Zed",
                                       "abbott", "Brown",    "brown",    "Ng",   "O'Hara"};
  static const char* const kWords[] = {"alpha", "bravo", "Charlie", "delta", "ECHO", "the"};
  TDataCursor cursor(database);
  cursor.SetTableName(kTableName);
  cursor.SetInMemory(true);
  cursor.Open();
  for (int i = 0; i < kRecordCount; ++i) {
    TBytes image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.InitRecord(image.data());
    std::uint8_t value[4];
    EncodeFixed32(value, static_cast<std::uint32_t>(i * 7 % kRecordCount + 1));
    cursor.SetField(kId, image.data(), value, 4);
    const auto text = [&](std::uint16_t field_no, const std::string& s) {
      cursor.SetField(field_no, image.data(), reinterpret_cast<const std::uint8_t*>(s.data()),
                      s.size());
    };
    const std::string name = kNames[i % 11];
    if (i % 13 != 5) text(kName, name);
    text(kNick, kNames[(i * 5 + 3) % 11]);
    if (i % 9 != 4) {
      EncodeFixed16(value, static_cast<std::uint16_t>(i % 6 * 10 - 20));
      cursor.SetField(kAge, image.data(), value, 2);
    }
    // Long titles that share long prefixes and end in zeros, for the compressed leaves.
    text(kTitle, std::string(120 + i % 5 * 15, 'T') + name + std::to_string(i % 17));
    if (i % 4 != 3) {
      const std::string notes = std::string(kWords[i % 6]) + " " + name + " " +
                                kWords[(i + 2) % 6] + " n" + std::to_string(i);
      std::uint32_t size = 0;
      if (cursor.OpenBlob(kNotes, image.data(), TDataCursor::bmWrite, true, &size) != 0 ||
          cursor.PutBlob(kNotes, image.data(), 0, static_cast<std::uint32_t>(notes.size()),
                         reinterpret_cast<const std::uint8_t*>(notes.data())) != 0) {
        std::abort();
      }
    }
    cursor.PostInsert(image.data(), false);
  }
  // Two deleted records: "Sys Deleted" keeps their keys.
  cursor.SetToBegin();
  for (int i = 0; i < 5; ++i) {
    if (cursor.GetNextRecord(nullptr) != 0) std::abort();
    if (i == 2 || i == 4) cursor.DeleteCurrent(nullptr, false);
  }
  cursor.Close();
}

// The fixed table: its data file's bytes and fields, made on first use and kept for the whole
// run (never freed).
struct TFuzzTable {
  tabula::TDataSession session;
  tabula::TDataDirectory& database;
  TBytes data_file;
  std::vector<tabula::TFieldDescriptor> fields;
  const tabula::TCollation* collation = nullptr;

  TFuzzTable() : database(*session.OpenDatabase("", "")) {
    BuildFuzzTable(database, ivSecondary);
    data_file = MemoryFileBytes(kDataName);
    TDataCursor cursor(database);
    cursor.SetTableName(kTableName);
    cursor.SetInMemory(true);
    cursor.Open();
    fields = cursor.Table()->DataFile().Descriptors();
    const tabula::TDataHeader& header = cursor.Table()->DataFile().Header();
    collation = tabula::FindCollation(header.LocaleID, header.SortID);
    if (collation == nullptr) std::abort();
    cursor.Close();
  }
};

TFuzzTable& FuzzTable() {
  static TFuzzTable* table = new TFuzzTable;
  return *table;
}

// Most keys the pages of an index file of `size` bytes can hold: the shortest leaf entry (full
// compression of a key that is all duplicate prefix and trailing zeros, and its value) is 6
// bytes. A walk past this many keys has met a key twice: it loops.
std::uint64_t KeyBound(std::size_t size) {
  return (size / tabula::kIndexBlockSize + 1) * (tabula::kPageEntryArea / 6 + 1);
}

// The slots whose trees the table uses: the primary index unless it has none, the secondary
// indexes, "Sys Deleted" and "Sys Text".
std::vector<int> SlotsInUse(const tabula::TIndexHeader& header) {
  std::vector<int> slots;
  if (!header.NoPrimaryIndex) slots.push_back(tabula::kPrimarySlot);
  for (int slot = 1; slot <= header.SecondaryCount && slot <= tabula::kMaxSecondaryIndexes;
       ++slot) {
    slots.push_back(slot);
  }
  slots.push_back(tabula::kSysDeletedSlot);
  slots.push_back(tabula::kSysTextSlot);
  return slots;
}

// Every whole or partial page of the input under each slot's page format.
void DecodePages(const tabula::TIndexHeader& header, const std::uint8_t* data, std::size_t size) {
  using namespace tabula;
  std::vector<TPageFormat> formats;
  for (int slot : SlotsInUse(header)) {
    const TPageFormat format = TPageFormat::FromDescriptor(header.Descriptors[slot], slot);
    if (format.KeyLength < 1 || format.KeyLength > kMaxKeyLength) continue;
    const bool seen = std::any_of(formats.begin(), formats.end(), [&](const TPageFormat& f) {
      return f.KeyLength == format.KeyLength && f.Unique == format.Unique &&
             f.NoSubtreeCounts == format.NoSubtreeCounts && f.Descending == format.Descending &&
             f.Compression == format.Compression;
    });
    if (!seen) formats.push_back(format);
  }
  const std::uint32_t page_count = header.NextPage > 0 ? header.NextPage - 1 : 0;
  const TBytewiseKeyComparator ascending(false);
  TPage page, again;
  TBytes image(kPageSize), image_again(kPageSize);
  for (std::size_t at = kPageSize; at < size; at += kPageSize) {
    const auto number = static_cast<std::uint32_t>(at / kPageSize);
    const std::size_t length = std::min(kPageSize, size - at);
    for (const TPageFormat& format : formats) {
      page.Reset(format, number, 1);
      if (page.DecodeFrom(data + at, length, page_count) != 0) continue;
      // What decodes must encode to an image that decodes to the same image.
      page.EncodeTo(image.data());
      again.Reset(format, number, 1);
      if (again.DecodeFrom(image.data(), image.size(), page_count) != 0) std::abort();
      again.EncodeTo(image_again.data());
      if (image != image_again) std::abort();
      if (page.PageType() == ptRawData || page.Count() == 0) continue;
      (void)page.Total();
      (void)page.CountBefore(page.Count());
      for (int i : {1, (page.Count() + 1) / 2, page.Count()}) {
        const std::uint8_t* key = page.Key(i);
        const int found = page.FindLastNotGreater(key, format.KeyLength, ascending);
        const int less = page.FindLastLess(key, format.KeyLength, ascending);
        const int exact = page.FindExact(key, format.KeyLength, ascending);
        if (found < 0 || found > page.Count() || less < 0 || less > page.Count() || exact < 0 ||
            exact > page.Count()) {
          std::abort();
        }
      }
    }
  }
}

// The walks of one tree. Engine errors propagate.
void WalkTree(tabula::TIndexFile& index, int slot, std::uint64_t bound) {
  using namespace tabula;
  TFuzzTable& table = FuzzTable();
  TKeyIndexDef definition;
  const std::uint16_t code =
      MakeKeyIndexDef(index.Descriptor(slot), slot, table.fields, &definition);
  if (code != 0) RaiseTableError(code, kTableName);
  const TIndexKeys keys(std::move(definition), *table.collation);
  const TIndexKeysComparator comparator(keys);
  TBTree tree = index.Tree(slot, comparator);
  std::uint64_t count = 0;
  tree.KeyCount(&count);
  TTreePosition at;
  std::uint64_t steps = 0;
  tree.First(&at);
  for (bool moved = at.Valid(); moved;) {
    if (++steps > bound) std::abort();  // a loop
    tree.Next(&at, &moved);
  }
  steps = 0;
  tree.Last(&at);
  for (bool moved = at.Valid(); moved;) {
    if (++steps > bound) std::abort();
    tree.Prior(&at, &moved);
  }
  if (at.Valid()) {
    const TBytes first = at.Key;
    bool found = false;
    tree.Seek(first.data(), first.size(), &at, &found);
    tree.SeekLast(first.data(), first.size() / 2, &at);
    std::uint64_t visited = 0;
    tree.ScanLeaves(at, nullptr, 0, bound, [&](const std::uint8_t*, std::uint32_t) {
      if (++visited > bound) std::abort();
      return true;
    });
  }
  if (!tree.Format().NoSubtreeCounts && count > 0) {
    tree.SeekOrdinal(1, &at);
    tree.SeekOrdinal(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(count / 2 + 1, 0xFFFFFFFFu)), &at);
  }
  std::uint64_t checked = 0;
  (void)tree.CheckTree(&checked);
}

void OpenAndWalk(std::size_t size) {
  using namespace tabula;
  TFuzzTable& table = FuzzTable();
  TIndexFile index;
  index.SetInMemory(true);
  index.SetFileName(kIndexName);
  index.SetTableName(kTableName);
  // A small page cache, so that the walks also evict.
  index.SetDataBufferSize(4 * 8192);
  index.Open();
  index.CheckHeader(table.fields);
  const std::uint64_t bound = KeyBound(size);
  for (int slot : SlotsInUse(index.Header())) {
    try {
      WalkTree(index, slot, bound);
    } catch (const ETabulaEngineError&) {
    }
  }
  (void)index.ReadParameterChain();
  index.Close();
}

// The table opened through a cursor with this index file, walked in every index's order.
void CursorWalk(std::size_t size) {
  using namespace tabula;
  TFuzzTable& table = FuzzTable();
  TDataCursor cursor(table.database);
  cursor.SetTableName(kTableName);
  cursor.SetInMemory(true);
  cursor.Open();
  std::vector<std::string> names;
  if (cursor.HasPrimaryIndex()) names.push_back("");
  for (int slot = 1; slot <= cursor.SecondaryIndexCount(); ++slot) {
    names.push_back(cursor.IndexDescriptor(slot).Name);
  }
  const std::uint64_t bound = KeyBound(size) + kRecordCount;
  TBytes image(static_cast<std::size_t>(cursor.RecordSize()));
  for (const std::string& name : names) {
    try {
      cursor.SetIndexName(name);
      std::uint64_t steps = 0;
      cursor.SetToBegin();
      while (cursor.GetNextRecord(image.data()) == 0) {
        if (++steps > bound) std::abort();
      }
      steps = 0;
      cursor.SetToEnd();
      while (cursor.GetPriorRecord(image.data()) == 0) {
        if (++steps > bound) std::abort();
      }
      (void)cursor.GetRecordCount();
      cursor.SetToRecNo(kRecordCount / 2);
    } catch (const ETabulaEngineError&) {
    }
  }
  cursor.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabula;
  TFuzzTable& table = FuzzTable();
  TIndexHeader header;
  if (header.DecodeFrom(data, size) == 0) {
    (void)CheckIndexHeader(header, table.fields);
    DecodePages(header, data, size);
  }
  SetMemoryFileBytes(kDataName, table.data_file.data(), table.data_file.size());
  SetMemoryFileBytes(kIndexName, data, size);
  bool accepted = false;
  try {
    OpenAndWalk(size);
    accepted = true;
  } catch (const ETabulaEngineError&) {
  }
  if (accepted) {
    // The cursor may rewrite the headers: both files start from the input again.
    SetMemoryFileBytes(kIndexName, data, size);
    try {
      CursorWalk(size);
    } catch (const ETabulaEngineError&) {
    }
  }
  return 0;
}
