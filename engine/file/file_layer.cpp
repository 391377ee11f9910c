// The shared file objects and the process-wide file list.
#include "engine/file/file_layer.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>

#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"

namespace tabula {

namespace {

// The variable is thread_local, so a failure in one thread cannot overwrite another thread's error
// before RaiseFileError copies it into errno.
thread_local int last_file_os_error = 0;

// The mapping of operating-system errors to engine codes, in one place.
struct TOSErrorRow {
  int error;
  std::uint16_t code;
};
// Several errno values share one engine code; for example, EROFS and EEXIST both map to
// TABULA_OSEACCES. An errno that is not listed maps to TABULA_OSUNKNOWN.
constexpr TOSErrorRow kOSErrorMap[] = {
    {ENOENT, TABULA_OSENOENT}, {ENOTDIR, TABULA_OSENOENT}, {EMFILE, TABULA_OSEMFILE},
    {ENFILE, TABULA_OSEMFILE}, {EACCES, TABULA_OSEACCES},  {EPERM, TABULA_OSEACCES},
    {EROFS, TABULA_OSEACCES},  {ETXTBSY, TABULA_OSEACCES}, {EISDIR, TABULA_OSEACCES},
    {EEXIST, TABULA_OSEACCES}, {EAGAIN, TABULA_OSEACCES},  {EBADF, TABULA_OSEBADF},
    {ENOMEM, TABULA_OSENOMEM}, {ENODEV, TABULA_OSENODEV},  {ENXIO, TABULA_OSENODEV},
    {EXDEV, TABULA_OSENOTSAM},
};

// Records `error` as the last OS error and returns its negated engine code.
std::int32_t Failed(int error) {
  last_file_os_error = error;
  // Failed(ENOENT) returns -TABULA_OSENOENT. Callers pass such a value up, and TFileHandler
  // negates it again to raise the code.
  return -static_cast<std::int32_t>(EngineCodeForOSError(error));
}

// errno is read at once, before any cleanup call can change it.
std::int32_t FailedWithErrno() { return Failed(errno); }

// The key under which the list finds a name: disk names as POSIX paths, both folded by the
// Windows-1252 case rule.
std::string ListKey(const std::string& name, bool in_memory) {
  // Memory names lose their leading and trailing control bytes and blanks; disk names become
  // native paths. Both are then lower-cased, so "Data.DB" and "data.db" find the same entry.
  std::string key = in_memory ? TrimControlAndBlanks(name) : ToNativePath(name);
  for (char& c : key) c = static_cast<char>(LowerAnsi1252(static_cast<unsigned char>(c)));
  return key;
}

// The on-disk path of an engine name.
std::string DiskPath(const std::string& name) { return ResolvePathCase(ToNativePath(name)); }

// The two reserved bytes that carry the sharing mode of every open of a disk file.
constexpr std::uint64_t kShareByte = kShareLockOffset;
// The two bytes sit at kShareLockOffset and the byte after it. RangeIsFree keeps every user lock
// below kShareLockOffset, so user locks never touch these bytes.
constexpr std::uint64_t kReadOnlyExclusiveByte = kShareLockOffset + 1;

// Takes the sharing lock of a new descriptor: 0, or the errno of the failure (EACCES for a
// sharing conflict). On failure the caller closes the descriptor, which drops what was taken.
//  - shared open: a read lock on the share byte, then a test that no read-only exclusive
//    holder marks the second byte;
//  - exclusive open that can write: a write lock on the share byte;
//  - exclusive open that can only read (no write lock possible): a read lock on the second
//    byte, a read lock on the share byte, then a test that nobody else holds either byte.
// A shared opener locks, then tests; a read-only exclusive opener marks, then tests; so of two
// that race at least one sees the other.
int ClaimSharing(TPlatform& platform, int fd, bool exclusive, bool read_only) {
  // EAGAIN, meaning another process holds the lock, is reported as EACCES, so a sharing conflict
  // surfaces as access refused.
  auto refused = [] { return errno == EAGAIN ? EACCES : errno; };
  if (exclusive && !read_only) {
    // One write lock on the share byte conflicts with any other process's read or write lock
    // there, whichever of the two came first.
    return platform.LockRange(fd, kShareByte, 1, TRangeLockKind::kExclusive) == 0 ? 0 : refused();
  }
  if (exclusive) {
    // The second byte is marked before the share byte is locked, which is the order the race
    // argument above depends on.
    if (platform.LockRange(fd, kReadOnlyExclusiveByte, 1, TRangeLockKind::kShared) != 0) {
      return refused();
    }
  }
  if (platform.LockRange(fd, kShareByte, 1, TRangeLockKind::kShared) != 0) return refused();
  // A read-only exclusive opener tests both bytes (length 2) for any other holder. A shared opener
  // tests only the second byte, since other shared holders are allowed.
  const int others =
      exclusive ? platform.TestRangeLock(fd, kShareByte, 2, TRangeLockKind::kExclusive)
                : platform.TestRangeLock(fd, kReadOnlyExclusiveByte, 1, TRangeLockKind::kExclusive);
  // A negative result means the test itself failed, and its errno is returned. Zero means nobody
  // else holds the tested bytes.
  if (others < 0) return errno;
  return others == 0 ? 0 : EACCES;
}

bool RangesOverlap(const TAbstractFile::TLockEntry& entry, std::uint64_t first,
                   std::uint64_t last) {
  // Both ranges are inclusive at both ends: [3,5] and [5,9] overlap at byte 5.
  return first <= entry.last && entry.first <= last;
}

}  // namespace

std::uint16_t EngineCodeForOSError(int error) {
  for (const TOSErrorRow& row : kOSErrorMap) {
    if (row.error == error) return row.code;
  }
  return TABULA_OSUNKNOWN;
}

int LastFileOSError() { return last_file_os_error; }

void SetLastFileOSError(int error) { last_file_os_error = error; }

// ---------------------------------------------------------------- TAbstractFile

TAbstractFile::TAbstractFile(const std::string& file_name) : file_name_(CutText(file_name)) {}

TAbstractFile::~TAbstractFile() = default;

int TAbstractFile::FindHandle(std::int32_t id) {
  // The mutex is recursive, so methods that already hold access_lock_ can call FindHandle.
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

std::int64_t TAbstractFile::GetSize() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // size_ is the size kept by the object itself; TPhysicalFile overrides this method to ask the
  // file system.
  return static_cast<std::int64_t>(size_);
}

std::int32_t TAbstractFile::CreateNew() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  size_ = 0;
  return AddHandle();
}

