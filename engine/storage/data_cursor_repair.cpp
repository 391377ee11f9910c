// Verify and repair of a table's records and indexes (TDataCursor::Repair).
//
// The operation opens the table through its own exclusive maintenance cursor, walks every
// physical record once in file order through the record cache, checks each record's
// identifier, its status and its keys in every index, and compares the index header's record
// count with the live records. Repair mode gives records without an identifier a new one,
// links the deleted records into a new free chain, rebuilds the indexes from the records when
// they do not match (or when asked) and raises LastRecordID to the highest identifier found.
// Verify mode changes nothing.
//
// An index file that is missing is made anew by the open, from the index definitions file
// when it can be used (every index, filled from the records), else with the system indexes
// alone and one log line when such a file exists but could not be used.
//
// The headers come first, rule by rule: the data header, the index header, the text-index
// parameters and the BLOB header. Each finding is logged; repair mode fixes it, and a changed
// header reaches the file before any record is read. A damaged index header makes the indexes
// invalid: repair rebuilds them from the records with the fixed descriptors.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/file/file_layer.h"
#include "engine/format/blob_file_format.h"
#include "engine/format/data_file_format.h"
#include "engine/format/index_format.h"
#include "engine/index/btree.h"
#include "engine/index/bulk_keys.h"
#include "engine/index/index_file.h"
#include "engine/index/keys.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_cursor_keys.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/data_table.h"
#include "engine/storage/maintenance_report.h"

namespace tabula {

namespace {

// What an index holds, as an order-free sum: a multiset of (key, record number) entries that
// the record pass adds up from the records and a walk of the tree adds up from its leaves. Two
// equal multisets give equal sums; an entry missing, extra or different changes the count or
// the two 64-bit sums (but for chances of 2^-64).
struct TKeyFingerprint {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  std::uint64_t mixed = 0;

  void Add(const std::uint8_t* key, std::size_t length, std::uint32_t value) {
    // The key eight bytes at a time, then its tail and the value, each step multiplied through.
    constexpr std::uint64_t kMultiplier = 0x9FB21C651E98DF25ull;
    std::uint64_t h = 0x6A09E667F3BCC909ull ^ length;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, key + i, 8);
      h = (h ^ chunk) * kMultiplier;
      h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    for (std::size_t shift = 0; i < length; ++i, shift += 8) {
      tail |= static_cast<std::uint64_t>(key[i]) << shift;
    }
    h = (h ^ tail) * kMultiplier;
    h ^= h >> 29;
    h = (h ^ value) * kMultiplier;
    h ^= h >> 29;
    // A finaliser, so that the two sums do not move together.
    std::uint64_t z = h + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    ++count;
    sum += h;
    mixed += z;
  }
  bool operator==(const TKeyFingerprint&) const = default;
};

// The identifiers of the live records met so far, for the duplicate check: one bit per
// identifier from 1 to kDenseIdentifiers (at most 8 MiB, grown as identifiers come), and a set
// for the rare others (damaged ones), so that the memory follows the identifiers' range and not
// a hash node per record.
class TIdentifierSet {
 public:
  static constexpr std::int64_t kDenseIdentifiers = std::int64_t{1} << 26;

  // False when `id` was already in the set.
  bool Insert(std::int32_t id) {
    if (id < 1 || id > kDenseIdentifiers) return others_.insert(id).second;
    const std::size_t word = static_cast<std::size_t>(id) / 64;
    const std::uint64_t bit = std::uint64_t{1} << (static_cast<std::size_t>(id) % 64);
    if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2), 0);
    if ((bits_[word] & bit) != 0) return false;
    bits_[word] |= bit;
    return true;
  }
  bool Contains(std::int32_t id) const {
    if (id < 1 || id > kDenseIdentifiers) return others_.count(id) != 0;
    const std::size_t word = static_cast<std::size_t>(id) / 64;
    return word < bits_.size() && (bits_[word] >> (static_cast<std::size_t>(id) % 64) & 1u) != 0;
  }

 private:
  std::vector<std::uint64_t> bits_;
  std::unordered_set<std::int32_t> others_;
};

// Off: the record pass looks each record's keys up in the trees one by one (the plain check, for
// tests that compare the two).
std::atomic<bool> g_repair_fingerprints{true};

// The keys of one index as the rebuild's record pass finds them, built into the index in key
// order once the pass is done (TIndexFile::BulkLoad): a tree built bottom-up from sorted keys
// costs a write of each page, where inserts in record order reach every page again and again
// through a small cache. A unique index answers the pass's uniqueness check (Holds).
struct TGatheredKeys {
  // The index of `slot` with keys of `length` bytes ordered by `comparator` (not owned; it
  // outlives this: the cursor's edit keys).
  TGatheredKeys(int slot, bool unique, std::size_t length, const TKeyComparator& comparator)
      : slot(slot), keys(length, comparator, unique) {}

  // Builds the index (empty until now) from the keys in its order; equal keys keep the order
  // they were added in, as inserts in record order would.
  void Load(TIndexFile& file) {
    keys.Sort();
    file.BulkLoad(slot, keys.Comparator(), keys.Source());
  }

  int slot;
  TBulkKeys keys;
};

}  // namespace

void TDataCursor::SetRepairKeyFingerprints(bool enabled) { g_repair_fingerprints = enabled; }

