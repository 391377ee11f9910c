/*
 * Tests TTableLocks on real table files in a fresh temporary directory. Two lock objects on the
 * same files stand for two users. A counting platform replaces each lock wait, so a refused lock
 * fails quickly and its waits can be counted. FileLockHost gives each lock object its own file
 * handles and settings (disabled, strict, retry count, reported change), which the tests change
 * between calls. The tests that span processes fork a child with TFileList::ForgetAfterFork so
 * that the child opens the files itself, and they use a pipe to keep parent and child in step and
 * to send results back.
 */
#include "engine/storage/table_locks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/file/file_layer.h"
#include "tests/test_util/engine_errors.h"
#include "tests/test_util/process.h"

namespace tabula {
namespace {

// Real files, but lock waits only counted: a refused table lock then costs 32767 quick tries.
class CountingSleepPlatform : public TPlatform {
 public:
  // Counts each wait instead of sleeping: sleeps is the number of calls and slept is the sum of
  // the requested milliseconds. Because LockWaitTime is fixed at 100, the tests can expect slept
  // to be 100 times sleeps.
  void SleepMilliseconds(std::uint32_t milliseconds) override {
    ++sleeps;
    slept += milliseconds;
  }
  int sleeps = 0;
  std::uint64_t slept = 0;
};

// One table object's files and settings.
class FileLockHost : public TTableLockHost {
 public:
  // Each host opens its own handles on the files that SetUp created, so two hosts in one process
  // hold separate file objects, and the tests expect a lock taken through one host to refuse the
  // other.
  FileLockHost(const std::string& dir, bool with_blob) {
    data_.SetFileName(dir + "\\T.DAT");
    index_.SetFileName(dir + "\\T.IDX");
    data_.Open();
    index_.Open();
    // Without a BLOB file, BlobLockFile returns null, so the tests also cover a table whose locks
    // have no BLOB byte.
    if (with_blob) {
      blob_ = std::make_unique<TFileHandler>();
      blob_->SetFileName(dir + "\\T.BLB");
      blob_->Open();
    }
  }
  TFileHandler& DataLockFile() override { return data_; }
  TFileHandler& IndexLockFile() override { return index_; }
  TFileHandler* BlobLockFile() override { return blob_.get(); }
  bool LocksDisabled() const override { return disabled; }
  // Each change check is counted, and the lock calls return its answer: LockRead gives false while
  // report_change is false, and LockWrite gives true once it is set.
  bool CheckForChanges() override {
    ++checks;
    return report_change;
  }
  bool StrictChangeDetection() const override { return strict; }
  std::uint8_t LockRetryCount() const override { return retry_count; }
  std::uint16_t LockWaitTime() const override { return 100; }
  bool RemoteSession() const override { return false; }
  const std::string& LockTableName() const override { return name_; }

  bool disabled = false;
  bool report_change = false;
  bool strict = false;
  // The default of 15 matches the first row of RecordLockRetriesAsConfigured, which expects 15
  // waits.
  std::uint8_t retry_count = 15;
  int checks = 0;

