/*
 * Connects the dataset base to the engine's TDataCursor, with conversion between dataset and
 * engine field types at the top. On open, a TTabulaDBDataSet holds a database from its session and
 * builds a cursor. The field definitions, fields and record buffer layout are then derived from
 * the cursor's descriptors. Navigation, editing, BLOB access, filters, bookmarks and out-of-band
 * row reads all go through that cursor, most of them under the session's engine lock. The count of
 * database holds (`holds_`) keeps the database open as long as any hold remains, and the cursor's
 * own hold is released when the cursor is destroyed.
 */
#include "components/tabula_dataset.h"

#include <algorithm>
#include <cstring>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/format/data_file_format.h"
#include "engine/sql/filter.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace tabula {

// ---------------------------------------------------------------------------------------------
// Type mapping

TEngineFieldType EngineFieldTypeOf(TFieldType type) {
  // Each dataset type becomes an engine type plus subtype. ftString and ftGuid share the plain
  // string type, and the BLOB-like types differ only by subtype, while ftBlob, ftParadoxOle and
  // ftDBaseOle have none. Any type without a case yields a default-constructed value.
  switch (type) {
    case ftString:
    case ftGuid:
      return {fldString, fldstNone};
    case ftFixedChar:
      return {fldString, fldstFixed};
    case ftWideString:
      return {fldString, fldstWide};
    case ftSmallint:
      return {fldSmallInt, fldstNone};
    case ftInteger:
      return {fldInteger, fldstNone};
    case ftAutoInc:
      return {fldInteger, fldstAutoInc};
    case ftWord:
      return {fldWord, fldstNone};
    case ftBoolean:
      return {fldBoolean, fldstNone};
    case ftFloat:
      return {fldFloat, fldstNone};
    case ftCurrency:
      return {fldFloat, fldstMoney};
    case ftBCD:
      return {fldBCD, fldstNone};
    case ftDate:
      return {fldDate, fldstNone};
    case ftTime:
      return {fldTime, fldstNone};
    case ftDateTime:
      return {fldTimeStamp, fldstNone};
    case ftBytes:
      return {fldBytes, fldstNone};
    case ftVarBytes:
      return {fldVarBytes, fldstNone};
    case ftBlob:
    case ftParadoxOle:
    case ftDBaseOle:
      return {fldBlob, fldstNone};
    case ftMemo:
      return {fldBlob, fldstMemo};
    case ftGraphic:
      return {fldBlob, fldstGraphic};
    case ftFmtMemo:
      return {fldBlob, fldstFmtMemo};
    case ftTypedBinary:
      return {fldBlob, fldstTypedBinary};
    case ftLargeint:
      return {fldLargeInt, fldstNone};
    default:
      return {};
  }
}

TFieldType DataSetFieldTypeOf(std::uint8_t engine_type, std::uint8_t engine_subtype) {
  // Not an exact inverse of EngineFieldTypeOf: ftGuid comes back as ftString, ftParadoxOle and
  // ftDBaseOle as ftBlob, and fldUnsignedInteger as ftInteger. An engine type without a case gives
  // ftUnknown, which FieldDefsFromDescriptors skips.
  switch (engine_type) {
    case fldString:
      if (engine_subtype == fldstFixed) return ftFixedChar;
      if (engine_subtype == fldstWide) return ftWideString;
      return ftString;
    case fldDate:
      return ftDate;
    case fldBlob:
      switch (engine_subtype) {
        case fldstMemo:
          return ftMemo;
        case fldstFmtMemo:
          return ftFmtMemo;
        case fldstGraphic:
          return ftGraphic;
        case fldstTypedBinary:
          return ftTypedBinary;
        default:
          return ftBlob;
      }
    case fldBoolean:
      return ftBoolean;
    case fldSmallInt:
      return ftSmallint;
    case fldInteger:
      return engine_subtype == fldstAutoInc ? ftAutoInc : ftInteger;
    case fldFloat:
      return engine_subtype == fldstMoney ? ftCurrency : ftFloat;
    case fldBCD:
      return ftBCD;
    case fldBytes:
      return ftBytes;
    case fldTime:
      return ftTime;
    case fldTimeStamp:
      return ftDateTime;
    case fldWord:
      return ftWord;
    case fldUnsignedInteger:
      return ftInteger;
    case fldVarBytes:
      return ftVarBytes;
    case fldLargeInt:
    case 19:
      return ftLargeint;
    default:
      return ftUnknown;
  }
}

// ---------------------------------------------------------------------------------------------
// TTabulaDataSet

TTabulaDataSet::TTabulaDataSet(TComponent* owner) : TDataSet(owner) {}

TTabulaDataSet::~TTabulaDataSet() = default;

// ErrorTableName is virtual, so the raised error names whatever table the subclass reports.
void TTabulaDataSet::RaiseCursorError(std::uint16_t code) const {
  RaiseTableError(code, ErrorTableName());
}

// The clone and lookup cursors go before the main cursor. The filter handles belong to the
// destroyed cursor, so they are zeroed; SetFiltered and ReplaceExpressionFilter test them against
// 0 and then skip the stale handles.
void TTabulaDataSet::DestroyCursor() {
  read_cursor_.reset();
  lookup_cursor_.reset();
  cursor_.reset();
  expression_filter_ = 0;
  record_filter_ = 0;
}

