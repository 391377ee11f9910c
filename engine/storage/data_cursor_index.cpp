// Adding and dropping a secondary index of an open table, and filling the indexes of an index
// file made anew from the index definitions file.
#include <algorithm>

#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/format/data_file_format.h"
#include "engine/index/keys.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_cursor_keys.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"
#include "engine/storage/record_progress.h"

namespace tabula {

// Raises unless the cursor is open, exclusive and writable; a closed cursor and a shared one both
// give the exclusive-access error, and a read-only one gives the access error.
void TDataCursor::RequireIndexMaintenance() const {
  if (!IsOpen()) Raise(TABULA_NEEDEXCLACCESS);
  if (!exclusive_) Raise(TABULA_NEEDEXCLACCESS);
  if (read_only_) Raise(TABULA_OSEACCES);
  // Index maintenance writes outside any transaction: inside one of the database it is refused.
  if (database_.InTransaction()) Raise(TABULA_NEEDEXCLACCESS);
}

void TDataCursor::AddIndex(const TIndexDefinition& given) {
  RequireIndexMaintenance();
  // A copy, so that a derived key length can be filled in without changing the caller's
  // definition.
  TIndexDefinition definition = given;
  // A zero key length is derived. Each field number that names an existing field adds one byte
  // plus that field's key width, and numbers out of range are skipped. For example, widths 4 and
  // 10 give 1+4 + 1+10 = 16. The sum is capped at 0xFFFF.
  if (definition.KeyLength == 0) {
    std::uint32_t length = 0;
    for (std::uint16_t number : definition.FieldNumbers) {
      if (number >= 1 && number <= descriptors_.size()) {
        length += 1u + KeyWidthOf(descriptors_[number - 1u]);
      }
    }
    definition.KeyLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(length, 0xFFFF));
  }
  TIndexFile& index = table_->IndexFile();
  const int slot = index.AddSecondaryIndex(definition, descriptors_);
  try {
    // The keys are dropped so that EditKeys() builds them again from the header that now holds the
    // new slot. The added index is then found among them by its slot.
    edit_keys_.reset();
    TEditKeys& keys = EditKeys();
    const TEditKeys::TIndex* added = nullptr;
    for (const auto& user : keys.User()) {
      if (user->slot == slot) added = user.get();
    }
    // When no user index has the new slot, the records are not walked and the index stays empty.
    if (added != nullptr) {
      TDataFile& data = table_->DataFile();
      TRecordCache& cache = *data.Cache();
      const std::size_t size = static_cast<std::size_t>(record_size_);
      std::vector<std::uint8_t> key;
      const std::int32_t physical = data.PhysicalRecordCount();
      // Every physical record is read, and deleted ones are skipped. A repeated key in a unique
      // index raises, which removes the new index in the handler below.
      for (std::int32_t n = 1; n <= physical; ++n) {
        TRecord* record = cache.GetRecord(nullptr, n, true, TReadDirection::kForward, false);
        const TRecordPin pin(cache, record);
        const std::uint8_t* image = record->Image();
        if (RecordStatus(image) == kStatusDeleted) continue;
        keys.BuildKey(*added, image, size, &key);
        if (added->unique && keys.Exists(*added, key.data())) RaiseKeyViolation(definition.Name);
        keys.Insert(*added, key.data(), n);
      }
    }
  } catch (...) {
    edit_keys_.reset();
    try {
      index.DeleteIndex(slot);
    } catch (const std::exception&) {
    }
    throw;
  }
  // Reset again so that the next edit builds keys for the new definitions; only then is the header
  // written out.
  edit_keys_.reset();
  index.MarkHeaderDirty();
  FlushAfterChange();
}

void TDataCursor::RebuildLostIndexKeys() {
  // Only restored definitions are filled here record by record; otherwise the table rebuilds its
  // keys by itself.
  if (table_->IndexDefinitionsSource() != TDataTable::idRestored) {
    table_->RebuildIndexKeys();
    return;
  }
  const std::size_t size = static_cast<std::size_t>(record_size_);
  std::vector<std::uint8_t> key;
  try {
    table_->RebuildIndexKeys([&](std::int32_t record_no, const std::uint8_t* image) {
      TEditKeys& keys = EditKeys();
      for (const auto& user : keys.User()) {
        keys.BuildKey(*user, image, size, &key);
        // A repeated key in a unique index raises. The handler drops the cursor's keys, and so
        // does the success path.
        if (user->unique && keys.Exists(*user, key.data())) RaiseKeyViolation(user->name);
        keys.Insert(*user, key.data(), record_no);
      }
      keys.InsertText(image, record_no);
    });
  } catch (...) {
    edit_keys_.reset();
    throw;
  }
  edit_keys_.reset();
}

