// The key functions of a cursor's table (TDataCursor::TEditKeys), shared by record editing and
// repair. Internal to engine/storage: only the cursor's own source files include it.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/format/collation.h"
#include "engine/format/data_file_format.h"
#include "engine/index/btree.h"
#include "engine/index/index_file.h"
#include "engine/index/keys.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_table.h"

namespace tabula {

// The stored value bytes of a field (after its null flag; the identifier for the
// auto-increment field), or null when the field is null.
inline const std::uint8_t* FieldValue(const TFieldDescriptor& field, const std::uint8_t* image) {
  if (IsAutoIncField(field.FieldType, field.FieldSubType)) return image + kRecordIdentifier;
  if (image[field.FieldOffset] == 0) return nullptr;
  return image + field.FieldOffset + 1;
}

// ---- Keys of the table's indexes --------------------------------------------------------------

// The key functions of every index an edit maintains: the table's own indexes (the primary
// index unless the table uses the internal one, and the secondary indexes), "Sys Deleted", and
// "Sys Text" when it indexes fields. Built from the index header and kept by the cursor while
// the index file's definitions generation stays the same, with key buffers reused by every
// change, so that a post builds its keys without allocating.
class TDataCursor::TEditKeys {
 public:
  struct TIndex {
    int slot = 0;
    std::string name;
    bool unique = false;
    std::unique_ptr<TIndexKeys> keys;
    std::unique_ptr<TIndexKeysComparator> comparator;
    // The record's key before a change and after it (each Length() bytes).
    std::vector<std::uint8_t> old_key;
    std::vector<std::uint8_t> new_key;
    // Where an insert's uniqueness check found new_key's place; used by that insert only.
    TInsertHint insert_hint;
    std::size_t Length() const { return keys->KeyLength(); }
  };
  using TDeletedKey = std::array<std::uint8_t, kSysDeletedKeyLength>;

  // `cursor` (not owned) owns these keys and gives memo fields' values.
  TEditKeys(TDataTable& table, const TCollation& collation, TDataCursor& cursor)
      : index_(table.IndexFile()),
        collation_(collation),
        cursor_(cursor),
        generation_(table.IndexFile().DefinitionsGeneration()) {
    const TIndexFile& file = table.IndexFile();
    const std::vector<TFieldDescriptor>& fields = table.DataFile().Descriptors();
    const TIndexHeader& header = file.Header();
    auto make = [&](int slot) {
      auto index = std::make_unique<TIndex>();
      const TIndexDescriptor& descriptor = header.Descriptors[slot];
      TKeyIndexDef definition;
      const std::uint16_t code = MakeKeyIndexDef(descriptor, slot, fields, &definition);
      if (code != 0) RaiseTableError(code, cursor.table_name_, "", descriptor.Name);
      index->slot = slot;
      index->name = descriptor.Name;
      index->unique = descriptor.Unique;
      index->keys = std::make_unique<TIndexKeys>(std::move(definition), collation);
      index->comparator = std::make_unique<TIndexKeysComparator>(*index->keys);
      index->old_key.assign(index->Length(), 0);
      index->new_key.assign(index->Length(), 0);
      return index;
    };
    if (!file.NoPrimaryIndex()) user_.push_back(make(0));
    for (int slot = 1; slot <= header.SecondaryCount && slot < kSysDeletedSlot; ++slot) {
      user_.push_back(make(slot));
    }
    deleted_ = make(kSysDeletedSlot);
    const TIndexDescriptor& text = header.Descriptors[kSysTextSlot];
    for (std::size_t i = 0; i < text.FieldCount && i < text.FieldNumbers.size(); ++i) {
      const std::uint16_t field_no = text.FieldNumbers[i];
      if (field_no == 0 || field_no > fields.size()) continue;
      const TFieldDescriptor& field = fields[field_no - 1u];
      const bool memo = field.FieldType == fldBlob && field.FieldSubType == fldstMemo;
      if (field.FieldType == fldString || memo) text_fields_.push_back(field);
    }
    if (!text_fields_.empty()) {
      text_ = make(kSysTextSlot);
      LoadTextParameters();
    }
  }

  // True while the table's index definitions are the ones these keys were built from.
  bool Current(TDataTable& table) const {
    return generation_ == table.IndexFile().DefinitionsGeneration();
  }

  const std::vector<std::unique_ptr<TIndex>>& User() const { return user_; }
  const TIndex& Deleted() const { return *deleted_; }

  // Builds the key of a record image into `key` (the index's length).
  void BuildKey(const TIndex& index, const std::uint8_t* image, std::size_t size,
                std::vector<std::uint8_t>* key) const {
    key->resize(index.Length());
    const std::uint16_t code = index.keys->BuildKey(image, size, key->data());
    if (code != 0) RaiseTableError(code, cursor_.table_name_, "", index.name);
  }

  // The "Sys Deleted" key of a record: its status byte and identifier.
  static TDeletedKey DeletedKey(std::uint8_t status, std::int32_t record_id) {
    TDeletedKey key{};
    key[0] = status;
    EncodeIntegerKey(key.data() + 1, record_id);
    return key;
  }

  bool Exists(const TIndex& index, const std::uint8_t* key) {
    return index_.Tree(index.slot, *index.comparator).Contains(key);
  }

