// The table object: one per physical table in use per engine database.
//
// TDataTable owns the table's three file objects (data, index and BLOB file) with their caches,
// counts the cursors that opened it, and holds what all of them share: the lock state
// (TTableLocks) and the cached headers whose change counters tell this process that another
// one changed the table. Cursors reach it only through their database (TDataDirectory), which
// creates, shares and frees table objects.
//
// Invariants:
//   - the three files are open exactly while IsOpen();
//   - OpenCount() > 0 implies IsOpen() (a table in a transaction may stay open with count 0);
//   - an exclusive table and a table whose files carry the read-only attribute take no locks;
//   - inside a transaction nothing reaches the files: flushes only touch the headers in memory,
//     so a rollback that drops the caches and re-reads the headers leaves the files as they were.
//
// Thread-safety: one thread at a time (the engine's call serialisation).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/file/file_layer.h"
#include "engine/format/field_types.h"
#include "engine/index/index_file.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/table_locks.h"

namespace tabula {

class TDataDirectory;
class TDataSession;

// File extensions of a table and of its backup copies.
inline constexpr const char* kDataFileExtension = ".DAT";
inline constexpr const char* kIndexFileExtension = ".IDX";
inline constexpr const char* kBlobFileExtension = ".BLB";
inline constexpr const char* kDataBackupExtension = ".DBK";
inline constexpr const char* kIndexBackupExtension = ".IBK";
inline constexpr const char* kBlobBackupExtension = ".BBK";
// Copies of the data and BLOB files that an index rebuild of a restructure takes before it
// deletes the records a new unique index refuses, and copies back when that fails.
inline constexpr const char* kDataUndoExtension = ".DRB";
inline constexpr const char* kBlobUndoExtension = ".BRB";
// The index definitions file of a disk table (index_definitions_file.h) and the temporary name
// a new copy of it is written under before it is renamed over the old one.
inline constexpr const char* kIndexDefinitionsExtension = ".IDD";
inline constexpr const char* kIndexDefinitionsTempExtension = ".IDN";

// Replaces the extension of a table name (the part after the last "." behind the last "\")
// with `extension`, or appends it when there is none.
std::string ChangeFileExtension(const std::string& name, const std::string& extension);

// Everything a new table is made of. The fields have been validated by the cursor (numbers,
// offsets and physical sizes set); Indexes holds at most one definition with an empty name,
// which is the primary index.
// The text index ("Sys Text") of a table definition: the string and memo fields whose words it
// indexes, and its parameters. A parameter left absent is the default at CreateTable and the
// table's own at RestructureTable.
struct TTextIndexDefinition {
  // Field numbers as the definition's other index definitions give them; empty: no text index.
  std::vector<std::uint16_t> FieldNumbers;
  std::optional<std::vector<std::string>> StopWords;
  std::optional<std::array<std::uint8_t, 32>> SpaceChars;
  std::optional<std::array<std::uint8_t, 32>> IncludeChars;
};

struct TTableDefinition {
  std::uint16_t LocaleID = 0;
  std::uint16_t SortID = 0;
  std::string Description;
  std::string Password;
  bool Encrypted = false;
  std::vector<TFieldDescriptor> Fields;
  std::vector<TIndexDefinition> Indexes;
  // CreateTable: absent or without fields, no text index. RestructureTable: absent keeps the
  // table's text index (its fields that the new definition still has).
  std::optional<TTextIndexDefinition> TextIndex;
  std::uint16_t BlobBlockSize = 512;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  std::int32_t LastRecordID = 0;
};

// The default text-index parameters (DefaultTextIndexParams) as the parameter chain stores them.
TTextIndexParameters DefaultTextIndexParameters();

// The parameter chain's bytes for a text index: each parameter the definition gives, the
// others from `current` (the table's stored parameters) or, without it, the defaults. Empty
// when the definition gives none and there is no `current`: the index keeps no chain and works
// with the defaults.
std::vector<std::uint8_t> TextParameterBytes(const TTextIndexDefinition& definition,
                                             const TTextIndexParameters* current = nullptr);

class TDataTable : public TDataFileOwner, public TBlobFileOwner, public TTableLockHost {
 public:
  // `database` owns this object.
  TDataTable(TDataDirectory& database, const std::string& table_name);
  // Closes the files when they are still open (flushing an exclusive table).
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  TDataDirectory& Database() const { return database_; }
  TDataSession& Session() const;
  // The table name as given (ending in ".DAT" when the cursor gave one).
  const std::string& TableName() const { return table_name_; }
  std::uint16_t OpenCount() const { return open_count_; }
  bool IsOpen() const { return is_open_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool ReadOnly() const { return read_only_; }
  bool ReadOnlyFiles() const { return read_only_files_; }
  bool InMemory() const { return in_memory_; }
  void SetInMemory(bool value) { in_memory_ = value; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  bool IndexRebuilt() const { return index_rebuilt_; }
  // How the index file made anew at this open got its definitions: from the index definitions
  // file (every index, filled by RebuildIndexKeys), or the system indexes alone because there
  // was no such file (idNone) or it could not be used (idUnusable: it does not decode, does
  // not fit the fields, or its indexes could not be filled from the records).
  enum TIndexDefinitionsSource : std::uint8_t { idNone, idRestored, idUnusable };
  TIndexDefinitionsSource IndexDefinitionsSource() const { return definitions_source_; }
  // The engine code of the last failure to write, rename or remove the index definitions file
  // (0 after one that succeeded). A failed write leaves the file as it was; none of these
  // failures fails the operation that asked for it.
  std::uint16_t IndexDefinitionsWriteError() const { return definitions_write_error_; }
  bool Modified() const { return modified_; }
  // True while the table takes part in a transaction: it then stays listed (and open) in its
  // database even when no cursor has it open.
  bool KeptAlive() const { return locks_->InTransaction(); }
  bool InUse() const { return open_count_ > 0 || KeptAlive(); }

  TDataFile& DataFile() { return *data_file_; }
  TIndexFile& IndexFile() { return *index_file_; }
  // The BLOB file, open only when the table has BLOB fields.
  TBlobFile& BlobFile() { return *blob_file_; }
  bool HasBlobFile() const { return blob_file_->Opened(); }
  TTableLocks& Locks() { return *locks_; }

  // The path of one of the table's files: the database directory (unless in memory) and the
  // table name with `extension`.
  std::string FilePath(const std::string& extension) const;

  // One more cursor; opens the files when closed. A missing index file is created anew
  // (IndexRebuilt), with the definitions and text-index parameters of the index definitions
  // file when it can be used, else with the system indexes alone. On failure every file is
  // closed again, the count is unchanged and the error propagates.
  void OpenFiles();
  // One cursor less. At 0, and outside a transaction, closes the files: a pending transaction
  // is rolled back, an exclusive writable table flushed (a temporary one only when `flush`),
  // every lock released.
  void CloseFiles(bool flush);
  // Creates the files of a new table from `definition` (and its index definitions file); they
  // are closed afterwards. The index definitions are checked before any file is made; on a
  // later failure the files made so far are removed again.
  void CreateFiles(const TTableDefinition& definition);
  // Deletes the data and index files, and the BLOB file and the index definitions file when
  // they exist. REQUIRES: !IsOpen().
  void RemoveFiles();
  // Renames every existing file to `new_name`, the index definitions file too (or, `to_backup`,
  // the data, index and BLOB files to the backup extensions; the index definitions file stays).
  // REQUIRES: !IsOpen().
  void RenameFiles(const std::string& new_name, bool to_backup);
  // Flushes the table and copies the index file to ".IBK".
  void BackupIndex();
  // Copies ".IBK" back over the index file unless `keep_current`; deletes ".IBK" when
  // `delete_backup`.
  void RestoreIndex(bool keep_current, bool delete_backup);
  // Inserts the keys of the indexes other than "Sys Deleted" of one live record.
  using TRecordKeysInserter =
      std::function<void(std::int32_t record_no, const std::uint8_t* image)>;
  // After the index file was created anew: puts one "Sys Deleted" key per physical record into
  // it and sets the record count, then writes the index. With restored definitions
  // `insert_keys` fills the other indexes record by record; when it is missing or fails (a
  // unique index the records do not keep, a value that cannot be read), the file falls back to
  // the system indexes alone (idUnusable). Does nothing unless IndexRebuilt and not done yet
  // for this open.
  void RebuildIndexKeys(const TRecordKeysInserter& insert_keys = nullptr);
  // Empties the data, index and BLOB files and discards every cache.
  // REQUIRES: IsOpen(), exclusive.
  void EmptyFiles();

  // Forgets every cached record and index page, changed or not, and re-reads the headers: what
  // a failed change left in the caches never reaches the files.
  void DiscardCachedChanges() { ReloadHeaders(); }

  // Reads the index, data and BLOB headers; drops the caches of every file whose change
  // counter moved (a new index header also re-reads the data header). True when one did.
  bool CheckForChanges() override;
  // Writes what changed. Exclusive tables (unless `force_write`) and tables in a transaction
  // (unless `force_write`, as the commit does) only touch their headers in memory. Otherwise
  // dirty records, the data header (always when records were written, so other processes see
  // a new counter), descriptors, index pages and the index header, BLOB blocks and the BLOB
  // header are written; each file is flushed to the device when anything was written and
  // `force_device` or the session's ForceBufferFlush asks for it; the caches are trimmed when
  // `trim_caches`.
  void Flush(bool trim_caches, bool force_header, bool force_device, bool force_write = false);

  // ---- Transactions (the database drives them for all its tables).
  void StartTransaction();
  // Takes the write lock ahead of the commit.
  void PrepareCommit();
  // Writes the transaction's changes.
  void CommitTransaction(bool trim_caches, bool force_flush);
  // Releases the write and transaction locks (and the deferred record locks), leaves the
  // transaction.
  void FinishCommit();
  // Leaves the transaction, drops every cache and re-reads the headers, releases the locks.
  void RollbackTransaction();
  bool InTransaction() const { return locks_->InTransaction(); }

  // ---- TDataFileOwner and TBlobFileOwner.
  void TableModified() override { modified_ = true; }
  bool TableWasModified() const override { return modified_; }
  bool HoldsTransactionLock() const override { return locks_->InTransaction(); }
  bool InternalPrimaryIndex() const override;

  // ---- TTableLockHost.
  TFileHandler& DataLockFile() override { return *data_file_; }
  TFileHandler& IndexLockFile() override { return *index_file_; }
  TFileHandler* BlobLockFile() override { return HasBlobFile() ? blob_file_.get() : nullptr; }
  bool LocksDisabled() const override { return exclusive_ || read_only_files_; }
  bool StrictChangeDetection() const override;
  std::uint8_t LockRetryCount() const override;
  std::uint16_t LockWaitTime() const override;
  bool RemoteSession() const override;
  const std::string& LockTableName() const override { return table_name_; }

 private:
  // Copies the names and options into the three files.
  void PrepareFiles();
  // Closes every file (ignoring errors) and clears the open state.
  void CloseAllFiles();
  // Drops every cache and re-reads the headers from the files.
  void ReloadHeaders();
  void OpenIndexFile();
  // A new index file's header: the definitions of the index definitions file when it can be
  // used (their text-index parameters into `text_parameters`), else the system indexes alone.
  void DefineLostIndexes(std::vector<std::uint8_t>* text_parameters);
  // The system indexes alone, no primary index: a new index file without stored definitions.
  void DefineSystemIndexesOnly();
  // The index file's definitions as they are now need no index definitions file to be written.
  // With `as_it_is`, the file is to stay as it is until the permanent definitions change (they
  // were written by another process, or the file could not be used): its contents are taken to
  // be these definitions', known from the header alone when the table keeps no parameter
  // chain. Otherwise its contents are unknown until the next change compares them.
  void TakeIndexDefinitionsAsWritten(bool as_it_is);
  // Writes the index definitions file when the index file's definitions changed since it was
  // last written (or taken as written), the table keeps one (a disk table, not temporary) and
  // its contents differ from what it would hold now (a temporary index changes nothing there;
  // contents not known are read first). A failure is kept in IndexDefinitionsWriteError, never
  // raised.
  void WriteIndexDefinitionsIfChanged();
  bool KeepsIndexDefinitions() const;

  TDataDirectory& database_;  // owns this object
  std::string table_name_;
  std::uint16_t open_count_ = 0;
  bool is_open_ = false;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_files_ = false;
  bool in_memory_ = false;
  bool temporary_ = false;
  bool index_rebuilt_ = false;
  bool keys_rebuilt_ = false;
  TIndexDefinitionsSource definitions_source_ = idNone;
  // The index file's definitions generation that the index definitions file was last written
  // from or taken to match; 0: none yet.
  std::uint64_t definitions_written_ = 0;
  // The contents the index definitions file has (or is taken to have; empty when there is
  // none), when known.
  std::vector<std::uint8_t> definitions_image_;
  bool definitions_image_known_ = false;
  std::uint16_t definitions_write_error_ = 0;
  bool modified_ = false;
  std::unique_ptr<TDataFile> data_file_;
  std::unique_ptr<TIndexFile> index_file_;
  // Open exactly while the table is open and has BLOB fields.
  std::unique_ptr<TBlobFile> blob_file_;
  std::unique_ptr<TTableLocks> locks_;
};

}  // namespace tabula
