/*
 * Implements the dataset base: a window of record buffers that a derived class fills through
 * GetRecord and its Internal* cursor methods, with navigation, editing, bookmarks, locating and
 * notification of attached data sources. The window holds buffer_count_ buffers plus one spare at
 * index buffer_count_; each new record is read into the spare, then rotated into place by
 * MoveBuffer. First, Last and MoveBy fill and slide the window, while Post, Cancel, Delete and
 * Refresh run through RunOperation and then rebuild it with Resync. TTempState redirects
 * ActiveBuffer to a caller's buffer while calculated fields or filters run. DataEvent reaches the
 * sources, or is held back while controls are disabled.
 */
#include "components/dataset.h"

#include <algorithm>
#include <cassert>
#include <cctype>

#include "components/data_link.h"
#include "engine/base/text.h"

namespace tabula {

namespace {

// Whether a field value matches a searched value under the locate options.
bool ValueMatches(const std::string& have, const std::string& want, std::uint8_t options) {
  std::string a = have;
  std::string b = want;
  if (options & loCaseInsensitive) {
    a = UpperAscii(a);
    b = UpperAscii(b);
  }
  // A partial key only needs `have` to start with `want`: "SMITH" matches "SMI", but "SM" does not
  // match "SMI". An empty `want` matches every value.
  if (options & loPartialKey) return a.compare(0, b.size(), b) == 0;
  return a == b;
}

}  // namespace

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() { DestroyDataSet(); }

void TDataSet::DestroyDataSet() {
  // Marking first makes SetActive(false) skip BeforeClose and AfterClose, and makes
  // RemoveDataSource skip resizing the window.
  MarkDestroying();
  if (Active()) {
    try {
      SetActive(false);
    } catch (...) {
      // A destructor cannot report.
    }
  }
  // Walks a copy, so the loop is not disturbed if detaching a source changes data_sources_.
  const std::vector<TDataSource*> sources = data_sources_;
  for (TDataSource* source : sources) source->SetDataSet(nullptr);
}

void TDataSet::DoBeforeScroll() { Fire(BeforeScroll); }
void TDataSet::DoAfterScroll() { Fire(AfterScroll); }

// ---------------------------------------------------------------------------------------------
// Checks and states

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError(kDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(kDataSetOpen);
}

void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError(kDataSetReadOnly);
}

// With record_count_ 0 and active_record_ 0 this is true; a nonzero count holds active_record_
// below it, so the window is then never empty.
bool TDataSet::IsEmpty() const { return active_record_ >= record_count_; }

// Only a real change resets modified_ and tells the sources. SetTempState below switches without
// events and leaves modified_ as it is.
void TDataSet::SetState(TDataSetState value) {
  if (state_ == value) return;
  state_ = value;
  modified_ = false;
  DataEvent(deUpdateState);
}

TDataSetState TDataSet::SetTempState(TDataSetState value) {
  const TDataSetState old = state_;
  state_ = value;
  return old;
}

void TDataSet::RestoreState(TDataSetState value) { state_ = value; }

// The calculated-field, filter and read-row states make ActiveBuffer return the buffer given here.
// The previous pointer is saved, and the destructor restores it and the old state, so nested
// scopes unwind in reverse order. In other states `buffer` is ignored.
TDataSet::TTempState::TTempState(TDataSet& dataset, TDataSetState state, std::uint8_t* buffer)
    : dataset_(dataset), old_state_(dataset.SetTempState(state)) {
  if (state == dsCalcFields) slot_ = &dataset.calc_buffer_;
  if (state == dsFilter) slot_ = &dataset.filter_buffer_;
  if (state == dsReadRow) slot_ = &dataset.read_row_buffer_;
  if (slot_ != nullptr) {
    old_buffer_ = *slot_;
    *slot_ = buffer;
  }
}

TDataSet::TTempState::~TTempState() {
  if (slot_ != nullptr) *slot_ = old_buffer_;
  dataset_.RestoreState(old_state_);
}

