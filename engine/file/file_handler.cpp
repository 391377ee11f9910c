// TFileHandler: the engine-error face of the file layer.
#include <cerrno>

#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/file/file_layer.h"

namespace tabula {

TFileHandler::TFileHandler() = default;

// Every access still open is released before the close. The qualified call runs this class's Close
// directly, as a destructor must.
TFileHandler::~TFileHandler() {
  while (!accessed_.empty()) EndAccess();
  if (opened_) TFileHandler::Close();
}

// The stored name is cut to kMaxText bytes, the same limit that TAbstractFile applies to its own
// name.
void TFileHandler::SetFileName(const std::string& value) { file_name_ = CutText(value); }

void TFileHandler::RaiseFileError(std::uint16_t code) const {
  // The calling thread's recorded file-layer error is copied into errno, so the OS cause is there
  // when the table error is raised.
  errno = LastFileOSError();
  RaiseTableError(code, file_name_);
}

void TFileHandler::RaiseClosedError(std::uint16_t code) const {
  // EBADF is recorded as the OS cause of an operation attempted without an open file object.
  SetLastFileOSError(EBADF);
  RaiseFileError(code);
}

void TFileHandler::Open() {
  // Calling Open on a handler that is already open does nothing; it does not add a second handle.
  if (opened_) return;
  SetLastFileOSError(0);
  // The name is checked first, so a missing file is reported with ENOENT before the list is asked
  // to open it.
  if (!Exists()) {
    SetLastFileOSError(ENOENT);
    RaiseFileError(TABULA_OSENOENT);
  }
  TAbstractFile* file = nullptr;
  bool read_only = false;
  bool read_only_attribute = false;
  const std::int32_t result = TFileList::Instance().Open(
      file_name_, in_memory_, temporary_, exclusive_, &file, &read_only, &read_only_attribute);
  // The list returns either a positive handle id or a negated engine code, which is negated back
  // here: -TABULA_OSEACCES raises TABULA_OSEACCES.
  if (result < 0) RaiseFileError(static_cast<std::uint16_t>(-result));
  file_ = file;
  handle_id_ = result;
  read_only_ = read_only;
  read_only_attribute_ = read_only_attribute;
  opened_ = true;
}

void TFileHandler::Close() {
  // Leave any access still open: the file object may go with the handle.
  while (!accessed_.empty()) EndAccess();
  // A handle id of 0 means no handle; the list's ids start at 1.
  if (file_ != nullptr && handle_id_ != 0) {
    TFileList::Instance().Close(file_, in_memory_, handle_id_);
  }
  file_ = nullptr;
  handle_id_ = 0;
  opened_ = false;
}

void TFileHandler::CreateNew() {
  SetLastFileOSError(0);
  TAbstractFile* file = nullptr;
  const std::int32_t result =
      TFileList::Instance().CreateNew(file_name_, in_memory_, temporary_, &file);
  if (result < 0) RaiseFileError(static_cast<std::uint16_t>(-result));
  file_ = file;
  handle_id_ = result;
  read_only_ = false;
  read_only_attribute_ = false;
  opened_ = true;
}

void TFileHandler::Remove() {
  SetLastFileOSError(0);
  const std::int32_t result = TFileList::Instance().Remove(file_name_, in_memory_);
  if (result < 0) RaiseFileError(static_cast<std::uint16_t>(-result));
}

void TFileHandler::Rename(const std::string& new_name) {
  SetLastFileOSError(0);
  const std::int32_t result = TFileList::Instance().Rename(file_name_, in_memory_, new_name);
  if (result < 0) RaiseFileError(static_cast<std::uint16_t>(-result));
  // The handler's name follows the rename only after the list has reported success.
  SetFileName(new_name);
}

void TFileHandler::CopyTo(const std::string& destination_name, bool compress,
                          std::uint16_t progress_step, const TCopyProgress& progress,
                          void* progress_data) {
  // On a handler that is not open, both copy directions return without doing anything or raising
  // an error.
  if (!opened_ || file_ == nullptr) return;
  SetLastFileOSError(0);
  const std::int32_t result = TFileList::Instance().CopyTo(
      file_, handle_id_, destination_name, compress, progress_step, progress, progress_data);
  if (result < 0) RaiseFileError(static_cast<std::uint16_t>(-result));
}

void TFileHandler::CopyFrom(const std::string& source_name, bool compress,
                            std::uint16_t progress_step, const TCopyProgress& progress,
                            void* progress_data) {
  if (!opened_ || file_ == nullptr) return;
  SetLastFileOSError(0);
  const std::int32_t result = TFileList::Instance().CopyFrom(
      file_, handle_id_, source_name, compress, progress_step, progress, progress_data);
  if (result < 0) RaiseFileError(static_cast<std::uint16_t>(-result));
}

std::int64_t TFileHandler::Read(void* buffer, std::uint32_t count, bool allow_short) {
  SetLastFileOSError(0);
  if (file_ == nullptr) RaiseClosedError(TABULA_READERR);
  const std::int64_t n = file_->Read(handle_id_, buffer, count);
  // A short read is accepted only with allow_short; the return value is then the byte count that
  // was actually read.
  if (n != static_cast<std::int64_t>(count) && !allow_short) RaiseFileError(TABULA_READERR);
  return n;
}

void TFileHandler::Write(const void* buffer, std::uint32_t count) {
  SetLastFileOSError(0);
  if (file_ == nullptr) RaiseClosedError(TABULA_WRITEERR);
  const std::int64_t n = file_->Write(handle_id_, buffer, count);
  if (n != static_cast<std::int64_t>(count)) RaiseFileError(TABULA_WRITEERR);
}

void TFileHandler::Flush() {
  if (file_ == nullptr) return;
  SetLastFileOSError(0);
  if (!file_->Flush()) RaiseFileError(TABULA_WRITEERR);
}

std::int64_t TFileHandler::Seek(int origin, std::int64_t distance) {
  if (file_ == nullptr) return 0;
  SetLastFileOSError(0);
  const std::int64_t position = file_->Seek(handle_id_, origin, distance);
  if (position < 0) RaiseFileError(TABULA_READERR);
  return position;
}

std::uint64_t TFileHandler::GetSize() {
  if (file_ == nullptr) return 0;
  SetLastFileOSError(0);
  const std::int64_t size = file_->GetSize();
  if (size < 0) RaiseFileError(TABULA_READERR);
  return static_cast<std::uint64_t>(size);
}

bool TFileHandler::LockRange(std::uint64_t length, std::uint64_t first) {
  return file_ != nullptr && file_->LockRange(length, first);
}

bool TFileHandler::UnlockRange(std::uint64_t length, std::uint64_t first) {
  return file_ != nullptr && file_->UnlockRange(length, first);
}

bool TFileHandler::UnlockBytes(std::uint64_t first, std::uint64_t last, std::uint64_t count) {
  return file_ != nullptr && file_->UnlockBytes(first, last, count);
}

bool TFileHandler::Exists() { return TFileList::Instance().Exists(file_name_, in_memory_); }

void TFileHandler::BeginAccess() {
  // Null is pushed too, so each EndAccess pops exactly one entry. The access lock is a recursive
  // mutex, so nested BeginAccess calls on the same file pair up.
  if (file_ != nullptr) file_->AccessLock().lock();
  accessed_.push_back(file_);
}

void TFileHandler::EndAccess() {
  if (accessed_.empty()) return;
  TAbstractFile* file = accessed_.back();
  accessed_.pop_back();
  // The lock is released on the file saved at BeginAccess time, not on the current file_, which
  // may have changed since.
  if (file != nullptr) file->AccessLock().unlock();
}

std::int64_t TFileHandler::ReadAt(std::uint64_t position, void* buffer, std::uint32_t count,
                                  bool allow_short) {
  if (file_ == nullptr) RaiseClosedError(TABULA_READERR);
  SetLastFileOSError(0);
  // One operation of the file object, under its access lock.
  const std::int64_t n = file_->ReadAt(handle_id_, buffer, count, position);
  if (n != static_cast<std::int64_t>(count) && !allow_short) RaiseFileError(TABULA_READERR);
  return n;
}

void TFileHandler::WriteAt(std::uint64_t position, const void* buffer, std::uint32_t count) {
  if (file_ == nullptr) RaiseClosedError(TABULA_WRITEERR);
  SetLastFileOSError(0);
  const std::int64_t n = file_->WriteAt(handle_id_, buffer, count, position);
  if (n != static_cast<std::int64_t>(count)) RaiseFileError(TABULA_WRITEERR);
}

}  // namespace tabula