// Rebuilds `defs` from scratch. Descriptors whose type maps to ftUnknown get no definition, yet
// every kept definition carries the descriptor's own FieldNo, so fields still address the right
// engine field after a gap.
void FieldDefsFromDescriptors(const std::vector<TFieldDescriptor>& descriptors, TFieldDefs& defs) {
  defs.Clear();
  for (const TFieldDescriptor& descriptor : descriptors) {
    const TFieldType type = DataSetFieldTypeOf(descriptor.FieldType, descriptor.FieldSubType);
    if (type == ftUnknown) continue;
    std::string name = descriptor.FieldName;
    // Duplicate names get a numeric suffix, trying 1, 2, ... until free. With three descriptors
    // named NAME, the second becomes NAME_1; for the third, NAME_1 is taken on the first try, so
    // it becomes NAME_2.
    for (int n = 1; defs.IndexOf(name) >= 0; ++n) {
      name = descriptor.FieldName + "_" + std::to_string(n);
    }
    int size = 0;
    // Only string, bytes and varbytes fields take their size from FieldSize, and a BCD field uses
    // its scale as the size. Every other type gets size 0.
    if (descriptor.FieldType == fldString || descriptor.FieldType == fldBytes ||
        descriptor.FieldType == fldVarBytes) {
      size = descriptor.FieldSize;
    } else if (descriptor.FieldType == fldBCD) {
      size = descriptor.FieldScale;
    }
    TFieldDef& def = defs.Add(name, type, size, descriptor.Required);
    def.SetFieldNo(descriptor.FieldNo);
    // BCD precision is always set to 32, whatever the descriptor holds.
    if (type == ftBCD) def.SetPrecision(32);
  }
  defs.SetUpdated(true);
}

void TTabulaDataSet::InternalInitFieldDefs() {
  FieldDefsFromDescriptors(cursor_->Descriptors(), FieldDefs());
}

// Lays out each record buffer as the engine record image, then the calculated-field area, then the
// record info, then the bookmark. For a 100-byte record with 12 bytes of calculated fields,
// calc_offset_ is 100, info_offset_ is 112, and bookmark_offset_ is 112 + kRecInfoSize.
void TTabulaDataSet::ComputeLayout() {
  record_size_ = static_cast<std::size_t>(cursor_->RecordSize());
  bookmark_size_ = cursor_->GetBookmarkSize();
  calc_offset_ = record_size_;
  info_offset_ = calc_offset_ + CalcFieldsSize();
  bookmark_offset_ = info_offset_ + kRecInfoSize;
  old_record_.assign(record_size_, 0);
  value_places_.clear();
  // value_places_ gets one entry per descriptor in descriptor order; FieldValueInPlace looks an
  // entry up at FieldNo - 1.
  for (const TFieldDescriptor& descriptor : cursor_->Descriptors()) {
    TValuePlace place;
    const std::size_t size = FieldValueSize(descriptor);
    // The auto-increment value is read straight from the record identifier, 4 bytes with no
    // null-flag byte before it.
    if (IsAutoIncField(descriptor.FieldType, descriptor.FieldSubType)) {
      place = {static_cast<std::uint32_t>(kRecordIdentifier), 4, true};
    } else if (descriptor.HasRecordArea() && descriptor.FieldType != fldBlob &&
               descriptor.FieldOffset + 1 + size <= record_size_) {
      place = {descriptor.FieldOffset, static_cast<std::uint32_t>(size), false};
    }
    value_places_.push_back(place);
  }
}

// Every step after CreateCursor is inside the try block. A failure anywhere destroys the cursor,
// which for a TTabulaDBDataSet also releases its database hold, and then rethrows the original
// exception. Any error from the cleanup itself is swallowed so it cannot replace the original.
void TTabulaDataSet::InternalOpen() {
  rows_read_ = 0;
  cursor_ = CreateCursor();
  try {
    {
      TEngineLockGuard guard(EngineSession());
      cursor_->Open();
    }
    // Editing is allowed only when the engine opened the cursor writable.
    can_modify_ = !cursor_->ReadOnly();
    InternalInitFieldDefs();
    CreateFields();
    const std::string base = ErrorTableName();
    for (int i = 0; i < FieldCount(); ++i) {
      TField& field = Fields().Fields(i);
      if (field.Calculated()) continue;
      // Calculated fields were skipped above, so every field here has an engine FieldNo to
      // describe.
      const TFieldDescriptor descriptor =
          cursor_->GetDescriptor(static_cast<std::uint16_t>(field.FieldNo()));
      if (AutoDisplayLabels() && !descriptor.FieldDescription.empty()) {
        field.SetDisplayLabel(descriptor.FieldDescription);
      }
      field.SetOrigin(descriptor.QualifiedName());
      // The auto-increment field is the record identifier: the engine assigns it.
      if (field.DataType() == ftAutoInc) field.SetReadOnly(true);
    }
    ComputeLayout();
    {
      TEngineLockGuard guard(EngineSession());
      BuildFilters();
    }
    // The subclass hook runs outside the engine lock, after layout and filters exist but before
    // the cursor is put at its beginning.
    AfterCursorOpen();
    TEngineLockGuard guard(EngineSession());
    cursor_->SetToBegin();
  } catch (...) {
    try {
      TEngineLockGuard guard(EngineSession());
      DestroyCursor();
    } catch (...) {
    }
    throw;
  }
}