void TDataSet::SetFilter(const std::string& value) { filter_text_ = value; }
void TDataSet::SetFiltered(bool value) { filtered_ = value; }
void TDataSet::SetFilterOptions(std::uint8_t value) { filter_options_ = value; }

void TDataSet::AssertInvariants() const {
#ifndef NDEBUG
  if (state_ == dsInactive) {
    assert(record_count_ == 0);
    return;
  }
  // The extra buffer is the spare at index buffer_count_, where the next or prior record is read
  // before it joins the window.
  assert(record_count_ >= 0 && record_count_ <= buffer_count_);
  assert(static_cast<int>(buffers_.size()) == buffer_count_ + 1);
  if (record_count_ == 0) {
    assert(active_record_ == 0);
  } else {
    assert(active_record_ >= 0 && active_record_ < record_count_);
  }
  // -1 means the source cursor is not known to stand on any buffer of the window.
  assert(current_record_ >= -1 && current_record_ < std::max(record_count_, 1));
#endif
}

// ---------------------------------------------------------------------------------------------
// Open and close

void TDataSet::SetActive(bool value) {
  // While loading, only the wish is stored; Loaded() opens the dataset once every component
  // exists.
  if (Loading()) {
    stored_active_ = value;
    return;
  }
  if (value == Active()) return;
  if (value) {
    Fire(BeforeOpen);
    try {
      OpenCursor();
    } catch (...) {
      // A failed open tears down whatever InternalOpen set up. An error from that cleanup is
      // swallowed, so the open error is the one that propagates.
      try {
        CloseCursor();
      } catch (...) {
      }
      throw;
    }
    SetState(dsBrowse);
    AssertInvariants();
    Fire(AfterOpen);
    if (!IsEmpty()) DoAfterScroll();
  } else {
    if (!Destroying()) Fire(BeforeClose);
    // The state goes inactive before the cursor closes, so sources are told of the close before
    // the buffers are freed.
    SetState(dsInactive);
    CloseCursor();
    if (!Destroying()) Fire(AfterClose);
  }
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (!stored_active_) return;
  try {
    SetActive(true);
  } catch (...) {
    // At design time a stored-as-open dataset that fails to open stays closed silently; at run
    // time the error reaches the caller.
    if (!Designing()) throw;
  }
}

TField& TDataSet::AddCalcField(const std::string& name, TFieldType type, int size) {
  CheckInactive();
  if (FindField(name) != nullptr) DatabaseError(kDuplicateFieldName, name);
  auto field = std::make_unique<TField>(*this, name, type, size, fkCalculated);
  // Calculated fields get negative numbers derived from the field count: with 3 fields the new one
  // is -4.
  field->SetFieldNo(-1 - FieldCount());
  return fields_.Add(std::move(field));
}

void TDataSet::CreateFields() {
  // Data fields come from the definitions, in their order and ahead of calculated fields.
  std::vector<std::unique_ptr<TField>> created;
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const TFieldDef& def = field_defs_.Items(i);
    // A definition whose name already has a field (for example a calculated field of that name)
    // creates nothing.
    if (FindField(def.Name()) != nullptr) continue;
    auto field = std::make_unique<TField>(*this, def.Name(), def.DataType(), def.Size(), fkData);
    field->SetFieldNo(def.FieldNo());
    field->SetRequired(def.Required());
    created.push_back(std::move(field));
  }
  fields_.InsertFront(std::move(created));
}

void TDataSet::OpenCursor() {
  calc_fields_size_ = 0;
  // Calculated values are laid out one after another, each taking one byte more than its data
  // size. Sizes 4 and 8 give offsets 0 and 5 and a total of 14.
  for (int i = 0; i < fields_.Count(); ++i) {
    TField& field = fields_.Fields(i);
    if (!field.Calculated()) continue;
    field.SetOffset(calc_fields_size_);
    calc_fields_size_ += 1 + field.DataSize();
  }
  // While set, UpdateBufferCount does nothing: buffers are sized only after InternalOpen, just
  // below.
  in_cursor_open_ = true;
  try {
    InternalOpen();
  } catch (...) {
    in_cursor_open_ = false;
    throw;
  }
  in_cursor_open_ = false;
  buffer_count_ = 0;
  buffers_.clear();
  int wanted = 1;
  // The window is as large as the largest MaxBufferCount of the attached sources, and at least 1.
  for (TDataSource* source : data_sources_) wanted = std::max(wanted, source->MaxBufferCount());
  SetBufListSize(wanted);
  ClearBuffers();
  GetNextRecords();
  // Open stands on the first record, as First() does.
  bof_ = true;
}