bool TDataCursor::Repair(const TRepairOptions& options) {
  if (IsOpen()) Raise(TABULA_TABLEOPEN);
  if (!exclusive_) Raise(TABULA_NEEDEXCLACCESS);
  if (!options.VerifyOnly && read_only_) Raise(TABULA_OSEACCES);
  // Maintenance writes outside any transaction: inside one of the database it is refused.
  if (database_.InTransaction()) Raise(TABULA_NEEDEXCLACCESS);
  TMaintenanceReport report(
      [this](const std::string& line) {
        if (OnRepairLog) OnRepairLog(*this, line);
      },
      [this](const std::string& step, int percent) {
        if (OnRepairProgress) OnRepairProgress(*this, step, percent);
      },
      database_.Session().ProgressIncrement());
  // Verify writes nothing: a table whose index file is gone is reported as such, where any
  // open would create a new index file.
  if (options.VerifyOnly && database_.FindTable(table_name_, in_memory_) == nullptr) {
    const std::string data_path = DataFilePath();
    TFileList& files = TFileList::Instance();
    if (files.Exists(data_path, in_memory_) &&
        !files.Exists(ChangeFileExtension(data_path, kIndexFileExtension), in_memory_)) {
      report.Log("Verification of table " + table_name_ + " started at " +
                 TMaintenanceReport::Timestamp());
      report.Log("Index file for table " + table_name_ + " is missing");
      report.Log("Verification of table " + table_name_ + " completed at " +
                 TMaintenanceReport::Timestamp());
      return false;
    }
  }
  maintenance_ = true;
  struct TEndMaintenance {
    bool& flag;
    ~TEndMaintenance() { flag = false; }
  } end{maintenance_};
  Open();
  bool sound = false;
  try {
    sound = RepairOpenTable(options, report);
  } catch (...) {
    try {
      Close(false);
    } catch (const std::exception&) {
    }
    throw;
  }
  // Verify mode changed nothing; repair mode writes what it changed.
  Close(!options.VerifyOnly);
  return sound;
}

