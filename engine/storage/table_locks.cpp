/*
 * Coordinates table access between processes by locking byte ranges in the table's data, index and
 * optional BLOB lock files, and by tracking which locks this object holds. A read or scan lock
 * locks one byte chosen at random from the kReadLockRange bytes below kReadLockBase, in the index
 * file and, when there is one, the BLOB file. Many readers can hold such bytes at once, and a
 * collision only costs a retry. A write lock locks a fixed range in the same files, plus one
 * data-file byte at kTransactionLockOffset that it shares with the transaction lock. A record lock
 * is the data-file byte at RecordLockOffset(record_no), and unlocks asked for during a transaction
 * are held back until UnlockTransaction.
 */
#include "engine/storage/table_locks.h"

#include <cassert>
#include <chrono>

#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/file/file_layer.h"

namespace tabula {

// The seed mixes the scaled process id, the steady clock's tick count and this object's address,
// so processes and objects opened at the same moment still tend to draw different read bytes.
TTableLocks::TTableLocks(TTableLockHost& host)
    : host_(host),
      random_(static_cast<std::uint32_t>(
          CurrentPlatform().ProcessId() * 2654435761u ^
          static_cast<std::uint32_t>(
              std::chrono::steady_clock::now().time_since_epoch().count()) ^
          static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this)))) {}

TTableLocks::~TTableLocks() = default;

void TTableLocks::Raise(std::uint16_t code) const { RaiseTableError(code, host_.LockTableName()); }

bool TTableLocks::AnyTableLockHeld() const {
  return read_.held || scan_.held || write_lock_held_ || transaction_lock_held_;
}

// Makes up to kTableLockAttempts tries, sleeping kTableLockWaitMilliseconds after each failed one,
// and returns false once all have failed.
bool TTableLocks::LockWithRetries(TFileHandler& file, std::uint64_t length, std::uint64_t first) {
  for (int attempt = 1; attempt <= kTableLockAttempts; ++attempt) {
    if (file.LockRange(length, first)) return true;
    CurrentPlatform().SleepMilliseconds(kTableLockWaitMilliseconds);
  }
  return false;
}

// Each attempt draws a new index byte, and a new BLOB byte when there is a BLOB lock file. `held`
// is set only once every byte needed is locked. After kTableLockAttempts failures it raises
// TABULA_LOCKTIMEOUT, leaving nothing locked.
void TTableLocks::TakeReadBytes(TReadBytes& bytes) {
  std::uniform_int_distribution<std::uint32_t> draw(1, kReadLockRange);
  TFileHandler* blob = host_.BlobLockFile();
  for (int attempt = 1; attempt <= kTableLockAttempts; ++attempt) {
    bytes.index_byte = draw(random_);
    if (host_.IndexLockFile().LockRange(1, kReadLockBase - bytes.index_byte)) {
      if (blob == nullptr) {
        bytes.held = true;
        return;
      }
      bytes.blob_byte = draw(random_);
      if (blob->LockRange(1, kReadLockBase - bytes.blob_byte)) {
        bytes.held = true;
        return;
      }
      // Give the index byte back so that a waiting writer is not held up meanwhile.
      host_.IndexLockFile().UnlockRange(1, kReadLockBase - bytes.index_byte);
    }
    CurrentPlatform().SleepMilliseconds(kTableLockWaitMilliseconds);
  }
  Raise(TABULA_LOCKTIMEOUT);
}

void TTableLocks::ReleaseReadBytes(TReadBytes& bytes) {
  if (!bytes.held) return;
  // Cleared before unlocking, so a raise below does not leave the bytes still marked as held.
  bytes.held = false;
  bool released = true;
  if (TFileHandler* blob = host_.BlobLockFile()) {
    released = blob->UnlockRange(1, kReadLockBase - bytes.blob_byte);
  }
  // The unlock call comes before `&& released`, so the index byte is still released when the BLOB
  // unlock has already failed.
  released = host_.IndexLockFile().UnlockRange(1, kReadLockBase - bytes.index_byte) && released;
  if (!released) Raise(TABULA_UNLOCKFAILED);
}

// Returns false without locking while any table lock is held or locking is disabled. Otherwise it
// returns what CheckForChanges reports.
bool TTableLocks::LockRead() {
  if (AnyTableLockHeld() || host_.LocksDisabled()) return false;
  TakeReadBytes(read_);
  return host_.CheckForChanges();
}

void TTableLocks::UnlockRead() { ReleaseReadBytes(read_); }

bool TTableLocks::LockScan() {
  // The scan lock is independent of the short read lock that single operations take.
  if (scan_.held || write_lock_held_ || transaction_lock_held_ || host_.LocksDisabled()) {
    return false;
  }
  TakeReadBytes(scan_);
  return host_.CheckForChanges();
}

void TTableLocks::UnlockScan() { ReleaseReadBytes(scan_); }