void TDataSet::CloseCursor() {
  try {
    // Buffers and data fields are released whether or not InternalClose fails.
    InternalClose();
  } catch (...) {
    FreeBuffers();
    fields_.RemoveDataFields();
    throw;
  }
  FreeBuffers();
  fields_.RemoveDataFields();
}

void TDataSet::FreeBuffers() {
  buffers_.clear();
  buffer_count_ = 0;
  record_count_ = 0;
  active_record_ = 0;
  current_record_ = -1;
  bof_ = eof_ = true;
  modified_ = false;
}

// ---------------------------------------------------------------------------------------------
// The buffer window

void TDataSet::SetBufListSize(int count) {
  count = std::max(count, 1);
  if (count == buffer_count_ && static_cast<int>(buffers_.size()) == count + 1) return;
  // Shrinking from 10 full buffers with active 7 to 3: drop = 7 - 3 + 1 = 5. Five front buffers
  // move behind the spare, active becomes 2 (still the same record) and the count becomes min(5,
  // 3) = 3.
  if (count < buffer_count_ && record_count_ > 0) {
    // Keep the active record inside the smaller window: drop records from the front first.
    const int drop = std::max(0, active_record_ - count + 1);
    for (int i = 0; i < drop; ++i) MoveBuffer(0, buffer_count_);
    active_record_ -= drop;
    record_count_ = std::min(record_count_ - drop, count);
    CursorPosChanged();
  }
  const std::size_t size = RecordBufferSize();
  // Trailing buffers are discarded and new ones are zero-filled at RecordBufferSize. Buffers that
  // stay keep their contents.
  if (static_cast<int>(buffers_.size()) > count + 1) {
    buffers_.resize(static_cast<std::size_t>(count) + 1);
  }
  while (static_cast<int>(buffers_.size()) < count + 1) {
    buffers_.emplace_back(size, std::uint8_t{0});
  }
  buffer_count_ = count;
}

void TDataSet::UpdateBufferCount() {
  if (!Active() || in_cursor_open_) return;
  int wanted = 1;
  for (TDataSource* source : data_sources_) wanted = std::max(wanted, source->MaxBufferCount());
  if (wanted == buffer_count_) return;
  const bool grows = wanted > buffer_count_;
  SetBufListSize(wanted);
  // Slots added to a browsing window are filled with the records after it, then before it.
  if (grows && state_ == dsBrowse && record_count_ > 0) {
    GetNextRecords();
    GetPriorRecords();
  }
  DataEvent(deDataSetChange);
}

void TDataSet::ReallocateBuffers() {
  const std::size_t size = RecordBufferSize();
  // Every buffer is resized to the current record size, and the window is emptied because the old
  // contents no longer fit it.
  for (auto& buffer : buffers_) buffer.assign(size, 0);
  ClearBuffers();
}

void TDataSet::ClearBuffers() {
  record_count_ = 0;
  active_record_ = 0;
  current_record_ = -1;
  bof_ = eof_ = true;
}

// The window becomes exactly buffer 0, which is both active and where the source stands.
void TDataSet::ActivateBuffers() {
  record_count_ = 1;
  active_record_ = 0;
  current_record_ = 0;
  bof_ = eof_ = false;
}

