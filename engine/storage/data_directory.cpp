/*
 * Keeps the tables a session has opened in one directory, each owned as a TDataTable in tables_ in
 * the order it was first listed. AcquireTable finds or builds a table and opens its files.
 * ReleaseTable closes one open and drops the object once the table reports it is no longer in use.
 * Create, delete and rename refuse any table that is in use. StartTransaction, Commit and Rollback
 * drive every listed table through its own transaction calls, and in_transaction_ lets tables
 * acquired later join a running transaction.
 */
#include "engine/storage/data_directory.h"

#include <cstdlib>

#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"
#include "engine/storage/data_session.h"
#include "engine/storage/data_table.h"
#include "engine/file/file_layer.h"

namespace tabula {

namespace {

// Only the last four characters are compared through SameNameTrimmed, so a name shorter than four
// characters never counts as having the extension.
bool EndsWithDataExtension(const std::string& name) {
  if (name.size() < 4) return false;
  return SameNameTrimmed(name.substr(name.size() - 4), kDataFileExtension);
}

// Finds a table by pointer identity, not by name; -1 means the pointer is not listed, which
// ReleaseTable turns into a not-found error.
int IndexOfTable(const std::vector<std::unique_ptr<TDataTable>>& tables, const TDataTable* table) {
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (tables[i].get() == table) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// The thread id is read as a signed 32-bit value, made positive and cut to its first five digits:
// 4294967295 reads as -1 and gives "1", while 1234567 gives "12345".
std::string TempNamePrefix(std::uint32_t thread_id) {
  const std::int64_t value =
      std::llabs(static_cast<std::int64_t>(static_cast<std::int32_t>(thread_id)));
  return std::to_string(value).substr(0, 5);
}

TDataDirectory::TDataDirectory(TDataSession& session, const std::string& name,
                               const std::string& path)
    : session_(session), name_(CutText(name)), path_(CutText(path)) {}

// Only a local directory rolls back before it goes, and any error is swallowed because a
// destructor must not throw.
TDataDirectory::~TDataDirectory() {
  if (!session_.Remote()) {
    try {
      Rollback(true);
    } catch (const std::exception&) {
    }
  }
  // Later tables first: the reverse of the order they were listed in.
  while (!tables_.empty()) tables_.pop_back();
}

// Error reports name a remote directory by its name and a local one by its path.
std::string TDataDirectory::DisplayName() const { return session_.Remote() ? name_ : path_; }

// Both the in-memory flag and the name must match, so a disk table and an in-memory table with the
// same name are separate entries; the first match wins.
TDataTable* TDataDirectory::FindTable(const std::string& name, bool in_memory) const {
  for (const auto& table : tables_) {
    if (table->InMemory() == in_memory && SameNameTrimmed(table->TableName(), name)) {
      return table.get();
    }
  }
  return nullptr;
}

// Returns 0 with *result set, or a negative error code with *result left null; exceptions from
// opening files or from joining a transaction pass through to the caller.
int TDataDirectory::AcquireTable(const std::string& name, bool in_memory, bool exclusive,
                                 bool clone, bool temporary, TDataTable** result) {
  *result = nullptr;
  TDataTable* table = FindTable(name, in_memory);
  // An in-use table is refused when either side wants exclusive use, unless no cursor has it open
  // and it is kept alive, or a clone is being made.
  if (table != nullptr && table->InUse()) {
    if ((table->Exclusive() || exclusive) && (table->OpenCount() > 0 || !table->KeptAlive()) &&
        !clone) {
      return -static_cast<int>(TABULA_OSEACCES);
    }
    table->OpenFiles();
  } else {
    // A listed table that is not in use is reused with its flags set again; a new one is listed
    // only after its files opened, so a failed open leaves nothing in the list.
    std::unique_ptr<TDataTable> created;
    if (table == nullptr) {
      created = std::make_unique<TDataTable>(*this, name);
      table = created.get();
    }
    table->SetExclusive(exclusive);
    table->SetInMemory(in_memory);
    table->SetTemporary(temporary);
    table->OpenFiles();
    if (created) tables_.push_back(std::move(created));
  }
  // A table acquired during a running transaction joins it; if joining fails, the table is
  // released again before the error goes on.
  if (in_transaction_) {
    try {
      table->StartTransaction();
    } catch (...) {
      ReleaseTable(table, false);
      throw;
    }
  }
  *result = table;
  return 0;
}

// Closes one open of the table; the object is unlisted and freed, after a last CloseFiles, only
// when the table reports it is no longer in use.
int TDataDirectory::ReleaseTable(TDataTable* table, bool flush) {
  const int at = IndexOfTable(tables_, table);
  if (at < 0) return -static_cast<int>(TABULA_OSENOENT);
  if (table->OpenCount() > 0) table->CloseFiles(flush);
  if (!table->InUse()) {
    // Unlist before freeing: the destructor may raise nothing, but the list must never keep
    // a freed object.
    std::unique_ptr<TDataTable> owned = std::move(tables_[at]);
    tables_.erase(tables_.begin() + at);
    owned->CloseFiles(flush);
  }
  return 0;
}

int TDataDirectory::CreateTable(const std::string& name, bool in_memory,
                                const TTableDefinition& definition) {
  TDataTable* table = FindTable(name, in_memory);
  // A table that is in use cannot be created over.
  if (table != nullptr && table->InUse()) return -static_cast<int>(TABULA_OSEACCES);
  std::unique_ptr<TDataTable> created;
  if (table == nullptr) {
    created = std::make_unique<TDataTable>(*this, name);
    table = created.get();
  }
  table->SetExclusive(true);
  table->SetInMemory(in_memory);
  table->CreateFiles(definition);
  // A new object has nothing to keep: no cursor has it open.
  return 0;
}

int TDataDirectory::DeleteTable(const std::string& name, bool in_memory) {
  TDataTable* table = FindTable(name, in_memory);
  if (table != nullptr && table->InUse()) return -static_cast<int>(TABULA_OSEACCES);
  // A listed table has its files removed and then leaves the list, which frees the object.
  if (table != nullptr) {
    table->RemoveFiles();
    const int at = IndexOfTable(tables_, table);
    tables_.erase(tables_.begin() + at);
    return 0;
  }
  // An unlisted table is reached through a short-lived object built only to remove its files.
  TDataTable temporary(*this, name);
  temporary.SetInMemory(in_memory);
  temporary.RemoveFiles();
  return 0;
}

int TDataDirectory::RenameTable(const std::string& name, bool in_memory,
                                const std::string& new_name) {
  TDataTable* table = FindTable(name, in_memory);
  if (table != nullptr && table->InUse()) return -static_cast<int>(TABULA_OSEACCES);
  if (table != nullptr) {
    table->RenameFiles(new_name, false);
    // The object still carries the old name: it goes, and a later open makes a new one.
    const int at = IndexOfTable(tables_, table);
    tables_.erase(tables_.begin() + at);
    return 0;
  }
  TDataTable temporary(*this, name);
  temporary.SetInMemory(in_memory);
  temporary.RenameFiles(new_name, false);
  return 0;
}

// The data extension is added when missing before looking. An open table counts as existing
// without a disk check; in-memory names are checked as given, disk names joined to the directory
// path.
bool TDataDirectory::TableExists(const std::string& name, bool in_memory) {
  std::string file = TrimBlanks(name);
  if (!EndsWithDataExtension(file)) file += kDataFileExtension;
  if (FindTable(file, in_memory) != nullptr) return true;
  if (session_.Remote()) {
    // REQUEST_TABLEEXISTS goes to the server with the remote session layer.
    RaiseEngineError(TABULA_REMOTECONNECT, session_.RemoteName(), "", DisplayName(), name, "", "",
                     "");
  }
  return TFileList::Instance().Exists(in_memory ? file : path_ + file, in_memory);
}

// Tries prefix0, prefix1 and so on with the data extension until TableExists says no; with prefix
// "12345" the first try is "123450" plus the extension.
std::string TDataDirectory::MakeTempTableName(bool in_memory) {
  const std::string prefix = TempNamePrefix(CurrentPlatform().ThreadId());
  for (std::uint32_t n = 0;; ++n) {
    std::string candidate = prefix + std::to_string(n) + kDataFileExtension;
    if (!TableExists(candidate, in_memory)) return candidate;
  }
}

// Does nothing when a transaction is already running. If any table fails to start, every listed
// table is rolled back, and the error is rethrown with in_transaction_ still false.
int TDataDirectory::StartTransaction(bool local_only) {
  if (in_transaction_) return 0;
  if (session_.Remote() && !local_only) {
    RaiseEngineError(TABULA_REMOTECONNECT, session_.RemoteName(), "", DisplayName(), "", "", "",
                     "");
  }
  try {
    for (auto& table : tables_) table->StartTransaction();
  } catch (...) {
    for (auto& table : tables_) {
      try {
        table->RollbackTransaction();
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  in_transaction_ = true;
  return 0;
}

// Every table prepares, newest first, before any table commits, so a failure while preparing stops
// all commits. The first error is kept and rethrown only after every table has finished and
// in_transaction_ is cleared.
int TDataDirectory::Commit(bool end_transaction, bool force_flush, bool local_only) {
  (void)end_transaction;
  if (session_.Remote() && !local_only) {
    RaiseEngineError(TABULA_REMOTECONNECT, session_.RemoteName(), "", DisplayName(), "", "", "",
                     "");
  }
  std::exception_ptr failure;
  try {
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) (*it)->PrepareCommit();
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
      (*it)->CommitTransaction(false, force_flush);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Every table leaves the transaction, whatever happened above; tables whose cursors all
  // closed during the transaction go now.
  for (int i = static_cast<int>(tables_.size()) - 1; i >= 0; --i) {
    // Walking down by index keeps the loop valid when ReleaseTable erases the current entry.
    TDataTable* table = tables_[i].get();
    try {
      table->FinishCommit();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    // Only tables with no open files that are no longer in use are released, with a flush.
    if (table->OpenCount() == 0 && !table->InUse()) {
      try {
        ReleaseTable(table, true);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  in_transaction_ = false;
  if (failure) std::rethrow_exception(failure);
  return 0;
}

// Rolls back every table newest first and keeps only the first error. Tables with no open files
// are released without flushing, and walking down by index keeps the loop valid across erases.
int TDataDirectory::Rollback(bool local_only) {
  if (session_.Remote() && !local_only) {
    RaiseEngineError(TABULA_REMOTECONNECT, session_.RemoteName(), "", DisplayName(), "", "", "",
                     "");
  }
  std::exception_ptr failure;
  for (int i = static_cast<int>(tables_.size()) - 1; i >= 0; --i) {
    TDataTable* table = tables_[i].get();
    try {
      table->RollbackTransaction();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (table->OpenCount() == 0) {
      try {
        ReleaseTable(table, false);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  in_transaction_ = false;
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace tabula
