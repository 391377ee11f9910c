/*
 * Reads, writes, copies, removes and renames a table's index definitions file through the platform
 * layer, turning OS errors into engine codes. Every path is first passed through DiskPathOf so it
 * matches the disk's spelling. Writes go through WriteWholeIndexDefinitionsFile, which writes a
 * temporary file and renames it over the target. Reads go from raw bytes
 * (ReadIndexDefinitionsFileBytes) to decoded definitions (ReadIndexDefinitionsFile), which
 * IndexDefinitionsFit then checks against the data file's fields. CopyIndexDefinitionsFile
 * combines a read with a write, and falls back to a removal.
 */
#include "engine/storage/index_definitions_file.h"

#include <fcntl.h>

#include <cerrno>

#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/file/file_layer.h"
#include "engine/index/index_file.h"
#include "engine/storage/data_table.h"

namespace tabula {

namespace {

std::string DiskPathOf(const std::string& engine_path) {
  return ResolvePathCase(ToNativePath(engine_path));
}

// Records errno as the file layer's last OS error and maps it to an engine code. It must run right
// after the failing platform call, before anything else can change errno.
std::uint16_t CodeOfErrno() {
  SetLastFileOSError(errno);
  return EngineCodeForOSError(errno);
}

// 0, or the code of the failure; a file that does not exist is no failure.
std::uint16_t RemoveIfPresent(TPlatform& platform, const std::string& path) {
  TFileStatus status;
  // A file that is missing at the status check returns 0 without a removal. An ENOENT from the
  // removal itself, when the file went in between, also counts as success.
  if (platform.PathStatus(path, &status) != 0) return errno == ENOENT ? 0 : CodeOfErrno();
  if (platform.RemoveFile(path) != 0 && errno != ENOENT) return CodeOfErrno();
  return 0;
}

}  // namespace

// Writes `bytes` under the temporary name and renames it over the file.
std::uint16_t WriteWholeIndexDefinitionsFile(const std::string& data_file_path,
                                             const std::vector<std::uint8_t>& bytes) {
  TPlatform& platform = CurrentPlatform();
  const std::string temp = DiskPathOf(IndexDefinitionsTempPath(data_file_path));
  const std::string target = DiskPathOf(IndexDefinitionsFilePath(data_file_path));
  const int fd = platform.OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return CodeOfErrno();
  std::uint16_t code = 0;
  const std::int64_t written = platform.WriteAt(fd, bytes.data(), bytes.size(), 0);
  // A short write leaves no errno to map, so it becomes TABULA_WRITEERR. For example, writing 100
  // bytes of which 60 land gives TABULA_WRITEERR.
  if (written != static_cast<std::int64_t>(bytes.size())) {
    code = written < 0 ? CodeOfErrno() : TABULA_WRITEERR;
  }
  // A failed close counts only when nothing failed before, so the first failure's code is the one
  // returned.
  if (platform.CloseFile(fd) != 0 && code == 0) code = CodeOfErrno();
  // The rename runs only after a full write and a clean close, so the target holds either its old
  // contents or all of the new ones.
  if (code == 0 && platform.RenameFile(temp, target) != 0) code = CodeOfErrno();
  // On any failure the temporary is removed (that result is ignored) and the target is left as it
  // was.
  if (code != 0) platform.RemoveFile(temp);
  return code;
}

std::string IndexDefinitionsFilePath(const std::string& data_file_path) {
  return ChangeFileExtension(data_file_path, kIndexDefinitionsExtension);
}

std::string IndexDefinitionsTempPath(const std::string& data_file_path) {
  return ChangeFileExtension(data_file_path, kIndexDefinitionsTempExtension);
}

std::uint16_t WriteIndexDefinitionsFile(const std::string& data_file_path,
                                        const TIndexHeader& header,
                                        const std::vector<std::uint8_t>& text_parameters) {
  return WriteWholeIndexDefinitionsFile(
      data_file_path, TStoredIndexDefinitions::FromHeader(header, text_parameters).Encode());
}

bool ReadIndexDefinitionsFileBytes(const std::string& data_file_path,
                                   std::vector<std::uint8_t>* bytes, bool* missing) {
  TPlatform& platform = CurrentPlatform();
  const std::string path = DiskPathOf(IndexDefinitionsFilePath(data_file_path));
  bytes->clear();
  *missing = false;
  const int fd = platform.OpenFile(path, O_RDONLY, 0);
  if (fd < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    return false;
  }
  TFileStatus status;
  // A directory, an unreadable status or a file over the size limit leaves `read` false. Such a
  // file is reported as unusable, not as missing.
  bool read = platform.FileStatusOf(fd, &status) == 0 && !status.directory &&
              status.size <= kMaxIndexDefinitionsFileSize;
  if (read) {
    bytes->resize(static_cast<std::size_t>(status.size));
    // An empty file needs no ReadAt. A short read leaves `read` false.
    read = bytes->empty() || platform.ReadAt(fd, bytes->data(), bytes->size(), 0) ==
                                 static_cast<std::int64_t>(bytes->size());
  }
  platform.CloseFile(fd);
  // On failure the caller gets no partial bytes.
  if (!read) bytes->clear();
  return read;
}

TIndexDefinitionsRead ReadIndexDefinitionsFile(const std::string& data_file_path,
                                               TStoredIndexDefinitions* stored) {
  std::vector<std::uint8_t> bytes;
  bool missing = false;
  if (!ReadIndexDefinitionsFileBytes(data_file_path, &bytes, &missing)) {
    return missing ? TIndexDefinitionsRead::irMissing : TIndexDefinitionsRead::irUnusable;
  }
  return stored->DecodeFrom(bytes.data(), bytes.size()) ? TIndexDefinitionsRead::irRead
                                                        : TIndexDefinitionsRead::irUnusable;
}

bool IndexDefinitionsFit(const TStoredIndexDefinitions& stored,
                         const std::vector<TFieldDescriptor>& fields) {
  if (CheckIndexHeader(stored.ToHeader(), fields) != 0) return false;
  TTextIndexParameters parameters;
  // Empty text parameters fit without any decoding.
  return stored.TextParameters.empty() || parameters.Decode(stored.TextParameters);
}

std::uint16_t RemoveIndexDefinitionsFile(const std::string& data_file_path) {
  TPlatform& platform = CurrentPlatform();
  // The result of removing the temporary is ignored; only the real file's code is returned.
  RemoveIfPresent(platform, DiskPathOf(IndexDefinitionsTempPath(data_file_path)));
  return RemoveIfPresent(platform, DiskPathOf(IndexDefinitionsFilePath(data_file_path)));
}

std::uint16_t RenameIndexDefinitionsFile(const std::string& data_file_path,
                                         const std::string& new_data_file_path) {
  TPlatform& platform = CurrentPlatform();
  const std::string from = DiskPathOf(IndexDefinitionsFilePath(data_file_path));
  TFileStatus status;
  // A source that does not exist is no failure, so nothing is renamed and 0 is returned.
  if (platform.PathStatus(from, &status) != 0) return errno == ENOENT ? 0 : CodeOfErrno();
  // The new name keeps its own spelling, unless a file of another case is there to replace.
  const std::string to = DiskPathOf(IndexDefinitionsFilePath(new_data_file_path));
  if (platform.RenameFile(from, to) != 0) return CodeOfErrno();
  return 0;
}

std::uint16_t CopyIndexDefinitionsFile(const std::string& from_data_file_path,
                                       const std::string& to_data_file_path) {
  TStoredIndexDefinitions stored;
  // Any result other than irRead, unusable included, removes the target's file, so the target has
  // no file rather than one left from before.
  if (ReadIndexDefinitionsFile(from_data_file_path, &stored) != TIndexDefinitionsRead::irRead) {
    return RemoveIndexDefinitionsFile(to_data_file_path);
  }
  // The written bytes are a re-encoding of the decoded definitions, not a byte copy of the source
  // file.
  return WriteWholeIndexDefinitionsFile(to_data_file_path, stored.Encode());
}

}  // namespace tabula