bool TDataCursor::RepairOpenTable(const TRepairOptions& options, TMaintenanceReport& report) {
  const bool verify = options.VerifyOnly;
  const std::string& name = table_name_;
  report.Log((verify ? "Verification of table " : "Repair of table ") + name + " started at " +
             TMaintenanceReport::Timestamp());
  bool sound = true;
  bool indexes_invalid = false;
  // The open made a lost index file anew; the definitions kept beside the table could not give
  // it its indexes, so it has the system indexes alone.
  if (table_->IndexRebuilt() && table_->IndexDefinitionsSource() == TDataTable::idUnusable) {
    report.Log("Stored index definitions for table " + name + " could not be used");
  }

  // Headers, rule by rule. A repaired data or index header reaches the file, and the table is
  // opened again with it, before any record is read. The ordinary open's checks remain for the
  // locale only.
  report.BeginStep(verify ? "Verifying headers" : "Repairing headers", 1);
  bool header_changed = false;
  if (!CheckDataHeaderRules(verify, report, &header_changed)) sound = false;
  if (header_changed) {
    Close(true);
    Open();
  }
  CheckHeaders(false, false, false);
  // A new index file made by the open holds definitions already checked: the stored ones, or
  // the system indexes only.
  if (!table_->IndexRebuilt()) {
    bool index_changed = false;
    if (!CheckIndexHeaderRules(verify, report, &index_changed)) {
      sound = false;
      indexes_invalid = true;
    }
    if (index_changed) {
      Close(true);
      Open();
    }
  }
  // Parameters that cannot be read are replaced by the defaults once the indexes are rebuilt
  // (a rebuild starts the index file afresh, without a parameter chain).
  const bool text_parameters_read = CheckTextIndexParameters(verify, report);
  if (!text_parameters_read) {
    sound = false;
    if (!verify) indexes_invalid = true;
  }
  if (!CheckBlobHeaderRules(verify, report)) sound = false;
  report.EndStep();

  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();
  TRecordCache& cache = *data.Cache();
  // The records' keys are looked up only in indexes the headers left standing: descriptors
  // found damaged (in verify mode still as they are) may not fit the keys, nor the pages the
  // trees they describe, and the key functions of a text index need its parameters.
  // Verify leaves a record size that the descriptors do not give as it is (the header step
  // said so): records of that size cannot be read field by field, so the record pass and the
  // index checks built on it are left out.
  const bool records_readable = data.Header().RecordSize >= kRecordHeaderSize &&
                                data.Header().RecordSize == ComputeRecordSize(data.Descriptors());
  TEditKeys* keys =
      indexes_invalid || !text_parameters_read || !records_readable ? nullptr : &EditKeys();
  const std::size_t size = static_cast<std::size_t>(record_size_);
  // Only the records the file holds (a damaged count in verify mode is reported above).
  const std::int32_t physical =
      records_readable ? std::min(data.PhysicalRecordCount(), RecordsInFile()) : 0;
  // Reading ahead follows the header's record count: only while the file holds that many
  // records (verify leaves a wrong count as it is).
  const bool read_ahead = data.PhysicalRecordCount() <= physical;
  // The record pass rebuilds the free chain from the deleted records it meets.
  if (!verify) data.SetFirstFreeRecord(0);

  report.BeginStep(verify ? "Verifying record and BLOB data" : "Repairing record and BLOB data",
                   physical);
  std::int64_t live = 0;
  std::int32_t highest_id = 0;
  TIdentifierSet live_ids;
  std::vector<std::uint8_t> key;
  // BLOB values: the fields, the blocks the file holds, and the blocks a value claimed so far.
  std::vector<TFieldDescriptor> blob_fields;
  for (const TFieldDescriptor& field : descriptors_) {
    if (field.FieldType == fldBlob) blob_fields.push_back(field);
  }
  if (!table_->HasBlobFile()) blob_fields.clear();
  const std::int32_t blob_blocks = table_->HasBlobFile() ? table_->BlobFile().BlockCount() : 0;
  TRecordsBitmap claimed;
  claimed.Reset(blob_blocks, false);
  // Whether `index` holds `key` with the record number `n` (a non-unique key ends in the
  // identifier, so an equal key is the record's own).
  // A lookup that fails with an error (a page that cannot be read) finds nothing.
  const auto holds = [&](const TEditKeys::TIndex& in, std::int32_t n) {
    try {
      TBTree tree = index.Tree(in.slot, *in.comparator);
      TTreePosition at;
      bool found = false;
      if (!tree.Seek(key.data(), key.size(), &at, &found) || !at.Valid() || !found) return false;
      return at.Value == static_cast<std::uint32_t>(n);
    } catch (const ETabulaEngineError&) {
      return false;
    }
  };
  // The keys each index should hold: looked up record by record, or summed up here and compared
  // with a walk of each tree after the pass (which reads the trees once, in key order, instead
  // of one descent per record and index).
  const bool fingerprints = g_repair_fingerprints.load();
  const std::size_t user_count = keys != nullptr ? keys->User().size() : 0;
  std::vector<TKeyFingerprint> expected(user_count + 1);  // the user indexes, "Sys Deleted"
  const auto check_key = [&](const TEditKeys::TIndex& in, std::size_t which, std::int32_t n,
                             bool present) {
    if (indexes_invalid) return;
    if (!fingerprints) {
      if (holds(in, n) != present) indexes_invalid = true;
    } else if (present) {
      expected[which].Add(key.data(), key.size(), static_cast<std::uint32_t>(n));
    }
  };
  for (std::int32_t n = 1; n <= physical; ++n) {
    const std::string number = std::to_string(n);
    try {
      TRecord* record = cache.GetRecord(nullptr, n, read_ahead, TReadDirection::kForward, false);
      const TRecordPin pin(cache, record);
      std::uint8_t* image = record->Image();
      // A status other than active or deleted makes the record deleted.
      const std::uint8_t status = RecordStatus(image);
      if (status != kStatusActive && status != kStatusDeleted) {
        report.Log("Invalid record status for physical record # " + number +
                   (verify ? "" : ", error fixed"));
        sound = false;
        indexes_invalid = true;
        if (!verify) {
          image[kRecordStatus] = kStatusDeleted;
          record->SetDirty(true);
        }
      }
      const bool deleted = status != kStatusActive;
      const auto renumber = [&] {
        report.Log("Logical record ID for physical record # " + number + " is invalid" +
                   (verify ? "" : ", error fixed"));
        sound = false;
        indexes_invalid = true;
        if (!verify) {
          SetRecordIdentifier(image, data.NewRecordID());
          record->SetDirty(true);
        }
      };
      // Identifier 0, and the later of two live records with one identifier, get a new one.
      if (RecordIdentifier(image) == 0 ||
          (!deleted && live_ids.Contains(RecordIdentifier(image)))) {
        renumber();
      }
      if (!deleted) live_ids.Insert(RecordIdentifier(image));
      if (deleted) {
        // In no user index, and in "Sys Deleted" as a deleted record.
        if (keys != nullptr) {
          for (std::size_t i = 0; i < user_count; ++i) {
            keys->BuildKey(*keys->User()[i], image, size, &key);
            check_key(*keys->User()[i], i, n, false);
          }
          const auto deleted_key = TEditKeys::DeletedKey(kStatusDeleted, RecordIdentifier(image));
          key.assign(deleted_key.begin(), deleted_key.end());
          check_key(keys->Deleted(), user_count, n, true);
        }
        // A deleted record keeps no BLOB value.
        for (const TFieldDescriptor& field : blob_fields) {
          std::uint8_t* slot = image + field.FieldOffset;
          if (DecodeFixed32(slot + kSlotFirstBlock) == 0) continue;
          report.Log("Invalid BLOB offset into BLOB file for physical record # " + number +
                     (verify ? "" : ", error fixed"));
          sound = false;
          if (!verify) {
            slot[kSlotFlag] = 0;
            EncodeFixed32(slot + kSlotFirstBlock, 0);
          }
        }
        if (!verify) data.FreeRecord(record);
      } else {
        ++live;
        highest_id = std::max(highest_id, RecordIdentifier(image));
        if (keys != nullptr) {
          for (std::size_t i = 0; i < user_count; ++i) {
            keys->BuildKey(*keys->User()[i], image, size, &key);
            check_key(*keys->User()[i], i, n, true);
          }
          const auto live_key = TEditKeys::DeletedKey(kStatusActive, RecordIdentifier(image));
          key.assign(live_key.begin(), live_key.end());
          // A missing "Sys Deleted" key only makes the indexes invalid: the identifier stays,
          // and with it the record's auto-increment value.
          check_key(keys->Deleted(), user_count, n, true);
        }
        for (const TFieldDescriptor& field : blob_fields) {
          std::uint8_t* slot = image + field.FieldOffset;
          const bool has_value = slot[kSlotFlag] != 0;
          std::int32_t first = static_cast<std::int32_t>(DecodeFixed32(slot + kSlotFirstBlock));
          if (first == 0) continue;
          const std::int32_t before = first;
          if (!has_value || first < 0 || first > blob_blocks) {
            report.Log("Invalid BLOB offset into BLOB file for physical record # " + number +
                       (verify ? "" : ", error fixed"));
            sound = false;
            first = 0;
          } else if (!CheckBlobChain(&first,
                                     static_cast<std::int32_t>(DecodeFixed32(slot + kSlotOwner)),
                                     number, options, report, &claimed)) {
            sound = false;
          }
          if (!verify && first != before) {
            if (first == 0) slot[kSlotFlag] = 0;
            EncodeFixed32(slot + kSlotFirstBlock, static_cast<std::uint32_t>(first));
            record->SetDirty(true);
          }
        }
      }
    } catch (const ETabulaEngineError& error) {
      report.Log(
          "Unexpected error " + std::to_string(error.ErrorCode()) +
          (verify ? " during verification for physical record # " + number +
                        ", continuing with verification"
                  : " during repair for physical record # " + number + ", continuing with repair"));
      sound = false;
      // The record's keys could not be checked (an index page that cannot be read, after a
      // rebuild that was cut off): the indexes cannot be trusted and are rebuilt.
      indexes_invalid = true;
    }
    report.Advance(n);
  }
  report.EndStep();

  // The trees themselves, while the records found every key: each user index holds exactly the
  // keys of the live records and "Sys Deleted" one key per physical record, every tree keeps its
  // invariants, and each index's free chain ends inside the file without meeting a page twice
  // or a page that holds entries. Any fault makes the indexes invalid (repair rebuilds them).
  if (!indexes_invalid && keys != nullptr) {
    try {
      const auto tree_holds = [&](const TEditKeys::TIndex& in, std::size_t which,
                                  std::uint64_t records) {
        std::uint64_t count = 0;
        TBTree tree = index.Tree(in.slot, *in.comparator);
        if (!tree.CheckTree(&count).empty() || count != records) return false;
        if (!fingerprints) return true;
        TKeyFingerprint walked;
        TTreePosition at;
        tree.First(&at);
        if (at.Valid()) {
          tree.ScanLeaves(at, nullptr, 0, UINT64_MAX,
                          [&](const std::uint8_t* stored, std::uint32_t value) {
                            walked.Add(stored, in.Length(), value);
                            return true;
                          });
        }
        return walked == expected[which];
      };
      for (std::size_t i = 0; i < user_count && !indexes_invalid; ++i) {
        if (!tree_holds(*keys->User()[i], i, static_cast<std::uint64_t>(live))) {
          indexes_invalid = true;
        }
      }
      if (!indexes_invalid &&
          !tree_holds(keys->Deleted(), user_count, static_cast<std::uint64_t>(physical))) {
        indexes_invalid = true;
      }
      for (int slot = 0; slot < kIndexSlotCount && !indexes_invalid; ++slot) {
        if (index.Header().SlotInUse(slot) && !index.FreeChainIsSound(slot)) {
          indexes_invalid = true;
        }
      }
    } catch (const ETabulaEngineError&) {
      indexes_invalid = true;
    }
  }
  // The BLOB free chain: inside the file, no block twice, no block of a live value.
  if (table_->HasBlobFile() && !blob_fields.empty()) {
    TBlobFile& blob = table_->BlobFile();
    std::unordered_set<std::int32_t> visited;
    bool chain_sound = true;
    try {
      // A head outside the file is the header check's finding.
      std::int32_t head = blob.Header().FirstFreeBlock;
      if (head < 0 || head > blob_blocks) head = 0;
      for (std::int32_t at = head; at != 0;) {
        if (at < 0 || at > blob_blocks || !visited.insert(at).second || claimed.Get(at)) {
          chain_sound = false;
          break;
        }
        TBlock* block = blob.GetBlock(nullptr, at, 1, false);
        if (block == nullptr) {
          chain_sound = false;
          break;
        }
        at = block->Next();
        blob.Unpin(block);
      }
    } catch (const ETabulaEngineError&) {
      chain_sound = false;
    }
    if (!chain_sound) {
      report.Log(std::string("Invalid free BLOB block chain") + (verify ? "" : ", error fixed"));
      sound = false;
      // The blocks of the free chain are left where they are; the chain starts anew.
      if (!verify) blob.RepairHeader(blob.Header().NextBlock, 0);
    }
  }

  if (records_readable && static_cast<std::int64_t>(index.RecordCount()) != live) {
    indexes_invalid = true;
  }
  if (options.ForceIndexRebuild || indexes_invalid) {
    if (verify) {
      if (!options.ForceIndexRebuild) {
        report.Log("Indexes do not match record data and are invalid");
      }
    } else {
      if (!options.ForceIndexRebuild) {
        report.Log("Indexes do not match record data and are invalid, starting to fix indexes");
      }
      if (!RebuildIndexes(options.ForceIndexRebuild, report)) sound = false;
      if (!text_parameters_read) index.WriteParameterChain(DefaultTextIndexParameters().Encode());
      if (!options.ForceIndexRebuild) report.Log("Invalid indexes fixed");
    }
    if (indexes_invalid) sound = false;
  }

  if (data.Header().LastRecordID < highest_id) {
    report.Log(std::string("Invalid next available record ID (auto-increment)") +
               (verify ? "" : ", error fixed"));
    if (!verify) data.SetLastRecordID(highest_id);
    sound = false;
  }
  report.Log((verify ? "Verification of table " : "Repair of table ") + name + " completed at " +
             TMaintenanceReport::Timestamp());
  return sound;
}