void TDataSet::MoveBuffer(int from, int to) {
  if (from == to) return;
  // Buffers trade places by swapping their storage: nothing is freed or allocated.
  const auto first = buffers_.begin();
  // From < to: the buffer at `from` moves to `to` and those between shift down one, so
  // MoveBuffer(0, 3) turns A B C D into B C D A. The other branch turns A B C D into D A B C for
  // MoveBuffer(3, 0).
  if (from < to) {
    std::rotate(first + from, first + from + 1, first + to + 1);
  } else {
    std::rotate(first + to, first + from, first + from + 1);
  }
}

void TDataSet::SetCurrentRecord(int index) {
  if (current_record_ == index) return;
  std::uint8_t* buffer = Buffer(index);
  // The buffer's bookmark flag chooses how the source reaches it. A real or inserted record is
  // found by its data, a BOF marker sends the cursor to the start, and an EOF marker sends it to
  // the end.
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted:
      InternalSetToRecord(buffer);
      break;
    case bfBOF:
      InternalFirst();
      break;
    case bfEOF:
      InternalLast();
      break;
  }
  current_record_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (record_count_ > 0 && current_record_ != active_record_) SetCurrentRecord(active_record_);
}

bool TDataSet::GetNextRecord() {
  // The source must stand on the last record of the window, so that gmNext reads the record after
  // it into the spare.
  if (record_count_ > 0) SetCurrentRecord(record_count_ - 1);
  const bool ok = GetRecord(Buffer(record_count_), gmNext, true) == grOK;
  if (ok) {
    if (record_count_ == 0) {
      ActivateBuffers();
    } else if (record_count_ < buffer_count_) {
      ++record_count_;
    } else {
      MoveBuffer(0, record_count_);
      --window_shift_;
    }
    current_record_ = record_count_ - 1;
  } else {
    // After a failed read, the cursor position is reported changed, so the next read repositions
    // it first.
    CursorPosChanged();
  }
  return ok;
}

bool TDataSet::GetPriorRecord() {
  if (record_count_ > 0) SetCurrentRecord(0);
  const bool ok = GetRecord(Buffer(record_count_), gmPrior, true) == grOK;
  if (ok) {
    if (record_count_ == 0) {
      ActivateBuffers();
    } else {
      // The new record goes to the front. If the window was full, the last record falls into the
      // spare slot and active_record_ keeps its index; otherwise active_record_ moves up one with
      // its record.
      MoveBuffer(record_count_, 0);
      ++window_shift_;
      if (record_count_ < buffer_count_) {
        ++record_count_;
        ++active_record_;
      }
    }
    current_record_ = 0;
  } else {
    CursorPosChanged();
  }
  return ok;
}

// Reads until the window is full or the source runs out, and returns how many records were read.
int TDataSet::GetNextRecords() {
  int count = 0;
  while (record_count_ < buffer_count_ && GetNextRecord()) ++count;
  return count;
}

int TDataSet::GetPriorRecords() {
  int count = 0;
  while (record_count_ < buffer_count_ && GetPriorRecord()) ++count;
  return count;
}

void TDataSet::Resync(std::uint8_t mode) {
  // An exact resync must find the current record again or raises kRecordNotFound. Otherwise it
  // tries the current record, then the next, then the prior one; when all fail the source is
  // empty, so the window is cleared.
  if (mode & rmExact) {
    CursorPosChanged();
    if (GetRecord(Buffer(record_count_), gmCurrent, true) != grOK) DatabaseError(kRecordNotFound);
  } else if (GetRecord(Buffer(record_count_), gmCurrent, false) != grOK &&
             GetRecord(Buffer(record_count_), gmNext, false) != grOK &&
             GetRecord(Buffer(record_count_), gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange);
    return;
  }
  RebuildWindow(mode);
}

void TDataSet::ResyncRead(std::uint8_t mode) {
  CursorPosChanged();
  RebuildWindow(mode);
}

void TDataSet::RebuildWindow(std::uint8_t mode) {
  // This is the number of records to read before the anchor: with rmCenter and 7 buffers it is (7
  // - 1) / 2 = 3, otherwise the previous active index.
  int count = (mode & rmCenter) ? (buffer_count_ - 1) / 2 : active_record_;
  // The record just read into the spare becomes the sole, active record. Records are then read
  // before it, after it, and before it again if the end was reached.
  MoveBuffer(record_count_, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    // Sources are told of the change even when a read fails, since the window has already been
    // rebuilt in part.
    DataEvent(deDataSetChange);
    throw;
  }
  DataEvent(deDataSetChange);
}