std::int32_t TAbstractFile::OpenHandle() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return AddHandle();
}

void TAbstractFile::ReleaseHandle(std::int32_t id) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  const int index = FindHandle(id);
  if (index < 0) return;
  // The handle is erased by position. Ids stay unique because last_handle_id_ only ever rises.
  handles_.erase(handles_.begin() + index);
  --open_count_;
  // Locks belong to the users of the open file; with the last one gone none can remain.
  if (open_count_ == 0) range_locks_.clear();
}

std::int32_t TAbstractFile::Rename(const std::string& new_name) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // The base class only changes the stored name; there is no disk entry to move.
  file_name_ = CutText(new_name);
  return 0;
}

// The base versions of Remove and Flush have nothing to do, so they report success.
std::int32_t TAbstractFile::Remove() { return 0; }

bool TAbstractFile::Flush() { return true; }

bool TAbstractFile::SeekFromStart(std::int32_t id, std::uint64_t position) {
  // A position above INT64_MAX would turn negative when cast to the signed seek distance, so it is
  // refused before the cast.
  return position <= static_cast<std::uint64_t>(INT64_MAX) &&
         Seek(id, kSeekFromStart, static_cast<std::int64_t>(position)) >= 0;
}

std::int64_t TAbstractFile::ReadAt(std::int32_t id, void* buffer, std::uint32_t count,
                                   std::uint64_t position) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // The seek and the read happen under one hold of the lock, so no other thread can move this
  // handle between them. A failed seek returns -1.
  return SeekFromStart(id, position) ? Read(id, buffer, count) : -1;
}

std::int64_t TAbstractFile::WriteAt(std::int32_t id, const void* buffer, std::uint32_t count,
                                    std::uint64_t position) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return SeekFromStart(id, position) ? Write(id, buffer, count) : -1;
}

std::int64_t TAbstractFile::Seek(std::int32_t id, int origin, std::int64_t distance) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  const int index = FindHandle(id);
  // An unknown handle id or an unknown origin gives -1, and the handle's position stays as it was.
  if (index < 0) return -1;
  std::int64_t base;
  switch (origin) {
    case kSeekFromStart:
      base = 0;
      break;
    case kSeekFromCurrent:
      base = static_cast<std::int64_t>(handles_[index].position);
      break;
    case kSeekFromEnd:
      base = static_cast<std::int64_t>(size_);
      break;
    default:
      return -1;
  }
  std::int64_t position;
  // A sum that overflows or goes below zero is refused. For example, size 100 seeking -150 from
  // the end gives -50, so the result is -1.
  if (__builtin_add_overflow(base, distance, &position) || position < 0) return -1;
  handles_[index].position = static_cast<std::uint64_t>(position);
  return position;
}

bool TAbstractFile::LockRange(std::uint64_t length, std::uint64_t first) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // A range overlapping any held lock is refused, even a lock taken through this same object, so
  // each byte can be locked only once.
  if (!RangeIsFree(length, first)) return false;
  AddLock(length, first);
  return true;
}

bool TAbstractFile::UnlockRange(std::uint64_t length, std::uint64_t first) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  if (!HoldsLock(length, first)) return false;
  RemoveLock(length, first);
  return true;
}

bool TAbstractFile::UnlockBytes(std::uint64_t first, std::uint64_t last, std::uint64_t count) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // count must equal the number of single-byte locks found in [first, last]. With bytes 10, 11 and
  // 13 locked, UnlockBytes(10, 13, 3) succeeds and UnlockBytes(10, 13, 4) fails.
  if (count == 0 || first > last ||
      OneByteLocksIn(first, last) != static_cast<std::int64_t>(count)) {
    return false;
  }
  RemoveOneByteLocks(first, last);
  return true;
}

bool TAbstractFile::Exclusive() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return exclusive_;
}

void TAbstractFile::SetExclusive(bool value) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  exclusive_ = value;
}

bool TAbstractFile::ReadOnly() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return read_only_;
}

bool TAbstractFile::ReadOnlyAttribute() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return read_only_attribute_;
}

bool TAbstractFile::Temporary() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return temporary_;
}

void TAbstractFile::SetTemporary(bool value) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  temporary_ = value;
}

std::string TAbstractFile::FileName() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return file_name_;
}

void TAbstractFile::SetFileName(const std::string& value) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  file_name_ = CutText(value);
}

std::int32_t TAbstractFile::OpenCount() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return open_count_;
}

std::int32_t TAbstractFile::LastHandleId() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return last_handle_id_;
}

std::vector<TAbstractFile::TLockEntry> TAbstractFile::RangeLocks() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  std::vector<TLockEntry> locks;
  locks.reserve(range_locks_.size());
  for (const auto& entry : range_locks_) {
    const TLockEntry& lock = entry.second;
    // Merged single-byte runs are expanded into one entry per byte, so callers see each byte lock
    // exactly as it was taken.
    if (!lock.single_bytes) {
      locks.push_back(lock);
      continue;
    }
    for (std::uint64_t byte = lock.first; byte <= lock.last; ++byte) {
      locks.push_back(TLockEntry{byte, byte, 1});
    }
  }
  return locks;
}