// The data byte is taken only when a transaction does not already hold it, and took_data_byte
// records that. A later failure therefore gives back only what this call took. With a transaction
// lock held, the call returns false and does not check for changes.
bool TTableLocks::LockWrite() {
  if (write_lock_held_ || host_.LocksDisabled()) return false;
  const bool took_data_byte = !data_byte_held_;
  if (took_data_byte) {
    if (!LockWithRetries(host_.DataLockFile(), 1, kTransactionLockOffset)) {
      Raise(TABULA_LOCKTIMEOUT);
    }
    data_byte_held_ = true;
  }
  if (!LockWithRetries(host_.IndexLockFile(), kWriteLockLength, kWriteLockOffset)) {
    if (took_data_byte) {
      host_.DataLockFile().UnlockRange(1, kTransactionLockOffset);
      data_byte_held_ = false;
    }
    Raise(TABULA_LOCKTIMEOUT);
  }
  if (TFileHandler* blob = host_.BlobLockFile()) {
    if (!LockWithRetries(*blob, kWriteLockLength, kWriteLockOffset)) {
      host_.IndexLockFile().UnlockRange(kWriteLockLength, kWriteLockOffset);
      if (took_data_byte) {
        host_.DataLockFile().UnlockRange(1, kTransactionLockOffset);
        data_byte_held_ = false;
      }
      Raise(TABULA_LOCKTIMEOUT);
    }
    blob_write_held_ = true;
  }
  write_lock_held_ = true;
  if (transaction_lock_held_) return false;
  return host_.CheckForChanges();
}

void TTableLocks::UnlockWrite() {
  if (!write_lock_held_) return;
  write_lock_held_ = false;
  bool released = true;
  if (blob_write_held_) {
    blob_write_held_ = false;
    TFileHandler* blob = host_.BlobLockFile();
    released = blob != nullptr && blob->UnlockRange(kWriteLockLength, kWriteLockOffset);
  }
  released = host_.IndexLockFile().UnlockRange(kWriteLockLength, kWriteLockOffset) && released;
  // The data byte stays locked while the transaction lock still needs it.
  if (!transaction_lock_held_ && data_byte_held_) {
    data_byte_held_ = false;
    released = host_.DataLockFile().UnlockRange(1, kTransactionLockOffset) && released;
  }
  if (!released) Raise(TABULA_LOCKTIMEOUT);
}

// Reuses the data byte when a write lock already holds it, so write and transaction locks can be
// taken in either order.
bool TTableLocks::LockTransaction() {
  if (host_.LocksDisabled()) return false;
  if (!data_byte_held_) {
    if (!LockWithRetries(host_.DataLockFile(), 1, kTransactionLockOffset)) {
      Raise(TABULA_LOCKTIMEOUT);
    }
    data_byte_held_ = true;
  }
  transaction_lock_held_ = true;
  return host_.CheckForChanges();
}

void TTableLocks::UnlockTransaction() {
  if (transaction_lock_held_) {
    transaction_lock_held_ = false;
    if (!write_lock_held_ && data_byte_held_) {
      data_byte_held_ = false;
      if (!host_.DataLockFile().UnlockRange(1, kTransactionLockOffset)) Raise(TABULA_LOCKTIMEOUT);
    }
  }
  // Deferred unlocks are released even when no transaction lock was held. The set is moved out and
  // the member cleared, so ReleaseRecords works on a separate set.
  const TRecordSet deferred = std::move(deferred_unlocks_);
  deferred_unlocks_.clear();
  if (!ReleaseRecords(deferred)) Raise(TABULA_UNLOCKFAILED);
}

// Returns whether changes were detected. Unless strict change detection is on, a short read lock
// is taken around the attempt. It is dropped during each wait, so writers can proceed, and taken
// again only if no table lock is held by then. For example, with LockRetryCount 2 there are three
// tries, and TABULA_RECLOCKFAILED is raised after the third failure.
bool TTableLocks::LockRecord(std::int32_t record_no) {
  if (host_.LocksDisabled()) return false;
  if (record_no <= 0) Raise(TABULA_RECLOCKFAILED);
  // Within a transaction, locking a record that is already held is a no-op.
  if (in_transaction_ && locked_records_.count(record_no)) return false;
  if (host_.RemoteSession()) {
    locked_records_.insert(record_no);
    return false;
  }
  bool changed = false;
  bool took_read = false;
  if (!host_.StrictChangeDetection() && !read_.held) {
    changed = LockRead();
    took_read = read_.held;
  }
  const int attempts = 1 + host_.LockRetryCount();
  for (int attempt = 1;; ++attempt) {
    if (host_.DataLockFile().LockRange(1, RecordLockOffset(record_no))) {
      locked_records_.insert(record_no);
      // Locking again cancels any unlock that the transaction is still holding back.
      deferred_unlocks_.erase(record_no);
      // The read lock stays held until the operation's EndRead.
      return changed;
    }
    if (took_read) {
      UnlockRead();
      took_read = false;
    }
    if (attempt >= attempts) Raise(TABULA_RECLOCKFAILED);
    CurrentPlatform().SleepMilliseconds(host_.LockWaitTime());
    if (!changed && !host_.StrictChangeDetection() && !AnyTableLockHeld()) {
      changed = LockRead();
      took_read = read_.held;
    }
  }
}

