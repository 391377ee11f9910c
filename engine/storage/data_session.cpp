/*
 * Implements the engine session: directory normalisation, the session settings, table passwords,
 * the use-counted list of open databases and the process-wide engine state. OpenDatabase and
 * CloseDatabase work in pairs through each database's use count, and CloseDatabase frees the
 * database object when that count reaches zero. Connect, Login and SendSessionParams, and any
 * parameter change on a logged-in remote session, raise TABULA_REMOTECONNECT. StartEngine must run
 * before DefaultDataSession is called, and StopEngine destroys the default session before it shuts
 * down the file list.
 */
#include "engine/storage/data_session.h"

#include <algorithm>

#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/file/file_layer.h"
#include "engine/storage/data_directory.h"

namespace tabula {

namespace {

// The process's current directory in the engine's form.
std::string CurrentDirectory() { return NormalizeDirectory(CurrentPlatform().CurrentDirectory()); }

// The system temporary path in the engine's form: TMPDIR, else /tmp.
std::string SystemTempPath() { return NormalizeDirectory(CurrentPlatform().TempDirectory()); }

// OpenDatabase compares the name against this. A database with this name takes the given directory
// even when that directory is blank, so its path can be empty instead of the default directory.
constexpr const char* kMemoryDatabaseName = "Memory";

// The engine's process-wide state; created by StartEngine, destroyed by StopEngine.
struct TEngineState {
  std::unique_ptr<TDataSession> default_session;
};

// A function-local static, so it is built on first use and can guard EngineState() from any
// caller.
std::mutex& EngineStateLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TEngineState>& EngineState() {  // guarded by EngineStateLock()
  // Never destroyed, so that StopEngine stays safe from other statics' destructors at exit.
  static auto* state = new std::unique_ptr<TEngineState>();
  return *state;
}

}  // namespace

// Example: " a/b " is trimmed to "a/b", becomes "a\b" and then "a\b\" before CutText. The early
// return keeps blank input empty instead of turning it into "\".
std::string NormalizeDirectory(const std::string& directory) {
  std::string result = TrimBlanks(directory);
  if (result.empty()) return result;
  std::replace(result.begin(), result.end(), '/', '\\');
  if (result.back() != '\\') result.push_back('\\');
  return CutText(result);
}

TDataSession::TDataSession()
    : default_directory_(CurrentDirectory()), private_dir_(SystemTempPath()) {}

TDataSession::~TDataSession() {
  passwords_.clear();
  // A remote session would drop its connection here without a logout request.
  connected_ = false;
  logged_in_ = false;
  databases_.clear();
}

// Only an exactly empty argument clears the directory. Unlike NormalizeDirectory, this keeps "/"
// as it is. An all-blank argument is trimmed to empty and gets no trailing backslash.
void TDataSession::SetPrivateDir(const std::string& directory) {
  if (directory.empty()) {
    private_dir_.clear();
    return;
  }
  std::string normalized = TrimBlanks(directory);
  if (!normalized.empty() && normalized.back() != '\\') normalized.push_back('\\');
  normalized = CutText(normalized);
  if (normalized != private_dir_) private_dir_ = normalized;
}

std::string TDataSession::TempDirectory() const {
  return private_dir_.empty() ? default_directory_ : private_dir_;
}

void TDataSession::SetProgressSteps(std::uint16_t steps) {
  if (steps == progress_steps_) return;
  progress_steps_ = steps;
  SessionParamsChanged();
}

// Uses integer division: 20 steps give 5, 3 steps give 33, and more than 100 steps give 0. The
// zero test prevents a division by zero.
std::uint16_t TDataSession::ProgressIncrement() const {
  return progress_steps_ == 0 ? 100 : static_cast<std::uint16_t>(100 / progress_steps_);
}

// Each setter returns early on an unchanged value, so SessionParamsChanged runs only for a real
// change.
void TDataSession::SetForceBufferFlush(bool value) {
  if (value == force_buffer_flush_) return;
  force_buffer_flush_ = value;
  SessionParamsChanged();
}

void TDataSession::SetStrictChangeDetection(bool value) {
  if (value == strict_change_detection_) return;
  strict_change_detection_ = value;
  SessionParamsChanged();
}

void TDataSession::SetLockRetryCount(std::uint8_t value) {
  if (value == lock_retry_count_) return;
  lock_retry_count_ = value;
  SessionParamsChanged();
}

void TDataSession::SetLockWaitTime(std::uint16_t value) {
  if (value == lock_wait_time_) return;
  lock_wait_time_ = value;
  SessionParamsChanged();
}

void TDataSession::SetLockProtocol(TLockProtocol value) {
  if (value == lock_protocol_) return;
  lock_protocol_ = value;
  SessionParamsChanged();
}

// The session kind can change only while no connection exists.
void TDataSession::SetRemote(bool value) {
  if (!connected_) remote_ = value;
}

void TDataSession::SetRemoteLan(bool value) {
  if (!connected_) remote_lan_ = value;
}

void TDataSession::SetRemoteHost(const std::string& value) { remote_host_ = CutText(value); }
void TDataSession::SetRemoteAddress(const std::string& value) { remote_address_ = CutText(value); }
void TDataSession::SetRemoteService(const std::string& value) { remote_service_ = CutText(value); }
void TDataSession::SetRemoteUser(const std::string& value) { remote_user_ = CutText(value); }
void TDataSession::SetRemotePassword(const std::string& value) {
  remote_password_ = CutText(value);
}

std::string TDataSession::RemoteName() const {
  return remote_host_.empty() ? remote_address_ : remote_host_;
}

// A remote session raises before any other check. An empty password or one already listed is
// dropped, so the list holds no duplicates.
void TDataSession::AddPassword(const std::string& password) {
  if (remote_) RaiseRemoteUnavailable();
  if (password.empty() || HasPassword(password)) return;
  passwords_.push_back(CutText(password));
}

void TDataSession::RemovePassword(const std::string& password) {
  if (remote_) RaiseRemoteUnavailable();
  auto it = std::find(passwords_.begin(), passwords_.end(), password);
  if (it != passwords_.end()) passwords_.erase(it);
}

void TDataSession::RemoveAllPasswords() {
  if (remote_) RaiseRemoteUnavailable();
  passwords_.clear();
}

bool TDataSession::HasPassword(const std::string& password) const {
  return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

// In a remote session, databases are matched by name. An unknown name raises unless no_request is
// set; in that case a database with an empty path is created. In a local session they are matched
// by the normalised path. In both cases a match gains one use and a new entry starts at a use
// count of 1.
TDataDirectory* TDataSession::OpenDatabase(const std::string& name, const std::string& directory,
                                           bool no_request) {
  if (remote_) {
    for (const auto& database : databases_) {
      if (SameNameTrimmed(database->Name(), name)) {
        database->SetUseCount(database->UseCount() + 1);
        return database.get();
      }
    }
    if (!no_request) RaiseRemoteUnavailable();
    databases_.push_back(std::make_unique<TDataDirectory>(*this, name, std::string()));
    databases_.back()->SetUseCount(1);
    return databases_.back().get();
  }
  std::string path;
  if (SameNameTrimmed(name, kMemoryDatabaseName)) {
    path = NormalizeDirectory(directory);
  } else {
    path = TrimBlanks(directory).empty() ? default_directory_ : NormalizeDirectory(directory);
  }
  for (const auto& database : databases_) {
    if (SameNameTrimmed(database->Path(), path)) {
      database->SetUseCount(database->UseCount() + 1);
      return database.get();
    }
  }
  databases_.push_back(std::make_unique<TDataDirectory>(*this, name, path));
  databases_.back()->SetUseCount(1);
  return databases_.back().get();
}

// The database is found by pointer identity. Erasing it destroys the TDataDirectory, so every
// pointer that OpenDatabase returned for it is invalid after the last close.
void TDataSession::CloseDatabase(TDataDirectory* database, bool connection_lost) {
  auto it = std::find_if(databases_.begin(), databases_.end(),
                         [database](const auto& entry) { return entry.get() == database; });
  if (it == databases_.end() || (*it)->UseCount() <= 0) return;
  (*it)->SetUseCount((*it)->UseCount() - 1);
  if ((*it)->UseCount() > 0) return;
  // A remote session would send its close request here (unless the connection is lost);
  // every failure of that request is swallowed and the object is freed regardless.
  (void)connection_lost;
  databases_.erase(it);
}

void TDataSession::Connect() { RaiseRemoteUnavailable(); }

void TDataSession::Login() { RaiseRemoteUnavailable(); }

void TDataSession::SendSessionParams() { RaiseRemoteUnavailable(); }

// Only resets the flags; there is no request to send.
void TDataSession::Logout() {
  if (!connected_) return;
  logged_in_ = false;
  connected_ = false;
}

void TDataSession::RaiseRemoteUnavailable() const {
  RaiseEngineError(TABULA_REMOTECONNECT, RemoteName(), remote_user_, std::string(), std::string(),
                   std::string(), std::string(),
                   "the database server client is not available in this build");
}

void TDataSession::SessionParamsChanged() {
  // Only a logged-in remote session resends its parameters; a local session's cursors and
  // files read the values when they need them.
  if (remote_ && logged_in_) RaiseRemoteUnavailable();
}

// The lock is held for the whole start-up, so concurrent calls create only one state. The file
// list is initialised before the session exists.
void StartEngine() {
  std::lock_guard<std::mutex> guard(EngineStateLock());
  if (EngineState()) return;
  TFileList::Initialize();
  auto state = std::make_unique<TEngineState>();
  state->default_session = std::make_unique<TDataSession>();
  EngineState() = std::move(state);
}

// The session is reset first so that its databases close while the file list still exists.
void StopEngine() {
  std::lock_guard<std::mutex> guard(EngineStateLock());
  if (!EngineState()) return;
  EngineState()->default_session.reset();
  EngineState().reset();
  // Every table of the default session is closed now; no handler refers to a listed file.
  TFileList::Shutdown();
}

bool EngineStarted() {
  std::lock_guard<std::mutex> guard(EngineStateLock());
  return EngineState() != nullptr;
}

// The lock is released on return, so the reference stays valid only until StopEngine runs.
TDataSession& DefaultDataSession() {
  std::lock_guard<std::mutex> guard(EngineStateLock());
  if (!EngineState()) RaiseEngineError(TABULA_NOTINITIALIZED, "", "", "", "", "", "", "");
  return *EngineState()->default_session;
}

// Recursive, so a component that already holds the lock can call back into the engine without
// deadlocking.
std::recursive_mutex& EngineLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace tabula
