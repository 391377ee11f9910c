#include "engine/storage/file_swap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/platform_test_util.h"

namespace tabula {
namespace {

// The instrumented platform, and in addition:
//  - the `n`th call of one kind fails (FailCallAt), for every kind a swap makes, so that a
//    loop can fail each call of a Commit in turn;
//  - paths under `other_device` report a device of their own, so that the copy between
//    devices runs on one file system.
class TSwapPlatform : public TInstrumentedPlatform {
 public:
  std::string other_device;

  void FailCallAt(TCall call, std::uint64_t n, int error) {
    fault_call_ = call;
    fault_at_ = n;
    fault_error_ = error;
    seen_ = 0;
  }
  // Whether the call armed by FailCallAt was made.
  bool FaultReached() const { return seen_ >= fault_at_; }

  int OpenFile(const std::string& path, int flags, unsigned mode) override {
    return Fault(kOpen) ? -1 : TInstrumentedPlatform::OpenFile(path, flags, mode);
  }
  std::int64_t ReadAt(int fd, void* buffer, std::size_t count, std::uint64_t offset) override {
    return Fault(kRead) ? -1 : TInstrumentedPlatform::ReadAt(fd, buffer, count, offset);
  }
  std::int64_t WriteAt(int fd, const void* buffer, std::size_t count,
                       std::uint64_t offset) override {
    return Fault(kWrite) ? -1 : TInstrumentedPlatform::WriteAt(fd, buffer, count, offset);
  }
  int SyncFile(int fd) override { return Fault(kSync) ? -1 : TInstrumentedPlatform::SyncFile(fd); }
  int PathStatus(const std::string& path, TFileStatus* status) override {
    if (Fault(kPathStatus)) return -1;
    const int result = TInstrumentedPlatform::PathStatus(path, status);
    if (result == 0 && !other_device.empty() && path.rfind(other_device, 0) == 0) {
      status->device += 1;
    }
    return result;
  }
  int RemoveFile(const std::string& path) override {
    return Fault(kRemove) ? -1 : TInstrumentedPlatform::RemoveFile(path);
  }
  int RenameFile(const std::string& old_path, const std::string& new_path) override {
    if (before_rename) before_rename();
    return Fault(kRename) ? -1 : TInstrumentedPlatform::RenameFile(old_path, new_path);
  }
  int LinkFile(const std::string& existing_path, const std::string& new_path) override {
    if (before_rename) before_rename();
    return Fault(kLink) ? -1 : TInstrumentedPlatform::LinkFile(existing_path, new_path);
  }
  // Called before every rename and link.
  std::function<void()> before_rename;

 private:
  bool Fault(TCall call) {
    if (call != fault_call_ || ++seen_ != fault_at_) return false;
    errno = fault_error_;
    return true;
  }