// A record this object does not hold is ignored. It is forgotten before the unlock, so even a
// failed unlock leaves it untracked.
void TTableLocks::ReleaseRecordByte(std::int32_t record_no) {
  if (!locked_records_.count(record_no)) return;
  locked_records_.erase(record_no);
  if (host_.RemoteSession()) return;
  if (!host_.DataLockFile().UnlockRange(1, RecordLockOffset(record_no))) {
    Raise(TABULA_UNLOCKFAILED);
  }
}

// Takes the first held record as the lowest and the last as the highest, so it depends on the set
// iterating in ascending order. For example, with records {5, 6, 9} held, the first try unlocks
// the bytes of 9 to 5 as three locks. If that fails, it releases run {5, 6}, then {9}, and a run
// that will not go at once goes byte by byte.
bool TTableLocks::ReleaseRecords(const TRecordSet& records) {
  // The records of the set this object holds: how many, the lowest and the highest.
  std::uint64_t count = 0;
  std::int32_t low = 0;
  std::int32_t high = 0;
  for (const std::int32_t record_no : records) {
    if (!locked_records_.count(record_no)) continue;
    if (count++ == 0) low = record_no;
    high = record_no;
  }
  if (count == 0) return true;
  // Forgets only the records of the set within the run, never other records between its ends.
  auto forget = [&](std::int32_t from, std::int32_t to) {
    for (std::int32_t record_no = from; record_no <= to; ++record_no) {
      if (records.count(record_no)) locked_records_.erase(record_no);
    }
  };
  if (host_.RemoteSession()) {
    for (const std::int32_t record_no : records) locked_records_.erase(record_no);
    return true;
  }
  TFileHandler& file = host_.DataLockFile();
  // Record n's byte lies at base - n, so the highest record has the lowest byte. When the
  // process holds no other lock between the bytes of the lowest and the highest record, they
  // all go with one call.
  if (file.UnlockBytes(RecordLockOffset(high), RecordLockOffset(low), count)) {
    for (const std::int32_t record_no : records) locked_records_.erase(record_no);
    return true;
  }
  // Otherwise run by run: each run of consecutive records has neighbouring bytes.
  bool released = true;
  bool in_run = false;
  std::int32_t first = 0;
  std::int32_t last = 0;
  auto release_run = [&] {
    const std::uint64_t length = static_cast<std::uint64_t>(last - first) + 1;
    if (!file.UnlockBytes(RecordLockOffset(last), RecordLockOffset(first), length)) {
      for (std::int32_t record_no = first; record_no <= last; ++record_no) {
        released = file.UnlockRange(1, RecordLockOffset(record_no)) && released;
      }
    }
    forget(first, last);
  };
  for (const std::int32_t record_no : records) {
    if (!locked_records_.count(record_no)) continue;
    if (in_run && record_no == last + 1) {
      last = record_no;
      continue;
    }
    if (in_run) release_run();
    in_run = true;
    first = last = record_no;
  }
  if (in_run) release_run();
  return released;
}

void TTableLocks::UnlockRecord(std::int32_t record_no) {
  if (in_transaction_) {
    if (locked_records_.count(record_no)) deferred_unlocks_.insert(record_no);
    return;
  }
  ReleaseRecordByte(record_no);
}

void TTableLocks::ReleaseAll() {
  // Closing releases everything; failures to unlock are of no further interest then.
  try {
    UnlockScan();
  } catch (const ETabulaEngineError&) {
  }
  try {
    UnlockRead();
  } catch (const ETabulaEngineError&) {
  }
  try {
    UnlockWrite();
  } catch (const ETabulaEngineError&) {
  }
  transaction_lock_held_ = false;
  if (data_byte_held_) {
    data_byte_held_ = false;
    host_.DataLockFile().UnlockRange(1, kTransactionLockOffset);
  }
  deferred_unlocks_.clear();
  // A copy is needed because ReleaseRecords erases from locked_records_ while it iterates the set
  // it was given.
  const TRecordSet records = locked_records_;
  ReleaseRecords(records);
  locked_records_.clear();
  cursor_locks_.clear();
  in_transaction_ = false;
}

// Checked only in debug builds. The data byte is held exactly when a write or transaction lock is.
// Deferred records are still held, and deferred unlocks exist only inside a transaction.
void TTableLocks::AssertInvariants() const {
#ifndef NDEBUG
  assert(data_byte_held_ == (write_lock_held_ || transaction_lock_held_));
  for (std::int32_t record_no : deferred_unlocks_) assert(locked_records_.count(record_no));
  assert(in_transaction_ || deferred_unlocks_.empty());
#endif
}

}  // namespace tabula
