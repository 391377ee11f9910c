// tabula-info: shows what a table's data file holds.
//
//   tabula-info [--records] TABLE
//   tabula-info --filter EXPR [--case-insensitive] [--no-partial-compare] TABLE
//   tabula-info --verify TABLE
//
// Prints the data file's header, its field descriptors, the index descriptors of the index
// file (TABLE.IDX) and, for a table with BLOB fields, the BLOB file's header (TABLE.BLB: block
// size, blocks, length of the free chain) as aligned tables; with --records also the active
// records as CSV (one header line of field names, then one line per record; a memo shows its
// text, any other BLOB value its size).
// With --filter it prints instead the active records for which the condition EXPR is true, as
// the same CSV in record-number order, then a line with the filter's optimise level and the
// number of records that pass. --case-insensitive and --no-partial-compare are the filter's
// options (string equality ignores case; 'Smi*' is compared exactly, not as a prefix).
// With --verify it runs the engine's verify of the table's records and indexes instead and
// prints its log lines; exit code 3 when it found problems (tabula-repair fixes them).
// TABLE is the table's path, with or without an extension (the data file is TABLE.DAT).
//
// The tool only reads: it opens the data file shared and never writes. Without --filter it
// reads the files directly and takes no record or table locks. With --filter it reads through
// a read-only engine cursor, which takes the brief read locks of any reader (so it waits while
// another process commits); it refuses a table without its index file, for which the engine
// would make a new one. --verify opens the table exclusively (so it refuses a table another
// process has open) and writes nothing; a missing index file is one of its findings. A damaged or
// foreign file, and a condition that does not parse or check, are reported with the engine's error
// message on standard error and exit code 1; a usage error gives exit code 2.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/format/data_file_format.h"
#include "engine/format/field_types.h"
#include "engine/format/index_format.h"
#include "engine/index/index_file.h"
#include "engine/sql/filter.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"

namespace tabula {
namespace {

constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitProblems = 3;

void PrintUsage(std::ostream& out) {
  out << "usage: tabula-info [--records] TABLE\n"
         "       tabula-info --filter EXPR [--case-insensitive] [--no-partial-compare] TABLE\n"
         "       tabula-info --verify TABLE\n"
         "  Shows the header and field descriptors of TABLE's data file (TABLE.DAT);\n"
         "  --records also lists the active records as CSV.\n"
         "  --filter lists instead the records for which the condition EXPR is true\n"
         "  (for example \"Age > 30 AND Name = 'Smi*'\"), then the filter's optimise level\n"
         "  and their count; --case-insensitive makes string equality ignore case,\n"
         "  --no-partial-compare compares 'Smi*' exactly instead of as a prefix.\n"
         "  --verify checks the table's records and indexes, prints the verify log and\n"
         "  changes nothing; exit code 0 when the table is sound, 3 when problems were found\n"
         "  (tabula-repair repairs them).\n";
}

// A file of the table: the table path with its extension (if any) replaced by `extension`.
std::string TableFileName(const std::string& table, const char* extension) {
  const std::size_t slash = table.find_last_of("/\\");
  const std::size_t dot = table.find_last_of('.');
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? table.substr(0, dot) : table) + extension;
}

std::string FormatDouble(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("?");
}

std::string FormatDate(std::int32_t day_number) {
  int year = 0, month = 0, day = 0;
  if (!DecodeDate(day_number, &year, &month, &day)) return "?" + std::to_string(day_number);
  return FormatDateParts(year, month, day);
}

std::string FormatTime(std::int32_t milliseconds) {
  if (milliseconds < 0 || milliseconds >= kMillisecondsPerDay) {
    return "?" + std::to_string(milliseconds);
  }
  const int seconds = milliseconds / 1000;
  std::string text = FormatClockTime(seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (milliseconds % 1000 != 0) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, ".%03d", milliseconds % 1000);
    text += buffer;
  }
  return text;
}