std::int32_t TAbstractFile::AddHandle() {
  // Ids start at 1 and are never reused within the object, which leaves 0 free to mean "no
  // handle".
  ++last_handle_id_;
  handles_.push_back({last_handle_id_, 0});
  ++open_count_;
  return last_handle_id_;
}

bool TAbstractFile::RangeIsFree(std::uint64_t length, std::uint64_t first) const {
  // Three cases are refused: empty ranges, ranges starting in the reserved bytes, and ranges
  // reaching into them. The last test is written as a subtraction so that first + length cannot
  // overflow: with first = kShareLockOffset - 2, a length of 3 is refused.
  if (length == 0 || first >= kShareLockOffset || length > kShareLockOffset - first) {
    return false;
  }
  const std::uint64_t last = first + length - 1;
  // Entries are keyed by their first byte and never overlap, so the last entry starting at or
  // before `last` also ends furthest right. That makes it the only one that needs testing.
  auto it = range_locks_.upper_bound(last);
  if (it == range_locks_.begin()) return true;
  --it;
  return !RangesOverlap(it->second, first, last);
}

bool TAbstractFile::HoldsLock(std::uint64_t length, std::uint64_t first) const {
  auto it = range_locks_.upper_bound(first);
  if (it == range_locks_.begin()) return false;
  const TLockEntry& lock = std::prev(it)->second;
  // A length-1 unlock may name any byte inside a merged run; upper_bound already guarantees first
  // >= lock.first. A multi-byte range must match its start and length exactly.
  if (lock.single_bytes) return length == 1 && first <= lock.last;
  return lock.first == first && lock.length == length;
}

void TAbstractFile::AddLock(std::uint64_t length, std::uint64_t first) {
  if (length != 1) {
    // Multi-byte ranges are stored as separate entries and never merged, so they can only be
    // unlocked as a whole.
    range_locks_.emplace(first, TLockEntry{first, first + length - 1, length});
    return;
  }
  // The byte is free, so a run ending right before it or starting right after it is a
  // neighbour; both may exist.
  std::uint64_t last = first;
  const auto after = range_locks_.find(first + 1);
  if (after != range_locks_.end() && after->second.single_bytes) {
    // The byte takes over the run that starts right after it.
    last = after->second.last;
    range_locks_.erase(after);
  }
  const auto next = range_locks_.lower_bound(first);
  if (next != range_locks_.begin()) {
    TLockEntry& before = std::prev(next)->second;
    // For example, with run 10..11, lock 12, and run 13..15 already absorbed above, the earlier
    // run grows to 10..15 with length 6.
    if (before.single_bytes && before.last + 1 == first) {
      before.last = last;
      before.length = last - before.first + 1;
      return;
    }
  }
  range_locks_.emplace(first, TLockEntry{first, last, last - first + 1, true});
}

// length is unused because HoldsLock has already matched the range; here only the entry that holds
// `first` matters.
void TAbstractFile::RemoveLock(std::uint64_t /*length*/, std::uint64_t first) {
  // HoldsLock has confirmed that an entry starts at or before first, so stepping back from
  // upper_bound never passes begin().
  auto it = std::prev(range_locks_.upper_bound(first));
  if (!it->second.single_bytes) {
    range_locks_.erase(it);
    return;
  }
  RemoveOneByteLocks(first, first);
}

std::int64_t TAbstractFile::OneByteLocksIn(std::uint64_t first, std::uint64_t last) const {
  auto it = range_locks_.upper_bound(first);
  // The step back picks up a run that starts before first but reaches into the span.
  if (it != range_locks_.begin() && std::prev(it)->second.last >= first) --it;
  std::int64_t held = 0;
  for (; it != range_locks_.end() && it->first <= last; ++it) {
    const TLockEntry& lock = it->second;
    // A multi-byte lock in the span gives -1, which no positive count equals, so UnlockBytes
    // refuses to cut into it.
    if (!lock.single_bytes) return -1;
    // The overlap of the run and the span: run 5..9 with span 7..20 counts 3 bytes.
    held += static_cast<std::int64_t>(std::min(lock.last, last) - std::max(lock.first, first) + 1);
  }
  return held;
}

void TAbstractFile::RemoveOneByteLocks(std::uint64_t first, std::uint64_t last) {
  auto it = range_locks_.upper_bound(first);
  if (it != range_locks_.begin() && std::prev(it)->second.last >= first) --it;
  while (it != range_locks_.end() && it->first <= last) {
    const TLockEntry lock = it->second;
    // erase returns the next entry. A left remainder is re-added before it, and a right remainder
    // is keyed at last + 1, past the loop bound, so neither is visited again.
    it = range_locks_.erase(it);
    // What lies outside the span stays locked.
    if (lock.first < first) {
      range_locks_.emplace(lock.first, TLockEntry{lock.first, first - 1, first - lock.first, true});
    }
    if (lock.last > last) {
      range_locks_.emplace(last + 1, TLockEntry{last + 1, lock.last, lock.last - last, true});
    }
  }
}

// ---------------------------------------------------------------- TMemoryFile

TMemoryFile::TMemoryFile(const std::string& file_name) : TAbstractFile(file_name) {}

std::int32_t TMemoryFile::CreateNew() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // Swapping with an empty vector frees the buffer's memory, not just its contents.
  std::vector<std::uint8_t>().swap(data_);
  size_ = 0;
  return AddHandle();
}

std::int64_t TMemoryFile::Read(std::int32_t id, void* buffer, std::uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  const int index = FindHandle(id);
  // An unknown handle reads 0 bytes, while Write on an unknown handle fails with -1 and EBADF.
  if (index < 0) return 0;
  std::uint64_t& position = handles_[index].position;
  if (position >= size_) return 0;
  const std::uint64_t available = size_ - position;
  const std::uint64_t n = count < available ? count : available;
  if (n == 0) return 0;  // a read of nothing may name no buffer
  std::memcpy(buffer, data_.data() + position, n);
  position += n;
  return static_cast<std::int64_t>(n);
}

