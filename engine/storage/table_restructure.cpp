// Restructuring a table (TDataCursor::RestructureTable).
//
// The new definition is compared with the table's, and the least work that the change allows
// is done:
//  - Descriptors only, when every field keeps its place, source, type, size, rules and value
//    texts and every index its keys: field names and descriptions, index names and the header
//    properties are written in place.
//  - Index rebuild, when the records stay valid but an index changes (added, dropped, another
//    key, other flags, the text index's fields or parameters): the index file is copied to
//    ".IBK", the changed indexes are emptied, redefined and filled from the records in one pass.
//    A record that a new unique index would hold twice is only noted during the pass; it is
//    deleted after the pass, when the change goes on. Abandoning, or any failure, copies the
//    backup back, so the data, BLOB and index files are then as they were.
//  - Full copy otherwise: every record goes into a new table in the session's temporary
//    directory (the table's own database for an in-memory table), whose files then take the
//    place of the old ones through TFileSwap (the old files kept as ".DBK", ".IBK", ".BBK"
//    unless NoBackup). Until the swap the old table is untouched, so an abandon, a failure or a
//    crash leaves it as it was; the swap itself undoes every step on failure.
//
// What cannot be kept goes to OnDataLost by cause. A record's post that fails for a file-level
// reason (write or read error, full disk or table, corrupt file) is no data loss: the
// restructure is abandoned and the error raised, so a short copy never replaces the table.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/file/file_layer.h"
#include "engine/format/data_file_format.h"
#include "engine/format/index_format.h"
#include "engine/format/values.h"
#include "engine/index/bulk_keys.h"
#include "engine/index/keys.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_cursor_keys.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"
#include "engine/storage/data_table.h"
#include "engine/storage/file_swap.h"
#include "engine/storage/index_definitions_file.h"
#include "engine/storage/record_progress.h"

namespace tabula {

namespace {

// Errors of a post that say nothing about the record: the copy cannot go on.
bool IsFileLevelError(std::uint16_t code) {
  switch (code) {
    case TABULA_READERR:
    case TABULA_WRITEERR:
    case TABULA_TABLEFULL:
    case TABULA_HEADERCORRUPT:
    case TABULA_FILECORRUPT:
    case TABULA_INDEXCORRUPT:
    case TABULA_MEMOCORRUPT:
    case TABULA_FILEDELETEFAIL:
    case TABULA_FILENOACCESS:
    case TABULA_INTERNALLIMIT:
    case TABULA_BLOBLIMIT:
    case TABULA_LOCKED:
    case TABULA_LOCKTIMEOUT:
    case TABULA_OSENOENT:
    case TABULA_OSEMFILE:
    case TABULA_OSEACCES:
    case TABULA_OSEBADF:
    case TABULA_OSENOMEM:
    case TABULA_OSEINVMEM:
    case TABULA_OSENODEV:
    case TABULA_OSENOTSAM:
    case TABULA_OSUNKNOWN:
      return true;
    default:
      return false;
  }
}

TDataLossCause CauseOfPostError(std::uint16_t code) {
  if (code == TABULA_KEYVIOL) return dlKeyViolation;
  if (code == TABULA_REQDERR || code == TABULA_MINVALERR || code == TABULA_MAXVALERR) {
    return dlValueCheck;
  }
  return dlPostFailed;
}

// Whether the records stay valid between field `old` and new field `now`, whose source is
// `source` (the number the definition gave).
bool SameStoredField(const TFieldDescriptor& old, const TFieldDescriptor& now,
                     std::uint16_t source) {
  return source == old.FieldNo && old.FieldType == now.FieldType &&
         old.FieldSubType == now.FieldSubType && old.PhysicalSize == now.PhysicalSize &&
         old.PhysicalScale == now.PhysicalScale && old.Required == now.Required &&
         old.CharCase == now.CharCase && EqualsNoCase(old.DefaultValue, now.DefaultValue) &&
         EqualsNoCase(old.MinValue, now.MinValue) && EqualsNoCase(old.MaxValue, now.MaxValue);
}

// Whether an index definition builds the same keys as a stored descriptor.
bool SameKeys(const TIndexDescriptor& stored, const TIndexDefinition& definition) {
  const std::uint16_t key_length = static_cast<std::uint16_t>(
      definition.KeyLength + (definition.Unique ? 0u : static_cast<unsigned>(kKeySuffixSize)));
  if (stored.KeyLength != key_length || stored.Descending != definition.Descending ||
      stored.CaseInsensitive != definition.CaseInsensitive || stored.Unique != definition.Unique ||
      stored.Compression != definition.Compression ||
      stored.NoSubtreeCounts != definition.NoSubtreeCounts ||
      stored.FieldCount != definition.FieldNumbers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < definition.FieldNumbers.size(); ++i) {
    const bool descending = i < definition.FieldDescending.size() && definition.FieldDescending[i];
    if (stored.FieldNumbers[i] != definition.FieldNumbers[i] ||
        (stored.FieldDescending[i] != 0) != descending) {
      return false;
    }
  }
  return true;
}

// The stored text-index parameters of the open table's index file, or none.
std::optional<TTextIndexParameters> StoredTextParameters(TIndexFile& index) {
  const std::vector<std::uint8_t> bytes = index.ReadParameterChain();
  TTextIndexParameters stored;
  if (bytes.empty() || !stored.Decode(bytes)) return std::nullopt;
  return stored;
}

// The session holds a password for the duration of a copy.
class TPasswordHold {
 public:
  TPasswordHold(TDataSession& session, const std::string& password) : session_(session) {
    if (!password.empty() && !session.HasPassword(password)) {
      session.AddPassword(password);
      password_ = password;
    }
  }
  ~TPasswordHold() {
    if (!password_.empty()) session_.RemovePassword(password_);
  }
  TPasswordHold(const TPasswordHold&) = delete;
  TPasswordHold& operator=(const TPasswordHold&) = delete;