std::string FormatTimeStamp(double value) {
  std::int32_t day = 0, milliseconds = 0;
  if (!DecodeTimeStamp(value, &day, &milliseconds)) return "?" + FormatDouble(value);
  return FormatDate(day) + " " + FormatTime(milliseconds);
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// The header's LastUpdated as a date and time: the stored value plus 693594 is the date-time
// (days since 1899-12-30), plus 693594 again the day number.
std::string FormatLastUpdated(double stored) {
  const double days = stored + 2 * kDateTimeDelta;
  if (!(days >= 1 && days < 3652060)) return FormatDouble(stored);
  const double whole = static_cast<double>(static_cast<std::int64_t>(days));
  const std::int32_t milliseconds =
      static_cast<std::int32_t>((days - whole) * kMillisecondsPerDay + 0.5);
  return FormatTimeStamp(EncodeTimeStamp(static_cast<std::int32_t>(whole),
                                         std::min(milliseconds, kMillisecondsPerDay - 1)));
}

// A BLOB value: a memo's text, any other value's size ("1234 bytes"); empty for an empty
// value, "?" when the table's BLOB file is missing.
std::string FormatBlob(const TFieldDescriptor& d, const std::uint8_t* image, std::size_t size,
                       TBlobFile* blob) {
  if (static_cast<std::size_t>(d.FieldOffset) + kSlotLength > size) return "?";
  const std::uint8_t* area = image + d.FieldOffset;
  const std::int32_t first = static_cast<std::int32_t>(DecodeFixed32(area + kSlotFirstBlock));
  const std::int32_t owner = static_cast<std::int32_t>(DecodeFixed32(area + kSlotOwner));
  if (first == 0) return "";
  if (blob == nullptr) return "?";
  std::vector<std::uint8_t> value;
  blob->ReadValue(nullptr, first, owner, &value);
  if (d.FieldSubType == fldstMemo || d.FieldSubType == fldstFmtMemo) {
    return std::string(value.begin(), value.end());
  }
  return std::to_string(value.size()) + " bytes";
}

// The value of a field in a record image as text; empty for null.
std::string FormatValue(const TFieldDescriptor& d, const std::uint8_t* image, std::size_t size,
                        TBlobFile* blob) {
  if (d.FieldType == fldBlob) return FormatBlob(d, image, size, blob);
  std::vector<std::uint8_t> value(std::max<std::size_t>(FieldValueSize(d), 8) + 1, 0);
  bool is_null = true;
  if (ReadFieldValue(d, image, size, value.data(), &is_null) != 0) return "?";
  if (is_null) return "";
  const std::uint8_t* v = value.data();
  switch (d.FieldType) {
    case fldString: {
      std::string text(reinterpret_cast<const char*>(v), d.PhysicalSize);
      return text.substr(0, text.find('\0'));
    }
    case fldDate:
      return FormatDate(static_cast<std::int32_t>(DecodeFixed32(v)));
    case fldBoolean:
      return DecodeFixed16(v) != 0 ? "true" : "false";
    case fldSmallInt:
      return std::to_string(static_cast<std::int16_t>(DecodeFixed16(v)));
    case fldInteger:
      return std::to_string(static_cast<std::int32_t>(DecodeFixed32(v)));
    case fldFloat:
      return FormatDouble(DecodeDouble(v));
    case fldBCD: {
      std::string text;
      return BcdToText(v, &text) ? text : "?";
    }
    case fldTime:
      return FormatTime(static_cast<std::int32_t>(DecodeFixed32(v)));
    case fldTimeStamp:
      return FormatTimeStamp(DecodeDouble(v));
    case fldWord:
      return std::to_string(DecodeFixed16(v));
    case fldUnsignedInteger:
      return std::to_string(DecodeFixed32(v));
    case fldExtendedFloat:
      return FormatDouble(DecodeExtended(v));
    case fldLargeInt:
      return std::to_string(static_cast<std::int64_t>(DecodeFixed64(v)));
    default:
      return Hex(v, d.PhysicalSize);
  }
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// Prints rows as columns padded to their widest cell, separated by two blanks.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << '\n';
  }
}