std::int64_t TMemoryFile::Write(std::int32_t id, const void* buffer, std::uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  const int index = FindHandle(id);
  if (index < 0) {
    last_file_os_error = EBADF;
    return -1;
  }
  std::uint64_t& position = handles_[index].position;
  // A zero-byte write sets the size to the handle position. Size 10 at position 4 zeroes bytes
  // 4..9 and leaves size 4. At position 20 the size grows to 20, and bytes 10..19 are already
  // zero.
  if (count == 0) {
    if (position < size_) {
      // Keep the bytes beyond the size zero, so a later write past the end leaves a zero gap.
      std::memset(data_.data() + position, 0, size_ - position);
    }
    if (!ResizeBuffer(position)) return -1;
    size_ = position;
    return 0;
  }
  // The first test stops position + count from wrapping around before the buffer is resized.
  if (position > UINT64_MAX - count || !ResizeBuffer(position + count)) return -1;
  std::memcpy(data_.data() + position, buffer, count);
  position += count;
  // Writing inside the file leaves the size alone; only a write past the end grows it.
  if (position > size_) size_ = position;
  return count;
}

std::size_t TMemoryFile::Capacity() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return data_.size();
}

bool TMemoryFile::ResizeBuffer(std::uint64_t size) {
  if (size == 0) {
    std::vector<std::uint8_t>().swap(data_);
    return true;
  }
  // The buffer never shrinks except to zero, so capacity can stay above size_.
  if (size <= data_.size()) return true;
  // The limit keeps the round-up below from overflowing and keeps the capacity a valid vector
  // size.
  if (size > static_cast<std::uint64_t>(PTRDIFF_MAX) - kMemoryFileGrowth) {
    last_file_os_error = ENOMEM;
    return false;
  }
  // The size is rounded up to a whole number of growth units: a size of 1 takes one unit, and
  // kMemoryFileGrowth + 1 takes two. resize fills new bytes with zero.
  const std::uint64_t capacity =
      (size + kMemoryFileGrowth - 1) / kMemoryFileGrowth * kMemoryFileGrowth;
  try {
    data_.resize(static_cast<std::size_t>(capacity), 0);
  } catch (const std::bad_alloc&) {
    last_file_os_error = ENOMEM;
    return false;
  } catch (const std::length_error&) {
    last_file_os_error = ENOMEM;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- TPhysicalFile

TPhysicalFile::TPhysicalFile(const std::string& file_name) : TAbstractFile(file_name) {}

TPhysicalFile::~TPhysicalFile() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // Destroying the object closes its descriptor, and CloseDescriptor first deletes a file marked
  // delete-on-close.
  if (fd_ >= 0) CloseDescriptor();
}

int TPhysicalFile::Descriptor() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return fd_;
}

std::int64_t TPhysicalFile::GetSize() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  if (fd_ < 0) {
    last_file_os_error = EBADF;
    return -1;
  }
  TFileStatus status;
  // The size is read from the file status on each call, so it includes what other processes have
  // written.
  if (CurrentPlatform().FileStatusOf(fd_, &status) != 0) {
    last_file_os_error = errno;
    return -1;
  }
  return static_cast<std::int64_t>(status.size);
}

std::int32_t TPhysicalFile::CreateNew() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  TPlatform& platform = CurrentPlatform();
  // An object being reused for a new file closes any old descriptor first.
  if (fd_ >= 0) CloseDescriptor();
  const std::string path = DiskPath(file_name_);
  TFileStatus status;
  if (platform.PathStatus(path, &status) == 0) {
    // Overwriting a file that carries the read-only attribute is refused, also for root.
    if (status.directory) return Failed(EISDIR);
    if (status.read_only_attribute) return Failed(EACCES);
  }
  // O_CREAT is used without O_TRUNC, so nothing is cut before the sharing claim below. The 0666
  // mode is still narrowed by the umask.
  const int fd = platform.OpenFile(path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) return FailedWithErrno();
  // Claim the file for this process alone before emptying it, so that a file another process
  // has open is never cut under it.
  if (const int error = ClaimSharing(platform, fd, true, false); error != 0) {
    platform.CloseFile(fd);
    return Failed(error);
  }
  if (platform.Truncate(fd, 0) != 0) {
    const int error = errno;
    platform.CloseFile(fd);
    return Failed(error);
  }
  fd_ = fd;
  native_path_ = path;
  // A new file is never read-only and never deleted on close, whatever its temporary flag says.
  position_ = 0;
  read_only_ = false;
  read_only_attribute_ = false;
  delete_on_close_ = false;
  return AddHandle();
}

std::int32_t TPhysicalFile::OpenHandle() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // The descriptor is opened only for the first handle. Later handles share fd_ and the single
  // position_, since Read, Write and Seek ignore the handle id.
  if (open_count_ == 0 || fd_ < 0) {
    const std::int32_t result = OpenDescriptor();
    if (result < 0) return result;
  }
  return AddHandle();
}

