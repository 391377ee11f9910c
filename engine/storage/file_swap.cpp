#include "engine/storage/file_swap.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/file/file_layer.h"

namespace tabula {

namespace {

// Raises `code` about `path` with `error` as the OS error.
[[noreturn]] void RaiseSwapError(std::uint16_t code, int error, const std::string& path) {
  errno = error;
  RaiseTableError(code, path);
}

// Raises the engine code of the OS error in errno.
[[noreturn]] void RaiseOSError(const std::string& path) {
  const int error = errno;
  RaiseSwapError(EngineCodeForOSError(error), error, path);
}

// Closes a descriptor when it goes out of scope.
class TDescriptor {
 public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) CurrentPlatform().CloseFile(fd_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// An engine path on disk: native separators, each existing component in the disk's spelling.
std::string DiskPath(const std::string& engine_path) {
  return ResolvePathCase(ToNativePath(engine_path));
}

std::string DirectoryOf(const std::string& native_path) {
  const std::size_t slash = native_path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : native_path.substr(0, slash);
}

// Whether `path` exists; raises when that cannot be told.
bool Exists(const std::string& path) {
  TFileStatus status;
  if (CurrentPlatform().PathStatus(path, &status) == 0) return true;
  if (errno == ENOENT) return false;
  RaiseOSError(path);
}

std::uint64_t DeviceOf(const std::string& path) {
  TFileStatus status;
  if (CurrentPlatform().PathStatus(path, &status) != 0) RaiseOSError(path);
  return status.device;
}

std::uint64_t InodeOf(const std::string& path) {
  TFileStatus status;
  if (CurrentPlatform().PathStatus(path, &status) != 0) return 0;
  return status.inode;
}

// The changes made so far, to be taken back newest first on failure.
class TUndoLog {
 public:
  void Renamed(const std::string& from, const std::string& to) {
    done_.push_back({TKind::kRenamed, from, to, {}});
  }
  void Created(const std::string& path) { done_.push_back({TKind::kCreated, {}, path, {}}); }
  // `backup` became a second name of `table_file`.
  void Linked(const std::string& table_file, const std::string& backup) {
    done_.push_back({TKind::kLinked, table_file, backup, {}});
  }
  // `incoming` was renamed over `table_file`, whose old file `backup` still names.
  void Replaced(const std::string& incoming, const std::string& table_file,
                const std::string& backup) {
    done_.push_back({TKind::kReplaced, incoming, table_file, backup});
  }

  void Rename(const std::string& from, const std::string& to) {
    if (CurrentPlatform().RenameFile(from, to) != 0) RaiseOSError(from);
    Renamed(from, to);
  }

  // Best effort: a step that fails does not stop the others, and no step removes the only
  // name of a file.
  void Undo() {
    TPlatform& platform = CurrentPlatform();
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      switch (it->kind) {
        case TKind::kCreated:
          platform.RemoveFile(it->to);
          break;
        case TKind::kRenamed:
          platform.RenameFile(it->to, it->from);
          break;
        case TKind::kLinked:
          // The backup name goes only while the table's name still holds the same file.
          if (InodeOf(it->to) != 0 && InodeOf(it->to) == InodeOf(it->from)) {
            platform.RemoveFile(it->to);
          }
          break;
        case TKind::kReplaced:
          // The new file gets its temporary name back, then the old file its own name (in one
          // step, so the table's name is never free).
          if (platform.LinkFile(it->to, it->from) == 0) {
            platform.RenameFile(it->extra, it->to);
          } else if (platform.RenameFile(it->to, it->from) == 0) {
            platform.RenameFile(it->extra, it->to);
          }
          break;
      }
    }
    done_.clear();
  }

 private:
  enum class TKind { kRenamed, kCreated, kLinked, kReplaced };
  struct TChange {
    TKind kind;
    std::string from;
    std::string to;
    std::string extra;
  };
  std::vector<TChange> done_;
};

// Copies `source` to the new file `target` and syncs it.
void CopyFile(const std::string& source, const std::string& target, TUndoLog& undo) {
  TPlatform& platform = CurrentPlatform();
  TDescriptor in(platform.OpenFile(source, O_RDONLY, 0));
  if (in.fd() < 0) RaiseOSError(source);
  TDescriptor out(platform.OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (out.fd() < 0) RaiseOSError(target);
  undo.Created(target);
  const auto buffer = std::make_unique<char[]>(kSwapCopyBlockSize);
  std::uint64_t offset = 0;
  for (;;) {
    const std::int64_t n = platform.ReadAt(in.fd(), buffer.get(), kSwapCopyBlockSize, offset);
    if (n < 0) RaiseSwapError(TABULA_READERR, errno, source);
    if (n == 0) break;
    const std::int64_t written =
        platform.WriteAt(out.fd(), buffer.get(), static_cast<std::size_t>(n), offset);
    if (written < 0) RaiseSwapError(TABULA_WRITEERR, errno, target);
    // A short write on a regular file means the device is full.
    if (written < n) RaiseSwapError(TABULA_WRITEERR, ENOSPC, target);
    offset += static_cast<std::uint64_t>(n);
  }
  if (platform.SyncFile(out.fd()) != 0) RaiseSwapError(TABULA_WRITEERR, errno, target);
}

}  // namespace

TFileSwap::TFileSwap(std::string table_path_without_extension)
    : table_path_(std::move(table_path_without_extension)) {}

void TFileSwap::Add(const std::string& extension, const std::string& new_file_path,
                    const std::string& backup_extension) {
  entries_.push_back({extension, new_file_path, backup_extension});
}

void TFileSwap::Commit(bool keep_backups) {
  TPlatform& platform = CurrentPlatform();
  const std::string pid = std::to_string(platform.ProcessId());
  struct TPaths {
    std::string source, incoming, table_file, backup, stale;
  };
  std::vector<TPaths> files;
  for (const TEntry& entry : entries_) {
    TPaths paths;
    paths.source = DiskPath(entry.new_file_path);
    paths.table_file = DiskPath(table_path_ + entry.extension);
    paths.backup = DiskPath(table_path_ + entry.backup_extension);
    paths.incoming = paths.table_file + ".new-" + pid;
    paths.stale = paths.backup + ".old-" + pid;
    files.push_back(std::move(paths));
  }
  const std::string directory = DirectoryOf(DiskPath(table_path_));

  TUndoLog undo;
  std::vector<std::string> copied_sources, stale_backups, backups;
  try {
    // (a) The new files beside the table.
    for (const TPaths& file : files) {
      bool renamed = false;
      if (DeviceOf(file.source) == DeviceOf(directory)) {
        renamed = platform.RenameFile(file.source, file.incoming) == 0;
        if (!renamed && errno != EXDEV) RaiseOSError(file.source);
      }
      if (renamed) {
        undo.Renamed(file.source, file.incoming);
      } else {
        CopyFile(file.source, file.incoming, undo);
        copied_sources.push_back(file.source);
      }
    }
    // (b) Stale backups aside.
    for (const TPaths& file : files) {
      if (!Exists(file.backup)) continue;
      undo.Rename(file.backup, file.stale);
      stale_backups.push_back(file.stale);
    }
    // (c) The old files get their backup names: as a second name where the file system has
    // links (the table's name keeps the old file until the new one replaces it in one step),
    // else by a rename.
    std::vector<bool> linked(files.size(), false);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const TPaths& file = files[i];
      if (!Exists(file.table_file)) continue;
      if (platform.LinkFile(file.table_file, file.backup) == 0) {
        undo.Linked(file.table_file, file.backup);
        linked[i] = true;
      } else {
        if (errno == EEXIST) RaiseOSError(file.backup);
        undo.Rename(file.table_file, file.backup);
      }
      backups.push_back(file.backup);
    }
    // (d) The new files to the table's names.
    for (std::size_t i = 0; i < files.size(); ++i) {
      const TPaths& file = files[i];
      if (!linked[i]) {
        undo.Rename(file.incoming, file.table_file);
        continue;
      }
      if (platform.RenameFile(file.incoming, file.table_file) != 0) RaiseOSError(file.incoming);
      undo.Replaced(file.incoming, file.table_file, file.backup);
    }
  } catch (...) {
    undo.Undo();
    throw;
  }

  // (e) Make the renames last, then remove what is no longer needed.
  TDescriptor directory_fd(platform.OpenFile(directory, O_RDONLY | O_DIRECTORY, 0));
  if (directory_fd.fd() >= 0) platform.SyncFile(directory_fd.fd());
  for (const std::string& path : stale_backups) platform.RemoveFile(path);
  for (const std::string& path : copied_sources) platform.RemoveFile(path);
  if (!keep_backups) {
    for (const std::string& path : backups) platform.RemoveFile(path);
  }
}

}  // namespace tabula