std::uint8_t* TDataSet::ActiveBuffer() const {
  switch (state_) {
    case dsBrowse:
      // In browse mode an empty dataset has no active buffer; the edit states fall through to the
      // same check of the record count.
      if (IsEmpty()) return nullptr;
      [[fallthrough]];
    case dsEdit:
    case dsInsert:
      if (record_count_ == 0) return nullptr;
      return const_cast<std::uint8_t*>(buffers_[static_cast<std::size_t>(active_record_)].data());
    case dsCalcFields:
      return calc_buffer_;
    case dsFilter:
      return filter_buffer_;
    case dsReadRow:
      return read_row_buffer_;
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Navigation

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  // A pending edit is posted or cancelled first by CheckBrowseMode. InternalFirst puts the source
  // before the first record, so the next reads fill the window from the start.
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecord();
    GetNextRecords();
  } catch (...) {
    bof_ = true;
    DataEvent(deDataSetChange);
    throw;
  }
  // bof_ is set on success and failure alike, because the window now begins at the start of the
  // data.
  bof_ = true;
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    // InternalLast puts the source after the last record, so the prior reads fill the window back
    // from the end.
    InternalLast();
    GetPriorRecord();
    GetPriorRecords();
  } catch (...) {
    eof_ = true;
    DataEvent(deDataSetChange);
    throw;
  }
  eof_ = true;
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  // Moving zero, or toward an end already reached, reads nothing and fires no scroll events.
  if (!((distance > 0 && !eof_) || (distance < 0 && !bof_))) return 0;
  DoBeforeScroll();
  bof_ = eof_ = false;
  window_shift_ = 0;
  try {
    // In a full window of 3 with active 1, MoveBy(3) steps to index 2, then reads two records,
    // each sliding the window (window_shift_ becomes -2), and returns 3. An earlier end sets eof_
    // and returns fewer.
    while (distance > 0) {
      if (active_record_ < record_count_ - 1) {
        ++active_record_;
      } else {
        if (!GetNextRecord()) {
          eof_ = true;
          break;
        }
        active_record_ = record_count_ - 1;
      }
      --distance;
      ++moved;
    }
    while (distance < 0) {
      if (active_record_ > 0) {
        --active_record_;
      } else {
        if (!GetPriorRecord()) {
          bof_ = true;
          break;
        }
        active_record_ = 0;
      }
      ++distance;
      --moved;
    }
  } catch (...) {
    DataEvent(deDataSetChange);
    throw;
  }
  // window_shift_ lets sources scroll their display by the slide instead of repainting everything.
  DataEvent(deDataSetScroll, nullptr, window_shift_);
  DoAfterScroll();
  return moved;
}

// ---------------------------------------------------------------------------------------------
// Editing

template <typename Operation>
void TDataSet::CheckOperation(const Operation& operation, const TDataSetErrorEvent& event,
                              bool position) {
  // Only EDatabaseError reaches the error event. The action starts as daFail, so without a handler
  // the error propagates; daRetry runs the operation again, and other actions end quietly.
  bool done = false;
  while (!done) {
    done = true;
    try {
      if (position) UpdateCursorPos();
      operation();
    } catch (EDatabaseError& error) {
      TDataAction action = daFail;
      if (event) event(*this, error, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort();
      done = action != daRetry;
    }
  }
}

template <typename Work>
void TDataSet::RunOperation(const TDataSetNotifyEvent& before, const TDataSetNotifyEvent& after,
                            bool scrolls, const Work& work) {
  Fire(before);
  if (scrolls) DoBeforeScroll();
  // PostedInPlace during `work` sets this flag; it is reset first so that a flag left from an
  // earlier run cannot skip the Resync.
  posted_in_place_ = false;
  work();
  SetState(dsBrowse);
  if (posted_in_place_) {
    assert(buffer_count_ == 1);
    // The posted record is the whole window already (see PostedInPlace): what Resync(0) would
    // make of it, without reading it again.
    posted_in_place_ = false;
    ActivateBuffers();
    CursorPosChanged();
    GetCalcFields(Buffer(active_record_));
    DataEvent(deDataSetChange);
  } else {
    Resync(0);
  }
  Fire(after);
  if (scrolls) DoAfterScroll();
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert);
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // If OnNewRecord throws, the new record is abandoned: the state returns to browse and the
    // window is read again.
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  // Default values set by OnNewRecord do not count as changes, so CheckBrowseMode cancels a new
  // record the user never touched.
  modified_ = false;
  DataEvent(deDataSetChange);
  Fire(AfterInsert);
  DoAfterScroll();
}