void TDataCursor::DeleteIndex(const std::string& name) {
  RequireIndexMaintenance();
  const int slot = IndexSlotOf(name);
  // A blank name or a slot below 1 is refused, so slot 0 cannot be dropped here.
  if (TrimBlanks(name).empty() || slot < 1) RaiseIndexName(name);
  // A cursor ordered by the dropped index first returns to the primary order.
  if (!record_order_ && EqualsNoCase(TrimBlanks(index_name_), TrimBlanks(name))) SetIndexName("");
  table_->IndexFile().DeleteIndex(slot);
  edit_keys_.reset();
  table_->IndexFile().MarkHeaderDirty();
  FlushAfterChange();
}

}  // namespace tabula

namespace tabula {

std::int64_t TDataCursor::AddTableIndex(const TIndexDefinition& given) {
  if (!IsOpen()) Raise(TABULA_NEEDEXCLACCESS);
  // A temporary index needs only an open cursor; any other needs the full maintenance conditions.
  if (!given.Temporary) RequireIndexMaintenance();
  TIndexDefinition definition = given;
  // Field numbers first: a key width is only asked of a field that exists.
  for (std::uint16_t number : definition.FieldNumbers) {
    if (number == 0) break;
    if (number > descriptors_.size()) {
      RaiseTableError(TABULA_INVALIDIDXDESC, table_name_, "", definition.Name);
    }
  }
  if (definition.KeyLength == 0) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < definition.FieldNumbers.size() && i < kIndexFieldLimit; ++i) {
      const std::uint16_t number = definition.FieldNumbers[i];
      if (number == 0) break;
      length += 1u + KeyWidthOf(descriptors_[number - 1u]);
    }
    // An empty key, or one longer than the segment limit, is refused. Only the first
    // kIndexFieldLimit fields, up to the first zero, count toward the length.
    if (length == 0 || length > kMaxKeySegmentsLength) {
      RaiseTableError(TABULA_INVALIDKEY, table_name_, "", definition.Name);
    }
    definition.KeyLength = static_cast<std::uint16_t>(length);
  }
  TIndexFile& index = table_->IndexFile();
  const int slot = index.AddSecondaryIndex(definition, descriptors_);
  std::vector<std::int32_t> duplicates;
  try {
    edit_keys_.reset();
    const std::int32_t physical = table_->DataFile().PhysicalRecordCount();
    TRecordProgress progress(
        [this](int percent) {
          if (OnIndexProgress) OnIndexProgress(*this, percent);
        },
        physical, database_.Session().ProgressIncrement());
    BuildIndexesFromRecords(
        {slot}, false, [&](std::int32_t n) { progress.Advance(n); },
        [&](const std::string& name, std::int32_t record_no) {
          // A temporary index never changes the table.
          if (definition.Temporary) RaiseKeyViolation(name);
          duplicates.push_back(record_no);
          return true;
        });
    progress.Finish();
    // The later records of a duplicate key leave the table only now that the index is whole.
    for (std::int32_t record_no : duplicates) DeleteRecordOfRebuild(record_no, {slot}, false);
  } catch (...) {
    edit_keys_.reset();
    try {
      // The tree's pages are freed before the slot is removed.
      index.FreeTree(slot);
      index.DeleteIndex(slot);
    } catch (const std::exception&) {
    }
    throw;
  }
  edit_keys_.reset();
  if (!definition.Temporary) {
    index.MarkHeaderDirty();
    FlushAfterChange();
  }
  // The counters take in this cursor's own change, so it is not taken for another process's.
  // Ranges and bitmaps are then recomputed, and the cursor goes before the first record.
  RememberChangeCounters();
  ComputeRangePositions();
  RebuildBitmaps();
  SetToBegin();
  // The count of records deleted as later duplicates; a temporary index always returns 0 here,
  // since a repeat raises.
  return static_cast<std::int64_t>(duplicates.size());
}

void TDataCursor::DeleteTableIndex(const std::string& name) {
  RequireIndexMaintenance();
  const int slot = IndexSlotOf(name);
  // Only a negative slot is refused, so unlike DeleteIndex this can also drop slot 0.
  if (slot < 0) RaiseIndexName(name);
  TIndexFile& index = table_->IndexFile();
  index.FreeTree(slot);
  index.DeleteIndex(slot);
  edit_keys_.reset();
  index.MarkHeaderDirty();
  FlushAfterChange();
  // The primary index (record-number order when it was the one dropped), also when the cursor
  // was in it already: its slot may have changed.
  range_active_ = false;
  SelectIndex(kPrimarySlot);
  index_name_.clear();
  RememberChangeCounters();
  ComputeRangePositions();
  RebuildBitmaps();
  SetToBegin();
}

}  // namespace tabula
