/*
 * Keeps an index file: a header block at page 0 holding one descriptor per slot (the primary, the
 * secondaries, then system slots), and fixed-size pages that the trees fetch, pin, change and
 * release through a per-slot cache. Header edits set header_dirty_, and when index definitions
 * change they take a fresh generation, so EncodeHeaderForDisk re-encodes the whole image instead
 * of patching page numbers. Pages are pooled across slots by capacity. Room is made by reusing the
 * oldest clean unpinned page, by writing changed pages, or inside a transaction by spilling them
 * to shadow_ until WriteDirtyPages copies them to the file. Temporary indexes sit after the
 * permanent ones, keep their pages in a private scratch file and never reach the header on disk.
 */
#include "engine/index/index_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"
#include "engine/format/data_file_format.h"
#include "engine/index/keys.h"

namespace tabula {

namespace {

// Page n starts n blocks into the file, so page 0 is the header block. Page 3, for example, starts
// at 3 * kIndexBlockSize.
std::uint64_t PageOffset(std::uint32_t page_number) {
  return static_cast<std::uint64_t>(page_number) * kIndexBlockSize;
}

// Definitions generations are drawn from one process-wide sequence, so that a value never
// stands for two different sets of definitions, not even of two files.
std::atomic<std::uint64_t> next_definitions_generation{1};

// Same index definitions: everything of a descriptor but its root and free-chain pages.
bool SameDefinition(const TIndexDescriptor& a, const TIndexDescriptor& b) {
  return a.Name == b.Name && a.KeyLength == b.KeyLength && a.Descending == b.Descending &&
         a.CaseInsensitive == b.CaseInsensitive && a.Unique == b.Unique &&
         a.Compression == b.Compression && a.FieldCount == b.FieldCount &&
         a.FieldDescending == b.FieldDescending && a.FieldNumbers == b.FieldNumbers &&
         a.ParameterPage == b.ParameterPage && a.NoSubtreeCounts == b.NoSubtreeCounts &&
         a.Temporary == b.Temporary;
}

bool SameDefinitions(const TIndexHeader& a, const TIndexHeader& b) {
  // Only the slots `a` uses are compared, so stale descriptors left in unused slots do not count
  // as a change.
  if (a.SecondaryCount != b.SecondaryCount || a.NoPrimaryIndex != b.NoPrimaryIndex) return false;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    if (!a.SlotInUse(slot)) continue;
    if (!SameDefinition(a.Descriptors[slot], b.Descriptors[slot])) return false;
  }
  return true;
}

}  // namespace

// ---- Header checks.

std::uint16_t CheckIndexHeader(const TIndexHeader& header,
                               const std::vector<TFieldDescriptor>& fields) {
  if (header.Version != kIndexFileVersion) return TABULA_OLDVERSION;
  if (header.SecondaryCount > kMaxSecondaryIndexes) return TABULA_HEADERCORRUPT;
  // NextPage is the next number to hand out, so the highest page in use is NextPage - 1. A page
  // number of 0 means "none" and passes page_ok. With NextPage 5, pages 0 through 4 are accepted
  // and 5 is refused.
  const std::uint32_t pages = header.NextPage > 0 ? header.NextPage - 1 : 0;
  auto page_ok = [pages](std::uint32_t page) { return page <= pages; };
  auto check_pages = [&](const TIndexDescriptor& d) {
    return page_ok(d.RootPage) && page_ok(d.FreePage) && page_ok(d.ParameterPage);
  };
  // Field list: no 0 before a field number, every number an existing non-BLOB field; the sum
  // of the key widths.
  auto check_fields = [&](const TIndexDescriptor& d, std::size_t* widths) {
    *widths = 0;
    if (d.FieldCount > kIndexFieldLimit) return false;
    bool ended = false;
    int listed = 0;
    // The fixed array ends at its first 0, and trailing zeros are fine. {3, 1, 0, 0} with
    // FieldCount 2 passes, while {3, 0, 1} fails because a number follows a 0.
    for (int i = 0; i < kIndexFieldLimit; ++i) {
      const std::uint16_t number = d.FieldNumbers[i];
      if (number == 0) {
        ended = true;
        continue;
      }
      if (ended || number > fields.size()) return false;
      const TFieldDescriptor& field = fields[number - 1];
      if (field.FieldType == fldBlob) return false;
      *widths += 1u + KeyWidthOf(field);
      ++listed;
    }
    return listed == d.FieldCount;
  };
  // The loop covers the primary slot and every secondary up to SecondaryCount. The system slots
  // are checked after it with their own rules.
  for (int slot = 0; slot <= header.SecondaryCount; ++slot) {
    const TIndexDescriptor& d = header.Descriptors[slot];
    if (d.NameDamaged) return TABULA_HEADERCORRUPT;
    if (slot == kPrimarySlot) {
      if (!d.Name.empty()) return TABULA_HEADERCORRUPT;
      // A table without a primary index has an empty primary descriptor, and none of the remaining
      // checks apply to it.
      if (header.NoPrimaryIndex && d.FieldCount == 0) continue;
      if (!header.NoPrimaryIndex && !d.Unique) return TABULA_HEADERCORRUPT;
    } else {
      const std::string name = TrimBlanks(d.Name);
      if (name.empty() || !IsIdentifierStart(static_cast<std::uint8_t>(name[0]))) {
        return TABULA_HEADERCORRUPT;
      }
      // Each name is compared only with the slots before it, so every pair of names is checked
      // once.
      for (int other = 1; other < slot; ++other) {
        if (SameNameTrimmed(header.Descriptors[other].Name, name)) return TABULA_HEADERCORRUPT;
      }
    }
    std::size_t widths = 0;
    if (!check_fields(d, &widths)) return TABULA_HEADERCORRUPT;
    if (widths < 1 || widths > kMaxKeySegmentsLength) return TABULA_HEADERCORRUPT;
    // Keys are built from the fields and read by the tree with the descriptor's length: the
    // two must agree, or a key buffer would be read past its end.
    if (d.KeyLength != widths + (d.Unique ? 0u : kKeySuffixSize)) return TABULA_HEADERCORRUPT;
    if (d.Compression > icFull) return TABULA_HEADERCORRUPT;
    if (!check_pages(d)) return TABULA_HEADERCORRUPT;
  }
  // The system slots have fixed key sizes, and their field lists are not run through check_fields.
  const TIndexDescriptor& deleted = header.Descriptors[kSysDeletedSlot];
  if (deleted.NameDamaged || header.Descriptors[kSysTextSlot].NameDamaged) {
    return TABULA_HEADERCORRUPT;
  }
  if (deleted.KeyLength != kSysDeletedKeySize || deleted.Compression > icFull ||
      !check_pages(deleted)) {
    return TABULA_HEADERCORRUPT;
  }
  const TIndexDescriptor& text = header.Descriptors[kSysTextSlot];
  if (text.KeyLength != kSysTextKeySize || text.Compression > icFull || !check_pages(text)) {
    return TABULA_HEADERCORRUPT;
  }
  // Text-index fields may be strings or memo BLOBs, which the secondary check refuses. A 0 is
  // skipped anywhere here instead of ending the list.
  for (int i = 0; i < kIndexFieldLimit; ++i) {
    const std::uint16_t number = text.FieldNumbers[i];
    if (number == 0) continue;
    if (number > fields.size()) return TABULA_HEADERCORRUPT;
    const TFieldDescriptor& field = fields[number - 1];
    const bool memo = field.FieldType == fldBlob && field.FieldSubType == fldstMemo;
    if (field.FieldType != fldString && !memo) return TABULA_HEADERCORRUPT;
  }
  return 0;
}

void TIndexFile::CheckHeader(const std::vector<TFieldDescriptor>& fields) const {
  // A nonzero code is raised with the table's name, or the file's name when the table has none.
  const std::uint16_t code = CheckIndexHeader(header_, fields);
  if (code != 0) Raise(code);
}