  TCall fault_call_ = kCallCount;
  std::uint64_t fault_at_ = 0;
  int fault_error_ = 0;
  std::uint64_t seen_ = 0;
};

// Every file under a directory (relative path to contents).
using TFiles = std::map<std::string, std::string>;

// `length` bytes of every value, starting at `first`.
std::string Bytes(std::size_t length, unsigned first) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((first + i * 7) % 256);
  return bytes;
}

// Where the new files lie.
enum class TPlace { kBesideTable, kOtherDirectory, kOtherDevice };

const char* PlaceName(TPlace place) {
  switch (place) {
    case TPlace::kBesideTable:
      return "beside the table";
    case TPlace::kOtherDirectory:
      return "in another directory";
    case TPlace::kOtherDevice:
      return "on another device";
  }
  return "";
}

// A table STAFF with a data file, an index file and a stale data backup of an earlier swap;
// the new files are a data file, an index file and a BLOB file the table did not have. The new
// data file is larger than one copy transfer.
class FileSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "fileswap_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern + "/";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  TFiles Snapshot() const {
    TFiles files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      std::string contents(entry.file_size(), '\0');
      std::ifstream(entry.path(), std::ios::binary).read(contents.data(), contents.size());
      files[std::filesystem::relative(entry.path(), root_).string()] = contents;
    }
    return files;
  }
  void WriteFiles(const TFiles& files) const {
    for (const auto& [name, contents] : files) {
      std::filesystem::create_directories(std::filesystem::path(root_ + name).parent_path());
      std::ofstream(root_ + name, std::ios::binary) << contents;
    }
  }

  // Where the new files of `place` lie, relative to the root.
  static std::string NewDirectory(TPlace place) {
    return place == TPlace::kBesideTable ? "table/NEW" : "new/STAFF";
  }

  // Lays out the old table and the new files; returns the files as they are.
  TFiles MakeTable(TPlace place) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "table");
    std::filesystem::create_directories(root_ + "new");
    const std::string n = NewDirectory(place);
    const TFiles files = {
        {"table/STAFF.DAT", Bytes(300, 1)},  {"table/STAFF.IDX", Bytes(2048, 2)},
        {"table/STAFF.DBK", "stale backup"}, {n + ".DAT", Bytes(kSwapCopyBlockSize + 1000, 3)},
        {n + ".IDX", Bytes(4096, 4)},        {n + ".BLB", Bytes(512, 5)},
    };
    WriteFiles(files);
    return files;
  }

  // The files after a swap of the table MakeTable laid out: the new files are gone from
  // wherever they were.
  static TFiles Swapped(bool keep_backups) {
    TFiles files = {
        {"table/STAFF.DAT", Bytes(kSwapCopyBlockSize + 1000, 3)},
        {"table/STAFF.IDX", Bytes(4096, 4)},
        {"table/STAFF.BLB", Bytes(512, 5)},
    };
    if (keep_backups) {
      files["table/STAFF.DBK"] = Bytes(300, 1);
      files["table/STAFF.IBK"] = Bytes(2048, 2);
    }
    return files;
  }

  void Commit(TPlace place, bool keep_backups) {
    const std::string n = root_ + NewDirectory(place);
    TFileSwap swap(root_ + "table/STAFF");
    swap.Add(".DAT", n + ".DAT", ".DBK");
    swap.Add(".IDX", n + ".IDX", ".IBK");
    swap.Add(".BLB", n + ".BLB", ".BBK");
    swap.Commit(keep_backups);
  }

  void Install(TSwapPlatform& platform, TPlace place) const {
    platform.other_device = place == TPlace::kOtherDevice ? root_ + "new/" : std::string();
  }

  std::string root_;
};

TEST_F(FileSwapTest, SwapsTheFilesAndKeepsTheBackupsWhenAsked) {
  for (TPlace place : {TPlace::kBesideTable, TPlace::kOtherDirectory, TPlace::kOtherDevice}) {
    for (bool keep_backups : {true, false}) {
      SCOPED_TRACE(testing::Message() << PlaceName(place) << (keep_backups ? ", kept" : ""));
      MakeTable(place);
      TSwapPlatform platform;
      Install(platform, place);
      TScopedPlatform installed(&platform);
      platform.ResetCounts();
      Commit(place, keep_backups);
      EXPECT_EQ(Snapshot(), Swapped(keep_backups));
      // Only files on another device are copied; the others are renamed.
      EXPECT_EQ(platform.Count(TInstrumentedPlatform::kWrite) > 0, place == TPlace::kOtherDevice);
    }
  }
}

TEST_F(FileSwapTest, TheTablesNamesNameAFileAtEveryStep) {
  for (TPlace place : {TPlace::kBesideTable, TPlace::kOtherDevice}) {
    SCOPED_TRACE(PlaceName(place));
    MakeTable(place);
    TSwapPlatform platform;
    Install(platform, place);
    int steps = 0;
    platform.before_rename = [&] {
      ++steps;
      for (const char* name : {"table/STAFF.DAT", "table/STAFF.IDX"}) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root_) / name)) << name;
      }
    };
    TScopedPlatform installed(&platform);
    Commit(place, false);
    EXPECT_GT(steps, 0);
    EXPECT_EQ(Snapshot(), Swapped(false));
  }
}

TEST_F(FileSwapTest, ARenameRefusedAcrossDevicesCopiesInstead) {
  // A bind mount: one device number, yet rename fails with EXDEV.
  MakeTable(TPlace::kOtherDirectory);
  TSwapPlatform platform;
  TScopedPlatform installed(&platform);
  platform.FailCallAt(TInstrumentedPlatform::kRename, 1, EXDEV);
  Commit(TPlace::kOtherDirectory, true);
  EXPECT_TRUE(platform.FaultReached());
  EXPECT_EQ(Snapshot(), Swapped(true));
}