std::int32_t TPhysicalFile::OpenDescriptor() {
  TPlatform& platform = CurrentPlatform();
  const std::string path = DiskPath(file_name_);
  // The read-only flags are reset on every open, so they reflect the file as it is now.
  read_only_ = false;
  read_only_attribute_ = false;
  TFileStatus status;
  if (platform.PathStatus(path, &status) != 0) return FailedWithErrno();
  if (status.directory) return Failed(EISDIR);
  // A file with the read-only attribute is opened read-only from the start.
  if (status.read_only_attribute) {
    read_only_ = true;
    read_only_attribute_ = true;
  }
  int fd = platform.OpenFile(path, read_only_ ? O_RDONLY : O_RDWR, 0);
  if (fd < 0 && !read_only_ && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // A share or medium that refuses writing: read what can be read.
    fd = platform.OpenFile(path, O_RDONLY, 0);
    // If the fallback succeeds, the object is read-only for this opening; read_only_attribute_
    // stays false.
    if (fd >= 0) read_only_ = true;
  }
  if (fd < 0) return FailedWithErrno();
  // The sharing claim uses the object's exclusive flag, set by the list before OpenHandle.
  if (const int error = ClaimSharing(platform, fd, exclusive_, read_only_); error != 0) {
    platform.CloseFile(fd);
    return Failed(error);
  }
  fd_ = fd;
  native_path_ = path;
  position_ = 0;
  // A temporary file is deleted when its last handle closes.
  delete_on_close_ = temporary_;
  // 0 means success; OpenHandle then adds the handle and returns its id.
  return 0;
}

void TPhysicalFile::CloseDescriptor() {
  TPlatform& platform = CurrentPlatform();
  // Delete while the descriptor (and with it the sharing lock) is still held.
  if (delete_on_close_) platform.RemoveFile(native_path_);
  platform.CloseFile(fd_);
  fd_ = -1;
  position_ = 0;
  delete_on_close_ = false;
  // Closing the descriptor drops every fcntl lock the process held through it, so the local record
  // is cleared to match.
  range_locks_.clear();
}

void TPhysicalFile::ReleaseHandle(std::int32_t id) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // An unknown id is ignored, so the descriptor is not closed for a handle that was never open.
  if (FindHandle(id) < 0) return;
  TAbstractFile::ReleaseHandle(id);
  // The descriptor closes only with the last handle.
  if (open_count_ == 0 && fd_ >= 0) CloseDescriptor();
}

std::int32_t TPhysicalFile::Rename(const std::string& new_name) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  TPlatform& platform = CurrentPlatform();
  const std::string old_path = DiskPath(file_name_);
  // The new name keeps its own spelling; only its directory is matched to the disk.
  const std::string native_new = ToNativePath(new_name);
  const std::size_t slash = native_new.rfind('/');
  // Only the directory part is case-resolved. "Data/New.DB", where the disk holds "data/", becomes
  // "data/New.DB".
  const std::string new_path =
      slash == std::string::npos
          ? native_new
          : ResolvePathCase(native_new.substr(0, slash)) + native_new.substr(slash);
  // A rename never replaces another file, also one that differs in case only.
  TFileStatus old_status, existing;
  // The check uses the fully case-resolved new name. Same device and inode means it is the old
  // file itself, so a case-only rename is allowed.
  if (platform.PathStatus(ResolvePathCase(native_new), &existing) == 0) {
    if (platform.PathStatus(old_path, &old_status) != 0) return FailedWithErrno();
    if (existing.device != old_status.device || existing.inode != old_status.inode) {
      return Failed(EEXIST);
    }
  }
  if (platform.RenameFile(old_path, new_path) != 0) return FailedWithErrno();
  file_name_ = CutText(new_name);
  // native_path_ follows the rename only while a descriptor is open, so a delete-on-close removes
  // the file under its new path.
  if (fd_ >= 0) native_path_ = new_path;
  return 0;
}

std::int32_t TPhysicalFile::Remove() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  TPlatform& platform = CurrentPlatform();
  const std::string path = DiskPath(file_name_);
  TFileStatus status;
  if (platform.PathStatus(path, &status) != 0) return FailedWithErrno();
  // Directories are refused with EISDIR; only files are removed.
  if (status.directory) return Failed(EISDIR);
  if (platform.RemoveFile(path) != 0) return FailedWithErrno();
  return 0;
}

// The handle id is ignored; every handle reads at the one shared position_.
std::int64_t TPhysicalFile::Read(std::int32_t, void* buffer, std::uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return ReadLocked(buffer, count);
}

std::int64_t TPhysicalFile::ReadAt(std::int32_t, void* buffer, std::uint32_t count,
                                   std::uint64_t position) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  // MoveTo and the read share one hold of the lock, so no other thread can move position_ between
  // them.
  return MoveTo(position) ? ReadLocked(buffer, count) : -1;
}

bool TPhysicalFile::MoveTo(std::uint64_t position) {
  // Positions above INT64_MAX are refused with EINVAL before position_ is changed.
  if (position > static_cast<std::uint64_t>(INT64_MAX)) {
    last_file_os_error = EINVAL;
    return false;
  }
  position_ = position;
  return true;
}

std::int64_t TPhysicalFile::ReadLocked(void* buffer, std::uint32_t count) {
  if (fd_ < 0) {
    last_file_os_error = EBADF;
    return -1;
  }
  // A positional read at position_ that then advances position_ by the byte count; at the end of
  // the file it returns 0.
  const std::int64_t n = CurrentPlatform().ReadAt(fd_, buffer, count, position_);
  if (n < 0) {
    last_file_os_error = errno;
    return -1;
  }
  position_ += static_cast<std::uint64_t>(n);
  return n;
}

std::int64_t TPhysicalFile::Write(std::int32_t, const void* buffer, std::uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return WriteLocked(buffer, count);
}

std::int64_t TPhysicalFile::WriteAt(std::int32_t, const void* buffer, std::uint32_t count,
                                    std::uint64_t position) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  return MoveTo(position) ? WriteLocked(buffer, count) : -1;
}

std::int64_t TPhysicalFile::WriteLocked(const void* buffer, std::uint32_t count) {
  if (fd_ < 0) {
    last_file_os_error = EBADF;
    return -1;
  }
  TPlatform& platform = CurrentPlatform();
  // A zero-byte write truncates at position_, as in TMemoryFile; CopyFrom uses this to cut off an
  // old tail.
  if (count == 0) {
    if (platform.Truncate(fd_, position_) != 0) {
      last_file_os_error = errno;
      return -1;
    }
    return 0;
  }
  const std::int64_t n = platform.WriteAt(fd_, buffer, count, position_);
  if (n < 0) {
    last_file_os_error = errno;
    return -1;
  }
  // A short write on a regular file means the device is full.
  if (n < static_cast<std::int64_t>(count)) last_file_os_error = ENOSPC;
  position_ += static_cast<std::uint64_t>(n);
  return n;
}