void TIndexFile::ReplaceHeaderForRepair(const TIndexHeader& header) {
  // Cached pages were read with the old descriptors' page formats, so every slot is emptied before
  // the new header takes over. It is marked dirty so the next WriteHeader stores it.
  for (int slot = 0; slot < kIndexSlotCount; ++slot) DiscardSlot(slot);
  header_ = header;
  header_dirty_ = true;
  DefinitionsChanged();
}

// ---- Text-index parameters.

std::vector<std::uint8_t> TTextIndexParameters::Encode() const {
  // Layout: a 4-byte word count, then each stop word as a length byte followed by at most 255 of
  // its bytes, then Spaces and Includes, which Decode reads back as 32 bytes each. For words {"a",
  // "of"}, 4 + 2 + 3 = 9 bytes come before the two arrays.
  std::vector<std::uint8_t> out(4, 0);
  EncodeFixed32(out.data(), static_cast<std::uint32_t>(StopWords.size()));
  for (const std::string& word : StopWords) {
    const std::size_t length = std::min<std::size_t>(word.size(), 255);
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), word.begin(), word.begin() + static_cast<std::ptrdiff_t>(length));
  }
  out.insert(out.end(), Spaces.begin(), Spaces.end());
  out.insert(out.end(), Includes.begin(), Includes.end());
  return out;
}

bool TTextIndexParameters::Decode(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 4) return false;
  const std::uint32_t count = DecodeFixed32(bytes.data());
  std::size_t at = 4;
  std::vector<std::string> words;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The length byte itself must exist before it is read.
    if (at >= bytes.size()) return false;
    const std::size_t length = bytes[at++];
    // The check compares against the bytes left, so at + length is never formed past the end.
    if (bytes.size() - at < length) return false;
    words.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
  }
  // Every failing return comes before any member is written, so a failed Decode leaves the object
  // as it was. Bytes after the 64 are ignored, which lets the zero padding of a parameter chain
  // through.
  if (bytes.size() - at < 64) return false;
  std::memcpy(Spaces.data(), bytes.data() + at, 32);
  std::memcpy(Includes.data(), bytes.data() + at + 32, 32);
  StopWords = std::move(words);
  return true;
}

// ---- Lifecycle.

TIndexFile::TIndexFile() : header_(TIndexHeader::Create()) {
  for (TSlotCache& cache : caches_) cache.capacity = default_capacity_;
  DefinitionsChanged();
}

void TIndexFile::DefinitionsChanged() {
  // Generations only need to be distinct, not ordered against other memory, so a relaxed increment
  // is enough.
  definitions_generation_ = next_definitions_generation.fetch_add(1, std::memory_order_relaxed);
}

void TIndexFile::TakeHeader(TIndexHeader decoded) {
  // The header just read matches the file, so it is clean. A new generation is taken only when the
  // definitions differ, which keeps the encoded image and its cheap patch path otherwise.
  const bool same = SameDefinitions(header_, decoded);
  header_ = std::move(decoded);
  header_dirty_ = false;
  if (!same) DefinitionsChanged();
}

TIndexFile::~TIndexFile() {
  try {
    // Close flushes the pages and header and drops the temporary indexes and the scratch file.
    Close();
  } catch (...) {
    // A failure while closing in a destructor has nobody to report to; the table object
    // closes its files explicitly before it is freed.
  }
}

void TIndexFile::Raise(std::uint16_t code) const {
  RaiseTableError(code, table_name_.empty() ? FileName() : table_name_);
}

void TIndexFile::RaiseIndexCorrupt() const { Raise(TABULA_INDEXCORRUPT); }

void TIndexFile::SetDataBufferSize(std::int32_t bytes) {
  // Capacity is counted in pages per slot: 1,000,000 bytes gives 122 pages for each slot. Zero or
  // a negative size gives 0, and PoolFull then treats every request as full once the pool holds
  // any page.
  default_capacity_ = bytes > 0 ? static_cast<int>(bytes / 8192) : 0;
  for (TSlotCache& cache : caches_) cache.capacity = default_capacity_;
}

void TIndexFile::ResetCounters() {
  page_fetches_ = 0;
  disk_reads_ = 0;
  page_writes_ = 0;
  spill_writes_ = 0;
}

void TIndexFile::Open() {
  // Opening an open file does nothing.
  if (Opened()) return;
  TFileHandler::Open();
  try {
    DiscardPages();
    ReadHeader();
  } catch (...) {
    TFileHandler::Close();
    throw;
  }
  // The generation moves even when TakeHeader found equal definitions, because encoded_header_ may
  // hold the image of another file.
  DefinitionsChanged();
  ResetCounters();
}

void TIndexFile::Close() {
  // A temporary index may exist before the file is opened; its scratch file goes either way.
  DropTemporaryIndexes();
  if (Opened()) {
    // Pages go out before the header that points at them.
    FlushPages();
    if (header_dirty_) WriteHeader(false);
  }
  for (int slot = 0; slot < kIndexSlotCount; ++slot) DiscardSlot(slot);
  shadow_.Clear();
  TFileHandler::Close();
}

void TIndexFile::CreateNew() {
  for (int slot = 0; slot < kIndexSlotCount; ++slot) DiscardSlot(slot);
  shadow_.Clear();
  TFileHandler::CreateNew();
  // The fresh header is written whether or not it is dirty, so the new file has a header block
  // from the start.
  WriteHeader(true);
  DefinitionsChanged();
  ResetCounters();
}

// ---- Header.

void TIndexFile::CreateHeader() {
  header_ = TIndexHeader::Create();
  header_dirty_ = true;
  DefinitionsChanged();
}

void TIndexFile::EncodeHeaderForDisk(std::uint8_t* block) {
  // encoded_header_ keeps the last image built. A new definitions generation rebuilds it fully;
  // otherwise only the scalars and the page numbers that moved since the last encode are written
  // into it.
  std::uint8_t* image = encoded_header_.data();
  auto pages_of = [this](int slot) {
    const TIndexDescriptor& d = header_.Descriptors[slot];
    return TSlotPages{d.RootPage, d.FreePage, d.ParameterPage};
  };
  if (encoded_generation_ != definitions_generation_) {
    // Temporary descriptors sit after the permanent ones and never reach the file.
    int permanent = 0;
    // Counts the leading secondaries that are not temporary. A permanent index after a temporary
    // one would not be counted, which AddSecondaryIndex prevents by keeping permanent indexes
    // ahead.
    while (permanent < header_.SecondaryCount && !header_.Descriptors[permanent + 1].Temporary) {
      ++permanent;
    }
    header_.EncodeTo(image);
    for (int slot = permanent + 1; slot <= header_.SecondaryCount; ++slot) {
      std::memset(image + TIndexHeader::DescriptorOffset(slot), 0,
                  TIndexDescriptor::kEncodedLength);
    }
    for (int slot = 0; slot < kIndexSlotCount; ++slot) encoded_pages_[slot] = pages_of(slot);
    encoded_permanent_ = permanent;
    encoded_generation_ = definitions_generation_;
  } else {
    header_.EncodeScalarsTo(image);
    for (int slot = 0; slot < kIndexSlotCount; ++slot) {
      // Slots after the permanent ones were zeroed in the image, and their pages stay out of it.
      if (slot > encoded_permanent_ && slot <= header_.SecondaryCount) continue;  // temporary
      const TSlotPages pages = pages_of(slot);
      if (pages == encoded_pages_[slot]) continue;
      std::uint8_t* d = image + TIndexHeader::DescriptorOffset(slot);
      EncodeFixed32(d + kDescRootPage, pages.root);
      EncodeFixed32(d + kDescFreePage, pages.free);
      EncodeFixed32(d + kDescParameterPage, pages.parameter);
      encoded_pages_[slot] = pages;
    }
  }
  // The file's count covers only the permanent indexes, so another opener never sees a temporary
  // slot.
  image[kIdxHeaderSecondaryCount] = static_cast<std::uint8_t>(encoded_permanent_);
  std::memcpy(block, image, kIndexBlockSize);
  // Only the copy in `block` is scrambled; the cached image stays plain for the next patch.
  if (encrypted_) ScrambleRun(block, kIndexBlockSize, kDataSeed);
}

