/*
 * Implements the default POSIX platform, where each method wraps one system call and reports
 * failure as -1 with errno set. Calls that can be interrupted are retried on EINTR. Range locks
 * pass through FillLock, which checks the range, and then either RangeLock or an F_OFD_GETLK
 * query. The process-wide platform is an atomic pointer, where null stands for the static default.
 * ToNativePath and ResolvePathCase turn engine paths into POSIX ones, and ResolvePathCase does its
 * stat and directory calls through CurrentPlatform, so an installed test platform sees them.
 */
#include "engine/base/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace tabula {

namespace {

// Null means DefaultPlatform; it is written by SetCurrentPlatform and read with acquire ordering
// by CurrentPlatform.
std::atomic<TPlatform*> current_platform{nullptr};

void FillStatus(const struct stat& st, TFileStatus* status) {
  status->directory = S_ISDIR(st.st_mode);
  // Only the owner write bit is looked at, so a file with mode 0466 counts as read-only even
  // though group and others may write it.
  status->read_only_attribute = (st.st_mode & S_IWUSR) == 0;
  status->size = static_cast<std::uint64_t>(st.st_size);
  status->device = static_cast<std::uint64_t>(st.st_dev);
  status->inode = static_cast<std::uint64_t>(st.st_ino);
}

// Fills `lock` for [first, first + length); false (errno EINVAL) for a range fcntl cannot take.
bool FillLock(struct flock* lock, short type, std::uint64_t first, std::uint64_t length) {
  // A zero length would mean "to the end of the file and beyond" to fcntl.
  if (length == 0 || first > static_cast<std::uint64_t>(INT64_MAX) ||
      length > static_cast<std::uint64_t>(INT64_MAX) - first) {
    // The range must end at or below INT64_MAX: with first = INT64_MAX - 10, a length of 10 passes
    // and a length of 11 is refused.
    errno = EINVAL;
    return false;
  }
  *lock = {};
  lock->l_type = type;
  lock->l_whence = SEEK_SET;
  lock->l_start = static_cast<off_t>(first);
  lock->l_len = static_cast<off_t>(length);
  lock->l_pid = 0;  // required for open-file-description locks
  return true;
}

int RangeLock(int fd, short type, std::uint64_t first, std::uint64_t length) {
  struct flock lock;
  if (!FillLock(&lock, type, first, length)) return -1;
  int result;
  do {
    // F_OFD_SETLK never waits; a conflict fails at once with EACCES or EAGAIN.
    result = fcntl(fd, F_OFD_SETLK, &lock);
  } while (result == -1 && errno == EINTR);
  if (result == -1 && errno == EACCES) errno = EAGAIN;  // both mean "held by someone else"
  return result;
}

// Only A–Z are folded; bytes of non-ASCII letters are compared as they are.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

int TPlatform::OpenFile(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd == -1 && errno == EINTR);
  return fd;
}

int TPlatform::CloseFile(int fd) { return ::close(fd); }

std::int64_t TPlatform::ReadAt(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
  // off_t cannot hold larger offsets; reads report EINVAL, while WriteAt and Truncate report
  // EFBIG.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    // A short count is returned as it is; only EINTR causes a retry.
    n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
  } while (n == -1 && errno == EINTR);
  return n;
}

std::int64_t TPlatform::WriteAt(int fd, const void* buffer, std::size_t count,
                                std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return -1;
  }
  ssize_t n;
  do {
    n = ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
  } while (n == -1 && errno == EINTR);
  return n;
}

int TPlatform::Truncate(int fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return -1;
  }
  int result;
  do {
    result = ::ftruncate(fd, static_cast<off_t>(size));
  } while (result == -1 && errno == EINTR);
  return result;
}

int TPlatform::SyncFile(int fd) { return ::fsync(fd); }

int TPlatform::FileStatusOf(int fd, TFileStatus* status) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  FillStatus(st, status);
  return 0;
}

int TPlatform::PathStatus(const std::string& path, TFileStatus* status) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  FillStatus(st, status);
  return 0;
}

int TPlatform::LockRange(int fd, std::uint64_t first, std::uint64_t length, TRangeLockKind kind) {
  return RangeLock(fd, kind == TRangeLockKind::kExclusive ? F_WRLCK : F_RDLCK, first, length);
}

int TPlatform::UnlockRange(int fd, std::uint64_t first, std::uint64_t length) {
  return RangeLock(fd, F_UNLCK, first, length);
}

int TPlatform::TestRangeLock(int fd, std::uint64_t first, std::uint64_t length,
                             TRangeLockKind kind) {
  struct flock lock;
  if (!FillLock(&lock, kind == TRangeLockKind::kExclusive ? F_WRLCK : F_RDLCK, first, length)) {
    return -1;
  }
  int result;
  do {
    // F_OFD_GETLK overwrites `lock` with a conflicting lock, or sets l_type to F_UNLCK when there
    // is none; locks held through this same description never conflict.
    result = fcntl(fd, F_OFD_GETLK, &lock);
  } while (result == -1 && errno == EINTR);
  if (result == -1) return -1;
  return lock.l_type == F_UNLCK ? 0 : 1;
}

int TPlatform::RemoveFile(const std::string& path) { return ::unlink(path.c_str()); }

int TPlatform::RenameFile(const std::string& old_path, const std::string& new_path) {
  return ::rename(old_path.c_str(), new_path.c_str());
}

int TPlatform::LinkFile(const std::string& existing_path, const std::string& new_path) {
  return ::link(existing_path.c_str(), new_path.c_str());
}