 private:
  TDataSession& session_;
  std::string password_;
};

}  // namespace

// ---- The table's own definition ----------------------------------------------------------------

namespace {

TIndexDefinition IndexOfDescriptor(const TIndexDescriptor& descriptor, bool primary) {
  TIndexDefinition index;
  index.Name = primary ? std::string() : descriptor.Name;
  for (std::size_t i = 0; i < descriptor.FieldCount && i < descriptor.FieldNumbers.size(); ++i) {
    index.FieldNumbers.push_back(descriptor.FieldNumbers[i]);
    index.FieldDescending.push_back(descriptor.FieldDescending[i] != 0);
  }
  index.Descending = descriptor.Descending;
  index.CaseInsensitive = descriptor.CaseInsensitive;
  index.Unique = descriptor.Unique;
  index.Compression = descriptor.Compression;
  index.NoSubtreeCounts = descriptor.NoSubtreeCounts;
  return index;
}

}  // namespace

TTableDefinition TDataCursor::TableDefinition() {
  if (!IsOpen()) Raise(TABULA_NOTINITIALIZED);
  const TTableInfo info = GetTableInfo();
  TTableDefinition definition;
  definition.LocaleID = info.LocaleID;
  definition.SortID = info.SortID;
  definition.Description = info.Description;
  definition.Encrypted = info.Encrypted;
  definition.Password = info.Password;
  definition.BlobBlockSize = info.BlobBlockSize;
  definition.UserMajorVersion = info.UserMajorVersion;
  definition.UserMinorVersion = info.UserMinorVersion;
  definition.LastRecordID = info.LastRecordID;
  definition.Fields = descriptors_;
  for (TFieldDescriptor& field : definition.Fields) field.Reserved.fill(0);
  if (HasPrimaryIndex()) {
    definition.Indexes.push_back(IndexOfDescriptor(IndexDescriptor(kPrimarySlot), true));
  }
  for (int slot = 1; slot <= SecondaryIndexCount(); ++slot) {
    const TIndexDescriptor& descriptor = IndexDescriptor(slot);
    if (!descriptor.Temporary) definition.Indexes.push_back(IndexOfDescriptor(descriptor, false));
  }
  return definition;
}

// ---- The data-loss question --------------------------------------------------------------------

bool TDataCursor::AskDataLoss(TDataLossCause cause, const std::string& context,
                              TLossQuestion* question) {
  const bool record_loss =
      cause == dlPostFailed || cause == dlKeyViolation || cause == dlValueCheck;
  if (record_loss) {
    ++question->result.RecordsLost;
  } else {
    ++question->result.ValuesLost;
  }
  if (!question->asking) return true;
  if (!OnDataLost) {
    // Without a callback values may go, records may not.
    if (record_loss) question->abandoned = true;
    return !record_loss;
  }
  bool go_on = true;
  bool stop_asking = false;
  OnDataLost(*this, cause, context, &go_on, &stop_asking);
  if (stop_asking) question->asking = false;
  if (!go_on) question->abandoned = true;
  return go_on;
}

// ---- The operation ----------------------------------------------------------------------------

TRestructureResult TDataCursor::RestructureTable(const TTableDefinition& given,
                                                 const TRestructureOptions& options) {
  RequireClosed();
  if (!exclusive_) Raise(TABULA_NEEDEXCLACCESS);
  if (read_only_) Raise(TABULA_OSEACCES);
  if (database_.InTransaction()) Raise(TABULA_NEEDEXCLACCESS);

  TRestructurePlan plan;
  plan.definition = given;
  plan.options = options;
  PrepareDefinition(plan.definition, &plan.sources);
  // Index definitions name fields by the numbers given; from here on by their positions.
  const auto position_of = [&](std::uint16_t number) -> std::uint16_t {
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
      if (number != 0 && plan.sources[i] == number) return static_cast<std::uint16_t>(i + 1);
    }
    Raise(TABULA_OUTOFRANGE);
  };
  for (TIndexDefinition& index : plan.definition.Indexes) {
    for (std::uint16_t& number : index.FieldNumbers) number = position_of(number);
  }
  if (plan.definition.TextIndex) {
    for (std::uint16_t& number : plan.definition.TextIndex->FieldNumbers) {
      number = position_of(number);
    }
  }
  ComputeKeyLengths(plan.definition);