void TIndexFile::ReadHeader() {
  std::uint8_t block[kIndexBlockSize];
  ReadAt(0, block, sizeof block);
  if (encrypted_) ScrambleRun(block, sizeof block, kDataSeed);
  TIndexHeader decoded;
  // A damaged index name is kept: the open's header check refuses it, repair renames it.
  if (decoded.DecodeFrom(block, sizeof block, /*lenient=*/true) != 0) {
    Raise(TABULA_HEADERCORRUPT);
  }
  TakeHeader(std::move(decoded));
}

void TIndexFile::WriteHeader(bool force) {
  if (!force && !header_dirty_) return;
  // Every header written moves ChangeCount, which HeaderChanged relies on to notice other writers.
  ++header_.ChangeCount;
  std::uint8_t block[kIndexBlockSize];
  EncodeHeaderForDisk(block);
  WriteAt(0, block, sizeof block);
  header_dirty_ = false;
}

bool TIndexFile::HeaderChanged() {
  // The counter alone first: a writer moves it with every header it writes, so an unchanged
  // counter means an unchanged header, and the common check reads 4 bytes, not the block.
  // The scrambling runs from the start of the block, so its first bytes unscramble alone.
  static_assert(kIdxHeaderChangeCount == 0);
  std::uint8_t counter[4];
  ReadAt(0, counter, sizeof counter);
  if (encrypted_) ScrambleRun(counter, sizeof counter, kDataSeed);
  // Matching the in-memory counter means nothing was written since this header was read or
  // written.
  if (DecodeFixed32(counter) == header_.ChangeCount) return false;
  std::uint8_t block[kIndexBlockSize];
  ReadAt(0, block, sizeof block);
  if (encrypted_) ScrambleRun(block, sizeof block, kDataSeed);
  // The decision is taken again on the full block, the bytes that are decoded, since the file may
  // have been written between the two reads.
  if (DecodeFixed32(block + kIdxHeaderChangeCount) == header_.ChangeCount) return false;
  TIndexHeader decoded;
  if (decoded.DecodeFrom(block, sizeof block) != 0) Raise(TABULA_HEADERCORRUPT);
  // This process's temporary indexes follow the permanent ones of the new header.
  std::vector<int> temporary_slots;
  for (int slot = 1; slot <= header_.SecondaryCount; ++slot) {
    if (header_.Descriptors[slot].Temporary) temporary_slots.push_back(slot);
  }
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    // Pages of permanent slots may have been changed by the other writer, so those caches go.
    // Temporary slots live in this process's scratch file and keep theirs.
    if (!header_.Descriptors[slot].Temporary) DiscardSlot(slot);
  }
  // Caches are moved through a side array, because a new slot can be an old temporary slot not yet
  // moved. With temporaries at 3 and 4 and three permanent indexes in the new header, they go to 4
  // and 5; moving 3 to 4 in place would overwrite slot 4's cache first.
  std::array<TSlotCache, kIndexSlotCount> moved;
  std::array<bool, kIndexSlotCount> has_moved{};
  int next_slot = decoded.SecondaryCount + 1;
  for (int old_slot : temporary_slots) {
    // Temporary indexes that no longer fit after the new permanent ones are dropped along with
    // their pages.
    if (next_slot > kMaxSecondaryIndexes) {
      DiscardSlot(old_slot);
      continue;
    }
    decoded.Descriptors[next_slot] = header_.Descriptors[old_slot];
    moved[next_slot] = std::move(caches_[old_slot]);
    caches_[old_slot] = TSlotCache();
    caches_[old_slot].capacity = default_capacity_;
    // Each cached page records its slot, so it is renumbered with the cache.
    for (auto& entry : moved[next_slot].pages) entry.second->SetSlot(next_slot);
    has_moved[next_slot] = true;
    decoded.SecondaryCount = static_cast<std::uint8_t>(next_slot);
    ++next_slot;
  }
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    if (has_moved[slot]) caches_[slot] = std::move(moved[slot]);
  }
  NoteSlotsWithPages();
  TakeHeader(std::move(decoded));
  return true;
}

void TIndexFile::EmptyIndexes() {
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    DiscardSlot(slot);
    TIndexDescriptor& d = header_.Descriptors[slot];
    d.RootPage = 0;
    d.FreePage = 0;
    d.ParameterPage = 0;
  }
  shadow_.Clear();  // spilled pages of the emptied indexes must not come back at the commit
  // Page numbering restarts right after the header block, both in the file and in the scratch
  // file.
  header_.NextPage = 1;
  header_.RecordCount = 0;
  scratch_next_page_ = 1;
  header_dirty_ = true;
  DefinitionsChanged();  // the parameter chain is gone
  {
    TFileAccess access(*this);
    Seek(kSeekFromStart, static_cast<std::int64_t>(kIndexBlockSize));
    Write(nullptr, 0);
  }
  if (scratch_ != nullptr) {
    TFileAccess access(*scratch_);
    scratch_->Seek(kSeekFromStart, 0);
    scratch_->Write(nullptr, 0);
  }
}

// ---- Definitions.

void TIndexFile::ValidateFields(const TIndexDefinition& definition,
                                const std::vector<TFieldDescriptor>& fields, bool primary) const {
  // Errors about the primary index carry no index name. A field number 0 is refused here, while
  // the header check treats it as the end of the list.
  const std::string index_name = primary ? std::string() : definition.Name;
  for (std::uint16_t number : definition.FieldNumbers) {
    if (number == 0 || number > fields.size()) {
      RaiseTableError(TABULA_INVALIDIDXDESC, table_name_.empty() ? FileName() : table_name_, "",
                      index_name);
    }
    if (fields[number - 1].FieldType == fldBlob) {
      RaiseTableError(TABULA_SEARCHCOLREQD, table_name_.empty() ? FileName() : table_name_,
                      fields[number - 1].FieldName, index_name);
    }
  }
}

TIndexDescriptor TIndexFile::DescriptorFor(const TIndexDefinition& definition) const {
  const std::string table = table_name_.empty() ? FileName() : table_name_;
  if (definition.KeyLength == 0 || definition.KeyLength > kMaxKeySegmentsLength) {
    RaiseTableError(TABULA_INVALIDKEY, table, "", definition.Name);
  }
  if (definition.Compression > icFull) {
    RaiseTableError(TABULA_INVALIDIDXDESC, table, "", definition.Name);
  }
  TIndexDescriptor d;
  d.Name = definition.Name.substr(0, kMaxIndexNameLength);
  // A non-unique index carries kKeySuffixSize extra bytes, the same sum CheckIndexHeader requires.
  // A 20-byte non-unique definition becomes 20 + kKeySuffixSize.
  d.KeyLength =
      static_cast<std::uint16_t>(definition.KeyLength + (definition.Unique ? 0 : kKeySuffixSize));
  d.Descending = definition.Descending;
  d.CaseInsensitive = definition.CaseInsensitive;
  d.Unique = definition.Unique;
  d.Compression = definition.Compression;
  d.FieldCount = static_cast<std::uint8_t>(definition.FieldNumbers.size());
  for (std::size_t i = 0; i < definition.FieldNumbers.size(); ++i) {
    d.FieldNumbers[i] = definition.FieldNumbers[i];
    // Missing FieldDescending entries count as ascending. Root, free and parameter pages stay at
    // the descriptor's defaults.
    d.FieldDescending[i] =
        (i < definition.FieldDescending.size() && definition.FieldDescending[i]) ? 1 : 0;
  }
  d.NoSubtreeCounts = definition.NoSubtreeCounts;
  d.Temporary = definition.Temporary;
  return d;
}