bool TPhysicalFile::Flush() {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  if (fd_ < 0) {
    last_file_os_error = EBADF;
    return false;
  }
  if (CurrentPlatform().SyncFile(fd_) != 0) {
    last_file_os_error = errno;
    return false;
  }
  return true;
}

std::int64_t TPhysicalFile::Seek(std::int32_t, int origin, std::int64_t distance) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  if (fd_ < 0) {
    last_file_os_error = EBADF;
    return -1;
  }
  std::int64_t base;
  switch (origin) {
    case kSeekFromStart:
      base = 0;
      break;
    case kSeekFromCurrent:
      base = static_cast<std::int64_t>(position_);
      break;
    case kSeekFromEnd:
      // The end is taken from the file status, so it includes growth caused by other processes.
      base = GetSize();
      // GetSize has already recorded the error.
      if (base < 0) return -1;
      break;
    default:
      last_file_os_error = EINVAL;
      return -1;
  }
  std::int64_t position;
  if (__builtin_add_overflow(base, distance, &position) || position < 0) {
    last_file_os_error = EINVAL;
    return -1;
  }
  position_ = static_cast<std::uint64_t>(position);
  return position;
}

bool TPhysicalFile::LockRange(std::uint64_t length, std::uint64_t first) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  if (fd_ < 0 || !RangeIsFree(length, first)) return false;
  // A read-only descriptor takes a shared lock, and a writable one takes an exclusive lock.
  const TRangeLockKind kind = read_only_ ? TRangeLockKind::kShared : TRangeLockKind::kExclusive;
  if (CurrentPlatform().LockRange(fd_, first, length, kind) != 0) {
    last_file_os_error = errno;
    return false;
  }
  // The range is recorded only after the OS has granted it, so the local record never claims a
  // range the OS refused.
  AddLock(length, first);
  return true;
}

bool TPhysicalFile::UnlockRange(std::uint64_t length, std::uint64_t first) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  if (fd_ < 0 || !HoldsLock(length, first)) return false;
  if (CurrentPlatform().UnlockRange(fd_, first, length) != 0) {
    last_file_os_error = errno;
    return false;
  }
  // The local record changes only after the OS unlock succeeds.
  RemoveLock(length, first);
  return true;
}

bool TPhysicalFile::UnlockBytes(std::uint64_t first, std::uint64_t last, std::uint64_t count) {
  std::lock_guard<std::recursive_mutex> guard(access_lock_);
  if (fd_ < 0 || count == 0 || first > last ||
      OneByteLocksIn(first, last) != static_cast<std::int64_t>(count)) {
    return false;
  }
  // Every lock of the process in the span goes; bytes in it that the process does not hold
  // are not affected, whoever holds them.
  if (CurrentPlatform().UnlockRange(fd_, first, last - first + 1) != 0) {
    last_file_os_error = errno;
    return false;
  }
  RemoveOneByteLocks(first, last);
  return true;
}

// ---------------------------------------------------------------- TFileList

namespace {

std::mutex& InstanceLock() {
  // A function-local static is built on first use, whatever the order of static initialization.
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TFileList>& InstanceSlot() {  // guarded by InstanceLock()
  // Never destroyed: engine shutdown may run from another static's destructor at exit (the
  // session list's), after a static slot of its own would already be gone.
  static auto* instance = new std::unique_ptr<TFileList>();
  return *instance;
}

// Moves the whole of `source` (from its start) to `destination` at its position, block by
// block, compressing each block as one zlib stream when asked. REQUIRES: both access locks held.
std::int32_t CopyBlocks(TAbstractFile* source, std::int32_t source_handle,
                        TAbstractFile* destination, std::int32_t destination_handle, bool compress,
                        std::uint16_t progress_step, const TCopyProgress& progress,
                        void* progress_data) {
  std::vector<std::uint8_t> buffer(kCopyBlockSize);
  // compressBound gives zlib's worst-case output size for one block, so compress2 never runs short
  // of output space.
  std::vector<std::uint8_t> packed(compress ? compressBound(kCopyBlockSize) : 0);
  // The total is read once, at the start, and used only for progress.
  const std::int64_t total = source->GetSize();
  if (total < 0) return -TABULA_READERR;
  // Seek returns the new position, so anything other than 0 means the source could not be rewound.
  if (source->Seek(source_handle, kSeekFromStart, 0) != 0) return -TABULA_READERR;
  std::uint64_t done = 0;
  std::int32_t reported = 0;
  for (;;) {
    const std::int64_t n = source->Read(source_handle, buffer.data(), kCopyBlockSize);
    // A failed read would otherwise end the copy early and pass a cut file off as complete.
    if (n < 0) return -TABULA_READERR;
    if (n > 0) {
      const std::uint8_t* out = buffer.data();
      std::uint32_t out_length = static_cast<std::uint32_t>(n);
      if (compress) {
        uLongf packed_length = static_cast<uLongf>(packed.size());
        // Each block is compressed on its own at level 9, the highest zlib level.
        if (compress2(packed.data(), &packed_length, buffer.data(), static_cast<uLong>(n), 9) !=
            Z_OK) {
          return -TABULA_COMPRESS;
        }
        out = packed.data();
        out_length = static_cast<std::uint32_t>(packed_length);
      }
      if (destination->Write(destination_handle, out, out_length) !=
          static_cast<std::int64_t>(out_length)) {
        return -TABULA_WRITEERR;
      }
      if (progress) {
        // done counts source bytes, not compressed bytes, so it stays comparable with total.
        done += static_cast<std::uint64_t>(n);
        // A file that grows while it is copied never reports more than 100.
        const std::uint64_t whole = static_cast<std::uint64_t>(total);
        // An empty source (total 0) always reports 100, which avoids dividing by zero. With total
        // 1000 and done 250, the result is 25.
        const std::int32_t percent =
            done >= whole ? 100 : static_cast<std::int32_t>(done * 100 / whole);
        // A report is made only after the percentage has risen by progress_step. With a step of
        // 10, after reporting 25 the next report comes at 35 or above. A step of 0 reports every
        // block.
        if (percent >= reported + progress_step) {
          progress(percent, progress_data);
          reported = percent;
        }
      }
    }
    // A short block, including an empty one, ends the copy; a source that is an exact multiple of
    // the block size ends on its next, empty read.
    if (n < static_cast<std::int64_t>(kCopyBlockSize)) break;
  }
  return 0;
}

}  // namespace

TFileList::TFileList() = default;

TFileList::~TFileList() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Clearing the list destroys every file object in it, and physical ones close their descriptors.
  files_.clear();
}