bool TDataCursor::CheckIndexHeaderRules(bool verify, TMaintenanceReport& report, bool* changed) {
  TIndexFile& file = table_->IndexFile();
  const std::vector<TFieldDescriptor>& fields = table_->DataFile().Descriptors();
  const TIndexHeader before = file.Header();
  // Verify mode checks the header as it is; repair mode checks what it has fixed so far.
  TIndexHeader header = before;
  bool sound = true;
  // Damage that has no log line of its own (the ordinary open refuses it, or the pages cannot
  // be read as the descriptor says): repair fixes it silently, and the indexes are invalid.
  const auto silent = [&] {
    sound = false;
    return !verify;
  };
  const auto finding = [&](const std::string& line, const char* fix = ", error fixed") {
    sound = false;
    report.Log(verify ? line : line + fix);
    return !verify;
  };
  const auto renamed = [](const std::string& name) {
    return ("_" + name).substr(0, kMaxIndexNameLength);
  };
  // The field a list entry names, when keys can hold it ("Sys Text" holds strings and memos
  // only, the other indexes anything but BLOBs); else null.
  const auto named_field = [&](int slot, std::uint16_t number) -> const TFieldDescriptor* {
    if (number == 0 || number > fields.size()) return nullptr;
    const TFieldDescriptor& field = fields[number - 1u];
    if (slot == kSysTextSlot) {
      const bool memo = field.FieldType == fldBlob && field.FieldSubType == fldstMemo;
      return field.FieldType == fldString || memo ? &field : nullptr;
    }
    return field.FieldType == fldBlob ? nullptr : &field;
  };
  // The field list of `slot`, which ends at a 0 followed by a 0 (or at a 0 in the last
  // position): the number of entries that name a field, and the sum of their key segments.
  const auto check_fields = [&](int slot, const std::string& name, std::size_t* sum) {
    TIndexDescriptor& d = header.Descriptors[slot];
    int valid = 0;
    bool flag_reported = false;
    *sum = 0;
    int j = 0;
    while (j < kIndexFieldLimit) {
      const std::uint16_t number = d.FieldNumbers[j];
      if (number == 0 && (j + 1 == kIndexFieldLimit || d.FieldNumbers[j + 1] == 0)) break;
      const TFieldDescriptor* field = named_field(slot, number);
      if (slot == kPrimarySlot && header.NoPrimaryIndex) {
        // The internal primary index has no fields: an entry naming none ends the list, and
        // one naming a field makes the flag the fault.
        if (field == nullptr) return valid;
        if (!flag_reported && finding("Invalid internal primary index flag in header")) {
          header.NoPrimaryIndex = false;
        }
        flag_reported = true;
      } else if (field == nullptr) {
        if (finding("Invalid field number " + std::to_string(number) + " in index " + name,
                    ", error fixed and field removed from index")) {
          std::move(d.FieldNumbers.begin() + j + 1, d.FieldNumbers.end(),
                    d.FieldNumbers.begin() + j);
          std::move(d.FieldDescending.begin() + j + 1, d.FieldDescending.end(),
                    d.FieldDescending.begin() + j);
          d.FieldNumbers.back() = 0;
          d.FieldDescending.back() = 0;
        } else {
          ++j;
        }
        continue;
      }
      ++valid;
      *sum += 1u + KeyWidthOf(*field);
      ++j;
    }
    // What follows the end of the list is never read, but the ordinary open refuses it.
    const bool trailing = std::any_of(d.FieldNumbers.begin() + j, d.FieldNumbers.end(),
                                      [](std::uint16_t number) { return number != 0; });
    if (trailing && silent()) std::fill(d.FieldNumbers.begin() + j, d.FieldNumbers.end(), 0);
    return valid;
  };
  // Pages are read with the descriptor's compression, and those of a temporary index from a
  // scratch file: a stored descriptor needs a known compression and is never temporary.
  const auto check_storage = [&](int slot) {
    TIndexDescriptor& d = header.Descriptors[slot];
    if ((d.Compression > icFull || d.Temporary) && silent()) {
      if (d.Compression > icFull) d.Compression = icNone;
      d.Temporary = false;
    }
  };
  const auto check_count = [&](int slot, const std::string& name, int valid) {
    TIndexDescriptor& d = header.Descriptors[slot];
    if (d.FieldCount != valid && finding("Invalid key field count of " +
                                         std::to_string(d.FieldCount) + " for index " + name)) {
      d.FieldCount = static_cast<std::uint8_t>(valid);
    }
  };
  // Each pointer is 0 or a page of the file. A damaged one names no page in repair mode; the
  // rebuild that follows starts every index afresh anyway.
  const auto check_pages = [&](int slot, const std::string& name) {
    TIndexDescriptor& d = header.Descriptors[slot];
    const struct {
      std::uint32_t* page;
      const char* line;
    } pointers[] = {{&d.RootPage, "Invalid root page pointer for index "},
                    {&d.FreePage, "Invalid free page pointer for index "},
                    {&d.ParameterPage, "Invalid data root page pointer for index "}};
    for (const auto& pointer : pointers) {
      if (*pointer.page != 0 && *pointer.page >= header.NextPage && finding(pointer.line + name)) {
        *pointer.page = 0;
      }
    }
  };

  std::vector<int> removed;
  for (int slot = kPrimarySlot; slot <= header.SecondaryCount; ++slot) {
    TIndexDescriptor& d = header.Descriptors[slot];
    if (slot == kPrimarySlot) {
      if (!verify && (!d.Name.empty() || !d.Unique)) {
        d.Name.clear();
        d.Unique = true;
      }
    } else {
      const std::string upper = UpperAscii(TrimBlanks(d.Name));
      if ((upper.empty() || !IsIdentifierStart(static_cast<unsigned char>(upper[0]))) &&
          finding("Invalid index name for index " + d.Name)) {
        d.Name = renamed(d.Name);
        d.NameDamaged = false;
      }
      // A name longer than its place is read as its first 30 characters, which it keeps.
      if (d.NameDamaged && finding("Invalid index name for index " + d.Name)) {
        d.NameDamaged = false;
      }
      // Of two equal names the earlier one changes; verify meets each pair twice.
      for (int other = 1; other <= header.SecondaryCount; ++other) {
        if (other == slot || !SameNameTrimmed(header.Descriptors[other].Name, d.Name)) continue;
        if (finding("Duplicate index name for index " + d.Name)) d.Name = renamed(d.Name);
      }
    }
    const std::string name = d.Name;
    std::size_t sum = 0;
    const int valid = check_fields(slot, name, &sum);
    if (slot == kPrimarySlot && sum == 0 && !header.NoPrimaryIndex) {
      // A primary index without fields is the internal one, whose descriptor is empty.
      if (finding("Invalid internal primary index flag in header")) {
        header.NoPrimaryIndex = true;
        d = TIndexDescriptor();
      }
      continue;
    }
    const bool remove = sum > kMaxKeySegmentsLength || (sum == 0 && slot != kPrimarySlot);
    if (remove) {
      if (finding("Invalid key size of " + std::to_string(sum) + " for index " + name,
                  ", error fixed and index removed")) {
        removed.push_back(slot);
      }
    } else {
      // Keys of a non-unique index end in the record identifier; the internal primary index
      // has no keys of its own.
      const bool suffix = !d.Unique && (slot != kPrimarySlot || !header.NoPrimaryIndex);
      const std::size_t expected = sum + (suffix ? kKeySuffixSize : 0u);
      if (d.KeyLength != expected &&
          finding("Invalid key size of " + std::to_string(d.KeyLength) + " for index " + name)) {
        d.KeyLength = static_cast<std::uint16_t>(expected);
      }
    }
    check_count(slot, name, valid);
    check_pages(slot, name);
    if (slot != kPrimarySlot || !header.NoPrimaryIndex) check_storage(slot);
  }
  std::size_t text_sum = 0;
  check_count(kSysTextSlot, kSysTextName, check_fields(kSysTextSlot, kSysTextName, &text_sum));
  check_pages(kSysTextSlot, kSysTextName);
  check_storage(kSysDeletedSlot);
  check_storage(kSysTextSlot);
  // The key lengths of the system indexes are fixed (repair resets them below).
  if (header.Descriptors[kSysDeletedSlot].KeyLength != kSysDeletedKeySize ||
      header.Descriptors[kSysTextSlot].KeyLength != kSysTextKeySize) {
    silent();
  }
  if (verify) return sound;

  TIndexDescriptor& deleted = header.Descriptors[kSysDeletedSlot];
  deleted.Name = kSysDeletedName;
  deleted.KeyLength = kSysDeletedKeySize;
  deleted.Compression = icNone;
  deleted.FieldCount = 0;
  deleted.FieldNumbers.fill(0);
  TIndexDescriptor& text = header.Descriptors[kSysTextSlot];
  text.Name = kSysTextName;
  text.KeyLength = kSysTextKeySize;
  text.Compression = icFull;
  header.Version = kIndexFileVersion;
  std::vector<std::uint8_t> old_block(kIndexBlockSize);
  std::vector<std::uint8_t> new_block(kIndexBlockSize);
  before.EncodeTo(old_block.data());
  header.EncodeTo(new_block.data());
  *changed = old_block != new_block || !removed.empty();
  file.ReplaceHeaderForRepair(header);
  for (auto slot = removed.rbegin(); slot != removed.rend(); ++slot) file.DeleteIndex(*slot);
  return sound;
}