void TTabulaDataSet::InternalClose() {
  // Closing a dataset whose cursor was never made, or is already gone, does nothing.
  if (!cursor_) return;
  TEngineLockGuard guard(EngineSession());
  DestroyCursor();
}

void TTabulaDataSet::InternalFirst() {
  TEngineLockGuard guard(EngineSession());
  cursor_->SetToBegin();
}

void TTabulaDataSet::InternalLast() {
  TEngineLockGuard guard(EngineSession());
  cursor_->SetToEnd();
}

// Engine exceptions and nonzero codes are raised only when `do_check` is set; otherwise they
// become grError. TABULA_BOF and TABULA_EOF are never raised. If AcceptCurrentRecord refuses a
// record, gmNext and gmPrior step on to the next candidate, while gmCurrent reports grError.
TGetResult TTabulaDataSet::GetRecord(std::uint8_t* buffer, TGetMode mode, bool do_check) {
  TEngineLockGuard guard(EngineSession());
  for (;;) {
    std::uint16_t code = 0;
    try {
      switch (mode) {
        case gmCurrent:
          code = cursor_->FetchCurrent(buffer, false);
          break;
        case gmNext:
          code = cursor_->GetNextRecord(buffer);
          break;
        case gmPrior:
          code = cursor_->GetPriorRecord(buffer);
          break;
      }
    } catch (const ETabulaEngineError&) {
      if (do_check) throw;
      return grError;
    }
    if (code == TABULA_BOF) return grBOF;
    if (code == TABULA_EOF) return grEOF;
    if (code != 0) {
      if (do_check) RaiseCursorError(code);
      return grError;
    }
    if (AcceptCurrentRecord(buffer)) return grOK;
    if (mode == gmCurrent) return grError;
  }
}

// Stores the cursor's record number and bookmark in the buffer's info and bookmark areas and marks
// the record current with no pending header. ReadRows uses the returned number.
int TTabulaDataSet::FillRecordInfo(const TDataCursor& cursor, std::uint8_t* buffer) const {
  const std::int32_t recno = cursor.GetRecNo();
  EncodeFixed32(buffer + info_offset_ + kRecInfoRecordNo, static_cast<std::uint32_t>(recno));
  buffer[info_offset_ + kRecInfoBookmarkFlag] = bfCurrent;
  buffer[info_offset_ + kRecInfoHeaderPending] = 0;
  cursor.GetBookmark(buffer + bookmark_offset_);
  return recno;
}

// Filters run inside the cursor (see BuildFilters), so a record that arrives here has already
// passed them. Only the calculated fields remain to be computed.
bool TTabulaDataSet::AcceptCurrentRecord(std::uint8_t* buffer) {
  FillRecordInfo(*cursor_, buffer);
  GetCalcFields(buffer);
  // The cursor's filters showed it: it passes them.
  return true;
}

// The whole buffer, including the calculated, info and bookmark areas, starts zeroed. The current
// record is copied only with copy_on_append_ set, a non-empty dataset and a successful
// CopyCurrentRecord; otherwise the engine fills its initial values.
void TTabulaDataSet::InternalInitRecord(std::uint8_t* buffer) {
  std::memset(buffer, 0, RecordBufferSize());
  TEngineLockGuard guard(EngineSession());
  if (copy_on_append_ && !IsEmpty() && cursor_->CopyCurrentRecord(buffer) == 0) {
    // A copy of the current record.
  } else {
    // Cleared again so InitRecord starts from zeros, whatever a failed copy left in the record
    // part.
    std::memset(buffer, 0, record_size_);
    cursor_->InitRecord(buffer);
  }
  // Record number -1 and bfInserted mark a record that has not been posted yet.
  EncodeFixed32(buffer + info_offset_ + kRecInfoRecordNo, static_cast<std::uint32_t>(-1));
  buffer[info_offset_ + kRecInfoBookmarkFlag] = bfInserted;
  buffer[info_offset_ + kRecInfoHeaderPending] = 0;
}

void TTabulaDataSet::InternalInsert() {
  TEngineLockGuard guard(EngineSession());
  // A record lock still held from an edit is released before the new record starts.
  if (cursor_->LockedRecord() != 0) cursor_->UnlockCursorRecord(cursor_->LockedRecord());
}

// The current record is read again into the active buffer, so the edit starts from what is stored
// now. Its image is kept in old_record_ before any field changes.
void TTabulaDataSet::InternalEdit() {
  std::uint8_t* buffer = ActiveBuffer();
  TEngineLockGuard guard(EngineSession());
  const std::uint16_t code = cursor_->FetchCurrent(buffer, true);
  if (code != 0) RaiseCursorError(code);
  old_record_.assign(buffer, buffer + record_size_);
}