void TIndexFile::DefinePrimaryIndex(const TIndexDefinition& definition,
                                    const std::vector<TFieldDescriptor>& fields) {
  const std::string table = table_name_.empty() ? FileName() : table_name_;
  // An existing primary with fields cannot be redefined; it has to be deleted first.
  if (!header_.NoPrimaryIndex && header_.Descriptors[kPrimarySlot].FieldCount > 0) {
    Raise(TABULA_PRIMARYKEYREDEFINE);
  }
  if (definition.FieldNumbers.size() > static_cast<std::size_t>(kIndexFieldLimit)) {
    Raise(TABULA_INDEXLIMIT);
  }
  ValidateFields(definition, fields, true);
  // The generation moves before the branch, so both paths, with or without fields, count as a
  // change of definitions.
  DefinitionsChanged();
  if (definition.FieldNumbers.empty()) {
    header_.NoPrimaryIndex = true;
    header_.Descriptors[kPrimarySlot] = TIndexDescriptor();
    header_dirty_ = true;
    return;
  }
  // The primary is always unique, unnamed and permanent, whatever the definition asks for. Its
  // slot cache is emptied because pages read with the old format no longer fit.
  TIndexDefinition primary = definition;
  primary.Name.clear();
  primary.Unique = true;
  primary.Temporary = false;
  DiscardSlot(kPrimarySlot);
  header_.Descriptors[kPrimarySlot] = DescriptorFor(primary);
  header_.NoPrimaryIndex = false;
  header_dirty_ = true;
}

int TIndexFile::AddSecondaryIndex(const TIndexDefinition& definition,
                                  const std::vector<TFieldDescriptor>& fields) {
  const std::string table = table_name_.empty() ? FileName() : table_name_;
  if (header_.SecondaryCount >= kMaxSecondaryIndexes ||
      definition.FieldNumbers.size() > static_cast<std::size_t>(kIndexFieldLimit)) {
    RaiseTableError(TABULA_INDEXLIMIT, table, "", definition.Name);
  }
  const std::string name = TrimBlanks(definition.Name);
  if (name.empty()) RaiseTableError(TABULA_INDEXNAMEREQUIRED, table);
  if (!IsIdentifierStart(static_cast<std::uint8_t>(name[0]))) {
    RaiseTableError(TABULA_INVALIDINDEXNAME, table, "", definition.Name);
  }
  for (int slot = 1; slot <= header_.SecondaryCount; ++slot) {
    if (SameNameTrimmed(header_.Descriptors[slot].Name, name)) {
      RaiseTableError(TABULA_INDEXEXISTS, table, "", definition.Name);
    }
  }
  ValidateFields(definition, fields, false);
  TIndexDescriptor d = DescriptorFor(definition);
  // The scratch file is created before the header changes, so a failure here leaves the
  // definitions as they were.
  if (d.Temporary) EnsureScratchFile();
  // Permanent indexes stay ahead of this process's temporary ones.
  int slot = header_.SecondaryCount + 1;
  if (!d.Temporary) {
    int first_temporary = 1;
    while (first_temporary <= header_.SecondaryCount &&
           !header_.Descriptors[first_temporary].Temporary) {
      ++first_temporary;
    }
    slot = first_temporary;
  }
  // The slot past the last one may still hold pages of a dropped index; they are dropped before it
  // is reused.
  DiscardSlot(header_.SecondaryCount + 1);
  header_.Descriptors[header_.SecondaryCount + 1] = d;
  if (slot <= header_.SecondaryCount) {
    RotateSlots(slot, header_.SecondaryCount + 1, header_.SecondaryCount + 2);
  }
  ++header_.SecondaryCount;
  // Temporary indexes never reach the file, so adding one leaves the header clean.
  if (!d.Temporary) header_dirty_ = true;
  DefinitionsChanged();
  return slot;
}

void TIndexFile::RotateSlots(int first, int middle, int last) {
  // Descriptors and caches are rotated together so each cache stays with its index. The page
  // objects then learn their new slot numbers.
  std::rotate(header_.Descriptors.begin() + first, header_.Descriptors.begin() + middle,
              header_.Descriptors.begin() + last);
  std::rotate(caches_.begin() + first, caches_.begin() + middle, caches_.begin() + last);
  PagesChanged();
  for (int slot = first; slot < last; ++slot) {
    for (auto& entry : caches_[slot].pages) entry.second->SetSlot(slot);
  }
  NoteSlotsWithPages();
}

void TIndexFile::NoteSlotsWithPages() {
  // Bit n is set while slot n's cache holds pages. PoolFull, SpillableSlots and the oldest-first
  // walk visit only these slots.
  slots_with_pages_ = 0;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    if (!caches_[slot].pages.empty()) slots_with_pages_ |= std::uint64_t{1} << slot;
  }
}

void TIndexFile::DeleteIndex(int slot) {
  DefinitionsChanged();
  // Deleting the primary only clears its slot; the secondaries keep their numbers.
  if (slot == kPrimarySlot) {
    DiscardSlot(kPrimarySlot);
    header_.NoPrimaryIndex = true;
    header_.Descriptors[kPrimarySlot] = TIndexDescriptor();
    header_dirty_ = true;
    return;
  }
  if (slot < 1 || slot > header_.SecondaryCount) Raise(TABULA_INVALIDINDEXDELETE);
  DiscardSlot(slot);
  // Later slots move down by one. Deleting slot 2 of 4 leaves old 3 and 4 in slots 2 and 3, and
  // the deleted descriptor lands in slot 4, outside the new count.
  RotateSlots(slot, slot + 1, header_.SecondaryCount + 1);
  --header_.SecondaryCount;
  header_dirty_ = true;
}

void TIndexFile::CheckIndexName(int slot, const std::string& given) const {
  const std::string table = table_name_.empty() ? FileName() : table_name_;
  const std::string name = TrimBlanks(given);
  if (name.empty()) RaiseTableError(TABULA_INDEXNAMEREQUIRED, table);
  if (!IsIdentifierStart(static_cast<std::uint8_t>(name[0]))) {
    RaiseTableError(TABULA_INVALIDINDEXNAME, table, "", given);
  }
  for (int other = 1; other <= header_.SecondaryCount; ++other) {
    // The slot being renamed or redefined is skipped, so keeping its own name passes.
    if (other != slot && SameNameTrimmed(header_.Descriptors[other].Name, name)) {
      RaiseTableError(TABULA_INDEXEXISTS, table, "", given);
    }
  }
}

void TIndexFile::RedefineIndex(int slot, const TIndexDefinition& definition,
                               const std::vector<TFieldDescriptor>& fields) {
  const std::string table = table_name_.empty() ? FileName() : table_name_;
  if (slot < 1 || slot > header_.SecondaryCount) Raise(TABULA_INVALIDINDEXDELETE);
  if (definition.FieldNumbers.size() > static_cast<std::size_t>(kIndexFieldLimit)) {
    RaiseTableError(TABULA_INDEXLIMIT, table, "", definition.Name);
  }
  CheckIndexName(slot, definition.Name);
  ValidateFields(definition, fields, false);
  TIndexDescriptor d = DescriptorFor(definition);
  // The redefined index keeps its slot's free chain but starts without a tree, and it is always
  // permanent.
  d.Temporary = false;
  d.FreePage = header_.Descriptors[slot].FreePage;
  d.RootPage = 0;
  DiscardSlot(slot);
  header_.Descriptors[slot] = d;
  header_dirty_ = true;
  DefinitionsChanged();
}

void TIndexFile::RenameIndex(int slot, const std::string& name) {
  if (slot < 1 || slot > header_.SecondaryCount) Raise(TABULA_INVALIDINDEXDELETE);
  CheckIndexName(slot, name);
  const std::string kept = TrimBlanks(name).substr(0, kMaxIndexNameLength);
  // An unchanged name writes nothing and keeps the generation.
  if (header_.Descriptors[slot].Name == kept) return;
  header_.Descriptors[slot].Name = kept;
  header_dirty_ = true;
  DefinitionsChanged();
}

