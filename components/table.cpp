/*
 * Presents one engine table as a dataset: the table name, exclusive and read-only settings and the
 * chosen index are stored while inactive and handed to the engine cursor when it opens, then index
 * metadata, key buffers and any master range are rebuilt from that cursor. Four key buffers (key,
 * range start, range end, master) receive field edits while the state is dsSetKey and are then
 * passed to the cursor's Find or SetRange. Master/detail follows a data link whose changes reset
 * the detail range. Table-level operations (create, index, restructure, repair, upgrade, delete)
 * run on a temporary cursor while the database is held and the engine session is locked.
 */
#include "components/table.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_table.h"

namespace tabula {

namespace {

// The engine's definition of an index over the ";"-separated `fields` with the TIndexDef
// options; `number_of` gives a field's engine number, or 0 for none (an error). The primary
// index has no name and is unique.
template <typename NumberOf>
TIndexDefinition IndexDefinitionOf(const std::string& name, const std::string& fields,
                                   TIndexOptions options, const NumberOf& number_of) {
  // Every field starts ascending; RestructureDefinition may later copy per-field directions from a
  // matching old index.
  TIndexDefinition index;
  const bool primary = (options & ixPrimary) != 0;
  index.Name = primary ? std::string() : name;
  for (const std::string& field : SplitFieldNames(fields)) {
    const int number = number_of(field);
    // A name that `number_of` cannot resolve, or resolves to a negative number, is reported as
    // kFieldNotFound with that name.
    if (number <= 0) DatabaseError(kFieldNotFound, field);
    index.FieldNumbers.push_back(static_cast<std::uint16_t>(number));
    index.FieldDescending.push_back(false);
  }
  // The primary option alone makes the index unique, even if ixUnique is not given.
  index.Unique = primary || (options & ixUnique) != 0;
  index.Descending = (options & ixDescending) != 0;
  index.CaseInsensitive = (options & ixCaseInsensitive) != 0;
  return index;
}

// The engine's definition of a restructure of the table open on `cursor` to `field_defs` and
// `index_defs` (as TTabulaTable::RestructureTable describes them): what the components'
// definitions do not say is taken from the table as it is.
TTableDefinition RestructureDefinition(TDataCursor& cursor, const TFieldDefs& field_defs,
                                       const TIndexDefs& index_defs) {
  // Old fields and indexes are read while the cursor is open so new definitions can be matched to
  // them by field number or index name.
  const std::vector<TFieldDescriptor>& old_fields = cursor.Descriptors();
  std::optional<TIndexDescriptor> old_primary;
  if (cursor.HasPrimaryIndex()) old_primary = cursor.IndexDescriptor(kPrimarySlot);
  std::vector<TIndexDescriptor> old_secondaries;
  // Secondary slots are numbered from 1, and only those below kSysDeletedSlot are collected.
  for (int slot = 1; slot <= cursor.SecondaryIndexCount() && slot < kSysDeletedSlot; ++slot) {
    old_secondaries.push_back(cursor.IndexDescriptor(slot));
  }
  // The table's properties; its fields and indexes follow from the components' definitions.
  TTableDefinition definition = cursor.TableDefinition();
  // Table-level properties such as block sizes are kept; only the fields and indexes are rebuilt
  // from the given definitions.
  definition.Fields.clear();
  definition.Indexes.clear();
  // New fields given without a number get numbers above every old and every given one.
  int next_new = static_cast<int>(old_fields.size());
  for (int i = 0; i < field_defs.Count(); ++i) {
    next_new = std::max(next_new, field_defs.Items(i).FieldNo());
  }
  for (int i = 0; i < field_defs.Count(); ++i) {
    const TFieldDef& def = field_defs.Items(i);
    // A definition with no number (0 or less) never matches an old field, so it is always treated
    // as a new field.
    const auto old = std::find_if(old_fields.begin(), old_fields.end(), [&](const auto& field) {
      return def.FieldNo() > 0 && field.FieldNo == def.FieldNo();
    });
    TFieldDescriptor field;
    if (old != old_fields.end() &&
        DataSetFieldTypeOf(old->FieldType, old->FieldSubType) == def.DataType()) {
      // The type the dataset shows is unchanged: the engine's own type stays (an unsigned
      // integer shows as an integer, and must not become one).
      field = *old;
    } else {
      // When the type changes, only the old description is carried over and the engine type is
      // derived anew from the dataset type.
      if (old != old_fields.end()) field.FieldDescription = old->FieldDescription;
      const TEngineFieldType type = EngineFieldTypeOf(def.DataType());
      field.FieldType = type.type;
      field.FieldSubType = type.subtype;
    }
    // Numbered definitions keep their number, so a field renamed in the definitions stays the same
    // field to the engine.
    field.FieldNo = static_cast<std::uint16_t>(def.FieldNo() > 0 ? def.FieldNo() : ++next_new);
    field.FieldName = def.Name();
    // Size is the length for string and byte types and the scale for BCD, clamped to 0..255 to fit
    // one byte; a size of 300 becomes 255.
    if (field.FieldType == fldString || field.FieldType == fldBytes ||
        field.FieldType == fldVarBytes) {
      field.FieldSize = static_cast<std::uint8_t>(std::clamp(def.Size(), 0, 255));
    } else if (field.FieldType == fldBCD) {
      field.FieldScale = static_cast<std::uint8_t>(std::clamp(def.Size(), 0, 255));
    }
    field.Required = def.Required();
    definition.Fields.push_back(field);
  }
  for (int i = 0; i < index_defs.Count(); ++i) {
    const TIndexDef& def = index_defs.Items(i);
    TIndexDefinition index =
        IndexDefinitionOf(def.Name(), def.Fields(), def.Options(), [&](const std::string& name) {
          // Index fields are looked up by name among the new fields, so an index naming a removed
          // or misspelled field fails with kFieldNotFound.
          for (const TFieldDescriptor& field : definition.Fields) {
            if (SameNameTrimmed(field.FieldName, name)) return static_cast<int>(field.FieldNo);
          }
          return 0;
        });
    // The old index of the same name (the old primary index for the primary one).
    const TIndexDescriptor* old = nullptr;
    if ((def.Options() & ixPrimary) != 0) {
      if (old_primary) old = &*old_primary;
    } else {
      // No break: if several old secondaries match the name, the last one wins.
      for (const TIndexDescriptor& secondary : old_secondaries) {
        if (SameNameTrimmed(secondary.Name, index.Name)) old = &secondary;
      }
    }
    // Old per-field directions, compression and subtree settings are kept only when the new index
    // covers the same field numbers in the same order; otherwise the new index keeps the defaults
    // from IndexDefinitionOf.
    if (old != nullptr && old->FieldCount == index.FieldNumbers.size() &&
        std::equal(index.FieldNumbers.begin(), index.FieldNumbers.end(),
                   old->FieldNumbers.begin())) {
      for (std::size_t f = 0; f < index.FieldNumbers.size(); ++f) {
        index.FieldDescending[f] = old->FieldDescending[f] != 0;
      }
      index.Compression = old->Compression;
      index.NoSubtreeCounts = old->NoSubtreeCounts;
    }
    definition.Indexes.push_back(std::move(index));
  }

  return definition;
}

// Holds a dataset's database for one operation.
class TDatabaseHold {
 public:
  // The caller calls HoldDatabase first and then builds this object, so the matching release runs
  // on every exit from that scope, including an exception.
  explicit TDatabaseHold(std::function<void()> release) : release_(std::move(release)) {}
  ~TDatabaseHold() { release_(); }
  TDatabaseHold(const TDatabaseHold&) = delete;
  TDatabaseHold& operator=(const TDatabaseHold&) = delete;