void TTabulaDataSet::InternalPost() {
  std::uint8_t* buffer = ActiveBuffer();
  // In a window of one record, with nothing that could keep the posted record from being the
  // one shown (a filter, a range), the buffer keeps the record and the cursor goes to it only
  // when its position is next needed: a run of appends or of key searches and edits never
  // searches the index for the record just posted.
  const bool in_place = BufferCount() == 1 &&
                        !(Filtered() && (OnFilterRecord || !Filter().empty())) &&
                        !cursor_->RangeActive() && !cursor_->RecordNumberOrder();
  // The lock is taken only after `in_place` is decided; the third argument of PostEdit and the
  // second of PostInsert receive `!in_place`.
  TEngineLockGuard guard(EngineSession());
  const bool edit = State() == dsEdit;
  if (edit) {
    cursor_->PostEdit(buffer, true, !in_place);
  } else {
    cursor_->PostInsert(buffer, !in_place);
  }
  // When not in place, the buffer is left alone and the cursor's position stands as the post left
  // it.
  if (!in_place) return;
  if (edit) {
    // The cursor's image is the record as stored, header and all.
    std::memcpy(buffer, cursor_->RecordImage().data(), record_size_);
  } else {
    // The buffer holds the stored values and identifier; status and record number come when
    // the cursor reaches the record.
    buffer[info_offset_ + kRecInfoHeaderPending] = 1;
  }
  buffer[info_offset_ + kRecInfoBookmarkFlag] = bfCurrent;
  // The cursor is not on the posted record, so its bookmark is computed from the buffer's own
  // image.
  if (const std::uint16_t code = cursor_->BookmarkOfImage(buffer, buffer + bookmark_offset_)) {
    RaiseCursorError(code);
  }
  // Lets the dataset base know the posted record stayed in its buffer.
  PostedInPlace();
}

void TTabulaDataSet::InternalCancel() {
  TEngineLockGuard guard(EngineSession());
  // Only an edit has cursor state to cancel; an insert has none.
  if (State() == dsEdit) cursor_->CancelEdit();
  // BLOB values written during the edit or insert are dropped with their buffers.
  cursor_->FreeAllBlobs();
}

void TTabulaDataSet::InternalDelete() {
  std::uint8_t* buffer = ActiveBuffer();
  TEngineLockGuard guard(EngineSession());
  // The second argument `true` is passed with the active buffer's record.
  cursor_->DeleteCurrent(buffer, true);
}

// The clone and lookup cursors are refreshed with the main one so reads through them see the same
// data.
void TTabulaDataSet::InternalRefresh() {
  TEngineLockGuard guard(EngineSession());
  cursor_->Refresh();
  if (lookup_cursor_) lookup_cursor_->Refresh();
  if (read_cursor_) read_cursor_->Refresh();
}

// Completes a record inserted in place by InternalPost. Once the cursor reaches the record, the
// bytes up to kRecordIdentifier come from the stored image and the pending mark is cleared. If the
// bookmark is not reached, the buffer stays pending.
void TTabulaDataSet::InternalSetToRecord(std::uint8_t* buffer) {
  TEngineLockGuard guard(EngineSession());
  const bool reached = cursor_->SetToBookmark(buffer + bookmark_offset_, false, false);
  if (reached && buffer[info_offset_ + kRecInfoHeaderPending] != 0) {
    std::memcpy(buffer, cursor_->RecordImage().data(), kRecordIdentifier);
    buffer[info_offset_ + kRecInfoHeaderPending] = 0;
  }
}

void TTabulaDataSet::InternalGotoBookmark(const std::uint8_t* bookmark) {
  TEngineLockGuard guard(EngineSession());
  cursor_->SetToBookmark(bookmark, false, false);
}

TBookmarkFlag TTabulaDataSet::GetBookmarkFlag(const std::uint8_t* buffer) const {
  return static_cast<TBookmarkFlag>(buffer[info_offset_ + kRecInfoBookmarkFlag]);
}

void TTabulaDataSet::SetBookmarkFlag(std::uint8_t* buffer, TBookmarkFlag flag) {
  buffer[info_offset_ + kRecInfoBookmarkFlag] = flag;
}

// Bookmarks are always bookmark_size_ bytes, the size the cursor reported when the layout was
// computed.
void TTabulaDataSet::GetBookmarkData(const std::uint8_t* buffer, std::uint8_t* data) const {
  std::memcpy(data, buffer + bookmark_offset_, bookmark_size_);
}

void TTabulaDataSet::SetBookmarkData(std::uint8_t* buffer, const std::uint8_t* data) {
  std::memcpy(buffer + bookmark_offset_, data, bookmark_size_);
}

// Zeroing the whole area also clears each calculated field's flag byte, so all calculated values
// read as null until computed again.
void TTabulaDataSet::ClearCalcFields(std::uint8_t* buffer) {
  std::memset(buffer + calc_offset_, 0, CalcFieldsSize());
}

// ---- Field values ----------------------------------------------------------------------------

bool TTabulaDataSet::GetFieldData(const TField& field, std::uint8_t* buffer) const {
  // In the calculated area each field has a flag byte followed by its value at field.Offset(); a
  // zero flag means null, and no value is copied. Engine fields are read by the cursor, and true
  // means GetField returned 0.
  const std::uint8_t* record = ActiveBuffer();
  if (record == nullptr || !cursor_) return false;
  if (field.Calculated()) {
    const std::uint8_t* area = record + calc_offset_ + field.Offset();
    if (area[0] == 0) return false;
    std::memcpy(buffer, area + 1, field.DataSize());
    return true;
  }
  if (field.FieldNo() <= 0) return false;
  return !cursor_->GetField(static_cast<std::uint16_t>(field.FieldNo()), record, buffer);
}