void TIndexFile::DefineTextIndex(const std::vector<std::uint16_t>& field_numbers,
                                 const std::vector<TFieldDescriptor>& fields) {
  const std::string table = table_name_.empty() ? FileName() : table_name_;
  if (field_numbers.size() > static_cast<std::size_t>(kIndexFieldLimit)) {
    RaiseTableError(TABULA_INDEXLIMIT, table, "", kSysTextName);
  }
  TIndexDescriptor& text = header_.Descriptors[kSysTextSlot];
  // Every field is checked before anything is changed, so an error leaves the text descriptor
  // untouched.
  for (std::size_t i = 0; i < field_numbers.size(); ++i) {
    const std::uint16_t number = field_numbers[i];
    const bool known = number >= 1 && number <= fields.size();
    const TFieldDescriptor* field = known ? &fields[number - 1u] : nullptr;
    const bool memo =
        field != nullptr && field->FieldType == fldBlob && field->FieldSubType == fldstMemo;
    if (field == nullptr || (field->FieldType != fldString && !memo)) {
      RaiseTableError(TABULA_INVALIDIDXDESC, table, field != nullptr ? field->FieldName : "",
                      kSysTextName);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (field_numbers[j] == number) {
        // `field` is not null here, since an unknown number has already raised above.
        RaiseTableError(TABULA_INVALIDIDXDESC, table, field->FieldName, kSysTextName);
      }
    }
  }
  DefinitionsChanged();
  text.FieldCount = static_cast<std::uint8_t>(field_numbers.size());
  text.FieldNumbers.fill(0);
  text.FieldDescending.fill(0);
  for (std::size_t i = 0; i < field_numbers.size(); ++i) text.FieldNumbers[i] = field_numbers[i];
  header_dirty_ = true;
}

void TIndexFile::FreeTree(int slot) {
  TIndexDescriptor& d = header_.Descriptors[slot];
  if (d.RootPage == 0) return;
  // Depth first: a page goes after every page below it, so a walk cut off by an error leaves
  // no reachable page freed.
  struct TVisit {
    std::uint32_t page;
    bool children_done;
  };
  std::vector<TVisit> stack{{d.RootPage, false}};
  std::uint64_t visits = 0;
  while (!stack.empty()) {
    // In a tree every page is visited at most twice: once to push its children and once to free
    // it. More visits than this bound mean a page is reachable twice.
    if (++visits > 2ull * header_.NextPage + 2) RaiseIndexCorrupt();  // a cycle
    TVisit& top = stack.back();
    TPage* page = FetchPage(slot, top.page, false);
    // A free page or a raw-data page cannot be part of a tree.
    if (page->Free() || page->PageType() == ptRawData) {
      ReleasePage(page);
      RaiseIndexCorrupt();
    }
    if (!top.children_done && !page->IsLeaf()) {
      top.children_done = true;
      std::vector<std::uint32_t> children;
      // Entries 1 to Count of an inner page hold the child page numbers. They are pushed in
      // reverse so the first child is handled first.
      for (int i = 1; i <= page->Count(); ++i) children.push_back(page->Value(i));
      ReleasePage(page);
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        stack.push_back({*it, false});
      }
      continue;
    }
    FreePage(page);
    ReleasePage(page);
    stack.pop_back();
  }
  SetRootPage(slot, 0);
  header_dirty_ = true;
}

bool TIndexFile::FindIndex(const std::string& name) const { return IndexSlot(name) >= 0; }

int TIndexFile::IndexSlot(const std::string& name) const {
  // A blank name means the primary index, which is missing when the table has none. -1 means no
  // such index.
  if (TrimBlanks(name).empty()) return header_.NoPrimaryIndex ? -1 : kPrimarySlot;
  for (int slot = 1; slot <= header_.SecondaryCount; ++slot) {
    if (SameNameTrimmed(header_.Descriptors[slot].Name, name)) return slot;
  }
  return -1;
}

void TIndexFile::DropTemporaryIndexes() {
  int slot = header_.SecondaryCount;
  // Temporary indexes form the tail of the secondaries, so they are cleared from the top down to
  // the first permanent one.
  while (slot >= 1 && header_.Descriptors[slot].Temporary) {
    DiscardSlot(slot);
    header_.Descriptors[slot] = TIndexDescriptor();
    --slot;
  }
  if (slot != header_.SecondaryCount) DefinitionsChanged();
  header_.SecondaryCount = static_cast<std::uint8_t>(slot);
  if (scratch_ != nullptr) {
    scratch_->Close();
    try {
      scratch_->Remove();
    } catch (const ETabulaEngineError&) {
      // A scratch file that cannot be removed is left in the temporary directory.
    }
    scratch_.reset();
  }
  scratch_next_page_ = 1;
}

std::string TIndexFile::MakeScratchName(const std::string& directory, std::uint32_t thread_id) {
  // The name is the directory, the first five digits of the thread id, a counter and ".IXS". For
  // thread 123456 in "C:\T", names tried are "C:\T\123450.IXS", "C:\T\123451.IXS" and so on, until
  // one does not exist.
  std::string prefix = directory;
  if (prefix.empty()) prefix = CurrentPlatform().TempDirectory();
  if (prefix.back() != '\\' && prefix.back() != '/') prefix += '\\';
  prefix += std::to_string(thread_id).substr(0, 5);
  for (std::uint32_t counter = 0;; ++counter) {
    std::string name = prefix + std::to_string(counter) + ".IXS";
    TFileHandler probe;
    probe.SetFileName(name);
    if (!probe.Exists()) return name;
  }
}

void TIndexFile::EnsureScratchFile() {
  if (scratch_ != nullptr) return;
  auto scratch = std::make_unique<TFileHandler>();
  scratch->SetInMemory(InMemory());
  scratch->SetTemporary(true);
  // An in-memory file gets a scratch name derived from its own, with no probing of the disk.
  if (InMemory()) {
    scratch->SetFileName(FileName() + ".IXS");
  } else {
    scratch->SetFileName(MakeScratchName(temp_directory_, CurrentPlatform().ThreadId()));
  }
  scratch->CreateNew();
  // scratch_ is set only after CreateNew succeeds, so a failure leaves no half-made scratch file
  // behind.
  scratch_ = std::move(scratch);
  scratch_next_page_ = 1;
}

// ---- Record count.

void TIndexFile::SetRecordCount(std::uint32_t count) {
  header_.RecordCount = count;
  header_dirty_ = true;
}

void TIndexFile::IncRecordCount() { SetRecordCount(header_.RecordCount + 1); }

void TIndexFile::DecRecordCount() {
  // The count never drops below 0.
  if (header_.RecordCount > 0) SetRecordCount(header_.RecordCount - 1);
}

// ---- Keys.

void TIndexFile::InsertKey(int slot, const TKeyComparator& comparator, const std::uint8_t* key,
                           std::uint32_t record_number, TInsertHint* hint) {
  TBTree tree(*this, slot, comparator);
  tree.Insert(key, record_number, hint);
}

void TIndexFile::DeleteKey(int slot, const TKeyComparator& comparator, const std::uint8_t* key,
                           std::uint32_t record_number) {
  TBTree tree(*this, slot, comparator);
  // A key that cannot be removed means the tree and the table disagree, so the index is reported
  // corrupt by name.
  if (!tree.Remove(key, record_number)) {
    RaiseTableError(TABULA_INDEXCORRUPT, table_name_.empty() ? FileName() : table_name_, "",
                    header_.Descriptors[slot].Name);
  }
}

// ---- Text-index parameter chain.

