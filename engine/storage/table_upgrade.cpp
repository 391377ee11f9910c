// Upgrade of a table written by an older engine version (format versions 0 to 4) to the
// current format (TDataCursor::Upgrade).
//
// The old files are read once each, from the start, and converted into a new table of three
// files in the session's temporary directory. The forced repair (every index rebuilt from the
// records, every BLOB chain stamped with its owner) runs on that new table there. Only then are
// the new files swapped in (TFileSwap: the index file first, then the BLOB file, the data file
// last; the old files stay as ".IUP", ".BUP" and ".DUP"). So an upgrade that fails or is killed
// before the swap leaves the table exactly as it was, to be upgraded again; a failing swap is
// undone by the swap itself.
//
// The old data, index and BLOB files are held open exclusively from the first read to the end
// of the swap: a second upgrader (or any opener) meanwhile gets TABULA_OSEACCES, and afterwards
// finds the table at the current version.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/file/file_layer.h"
#include "engine/format/blob_file_format.h"
#include "engine/format/data_file_format.h"
#include "engine/format/index_format.h"
#include "engine/format/old_formats.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/data_table.h"
#include "engine/storage/file_swap.h"
#include "engine/storage/index_definitions_file.h"
#include "engine/storage/maintenance_report.h"

namespace tabula {

namespace {

constexpr const char* kVersionText = "3.00";
// Old files are read, and new files written, in transfers of this size.
constexpr std::size_t kUpgradeTransfer = 1 << 20;

// Reads a file from the start in large transfers.
class TSequentialReader {
 public:
  TSequentialReader(TFileHandler& file, std::uint64_t position)
      : file_(file), position_(position), size_(file.GetSize()) {}

  // Reads `count` bytes; false (nothing read) when the file ends before them.
  bool Read(std::uint8_t* to, std::size_t count) {
    while (count > 0) {
      if (begin_ == buffer_.size()) {
        if (position_ >= size_) return false;
        const std::size_t chunk = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max(kUpgradeTransfer, count), size_ - position_));
        buffer_.resize(chunk);
        file_.ReadAt(position_, buffer_.data(), static_cast<std::uint32_t>(chunk));
        position_ += chunk;
        begin_ = 0;
      }
      const std::size_t n = std::min(count, buffer_.size() - begin_);
      std::memcpy(to, buffer_.data() + begin_, n);
      begin_ += n;
      to += n;
      count -= n;
    }
    return true;
  }

 private:
  TFileHandler& file_;
  std::uint64_t position_;
  std::uint64_t size_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
};

// Appends to a new file in large transfers.
class TSequentialWriter {
 public:
  explicit TSequentialWriter(TFileHandler& file) : file_(file) {
    buffer_.reserve(kUpgradeTransfer);
  }

  void Write(const std::uint8_t* from, std::size_t count) {
    buffer_.insert(buffer_.end(), from, from + count);
    if (buffer_.size() >= kUpgradeTransfer) Drain();
  }
  // Writes what is buffered and forces it to the device.
  void Finish() {
    Drain();
    file_.Flush();
  }

 private:
  void Drain() {
    if (buffer_.empty()) return;
    file_.WriteAt(position_, buffer_.data(), static_cast<std::uint32_t>(buffer_.size()));
    position_ += buffer_.size();
    buffer_.clear();
  }

  TFileHandler& file_;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// The old data file's layout, validated before anything is written.
struct TOldTable {
  TDataHeader header;
  std::uint8_t version = 0;
  std::vector<TOldFieldDescriptor> old_fields;
  std::vector<TFieldDescriptor> fields;  // the new descriptors
  std::uint32_t new_record_size = 0;
  std::int32_t records = 0;
  std::uint16_t blob_block_size = kDefaultBlobBlockSize;
};

}  // namespace