// Returns a pointer into the record buffer without copying. With `*in_place` true, a null return
// means the value is null; with it false, the caller must read through the cursor. A place is used
// only when its size matches the field's DataSize exactly.
const std::uint8_t* TTabulaDataSet::FieldValueInPlace(const TField& field, bool* in_place) const {
  const std::uint8_t* record = ActiveBuffer();
  *in_place = true;
  if (record == nullptr || !cursor_) return nullptr;
  if (field.Calculated()) {
    const std::uint8_t* area = record + calc_offset_ + field.Offset();
    return area[0] != 0 ? area + 1 : nullptr;
  }
  const auto at = static_cast<std::size_t>(field.FieldNo()) - 1;
  // The FieldNo() <= 0 test comes first in the ||, so an `at` that wrapped around for FieldNo 0 is
  // never used as an index.
  if (field.FieldNo() <= 0 || at >= value_places_.size() || value_places_[at].size == 0 ||
      value_places_[at].size != field.DataSize()) {
    // The cursor reads it (and raises what it finds wrong).
    *in_place = false;
    return nullptr;
  }
  const TValuePlace& place = value_places_[at];
  if (place.identifier) return record + place.offset;
  // Ordinary fields keep a flag byte before the value. For a place at offset 10, record[10] says
  // whether the value is present, and the value starts at record + 11.
  return record[place.offset] != 0 ? record + place.offset + 1 : nullptr;
}

// Writes are allowed only in the edit, insert, key-setting, calculated-fields and filter states.
// In the key-setting state only calculated fields or fields passing IsKeyField may be set.
// Read-only fields are still writable while setting keys or ranges and while computing calculated
// fields.
void TTabulaDataSet::SetFieldData(TField& field, const std::uint8_t* value, std::size_t size) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields &&
      state != dsFilter) {
    DatabaseError(kNotEditing);
  }
  if (state == dsSetKey && !field.Calculated() && !IsKeyField(field)) {
    DatabaseError(kNotIndexField, field.FieldName());
  }
  if (field.ReadOnly() && state != dsSetKey && !SettingRange() && state != dsCalcFields) {
    DatabaseError(kFieldReadOnly, field.FieldName());
  }
  std::uint8_t* record = ActiveBuffer();
  if (record == nullptr) DatabaseError(kNotEditing);
  // A calculated value is cleared first, so a shorter value leaves zeros behind it; at most
  // DataSize bytes are copied, and a null value leaves the flag at 0.
  if (field.Calculated()) {
    std::uint8_t* area = record + calc_offset_ + field.Offset();
    std::memset(area, 0, 1 + field.DataSize());
    if (value != nullptr) {
      area[0] = 1;
      std::memcpy(area + 1, value, std::min(size, field.DataSize()));
    }
  } else if (state == dsSetKey || state == dsFilter) {
    // Key buffers are written whatever the cursor's read-only setting.
    const std::vector<TFieldDescriptor>& descriptors = cursor_->Descriptors();
    // FieldNo must name one of the cursor's descriptors, 1 through their count; otherwise
    // TABULA_OUTOFRANGE is raised with the field's name.
    const auto at = static_cast<std::size_t>(field.FieldNo());
    if (at < 1 || at > descriptors.size()) {
      RaiseTableError(TABULA_OUTOFRANGE, ErrorTableName(), field.FieldName());
    }
    const TFieldDescriptor& descriptor = descriptors[at - 1];
    // StoreFieldValue writes into the buffer by the descriptor alone, not through the cursor; a
    // null value is passed as size 0.
    const std::uint16_t code =
        StoreFieldValue(descriptor, record, record_size_, value, value == nullptr ? 0 : size);
    if (code != 0) RaiseTableError(code, ErrorTableName(), field.FieldName());
  } else {
    cursor_->SetField(static_cast<std::uint16_t>(field.FieldNo()), record, value,
                      value == nullptr ? 0 : size);
  }
  // Reached only after the value was stored; every failure above raises before it.
  FieldChanged(field);
}

// Nothing is returned for a missing buffer or cursor or a field without an engine number. If the
// record was changed by another user, a browsing dataset refreshes once and reads again from the
// new active buffer. In any other state, that code is raised.
std::string TTabulaDataSet::GetBlobData(const TField& field) const {
  std::uint8_t* record = ActiveBuffer();
  if (record == nullptr || !cursor_ || field.FieldNo() <= 0) return std::string();
  const auto field_no = static_cast<std::uint16_t>(field.FieldNo());
  // Refresh is not const, so the const method calls it through a non-const pointer.
  auto* self = const_cast<TTabulaDataSet*>(this);
  std::uint32_t size = 0;
  std::uint16_t code = 0;
  {
    TEngineLockGuard guard(EngineSession());
    code = cursor_->OpenBlob(field_no, record, TDataCursor::bmRead, false, &size);
  }
  if (code == TABULA_KEYORRECDELETED && State() == dsBrowse) {
    // Another user changed the record since it was read: read it again, then the value.
    self->Refresh();
    record = ActiveBuffer();
    if (record == nullptr) return std::string();
    TEngineLockGuard guard(EngineSession());
    code = cursor_->OpenBlob(field_no, record, TDataCursor::bmRead, false, &size);
  }
  if (code != 0) RaiseTableError(code, ErrorTableName(), field.FieldName());
  // The buffer is larger than the BLOB (for 100 bytes, 100 + 25 + 1 = 126), yet GetBlob is asked
  // for `size` bytes and the result holds only the `read` bytes.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size) + size / 4 + 1);
  std::uint32_t read = 0;
  {
    TEngineLockGuard guard(EngineSession());
    code = cursor_->GetBlob(field_no, record, 0, size, data.data(), &read);
    // The BLOB is freed under the same lock whatever GetBlob returned; TABULA_ENDOFBLOB is not
    // treated as an error.
    cursor_->FreeBlob(field_no, record);
  }
  if (code != 0 && code != TABULA_ENDOFBLOB) {
    RaiseTableError(code, ErrorTableName(), field.FieldName());
  }
  return std::string(reinterpret_cast<const char*>(data.data()), read);
}