std::vector<std::uint8_t> TIndexFile::ReadParameterChain() {
  std::vector<std::uint8_t> bytes;
  std::uint32_t number = header_.Descriptors[kSysTextSlot].ParameterPage;
  std::uint32_t steps = 0;
  while (number != 0) {
    // A chain cannot have as many steps as the file has pages; reaching that many means it loops.
    if (++steps >= header_.NextPage) RaiseIndexCorrupt();  // a cycle
    TPage* page = FetchPage(kSysTextSlot, number, false);
    if (page->PageType() != ptRawData || page->Free()) {
      ReleasePage(page);
      RaiseIndexCorrupt();
    }
    // Each page's whole entry area is appended, zero padding included, which Decode ignores after
    // the 64 bytes of arrays.
    bytes.insert(bytes.end(), page->RawData(), page->RawData() + kPageEntryArea);
    number = page->NextPage();
    ReleasePage(page);
  }
  return bytes;
}

void TIndexFile::FreeChain(int slot, std::uint32_t first) {
  std::uint32_t number = first;
  std::uint32_t steps = 0;
  while (number != 0) {
    if (++steps >= header_.NextPage) RaiseIndexCorrupt();
    TPage* page = FetchPage(slot, number, false);
    // The next link is read before freeing, because the freed page joins the slot's free chain
    // through that same link.
    number = page->NextPage();
    FreePage(page);
    ReleasePage(page);
  }
}

void TIndexFile::WriteParameterChain(const std::vector<std::uint8_t>& bytes) {
  TIndexDescriptor& text = header_.Descriptors[kSysTextSlot];
  const std::uint32_t old_chain = text.ParameterPage;
  // The parameter page is cleared before the old chain is freed, so the descriptor never points at
  // freed pages.
  text.ParameterPage = 0;
  header_dirty_ = true;
  DefinitionsChanged();
  FreeChain(kSysTextSlot, old_chain);
  // The bytes are split into pages, rounding up: 1.5 entry areas take two pages, the second
  // zero-filled after its half. With no bytes, no page is taken and ParameterPage stays 0.
  const std::size_t chunks = (bytes.size() + kPageEntryArea - 1) / kPageEntryArea;
  TPage* previous = nullptr;
  for (std::size_t i = 0; i < chunks; ++i) {
    TPage* page = AllocatePage(kSysTextSlot);
    page->SetPageType(ptRawData);
    const std::size_t from = i * kPageEntryArea;
    const std::size_t length = std::min(kPageEntryArea, bytes.size() - from);
    std::memset(page->RawData(), 0, kPageEntryArea);
    std::memcpy(page->RawData(), bytes.data() + from, length);
    if (previous == nullptr) {
      text.ParameterPage = page->PageNumber();
    } else {
      previous->SetNextPage(page->PageNumber());
      // Each page stays pinned until the next page's number is written into it.
      ReleasePage(previous);
    }
    previous = page;
  }
  if (previous != nullptr) ReleasePage(previous);
}

// ---- Page store.

TPageFormat TIndexFile::PageFormatOf(int slot) const {
  return TPageFormat::FromDescriptor(header_.Descriptors[slot], slot);
}

void TIndexFile::SetRootPage(int slot, std::uint32_t page_number) {
  header_.Descriptors[slot].RootPage = page_number;
  header_dirty_ = true;
}

std::uint32_t TIndexFile::NextPageOf(int slot) const {
  // Temporary slots number their pages in the scratch file, everything else in the index file.
  return IsTemporarySlot(slot) ? scratch_next_page_ : header_.NextPage;
}

TPage* TIndexFile::FetchPage(int slot, std::uint32_t page_number, bool check_changes) {
  return FetchOrAllocate(slot, page_number, false, check_changes);
}

void TIndexFile::ReleasePage(TPage* page) { page->Unpin(); }

void TIndexFile::MruUnlink(TSlotCache& cache, TPage* page) {
  if (page->MruPrev != nullptr) page->MruPrev->MruNext = page->MruNext;
  if (page->MruNext != nullptr) page->MruNext->MruPrev = page->MruPrev;
  if (cache.mru_head == page) cache.mru_head = page->MruNext;
  if (cache.mru_tail == page) cache.mru_tail = page->MruPrev;
  page->MruPrev = nullptr;
  page->MruNext = nullptr;
}

void TIndexFile::MruPushFront(TSlotCache& cache, TPage* page) {
  // use_tick_ only grows, so LastUse orders pages across all slots, which VisitOldestFirst relies
  // on when merging.
  page->LastUse = ++use_tick_;
  page->MruPrev = nullptr;
  page->MruNext = cache.mru_head;
  if (cache.mru_head != nullptr) cache.mru_head->MruPrev = page;
  cache.mru_head = page;
  if (cache.mru_tail == nullptr) cache.mru_tail = page;
}

TPage* TIndexFile::FindCached(int slot, std::uint32_t page_number) {
  TSlotCache& cache = caches_[slot];
  // `recent` is a direct-mapped table on the low bits of the page number, which needs kRecentPages
  // to be a power of two. A hit is confirmed by the page number, and a miss falls back to the map
  // and refills the entry.
  TPage*& recent = cache.recent[page_number & (kRecentPages - 1)];
  if (recent != nullptr && recent->PageNumber() == page_number) return recent;
  const auto it = cache.pages.find(page_number);
  if (it == cache.pages.end()) return nullptr;
  recent = it->second.get();
  return recent;
}

void TIndexFile::InsertCached(int slot, std::unique_ptr<TPage> page) {
  TSlotCache& cache = caches_[slot];
  TPage* raw = page.get();
  PagesChanged();
  cache.pages[raw->PageNumber()] = std::move(page);
  cache.recent[raw->PageNumber() & (kRecentPages - 1)] = raw;
  slots_with_pages_ |= std::uint64_t{1} << slot;
  MruPushFront(cache, raw);
}

// The caller takes back ownership of the page object; the page must be in this slot's cache.
std::unique_ptr<TPage> TIndexFile::RemoveFromCache(int slot, TPage* page) {
  TSlotCache& cache = caches_[slot];
  MruUnlink(cache, page);
  PagesChanged();
  const auto it = cache.pages.find(page->PageNumber());
  std::unique_ptr<TPage> owned = std::move(it->second);
  cache.pages.erase(it);
  TPage*& recent = cache.recent[page->PageNumber() & (kRecentPages - 1)];
  if (recent == page) recent = nullptr;
  if (cache.pages.empty()) slots_with_pages_ &= ~(std::uint64_t{1} << slot);
  return owned;
}

std::unique_ptr<TPage> TIndexFile::TakePageObject(int slot) {
  TSlotCache& cache = caches_[slot];
  auto spare_or_new = [this]() {
    if (!spare_.empty()) {
      std::unique_ptr<TPage> page = std::move(spare_.back());
      spare_.pop_back();
      return page;
    }
    return std::make_unique<TPage>();
  };
  // The pool is shared: a victim may belong to any slot with pages, not only the one asking.
  if (!PoolFull(slot)) return spare_or_new();
  if (in_transaction_ && !IsTemporarySlot(slot)) {
    // Only the pages a spill would write are searched for a clean one before spilling them. A
    // clean page further on is one the trees use again and again (an inner page that the
    // inserts pass but do not change): reusing it means reading it back at the next step, and
    // reaching it means passing every changed page before it.
    const std::uint64_t slots = SpillableSlots();
    // The oldest pages are searched first, only as far as one spill batch reaches.
    if (TPage* victim = OldestReusablePage(SpillBatch(slots))) {
      return RemoveFromCache(victim->Slot(), victim);
    }
    // The oldest changed pages go to shadow_ and come back clean, so the search after them can
    // succeed.
    SpillPages();
    if (TPage* victim = OldestReusablePage()) return RemoveFromCache(victim->Slot(), victim);
    // When every page is changed or pinned, this slot's share grows by 4 pages rather than
    // failing.
    cache.capacity += 4;
    return spare_or_new();
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (TPage* victim = OldestReusablePage()) return RemoveFromCache(victim->Slot(), victim);
    if (attempt > 0) break;
    // Nothing of a transaction is written to the file to make room; pages of temporary
    // indexes live in the private scratch file already.
    if (in_transaction_) break;
    FlushPages();
  }
  cache.capacity += 4;
  return spare_or_new();
}