void TFileList::Initialize() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  // Calling Initialize again, or after Instance has already created the list, keeps the existing
  // list.
  if (!InstanceSlot()) InstanceSlot() = std::make_unique<TFileList>();
}

void TFileList::Shutdown() {
  std::unique_ptr<TFileList> list;
  {
    std::lock_guard<std::mutex> guard(InstanceLock());
    // The list is moved out under InstanceLock and destroyed only when `list` leaves scope, after
    // the lock has been released.
    list = std::move(InstanceSlot());
  }
}

// The object is deliberately leaked, and the next Instance call builds a new empty list.
void TFileList::ForgetAfterFork() {
  // The parent's objects are left as they are: freeing them would close or delete files.
  static_cast<void>(InstanceSlot().release());
}

TFileList& TFileList::Instance() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  // The list is created on first use, so Initialize is not required before Instance.
  if (!InstanceSlot()) InstanceSlot() = std::make_unique<TFileList>();
  return *InstanceSlot();
}

// Find takes no lock itself; every public method here calls it while holding lock_.
TAbstractFile* TFileList::Find(const std::string& name, bool in_memory) {
  const std::string key = ListKey(name, in_memory);
  for (const TListEntry& entry : files_) {
    // A memory file and a disk file with the same name are separate entries.
    if (entry.in_memory == in_memory && entry.key == key) return entry.file.get();
  }
  return nullptr;
}

void TFileList::Add(std::unique_ptr<TAbstractFile> file, const std::string& name, bool in_memory) {
  files_.push_back({ListKey(name, in_memory), in_memory, std::move(file)});
}

void TFileList::Drop(TAbstractFile* file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->file.get() == file) {
      // Erasing the entry destroys the file object, because the list owns it.
      files_.erase(it);
      return;
    }
  }
}

bool TFileList::Listed(const TAbstractFile* file) const {
  for (const TListEntry& entry : files_) {
    // Only pointers are compared; nothing is dereferenced, so a dangling pointer can be tested.
    if (entry.file.get() == file) return true;
  }
  return false;
}

std::int32_t TFileList::CreateNew(const std::string& name, bool in_memory, bool temporary,
                                  TAbstractFile** file) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  *file = nullptr;
  TAbstractFile* target = Find(name, in_memory);
  // An open file cannot be re-created. A listed file with no handles is reused; for example, a
  // memory file stays listed after it is closed.
  if (target != nullptr && target->OpenCount() > 0) return Failed(EACCES);
  std::unique_ptr<TAbstractFile> created;
  if (target == nullptr) {
    if (in_memory) {
      created = std::make_unique<TMemoryFile>(name);
    } else {
      created = std::make_unique<TPhysicalFile>(name);
    }
    target = created.get();
  }
  target->SetFileName(name);
  // A newly created file is always exclusive, so a later Open fails until its handle closes.
  target->SetExclusive(true);
  target->SetTemporary(temporary);
  const std::int32_t result = target->CreateNew();
  // A new memory object is listed even if CreateNew failed; a new disk object is listed only on
  // success.
  if (created) {
    // A disk file object lives only while a handle is open.
    if (result < 0 && !in_memory) return result;
    Add(std::move(created), name, in_memory);
  } else if (result < 0 && !in_memory) {
    // A listed disk object whose re-creation fails is dropped, since it has no handle.
    Drop(target);
  }
  // *file is set only for a valid handle id; it stays null on any failure.
  if (result > 0) *file = target;
  return result;
}

std::int32_t TFileList::Open(const std::string& name, bool in_memory, bool temporary,
                             bool exclusive, TAbstractFile** file, bool* read_only,
                             bool* read_only_attribute) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  *file = nullptr;
  *read_only = false;
  *read_only_attribute = false;
  TAbstractFile* target = Find(name, in_memory);
  std::unique_ptr<TAbstractFile> created;
  if (target != nullptr) {
    if (target->OpenCount() > 0) {
      // A second opener is refused if either the current holder or the newcomer asks for exclusive
      // use. While the file is open, its flags stay as the first opener set them.
      if (target->Exclusive() || exclusive) return Failed(EACCES);
    } else {
      target->SetExclusive(exclusive);
      target->SetTemporary(temporary);
    }
  } else {
    // A memory file can be opened only after CreateNew has made it.
    if (in_memory) return Failed(ENOENT);
    created = std::make_unique<TPhysicalFile>(name);
    created->SetExclusive(exclusive);
    created->SetTemporary(temporary);
    target = created.get();
  }
  const std::int32_t result = target->OpenHandle();
  if (result < 0) {
    // A listed disk object left with no handles is dropped. A newly made one is destroyed when
    // `created` leaves scope.
    if (!in_memory && !created && target->OpenCount() == 0) Drop(target);
    return result;
  }
  // A new object is listed only after its first handle has opened.
  if (created) Add(std::move(created), name, in_memory);
  *file = target;
  *read_only = target->ReadOnly();
  *read_only_attribute = target->ReadOnlyAttribute();
  return result;
}