void PrintHeader(const TDataHeader& h, const std::string& file_name) {
  const std::string version_text(FormatVersionText(h.FormatVersion));
  char locale[32];
  std::snprintf(locale, sizeof locale, "0x%04X, sort %u", h.LocaleID, h.SortID);
  PrintTable({
      {"Data file", file_name},
      {"Format version", (version_text.empty() ? std::string("unknown") : version_text) + " (" +
                             std::to_string(h.FormatVersion) + ")"},
      {"Records", std::to_string(h.PhysicalRecordCount())},
      {"Next record", std::to_string(h.NextRecordNo)},
      {"First free record", std::to_string(h.FirstFreeRecord)},
      {"Record size", std::to_string(h.RecordSize)},
      {"Field count", std::to_string(h.FieldCount)},
      {"BLOB fields", std::to_string(h.BlobFieldCount)},
      {"BLOB block size", std::to_string(h.GetBlobBlockSize())},
      {"Change counter", std::to_string(h.ChangeCount)},
      {"Last record ID", std::to_string(h.LastRecordID)},
      {"Last BLOB ID", std::to_string(h.LastBlobID)},
      {"Encrypted", h.Encrypted ? "yes" : "no"},
      {"Locale", locale},
      {"User version",
       std::to_string(h.UserMajorVersion) + "." + std::to_string(h.UserMinorVersion)},
      {"Last updated", FormatLastUpdated(h.LastUpdated)},
      {"Engine version", std::to_string(h.EngineVersion)},
      {"Description", h.PlainDescription()},
  });
}

void PrintDescriptors(const TDataFile& file) {
  std::vector<std::vector<std::string>> rows = {{"No", "Name", "Type", "Subtype", "Size", "Scale",
                                                 "Offset", "Required", "Min", "Max", "Default"}};
  for (const TFieldDescriptor& d : file.Descriptors()) {
    rows.push_back({std::to_string(d.FieldNo), d.FieldName, std::string(FieldTypeName(d.FieldType)),
                    std::to_string(d.FieldSubType), std::to_string(d.FieldSize),
                    std::to_string(d.FieldScale), std::to_string(d.FieldOffset),
                    d.Required ? "yes" : "no", d.MinValue, d.MaxValue, d.DefaultValue});
  }
  PrintTable(rows);
}

const char* CompressionName(std::uint8_t compression) {
  switch (compression) {
    case icNone:
      return "none";
    case icDupByte:
      return "dupbyte";
    case icTrailByte:
      return "trailbyte";
    case icFull:
      return "full";
    default:
      return "?";
  }
}

// Counts the pages of the tree under `page_number`. Every page is fetched through the index
// file's checks, so a damaged tree is raised as TABULA_INDEXCORRUPT; a path deeper than the
// deepest a sound tree has is damaged too (it can only be a loop).
std::uint64_t CountTreePages(TIndexFile& index, int slot, std::uint32_t page_number, int depth) {
  if (page_number == 0) return 0;
  if (depth > kMaxTreeDepth) index.RaiseIndexCorrupt();
  TPage* page = index.FetchPage(slot, page_number, false);
  std::vector<std::uint32_t> children;
  if (!page->IsLeaf()) {
    for (int i = 1; i <= page->Count(); ++i) children.push_back(page->Value(i));
  }
  index.ReleasePage(page);
  std::uint64_t pages = 1;
  for (std::uint32_t child : children) pages += CountTreePages(index, slot, child, depth + 1);
  return pages;
}