void TDataSet::DoOnNewRecord() { Fire(OnNewRecord); }

void TDataSet::Insert() {
  BeginInsertAppend();
  // The source stands on the active record, so that a new record may copy it.
  UpdateCursorPos();
  std::vector<std::uint8_t> old_bookmark(BookmarkSize());
  if (record_count_ > 0) GetBookmarkData(Buffer(active_record_), old_bookmark.data());
  // The spare buffer is rotated into the active slot, shifting the active record and those after
  // it down one. current_record_ follows its buffer, or becomes -1 when the buffer was pushed out
  // of the window.
  MoveBuffer(record_count_, active_record_);
  if (current_record_ >= active_record_) ++current_record_;
  if (current_record_ >= buffer_count_) current_record_ = -1;
  std::uint8_t* buffer = Buffer(active_record_);
  try {
    InternalInsert();
    InternalInitRecord(buffer);
    ClearCalcFields(buffer);
    SetBookmarkFlag(buffer, bfInserted);
    if (record_count_ == 0) {
      SetBookmarkFlag(buffer, bfBOF);
    } else {
      // The new record keeps the bookmark of the record it was inserted before; in an empty window
      // it is marked as lying at the start.
      SetBookmarkData(buffer, old_bookmark.data());
    }
  } catch (...) {
    // On failure the buffer returns to the spare slot, and the window is as before apart from the
    // cursor position.
    MoveBuffer(active_record_, record_count_);
    CursorPosChanged();
    throw;
  }
  // If the window was full, its last record was pushed into the spare slot, so the count stays the
  // same.
  if (record_count_ < buffer_count_) ++record_count_;
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  std::uint8_t* buffer = Buffer(0);
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // The EOF flag makes GetPriorRecords position the source with InternalLast, so the records shown
  // before the new one are the last of the data.
  SetBookmarkFlag(buffer, bfEOF);
  record_count_ = 1;
  bof_ = false;
  GetPriorRecords();
  EndInsertAppend();
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  // Editing an empty dataset starts an insert instead.
  if (record_count_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeEdit);
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(Buffer(active_record_));
  SetState(dsEdit);
  DataEvent(deRecordChange);
  Fire(AfterEdit);
}

void TDataSet::UpdateRecord() {
  if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey) {
    DatabaseError(kDataSetNotEditing);
  }
  // This event still reaches the sources while controls are disabled (see DataEvent), so values
  // held by controls are written before a post.
  DataEvent(deUpdateRecord);
}

void TDataSet::Post() {
  UpdateRecord();
  if (state_ == dsSetKey) {
    PostKeyBuffer(true);
    return;
  }
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  // A new record goes where its keys put it: the source need not stand anywhere first.
  const bool position = state_ != dsInsert;
  RunOperation(BeforePost, AfterPost, false,
               [&] { CheckOperation([this] { InternalPost(); }, OnPostError, position); });
}