  Open();
  TRestructureResult result;
  try {
    ResolveTextIndex(&plan);
    result.Kind = DecideRestructure(plan);
    switch (result.Kind) {
      case TRestructureKind::kDescriptorsOnly:
        WriteDefinitionInPlace(plan, true);
        table_->Flush(false, false, false, true);
        break;
      case TRestructureKind::kIndexRebuild:
        RebuildChangedIndexes(plan, &result);
        break;
      case TRestructureKind::kFullCopy:
        CopyIntoNewTable(plan, &result);
        break;
    }
  } catch (...) {
    if (IsOpen()) {
      try {
        Close(false);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  if (IsOpen()) Close();
  return result;
}

void TDataCursor::ResolveTextIndex(TRestructurePlan* plan) {
  TIndexFile& index = table_->IndexFile();
  const TIndexDescriptor& text = index.Descriptor(kSysTextSlot);
  std::vector<std::uint16_t> current_fields;
  for (std::size_t i = 0; i < text.FieldCount && i < text.FieldNumbers.size(); ++i) {
    if (text.FieldNumbers[i] != 0) current_fields.push_back(text.FieldNumbers[i]);
  }
  const std::optional<TTextIndexParameters> stored = StoredTextParameters(index);
  plan->current_text_fields = current_fields;
  plan->current_text_parameters = stored ? stored->Encode() : std::vector<std::uint8_t>();
  TTextIndexDefinition resolved;
  if (plan->definition.TextIndex) {
    resolved = *plan->definition.TextIndex;
  } else {
    // Kept: the table's text-indexed fields that the new definition still has.
    for (std::uint16_t old_number : current_fields) {
      for (std::size_t i = 0; i < plan->sources.size(); ++i) {
        if (plan->sources[i] == old_number) {
          resolved.FieldNumbers.push_back(static_cast<std::uint16_t>(i + 1));
        }
      }
    }
  }
  plan->text_parameters = TextParameterBytes(resolved, stored ? &*stored : nullptr);
  // The new table (full copy) gets exactly these parameters.
  TTextIndexParameters parameters;
  if (!plan->text_parameters.empty() && parameters.Decode(plan->text_parameters)) {
    resolved.StopWords = parameters.StopWords;
    resolved.SpaceChars = parameters.Spaces;
    resolved.IncludeChars = parameters.Includes;
  }
  plan->definition.TextIndex = resolved;
}

TRestructureKind TDataCursor::DecideRestructure(const TRestructurePlan& plan) const {
  const TTableDefinition& definition = plan.definition;
  TDataFile& data = table_->DataFile();
  const TDataHeader& header = data.Header();
  // Full copy: the records change.
  if (definition.Encrypted != header.Encrypted ||
      definition.BlobBlockSize != data.GetBlobBlockSize() || definition.LocaleID != locale_id_ ||
      definition.SortID != sort_id_ || definition.Fields.size() != descriptors_.size()) {
    return TRestructureKind::kFullCopy;
  }
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    if (!SameStoredField(descriptors_[i], definition.Fields[i], plan.sources[i])) {
      return TRestructureKind::kFullCopy;
    }
  }
  // Index rebuild: the keys change.
  TIndexFile& index = table_->IndexFile();
  const TIndexDefinition* primary = nullptr;
  std::vector<const TIndexDefinition*> secondary;
  SplitIndexes(definition, &primary, &secondary);
  if (static_cast<int>(secondary.size()) != SecondaryIndexCount()) {
    return TRestructureKind::kIndexRebuild;
  }
  const bool new_primary = primary != nullptr && !primary->FieldNumbers.empty();
  if (new_primary != !index.NoPrimaryIndex()) return TRestructureKind::kIndexRebuild;
  if (new_primary && !SameKeys(index.Descriptor(kPrimarySlot), PrimaryOf(*primary))) {
    return TRestructureKind::kIndexRebuild;
  }
  for (std::size_t i = 0; i < secondary.size(); ++i) {
    if (!SameKeys(index.Descriptor(static_cast<int>(i) + 1), *secondary[i])) {
      return TRestructureKind::kIndexRebuild;
    }
  }
  if (TextIndexChanged(plan)) return TRestructureKind::kIndexRebuild;
  return TRestructureKind::kDescriptorsOnly;
}

void TDataCursor::SplitIndexes(const TTableDefinition& definition, const TIndexDefinition** primary,
                               std::vector<const TIndexDefinition*>* secondary) {
  *primary = nullptr;
  for (const TIndexDefinition& index : definition.Indexes) {
    if (TrimBlanks(index.Name).empty() && *primary == nullptr) {
      *primary = &index;
    } else {
      secondary->push_back(&index);
    }
  }
}

TIndexDefinition TDataCursor::PrimaryOf(const TIndexDefinition& definition) {
  TIndexDefinition primary = definition;
  primary.Name.clear();
  primary.Unique = true;
  primary.Temporary = false;
  return primary;
}

bool TDataCursor::TextIndexChanged(const TRestructurePlan& plan) const {
  const std::vector<std::uint16_t>& now = plan.definition.TextIndex->FieldNumbers;
  if (now != plan.current_text_fields) return true;
  if (now.empty()) return false;
  // The parameters, compared as the words are built: stop words without regard to order,
  // duplicates or case, then the two character sets.
  TTextIndexParameters a;
  TTextIndexParameters b;
  const bool has_a =
      !plan.current_text_parameters.empty() && a.Decode(plan.current_text_parameters);
  const bool has_b = !plan.text_parameters.empty() && b.Decode(plan.text_parameters);
  const auto normal = [](const TTextIndexParameters* p) {
    TTextIndexParameters out = p != nullptr ? *p : DefaultTextIndexParameters();
    for (std::string& word : out.StopWords) word = UpperAscii(word);
    std::sort(out.StopWords.begin(), out.StopWords.end());
    out.StopWords.erase(std::unique(out.StopWords.begin(), out.StopWords.end()),
                        out.StopWords.end());
    return out;
  };
  const TTextIndexParameters x = normal(has_a ? &a : nullptr);
  const TTextIndexParameters y = normal(has_b ? &b : nullptr);
  return x.StopWords != y.StopWords || x.Spaces != y.Spaces || x.Includes != y.Includes;
}

// ---- Descriptors only -------------------------------------------------------------------------

bool TDataCursor::WriteDefinitionInPlace(const TRestructurePlan& plan, bool apply) {
  const TTableDefinition& definition = plan.definition;
  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();
  bool data_changes = false;
  // Only what differs is written, so that a change of index alone leaves the data file as it
  // was, byte for byte.
  for (std::size_t i = 0; i < definition.Fields.size(); ++i) {
    const TFieldDescriptor& now = definition.Fields[i];
    const TFieldDescriptor& old = data.Descriptors()[i];
    if (now.FieldName != old.FieldName || now.FieldDescription != old.FieldDescription ||
        now.DefaultValue != old.DefaultValue || now.MinValue != old.MinValue ||
        now.MaxValue != old.MaxValue) {
      data_changes = true;
      if (apply) data.AlterDescriptor(static_cast<std::uint16_t>(i + 1), now);
    }
  }
  const TDataHeader& header = data.Header();
  const std::string password = definition.Encrypted ? definition.Password : std::string();
  const std::int32_t last_id =
      plan.options.LastRecordID == -1 ? header.LastRecordID : plan.options.LastRecordID;
  if (password != header.PlainPassword() || definition.Description != header.PlainDescription() ||
      last_id != header.LastRecordID || definition.UserMinorVersion != header.UserMinorVersion ||
      definition.UserMajorVersion != header.UserMajorVersion) {
    data_changes = true;
    if (apply) {
      data.AlterHeader(password, definition.Description, last_id, definition.UserMinorVersion,
                       definition.UserMajorVersion);
    }
  }
  if (!apply) return data_changes;
  const TIndexDefinition* primary = nullptr;
  std::vector<const TIndexDefinition*> secondary;
  SplitIndexes(definition, &primary, &secondary);
  for (std::size_t i = 0; i < secondary.size(); ++i) {
    index.RenameIndex(static_cast<int>(i) + 1, secondary[i]->Name);
  }
  return data_changes;
}

// ---- Index rebuild -----------------------------------------------------------------------------

void TDataCursor::RebuildChangedIndexes(const TRestructurePlan& plan, TRestructureResult* result) {
  const TTableDefinition& definition = plan.definition;
  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();
  const std::vector<TFieldDescriptor>& fields = data.Descriptors();
  TLossQuestion question;
  std::vector<std::int32_t> doomed;  // records a new unique index refuses, deleted at the end
  // The way back: the index file's copy, and, before the data and BLOB files are written at
  // the end, copies of those too.
  const std::string index_backup = table_->FilePath(kIndexBackupExtension);
  const std::string data_undo = table_->FilePath(kDataUndoExtension);
  const std::string blob_undo = table_->FilePath(kBlobUndoExtension);
  TFileList& files = TFileList::Instance();
  const auto remove_file = [&](const std::string& path) {
    try {
      if (files.Exists(path, in_memory_)) files.Remove(path, in_memory_);
    } catch (const std::exception&) {
    }
  };
  bool index_saved = false;
  bool data_saved = false;
  try {
    table_->BackupIndex();
    index_saved = true;
    const TIndexDefinition* primary = nullptr;
    std::vector<const TIndexDefinition*> secondary;
    SplitIndexes(definition, &primary, &secondary);
    std::vector<int> marked;
    // Surplus secondary indexes go from the last one down.
    for (int slot = SecondaryIndexCount(); slot > static_cast<int>(secondary.size()); --slot) {
      index.FreeTree(slot);
      index.DeleteIndex(slot);
    }
    for (std::size_t i = 0; i < secondary.size(); ++i) {
      const int slot = static_cast<int>(i) + 1;
      if (slot > index.Header().SecondaryCount) {
        marked.push_back(index.AddSecondaryIndex(*secondary[i], fields));
      } else if (!SameKeys(index.Descriptor(slot), *secondary[i])) {
        index.FreeTree(slot);
        index.RedefineIndex(slot, *secondary[i], fields);
        marked.push_back(slot);
      }
    }
    const bool new_primary = primary != nullptr && !primary->FieldNumbers.empty();
    const bool had_primary = !index.NoPrimaryIndex();
    if (had_primary &&
        (!new_primary || !SameKeys(index.Descriptor(kPrimarySlot), PrimaryOf(*primary)))) {
      index.FreeTree(kPrimarySlot);
      index.DeleteIndex(kPrimarySlot);
    }
    if (new_primary && index.NoPrimaryIndex()) {
      index.DefinePrimaryIndex(PrimaryOf(*primary), fields);
      marked.push_back(kPrimarySlot);
    }
    if (TextIndexChanged(plan)) {
      index.FreeTree(kSysTextSlot);
      index.DefineTextIndex(definition.TextIndex->FieldNumbers, fields);
      index.WriteParameterChain(plan.text_parameters);
      if (!definition.TextIndex->FieldNumbers.empty()) marked.push_back(kSysTextSlot);
    }
    // Every index is named as the definition names it (new names of unchanged ones too).
    for (std::size_t i = 0; i < secondary.size(); ++i) {
      index.RenameIndex(static_cast<int>(i) + 1, secondary[i]->Name);
    }
    index.MarkHeaderDirty();

    // One pass over the records fills the marked indexes.
    edit_keys_.reset();
    std::vector<int> targets;
    for (int slot : marked) {
      if (slot != kSysTextSlot) targets.push_back(slot);
    }
    const bool text_marked = std::find(marked.begin(), marked.end(), kSysTextSlot) != marked.end();
    const std::int32_t physical = data.PhysicalRecordCount();
    TRecordProgress progress(
        [this](int percent) {
          if (OnRestructureProgress) OnRestructureProgress(*this, percent);
        },
        physical, database_.Session().ProgressIncrement());
    if (!marked.empty() && index.RecordCount() > 0) {
      BuildIndexesFromRecords(
          targets, text_marked, [&](std::int32_t n) { progress.Advance(n); },
          [&](const std::string& refused, std::int32_t record_no) {
            if (!AskDataLoss(dlKeyViolation, refused, &question)) {
              if (!OnDataLost) RaiseKeyViolation(refused);
              return false;
            }
            doomed.push_back(record_no);
            return true;
          });
    }
    progress.Finish();
    if (question.abandoned) {
      edit_keys_.reset();
      index.DiscardPages();
      table_->RestoreIndex(false, true);
      result->RecordsLost = question.result.RecordsLost;
      result->ValuesLost = question.result.ValuesLost;
      result->Completed = false;
      return;
    }
    // The change goes on: the refused records leave the table, then the new names and
    // header properties are written.
    if (!doomed.empty() || WriteDefinitionInPlace(plan, false)) {
      data.CopyTo(data_undo, false);
      if (table_->HasBlobFile()) table_->BlobFile().CopyTo(blob_undo, false);
      data_saved = true;
    }
    for (std::int32_t record_no : doomed) DeleteRecordOfRebuild(record_no, targets, text_marked);
    WriteDefinitionInPlace(plan, true);
    table_->Flush(false, false, false, true);
  } catch (...) {
    bool restored = false;
    try {
      edit_keys_.reset();
      table_->DiscardCachedChanges();
      if (data_saved) {
        data.CopyFrom(data_undo, false);
        if (table_->HasBlobFile()) table_->BlobFile().CopyFrom(blob_undo, false);
        table_->DiscardCachedChanges();
      }
      if (index_saved) table_->RestoreIndex(false, true);
      restored = true;
    } catch (const std::exception&) {
      // The copies stay beside the table for whoever mends it; the first error is raised.
    }
    if (restored) {
      if (!index_saved) remove_file(index_backup);
      remove_file(data_undo);
      remove_file(blob_undo);
    }
    throw;
  }
  remove_file(data_undo);
  remove_file(blob_undo);
  edit_keys_.reset();
  result->RecordsLost = question.result.RecordsLost;
  result->ValuesLost = question.result.ValuesLost;
  table_->RestoreIndex(true, plan.options.NoBackup);
}

void TDataCursor::BuildIndexesFromRecords(
    const std::vector<int>& slots, bool text, const std::function<void(std::int32_t)>& advance,
    const std::function<bool(const std::string&, std::int32_t)>& refused) {
  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();
  TRecordCache& cache = *data.Cache();
  TEditKeys& keys = EditKeys();
  std::vector<const TEditKeys::TIndex*> targets;
  for (const auto& user : keys.User()) {
    if (std::find(slots.begin(), slots.end(), user->slot) != slots.end()) {
      targets.push_back(user.get());
    }
  }
  const std::size_t size = static_cast<std::size_t>(record_size_);
  const std::int32_t physical = data.PhysicalRecordCount();
  // Every index's keys are gathered by the pass and loaded in key order at its end.
  std::vector<std::unique_ptr<TBulkKeys>> gathered;
  for (const TEditKeys::TIndex* target : targets) {
    gathered.push_back(std::make_unique<TBulkKeys>(target->Length(), *target->comparator));
    gathered.back()->Reserve(static_cast<std::size_t>(std::max(physical, 0)));
  }
  std::unique_ptr<TBulkKeys> words;
  if (text && keys.HasText()) {
    words = std::make_unique<TBulkKeys>(keys.Text().Length(), *keys.Text().comparator);
  }
  std::vector<std::uint8_t> built;
  for (std::int32_t n = 1; n <= physical; ++n) {
    TRecord* record = cache.GetRecord(nullptr, n, true, TReadDirection::kForward, false);
    const TRecordPin pin(cache, record);
    const std::uint8_t* image = record->Image();
    if (RecordStatus(image) != kStatusDeleted) {
      for (std::size_t t = 0; t < targets.size(); ++t) {
        keys.BuildKey(*targets[t], image, size, &built);
        gathered[t]->Add(built.data(), static_cast<std::uint32_t>(n));
      }
      if (words != nullptr) {
        for (const auto& word : keys.TextKeys(image)) {
          words->Add(word.data(), static_cast<std::uint32_t>(n));
        }
      }
    }
    advance(n);
  }
  for (auto& each : gathered) each->Sort();

  // Unique keys held twice. Taken record by record, a record is refused when an earlier record
  // that was kept holds one of its unique keys; so only the records of runs of equal keys need
  // a look, in record order (the sort keeps equal keys in record order).
  struct TMember {
    std::uint32_t record;
    std::uint32_t target;
    std::size_t run;  // the run's first position in its index's order
  };
  std::vector<TMember> members;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (!targets[t]->unique) continue;
    const TBulkKeys& sorted = *gathered[t];
    std::size_t first = 0;
    for (std::size_t i = 1; i < sorted.Size(); ++i) {
      if (!sorted.SameAsPrevious(i)) {
        first = i;
        continue;
      }
      if (first == i - 1) {
        members.push_back({sorted.RecordNumber(first), static_cast<std::uint32_t>(t), first});
      }
      members.push_back({sorted.RecordNumber(i), static_cast<std::uint32_t>(t), first});
    }
  }
  std::unordered_set<std::uint32_t> refused_records;
  if (!members.empty()) {
    std::stable_sort(members.begin(), members.end(),
                     [](const TMember& a, const TMember& b) { return a.record < b.record; });
    std::vector<std::unordered_set<std::size_t>> held(targets.size());
    for (std::size_t i = 0; i < members.size();) {
      std::size_t j = i;
      const TEditKeys::TIndex* violated = nullptr;
      for (; j < members.size() && members[j].record == members[i].record; ++j) {
        if (violated == nullptr && held[members[j].target].count(members[j].run) != 0) {
          violated = targets[members[j].target];
        }
      }
      if (violated != nullptr) {
        if (!refused(violated->name, static_cast<std::int32_t>(members[i].record))) return;
        refused_records.insert(members[i].record);
      } else {
        for (std::size_t k = i; k < j; ++k) held[members[k].target].insert(members[k].run);
      }
      i = j;
    }
  }
  // The loads leave out the refused records.
  const auto load = [&](int slot, const TKeyComparator& comparator, const TBulkKeys& sorted) {
    if (refused_records.empty()) {
      index.BulkLoad(slot, comparator, sorted.Source());
      return;
    }
    const TBTree::TBulkSource all = sorted.Source();
    index.BulkLoad(slot, comparator, [&](const std::uint8_t** key, std::uint32_t* record_number) {
      while (all(key, record_number)) {
        if (refused_records.count(*record_number) == 0) return true;
      }
      return false;
    });
  };
  for (std::size_t t = 0; t < targets.size(); ++t) {
    load(targets[t]->slot, *targets[t]->comparator, *gathered[t]);
    gathered[t].reset();  // its memory goes before the next index loads
  }
  if (words != nullptr) {
    words->Sort();
    load(keys.Text().slot, *keys.Text().comparator, *words);
  }
}

void TDataCursor::DeleteRecordOfRebuild(std::int32_t record_no, const std::vector<int>& rebuilt,
                                        bool text_rebuilt) {
  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();
  TRecordCache& cache = *data.Cache();
  TEditKeys& keys = EditKeys();
  const std::size_t size = static_cast<std::size_t>(record_size_);
  TRecord* record = cache.GetRecord(nullptr, record_no, false, TReadDirection::kForward, false);
  if (record == nullptr) Raise(TABULA_INDEXCORRUPT);
  const TRecordPin pin(cache, record);
  std::uint8_t* image = record->Image();
  // Its keys are in every index that was kept, and in none of the rebuilt ones.
  std::vector<std::uint8_t> key;
  for (const auto& user : keys.User()) {
    if (std::find(rebuilt.begin(), rebuilt.end(), user->slot) != rebuilt.end()) continue;
    keys.BuildKey(*user, image, size, &key);
    keys.Remove(*user, key.data(), record_no);
  }
  const std::int32_t record_id = RecordIdentifier(image);
  keys.ReplaceDeleted(kStatusActive, record_id, kStatusDeleted, record_id, record_no);
  index.DecRecordCount();
  if (!text_rebuilt) keys.UpdateText(image, nullptr, record_no);
  if (HasBlobFields()) FreeBlobValues(image);
  data.FreeRecord(record);
}

// ---- Full copy ---------------------------------------------------------------------------------

namespace {

// Converts the non-null value of field `from` in `buffer` (FieldValueSize(from) bytes, within
// kConvertBufferSize) into the encoding of field `to`, in place. False when the value does not
// survive: no conversion, a number outside the new type's range, or a text whose characters past
// the new size are not all blanks.
bool ConvertForCopy(const TFieldDescriptor& from, const TFieldDescriptor& to,
                    std::uint8_t* buffer) {
  const std::uint32_t from_size = static_cast<std::uint32_t>(FieldValueSize(from));
  if (from.FieldType == to.FieldType && from.FieldSubType == to.FieldSubType &&
      from.PhysicalSize == to.PhysicalSize && from.PhysicalScale == to.PhysicalScale &&
      from.FieldScale == to.FieldScale) {
    return true;
  }
  if (to.FieldType == fldString) {
    if (!ConvertValue(from.FieldType, from_size, from.FieldScale, buffer, 0, kConvertBufferSize,
                      fldString)) {
      return false;
    }
    const std::size_t length =
        strnlen(reinterpret_cast<const char*>(buffer), kConvertBufferSize - 1);
    const std::size_t capacity = to.PhysicalSize > 0 ? to.PhysicalSize - 1u : 0u;
    for (std::size_t i = capacity; i < length; ++i) {
      if (buffer[i] != ' ') return false;
    }
    std::memset(buffer + std::min(capacity, length), 0,
                kConvertBufferSize - std::min(capacity, length));
    return true;
  }
  const bool narrow_integer = to.FieldType == fldSmallInt || to.FieldType == fldWord ||
                              to.FieldType == fldInteger ||
                              IsAutoIncField(to.FieldType, to.FieldSubType);
  if (narrow_integer) {
    if (!ConvertValue(from.FieldType, from_size, from.FieldScale, buffer, 0, 8, fldLargeInt)) {
      return false;
    }
    const auto value = static_cast<std::int64_t>(DecodeFixed64(buffer));
    std::int64_t low = std::numeric_limits<std::int32_t>::min();
    std::int64_t high = std::numeric_limits<std::int32_t>::max();
    if (to.FieldType == fldSmallInt) {
      low = std::numeric_limits<std::int16_t>::min();
      high = std::numeric_limits<std::int16_t>::max();
    } else if (to.FieldType == fldWord) {
      low = 0;
      high = std::numeric_limits<std::uint16_t>::max();
    }
    if (value < low || value > high) return false;
    std::memset(buffer, 0, kConvertBufferSize);
    if (to.FieldType == fldSmallInt || to.FieldType == fldWord) {
      EncodeFixed16(buffer, static_cast<std::uint16_t>(value));
    } else {
      EncodeFixed32(buffer, static_cast<std::uint32_t>(value));
    }
    return true;
  }
  return ConvertValue(from.FieldType, from_size, from.FieldScale, buffer, to.FieldScale,
                      static_cast<std::uint32_t>(FieldValueSize(to)), to.FieldType);
}

}  // namespace

void TDataCursor::CopyIntoNewTable(const TRestructurePlan& plan, TRestructureResult* result) {
  TTableDefinition definition = plan.definition;
  TDataSession& session = database_.Session();
  TDataFile& data = table_->DataFile();
  const std::int32_t old_last_id = data.Header().LastRecordID;
  definition.LastRecordID = 0;
  // The work table: in the temporary directory, or beside an in-memory table in memory.
  TDataDirectory* work_db =
      in_memory_ ? &database_ : session.OpenDatabase("", session.TempDirectory(), true);
  struct TWorkDatabase {
    TDataSession& session;
    TDataDirectory* db;
    bool owned;
    ~TWorkDatabase() {
      if (owned) session.CloseDatabase(db);
    }
  } work_db_hold{session, work_db, !in_memory_};
  const std::string work_name = work_db->MakeTempTableName(in_memory_);
  const TPasswordHold password_hold(session,
                                    definition.Encrypted ? TrimBlanks(definition.Password) : "");
  auto work = std::make_unique<TDataCursor>(*work_db);
  work->SetTableName(work_name);
  work->SetInMemory(in_memory_);
  work->CreateTable(definition);
  const std::string work_path =
      in_memory_ ? work->TableName() : work_db->Path() + work->TableName();
  const auto remove_work_table = [&] {
    try {
      if (work->IsOpen()) work->Close(false);
    } catch (const std::exception&) {
    }
    for (const char* extension : {kDataFileExtension, kIndexFileExtension, kBlobFileExtension}) {
      try {
        const std::string file = ChangeFileExtension(work_path, extension);
        if (TFileList::Instance().Exists(file, in_memory_)) {
          TFileList::Instance().Remove(file, in_memory_);
        }
      } catch (const std::exception&) {
      }
    }
    if (!in_memory_) RemoveIndexDefinitionsFile(work_path);
  };

  TLossQuestion question;
  try {
    work->SetExclusive(true);
    work->Open();
    work->SetSuppressAutoInc(true);
    // The records go in first, with "Sys Deleted" alone; then each index is loaded from them in
    // key order, which is far quicker than keeping every index up to date with each record.
    // The table was created with its indexes, so their definitions were checked before the copy.
    DetachIndexes(*work);
    CopyRecords(plan, *work, &question);
    if (!question.abandoned) LoadIndexesOfCopy(plan, *work, &question);
    if (question.abandoned) {
      remove_work_table();
      result->Completed = false;
      result->RecordsLost = question.result.RecordsLost;
      result->ValuesLost = question.result.ValuesLost;
      return;
    }
    // The last identifier: as given (or the old table's), never below one present.
    TDataFile& work_data = work->table_->DataFile();
    std::int32_t last_id =
        plan.options.LastRecordID == -1 ? old_last_id : plan.options.LastRecordID;
    last_id = std::max(last_id, work_data.Header().LastRecordID);
    work_data.SetLastRecordID(last_id);
    work->Close(true);
  } catch (...) {
    remove_work_table();
    throw;
  }
  result->RecordsLost = question.result.RecordsLost;
  result->ValuesLost = question.result.ValuesLost;

  // The swap. The old table is closed first: no file of it may be open.
  Close(true);
  const std::string table_path = DataFilePath();
  try {
    if (in_memory_) {
      SwapMemoryTable(table_path, work_path);
    } else {
      const bool new_blobs =
          TFileList::Instance().Exists(ChangeFileExtension(work_path, kBlobFileExtension), false);
      TFileSwap swap(ChangeFileExtension(table_path, ""));
      swap.Add(kIndexFileExtension, ChangeFileExtension(work_path, kIndexFileExtension),
               kIndexBackupExtension);
      if (new_blobs) {
        swap.Add(kBlobFileExtension, ChangeFileExtension(work_path, kBlobFileExtension),
                 kBlobBackupExtension);
      }
      swap.Add(kDataFileExtension, work_path, kDataBackupExtension);
      swap.Commit(!plan.options.NoBackup);
      // The stored index definitions follow the new index file.
      CopyIndexDefinitionsFile(work_path, table_path);
      RemoveIndexDefinitionsFile(work_path);
      // A BLOB file the new table no longer has goes too (kept as the backup).
      const std::string old_blob = ChangeFileExtension(table_path, kBlobFileExtension);
      if (!new_blobs && TFileList::Instance().Exists(old_blob, false)) {
        const std::string backup = ChangeFileExtension(table_path, kBlobBackupExtension);
        if (plan.options.NoBackup) {
          TFileList::Instance().Remove(old_blob, false);
        } else {
          if (TFileList::Instance().Exists(backup, false))
            TFileList::Instance().Remove(backup, false);
          TFileList::Instance().Rename(old_blob, false, backup);
        }
      }
    }
  } catch (...) {
    remove_work_table();
    throw;
  }
}

void TDataCursor::DetachIndexes(TDataCursor& work) {
  TIndexFile& index = work.table_->IndexFile();
  for (int slot = index.Header().SecondaryCount; slot >= 1; --slot) index.DeleteIndex(slot);
  if (!index.NoPrimaryIndex()) index.DeleteIndex(kPrimarySlot);
  // The text-index parameters stay; only the fields go for now.
  index.DefineTextIndex({}, work.table_->DataFile().Descriptors());
  work.edit_keys_.reset();
}

void TDataCursor::LoadIndexesOfCopy(const TRestructurePlan& plan, TDataCursor& work,
                                    TLossQuestion* question) {
  const TTableDefinition& definition = plan.definition;
  TIndexFile& index = work.table_->IndexFile();
  const std::vector<TFieldDescriptor>& fields = work.table_->DataFile().Descriptors();
  const TIndexDefinition* primary = nullptr;
  std::vector<const TIndexDefinition*> secondary;
  SplitIndexes(definition, &primary, &secondary);
  std::vector<int> slots;
  if (primary != nullptr && !primary->FieldNumbers.empty()) {
    index.DefinePrimaryIndex(PrimaryOf(*primary), fields);
    slots.push_back(kPrimarySlot);
  }
  for (const TIndexDefinition* each : secondary) {
    slots.push_back(index.AddSecondaryIndex(*each, fields));
  }
  const bool text = definition.TextIndex && !definition.TextIndex->FieldNumbers.empty();
  if (text) index.DefineTextIndex(definition.TextIndex->FieldNumbers, fields);
  index.MarkHeaderDirty();
  work.edit_keys_.reset();
  // A record whose key a unique index holds already is left out, as its post would have been.
  std::vector<std::int32_t> doomed;
  work.BuildIndexesFromRecords(
      slots, text, [](std::int32_t) {},
      [&](const std::string& refused, std::int32_t record_no) {
        if (!AskDataLoss(dlKeyViolation, refused, question)) {
          if (!OnDataLost) RaiseKeyViolation(refused);
          return false;
        }
        doomed.push_back(record_no);
        return true;
      });
  if (question->abandoned) return;
  for (std::int32_t record_no : doomed) work.DeleteRecordOfRebuild(record_no, slots, text);
  work.edit_keys_.reset();
}

void TDataCursor::SwapMemoryTable(const std::string& table_path, const std::string& work_path) {
  TFileList& list = TFileList::Instance();
  for (const char* extension : {kDataFileExtension, kIndexFileExtension, kBlobFileExtension}) {
    const std::string old_file = ChangeFileExtension(table_path, extension);
    if (list.Exists(old_file, true)) {
      const std::int32_t code = list.Remove(old_file, true);
      if (code < 0) RaiseTableError(static_cast<std::uint16_t>(-code), table_name_);
    }
  }
  for (const char* extension : {kIndexFileExtension, kBlobFileExtension, kDataFileExtension}) {
    const std::string new_file = ChangeFileExtension(work_path, extension);
    if (!list.Exists(new_file, true)) continue;
    const std::int32_t code =
        list.Rename(new_file, true, ChangeFileExtension(table_path, extension));
    if (code < 0) RaiseTableError(static_cast<std::uint16_t>(-code), table_name_);
  }
}

void TDataCursor::CopyRecords(const TRestructurePlan& plan, TDataCursor& work,
                              TLossQuestion* question) {
  TDataFile& data = table_->DataFile();
  TRecordCache& cache = *data.Cache();
  const std::vector<TFieldDescriptor>& new_fields = work.Descriptors();
  const std::size_t old_size = static_cast<std::size_t>(record_size_);
  const std::size_t new_size = static_cast<std::size_t>(work.RecordSize());
  // For each old field, the new field (1-based) that receives its values, or 0.
  std::vector<std::uint16_t> target(descriptors_.size(), 0);
  for (std::size_t j = 0; j < descriptors_.size(); ++j) {
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
      if (plan.sources[i] != 0 && plan.sources[i] == descriptors_[j].FieldNo) {
        target[j] = static_cast<std::uint16_t>(i + 1);
      }
    }
  }
  // The new auto-increment field, when an old field gives its values: they become the new
  // records' identifiers.
  std::uint16_t auto_inc_source = 0;
  for (std::size_t j = 0; j < descriptors_.size(); ++j) {
    if (target[j] == 0) continue;
    const TFieldDescriptor& to = new_fields[target[j] - 1u];
    if (IsAutoIncField(to.FieldType, to.FieldSubType))
      auto_inc_source = static_cast<std::uint16_t>(j + 1);
  }
  std::unordered_set<std::int32_t> used_ids;
  std::int32_t fresh_id = data.Header().LastRecordID;

