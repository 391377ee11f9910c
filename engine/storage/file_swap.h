// TFileSwap: puts new files in the place of a table's files (after a repair, an upgrade or a
// restructure has written them elsewhere), keeping the old ones as backups, so that a failure at
// any point leaves the old table exactly as it was.
//
// Each file is named by its extension (".DAT"), the new file's path and the backup extension
// (".DBK"). Commit works in five steps, each over all files before the next begins:
//  (a) Each new file comes into the table's directory under a temporary name beside the
//      table's file: renamed when it lies on the same device (or a rename finds it does not),
//      else copied in large transfers and synced; a copied source stays until the end.
//  (b) A stale backup of each file (left by an earlier swap) is set aside under a temporary
//      name.
//  (c) Each old file that exists gets its backup name: as a second name (a hard link), so that
//      the table's name still holds it; where the file system has no links, by a rename.
//  (d) Each temporary is renamed to the table's name, replacing the old file's name in one
//      step (or taking the free name after a rename in (c)).
//  (e) The directory is synced so that the renames last (best effort: not every file system
//      syncs a directory, and the swap is complete without it). Then what is no longer needed
//      goes: the set-aside stale backups, the sources that were copied and, last, the backups
//      unless they are to be kept. A removal that fails here leaves a file behind; the swap
//      stands.
// A failure in (a) to (d) undoes every change made so far, newest first (a copied temporary
// is removed, every rename is made backwards, so a renamed new file is back at its source),
// and raises the error: the directory then holds the files it held before, with the same
// contents, and nothing else. Should an undo step fail in turn, the others are still made; a
// file is then left under a temporary or backup name, but never removed.
//
// What the directory holds at any moment: every old file under its own name or its backup
// name, never removed before the swap is complete, and each of the table's names always
// naming a file, the old one or the new one (with links; without them the names are free
// between (c) and (d)). A process killed inside (d) may leave the first files new and the
// later ones old; the caller orders the files so that the data file, which says what the
// others must hold, comes last. The caller holds the table exclusively, so no engine user of
// it looks meanwhile.
//
// The temporary names are the table file's or the backup's name followed by ".new-" or ".old-"
// and the process id, so that files a crash left behind tell by their name what they are.
//
// Paths are engine paths ("\" or "/"), each matched to the disk's spelling without regard to
// case like every file name of the engine; the new files keep the spelling of the old ones.
// Failures raise ETabulaEngineError with the code of the file layer's mapping of the OS error
// (a failed read TABULA_READERR, a failed write or sync TABULA_WRITEERR), naming the file.
//
// REQUIRES: no file of the table nor any new file is open in the engine; the new files are
// complete and flushed; every new file and backup name differs from each table file.
// Thread-safety: none; one maintenance operation uses one swap.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tabula {

// A copy between devices moves this many bytes per transfer.
constexpr std::size_t kSwapCopyBlockSize = 1 << 20;

class TFileSwap {
 public:
  explicit TFileSwap(std::string table_path_without_extension);

  // Replaces the table's file with `extension` (".DAT") by `new_file_path`, keeping the old
  // one as the file with `backup_extension` (".DBK").
  void Add(const std::string& extension, const std::string& new_file_path,
           const std::string& backup_extension);

  // Swaps every added file as described above. REQUIRES: called once.
  void Commit(bool keep_backups);

 private:
  struct TEntry {
    std::string extension;
    std::string new_file_path;
    std::string backup_extension;
  };

  std::string table_path_;
  std::vector<TEntry> entries_;
};

}  // namespace tabula