// Only in edit or insert, and never for a read-only field. The value replaces the BLOB entirely:
// it is opened for writing, truncated to 0, then written from offset 0. An empty value leaves it
// truncated. The first failing step skips the rest and raises with the field's name.
void TTabulaDataSet::SetBlobData(TField& field, const std::string& value) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert) DatabaseError(kNotEditing);
  if (field.ReadOnly()) DatabaseError(kFieldReadOnly, field.FieldName());
  std::uint8_t* record = ActiveBuffer();
  const auto field_no = static_cast<std::uint16_t>(field.FieldNo());
  {
    TEngineLockGuard guard(EngineSession());
    // The value stays open in the record buffer until the record is posted (or the edit ends).
    std::uint32_t size = 0;
    std::uint16_t code = cursor_->OpenBlob(field_no, record, TDataCursor::bmReadWrite, true, &size);
    if (code == 0) code = cursor_->TruncateBlob(field_no, record, 0);
    if (code == 0 && !value.empty()) {
      code = cursor_->PutBlob(field_no, record, 0, static_cast<std::uint32_t>(value.size()),
                              reinterpret_cast<const std::uint8_t*>(value.data()));
    }
    if (code != 0) RaiseTableError(code, ErrorTableName(), field.FieldName());
  }
  FieldChanged(field);
}

// ---- Filters ---------------------------------------------------------------------------------

namespace {

// Only the case-insensitive and no-partial-compare bits carry over; any other bit of `options` is
// ignored.
TFilterOptions EngineFilterOptions(std::uint8_t options) {
  TFilterOptions engine;
  engine.CaseInsensitive = (options & foCaseInsensitive) != 0;
  engine.NoPartialCompare = (options & foNoPartialCompare) != 0;
  return engine;
}

}  // namespace

// The expression filter exists only for non-empty Filter text and is active only when Filtered.
// The callback filter is always registered but active only when Filtered and OnFilterRecord is
// set. SetFiltered can then switch either on or off without rebuilding.
void TTabulaDataSet::BuildFilters() {
  expression_filter_ = 0;
  record_filter_ = 0;
  if (!Filter().empty()) {
    expression_filter_ =
        AddExpressionFilter(*cursor_, Filter(), EngineFilterOptions(FilterOptions()), Filtered());
  }
  record_filter_ = AddCallbackFilter(
      *cursor_,
      [this](const TDataCursor&, const std::uint8_t* image) { return AcceptFilteredImage(image); },
      Filtered() && static_cast<bool>(OnFilterRecord));
}

// The engine passes a bare record image. It is copied into a zeroed full-size buffer (calculated,
// info and bookmark areas zero), reused between calls, so FilterRecord sees a dataset record
// buffer.
bool TTabulaDataSet::AcceptFilteredImage(const std::uint8_t* image) {
  if (!OnFilterRecord) return true;
  filter_image_buffer_.assign(RecordBufferSize(), 0);
  std::memcpy(filter_image_buffer_.data(), image, record_size_);
  return FilterRecord(filter_image_buffer_.data());
}

void TTabulaDataSet::ReplaceExpressionFilter(const std::string& text, std::uint8_t options,
                                             bool filtered) {
  // Requires browse mode and brings the cursor to the current record before its filters change.
  CheckBrowseMode();
  UpdateCursorPos();
  {
    TEngineLockGuard guard(EngineSession());
    // The new filter first: when it does not build, the old one stays.
    const TFilterHandle added =
        text.empty() ? 0
                     : AddExpressionFilter(*cursor_, text, EngineFilterOptions(options), filtered);
    if (expression_filter_ != 0) cursor_->DropFilter(expression_filter_);
    expression_filter_ = added;
  }
  // The read cursor is dropped so the next ReadRows clones again from the cursor as it now is.
  DropReadCursor();
  Resync(0);
}

void TTabulaDataSet::SetFilter(const std::string& value) {
  // The engine filter is replaced before the property changes, so a text that fails to build
  // raises and leaves Filter as it was.
  if (Active() && value != Filter()) ReplaceExpressionFilter(value, FilterOptions(), Filtered());
  TDataSet::SetFilter(value);
}

void TTabulaDataSet::SetFilterOptions(std::uint8_t value) {
  // Options take effect only through an expression, so without filter text they are just stored.
  if (Active() && value != FilterOptions() && !Filter().empty()) {
    ReplaceExpressionFilter(Filter(), value, Filtered());
  }
  TDataSet::SetFilterOptions(value);
}