// The index descriptors of the index file: one row per index in use (primary, secondary and
// the two system indexes), with its fields by name, options, key length, compression, root
// page, the pages its tree has and the keys it holds.
void PrintIndexes(const TDataFile& file, const std::string& table) {
  TIndexFile index;
  index.SetFileName(TableFileName(table, ".IDX"));
  if (!index.Exists()) {
    // The engine makes a new index file when it next opens the table; nothing to show.
    PrintTable({{"Index file", index.FileName() + " (missing)"}});
    return;
  }
  index.SetTableName(file.TableName());
  index.SetExclusive(false);
  index.SetEncrypted(file.Encrypted());
  index.Open();
  index.CheckHeader(file.Descriptors());
  const TIndexHeader& h = index.Header();
  PrintTable({
      {"Index file", index.FileName()},
      {"Change counter", std::to_string(h.ChangeCount)},
      {"Pages", std::to_string(h.NextPage - 1)},
      {"Live records", std::to_string(h.RecordCount)},
      {"Primary index", h.NoPrimaryIndex ? "internal (record identifier)" : "defined"},
  });
  std::cout << '\n';
  std::vector<std::vector<std::string>> rows = {
      {"Slot", "Name", "Fields", "Options", "Key length", "Compression", "Root", "Pages", "Keys"}};
  const std::vector<TFieldDescriptor>& fields = file.Descriptors();
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    if (!h.SlotInUse(slot)) continue;
    const TIndexDescriptor& d = h.Descriptors[slot];
    std::string field_text;
    for (int i = 0; i < d.FieldCount; ++i) {
      const std::uint16_t no = d.FieldNumbers[static_cast<std::size_t>(i)];
      if (i) field_text += ";";
      field_text +=
          no >= 1 && no <= fields.size() ? fields[no - 1u].FieldName : "#" + std::to_string(no);
      if (d.FieldDescending[static_cast<std::size_t>(i)]) field_text += " desc";
    }
    std::string options;
    const auto add = [&options](bool on, const char* name) {
      if (on) options += options.empty() ? name : std::string(",") + name;
    };
    add(d.Unique, "unique");
    add(d.CaseInsensitive, "case-insensitive");
    add(d.Descending, "descending");
    add(d.NoSubtreeCounts, "no-counts");
    std::string name = slot == kPrimarySlot ? "(primary)" : d.Name;
    const std::uint64_t pages = CountTreePages(index, slot, d.RootPage, 1);
    std::string keys = "-";
    if (!d.NoSubtreeCounts) {
      TBytewiseKeyComparator bytewise;
      TBTree tree = index.Tree(slot, bytewise);
      std::uint64_t count = 0;
      tree.KeyCount(&count);
      keys = std::to_string(count);
    }
    rows.push_back({std::to_string(slot), name, field_text, options.empty() ? "-" : options,
                    std::to_string(d.KeyLength), CompressionName(d.Compression),
                    std::to_string(d.RootPage), std::to_string(pages), keys});
  }
  PrintTable(rows);
  index.Close();
}

// The BLOB file of a table with BLOB fields, opened shared; null when it is missing.
std::unique_ptr<TBlobFile> OpenBlobFile(const TDataFile& file, const std::string& table) {
  auto blob = std::make_unique<TBlobFile>();
  blob->SetFileName(TableFileName(table, ".BLB"));
  if (!blob->Exists()) return nullptr;
  blob->SetTableName(file.TableName());
  blob->SetExclusive(false);
  blob->SetBlockSize(file.GetBlobBlockSize());
  blob->SetEncrypted(file.Encrypted());
  blob->Open();
  return blob;
}

// The blocks of the free chain; a link outside the file or back into the chain is damage.
std::int64_t FreeChainLength(TBlobFile& blob) {
  std::unordered_set<std::int32_t> seen;
  for (std::int32_t n = blob.Header().FirstFreeBlock; n != 0;) {
    if (n < 1 || n > blob.BlockCount() || !seen.insert(n).second) {
      RaiseTableError(TABULA_MEMOCORRUPT, blob.TableName());
    }
    TBlock* block = blob.GetBlock(nullptr, n, 1, false);
    n = block->Next();
    blob.Unpin(block);
  }
  return static_cast<std::int64_t>(seen.size());
}

void PrintBlobFile(TBlobFile* blob, const std::string& table) {
  if (blob == nullptr) {
    PrintTable({{"BLOB file", TableFileName(table, ".BLB") + " (missing)"}});
    return;
  }
  const TBlobHeader& h = blob->Header();
  PrintTable({
      {"BLOB file", blob->FileName()},
      {"Change counter", std::to_string(h.ChangeCount)},
      {"Block size", std::to_string(blob->BlockSize())},
      {"Blocks", std::to_string(blob->BlockCount())},
      {"Free chain length", std::to_string(FreeChainLength(*blob))},
  });
}

void PrintCsvHeader(const std::vector<TFieldDescriptor>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    line += (i ? "," : "") + CsvField(fields[i].FieldName);
  }
  std::cout << line << '\n';
}

void PrintCsvRecord(const std::vector<TFieldDescriptor>& fields, const std::uint8_t* image,
                    std::size_t size, TBlobFile* blob) {
  std::string line;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    line += (f ? "," : "") + CsvField(FormatValue(fields[f], image, size, blob));
  }
  std::cout << line << '\n';
}