  const std::int32_t physical = data.PhysicalRecordCount();
  TRecordProgress progress(
      [this](int percent) {
        if (OnRestructureProgress) OnRestructureProgress(*this, percent);
      },
      physical, database_.Session().ProgressIncrement());
  std::vector<std::uint8_t> old_image(old_size);
  std::vector<std::uint8_t> new_image(new_size);
  std::vector<std::uint8_t> value(std::max<std::size_t>(kConvertBufferSize, 256) + 8);
  for (std::int32_t n = 1; n <= physical; ++n) {
    {
      TRecord* record = cache.GetRecord(nullptr, n, true, TReadDirection::kForward, false);
      const TRecordPin pin(cache, record);
      std::memcpy(old_image.data(), record->Image(), old_size);
    }
    if (RecordStatus(old_image.data()) == kStatusDeleted) {
      progress.Advance(n);
      continue;
    }
    work.InitRecord(new_image.data());
    std::int32_t identifier = RecordIdentifier(old_image.data());
    bool fresh_identifier = false;
    for (std::size_t j = 0; j < descriptors_.size(); ++j) {
      const TFieldDescriptor& from = descriptors_[j];
      const auto old_no = static_cast<std::uint16_t>(j + 1);
      if (target[j] == 0) {
        if (!AskDataLoss(dlFieldDropped, from.FieldName, question)) return;
        continue;
      }
      const TFieldDescriptor& to = new_fields[target[j] - 1u];
      const bool to_auto_inc = IsAutoIncField(to.FieldType, to.FieldSubType);
      std::fill(value.begin(), value.end(), 0);
      const bool is_null =
          from.FieldType == fldBlob ? false : GetField(old_no, old_image.data(), value.data());
      bool kept = true;
      if (from.FieldType == fldBlob) {
        const std::vector<std::uint8_t> blob = BlobValue(old_no, old_image.data());
        if (blob.empty()) {
          if (to_auto_inc) fresh_identifier = true;
          continue;
        }
        if (to.FieldType == fldBlob) {
          std::uint32_t size = 0;
          std::uint16_t code = work.OpenBlob(target[j], new_image.data(), bmWrite, true, &size);
          if (code == 0) {
            code = work.PutBlob(target[j], new_image.data(), 0,
                                static_cast<std::uint32_t>(blob.size()), blob.data());
          }
          if (code != 0) RaiseTableError(code, table_name_, from.FieldName);
          continue;
        }
        kept = false;
      } else if (is_null) {
        if (to_auto_inc) {
          // Every record needs an identifier: a NULL one is lost and replaced.
          fresh_identifier = true;
          if (!AskDataLoss(dlValueNotConverted, from.FieldName, question)) return;
          continue;
        }
        // A NULL stays NULL; the new field's default is for records that had no such field.
        work.SetField(target[j], new_image.data(), nullptr, 0);
        continue;
      } else if (to.FieldType == fldBlob) {
        kept = false;
      } else {
        kept = ConvertForCopy(from, to, value.data());
      }
      if (kept && to_auto_inc) {
        const auto id = static_cast<std::int32_t>(DecodeFixed32(value.data()));
        if (id <= 0 || used_ids.count(id) != 0) {
          kept = false;
        } else {
          identifier = id;
        }
      }
      if (!kept) {
        if (to_auto_inc) fresh_identifier = true;
        if (!to_auto_inc && to.HasRecordArea())
          work.SetField(target[j], new_image.data(), nullptr, 0);
        if (!AskDataLoss(dlValueNotConverted, from.FieldName, question)) return;
        continue;
      }
      if (!to_auto_inc) {
        work.SetField(target[j], new_image.data(), value.data(), FieldValueSize(to));
      }
    }
    if (auto_inc_source != 0) {
      if (fresh_identifier) {
        do {
          fresh_id = fresh_id == std::numeric_limits<std::int32_t>::max() ? 1 : fresh_id + 1;
        } while (used_ids.count(fresh_id) != 0);
        identifier = fresh_id;
      }
      used_ids.insert(identifier);
      fresh_id = std::max(fresh_id, identifier);
    }
    SetRecordIdentifier(new_image.data(), identifier);
    try {
      work.PostInsert(new_image.data(), false);
    } catch (const ETabulaEngineError& error) {
      work.FreeAllBlobs();
      if (IsFileLevelError(error.ErrorCode())) throw;
      const TDataLossCause cause = CauseOfPostError(error.ErrorCode());
      const std::string context = cause == dlKeyViolation ? error.ErrorIndexName()
                                  : cause == dlValueCheck ? error.ErrorFieldName()
                                                          : std::string();
      if (!AskDataLoss(cause, context, question)) {
        // The record's own error, about this table rather than the work table.
        if (!OnDataLost) {
          RaiseTableError(error.ErrorCode(), table_name_, error.ErrorFieldName(),
                          error.ErrorIndexName());
        }
        return;
      }
    }
    progress.Advance(n);
  }
  progress.Finish();
}

}  // namespace tabula