// An inactive dataset only stores the value. An active one stores it first, then switches each
// registered engine filter; on failure the property is set to the opposite value and the error
// rethrown.
void TTabulaDataSet::SetFiltered(bool value) {
  if (!Active()) {
    TDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  UpdateCursorPos();
  TDataSet::SetFiltered(value);
  try {
    TEngineLockGuard guard(EngineSession());
    if (expression_filter_ != 0) {
      if (value) {
        cursor_->ActivateFilter(expression_filter_);
      } else {
        cursor_->DeactivateFilter(expression_filter_);
      }
    }
    if (record_filter_ != 0) {
      // The callback filter is switched on only when a handler exists, even if Filtered becomes
      // true.
      if (value && OnFilterRecord) {
        cursor_->ActivateFilter(record_filter_);
      } else {
        cursor_->DeactivateFilter(record_filter_);
      }
    }
  } catch (...) {
    TDataSet::SetFiltered(!value);
    throw;
  }
  DropReadCursor();
  Resync(0);
}

// ---- Positions -------------------------------------------------------------------------------

bool TTabulaDataSet::CheckForChanges() {
  // Only a browsing dataset checks. If the cursor reports a change, the dataset refreshes and
  // returns true.
  if (State() != dsBrowse) return false;
  UpdateCursorPos();
  bool changed = false;
  {
    TEngineLockGuard guard(EngineSession());
    changed = cursor_->LockAndCheckForChanges();
  }
  if (changed) Refresh();
  return changed;
}

int TTabulaDataSet::RecordCount() {
  CheckActive();
  TEngineLockGuard guard(EngineSession());
  return cursor_->GetRecordCount();
}

int TTabulaDataSet::RecNo() {
  CheckActive();
  // -1 while inserting or when there is no record; otherwise the cursor is synced first and its
  // record number returned.
  if (State() == dsInsert || IsEmpty()) return -1;
  UpdateCursorPos();
  TEngineLockGuard guard(EngineSession());
  return cursor_->GetRecNo();
}

void TTabulaDataSet::SetRecNo(int value) {
  CheckBrowseMode();
  {
    TEngineLockGuard guard(EngineSession());
    cursor_->SetToRecNo(value);
  }
  // The record reached by number is centred in the dataset's buffer window.
  Resync(rmCenter);
}

bool TTabulaDataSet::BookmarkValid(const TBookmark& bookmark) {
  // A bookmark of the wrong size is invalid without asking the engine. Otherwise validity is
  // whether the cursor can move to it, which moves the cursor, so its position is first marked
  // changed.
  if (!cursor_ || bookmark.size() != bookmark_size_) return false;
  CursorPosChanged();
  TEngineLockGuard guard(EngineSession());
  return cursor_->SetToBookmark(bookmark.data(), false, false);
}

int TTabulaDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks or no cursor fall back to the base comparison.
  if (a.empty() || b.empty() || !cursor_) return TDataSet::CompareBookmarks(a, b);
  TEngineLockGuard guard(EngineSession());
  return cursor_->CompareBookmarks(a.data(), b.data());
}

// ---- Rows at other positions ------------------------------------------------------------

void TTabulaDataSet::DropReadCursor() {
  if (!read_cursor_) return;
  TEngineLockGuard guard(EngineSession());
  read_cursor_.reset();
}

// Calls `row` for each record with record number first_recno through first_recno + count - 1, read
// by a clone cursor so the dataset's own position stays untouched. Numbers below 1 are cut off:
// first_recno -2 with count 5 becomes first_recno 1, count 2. The return value is the number of
// rows delivered.
int TTabulaDataSet::ReadRows(int first_recno, int count, const TReadRowEvent& row) {
  CheckActive();
  if (first_recno < 1) {
    count -= 1 - first_recno;
    first_recno = 1;
  }
  if (count <= 0) return 0;
  // Computed in 64 bits so a large first_recno plus count does not overflow int.
  const std::int64_t last = static_cast<std::int64_t>(first_recno) + count - 1;
  read_row_buffer_.assign(RecordBufferSize(), 0);
  std::uint8_t* buffer = read_row_buffer_.data();
  TBookmark bookmark(bookmark_size_);
  // Each step of the cursor under the engine lock; `row` runs outside it.
  const auto step = [&](bool first) {
    TEngineLockGuard guard(EngineSession());
    std::uint16_t code = 0;
    if (first) {
      // The clone is made once and reused by later calls until DropReadCursor or DestroyCursor
      // removes it.
      if (!read_cursor_) read_cursor_ = cursor_->CloneCursor();
      // Below the first record the cursor stands before it (Bof): the first record is next.
      read_cursor_->SetToRecNo(first_recno);
      code = read_cursor_->FetchCurrent(buffer, false);
      if (code == TABULA_BOF) code = read_cursor_->GetNextRecord(buffer);
    } else {
      code = read_cursor_->GetNextRecord(buffer);
    }
    // End, beginning and no-current-record codes all return 0, which ends the loop in the caller.
    if (code == TABULA_EOF || code == TABULA_BOF || code == TABULA_NOCURRREC) return 0;
    if (code != 0) RaiseCursorError(code);
    return FillRecordInfo(*read_cursor_, buffer);
  };
  int delivered = 0;
  for (int recno = step(true); recno > 0 && recno <= last; recno = step(false)) {
    // A record numbered below the first wanted is skipped, not delivered.
    if (recno < first_recno) continue;
    std::memcpy(bookmark.data(), buffer + bookmark_offset_, bookmark_size_);
    GetCalcFields(buffer);
    ++delivered;
    ++rows_read_;
    {
      // For the call, the dataset reads its fields from this buffer in the dsReadRow state; the
      // temporary state ends when the block closes, even if `row` throws.
      TTempState reading(*this, dsReadRow, buffer);
      row(recno, bookmark);
    }
    // The last position wanted: no record past it is read.
    if (recno == last) break;
  }
  return delivered;
}