bool TDataCursor::CheckTextIndexParameters(bool verify, TMaintenanceReport& report) {
  bool readable = false;
  try {
    const std::vector<std::uint8_t> bytes = table_->IndexFile().ReadParameterChain();
    TTextIndexParameters stored;
    readable = bytes.empty() || stored.Decode(bytes);
  } catch (const ETabulaEngineError&) {
  }
  if (!readable) {
    report.Log(std::string("Invalid or corrupt text indexing parameters in index") +
               (verify ? "" : ", error fixed"));
  }
  return readable;
}

bool TDataCursor::CheckBlobHeaderRules(bool verify, TMaintenanceReport& report) {
  if (table_->DataFile().Header().BlobFieldCount == 0 || !table_->HasBlobFile()) return true;
  TBlobFile& file = table_->BlobFile();
  const TBlobHeader& header = file.Header();
  const std::string fixed = verify ? "" : ", error fixed";
  const std::uint64_t size = file.GetSize();
  const std::uint64_t block = file.BlockSize();
  bool sound = true;
  if (size > kBlobHeaderSize && (size - kBlobHeaderSize) % block != 0) {
    report.Log("BLOB blocks not aligned on even block size boundaries" + fixed);
    sound = false;
  }
  // The blocks the file holds whole; the count is derived from the size in both modes.
  const std::uint64_t whole = size > kBlobHeaderSize ? (size - kBlobHeaderSize) / block : 0;
  const std::int32_t next_block =
      static_cast<std::int32_t>(std::min<std::uint64_t>(whole, 0x7FFFFFFE)) + 1;
  if (header.NextBlock != next_block) {
    report.Log("Physical BLOB block count not correct" + fixed);
    sound = false;
  }
  std::int32_t first_free = header.FirstFreeBlock;
  const bool head_valid =
      next_block == 1 ? first_free == 0 : first_free >= 0 && first_free < next_block;
  if (!head_valid) {
    report.Log("Invalid free BLOB block pointer in header" + fixed);
    sound = false;
    first_free = 0;
  }
  if (!verify) file.RepairHeader(next_block, first_free);
  return sound;
}