int TPlatform::ListDirectory(const std::string& path, std::vector<std::string>* names) {
  // An empty path lists the current directory.
  DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
  if (dir == nullptr) return -1;
  names->clear();
  // readdir returns names in no set order, and a null return ends the loop whether it comes from
  // the end of the directory or an error; the names read so far are kept and 0 is returned.
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names->emplace_back(name);
  }
  ::closedir(dir);
  return 0;
}

std::string TPlatform::TempDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  // `dir` is never empty here because an empty TMPDIR falls back to /tmp, so back() always has a
  // character.
  if (dir.back() != '/') dir += '/';
  return dir;
}

int TPlatform::OpenTempFile(const std::string& directory) {
  int fd = -1;
#ifdef O_TMPFILE
  // Where the kernel or file system lacks O_TMPFILE, this fails and the named-file path below
  // runs.
  fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    std::string pattern = directory;
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += "tabula-shadow-XXXXXX";
    // mkostemp replaces the six X's in place, which is why the pattern is a writable std::string.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    // After the unlink, the file is reachable only through `fd` and disappears when it closes.
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  return fd;
}

std::string TPlatform::CurrentDirectory() {
  char buffer[4096];
  // This fails, returning empty, for a working directory longer than the buffer or one that has
  // been removed.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

void TPlatform::SleepMilliseconds(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint32_t TPlatform::TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // With tv_sec 5000000 and tv_nsec 123456789 this gives 5000000123 ms; keeping the low 32 bits
  // makes the count wrap about every 49.7 days.
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

TLocalDateTime TPlatform::LocalDateTime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const time_t seconds = tv.tv_sec;
  struct tm parts;
  localtime_r(&seconds, &parts);
  TLocalDateTime result;
  // tm_year counts from 1900 and tm_mon runs 0..11.
  result.year = parts.tm_year + 1900;
  result.month = parts.tm_mon + 1;
  result.day = parts.tm_mday;
  result.hour = parts.tm_hour;
  result.minute = parts.tm_min;
  result.second = parts.tm_sec;
  // Microseconds are truncated, so 999999 µs becomes 999.
  result.millisecond = static_cast<int>(tv.tv_usec / 1000);
  return result;
}

std::uint32_t TPlatform::ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t TPlatform::ThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::string TPlatform::HostName() {
  char name[256] = {};
  // Passing one byte less leaves the final byte zero, so a truncated name still ends in a
  // terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

TPlatform& DefaultPlatform() {
  // The static is built once, on the first call, even when several threads call at the same time.
  static TPlatform platform;
  return platform;
}

TPlatform& CurrentPlatform() {
  TPlatform* platform = current_platform.load(std::memory_order_acquire);
  return platform != nullptr ? *platform : DefaultPlatform();
}

TPlatform* SetCurrentPlatform(TPlatform* platform) {
  TPlatform* previous = current_platform.exchange(platform, std::memory_order_acq_rel);
  // The result is never null; it is &DefaultPlatform when nothing was installed, so restoring it
  // installs the default explicitly.
  return previous != nullptr ? previous : &DefaultPlatform();
}

std::string ToNativePath(std::string_view engine_path) {
  std::size_t begin = 0;
  std::size_t end = engine_path.size();
  while (begin < end && static_cast<unsigned char>(engine_path[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(engine_path[end - 1]) <= ' ') --end;
  std::string path(engine_path.substr(begin, end - begin));
  // For example, "  C:\data\x.db " becomes "C:/data/x.db".
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string ResolvePathCase(const std::string& native_path) {
  TPlatform& platform = CurrentPlatform();
  TFileStatus status;
  // When the exact spelling exists, one stat is all it costs and the path comes back unchanged.
  if (native_path.empty() || platform.PathStatus(native_path, &status) == 0) return native_path;
  // The errno from that failed stat is put back before returning, so callers see why the given
  // spelling failed.
  const int saved_errno = errno;

  // Walk the components; `resolved` always names an existing directory (or is empty for the
  // current directory).
  std::string resolved;
  std::size_t pos = 0;
  if (native_path[0] == '/') {
    resolved = "/";
    pos = 1;
  }
  std::vector<std::string> names;
  // `<=` lets the text after the last slash be handled, including an empty final component from a
  // trailing "/".
  while (pos <= native_path.size()) {
    std::size_t slash = native_path.find('/', pos);
    if (slash == std::string::npos) slash = native_path.size();
    const std::string component = native_path.substr(pos, slash - pos);
    const bool last = slash == native_path.size();
    // Empty components from "//", as well as "." and "..", are copied without a lookup.
    if (component.empty() || component == "." || component == "..") {
      resolved += component;
    } else {
      const std::string exact = resolved + component;
      std::string found;
      if (platform.PathStatus(exact, &status) == 0) {
        found = component;
      } else if (platform.ListDirectory(resolved.empty() ? "." : resolved, &names) == 0) {
        // Sorting makes the pick deterministic: when "DATA" and "Data" both match "data", "DATA"
        // is chosen because 'A' sorts before 'a'.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
          if (EqualAsciiNoCase(name, component)) {
            found = name;
            break;
          }
        }
      }
      if (found.empty()) {
        // Nothing further can exist; keep the rest as given.
        resolved += native_path.substr(pos);
        errno = saved_errno;
        return resolved;
      }
      resolved += found;
    }
    if (last) break;
    // Found components are joined with "/" because the text after `slash` begins past the
    // separator.
    resolved += '/';
    pos = slash + 1;
  }
  errno = saved_errno;
  return resolved;
}

}  // namespace tabula
