// The cursor's BLOB values: opening them into memory buffers, reading and changing them there,
// and writing or freeing their chains when a record is posted or deleted.
#include <algorithm>
#include <cstring>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/format/data_file_format.h"
#include "engine/format/index_format.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace tabula {

namespace {

// Reads the first-block word of a field's slot; TBlobBufferList::SlotHoldsIdentity decides whether
// it names a stored chain or an open buffer, and 0 means the field has no chain.
std::int32_t SlotFirstBlock(const std::uint8_t* area) {
  return static_cast<std::int32_t>(DecodeFixed32(area + kSlotFirstBlock));
}
std::int32_t SlotOwner(const std::uint8_t* area) {
  return static_cast<std::int32_t>(DecodeFixed32(area + kSlotOwner));
}
// Stores a closed value: the flag is 1 exactly when a chain exists, so first_block 0 marks the
// field null, and the owner is written beside it.
void SetSlot(std::uint8_t* area, std::int32_t first_block, std::int32_t owner) {
  area[kSlotFlag] = first_block != 0 ? 1 : 0;
  EncodeFixed32(area + kSlotFirstBlock, static_cast<std::uint32_t>(first_block));
  EncodeFixed32(area + kSlotOwner, static_cast<std::uint32_t>(owner));
}
// An open value's slot: its identity, and the null flag set exactly when it is not empty.
void SetOpenSlot(std::uint8_t* area, const TBlobBuffer& buffer) {
  // Only the flag and first-block word change here; the owner bytes keep the stored value's owner,
  // which FreeBlob reads back when it closes the value.
  area[kSlotFlag] = buffer.Length() != 0 ? 1 : 0;
  EncodeFixed32(area + kSlotFirstBlock,
                static_cast<std::uint32_t>(TBlobBufferList::SlotForIdentity(buffer.Identity())));
}

}  // namespace

// Field numbers are 1-based, so 0 and numbers past the descriptor count are rejected. A null
// result also covers a closed cursor, a non-BLOB field, or a slot that would run past the record
// image; every caller here treats null as TABULA_NOTABLOB or skips the field.
const TFieldDescriptor* TDataCursor::BlobField(std::uint16_t field_no) const {
  if (!IsOpen() || field_no == 0 || field_no > descriptors_.size()) return nullptr;
  const TFieldDescriptor& field = descriptors_[field_no - 1u];
  if (field.FieldType != fldBlob) return nullptr;
  if (static_cast<std::size_t>(field.FieldOffset) + kSlotLength > record_image_.size()) {
    return nullptr;
  }
  return &field;
}

// Returns null when no open buffer matches the slot word, or when the match was opened for a
// different field number, so one field's slot cannot reach another field's value.
TBlobBuffer* TDataCursor::SlotBuffer(const TFieldDescriptor& field,
                                     const std::uint8_t* record) const {
  TBlobBuffer* buffer = blob_buffers_.FindBySlot(SlotFirstBlock(record + field.FieldOffset));
  return buffer != nullptr && buffer->FieldNo() == field.FieldNo ? buffer : nullptr;
}

// Only the first FieldCount numbers of the text-index descriptor count, capped at the list size so
// a larger count cannot read past the vector.
bool TDataCursor::FieldHasTextIndex(std::uint16_t field_no) const {
  if (!IsOpen() || !table_->IndexFile().Opened()) return false;
  const TIndexDescriptor& text = table_->IndexFile().Descriptor(kSysTextSlot);
  const std::size_t count = std::min<std::size_t>(text.FieldCount, text.FieldNumbers.size());
  return std::find(text.FieldNumbers.begin(), text.FieldNumbers.begin() + count, field_no) !=
         text.FieldNumbers.begin() + count;
}