 private:
  TFileHandler data_, index_;
  std::unique_ptr<TFileHandler> blob_;
  std::string name_ = "T";
};

class TableLocksTest : public ::testing::Test {
 protected:
  // Writes six bytes into each of the three files so that they exist before any host calls Open,
  // which does not create them.
  void SetUp() override {
    char tmpl[] = "/tmp/tabula-locks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
      TFileHandler file;
      file.SetFileName(dir_ + "\\T" + ext);
      file.CreateNew();
      file.Write("header", 6);
      file.Close();
    }
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
  CountingSleepPlatform platform_;
  // Installs platform_ for the fixture's lifetime. Members are destroyed in reverse order, so the
  // platform is removed before the object it points to is destroyed.
  TScopedPlatform scoped_{&platform_};
};

TEST_F(TableLocksTest, ReadersShareAWriterExcludesThem) {
  FileLockHost host_a(dir_, true), host_b(dir_, true);
  TTableLocks a(host_a), b(host_b);
  // Both readers get false because no change is reported. Only host_a's counter is checked, and it
  // shows one change check for one read lock.
  EXPECT_FALSE(a.LockRead());
  EXPECT_FALSE(b.LockRead());
  EXPECT_TRUE(a.ReadLockHeld() && b.ReadLockHeld());
  EXPECT_EQ(host_a.checks, 1);
  a.UnlockRead();
  b.UnlockRead();

  host_a.report_change = true;
  EXPECT_TRUE(a.LockWrite()) << "a write lock reports what the change check found";
  a.AssertInvariants();
  // b's read lock is refused by a's write lock. Each refused attempt waits once, so one refused
  // lock costs exactly kTableLockAttempts waits.
  EXPECT_EQ(ErrorOf([&] { b.LockRead(); }), TABULA_LOCKTIMEOUT);
  EXPECT_EQ(platform_.sleeps, kTableLockAttempts);
  EXPECT_EQ(ErrorOf([&] { b.LockWrite(); }), TABULA_LOCKTIMEOUT);
  EXPECT_FALSE(b.WriteLockHeld());
  b.AssertInvariants();
  a.UnlockWrite();
  // Once a's write lock is gone, b's write lock goes through without throwing.
  b.LockWrite();
  EXPECT_TRUE(b.WriteLockHeld());
  b.UnlockWrite();
  a.AssertInvariants();
}

// Inside a write lock, LockRead takes nothing. With locks disabled, every lock call does nothing
// and returns false. Only the first LockWrite runs a change check, so checks stays at 1.
TEST_F(TableLocksTest, OnlyOneTableLockPerOperation) {
  FileLockHost host(dir_, false);
  TTableLocks locks(host);
  locks.LockWrite();
  EXPECT_FALSE(locks.LockRead()) << "inside a write no read lock is taken";
  EXPECT_FALSE(locks.ReadLockHeld());
  locks.UnlockWrite();
  host.disabled = true;
  EXPECT_FALSE(locks.LockRead());
  EXPECT_FALSE(locks.LockWrite());
  EXPECT_FALSE(locks.LockRecord(5));
  EXPECT_FALSE(locks.ReadLockHeld() || locks.WriteLockHeld() || locks.HoldsRecordLock(5));
  EXPECT_EQ(host.checks, 1);
}

TEST_F(TableLocksTest, RecordLockRetriesAsConfigured) {
  struct Row {
    std::uint8_t retry_count;
    int sleeps;
  } rows[] = {{15, 15}, {0, 0}, {3, 3}};
  FileLockHost holder_host(dir_, false);
  TTableLocks holder(holder_host);
  // Taking the record lock also takes a read lock. UnlockRead then ends that read lock while
  // record 10 stays locked by holder.
  holder.LockRecord(10);
  holder.UnlockRead();
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.retry_count));
    FileLockHost host(dir_, false);
    host.retry_count = row.retry_count;
    TTableLocks locks(host);
    platform_.sleeps = 0;
    platform_.slept = 0;
    // Each fresh lock object is refused record 10 after retry_count waits of 100 ms.
    EXPECT_EQ(ErrorOf([&] { locks.LockRecord(10); }), TABULA_RECLOCKFAILED);
    EXPECT_EQ(platform_.sleeps, row.sleeps);
    EXPECT_EQ(platform_.slept, 100u * row.sleeps);
    EXPECT_FALSE(locks.ReadLockHeld()) << "a failed record lock gives its read lock back";
    // Record 11 is free, so LockRecord returns false because no change is reported. Its read lock
    // and its record lock are then released one by one.
    EXPECT_FALSE(locks.LockRecord(11));
    locks.UnlockRead();
    locks.UnlockRecord(11);
  }
  EXPECT_EQ(ErrorOf([&] { holder.LockRecord(0); }), TABULA_RECLOCKFAILED);
}

TEST_F(TableLocksTest, UnlocksInsideATransactionWaitForItsEnd) {
  FileLockHost host_a(dir_, false), host_b(dir_, false);
  // With no retries, b's refused locks fail at once and add no waits.
  host_b.retry_count = 0;
  TTableLocks a(host_a), b(host_b);
  a.SetInTransaction(true);
  a.LockTransaction();
  a.LockRecord(7);
  EXPECT_FALSE(a.ReadLockHeld()) << "a transaction needs no read lock";
  a.UnlockRecord(7);
  // Inside a transaction, UnlockRecord keeps the record locked until the transaction ends.
  EXPECT_TRUE(a.HoldsRecordLock(7));
  EXPECT_EQ(ErrorOf([&] { b.LockRecord(7); }), TABULA_RECLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { b.LockWrite(); }), TABULA_LOCKTIMEOUT)
      << "the transaction byte is the data file's share of every write lock";
  a.AssertInvariants();
  // The transaction flag is cleared before UnlockTransaction, which then releases the deferred
  // record lock, as the next check shows.
  a.SetInTransaction(false);
  a.UnlockTransaction();
  EXPECT_FALSE(a.HoldsRecordLock(7));
  b.LockRecord(7);
  b.UnlockRead();
  b.UnlockRecord(7);
  b.LockWrite();
  b.UnlockWrite();
}