bool TDataCursor::CheckBlobChain(std::int32_t* first, std::int32_t owner, const std::string& number,
                                 const TRepairOptions& options, TMaintenanceReport& report,
                                 TRecordsBitmap* claimed) {
  const bool verify = options.VerifyOnly;
  TBlobFile& blob = table_->BlobFile();
  const std::int32_t blocks = blob.BlockCount();
  const std::int32_t data_size = blob.BlockSize() - static_cast<std::int32_t>(kBlockHeaderSize);
  const std::string suffix = number + (verify ? "" : ", error fixed");
  struct TPinned {
    TBlobFile& file;
    TBlock* block = nullptr;
    ~TPinned() {
      if (block != nullptr) file.Unpin(block);
    }
  };
  // A block another value reached first, or of another owner, does not belong to this value;
  // restamping gives it this owner only when no earlier value claimed it.
  const auto belongs = [&](TBlock& block) {
    if (claimed->Get(block.BlockNo())) return false;
    if (block.OwnerID() == owner) return true;
    if (!options.RestampBlobOwners) return false;
    if (!verify) block.SetOwnerID(owner);
    return true;
  };
  TPinned head{blob, blob.GetBlock(nullptr, *first, 1, false)};
  if (!belongs(*head.block)) {
    report.Log("Invalid BLOB offset in BLOB file for physical record # " + suffix);
    if (!verify) *first = 0;
    return false;
  }
  bool sound = true;
  const std::int32_t length = head.block->Length();
  if (!verify && head.block->Previous() != 0) head.block->SetPrevious(0);
  if (length <= 0) {
    report.Log("BLOB size mismatch in BLOB file for physical record # " + suffix);
    if (!verify) *first = 0;
    return false;
  }
  std::vector<std::int32_t> chain{*first};
  TPinned current{blob, head.block};
  current.block->Pin();
  std::int64_t sum = 0;
  while (current.block->Next() != 0) {
    const std::int32_t next = current.block->Next();
    const std::int64_t expected = std::min<std::int64_t>(data_size, length - sum);
    std::string line;
    if (current.block->Used() != expected) {
      line = "Invalid block size in BLOB file for physical record # ";
    } else if (next <= 0 || next > blocks) {
      line = "Invalid intra-block pointer in BLOB file for physical record # ";
    } else if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
      line = "Recursive intra-block pointer in BLOB file for physical record # ";
    }
    TPinned following{blob, nullptr};
    if (line.empty()) {
      following.block = blob.GetBlock(nullptr, next, 1, false);
      if (!belongs(*following.block)) {
        line = "Invalid intra-block pointer in BLOB file for physical record # ";
      }
    }
    if (!line.empty()) {
      report.Log(line + suffix);
      sound = false;
      if (!verify) current.block->SetNext(0);
      break;
    }
    if (!verify && following.block->Previous() != current.block->BlockNo()) {
      following.block->SetPrevious(current.block->BlockNo());
    }
    sum += current.block->Used();
    chain.push_back(next);
    blob.Unpin(current.block);
    current.block = following.block;
    following.block = nullptr;
  }
  sum += std::min<std::int64_t>(current.block->Used(), data_size);
  if (sum != length) {
    report.Log("BLOB size mismatch in BLOB file for physical record # " + suffix);
    sound = false;
    if (!verify) head.block->SetLength(static_cast<std::int32_t>(sum));
  }
  for (const std::int32_t block_no : chain) claimed->Set(block_no, true);
  return sound;
}