// A call made under the write lock gets a null cursor. Otherwise the read gets this cursor, and
// EndRead runs on both paths; a std::exception from EndRead during unwinding is swallowed so the
// read's own error is the one rethrown.
void TDataCursor::ReadBlobInFrame(const std::function<void(TRecordCacheCursor*)>& read) {
  // Under the write lock (a post reading values for the text index) the file cannot change
  // and the cursor must not move: no change check.
  if (table_->Locks().WriteLockHeld()) {
    read(nullptr);
    return;
  }
  // A read frame like every read: with strict change detection the read lock and the check
  // come first, otherwise a block missing from the cache takes them before the disk read.
  CheckChanges();
  try {
    read(this);
  } catch (...) {
    try {
      EndRead();
    } catch (const std::exception&) {
    }
    throw;
  }
  EndRead();
}

// An empty chain loads nothing and needs no BLOB file. A chain with no BLOB file gives
// TABULA_MEMOCORRUPT. For a field in the text index the buffer also keeps the loaded bytes, which
// BlobValue returns as the original value. Engine errors become codes, and other exceptions
// propagate.
std::uint16_t TDataCursor::LoadBlob(TBlobBuffer& buffer) {
  if (buffer.FirstBlock() == 0) return 0;
  if (!table_->HasBlobFile()) return TABULA_MEMOCORRUPT;
  try {
    const bool keep_original = FieldHasTextIndex(buffer.FieldNo());
    ReadBlobInFrame([&](TRecordCacheCursor* cursor) {
      buffer.Load(table_->BlobFile(), cursor, keep_original);
    });
  } catch (const ETabulaEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

std::uint16_t TDataCursor::OpenBlob(std::uint16_t field_no, std::uint8_t* record,
                                    TBlobOpenMode mode, bool free_at_post, std::uint32_t* size) {
  (void)mode;  // the whole value is in memory whatever the caller means to do with it
  // Zeroed first, so every failing return reports size 0.
  if (size != nullptr) *size = 0;
  const TFieldDescriptor* field = BlobField(field_no);
  if (field == nullptr) return TABULA_NOTABLOB;
  std::uint8_t* area = record + field->FieldOffset;
  const std::int32_t slot = SlotFirstBlock(area);
  // The value is already open in this record: the same buffer is reused, and each extra OpenBlob
  // needs its own FreeBlob before the buffer is dropped.
  if (TBlobBufferList::SlotHoldsIdentity(slot)) {
    TBlobBuffer* buffer = SlotBuffer(*field, record);
    if (buffer == nullptr) return TABULA_INVALIDBLOBOFFSET;
    buffer->AddOpen();
    if (size != nullptr) *size = static_cast<std::uint32_t>(buffer->Length());
    return 0;
  }
  // The limit is checked before anything is loaded, so a refused open leaves the slot and list
  // unchanged.
  if (blob_buffers_.Count() >= kMaxOpenBlobs) return TABULA_OPENBLOBLIMIT;
  // The buffer starts from the slot's chain and owner and from the record number in the record
  // header, which CheckBlobsForPost and FreeBlobValues later compare.
  auto created = std::make_unique<TBlobBuffer>(
      this, field_no, slot, SlotOwner(area),
      static_cast<std::int32_t>(DecodeFixed32(record + kRecordNoOrLink)));
  created->SetFreeAtPost(free_at_post);
  // Loading happens before the buffer joins the list; on failure the unique_ptr destroys it and
  // the slot still names the stored chain.
  if (const std::uint16_t code = LoadBlob(*created); code != 0) return code;
  TBlobBuffer* buffer = nullptr;
  if (const std::uint16_t code = blob_buffers_.Add(std::move(created), &buffer); code != 0) {
    return code;
  }
  // Only after Add succeeds does the slot switch to the buffer's identity.
  SetOpenSlot(area, *buffer);
  if (size != nullptr) *size = static_cast<std::uint32_t>(buffer->Length());
  return 0;
}

std::uint16_t TDataCursor::GetBlob(std::uint16_t field_no, const std::uint8_t* record,
                                   std::uint32_t offset, std::uint32_t count,
                                   std::uint8_t* destination, std::uint32_t* read) {
  // Cleared first; on a successful call the bytes actually copied are reported, which can be fewer
  // than count.
  if (read != nullptr) *read = 0;
  const TFieldDescriptor* field = BlobField(field_no);
  if (field == nullptr) return TABULA_NOTABLOB;
  const TBlobBuffer* buffer = SlotBuffer(*field, record);
  // Reads need an open value, so a closed value or a chain reference gives
  // TABULA_INVALIDBLOBHANDLE rather than a disk read.
  if (buffer == nullptr) return TABULA_INVALIDBLOBHANDLE;
  std::uint64_t copied = 0;
  const std::uint16_t code = buffer->Read(offset, count, destination, &copied);
  if (read != nullptr) *read = static_cast<std::uint32_t>(copied);
  return code;
}

std::uint16_t TDataCursor::PutBlob(std::uint16_t field_no, std::uint8_t* record,
                                   std::uint32_t offset, std::uint32_t count,
                                   const std::uint8_t* source) {
  const TFieldDescriptor* field = BlobField(field_no);
  if (field == nullptr) return TABULA_NOTABLOB;
  TBlobBuffer* buffer = SlotBuffer(*field, record);
  if (buffer == nullptr) return TABULA_INVALIDBLOBHANDLE;
  // Like every field write: a read-only cursor changes nothing.
  if (read_only_) return TABULA_OSEACCES;
  if (const std::uint16_t code = buffer->Write(offset, count, source); code != 0) return code;
  // The flag follows the new length: writing 5 bytes into an empty value turns the field from null
  // to set.
  SetOpenSlot(record + field->FieldOffset, *buffer);
  return 0;
}

std::uint16_t TDataCursor::TruncateBlob(std::uint16_t field_no, std::uint8_t* record,
                                        std::uint32_t length) {
  const TFieldDescriptor* field = BlobField(field_no);
  if (field == nullptr) return TABULA_NOTABLOB;
  TBlobBuffer* buffer = SlotBuffer(*field, record);
  if (buffer == nullptr) return TABULA_INVALIDBLOBHANDLE;
  if (read_only_) return TABULA_OSEACCES;
  // Truncating to 0 makes SetOpenSlot clear the flag, so the field reads as null again.
  if (const std::uint16_t code = buffer->Truncate(length); code != 0) return code;
  SetOpenSlot(record + field->FieldOffset, *buffer);
  return 0;
}

std::uint16_t TDataCursor::GetBlobSize(std::uint16_t field_no, const std::uint8_t* record,
                                       std::uint32_t* size) {
  if (size != nullptr) *size = 0;
  const TFieldDescriptor* field = BlobField(field_no);
  if (field == nullptr) return TABULA_NOTABLOB;
  const TBlobBuffer* buffer = SlotBuffer(*field, record);
  if (buffer == nullptr) return TABULA_INVALIDBLOBHANDLE;
  if (size != nullptr) *size = static_cast<std::uint32_t>(buffer->Length());
  return 0;
}

std::uint16_t TDataCursor::FreeBlob(std::uint16_t field_no, std::uint8_t* record) {
  const TFieldDescriptor* field = BlobField(field_no);
  if (field == nullptr) return TABULA_NOTABLOB;
  TBlobBuffer* buffer = SlotBuffer(*field, record);
  if (buffer == nullptr) return TABULA_INVALIDBLOBHANDLE;
  // While other opens remain, only the count drops and the slot keeps the identity.
  if (!buffer->ReleaseOpen()) return 0;
  std::uint8_t* area = record + field->FieldOffset;
  // On the last release the slot again names the buffer's first block, with the owner still held
  // in the slot bytes.
  SetSlot(area, buffer->FirstBlock(), SlotOwner(area));
  blob_buffers_.Remove(buffer->Identity());
  return 0;
}

// ---- Posting and deleting --------------------------------------------------------------------

std::uint16_t TDataCursor::CheckBlobsForPost(const std::uint8_t* image) const {
  // Every identity slot must resolve to a buffer. The record number is taken from the first
  // modified buffer met in field order, and the list then checks that all modified buffers carry
  // it.
  bool have_record = false;
  std::int32_t record_no = 0;
  for (const TFieldDescriptor& descriptor : descriptors_) {
    const TFieldDescriptor* field = BlobField(descriptor.FieldNo);
    if (field == nullptr) continue;
    const std::int32_t slot = SlotFirstBlock(image + field->FieldOffset);
    if (!TBlobBufferList::SlotHoldsIdentity(slot)) continue;
    const TBlobBuffer* buffer = SlotBuffer(*field, image);
    if (buffer == nullptr) return TABULA_INVALIDBLOBHANDLE;
    if (buffer->Modified() && !have_record) {
      have_record = true;
      record_no = buffer->RecordNo();
    }
  }
  // One post writes the values of one record: a changed buffer opened on another record
  // would be lost or written into the wrong record.
  return have_record ? blob_buffers_.CheckModifiedBelongTo(record_no) : 0;
}

// Each open slot is turned back into a chain reference. Modified buffers are posted under a new
// blob ID, and every buffer is removed, so the post closes values however often they were opened.
// Unmodified buffers keep their original chain. Raise stops the loop at the first bad field, so
// slots of earlier fields are already rewritten.
void TDataCursor::WriteBlobValues(std::uint8_t* image, std::uint8_t* stored,
                                  const std::uint8_t* previous) {
  for (const TFieldDescriptor& descriptor : descriptors_) {
    const TFieldDescriptor* field = BlobField(descriptor.FieldNo);
    if (field == nullptr) continue;
    std::uint8_t* area = image + field->FieldOffset;
    std::int32_t first = SlotFirstBlock(area);
    std::int32_t owner = SlotOwner(area);
    std::int32_t rewritten = 0;  // the chain a changed value was written over
    if (TBlobBufferList::SlotHoldsIdentity(first)) {
      TBlobBuffer* buffer = SlotBuffer(*field, image);
      if (buffer == nullptr) Raise(TABULA_INVALIDBLOBHANDLE, field->FieldName);
      if (buffer->Modified()) {
        if (!table_->HasBlobFile()) Raise(TABULA_MEMOCORRUPT, field->FieldName);
        // Taken before Post, because the slot is refilled from FirstBlock after the post.
        rewritten = buffer->FirstBlock();
        buffer->Post(table_->BlobFile(), table_->DataFile().NewBlobID());
      }
      first = buffer->FirstBlock();
      owner = buffer->OwnerID();
      blob_buffers_.Remove(buffer->Identity());
    }
    if (previous != nullptr) {
      // The old value's chain, unless the new record still refers to it or the write above
      // reused or freed it: a field set to null, or to another chain, leaves it behind.
      const std::uint8_t* old_area = previous + field->FieldOffset;
      const std::int32_t old_first = SlotFirstBlock(old_area);
      // Example: old slot 40, buffer loaded from 40 and posted to 57, so rewritten 40 and first
      // 57, and nothing is freed here. If the field was set to null, first is 0 and chain 40 is
      // freed.
      if (old_first > 0 && old_first != first && old_first != rewritten) {
        if (!table_->HasBlobFile()) Raise(TABULA_MEMOCORRUPT, field->FieldName);
        table_->BlobFile().FreeChain(old_first, SlotOwner(old_area), /*tolerate=*/false);
      }
    }
    SetSlot(area, first, owner);
    // stored may be null or the same buffer as image; the second write is done only for a distinct
    // copy.
    if (stored != nullptr && stored != image) SetSlot(stored + field->FieldOffset, first, owner);
  }
}

// All chains are checked before any is freed, so a broken chain fails the delete with a code
// before FreeBlobValues changes anything.
std::uint16_t TDataCursor::CheckBlobsForDelete(const std::uint8_t* stored) {
  for (const TFieldDescriptor& descriptor : descriptors_) {
    const TFieldDescriptor* field = BlobField(descriptor.FieldNo);
    if (field == nullptr) continue;
    const std::uint8_t* area = stored + field->FieldOffset;
    if (SlotFirstBlock(area) == 0) continue;
    if (!table_->HasBlobFile()) return TABULA_MEMOCORRUPT;
    try {
      table_->BlobFile().CheckChain(SlotFirstBlock(area), SlotOwner(area));
    } catch (const ETabulaEngineError& error) {
      return error.ErrorCode();
    }
  }
  return 0;
}

void TDataCursor::FreeBlobValues(std::uint8_t* stored) {
  for (const TFieldDescriptor& descriptor : descriptors_) {
    const TFieldDescriptor* field = BlobField(descriptor.FieldNo);
    if (field == nullptr) continue;
    std::uint8_t* area = stored + field->FieldOffset;
    if (SlotFirstBlock(area) != 0) {
      if (!table_->HasBlobFile()) Raise(TABULA_MEMOCORRUPT, field->FieldName);
      table_->BlobFile().FreeChain(SlotFirstBlock(area), SlotOwner(area), /*tolerate=*/false);
    }
    SetSlot(area, 0, 0);
  }
  // Values this cursor holds open on the record go with it.
  const std::int32_t record_no = static_cast<std::int32_t>(DecodeFixed32(stored + kRecordNoOrLink));
  // Identities are gathered first because Remove changes the list that Buffers() iterates.
  std::vector<std::int32_t> gone;
  for (const auto& buffer : blob_buffers_.Buffers()) {
    if (buffer->RecordNo() == record_no) gone.push_back(buffer->Identity());
  }
  for (std::int32_t identity : gone) blob_buffers_.Remove(identity);
}

// For an open value, the current bytes are returned unless original is asked for. Then a
// text-indexed field returns the copy kept at load, and any other field rereads the chain the
// buffer was loaded from. An empty chain returns an empty vector without touching the BLOB file.
std::vector<std::uint8_t> TDataCursor::BlobValue(std::uint16_t field_no, const std::uint8_t* record,
                                                 bool original) {
  const TFieldDescriptor* field = BlobField(field_no);
  if (field == nullptr) Raise(TABULA_NOTABLOB);
  const std::uint8_t* area = record + field->FieldOffset;
  std::int32_t first = SlotFirstBlock(area);
  std::int32_t owner = SlotOwner(area);
  if (TBlobBufferList::SlotHoldsIdentity(first)) {
    const TBlobBuffer* buffer = SlotBuffer(*field, record);
    if (buffer == nullptr) Raise(TABULA_INVALIDBLOBHANDLE, field->FieldName);
    if (!original) return buffer->Data();
    if (FieldHasTextIndex(field_no)) return buffer->OriginalData();
    first = buffer->FirstBlock();
    owner = buffer->OwnerID();
  }
  std::vector<std::uint8_t> value;
  if (first == 0) return value;
  if (!table_->HasBlobFile()) Raise(TABULA_MEMOCORRUPT, field->FieldName);
  ReadBlobInFrame([&](TRecordCacheCursor* cursor) {
    table_->BlobFile().ReadValue(cursor, first, owner, &value);
  });
  return value;
}

// Each BLOB value of source becomes a new open value on target, with free_at_post set. The first
// failing field stops the copy with its code, leaving earlier fields already opened on target.
std::uint16_t TDataCursor::CopyBlobValues(const std::uint8_t* source, std::uint8_t* target) {
  for (const TFieldDescriptor& descriptor : descriptors_) {
    const TFieldDescriptor* field = BlobField(descriptor.FieldNo);
    if (field == nullptr) continue;
    std::vector<std::uint8_t> value;
    try {
      value = BlobValue(field->FieldNo, source);
    } catch (const ETabulaEngineError& error) {
      return error.ErrorCode();
    }
    // Cleared first so OpenBlob finds chain 0 and creates a new, empty buffer instead of reusing
    // the source's identity or loading its chain; empty values leave the target field null.
    SetSlot(target + field->FieldOffset, 0, 0);
    if (value.empty()) continue;
    std::uint32_t size = 0;
    if (const std::uint16_t code = OpenBlob(field->FieldNo, target, bmWrite, true, &size);
        code != 0) {
      return code;
    }
    // Written into the buffer directly: a copy is no change through this cursor.
    TBlobBuffer* buffer = SlotBuffer(*field, target);
    // The new buffer is empty, so writing at offset 0 makes its length equal to the value's size.
    if (const std::uint16_t code = buffer->Write(0, value.size(), value.data()); code != 0) {
      return code;
    }
    SetOpenSlot(target + field->FieldOffset, *buffer);
  }
  return 0;
}

}  // namespace tabula