void PrintRecords(TDataFile& file, TBlobFile* blob) {
  const std::vector<TFieldDescriptor>& fields = file.Descriptors();
  PrintCsvHeader(fields);
  const std::size_t record_size = static_cast<std::size_t>(file.RecordSize());
  const std::int32_t block = std::max<std::int32_t>(1, 65536 / file.RecordSize());
  std::vector<std::uint8_t> buffer(record_size * static_cast<std::size_t>(block));
  const std::int32_t total = file.PhysicalRecordCount();
  for (std::int32_t first = 1; first <= total; first += block) {
    const std::int32_t count = std::min(block, total - first + 1);
    const std::int32_t read = file.ReadRecordImages(first, count, buffer.data());
    if (read < count) RaiseTableError(TABULA_READERR, file.TableName());
    for (std::int32_t i = 0; i < read; ++i) {
      const std::uint8_t* image = buffer.data() + static_cast<std::size_t>(i) * record_size;
      if (RecordStatus(image) != kStatusActive) continue;
      PrintCsvRecord(fields, image, record_size, blob);
    }
  }
}

// The password callback of the tool's cursors: an encrypted table is opened with its own
// password, since the rest of the tool shows its records without one too.
void InstallOwnPassword(TDataSession& session, TDataCursor& cursor) {
  cursor.SetPasswordCallback(
      [&session](TDataCursor& sender, void*) {
        const std::string password = sender.Table()->DataFile().GetPassword();
        if (session.HasPassword(password)) return false;
        session.AddPassword(password);
        return true;
      },
      nullptr);
}

// --filter: the active records of TABLE for which `condition` is true, as CSV in record-number
// order, then the filter's optimise level and their number. The table is read through a
// read-only engine cursor; an encrypted table is opened with its own password, since the rest
// of the tool shows its records without one too.
void PrintFilteredRecords(const std::string& table, const std::string& condition,
                          const TFilterOptions& options) {
  const std::size_t slash = table.find_last_of("/\\");
  const std::string directory = slash == std::string::npos ? "." : table.substr(0, slash + 1);
  TDataSession session;
  TDataCursor cursor(*session.OpenDatabase("", directory));
  cursor.SetTableName(slash == std::string::npos ? table : table.substr(slash + 1));
  cursor.SetReadOnly(true);
  cursor.SetNaturalOrder(true);
  InstallOwnPassword(session, cursor);
  cursor.Open();
  const TFilterHandle handle = AddExpressionFilter(cursor, condition, options);
  const int level = FilterOptimizeLevel(cursor, handle);
  TDataTable& data_table = *cursor.Table();
  TBlobFile* blob = data_table.HasBlobFile() ? &data_table.BlobFile() : nullptr;
  const std::vector<TFieldDescriptor>& fields = cursor.Descriptors();
  PrintCsvHeader(fields);
  const std::size_t record_size = static_cast<std::size_t>(cursor.RecordSize());
  std::vector<std::uint8_t> buffer(record_size);
  std::int64_t count = 0;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(buffer.data()) == 0) {
    PrintCsvRecord(fields, buffer.data(), record_size, blob);
    ++count;
  }
  std::cout << "optimise level " << level << " (0 none, 1 partial, 2 full); " << count
            << (count == 1 ? " record passes" : " records pass") << '\n';
  cursor.Close();
}

// --verify: the engine's verify of TABLE on an exclusive cursor, its log lines on standard
// output; true when the table is sound.
bool VerifyTable(const std::string& table) {
  const std::size_t slash = table.find_last_of("/\\");
  const std::string directory = slash == std::string::npos ? "." : table.substr(0, slash + 1);
  TDataSession session;
  TDataCursor cursor(*session.OpenDatabase("", directory));
  cursor.SetTableName(slash == std::string::npos ? table : table.substr(slash + 1));
  cursor.SetExclusive(true);
  InstallOwnPassword(session, cursor);
  cursor.OnRepairLog = [](TDataCursor&, const std::string& line) {
    std::cout << line << '\n' << std::flush;
  };
  TRepairOptions options;
  options.VerifyOnly = true;
  return cursor.Repair(options);
}

