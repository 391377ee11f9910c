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

namespace tabula {

void TDataCursor::RequireIndexMaintenance() const {
  if (!IsOpen()) Raise(TABULA_NEEDEXCLACCESS);
  if (!exclusive_) Raise(TABULA_NEEDEXCLACCESS);
  if (read_only_) Raise(TABULA_OSEACCES);
  // Index maintenance writes outside any transaction: inside one of the database it is refused.
  if (database_.InTransaction()) Raise(TABULA_NEEDEXCLACCESS);
}

void TDataCursor::AddIndex(const TIndexDefinition& given) {
  RequireIndexMaintenance();
  TIndexDefinition definition = given;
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
    edit_keys_.reset();
    TEditKeys& keys = EditKeys();
    const TEditKeys::TIndex* added = nullptr;
    for (const auto& user : keys.User()) {
      if (user->slot == slot) added = user.get();
    }
    if (added != nullptr) {
      TDataFile& data = table_->DataFile();
      TRecordCache& cache = *data.Cache();
      const std::size_t size = static_cast<std::size_t>(record_size_);
      std::vector<std::uint8_t> key;
      const std::int32_t physical = data.PhysicalRecordCount();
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
  edit_keys_.reset();
  index.MarkHeaderDirty();
  FlushAfterChange();
}

void TDataCursor::RebuildLostIndexKeys() {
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
  if (TrimBlanks(name).empty() || slot < 1) RaiseIndexName(name);
  if (!record_order_ && EqualsNoCase(TrimBlanks(index_name_), TrimBlanks(name))) SetIndexName("");
  table_->IndexFile().DeleteIndex(slot);
  edit_keys_.reset();
  table_->IndexFile().MarkHeaderDirty();
  FlushAfterChange();
}

}  // namespace tabula

namespace tabula {

std::int64_t TDataCursor::AddTableIndex(const TIndexDefinition& definition) {
  AddIndex(definition);
  return 0;
}

void TDataCursor::DeleteTableIndex(const std::string& name) { DeleteIndex(name); }

}  // namespace tabula