std::int32_t TFileList::Close(TAbstractFile* file, bool in_memory, std::int32_t handle) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Only a listed object is touched: the pointer may be stale.
  if (!Listed(file) || file->InMemory() != in_memory || file->OpenCount() == 0) {
    return Failed(ENOENT);
  }
  file->ReleaseHandle(handle);
  if (file->OpenCount() > 0) return 0;
  // A disk object leaves the list with its last handle. A memory file stays listed and keeps its
  // data unless it is temporary.
  if (!in_memory) {
    Drop(file);
  } else if (file->Temporary()) {
    // This nested call is allowed because lock_ is a recursive mutex.
    return Remove(file->FileName(), true);
  }
  return 0;
}

std::int32_t TFileList::Rename(const std::string& old_name, bool in_memory,
                               const std::string& new_name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TAbstractFile* target = Find(old_name, in_memory);
  if (target != nullptr) {
    if (target->OpenCount() > 0) return Failed(EACCES);
    if (in_memory) {
      TAbstractFile* other = Find(new_name, true);
      // A memory file may not take another listed file's name; renaming to its own name in a
      // different case is allowed.
      if (other != nullptr && other != target) return Failed(EEXIST);
    }
    const std::int32_t result = target->Rename(new_name);
    if (result == 0) {
      for (TListEntry& entry : files_) {
        // The entry is re-keyed so that Find locates the file by its new name.
        if (entry.file.get() == target) entry.key = ListKey(new_name, in_memory);
      }
    }
    return result;
  }
  if (in_memory) return Failed(ENOENT);
  // The destination may be open in this process under its own name.
  TAbstractFile* destination = Find(new_name, false);
  if (destination != nullptr && destination->OpenCount() > 0) return Failed(EACCES);
  // An unlisted disk file is renamed through a short-lived object that never opens a descriptor,
  // so destroying it closes nothing.
  TPhysicalFile file(old_name);
  return file.Rename(new_name);
}

std::int32_t TFileList::Remove(const std::string& name, bool in_memory) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TAbstractFile* target = Find(name, in_memory);
  if (target != nullptr) {
    if (target->OpenCount() > 0) return Failed(EACCES);
    const std::int32_t result = target->Remove();
    // The object is dropped whatever Remove returned; for a memory file, dropping it frees its
    // data.
    Drop(target);
    return result;
  }
  if (in_memory) return Failed(ENOENT);
  TPhysicalFile file(name);
  return file.Remove();
}

bool TFileList::Exists(const std::string& name, bool in_memory) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Find(name, in_memory) != nullptr) return true;
  if (in_memory) return false;
  TFileStatus status;
  // errno is saved around PathStatus so that Exists leaves it unchanged.
  const int saved_errno = errno;
  const bool exists =
      CurrentPlatform().PathStatus(DiskPath(name), &status) == 0 && !status.directory;
  errno = saved_errno;
  return exists;
}

std::int32_t TFileList::CopyTo(TAbstractFile* source, std::int32_t source_handle,
                               const std::string& destination_name, bool compress,
                               std::uint16_t progress_step, const TCopyProgress& progress,
                               void* progress_data) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TAbstractFile* destination = nullptr;
  // The destination is the same kind of file as the source, and CreateNew refuses one that is
  // open.
  const std::int32_t handle = CreateNew(destination_name, source->InMemory(), false, &destination);
  if (handle < 0) return handle;
  std::int32_t result;
  {
    // The source lock is taken before the destination lock, both while lock_ is held.
    std::lock_guard<std::recursive_mutex> source_guard(source->AccessLock());
    std::lock_guard<std::recursive_mutex> destination_guard(destination->AccessLock());
    result = CopyBlocks(source, source_handle, destination, handle, compress, progress_step,
                        progress, progress_data);
  }
  // The destination's handle is closed whatever the copy returned; the copy's result, not the
  // close's, is returned.
  Close(destination, destination->InMemory(), handle);
  return result;
}

std::int32_t TFileList::CopyFrom(TAbstractFile* destination, std::int32_t destination_handle,
                                 const std::string& source_name, bool compress,
                                 std::uint16_t progress_step, const TCopyProgress& progress,
                                 void* progress_data) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TAbstractFile* source = nullptr;
  bool read_only = false;
  bool read_only_attribute = false;
  const bool in_memory = destination->InMemory();
  // The source is opened exclusive, so the copy is refused while anyone else has the source open.
  const std::int32_t handle =
      Open(source_name, in_memory, false, true, &source, &read_only, &read_only_attribute);
  if (handle < 0) return handle;
  std::int32_t result;
  {
    std::lock_guard<std::recursive_mutex> source_guard(source->AccessLock());
    std::lock_guard<std::recursive_mutex> destination_guard(destination->AccessLock());
    // The destination is rewound, so the copy overwrites it from its first byte.
    result = destination->Seek(destination_handle, kSeekFromStart, 0) == 0 ? 0 : -TABULA_WRITEERR;
    if (result == 0) {
      result = CopyBlocks(source, handle, destination, destination_handle, compress, progress_step,
                          progress, progress_data);
    }
    // The destination ends where the copy ends; a longer old file must not keep its tail.
    if (result == 0 && destination->Write(destination_handle, nullptr, 0) != 0) {
      result = -TABULA_WRITEERR;
    }
  }
  // The source's handle is closed, and with it the descriptor of a disk source.
  Close(source, in_memory, handle);
  return result;
}

std::size_t TFileList::Count() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The count is of listed objects; memory files count even with no handle open.
  return files_.size();
}

}  // namespace tabula