bool TIndexFile::PoolFull(int slot) const {
  std::size_t pages = 0;
  std::size_t shares = 0;
  // The slots with pages and the asking slot pool their pages and capacities. With slot A at 10
  // pages of 10 and slot B at 2 of 10, 12 < 20 is not full, so A may pass its own share while B is
  // under.
  for (std::uint64_t bits = slots_with_pages_ | (std::uint64_t{1} << slot); bits != 0;
       bits &= bits - 1) {
    const TSlotCache& cache = caches_[__builtin_ctzll(bits)];
    pages += cache.pages.size();
    shares += static_cast<std::size_t>(std::max(cache.capacity, 0));
  }
  return pages >= shares;
}

template <typename TVisit>
void TIndexFile::VisitOldestFirst(std::uint64_t slots, TVisit visit) const {
  // Each slot's use list runs back from its most recently used page, so merging the lists from
  // their tails by LastUse visits the pool's pages from the least recently used on.
  std::array<TPage*, kIndexSlotCount> next{};
  std::array<int, kIndexSlotCount> active{};
  int count = 0;
  for (; slots != 0; slots &= slots - 1) {
    const int slot = __builtin_ctzll(slots);
    if (caches_[slot].mru_tail == nullptr) continue;
    next[slot] = caches_[slot].mru_tail;
    active[count++] = slot;
  }
  while (count > 0) {
    int best = 0;
    for (int i = 1; i < count; ++i) {
      if (next[active[i]]->LastUse < next[active[best]]->LastUse) best = i;
    }
    TPage*& at = next[active[best]];
    if (!visit(at)) return;
    at = at->MruPrev;
    if (at == nullptr) active[best] = active[--count];
  }
}

TPage* TIndexFile::OldestReusablePage(std::size_t reach) const {
  // Found in one merged walk: a slot whose pages are all changed is passed page by page only
  // as far as the pool's oldest clean page, not to its end.
  TPage* oldest = nullptr;
  VisitOldestFirst(slots_with_pages_, [&oldest, &reach](TPage* page) {
    if (!page->Dirty() && page->PinCount() == 0) {
      oldest = page;
      return false;
    }
    // The walk stops after `reach` pages without a clean one.
    return --reach != 0;
  });
  return oldest;
}

TPage* TIndexFile::FetchOrAllocate(int slot, std::uint32_t page_number, bool allocate,
                                   bool check_changes) {
  ++page_fetches_;
  // Page 0 is the header block, never a tree page.
  if (page_number == 0) RaiseIndexCorrupt();
  const bool temporary = IsTemporarySlot(slot);
  const std::uint32_t next = NextPageOf(slot);
  // Only the page right after the last one can be allocated. Any number at or past it without
  // allocation lies beyond the file.
  if (page_number == next && allocate) {
    if (page_number > kMaxIndexPageNumber ||
        PageOffset(page_number) + kIndexBlockSize > kMaxIndexFileSize) {
      Raise(TABULA_TABLEFULL);
    }
    std::unique_ptr<TPage> owned = TakePageObject(slot);
    owned->Reset(PageFormatOf(slot), page_number, slot);
    TPage* page = owned.get();
    InsertCached(slot, std::move(owned));
    if (temporary) {
      ++scratch_next_page_;
    } else {
      ++header_.NextPage;
      header_dirty_ = true;
    }
    page->Pin();
    return page;
  }
  if (page_number >= next) RaiseIndexCorrupt();
  TPage* page = FindCached(slot, page_number);
  if (page != nullptr) {
    TSlotCache& cache = caches_[slot];
    if (cache.mru_head != page) {
      MruUnlink(cache, page);
      MruPushFront(cache, page);
    }
    page->Pin();
    return page;
  }
  // With check_changes, a cache miss first lets OnCheckChanges run, and its true answer makes the
  // fetch return nullptr without reading. Callers passing true must handle a null page.
  if (check_changes && OnCheckChanges && OnCheckChanges()) return nullptr;
  std::uint8_t block[kIndexBlockSize];
  ReadBlock(temporary, page_number, block);
  std::unique_ptr<TPage> owned = TakePageObject(slot);
  // The highest valid page number is passed so that LoadFrom can reject links pointing past the
  // file.
  if (owned->LoadFrom(PageFormatOf(slot), page_number, slot, block, sizeof block, next - 1) != 0) {
    // The unused page object goes back to the spare list before raising.
    if (spare_.size() < kSparePages) spare_.push_back(std::move(owned));
    RaiseIndexCorrupt();
  }
  page = owned.get();
  InsertCached(slot, std::move(owned));
  page->Pin();
  return page;
}

void TIndexFile::ReadBlock(bool scratch, std::uint32_t page_number, std::uint8_t* buffer) {
  if (scratch && scratch_ == nullptr) RaiseIndexCorrupt();
  // A page spilled by the running transaction is read from shadow_, because the file still holds
  // its older image.
  if (!scratch && shadow_.Holds(page_number)) {
    // Spilled by the running transaction: newer than the file's image.
    if (!shadow_.Read(page_number, 1, buffer)) Raise(TABULA_READERR);
  } else {
    TFileHandler& file = scratch ? *scratch_ : static_cast<TFileHandler&>(*this);
    file.ReadAt(PageOffset(page_number), buffer, kIndexBlockSize);
  }
  ++disk_reads_;
  if (encrypted_) ScrambleRun(buffer, kIndexBlockSize, kDataSeed);
}

TPage* TIndexFile::AllocatePage(int slot) {
  TIndexDescriptor& d = header_.Descriptors[slot];
  TPage* page;
  // The head of the slot's free chain is reused first, and the file grows only when the chain is
  // empty.
  if (d.FreePage != 0) {
    page = FetchOrAllocate(slot, d.FreePage, false, false);
    // A page at the head of the free chain with entries and no free mark means the chain is
    // broken.
    if (page->Count() != 0 && !page->Free()) {
      ReleasePage(page);
      RaiseIndexCorrupt();
    }
    d.FreePage = page->NextPage();
  } else {
    page = FetchOrAllocate(slot, NextPageOf(slot), true, false);
  }
  // The pin count is taken before Reset and restored after it, so pins held on the page outlive
  // the reformat.
  const int pins = page->PinCount();
  PagesChanged();
  page->Reset(PageFormatOf(slot), page->PageNumber(), slot);
  for (int i = 0; i < pins; ++i) page->Pin();
  page->SetDirty(true);
  header_dirty_ = true;
  return page;
}

bool TIndexFile::FreeChainIsSound(int slot) {
  const std::uint32_t pages = header_.NextPage > 0 ? header_.NextPage - 1 : 0;
  std::unordered_set<std::uint32_t> visited;
  for (std::uint32_t at = header_.Descriptors[slot].FreePage; at != 0;) {
    // Each page may appear once and must exist: a chain 5, 7, 5 fails at the second 5.
    if (at > pages || !visited.insert(at).second) return false;
    TPage* page = FetchPage(slot, at, false);
    const bool free = page->Count() == 0 || page->Free();
    const std::uint32_t next = page->NextPage();
    ReleasePage(page);
    if (!free) return false;
    at = next;
  }
  return true;
}

void TIndexFile::FreePage(TPage* page) {
  TIndexDescriptor& d = header_.Descriptors[page->Slot()];
  PagesChanged();
  // The page becomes the new head of the slot's free chain, so the last page freed is the first
  // that AllocatePage reuses.
  page->MakeFree(d.FreePage);
  page->SetDirty(true);
  d.FreePage = page->PageNumber();
  header_dirty_ = true;
}

// ---- Cache maintenance.