void TDataSet::Cancel() {
  if (state_ == dsSetKey) {
    PostKeyBuffer(false);
    return;
  }
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  RunOperation(BeforeCancel, AfterCancel, false, [this] {
    UpdateCursorPos();
    InternalCancel();
  });
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting a record that is still being inserted only cancels the insert.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (record_count_ == 0) DatabaseError(kDataSetEmpty);
  DataEvent(deCheckBrowseMode);
  RunOperation(BeforeDelete, AfterDelete, true,
               [this] { CheckOperation([this] { InternalDelete(); }, OnDeleteError); });
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  RunOperation(BeforeRefresh, AfterRefresh, false, [this] {
    UpdateCursorPos();
    InternalRefresh();
  });
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      UpdateRecord();
      // A record that no field change marked as modified is cancelled rather than posted.
      if (modified_) {
        Post();
      } else {
        Cancel();
      }
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Fields, calculated fields and filters

std::string TDataSet::GetBlobData(const TField& field) const {
  (void)field;
  // The base stores no BLOBs: reading gives an empty string and writing raises a conversion error.
  return std::string();
}

void TDataSet::SetBlobData(TField& field, const std::string& value) {
  (void)value;
  DatabaseError(FormatMessageText(kFieldConversion, {field.FieldName(), "BLOB"}));
}

void TDataSet::GetCalcFields(std::uint8_t* buffer) {
  if (calc_fields_size_ == 0 || buffer == nullptr) return;
  // Under dsCalcFields the fields read and write `buffer`; the state is restored even if the
  // handler throws.
  TTempState calculating(*this, dsCalcFields, buffer);
  ClearCalcFields(buffer);
  Fire(OnCalcFields);
}

bool TDataSet::FilterRecord(std::uint8_t* buffer) {
  // Records are accepted when filtering is off or no handler is set.
  if (!filtered_ || !OnFilterRecord) return true;
  TTempState filtering(*this, dsFilter, buffer);
  bool accept = true;
  OnFilterRecord(*this, accept);
  return accept;
}

void TDataSet::FieldChanged(TField& field) {
  // Changes made while calculating, filtering or reading a row neither mark the record modified
  // nor reach the sources or OnChange.
  if (state_ == dsCalcFields || state_ == dsFilter || state_ == dsReadRow) return;
  DataEvent(deFieldChange, &field);
  if (field.OnChange) field.OnChange(field);
}

// ---------------------------------------------------------------------------------------------
// Positions

TBookmark TDataSet::GetBookmark() {
  CheckActive();
  TBookmark bookmark;
  std::uint8_t* buffer = ActiveBuffer();
  if (buffer == nullptr || (state_ != dsBrowse && state_ != dsEdit && state_ != dsInsert)) {
    return bookmark;
  }
  // Inserted records and BOF or EOF markers have no position to return, so the bookmark stays
  // empty.
  if (GetBookmarkFlag(buffer) != bfCurrent) return bookmark;
  bookmark.resize(BookmarkSize());
  GetBookmarkData(buffer, bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  // A bookmark of the wrong size cannot be one of this dataset's, so it raises kRecordNotFound.
  // The found record is then centred in the window.
  if (bookmark.size() != BookmarkSize()) DatabaseError(kRecordNotFound);
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) { return !bookmark.empty(); }

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks sort first (empty against non-empty gives 0 - 1 = -1), and two empty ones are
  // equal. Others compare byte by byte.
  if (a.empty() || b.empty()) return static_cast<int>(!a.empty()) - static_cast<int>(!b.empty());
  return a < b ? -1 : (a == b ? 0 : 1);
}

// The base answers -1 for both and ignores SetRecNo.
int TDataSet::RecordCount() { return -1; }
int TDataSet::RecNo() { return -1; }
void TDataSet::SetRecNo(int value) { (void)value; }

bool TDataSet::ScanForValues(const std::string& key_fields, const std::vector<std::string>& values,
                             std::uint8_t options, const std::function<void()>& on_match) {
  CheckBrowseMode();
  const std::vector<std::string> names = SplitFieldNames(key_fields);
  // Each key field needs exactly one value; a count mismatch raises kRecordNotFound.
  if (names.size() != values.size()) DatabaseError(kRecordNotFound);
  std::vector<TField*> fields;
  for (const std::string& name : names) fields.push_back(&FieldByName(name));
  // Scan the source through the spare buffer, reading it in the filtering state, so that the
  // window stays as it is.
  std::uint8_t* spare = Buffer(record_count_);
  CursorPosChanged();
  InternalFirst();
  bool found = false;
  while (!found && GetRecord(spare, gmNext, true) == grOK) {
    // Under dsFilter the key fields read from the spare buffer that was just filled.
    TTempState reading(*this, dsFilter, spare);
    found = true;
    for (std::size_t i = 0; i < fields.size() && found; ++i) {
      found = ValueMatches(fields[i]->AsString(), values[i], options);
    }
    if (found && on_match) on_match();
  }
  return found;
}

bool TDataSet::Locate(const std::string& key_fields, const std::vector<std::string>& values,
                      std::uint8_t options) {
  if (!ScanForValues(key_fields, values, options, nullptr)) return false;
  DoBeforeScroll();
  // The source stands on the match, so an exact resync reads it again and centres the window on
  // it.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

std::vector<std::string> TDataSet::Lookup(const std::string& key_fields,
                                          const std::vector<std::string>& values,
                                          const std::string& result_fields) {
  std::vector<std::string> result;
  // Lookup matches exactly and with case, and returns an empty vector when no record matches; the
  // window does not move.
  ScanForValues(key_fields, values, 0, [&] {
    for (const std::string& name : SplitFieldNames(result_fields)) {
      result.push_back(FieldByName(name).AsString());
    }
  });
  return result;
}

// ---------------------------------------------------------------------------------------------
// Notifications

void TDataSet::DisableControls() { ++disable_count_; }

void TDataSet::EnableControls() {
  if (disable_count_ == 0) return;
  // Only the call that ends the outermost disable sends the held events. A state change also sends
  // a dataset change.
  if (--disable_count_ > 0) return;
  const bool state_changed = pending_state_;
  const bool changed = pending_change_;
  pending_state_ = pending_change_ = false;
  if (state_changed) DataEvent(deUpdateState);
  if (changed || state_changed) DataEvent(deDataSetChange);
}

void TDataSet::DataEvent(TDataEvent event, TField* field, int info) {
  if (event == deFieldChange && field != nullptr) {
    // A data-field change while editing or inserting marks the record modified and recalculates
    // calculated fields when auto_calc_fields_ is set.
    if (!field->Calculated() && (state_ == dsEdit || state_ == dsInsert)) modified_ = true;
    if (!field->Calculated() && auto_calc_fields_ && state_ != dsSetKey && calc_fields_size_ > 0) {
      GetCalcFields(ActiveBuffer());
    }
  }
  // While controls are disabled, events are only recorded. deUpdateRecord alone still goes
  // through, and deCheckBrowseMode is dropped without being recorded.
  if (disable_count_ > 0) {
    if (event == deUpdateState) {
      pending_state_ = true;
    } else if (event != deCheckBrowseMode && event != deUpdateRecord) {
      pending_change_ = true;
    }
    if (event != deUpdateRecord) return;
  }
  if (!data_sources_.empty()) NotifyDataSources(event, field, info);
}

void TDataSet::NotifyDataSources(TDataEvent event, TField* field, int info) {
  // A source may leave the list while it is told: tell a snapshot, skipping sources gone.
  const std::vector<TDataSource*> sources = data_sources_;
  for (TDataSource* source : sources) {
    if (std::find(data_sources_.begin(), data_sources_.end(), source) != data_sources_.end()) {
      source->DataEvent(event, field, info);
    }
  }
}

void TDataSet::AddDataSource(TDataSource& source) {
  // Adding a source twice is ignored; either way the window is resized to what every source now
  // needs.
  if (std::find(data_sources_.begin(), data_sources_.end(), &source) == data_sources_.end()) {
    data_sources_.push_back(&source);
  }
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource& source) {
  auto it = std::find(data_sources_.begin(), data_sources_.end(), &source);
  if (it != data_sources_.end()) data_sources_.erase(it);
  if (!Destroying()) UpdateBufferCount();
}

}  // namespace tabula