// The lock bytes lie at the documented offsets: another process probing them sees exactly
// those bytes locked.
TEST_F(TableLocksTest, LayoutSeenFromAnotherProcess) {
  // The parent holds a write lock, a record lock on record 3 and the read lock that comes with it.
  // The child then probes single bytes with LockRange, where true means it could lock the byte, so
  // the byte was free.
  FileLockHost host(dir_, true);
  TTableLocks locks(host);
  locks.LockWrite();
  locks.LockRecord(3);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // ForgetAfterFork makes the child open its own handles, so its probes are checked against the
  // parent's locks instead of sharing them.
  TChildProcess child(&TFileList::ForgetAfterFork, [&] {
    FileLockHost probe(dir_, true);  // cannot throw: the files exist
    const bool results[] = {
        probe.DataLockFile().LockRange(1, 0xFFFFFFFFULL),           // transaction byte: held
        probe.DataLockFile().LockRange(1, 0xFFFFFFFEULL - 3),       // record 3: held
        probe.DataLockFile().LockRange(1, 0xFFFFFFFEULL - 4),       // record 4: free
        probe.IndexLockFile().LockRange(1, 0xFFFEFFFFULL),          // first write byte: held
        probe.IndexLockFile().LockRange(1, 0xFFFFFFFEULL),          // last write byte: held
        probe.IndexLockFile().LockRange(1, 0xFFFEFFFEULL),          // below the range: free
        probe.BlobLockFile()->LockRange(1, 0xFFFFFFFFULL - 77),     // BLOB read byte: held
    };
    char out[7];
    // One character per probe, in the order of results: '1' means free and '0' means held.
    for (int i = 0; i < 7; ++i) out[i] = results[i] ? '1' : '0';
    (void)!::write(pipe_fds[1], out, 7);
    return 0;
  });
  // The ninth... the eighth byte stays zero, so the seven bytes read form a terminated string for
  // EXPECT_STREQ.
  char in[8] = {};
  ASSERT_EQ(::read(pipe_fds[0], in, 7), 7);
  // The result is read before Wait, so the child has written it before it is reaped.
  child.Wait();
  EXPECT_STREQ(in, "0010010");
  locks.UnlockRead();
  locks.UnlockRecord(3);
  locks.UnlockWrite();
}

// A process killed while it holds record and write locks leaves none behind.
TEST_F(TableLocksTest, KilledHolderLeavesNoLock) {
  // The child takes a record lock and a write lock, signals through the pipe and pauses until it
  // is killed. The parent is refused while the child lives and succeeds once it is gone.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  TChildProcess child(&TFileList::ForgetAfterFork, [&] {
    FileLockHost host(dir_, false);
    TTableLocks locks(host);
    locks.LockRecord(10);
    locks.UnlockRead();  // the record lock's operation ends; the record stays locked
    locks.LockWrite();
    (void)!::write(pipe_fds[1], "x", 1);
    ::pause();
    // Reached only if pause returns.
    return 1;
  });
  char c;
  ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
  FileLockHost host(dir_, false);
  // No retries, so the record lock is refused at once; the refused write lock still costs
  // kTableLockAttempts counted waits.
  host.retry_count = 0;
  host.strict = true;  // probe the record byte alone: the held write lock would refuse reads
  TTableLocks locks(host);
  EXPECT_EQ(ErrorOf([&] { locks.LockRecord(10); }), TABULA_RECLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { locks.LockWrite(); }), TABULA_LOCKTIMEOUT);
  // After the kill, the same record lock and write lock go through for this process.
  child.Kill();
  locks.LockRecord(10);
  EXPECT_TRUE(locks.HoldsRecordLock(10));
  locks.UnlockRead();
  locks.LockWrite();
  EXPECT_TRUE(locks.WriteLockHeld());
  // ReleaseAll drops the write lock and the record lock in one call.
  locks.ReleaseAll();
  EXPECT_FALSE(locks.HoldsRecordLock(10));
}

}  // namespace
}  // namespace tabula