int Run(int argc, char** argv) {
  bool records = false;
  bool verify = false;
  bool filter = false;
  std::string condition;
  TFilterOptions options;
  bool filter_options = false;
  std::string table;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records") {
      records = true;
    } else if (arg == "--verify") {
      verify = true;
    } else if (arg == "--filter") {
      if (i + 1 == argc) {
        std::cerr << "tabula-info: --filter needs a condition\n";
        PrintUsage(std::cerr);
        return kExitUsage;
      }
      filter = true;
      condition = argv[++i];
    } else if (arg == "--case-insensitive") {
      options.CaseInsensitive = true;
      filter_options = true;
    } else if (arg == "--no-partial-compare") {
      options.NoPartialCompare = true;
      filter_options = true;
    } else if (arg == "--help" || arg == "-h") {
      PrintUsage(std::cout);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "tabula-info: unknown option " << arg << '\n';
      PrintUsage(std::cerr);
      return kExitUsage;
    } else if (table.empty()) {
      table = arg;
    } else {
      PrintUsage(std::cerr);
      return kExitUsage;
    }
  }
  if (table.empty()) {
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  if (filter_options && !filter) {
    std::cerr << "tabula-info: --case-insensitive and --no-partial-compare need --filter\n";
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  if (verify && (records || filter || filter_options)) {
    std::cerr << "tabula-info: --verify takes no other option\n";
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  try {
    // A table of an older format version: its header, and what converts it. (Its descriptors
    // have another layout, and the engine opens nothing but the current version.)
    {
      std::ifstream in(TableFileName(table, ".DAT"), std::ios::binary);
      std::uint8_t bytes[kDataHeaderSize];
      TDataHeader old;
      if (in.read(reinterpret_cast<char*>(bytes), sizeof bytes) &&
          old.DecodeFrom(bytes, sizeof bytes) == 0 && old.FormatVersion < kDataFormatVersion) {
        if (!verify && !filter) PrintHeader(old, TableFileName(table, ".DAT"));
        std::cout.flush();
        std::cerr << "tabula-info: " << table << " has the older table format "
                  << FormatVersionText(old.FormatVersion) << " ["
                  << EngineErrorName(TABULA_OLDVERSION) << ", " << TABULA_OLDVERSION
                  << "]; 'tabula-repair upgrade " << table << "' converts it\n";
        return kExitEngineError;
      }
    }
    TDataFile file;
    file.SetFileName(TableFileName(table, ".DAT"));
    file.SetExclusive(false);
    file.Open();
    if (verify) {
      // A missing data file is reported as without --verify; a missing index file is a finding
      // of the verify itself, which writes nothing.
      file.Close();
      return VerifyTable(table) ? 0 : kExitProblems;
    }
    if (filter) {
      // A missing or damaged data file is reported as without --filter.
      file.CheckHeader();
      file.Close();
      TIndexFile index;
      index.SetFileName(TableFileName(table, ".IDX"));
      if (!index.Exists()) {
        std::cerr << "tabula-info: " << index.FileName()
                  << " is missing; --filter reads the table through the engine, which would"
                     " make a new index file\n";
        return kExitEngineError;
      }
      PrintFilteredRecords(table, condition, options);
      return 0;
    }
    PrintHeader(file.Header(), file.FileName());
    std::cout << '\n';
    PrintDescriptors(file);
    std::cout.flush();
    // A file whose header does not match its descriptors and size is reported, not dumped.
    file.CheckHeader();
    std::cout << '\n';
    PrintIndexes(file, table);
    std::cout.flush();
    std::unique_ptr<TBlobFile> blob;
    if (file.Header().BlobFieldCount > 0) {
      blob = OpenBlobFile(file, table);
      std::cout << '\n';
      PrintBlobFile(blob.get(), table);
      std::cout.flush();
    }
    if (records) {
      std::cout << '\n';
      PrintRecords(file, blob.get());
    }
    file.Close();
  } catch (const ETabulaEngineError& e) {
    std::cout.flush();
    std::cerr << "tabula-info: " << e.what() << " [" << EngineErrorName(e.ErrorCode()) << ", "
              << e.ErrorCode() << "]\n";
    return kExitEngineError;
  }
  return 0;
}

}  // namespace
}  // namespace tabula

int main(int argc, char** argv) {
  try {
    return tabula::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tabula-info: " << e.what() << '\n';
    return tabula::kExitEngineError;
  }
}