std::vector<TPage*> TIndexFile::DirtyPages(bool temporary) const {
  std::vector<TPage*> dirty;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    if (IsTemporarySlot(slot) != temporary) continue;
    for (const auto& entry : caches_[slot].pages) {
      TPage* page = entry.second.get();
      // Pinned pages are skipped because they are in use, and they are written by a later flush.
      if (page->Dirty() && page->PinCount() == 0) dirty.push_back(page);
    }
  }
  // Sorting by page number lets ForEachPageRun join neighbours into one write.
  std::sort(dirty.begin(), dirty.end(),
            [](const TPage* a, const TPage* b) { return a->PageNumber() < b->PageNumber(); });
  return dirty;
}

template <typename TRunWriter>
void TIndexFile::ForEachPageRun(const std::vector<TPage*>& pages, TRunWriter write) {
  std::size_t i = 0;
  while (i < pages.size()) {
    std::size_t end = i + 1;
    // Runs join consecutive page numbers up to kMaxPagesPerWrite: pages 4, 5, 6 and 9 make runs 4
    // to 6 and 9 when the limit allows three.
    while (end < pages.size() && end - i < kMaxPagesPerWrite &&
           pages[end]->PageNumber() == pages[end - 1]->PageNumber() + 1) {
      ++end;
    }
    const std::size_t run = end - i;
    // run_buffer_ only grows, so later runs reuse its storage.
    if (run_buffer_.size() < run * kIndexBlockSize) run_buffer_.resize(run * kIndexBlockSize);
    for (std::size_t k = 0; k < run; ++k) {
      std::uint8_t* block = run_buffer_.data() + k * kIndexBlockSize;
      // Blocks are encoded, and scrambled when encrypted, before `write` sees them, so it copies
      // run_buffer_ as it stands.
      pages[i + k]->EncodeTo(block);
      if (encrypted_) ScrambleRun(block, kIndexBlockSize, kDataSeed);
    }
    write(i, run);
    i = end;
  }
}

void TIndexFile::WriteDirtyPages(bool temporary) {
  bool wrote = false;
  if (!temporary && !shadow_.Empty()) {
    // The spilled pages first: the pages still dirty in memory are newer and follow.
    const bool copied = shadow_.CopyRuns(
        std::size_t{1} << 18,
        [this](std::uint32_t first, std::uint32_t count, const std::uint8_t* stored) {
          WriteAt(PageOffset(first), stored, static_cast<std::uint32_t>(count * kIndexBlockSize));
          page_writes_ += count;
        });
    if (!copied) Raise(TABULA_READERR);
    // Once copied, the spilled images are superseded by the file.
    shadow_.Clear();
    wrote = true;
  }
  const std::vector<TPage*> dirty = DirtyPages(temporary);
  if (!dirty.empty()) {
    if (temporary && scratch_ == nullptr) RaiseIndexCorrupt();
    TFileHandler& file = temporary ? *scratch_ : static_cast<TFileHandler&>(*this);
    ForEachPageRun(dirty, [&](std::size_t at, std::size_t run) {
      file.WriteAt(PageOffset(dirty[at]->PageNumber()), run_buffer_.data(),
                   static_cast<std::uint32_t>(run * kIndexBlockSize));
      for (std::size_t k = 0; k < run; ++k) dirty[at + k]->SetDirty(false);
      page_writes_ += run;
    });
    wrote = true;
  }
  // OnModified fires only for writes to the index file itself, never for the scratch file.
  if (wrote && !temporary && OnModified) OnModified();
}

bool TIndexFile::SpillPages() {
  // Only the least recently used changed pages go: the ones the pool reuses next. Spilling
  // every changed page would write the pages in use again and again, each time they change
  // between two spills.
  const std::uint64_t slots = SpillableSlots();
  const std::size_t most = SpillBatch(slots);
  std::vector<TPage*> dirty;
  VisitOldestFirst(slots, [&dirty, most](TPage* page) {
    if (page->Dirty() && page->PinCount() == 0) dirty.push_back(page);
    // Collection stops when a batch is full, and only changed unpinned pages are taken.
    return dirty.size() < most;
  });
  std::sort(dirty.begin(), dirty.end(),
            [](const TPage* a, const TPage* b) { return a->PageNumber() < b->PageNumber(); });
  bool spilled = false;
  bool failed = false;
  ForEachPageRun(dirty, [&](std::size_t at, std::size_t run) {
    // After a failed write the remaining pages stay changed in memory and are not spilled.
    if (failed) return;
    if (!shadow_.Write(dirty[at]->PageNumber(), static_cast<std::uint32_t>(run),
                       run_buffer_.data())) {
      failed = true;
      return;
    }
    for (std::size_t k = 0; k < run; ++k) dirty[at + k]->SetDirty(false);
    spill_writes_ += run;
    spilled = true;
  });
  return spilled;
}

std::uint64_t TIndexFile::SpillableSlots() const {
  std::uint64_t slots = 0;
  for (std::uint64_t bits = slots_with_pages_; bits != 0; bits &= bits - 1) {
    const int slot = __builtin_ctzll(bits);
    // Temporary slots are not spilled, since their pages already go to the scratch file.
    if (!IsTemporarySlot(slot)) slots |= std::uint64_t{1} << slot;
  }
  return slots;
}

std::size_t TIndexFile::SpillBatch(std::uint64_t slots) const {
  std::size_t pages = 0;
  for (; slots != 0; slots &= slots - 1) pages += caches_[__builtin_ctzll(slots)].pages.size();
  // A batch is a share of the pages in the given slots, but never fewer than kMinSpillPages.
  return std::max<std::size_t>(pages / kSpillShare, kMinSpillPages);
}

void TIndexFile::FlushPages() {
  if (!Opened()) return;
  // Scratch pages first, then the index file's pages, with the spilled ones ahead of those.
  WriteDirtyPages(true);
  WriteDirtyPages(false);
}

void TIndexFile::TrimCaches() {
  bool flushed = false;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    TSlotCache& cache = caches_[slot];
    cache.capacity = std::max(default_capacity_, 0);
    while (static_cast<int>(cache.pages.size()) > cache.capacity) {
      TPage* victim = nullptr;
      // Evicts from the least recently used end, taking only clean unpinned pages.
      for (TPage* page = cache.mru_tail; page != nullptr; page = page->MruPrev) {
        if (!page->Dirty() && page->PinCount() == 0) {
          victim = page;
          break;
        }
      }
      if (victim == nullptr) {
        // With nothing clean, one flush is tried outside a transaction. Inside one, pages stay,
        // since nothing of a transaction is written to the file.
        if (flushed || in_transaction_) break;
        FlushPages();
        flushed = true;
        continue;
      }
      std::unique_ptr<TPage> owned = RemoveFromCache(slot, victim);
      if (spare_.size() < kSparePages) spare_.push_back(std::move(owned));
    }
    // A slot left over its share keeps the pages it could not drop as its capacity.
    cache.capacity = std::max(cache.capacity, static_cast<int>(cache.pages.size()));
  }
}

void TIndexFile::DiscardSlot(int slot) {
  TSlotCache& cache = caches_[slot];
  PagesChanged();
  // A pinned page is in use by a running operation; it stays until released and reused.
  cache.mru_head = nullptr;
  cache.mru_tail = nullptr;
  cache.recent.fill(nullptr);
  for (auto it = cache.pages.begin(); it != cache.pages.end();) {
    TPage* page = it->second.get();
    page->MruPrev = nullptr;
    page->MruNext = nullptr;
    if (page->PinCount() > 0) {
      // Pinned pages stay cached and are relinked into the emptied use list.
      MruPushFront(cache, page);
      ++it;
      continue;
    }
    if (spare_.size() < kSparePages) spare_.push_back(std::move(it->second));
    it = cache.pages.erase(it);
  }
  if (cache.pages.empty()) slots_with_pages_ &= ~(std::uint64_t{1} << slot);
  cache.capacity = default_capacity_;
}

void TIndexFile::DiscardPages() {
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    // Temporary slots keep their pages, which live in this process's scratch file.
    if (!IsTemporarySlot(slot)) DiscardSlot(slot);
  }
  shadow_.Clear();
}

}  // namespace tabula