void TDataCursor::Upgrade() {
  if (IsOpen()) Raise(TABULA_TABLEOPEN);
  if (!exclusive_) Raise(TABULA_NEEDEXCLACCESS);
  if (read_only_) Raise(TABULA_OSEACCES);
  if (database_.InTransaction()) Raise(TABULA_NEEDEXCLACCESS);
  // Another cursor of this process has the table open.
  if (database_.FindTable(table_name_, in_memory_) != nullptr) Raise(TABULA_OSEACCES);
  TMaintenanceReport report(
      [this](const std::string& line) {
        if (OnUpgradeLog) OnUpgradeLog(*this, line);
      },
      [this](const std::string& step, int percent) {
        if (OnUpgradeProgress) OnUpgradeProgress(*this, step, percent);
      },
      database_.Session().ProgressIncrement());
  const std::string& name = table_name_;
  const std::string data_path = DataFilePath();

  // The claim: the old files stay open exclusively until the swap is over.
  TFileHandler old_data;
  old_data.SetFileName(data_path);
  old_data.SetInMemory(in_memory_);
  old_data.SetExclusive(true);
  old_data.Open();
  TOldTable old;
  {
    std::uint8_t bytes[kDataHeaderSize];
    if (old_data.ReadAt(0, bytes, sizeof bytes, true) != static_cast<std::int64_t>(sizeof bytes) ||
        old.header.DecodeFrom(bytes, sizeof bytes) != 0) {
      Raise(TABULA_HEADERCORRUPT);
    }
  }
  TDataHeader& header = old.header;
  if (header.Encrypted) RequirePassword(header.PlainPassword());
  if (header.FormatVersion == kDataFormatVersion) {
    report.Log(name + " is already at the highest table version of " + kVersionText +
               ", upgrade aborted");
    return;
  }
  if (header.FormatVersion > kDataFormatVersion) {
    report.Log(name +
               " is already at a higher table version then the current engine version, upgrade "
               "aborted");
    return;
  }
  // Tables in memory are written by this engine only, always in the current format.
  if (in_memory_) Raise(TABULA_OLDVERSION);
  old.version = header.FormatVersion;
  old.blob_block_size = header.GetBlobBlockSize();
  const std::uint64_t data_size = old_data.GetSize();

  // ---- Validation of the old layout, before anything is written.
  const std::size_t descriptor_size = OldDescriptorSize(old.version);
  if (header.FieldCount == 0 || header.FieldCount > kMaxFieldCount ||
      header.RecordSize < kRecordHeaderSize || header.NextRecordNo < 1) {
    Raise(TABULA_HEADERCORRUPT);
  }
  const std::uint64_t descriptors_end =
      kDataHeaderSize + static_cast<std::uint64_t>(descriptor_size) * header.FieldCount;
  old.records = header.NextRecordNo - 1;
  if (descriptors_end + static_cast<std::uint64_t>(old.records) * header.RecordSize > data_size) {
    Raise(TABULA_HEADERCORRUPT);
  }
  std::vector<std::uint8_t> area(descriptors_end - kDataHeaderSize);
  old_data.ReadAt(kDataHeaderSize, area.data(), static_cast<std::uint32_t>(area.size()));
  if (header.Encrypted) {
    const std::size_t run = old.version == 4 ? area.size() : area.size() % 65536;
    ScrambleRun(area.data(), run, kDataSeed);
  }
  std::size_t blob_fields = 0;
  for (std::size_t i = 0; i < header.FieldCount; ++i) {
    TOldFieldDescriptor field;
    if (DecodeOldDescriptor(old.version, area.data() + i * descriptor_size, descriptor_size,
                            &field) != 0) {
      Raise(TABULA_HEADERCORRUPT);
    }
    const std::size_t area_size = OldFieldAreaSize(old.version, field);
    if (area_size != 0 && (field.FieldOffset < kRecordHeaderSize ||
                           field.FieldOffset + area_size > header.RecordSize)) {
      Raise(TABULA_HEADERCORRUPT);
    }
    if (field.FieldType == fldBlob) ++blob_fields;
    old.old_fields.push_back(std::move(field));
  }
  if (blob_fields != header.BlobFieldCount) Raise(TABULA_HEADERCORRUPT);
  if (blob_fields != 0 && old.blob_block_size < kMinBlobBlockSize) Raise(TABULA_HEADERCORRUPT);

  report.Log("Upgrade of table " + name + " to version " + kVersionText + " started at " +
             TMaintenanceReport::Timestamp());

  // ---- New descriptors. Value texts are read in the table's locale.
  report.BeginStep("Upgrading field definitions for " + name, header.FieldCount);
  const TLanguageSettings settings = LanguageSettingsFor(header.LocaleID, header.SortID);
  for (std::size_t i = 0; i < old.old_fields.size(); ++i) {
    const TOldFieldDescriptor& o = old.old_fields[i];
    TFieldDescriptor d;
    d.FieldNo = o.FieldNo;
    d.FieldName = o.FieldName;
    d.FieldDescription = o.FieldDescription;
    d.FieldType = o.FieldType;
    d.FieldSubType = o.FieldSubType;
    d.FieldSize = o.FieldSize;
    d.FieldScale = o.FieldScale;
    d.Required = o.Required;
    d.CharCase = o.CharCase;
    const std::string* texts[3] = {&o.MinValue, &o.MaxValue, &o.DefaultValue};
    std::string* targets[3] = {&d.MinValue, &d.MaxValue, &d.DefaultValue};
    for (int t = 0; t < 3; ++t) {
      if (ConvertOldValueText(o.FieldType, *texts[t], settings, targets[t]) !=
          TValueTextConversion::kConverted) {
        RaiseTableError(TABULA_INVALIDVCHKSTRUCT, name, o.FieldName, "",
                        "'" + *texts[t] + "' is not a valid number");
      }
    }
    old.fields.push_back(std::move(d));
    report.Advance(static_cast<std::int64_t>(i) + 1);
  }
  old.new_record_size = AssignFieldLayout(old.fields);
  if (CheckRecordSize(old.new_record_size) != 0) Raise(TABULA_RECTOOBIG);
  report.EndStep();
  report.Log("Field definitions of " + name + " upgraded to latest table version " + kVersionText);

  // ---- The new table's files, in the temporary directory.
  TDataSession& session = database_.Session();
  TDataDirectory* work_db = session.OpenDatabase("", session.TempDirectory(), true);
  struct TWorkDatabase {
    TDataSession& session;
    TDataDirectory* db;
    ~TWorkDatabase() { session.CloseDatabase(db); }
  } work_db_hold{session, work_db};
  const std::string work_name = work_db->MakeTempTableName(false);
  const std::string work_path = work_db->Path() + work_name;
  const bool has_blobs = header.BlobFieldCount != 0;
  const std::vector<std::string> work_files = {work_path,
                                               ChangeFileExtension(work_path, kIndexFileExtension),
                                               ChangeFileExtension(work_path, kBlobFileExtension)};
  auto remove_work_files = [&] {
    for (const std::string& file : work_files) {
      try {
        if (TFileList::Instance().Exists(file, false)) TFileList::Instance().Remove(file, false);
      } catch (const std::exception&) {
      }
    }
    // The repair of the new table wrote its index definitions file too.
    RemoveIndexDefinitionsFile(work_path);
  };

  TFileHandler old_index;
  TFileHandler old_blob;
  try {
    // Data file: header, descriptors, records.
    {
      TFileHandler work;
      work.SetFileName(work_files[0]);
      work.CreateNew();
      TSequentialWriter out(work);
      TDataHeader h = header;
      h.FormatVersion = kDataFormatVersion;
      h.RecordSize = static_cast<std::uint16_t>(old.new_record_size);
      h.EngineVersion = kEngineVersion;
      if (old.version <= 3) h.LastBlobID = header.BlobFieldCount * old.records;
      std::vector<std::uint8_t> bytes(kDataHeaderSize +
                                      TFieldDescriptor::kEncodedLength * old.fields.size());
      h.EncodeTo(bytes.data());
      for (std::size_t i = 0; i < old.fields.size(); ++i) {
        old.fields[i].EncodeTo(bytes.data() + kDataHeaderSize +
                               i * TFieldDescriptor::kEncodedLength);
      }
      if (h.Encrypted) {
        ScrambleRun(bytes.data() + kDataHeaderSize, bytes.size() - kDataHeaderSize, kDataSeed);
      }
      out.Write(bytes.data(), bytes.size());

      report.BeginStep("Upgrading records for " + name, old.records);
      TSequentialReader in(old_data, descriptors_end);
      std::vector<std::uint8_t> old_image(header.RecordSize);
      std::vector<std::uint8_t> image(old.new_record_size);
      for (std::int32_t r = 1; r <= old.records; ++r) {
        if (!in.Read(old_image.data(), old_image.size())) Raise(TABULA_HEADERCORRUPT);
        if (header.Encrypted) ScrambleRun(old_image.data(), old_image.size(), kDataSeed);
        std::fill(image.begin(), image.end(), 0);
        std::memcpy(image.data(), old_image.data(), kRecordHeaderSize);
        int blob_k = 0;
        for (std::size_t i = 0; i < old.fields.size(); ++i) {
          const TFieldDescriptor& f = old.fields[i];
          if (!f.HasRecordArea()) continue;
          const std::uint8_t* from = old_image.data() + old.old_fields[i].FieldOffset;
          std::uint8_t* to = image.data() + f.FieldOffset;
          if (f.FieldType == fldBlob) {
            ++blob_k;
            const std::int32_t block =
                OldBlobPositionToBlock(DecodeFixed32(from + 1), old.blob_block_size);
            const std::int32_t owner =
                old.version == 4
                    ? static_cast<std::int32_t>(DecodeFixed32(from + 5))
                    : (r - 1) * static_cast<std::int32_t>(header.BlobFieldCount) + blob_k;
            if (block != 0 && from[0] != 0) {
              to[0] = 1;
              EncodeFixed32(to + 1, static_cast<std::uint32_t>(block));
              EncodeFixed32(to + 5, static_cast<std::uint32_t>(owner));
            }
          } else if (f.FieldType == fldBCD) {
            if (from[0] != 0) {
              const auto n = static_cast<std::int64_t>(DecodeFixed64(from + 1));
              // A value that the field's digits cannot hold stays empty (NULL).
              if (EncodeBcdText(to + 1, OldBcdText(n), f.FieldScale)) to[0] = 1;
            }
          } else {
            std::memcpy(to, from, 1u + f.PhysicalSize);
          }
        }
        if (header.Encrypted) ScrambleRun(image.data(), image.size(), kDataSeed);
        out.Write(image.data(), image.size());
        report.Advance(r);
      }
      out.Finish();
      work.Close();
      report.EndStep();
      report.Log(std::to_string(old.records) + " records of " + name +
                 " upgraded to latest table version " + kVersionText);
    }

    // Index file: the header alone; the forced repair builds every index.
    const std::string index_path = ChangeFileExtension(data_path, kIndexFileExtension);
    old_index.SetFileName(index_path);
    old_index.SetExclusive(true);
    if (old_index.Exists()) {
      old_index.Open();
      const std::uint64_t size = old_index.GetSize();
      std::vector<std::uint8_t> block(kIndexBlockSize, 0);
      const std::size_t read_size =
          static_cast<std::size_t>(std::min<std::uint64_t>(size, kIndexBlockSize));
      old_index.ReadAt(0, block.data(), static_cast<std::uint32_t>(read_size), true);
      // A header already at the current version (left by an earlier upgrade) is kept.
      const bool current = size >= kIndexBlockSize && size % kIndexBlockSize == 0 &&
                           block[kIdxHeaderVersion] == kIndexFileVersion;
      // Versions 3 and 4 have the current 4096-byte header, versions 0 to 2 a short one.
      const bool full_header = current || old.version >= 3;
      if (header.Encrypted) {
        // Either header is one scrambled run.
        ScrambleRun(block.data(), full_header ? kIndexBlockSize : kOldIndexHeaderSize, kDataSeed);
      }
      if (full_header) {
        if (read_size < kIndexBlockSize) Raise(TABULA_HEADERCORRUPT);
        block[kIdxHeaderVersion] = kIndexFileVersion;
        // The pages are not carried over: the header says so (no pages, every index empty),
        // so that nothing reads a page the new file does not hold.
        EncodeFixed32(&block[kIdxHeaderNextPage], 1);
        for (int slot = 0; slot < kIndexSlotCount; ++slot) {
          std::uint8_t* descriptor = &block[TIndexHeader::DescriptorOffset(slot)];
          EncodeFixed32(descriptor + kDescRootPage, 0);
          EncodeFixed32(descriptor + kDescFreePage, 0);
          EncodeFixed32(descriptor + kDescParameterPage, 0);
        }
        EncodeFixed32(&block[kIdxHeaderRecordCount], 0);
      } else {
        TIndexHeader converted;
        if (DecodeOldIndexHeader(block.data(), read_size, &converted) != 0) {
          Raise(TABULA_HEADERCORRUPT);
        }
        report.BeginStep("Upgrading index definitions for " + name, converted.SecondaryCount);
        for (int slot = 1; slot <= converted.SecondaryCount; ++slot) report.Advance(slot);
        report.EndStep();
        converted.EncodeTo(block.data());
      }
      if (header.Encrypted) ScrambleRun(block.data(), kIndexBlockSize, kDataSeed);
      TFileHandler work;
      work.SetFileName(work_files[1]);
      work.CreateNew();
      work.WriteAt(0, block.data(), kIndexBlockSize);
      work.Flush();
      work.Close();
      report.Log((full_header ? "Index header of " : "Index definitions of ") + name +
                 " upgraded to latest table version " + kVersionText);
    }

    // BLOB file: byte offsets become block numbers.
    const std::string blob_path = ChangeFileExtension(data_path, kBlobFileExtension);
    old_blob.SetFileName(blob_path);
    old_blob.SetExclusive(true);
    if (has_blobs && old_blob.Exists()) {
      old_blob.Open();
      const std::uint16_t b = old.blob_block_size;
      const std::uint64_t size = old_blob.GetSize();
      if (size < kBlobHeaderSize) Raise(TABULA_HEADERCORRUPT);
      std::uint8_t head[kBlobHeaderSize];
      old_blob.ReadAt(0, head, kBlobHeaderSize);
      if (header.Encrypted) ScrambleRun(head, kBlobHeaderSize, kDataSeed);
      // A file already at the current version (left by an earlier upgrade) is kept as it is.
      const bool current = head[kBlobHeaderVersion] == kBlobFormatVersion;
      TFileHandler work;
      work.SetFileName(work_files[2]);
      work.CreateNew();
      TSequentialWriter out(work);
      const std::int64_t in_file = static_cast<std::int64_t>((size - kBlobHeaderSize) / b);
      std::int64_t blocks = in_file;
      if (!current) {
        head[kBlobHeaderVersion] = kBlobFormatVersion;
        const auto first_free =
            static_cast<std::int32_t>(DecodeFixed32(head + kBlobHeaderFirstFree));
        const auto next = static_cast<std::int32_t>(DecodeFixed32(head + kBlobHeaderNextBlock));
        EncodeFixed32(head + kBlobHeaderFirstFree,
                      static_cast<std::uint32_t>(OldBlobPositionToBlock(first_free, b)));
        const std::int32_t next_block = next == 0 ? 0 : OldBlobPositionToBlock(next, b);
        EncodeFixed32(head + kBlobHeaderNextBlock, static_cast<std::uint32_t>(next_block));
        // Only the blocks the file holds (the forced repair corrects the count).
        if (next_block > 0) blocks = std::min<std::int64_t>(blocks, next_block - 1);
      }
      std::uint8_t stored_head[kBlobHeaderSize];
      std::memcpy(stored_head, head, kBlobHeaderSize);
      if (header.Encrypted) ScrambleRun(stored_head, kBlobHeaderSize, kDataSeed);
      out.Write(stored_head, kBlobHeaderSize);
      report.Log("BLOB header of " + name + " upgraded to latest table version " + kVersionText);
      report.BeginStep("Upgrading BLOB blocks for " + name, blocks);
      TSequentialReader in(old_blob, kBlobHeaderSize);
      std::vector<std::uint8_t> block(b);
      for (std::int64_t n = 1; n <= blocks; ++n) {
        if (!in.Read(block.data(), b)) break;
        if (!current) {
          if (header.Encrypted) ScrambleRun(block.data(), b, kDataSeed);
          for (std::size_t link : {kBlockPrevious, kBlockNext}) {
            const auto position = static_cast<std::int32_t>(DecodeFixed32(block.data() + link));
            EncodeFixed32(block.data() + link,
                          static_cast<std::uint32_t>(OldBlobPositionToBlock(position, b)));
          }
          if (header.Encrypted) {
            ScrambleRun(block.data(), kBlockHeaderSize, kDataSeed);
            ScrambleRun(block.data() + kBlockHeaderSize, b - kBlockHeaderSize, kDataSeed);
          }
        }
        out.Write(block.data(), b);
        report.Advance(n);
      }
      out.Finish();
      work.Close();
      report.EndStep();
      report.Log(std::to_string(blocks) + " BLOB blocks of " + name +
                 " upgraded to latest table version " + kVersionText);
    }

    // The forced repair of the new table, reported as this upgrade's.
    {
      TDataCursor work(*work_db);
      work.SetTableName(work_name);
      work.SetExclusive(true);
      work.password_callback_ = password_callback_;
      work.password_context_ = password_context_;
      const std::string work_table = work.TableName();
      auto rename = [&](std::string line) {
        for (std::size_t at = line.find(work_table); at != std::string::npos;
             at = line.find(work_table, at + name.size())) {
          line.replace(at, work_table.size(), name);
        }
        return line;
      };
      work.OnRepairLog = [&](TDataCursor&, const std::string& line) { report.Log(rename(line)); };
      work.OnRepairProgress = [&](TDataCursor&, const std::string& step, int percent) {
        if (OnUpgradeProgress) OnUpgradeProgress(*this, rename(step), percent);
      };
      TRepairOptions options;
      options.RestampBlobOwners = true;
      options.ForceIndexRebuild = true;
      work.Repair(options);
    }

    // The swap: index and BLOB file first, the data file last.
    TFileSwap swap(ChangeFileExtension(data_path, ""));
    if (TFileList::Instance().Exists(work_files[1], false)) {
      swap.Add(kIndexFileExtension, work_files[1], ".IUP");
    }
    if (has_blobs && TFileList::Instance().Exists(work_files[2], false)) {
      swap.Add(kBlobFileExtension, work_files[2], ".BUP");
    }
    swap.Add(kDataFileExtension, work_files[0], ".DUP");
    swap.Commit(true);
    // The index definitions file follows the new index file; the table stands without it.
    if (CopyIndexDefinitionsFile(work_path, data_path) != 0) {
      report.Log("Index definitions file of " + name + " could not be written");
    }
  } catch (...) {
    old_blob.Close();
    old_index.Close();
    old_data.Close();
    remove_work_files();
    throw;
  }
  old_blob.Close();
  old_index.Close();
  old_data.Close();
  remove_work_files();
  report.Log("Upgrade of table " + name + " to version " + kVersionText + " completed at " +
             TMaintenanceReport::Timestamp());
}

}  // namespace tabula