  void Insert(const TIndex& index, const std::uint8_t* key, std::int32_t record_no) {
    index_.InsertKey(index.slot, *index.comparator, key, static_cast<std::uint32_t>(record_no));
  }

  // The uniqueness check of an insert's new key, which leaves the key's place in the index's
  // hint for InsertNewKey.
  bool ExistsForInsert(TIndex& index) {
    return index_.Tree(index.slot, *index.comparator)
        .Contains(index.new_key.data(), &index.insert_hint);
  }

  // Inserts the index's new key; follows the hint ExistsForInsert left, if any.
  void InsertNewKey(TIndex& index, std::int32_t record_no) {
    index_.InsertKey(index.slot, *index.comparator, index.new_key.data(),
                     static_cast<std::uint32_t>(record_no), &index.insert_hint);
  }

  void Remove(const TIndex& index, const std::uint8_t* key, std::int32_t record_no) {
    index_.DeleteKey(index.slot, *index.comparator, key, static_cast<std::uint32_t>(record_no));
  }

  // Moves the record `record_no` of `index` from `old_key` to `new_key`.
  void Replace(const TIndex& index, const std::uint8_t* old_key, const std::uint8_t* new_key,
               std::int32_t record_no) {
    Remove(index, old_key, record_no);
    Insert(index, new_key, record_no);
  }

  // Moves the record's "Sys Deleted" key from one status and identifier to another.
  void ReplaceDeleted(std::uint8_t old_status, std::int32_t old_id, std::uint8_t new_status,
                      std::int32_t new_id, std::int32_t record_no) {
    Replace(*deleted_, DeletedKey(old_status, old_id).data(), DeletedKey(new_status, new_id).data(),
            record_no);
  }

  // The "Sys Text" keys of a record image: one per distinct word that is not a stop word, of
  // every text-indexed field. Sorted and free of duplicates.
  using TKeyList = std::vector<std::vector<std::uint8_t>>;
  TKeyList TextKeys(const std::uint8_t* image) const {
    TKeyList keys;
    if (!text_) return keys;
    const std::int32_t record_id = RecordIdentifier(image);
    for (const TFieldDescriptor& field : text_fields_) {
      // A memo's words come from its value: an open buffer's data or the stored value.
      std::vector<std::uint8_t> memo;
      if (field.FieldType == fldBlob) memo = cursor_.BlobValue(field.FieldNo, image);
      const std::uint8_t* value =
          field.FieldType == fldBlob ? memo.data() : FieldValue(field, image);
      if (value == nullptr) continue;
      const std::size_t length =
          field.FieldType == fldBlob
              ? memo.size()
              : strnlen(reinterpret_cast<const char*>(value), field.PhysicalSize);
      const std::string_view text(reinterpret_cast<const char*>(value), length);
      for (const TWordCount& word :
           SplitWords(collation_, text, params_.SpaceChars, params_.IncludeChars, false)) {
        if (IsStopWord(collation_, params_.StopWords, word.Word)) continue;
        std::vector<std::uint8_t> key(kTextKeyLength);
        text_->keys->BuildTextKey(field.FieldNo, word.Word, record_id, key.data());
        keys.push_back(std::move(key));
      }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }

  // Replaces the words of `old_image` (null: none) by those of `new_image` (null: none) for the
  // record `record_no`; words present in both stay.
  // The record's words into "Sys Text" (nothing without a text index).
  void InsertText(const std::uint8_t* image, std::int32_t record_no) {
    UpdateText(nullptr, image, record_no);
  }
  bool HasText() const { return text_ != nullptr; }
  // REQUIRES: HasText().
  const TIndex& Text() const { return *text_; }

  void UpdateText(const std::uint8_t* old_image, const std::uint8_t* new_image,
                  std::int32_t record_no) {
    if (!text_) return;
    const TKeyList old_keys = old_image != nullptr ? TextKeys(old_image) : TKeyList();
    const TKeyList new_keys = new_image != nullptr ? TextKeys(new_image) : TKeyList();
    for (const auto& key : old_keys) {
      if (!std::binary_search(new_keys.begin(), new_keys.end(), key))
        Remove(*text_, key.data(), record_no);
    }
    for (const auto& key : new_keys) {
      if (!std::binary_search(old_keys.begin(), old_keys.end(), key))
        Insert(*text_, key.data(), record_no);
    }
  }

 private:
  void LoadTextParameters() {
    params_ = DefaultTextIndexParams();
    const std::vector<std::uint8_t> bytes = index_.ReadParameterChain();
    TTextIndexParameters stored;
    if (bytes.empty() || !stored.Decode(bytes)) return;
    params_.StopWords = stored.StopWords;
    params_.SpaceChars.DecodeFrom(stored.Spaces.data());
    params_.IncludeChars.DecodeFrom(stored.Includes.data());
  }

  TIndexFile& index_;
  const TCollation& collation_;
  TDataCursor& cursor_;  // not owned: the cursor owns these keys
  std::uint64_t generation_;
  std::vector<std::unique_ptr<TIndex>> user_;
  std::unique_ptr<TIndex> deleted_;
  std::unique_ptr<TIndex> text_;
  std::vector<TFieldDescriptor> text_fields_;
  TTextIndexParams params_;
};

}  // namespace tabula