// ---------------------------------------------------------------------------------------------
// TTabulaDBDataSet

TTabulaDBDataSet::TTabulaDBDataSet(TComponent* owner) : TTabulaDataSet(owner) {
  // An owner with an automatic session gives the dataset that session's name.
  if (TTabulaSession* automatic = TTabulaSession::AutoSessionOf(owner)) {
    session_name_ = automatic->SessionName();
  }
}

// Closing errors are swallowed in the destructor, and every hold still counted is released.
TTabulaDBDataSet::~TTabulaDBDataSet() {
  MarkDestroying();
  try {
    Close();
  } catch (...) {
  }
  while (holds_ > 0) ReleaseDatabase();
}

// While loading, the name is stored as given. Afterwards it requires an inactive dataset, is
// passed through CutText, does nothing when unchanged, and otherwise reports changed definitions.
void TTabulaDBDataSet::SetDatabaseName(const std::string& value) {
  if (Loading()) {
    database_name_ = value;
    return;
  }
  CheckInactive();
  const std::string name = CutText(value);
  if (name == database_name_) return;
  database_name_ = name;
  DefinitionsChanged();
}

// Same rules as SetDatabaseName, but the name is stored without CutText.
void TTabulaDBDataSet::SetSessionName(const std::string& value) {
  if (Loading()) {
    session_name_ = value;
    return;
  }
  CheckInactive();
  if (value == session_name_) return;
  session_name_ = value;
  DefinitionsChanged();
}

// A database named "Memory", compared with SameText, is the in-memory one.
bool TTabulaDBDataSet::InMemory() const { return SameText(database_name_, "Memory"); }

TTabulaSession& TTabulaDBDataSet::DBSession() const {
  return Sessions().SessionByName(session_name_);
}

// While a database is held, the session captured by HoldDatabase is used; otherwise the session is
// looked up by session_name_.
TTabulaSession& TTabulaDBDataSet::EngineSession() const {
  return session_ != nullptr ? *session_ : DBSession();
}

// Holds are counted. Only the first one binds the owner's database components of the same name to
// the session, opens the database and registers the dataset; later holds just count. After two
// holds, two releases are needed before the database is closed.
TTabulaDatabase& TTabulaDBDataSet::HoldDatabase() {
  if (holds_ == 0) {
    TTabulaSession& session = DBSession();
    // A database component of the owner with this name joins the session first.
    if (Owner() != nullptr) {
      for (TComponent* component : Owner()->Components()) {
        auto* database = dynamic_cast<TTabulaDatabase*>(component);
        if (database != nullptr && SameText(database->DatabaseName(), database_name_)) {
          database->BindSession();
        }
      }
    }
    TTabulaDatabase& database = session.OpenDatabase(database_name_, Owner());
    database_ = &database;
    session_ = &session;
    database.RegisterDataSet(*this);
  }
  ++holds_;
  return *database_;
}

// Releasing more than was held does nothing. The last release clears the pointers, then
// unregisters the dataset and asks the session to close the database.
void TTabulaDBDataSet::ReleaseDatabase() {
  if (holds_ == 0) return;
  if (--holds_ > 0) return;
  TTabulaDatabase* database = database_;
  TTabulaSession* session = session_;
  database_ = nullptr;
  session_ = nullptr;
  if (database != nullptr) {
    database->UnregisterDataSet(*this);
    session->CloseDatabase(*database);
  }
}

TDataDirectory& TTabulaDBDataSet::Directory() const {
  // Raises kDatabaseClosed unless a held database has a data directory.
  if (database_ == nullptr || database_->DataDirectory() == nullptr) {
    DatabaseError(kDatabaseClosed);
  }
  return *database_->DataDirectory();
}

void TTabulaDBDataSet::CheckLocalSession() const {
  TDataSession* engine = EngineSession().DataSession();
  // A session connected to a remote engine is refused with TABULA_REMOTEINVREQUEST.
  if (engine != nullptr && engine->Remote()) {
    RaiseEngineError(TABULA_REMOTEINVREQUEST, engine->RemoteName(), std::string(), database_name_,
                     ErrorTableName(), std::string(), std::string(),
                     "table datasets are not available over the database server in this build");
  }
}

// Takes its own database hold and marks it in cursor_hold_, so DestroyCursor releases exactly that
// hold. Any failure before the cursor is returned undoes the hold.
std::unique_ptr<TDataCursor> TTabulaDBDataSet::CreateCursor() {
  HoldDatabase();
  cursor_hold_ = true;
  try {
    CheckLocalSession();
    TEngineLockGuard guard(EngineSession());
    auto cursor = std::make_unique<TDataCursor>(Directory());
    ConfigureCursor(*cursor);
    return cursor;
  } catch (...) {
    cursor_hold_ = false;
    ReleaseDatabase();
    throw;
  }
}

void TTabulaDBDataSet::DestroyCursor() {
  TTabulaDataSet::DestroyCursor();
  // Only a hold taken by CreateCursor is released here; holds taken elsewhere stay.
  if (cursor_hold_) {
    cursor_hold_ = false;
    ReleaseDatabase();
  }
}

void TTabulaDBDataSet::DatabaseClosing(TTabulaDatabase& database) {
  // Notice of another database is ignored; for this one the dataset closes and drops every hold it
  // still counts.
  if (&database != database_) return;
  Close();
  while (holds_ > 0) ReleaseDatabase();
}

}  // namespace tabula