 private:
  std::function<void()> release_;
};

// Joins with ";" in the same form SplitFieldNames reads, e.g. {"Name","City"} gives "Name;City".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ";";
    text += name;
  }
  return text;
}

}  // namespace

TTabulaTable::TTabulaTable(TComponent* owner) : TTabulaDBDataSet(owner) {
  // The link's callbacks drive the detail range; both return early once the table is inactive or
  // being destroyed.
  master_link_.OnMasterChange = [this] { MasterChanged(); };
  master_link_.OnMasterDisable = [this] { MasterDisabled(); };
}

TTabulaTable::~TTabulaTable() {
  // Marking first makes MasterChanged and MasterDisabled ignore link events raised while the table
  // closes.
  MarkDestroying();
  try {
    // Errors from Close are swallowed so the destructor never throws; the master link is detached
    // afterwards either way.
    Close();
  } catch (...) {
  }
  master_link_.SetDataSource(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Properties

void TTabulaTable::SetExclusive(bool value) {
  CheckInactive();
  exclusive_ = value;
}

void TTabulaTable::SetReadOnly(bool value) {
  CheckInactive();
  read_only_ = value;
}

void TTabulaTable::SetTableName(const std::string& value) {
  // While loading, the raw value is stored without inactivity checks, path splitting or
  // invalidating definitions.
  if (Loading()) {
    table_name_ = value;
    return;
  }
  CheckInactive();
  std::string name = ForwardToBackslashes(CutText(value));
  // After conversion, everything up to the last backslash or colon is a directory:
  // "C:\data\orders" sets the database name "C:\data\" and the table name "orders"; an in-memory
  // table drops the directory part.
  const std::size_t slash = name.find_last_of("\\:");
  if (slash != std::string::npos) {
    if (!InMemory()) SetDatabaseName(name.substr(0, slash + 1));
    name = name.substr(slash + 1);
  }
  // Index and field definitions are invalidated only when the bare name actually changes.
  if (name == table_name_) return;
  table_name_ = name;
  DefinitionsChanged();
}

void TTabulaTable::DefinitionsChanged() {
  // Both caches are read again from the engine the next time they are needed.
  index_defs_.SetUpdated(false);
  FieldDefs().SetUpdated(false);
}

void TTabulaTable::SetMasterSource(TDataSource* value) {
  if (value != nullptr) {
    // Follow the chain of masters from the new source: reaching this table is circular.
    const TDataSource* source = value;
    // The walk is capped at 1000 steps so a cycle that does not pass through this table still
    // ends.
    for (int steps = 0; source != nullptr && steps < 1000; ++steps) {
      const TDataSet* dataset = source->DataSet();
      if (dataset == nullptr) break;
      if (dataset == this) DatabaseError(kCircularDataLink);
      source = dataset->MasterDataSource();
    }
  }
  master_link_.SetDataSource(value);
}

void TTabulaTable::SetMasterFields(const std::string& value) {
  master_link_.SetFieldNames(value);
  // While active, the new fields take effect at once by rebuilding the master range and moving to
  // the first record.
  if (Active() && !Loading()) MasterChanged();
}

// ---------------------------------------------------------------------------------------------
// Opening

void TTabulaTable::ConfigureCursor(TDataCursor& cursor) {
  // A table name is required before any cursor is configured, including the temporary ones.
  if (table_name_.empty()) DatabaseError(kNoTableName);
  cursor.SetTableName(table_name_);
  cursor.SetExclusive(exclusive_);
  cursor.SetReadOnly(read_only_);
  cursor.SetInMemory(InMemory());
  TTabulaSession* session = &EngineSession();
  // The session pointer is captured, so the callback is valid only while that session exists.
  cursor.SetPasswordCallback([session](TDataCursor&, void*) { return session->RequestPassword(); },
                             nullptr);
}

// The exclusive flag overrides the table's own setting; maintenance operations pass true to work
// on the table alone.
std::unique_ptr<TDataCursor> TTabulaTable::TemporaryCursor(bool exclusive) {
  CheckLocalSession();
  auto cursor = std::make_unique<TDataCursor>(Directory());
  ConfigureCursor(*cursor);
  cursor->SetExclusive(exclusive);
  return cursor;
}

void TTabulaTable::AfterCursorOpen() {
  // The cursor could only open read-only: so is the table.
  if (cursor_->ReadOnly()) read_only_ = true;
  index_defs_.SetUpdated(false);
  std::string name = index_name_;
  // Index field names take priority over the index name: they are resolved to the name of an index
  // over those fields, and an unknown list raises kIndexNotFound.
  if (!index_field_names_.empty()) {
    UpdateIndexDefs();
    const TIndexDef* def = index_defs_.FindIndexForFields(index_field_names_);
    if (def == nullptr) DatabaseError(kIndexNotFound, index_field_names_);
    name = def->Name();
  }
  {
    TEngineLockGuard guard(EngineSession());
    cursor_->SetIndexName(name);
  }
  // Order matters: layout and index fields must reflect the new index before the key buffers are
  // sized from the record size, and the master range is built from those buffers.
  ComputeLayout();
  ReadIndexDescription();
  ResetKeyBuffers();
  SetMasterRange();
}

void TTabulaTable::ReadIndexDescription() {
  index_fields_.clear();
  // A cursor in record-number order has no index fields, so key search and ranges have no fields
  // to set.
  if (!cursor_ || cursor_->RecordNumberOrder()) return;
  const std::string& name = cursor_->IndexName();
  // A blank index name selects the primary index; a name the cursor does not know leaves the index
  // field list empty.
  const int slot = TrimBlanks(name).empty() ? kPrimarySlot : cursor_->IndexSlotOf(name);
  if (slot < 0) return;
  const TIndexDescriptor& descriptor = cursor_->IndexDescriptor(slot);
  for (int i = 0; i < descriptor.FieldCount; ++i) {
    // Field numbers are stored in index order; their positions are what SetFieldData counts to
    // decide how many key fields were given.
    index_fields_.push_back(descriptor.FieldNumbers[static_cast<std::size_t>(i)]);
  }
}

void TTabulaTable::ResetKeyBuffers() {
  for (TKeyBuffer& buffer : key_buffers_) {
    // Every buffer is one zero-filled record image, and the saved copy matches it, so an immediate
    // cancel changes nothing.
    buffer.image.assign(static_cast<std::size_t>(cursor_->RecordSize()), 0);
    buffer.saved = buffer.image;
    buffer.field_count = buffer.saved_count = 0;
  }
  key_kind_ = kKey;
}

// ---------------------------------------------------------------------------------------------
// Index selection

void TTabulaTable::SetIndexName(const std::string& value) { SwitchIndex(value, false); }

void TTabulaTable::SetIndexFieldNames(const std::string& value) { SwitchIndex(value, true); }

void TTabulaTable::SwitchIndex(const std::string& value, bool by_fields) {
  if (!Active() || Loading()) {
    // While inactive or loading, setting one of the two properties clears the other;
    // AfterCursorOpen resolves them at open time.
    index_name_ = by_fields ? std::string() : value;
    index_field_names_ = by_fields ? value : std::string();
    return;
  }
  CheckBrowseMode();
  // Setting the property that is already in force with the same value, while the other is empty,
  // does nothing.
  const bool same = by_fields ? (index_name_.empty() && value == index_field_names_)
                              : (index_field_names_.empty() && value == index_name_);
  if (same) return;
  std::string name = value;
  if (by_fields) {
    UpdateIndexDefs();
    const TIndexDef* def = index_defs_.FindIndexForFields(value);
    // An empty field list is allowed and selects the index with an empty name; any other list must
    // match an existing index.
    if (!value.empty() && def == nullptr) DatabaseError(kIndexNotFound, value);
    name = def != nullptr ? def->Name() : std::string();
  }
  // The current position is pushed to the cursor before the switch so Resync(0) can find the same
  // record in the new order.
  UpdateCursorPos();
  {
    TEngineLockGuard guard(EngineSession());
    cursor_->SetIndexName(name);
  }
  // The read cursor is dropped because its order and position belong to the old index.
  DropReadCursor();
  index_name_ = by_fields ? std::string() : value;
  index_field_names_ = by_fields ? value : std::string();
  ComputeLayout();
  ReadIndexDescription();
  ResetKeyBuffers();
  ReallocateBuffers();
  SetMasterRange();
  Resync(0);
}

void TTabulaTable::UpdateIndexDefs() {
  // The definitions are cached until DefinitionsChanged, SetTableName, AfterCursorOpen or an index
  // operation clears the updated flag.
  if (index_defs_.Updated()) return;
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  std::unique_ptr<TDataCursor> temporary;
  TDataCursor* cursor = cursor_.get();
  // Without an open cursor, a temporary non-exclusive one is opened just to read the index
  // descriptors, then freed when this method returns.
  if (cursor == nullptr) {
    temporary = TemporaryCursor(false);
    temporary->Open();
    cursor = temporary.get();
  }
  index_defs_.Clear();
  auto add = [&](int slot, TIndexOptions options) {
    const TIndexDescriptor& descriptor = cursor->IndexDescriptor(slot);
    std::vector<std::string> names;
    for (int i = 0; i < descriptor.FieldCount; ++i) {
      const std::uint16_t number = descriptor.FieldNumbers[static_cast<std::size_t>(i)];
      // Field numbers are 1-based positions in the cursor's descriptors; numbers outside
      // 1..FieldCount are skipped, so the joined name list can be shorter than the index.
      if (number >= 1 && number <= cursor->FieldCount()) {
        names.push_back(cursor->Descriptors()[number - 1u].FieldName);
      }
    }
    if (descriptor.Unique) options |= ixUnique;
    if (descriptor.Descending) options |= ixDescending;
    if (descriptor.CaseInsensitive) options |= ixCaseInsensitive;
    index_defs_.Add(descriptor.Name, JoinNames(names), options);
  };
  // The primary index, when present, is added first and marked primary and unique, followed by
  // secondaries from slot 1 below kIndexSlotCount.
  if (cursor->HasPrimaryIndex()) add(kPrimarySlot, ixPrimary | ixUnique);
  for (int slot = 1; slot <= cursor->SecondaryIndexCount() && slot < kIndexSlotCount; ++slot) {
    add(slot, 0);
  }
  index_defs_.SetUpdated(true);
}

TField& TTabulaTable::IndexFields(int index) const {
  // Positions run from 0 to IndexFieldCount()-1; anything else raises kFieldIndexError.
  if (index < 0 || index >= IndexFieldCount()) DatabaseError(kFieldIndexError);
  const int number = index_fields_[static_cast<std::size_t>(index)];
  // The const_cast only reaches the field list; a field number with no dataset field raises
  // kIndexFieldMissing.
  TField* field = const_cast<TTabulaTable*>(this)->Fields().FieldByNumber(number);
  if (field == nullptr) DatabaseError(kIndexFieldMissing, std::to_string(number));
  return *field;
}

bool TTabulaTable::IsKeyField(const TField& field) const {
  return std::find(index_fields_.begin(), index_fields_.end(), field.FieldNo()) !=
         index_fields_.end();
}

// ---------------------------------------------------------------------------------------------
// Key buffers

std::uint8_t* TTabulaTable::ActiveBuffer() const {
  // In dsSetKey, field edits land in the image of the key buffer currently chosen by key_kind_
  // instead of a record buffer.
  if (State() == dsSetKey) {
    return const_cast<std::uint8_t*>(key_buffers_[key_kind_].image.data());
  }
  return TTabulaDBDataSet::ActiveBuffer();
}

void TTabulaTable::SetFieldData(TField& field, const std::uint8_t* value, std::size_t size) {
  TTabulaDBDataSet::SetFieldData(field, value, size);
  // Only key edits of index fields count; the count is the highest index position set plus one.
  if (State() != dsSetKey) return;
  const auto at = std::find(index_fields_.begin(), index_fields_.end(), field.FieldNo());
  if (at == index_fields_.end()) return;
  TKeyBuffer& buffer = key_buffers_[key_kind_];
  // Example: for index fields [4, 2, 7], setting field 7 alone makes the count 3, even though
  // fields 4 and 2 stay zero.
  buffer.field_count =
      std::max(buffer.field_count, static_cast<int>(at - index_fields_.begin()) + 1);
}

void TTabulaTable::SetKeyBuffer(TKeyKind kind, bool clear) {
  CheckBrowseMode();
  key_kind_ = kind;
  TKeyBuffer& buffer = key_buffers_[kind];
  // The current image and count are saved so PostKeyBuffer(false) can restore them after a
  // cancelled edit.
  buffer.saved = buffer.image;
  buffer.saved_count = buffer.field_count;
  // Set* calls clear the buffer; Edit* calls keep the previous key for further changes.
  if (clear) {
    std::fill(buffer.image.begin(), buffer.image.end(), 0);
    buffer.field_count = 0;
  }
  SetState(dsSetKey);
  DataEvent(deDataSetChange);
}

void TTabulaTable::PostKeyBuffer(bool commit) {
  TKeyBuffer& buffer = key_buffers_[key_kind_];
  if (!commit) {
    buffer.image = buffer.saved;
    buffer.field_count = buffer.saved_count;
  }
  SetState(dsBrowse);
  DataEvent(deDataSetChange);
}

std::uint16_t TTabulaTable::KeyFieldsArgument(const TKeyBuffer& buffer) const {
  // Example: for a three-field index, a buffer with 2 fields set passes 2 and one with 3 (or more)
  // passes 0.
  if (buffer.field_count >= IndexFieldCount()) return 0;
  return static_cast<std::uint16_t>(buffer.field_count);
}

void TTabulaTable::SetKey() { SetKeyBuffer(kKey, true); }
void TTabulaTable::EditKey() { SetKeyBuffer(kKey, false); }

bool TTabulaTable::GotoKey() {
  CheckBrowseMode();
  const TKeyBuffer& key = key_buffers_[kKey];
  // The search reads the record it finds into the spare buffer; without a BeforeScroll event,
  // which might move the cursor meanwhile, or a filter, which might refuse the record, the
  // window is built from that record.
  std::uint8_t* found_record = SpareBuffer();
  bool found = false;
  bool accepted = false;
  {
    TEngineLockGuard guard(EngineSession());
    found = cursor_->Find(false, key.image.data(), false, KeyFieldsArgument(key), 0, found_record);
    if (found && !BeforeScroll && !(Filtered() && OnFilterRecord)) {
      accepted = AcceptCurrentRecord(found_record);
    }
  }
  // The cursor may have moved even when nothing was found, so the dataset is told in both cases.
  CursorPosChanged();
  if (!found) return false;
  DoBeforeScroll();
  if (accepted) {
    // ResyncRead builds the window from the record already read into the spare buffer; otherwise
    // Resync reads it again.
    ResyncRead(rmExact | rmCenter);
  } else {
    Resync(rmExact | rmCenter);
  }
  DoAfterScroll();
  return true;
}

void TTabulaTable::GotoNearest() {
  CheckBrowseMode();
  const TKeyBuffer& key = key_buffers_[kKey];
  {
    TEngineLockGuard guard(EngineSession());
    // No record buffer is given, so the nearest record is read by Resync afterwards.
    cursor_->Find(false, key.image.data(), true, KeyFieldsArgument(key), 0, nullptr);
  }
  CursorPosChanged();
  DoBeforeScroll();
  Resync(rmCenter);
  DoAfterScroll();
}

bool TTabulaTable::FindKey(const std::vector<std::string>& values) {
  // SetKey clears the key buffer first; values are assigned to index fields in order, and more
  // values than index fields raise kFieldIndexError.
  SetKey();
  for (std::size_t i = 0; i < values.size(); ++i) {
    IndexFields(static_cast<int>(i)).SetAsString(values[i]);
  }
  return GotoKey();
}

void TTabulaTable::FindNearest(const std::vector<std::string>& values) {
  SetKey();
  for (std::size_t i = 0; i < values.size(); ++i) {
    IndexFields(static_cast<int>(i)).SetAsString(values[i]);
  }
  GotoNearest();
}

void TTabulaTable::SetRangeStart() { SetKeyBuffer(kRangeStart, true); }
void TTabulaTable::SetRangeEnd() { SetKeyBuffer(kRangeEnd, true); }
void TTabulaTable::EditRangeStart() { SetKeyBuffer(kRangeStart, false); }
void TTabulaTable::EditRangeEnd() { SetKeyBuffer(kRangeEnd, false); }

void TTabulaTable::ApplyRange() {
  CheckBrowseMode();
  const TKeyBuffer& start = key_buffers_[kRangeStart];
  const TKeyBuffer& end = key_buffers_[kRangeEnd];
  {
    TEngineLockGuard guard(EngineSession());
    // A side with no field set passes no key image and a count of 0.
    cursor_->SetRange(false, start.field_count > 0 ? start.image.data() : nullptr,
                      KeyFieldsArgument(start), end.field_count > 0 ? end.image.data() : nullptr,
                      KeyFieldsArgument(end));
  }
  // Both range changes drop the read cursor and move to the first record inside the new range.
  DropReadCursor();
  First();
}

void TTabulaTable::CancelRange() {
  CheckBrowseMode();
  for (TKeyKind kind : {kRangeStart, kRangeEnd}) {
    // Clearing the buffers makes a later ApplyRange without new keys pass no keys on either side.
    std::fill(key_buffers_[kind].image.begin(), key_buffers_[kind].image.end(), 0);
    key_buffers_[kind].field_count = 0;
  }
  {
    TEngineLockGuard guard(EngineSession());
    cursor_->ResetRange();
  }
  DropReadCursor();
  First();
}

void TTabulaTable::SetRange(const std::vector<std::string>& start_values,
                            const std::vector<std::string>& end_values) {
  SetRangeStart();
  for (std::size_t i = 0; i < start_values.size(); ++i) {
    IndexFields(static_cast<int>(i)).SetAsString(start_values[i]);
  }
  SetRangeEnd();
  for (std::size_t i = 0; i < end_values.size(); ++i) {
    IndexFields(static_cast<int>(i)).SetAsString(end_values[i]);
  }
  ApplyRange();
}

// ---------------------------------------------------------------------------------------------
// Master/detail

void TTabulaTable::CopyMasterValues() {
  const std::vector<TField*>& masters = master_link_.Fields();
  // The i-th master field pairs with the i-th index field; pairing stops at the shorter of the two
  // lists.
  for (std::size_t i = 0; i < masters.size() && static_cast<int>(i) < IndexFieldCount(); ++i) {
    TField& master = *masters[i];
    TField& detail = IndexFields(static_cast<int>(i));
    if (master.IsNull()) {
      detail.Clear();
    } else if (master.DataType() == detail.DataType() && master.Size() == detail.Size()) {
      std::vector<std::uint8_t> data;
      master.GetData(&data);
      detail.SetData(data.data(), data.size());
    } else {
      detail.SetAsString(master.AsString());
    }
  }
}

bool TTabulaTable::SetMasterRange() {
  // False means no range was applied, so callers skip the move to the first record.
  if (!cursor_ || !master_link_.Active() || master_link_.Fields().empty()) return false;
  TKeyBuffer& buffer = key_buffers_[kMaster];
  std::fill(buffer.image.begin(), buffer.image.end(), 0);
  buffer.field_count = 0;
  const TKeyKind old_kind = key_kind_;
  key_kind_ = kMaster;
  // The temporary dsSetKey state with key_kind_ set to kMaster routes the writes in
  // CopyMasterValues through ActiveBuffer and SetFieldData into the master buffer.
  const TDataSetState old_state = SetTempState(dsSetKey);
  try {
    CopyMasterValues();
  } catch (...) {
    // State and key kind are restored before the error propagates, so a failed copy leaves the
    // table in its previous mode.
    RestoreState(old_state);
    key_kind_ = old_kind;
    throw;
  }
  RestoreState(old_state);
  key_kind_ = old_kind;
  const std::uint16_t count = KeyFieldsArgument(buffer);
  DropReadCursor();
  TEngineLockGuard guard(EngineSession());
  // The same image is both start and end, limiting the detail to records whose leading key fields
  // equal the master values.
  cursor_->SetRange(false, buffer.image.data(), count, buffer.image.data(), count);
  return true;
}

void TTabulaTable::MasterChanged() {
  if (!Active() || Destroying()) return;
  CheckBrowseMode();
  if (SetMasterRange()) First();
}

void TTabulaTable::MasterDisabled() {
  if (!Active() || Destroying()) return;
  CheckBrowseMode();
  {
    TEngineLockGuard guard(EngineSession());
    // With the master disabled, the detail range is lifted entirely and the whole table becomes
    // visible.
    cursor_->ResetRange();
  }
  DropReadCursor();
  First();
}

void TTabulaTable::DoOnNewRecord() {
  // A new record's leading index fields are filled from the master before the user's OnNewRecord
  // handler runs, so the record falls inside the master range.
  if (master_link_.Active() && !master_link_.Fields().empty()) CopyMasterValues();
  TTabulaDBDataSet::DoOnNewRecord();
}

// ---------------------------------------------------------------------------------------------
// Table operations

std::string TTabulaTable::TableVersion() {
  if (Active()) {
    TEngineLockGuard guard(EngineSession());
    // An open table answers from its own cursor; otherwise a temporary non-exclusive cursor is
    // used while the database is held.
    return cursor_->GetTableInfo().FormatVersion;
  }
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  return TemporaryCursor(false)->GetTableInfo().FormatVersion;
}

void TTabulaTable::CreateTable() {
  CheckInactive();
  TTableDefinition definition;
  for (int i = 0; i < FieldDefs().Count(); ++i) {
    const TFieldDef& def = FieldDefs().Items(i);
    TFieldDescriptor field;
    // Fields are built only from the dataset definitions, with no old table to match, so the
    // engine numbers them by their order.
    field.FieldName = def.Name();
    const TEngineFieldType type = EngineFieldTypeOf(def.DataType());
    field.FieldType = type.type;
    field.FieldSubType = type.subtype;
    if (type.type == fldString || type.type == fldBytes || type.type == fldVarBytes) {
      field.FieldSize = static_cast<std::uint8_t>(std::clamp(def.Size(), 0, 255));
    } else if (type.type == fldBCD) {
      field.FieldScale = static_cast<std::uint8_t>(std::clamp(def.Size(), 0, 255));
    }
    field.Required = def.Required();
    definition.Fields.push_back(field);
  }
  for (int i = 0; i < index_defs_.Count(); ++i) {
    const TIndexDef& def = index_defs_.Items(i);
    definition.Indexes.push_back(
        IndexDefinitionOf(def.Name(), def.Fields(), def.Options(),
                          [&](const std::string& name) { return FieldDefs().IndexOf(name) + 1; }));
  }
  definition.BlobBlockSize = 512;
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  // The temporary cursor is exclusive and is created without being opened.
  TemporaryCursor(true)->CreateTable(definition);
}

void TTabulaTable::AddIndex(const std::string& name, const std::string& fields,
                            TIndexOptions options) {
  CheckInactive();
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  std::unique_ptr<TDataCursor> cursor = TemporaryCursor(true);
  cursor->Open();
  const std::vector<TFieldDescriptor>& descriptors = cursor->Descriptors();
  const TIndexDefinition definition =
      IndexDefinitionOf(name, fields, static_cast<TIndexOptions>(options & ~ixPrimary),
                        [&](const std::string& field) {
                          for (std::size_t at = 0; at < descriptors.size(); ++at) {
                            if (SameNameTrimmed(descriptors[at].FieldName, field))
                              return static_cast<int>(at + 1);
                          }
                          return 0;
                        });
  // A unique index is refused over duplicates (see the header); only a non-unique one, which
  // can lose no record, is built by AddTableIndex with its progress.
  if (definition.Unique) {
    cursor->AddIndex(definition);
    index_defs_.SetUpdated(false);
    // A unique index gets no steps of progress, only a final 100 once it is added.
    if (OnIndexProgress) OnIndexProgress(*this, 100);
    return;
  }
  if (OnIndexProgress) {
    cursor->OnIndexProgress = [this](TDataCursor&, int percent) {
      OnIndexProgress(*this, percent);
    };
  }
  cursor->AddTableIndex(definition);
  // Index definitions are marked stale so the next UpdateIndexDefs reads the new index from the
  // engine.
  index_defs_.SetUpdated(false);
}

void TTabulaTable::DeleteIndex(const std::string& name) {
  CheckInactive();
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  std::unique_ptr<TDataCursor> cursor = TemporaryCursor(true);
  cursor->Open();
  cursor->DeleteTableIndex(name);
  index_defs_.SetUpdated(false);
}

TRestructureResult TTabulaTable::RestructureTable(const TFieldDefs& field_defs,
                                                  const TIndexDefs& index_defs, bool no_backup) {
  CheckInactive();
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  std::unique_ptr<TDataCursor> cursor = TemporaryCursor(true);
  cursor->Open();
  // The definition is built while the cursor is open, then the cursor is closed before the
  // restructure itself runs.
  const TTableDefinition definition = RestructureDefinition(*cursor, field_defs, index_defs);
  cursor->Close();
  if (OnRestructureProgress) {
    cursor->OnRestructureProgress = [this](TDataCursor&, int percent) {
      OnRestructureProgress(*this, percent);
    };
  }
  if (OnDataLost) {
    cursor->OnDataLost = [this](TDataCursor&, TDataLossCause cause, const std::string& context,
                                bool* continue_restructure, bool* stop_asking) {
      // The handler receives the flags by reference, so setting them decides whether the
      // restructure goes on and whether further losses are reported.
      OnDataLost(*this, cause, context, *continue_restructure, *stop_asking);
    };
  }
  TRestructureOptions options;
  options.NoBackup = no_backup;
  const TRestructureResult result = cursor->RestructureTable(definition, options);
  // Field and index definitions are marked stale because the table's structure may now differ from
  // both.
  DefinitionsChanged();
  return result;
}

void TTabulaTable::DeleteTable() {
  CheckInactive();
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  TemporaryCursor(true)->DeleteTable();
}

bool TTabulaTable::Exists() {
  // An open table is taken to exist without asking the directory.
  if (Active()) return true;
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  return Directory().TableExists(table_name_, InMemory());
}

bool TTabulaTable::RepairTable(bool force_index_rebuild) {
  TRepairOptions options;
  options.ForceIndexRebuild = force_index_rebuild;
  // Repair and verify share RunRepair; only the options and the event handlers passed differ.
  return RunRepair(options, OnRepairLog, OnRepairProgress);
}

bool TTabulaTable::VerifyTable() {
  TRepairOptions options;
  options.VerifyOnly = true;
  return RunRepair(options, OnVerifyLog, OnVerifyProgress);
}

bool TTabulaTable::RunRepair(const TRepairOptions& options, const TLogEvent& log,
                             const TSteppedProgressEvent& progress) {
  CheckInactive();
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  std::unique_ptr<TDataCursor> cursor = TemporaryCursor(true);
  if (log) {
    // The handlers are captured by reference, which holds because Repair finishes before this
    // method returns.
    cursor->OnRepairLog = [this, &log](TDataCursor&, const std::string& line) { log(*this, line); };
  }
  if (progress) {
    cursor->OnRepairProgress = [this, &progress](TDataCursor&, const std::string& step,
                                                 int percent) { progress(*this, step, percent); };
  }
  return cursor->Repair(options);
}

void TTabulaTable::UpgradeTable() {
  CheckInactive();
  HoldDatabase();
  TDatabaseHold hold([this] { ReleaseDatabase(); });
  TEngineLockGuard guard(EngineSession());
  std::unique_ptr<TDataCursor> cursor = TemporaryCursor(true);
  if (OnUpgradeLog) {
    cursor->OnUpgradeLog = [this](TDataCursor&, const std::string& line) {
      OnUpgradeLog(*this, line);
    };
  }
  if (OnUpgradeProgress) {
    cursor->OnUpgradeProgress = [this](TDataCursor&, const std::string& step, int percent) {
      OnUpgradeProgress(*this, step, percent);
    };
  }
  // Upgrade runs on an exclusive temporary cursor that this method never opens itself.
  cursor->Upgrade();
}

}  // namespace tabula