std::int32_t TDataCursor::RecordsInFile() {
  TDataFile& data = table_->DataFile();
  const std::uint64_t size = data.GetSize();
  const std::uint64_t end = data.Header().RecordsOffset();
  const std::int32_t record_size = data.Header().RecordSize;
  if (record_size <= 0 || size <= end) return 0;
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>((size - end) / static_cast<std::uint64_t>(record_size), INT32_MAX));
}

bool TDataCursor::CheckDataHeaderRules(bool verify, TMaintenanceReport& report, bool* changed) {
  TDataFile& data = table_->DataFile();
  TDataHeader header = data.Header();
  std::vector<TFieldDescriptor> fields = data.Descriptors();
  bool sound = true;
  bool layout = false;  // a fix that moves fields or changes the record size
  const auto finding = [&](const std::string& line, bool fixable = true) {
    sound = false;
    report.Log(line + (verify ? "" : (fixable ? ", error fixed" : ", error cannot be fixed")));
    return !verify && fixable;
  };
  const auto cut = [](std::string text) { return text.substr(0, kMaxFieldNameLength); };
  std::vector<std::string> before;
  for (const TFieldDescriptor& field : fields) before.push_back(field.FieldName);
  std::uint32_t offset = kRecordFields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TFieldDescriptor& field = fields[i];
    const std::string number = std::to_string(field.FieldNo);
    field.PhysicalSize = PhysicalSizeOf(field.FieldType, field.FieldSize);
    if (field.FieldName.empty()) {
      if (finding("Invalid field name (blank) for field # " + number + " in table header")) {
        field.FieldName = cut("Repaired_Fld" + number);
      }
    } else if (!IsIdentifierStart(
                   static_cast<unsigned char>(UpperAscii(field.FieldName.substr(0, 1))[0]))) {
      if (finding("Invalid field name (first character) for field " + field.FieldName +
                  " in table header")) {
        field.FieldName = cut("_" + field.FieldName.substr(0, kMaxFieldNameLength));
      }
    }
    if (field.FieldName.size() > kMaxFieldNameLength &&
        finding("Invalid field name (too long) for field " + field.FieldName +
                " in table header")) {
      field.FieldName = cut(field.FieldName);
    }
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (j == i || !SameNameTrimmed(fields[j].FieldName, before[i])) continue;
      // The new name starts with "_", so that the field number before the name leaves it a
      // valid name.
      if (finding("Invalid field name (duplicate) for field " + field.FieldName +
                  " in table header")) {
        field.FieldName = cut("_" + number + field.FieldName);
      }
      break;
    }
    const std::string& name = field.FieldName;
    if (field.FieldDescription.size() > kMaxFieldDescriptionLength &&
        finding("Invalid field description (too long) for field " + name + " in table header")) {
      field.FieldDescription.resize(kMaxFieldDescriptionLength);
    }
    if (field.FieldType == fldUnknown) {
      finding("Invalid field data type (Unknown) for field " + name + " in table header", false);
    }
    if (HasDeclaredSize(field.FieldType)) {
      if (field.FieldSize == 0) {
        finding("Invalid field length for field " + name + " in table header (0)", false);
      } else if (field.FieldSize > kMaxFieldSize &&
                 finding("Invalid field length for field " + name + " in table header (" +
                         std::to_string(field.FieldSize) + ")")) {
        field.FieldSize = kMaxFieldSize;
        field.PhysicalSize = PhysicalSizeOf(field.FieldType, field.FieldSize);
        layout = true;
      }
    } else if (field.FieldSize != 0 &&
               finding("Invalid field length for field " + name + " in table header")) {
      field.FieldSize = 0;
    }
    if (!IsValidValueText(field, field.DefaultValue) &&
        finding("Invalid default value for field " + name + " in table header")) {
      field.DefaultValue.clear();
    }
    if (!IsValidValueText(field, field.MinValue) &&
        finding("Invalid minimum value for field " + name + " in table header")) {
      field.MinValue.clear();
    }
    if (!IsValidValueText(field, field.MaxValue) &&
        finding("Invalid maximum value for field " + name + " in table header")) {
      field.MaxValue.clear();
    }
    if (field.FieldType != fldBCD && field.FieldScale != 0 &&
        finding("Invalid field decimals for field " + name + " in table header")) {
      field.FieldScale = 0;
    }
    const bool auto_inc = IsAutoIncField(field.FieldType, field.FieldSubType);
    const std::uint32_t expected = auto_inc ? kRecordIdentifier : offset;
    if (field.FieldOffset != expected &&
        finding("Invalid field offset for field " + name + " in table header")) {
      field.FieldOffset = static_cast<std::uint16_t>(expected);
      layout = true;
    }
    if (field.FieldNo != i + 1 &&
        finding("Invalid field number for field " + name + " in table header")) {
      field.FieldNo = static_cast<std::uint16_t>(i + 1);
    }
    if (!auto_inc) offset += 1u + field.PhysicalSize;
  }
  // The records as the descriptors lay them out.
  const std::uint64_t size = data.GetSize();
  const std::uint64_t end = kDataHeaderSize + TFieldDescriptor::kEncodedLength * fields.size();
  if (header.RecordSize != offset && finding("Invalid physical record length in table header")) {
    header.RecordSize = static_cast<std::uint16_t>(offset);
    layout = true;
  }
  const std::uint64_t bytes = size > end ? size - end : 0;
  if (bytes % offset != 0 &&
      finding("Physical records not aligned on even record size boundaries")) {
    data.CutFile(size - bytes % offset);
  }
  const std::uint64_t records = bytes / offset;
  if (static_cast<std::uint64_t>(std::max(header.NextRecordNo, 0)) != records + 1 &&
      finding("Physical record count not correct")) {
    header.NextRecordNo = static_cast<std::int32_t>(records + 1);
  }
  if ((header.FirstFreeRecord < 0 ||
       static_cast<std::uint64_t>(header.FirstFreeRecord) > records) &&
      finding("Invalid next free record pointer")) {
    header.FirstFreeRecord = 0;
  }
  const std::size_t blob_fields = CountBlobFields(fields);
  if (header.BlobFieldCount != blob_fields && finding("Invalid BLOB field count in table header")) {
    header.BlobFieldCount = static_cast<std::uint16_t>(blob_fields);
  }
  if (verify) return sound;
  // The record pass rebuilds the free chain.
  header.FormatVersion = kDataFormatVersion;
  header.FirstFreeRecord = 0;
  if (!sound || layout) {
    data.ReplaceForRepair(header, std::move(fields));
    *changed = true;
  }
  return sound;
}