TEST_F(FileSwapTest, TheDisksSpellingOfTheTableIsKept) {
  WriteFiles({{"table/Staff.dat", "old"}, {"new/x.dat", "new"}});
  TFileSwap swap(root_ + "TABLE/STAFF");
  swap.Add(".DAT", root_ + "NEW/X.DAT", ".DBK");
  swap.Commit(true);
  const TFiles expected = {{"table/Staff.dat", "new"}, {"table/STAFF.DBK", "old"}};
  EXPECT_EQ(Snapshot(), expected);
}

TEST_F(FileSwapTest, AShortWriteFailsWithTheDeviceFull) {
  const TFiles before = MakeTable(TPlace::kOtherDevice);
  TSwapPlatform platform;
  Install(platform, TPlace::kOtherDevice);
  TScopedPlatform installed(&platform);
  platform.FailWriteAt(2, ENOSPC, 10);
  try {
    Commit(TPlace::kOtherDevice, false);
    ADD_FAILURE() << "the commit went through";
  } catch (const ETabulaEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), TABULA_WRITEERR);
    EXPECT_EQ(error.OSErrorCode(), ENOSPC);
  }
  EXPECT_EQ(Snapshot(), before);
}

// Fails the 1st, 2nd, ... call of one kind until a Commit no longer makes that many. A failed
// Commit leaves every file as it was; one that went through (a failure it may pass over: the
// directory's sync, a removal at the end) leaves the swapped table.
TEST_F(FileSwapTest, AFailureAtAnyCallLeavesTheOldTable) {
  struct TCase {
    TInstrumentedPlatform::TCall call;
    int error;
    std::uint16_t code;  // 0: never raised
  };
  const std::vector<TCase> cases = {
      {TInstrumentedPlatform::kOpen, EACCES, TABULA_OSEACCES},
      {TInstrumentedPlatform::kRead, EIO, TABULA_READERR},
      {TInstrumentedPlatform::kWrite, ENOSPC, TABULA_WRITEERR},
      {TInstrumentedPlatform::kSync, EIO, TABULA_WRITEERR},
      {TInstrumentedPlatform::kPathStatus, EACCES, TABULA_OSEACCES},
      {TInstrumentedPlatform::kRename, EACCES, TABULA_OSEACCES},
      // A file system without links: the old files are renamed to their backups instead.
      {TInstrumentedPlatform::kLink, EPERM, 0},
      {TInstrumentedPlatform::kRemove, EACCES, 0},
  };
  for (TPlace place : {TPlace::kOtherDirectory, TPlace::kOtherDevice}) {
    for (const TCase& c : cases) {
      for (std::uint64_t k = 1;; ++k) {
        SCOPED_TRACE(testing::Message() << PlaceName(place) << ", call " << c.call << " #" << k);
        const TFiles before = MakeTable(place);
        TSwapPlatform platform;
        Install(platform, place);
        TScopedPlatform installed(&platform);
        platform.FailCallAt(c.call, k, c.error);
        bool failed = false;
        try {
          Commit(place, false);
        } catch (const ETabulaEngineError& error) {
          failed = true;
          EXPECT_EQ(error.ErrorCode(), c.code);
          EXPECT_EQ(error.OSErrorCode(), c.error);
        }
        const TFiles after = Snapshot();
        if (failed) {
          EXPECT_TRUE(platform.FaultReached());
          EXPECT_EQ(after, before);
        } else if (c.call == TInstrumentedPlatform::kRemove && platform.FaultReached()) {
          // The swapped table, and the one file that could not be removed.
          const TFiles expected = Swapped(false);
          for (const auto& [name, contents] : expected) EXPECT_EQ(after.at(name), contents) << name;
          EXPECT_EQ(after.size(), expected.size() + 1);
        } else {
          EXPECT_EQ(after, Swapped(false));
        }
        if (!platform.FaultReached()) break;
      }
    }
  }
}

}  // namespace
}  // namespace tabula