bool TDataCursor::RebuildIndexes(bool forced, TMaintenanceReport& report) {
  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();
  TRecordCache& cache = *data.Cache();
  index.EmptyIndexes();
  // The key functions follow the emptied index file.
  edit_keys_.reset();
  TEditKeys& keys = EditKeys();
  // The record pass gathers every index's keys; the indexes are built from them at the end.
  auto gather = [](const TEditKeys::TIndex& index_keys) {
    return std::make_unique<TGatheredKeys>(index_keys.slot, index_keys.unique, index_keys.Length(),
                                           *index_keys.comparator);
  };
  std::vector<std::unique_ptr<TGatheredKeys>> user;
  for (const auto& index_keys : keys.User()) user.push_back(gather(*index_keys));
  const std::unique_ptr<TGatheredKeys> deleted = gather(keys.Deleted());
  std::unique_ptr<TGatheredKeys> text;
  if (keys.HasText()) text = gather(keys.Text());
  const std::size_t size = static_cast<std::size_t>(record_size_);
  const std::int32_t physical = data.PhysicalRecordCount();
  bool sound = true;
  std::uint32_t live = 0;
  std::vector<std::uint8_t> key;
  report.BeginStep(forced ? "Rebuilding indexes" : "Repairing indexes", physical);
  for (std::int32_t n = 1; n <= physical; ++n) {
    const std::string number = std::to_string(n);
    try {
      TRecord* record = cache.GetRecord(nullptr, n, true, TReadDirection::kForward, false);
      const TRecordPin pin(cache, record);
      std::uint8_t* image = record->Image();
      bool keep = RecordStatus(image) != kStatusDeleted;
      if (keep) {
        // A second record with a key a unique index holds already loses its place.
        for (std::size_t i = 0; i < user.size(); ++i) {
          const TEditKeys::TIndex& index_keys = *keys.User()[i];
          if (!index_keys.unique) continue;
          keys.BuildKey(index_keys, image, size, &key);
          if (user[i]->keys.Holds(key.data())) keep = false;
        }
        if (!keep) {
          report.Log("Error rebuilding index keys for physical record # " + number +
                     ", error fixed but physical record deleted");
          sound = false;
          if (HasBlobFields()) FreeBlobValues(image);
          data.FreeRecord(record);
        }
      }
      if (keep) {
        for (std::size_t i = 0; i < user.size(); ++i) {
          keys.BuildKey(*keys.User()[i], image, size, &key);
          user[i]->keys.Add(key.data(), static_cast<std::uint32_t>(n));
        }
        if (text != nullptr) {
          for (const auto& word : keys.TextKeys(image))
            text->keys.Add(word.data(), static_cast<std::uint32_t>(n));
        }
        ++live;
      }
      const auto deleted_key =
          TEditKeys::DeletedKey(keep ? kStatusActive : kStatusDeleted, RecordIdentifier(image));
      deleted->keys.Add(deleted_key.data(), static_cast<std::uint32_t>(n));
    } catch (const ETabulaEngineError& error) {
      report.Log("Unexpected error " + std::to_string(error.ErrorCode()) +
                 " during rebuild of index keys for physical record # " + number +
                 ", continuing with repair");
      sound = false;
    }
    report.Advance(n);
  }
  for (const auto& gathered : user) gathered->Load(index);
  if (text != nullptr) text->Load(index);
  deleted->Load(index);
  index.SetRecordCount(live);
  report.EndStep();
  return sound;
}

}  // namespace tabula
