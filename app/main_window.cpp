/*
 * Builds the user maintenance window's data components from a fixed layout, then runs the start-up
 * that connects them. The protected constructor creates the session, database, staff table, data
 * sources and queries, then the controls, bindings and handlers. The public constructor adds
 * Startup, which ends loading so that the database's BeforeConnect handler and the session's
 * OnStartup handler read the settings and point the engine at the data. Qt's show, hide and close
 * events go through RunHandler, and the destructor closes the datasets, database and session
 * before releasing them. Small helpers turn engine paths into native ones to test whether a
 * directory or file exists.
 */
#include "app/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHideEvent>
#include <QMetaObject>
#include <QShowEvent>

#include "app/message_boxes.h"
#include "app/settings_store.h"
#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "tools/staff/staff_table.h"

namespace corvantis {

namespace {

// The design-time values of the stored layout; the start-up handlers replace what matters.
constexpr const char* kDesignRemoteAddress = "192.168.1.10";
constexpr const char* kDesignDirectory = "C:\\Corvantis\\Data";

constexpr const char* kMessageA =
    "The Corvantis database has not been defined. The application can not continue. "
    "Corvantis will now terminate...";

std::string MessageB(const std::string& directory) {
  return "The Corvantis database:\r\n" + directory +
         "\r\ndoes not appear to be valid. Corvantis will now terminate...";
}

std::string MessageC(const std::string& directory) {
  return "The Corvantis database:\r\n" + directory +
         "\r\ndoes not appear to be pointing to Corvantis data. Corvantis will now terminate...";
}

std::string MessageD(const std::string& path) {
  return "The Windows Temp directory on this machine\n\r(" + path +
         ")\n\r does not exist. Corvantis will run but most likely not function properly!";
}

// Converts the engine path to a native one and resolves its case. An empty result or a failed
// status lookup counts as absent. Otherwise the answer is true only when the kind matches, so
// DirectoryExists on a path that names a file is false.
bool PathIs(const std::string& engine_path, bool directory) {
  const std::string native = tabula::ResolvePathCase(tabula::ToNativePath(engine_path));
  if (native.empty()) return false;
  tabula::TFileStatus status;
  if (tabula::CurrentPlatform().PathStatus(native, &status) != 0) return false;
  return status.directory == directory;
}

}  // namespace

// The session start-up uses this as its private directory and warns when it does not exist.
std::string SystemTempPath() {
  return tabula::NormalizeDirectory(tabula::CurrentPlatform().TempDirectory());
}

bool DirectoryExists(const std::string& engine_path) { return PathIs(engine_path, true); }
bool FileExists(const std::string& engine_path) { return PathIs(engine_path, false); }

// The target constructor has finished before Startup runs, so by the C++ rules an exception from
// the opening runs the destructor on the fully built window before it leaves this constructor.
TFormUserMaintenance::TFormUserMaintenance(TSettingsStore& settings, TMessageBoxes& messages,
                                           QWidget* parent)
    : TFormUserMaintenance(settings, messages, TDeferStartup{}, parent) {
  Startup();
}

// request_terminate_ starts as QueueApplicationQuit, and tests may replace it before calling
// Startup. Components come before controls because BindControls hands source_users_ to every
// control.
TFormUserMaintenance::TFormUserMaintenance(TSettingsStore& settings, TMessageBoxes& messages,
                                           TDeferStartup, QWidget* parent)
    : QMainWindow(parent),
      request_terminate_(&TFormUserMaintenance::QueueApplicationQuit),
      settings_(settings),
      messages_(messages) {
  setWindowTitle(QString::fromLatin1(kMainWindowCaption));
  CreateComponents();
  CreateControls();
  BindControls();
  ConnectHandlers();
}

TFormUserMaintenance::~TFormUserMaintenance() {
  // The datasets go before their database, the database before its session; closing the
  // session closes the engine side. The controls go first, while what they show still exists.
  status_link_.reset();
  // status_link_ is released first so that closing the table below no longer notifies the status
  // line. Deleting the central widget removes the controls before the datasets they show are
  // closed.
  delete takeCentralWidget();
  // Close can raise, and an exception must not leave a destructor, so every close shares one
  // guard. A failure skips the closes after it but not the releases below.
  try {
    if (table_users_) table_users_->Close();
    if (query_get_last_id_) query_get_last_id_->Close();
    if (query_count_of_user_id_) query_count_of_user_id_->Close();
    if (database_) database_->Close();
    if (session_) session_->Close();
  } catch (const std::exception&) {
    // Nothing more can be done about a failure while the window goes away.
  }
  // Each component is released in dependency order: the data sources and queries, then the table,
  // the database and finally the session.
  source_count_of_user_id_.reset();
  query_count_of_user_id_.reset();
  query_get_last_id_.reset();
  source_users_.reset();
  table_users_.reset();
  database_.reset();
  session_.reset();
}

void TFormUserMaintenance::CreateComponents() {
  // Creation order is the layout's: the database first, so that the end of loading opens it
  // and its opening activates the session.
  database_ = std::make_unique<tabula::TTabulaDatabase>(&form_);
  session_ = std::make_unique<tabula::TTabulaSession>(&form_);
  table_users_ = std::make_unique<tabula::TTabulaTable>(&form_);
  source_users_ = std::make_unique<tabula::TDataSource>(&form_);
  query_get_last_id_ = std::make_unique<tabula::TTabulaQuery>(&form_);
  query_count_of_user_id_ = std::make_unique<tabula::TTabulaQuery>(&form_);
  source_count_of_user_id_ = std::make_unique<tabula::TDataSource>(&form_);
  // While loading, the SetConnected(true) and SetActive(true) calls in LoadStoredLayout only
  // record the stored state. Nothing connects until Startup ends loading, after every handler and
  // setting is in place.
  database_->BeginLoading();
  session_->BeginLoading();
  LoadStoredLayout();
  LoadTableComponents();
}

void TFormUserMaintenance::LoadTableComponents() {
  // The table is stored closed: showing the window opens it (FormShow).
  tabula::TTabulaTable& table = *table_users_;
  table.SetName(kStaffTableComponent);
  table.SetSessionName("TabulaSession1");
  table.SetDatabaseName("Corvantis");
  table.SetTableName("Staff.dat");
  table.SetStoreDefs(true);
  DefineStaffTable(table);  // the stored definitions; an open table reads its own
  // The definitions are copied while the table is still closed. Once the file is open its own
  // definitions apply, so this copy is what RestorableIndexes compares against.
  for (int i = 0; i < table.IndexDefs().Count(); ++i) {
    const tabula::TIndexDef& def = table.IndexDefs().Items(i);
    stored_index_defs_.Add(def.Name(), def.Fields(), def.Options());
  }
  // Names are the starting order. A click on a grid title can switch between STAFF_NAME and
  // USER_ID.
  table.SetIndexName("STAFF_NAME");
  table.SetAutoDisplayLabels(false);
  table.SetCopyOnAppend(false);
  // Each lambda forwards the dataset event to the window's handler with the dataset that raised
  // it.
  table.AfterInsert = [this](tabula::TDataSet& d) { TabulaTableUsersAfterInsert(d); };
  table.BeforeEdit = [this](tabula::TDataSet& d) { TabulaTableUsersBeforeEdit(d); };
  table.BeforePost = [this](tabula::TDataSet& d) { TabulaTableUsersBeforePost(d); };
  source_users_->SetName("DataSourceUsers");
  source_users_->SetDataSet(&table);

  tabula::TTabulaQuery& last_id = *query_get_last_id_;
  last_id.SetName("QueryGetLastID");
  last_id.SetSessionName("TabulaSession1");
  last_id.SetDatabaseName("Corvantis");
  last_id.SetMaxRowCount(-1);
  last_id.SetSQL({"select max( Staff_id ) from Staff"});

  tabula::TTabulaQuery& count = *query_count_of_user_id_;
  count.SetName("QueryCountOfUserID");
  count.SetSessionName("TabulaSession1");
  count.SetDatabaseName("Corvantis");
  count.SetMaxRowCount(-1);
  // The parameter is declared as a string so that a user ID bound to :cUserID is compared as text.
  count.SetSQL({"select count( User_ID ) from Staff where User_ID = :cUserID"});
  count.ParamByName("cUserID").SetDataType(tabula::ftString);
  source_count_of_user_id_->SetName("DataSourceCountOfUserID");
  source_count_of_user_id_->SetDataSet(&count);
}

// Stores the session and database settings as the layout holds them. The remote address and
// directory are placeholders that the start-up handlers overwrite.
void TFormUserMaintenance::LoadStoredLayout() {
  tabula::TTabulaSession& session = *session_;
  session.SetName("TabulaSession1");
  session.SetSessionName("TabulaSession1");
  session.SetLockRetryCount(15);
  session.SetLockWaitTime(100);
  session.SetLockProtocol(tabula::lpPessimistic);
  session.SetProgressSteps(20);
  session.SetSessionType(tabula::stLocal);
  session.SetRemoteType(tabula::rtLAN);
  session.SetRemotePort(12005);
  session.SetRemoteTrace(false);
  session.SetRemoteAddress(kDesignRemoteAddress);
  // The handler is attached before SetActive so that the activation at the end of loading runs it.
  session.OnStartup = [this](tabula::TTabulaSession& sender) { TabulaSession1Startup(sender); };
  session.SetActive(true);

  tabula::TTabulaDatabase& database = *database_;
  database.SetName("TabulaDatabase1");
  database.SetDatabaseName("Corvantis");
  database.SetRemoteDatabase("Corvantis");
  database.SetSessionName("TabulaSession1");
  database.SetDirectory(kDesignDirectory);
  // The handler is attached before SetConnected so that the deferred connection runs it first.
  database.BeforeConnect = [this](tabula::TTabulaDatabase& sender) {
    TabulaDatabase1BeforeConnect(sender);
  };
  database.SetConnected(true);
}

// Ending loading connects the database, which runs BeforeConnect, activates the session (running
// OnStartup) and opens the engine database. An error from this chain propagates to the
// constructor.
void TFormUserMaintenance::Startup() { form_.EndLoadingComponents(); }

// EAbort is swallowed because a handler that raises it, such as BeforePost on a taken user ID, has
// already shown its own message.
void TFormUserMaintenance::ShowHandlerError(const std::exception& error) {
  if (dynamic_cast<const tabula::EAbort*>(&error) != nullptr) return;
  messages_.ShowError(error.what());
}

// The boolean lets closeEvent keep the window open when FormClose raised.
bool TFormUserMaintenance::RunHandler(const std::function<void()>& handler) {
  try {
    handler();
    return true;
  } catch (const std::exception& error) {
    ShowHandlerError(error);
    return false;
  }
}

// The base handler runs first. A spontaneous event comes from the window system rather than from
// show().
void TFormUserMaintenance::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Restoring a minimised window is no new show.
  if (!event->spontaneous()) RunHandler([this] { FormShow(); });
}

void TFormUserMaintenance::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  if (!event->spontaneous()) RunHandler([this] { FormHide(); });
}

// When FormClose raises, for instance because the post it offers fails, the event is ignored and
// the window stays open.
void TFormUserMaintenance::closeEvent(QCloseEvent* event) {
  if (RunHandler([this] { FormClose(); })) {
    event->accept();
  } else {
    event->ignore();
  }
}

// The quit is queued because a direct quit() does nothing while no event loop runs. A request made
// during construction in main therefore takes effect once app.exec() starts. Without an
// application object nothing happens.
void TFormUserMaintenance::QueueApplicationQuit() {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
  }
}

// The flag is set before the callback so that TerminateRequested reports the request even when the
// callback is empty.
void TFormUserMaintenance::RequestTerminate() {
  terminate_requested_ = true;
  if (request_terminate_) request_terminate_();
}

// Mode "C" reads the directory from ReadSetting("Alias", …). Any other mode reads it from
// ReadAlias and checks that the directory exists and holds Staff.dat. A failed check shows its
// message, clears settings_valid_ and requests termination. An exception is shown with
// ShowMessage, and the rest of the handler is skipped.
void TFormUserMaintenance::TabulaDatabase1BeforeConnect(tabula::TTabulaDatabase& Sender) {
  try {
    mode_setting_ = settings_.ReadSetting("Mode", "Corvantis");
    if (mode_setting_ != "C") {
      Sender.SetDirectory(settings_.ReadAlias("Corvantis"));
      // settings_valid_ is reset to true here, and each failing branch below clears it again.
      settings_valid_ = true;
      if (Sender.Directory().empty()) Sender.SetDirectory(settings_.ReadAlias("Corvan Tis"));
      if (Sender.Directory().empty()) {
        messages_.ShowError(kMessageA);
        settings_valid_ = false;
      } else if (DirectoryExists(Sender.Directory())) {
        // The file name is appended with an engine separator. The design directory, for example,
        // would give C:\Corvantis\Data\Staff.dat.
        if (!FileExists(Sender.Directory() + "\\Staff.dat")) {
          messages_.ShowError(MessageC(Sender.Directory()));
          settings_valid_ = false;
        }
      } else {
        messages_.ShowError(MessageB(Sender.Directory()));
        settings_valid_ = false;
      }
    } else {
      settings_valid_ = true;
      Sender.SetRemoteDatabase("Corvantis");
      Sender.SetDatabaseName("Corvantis");
      // The value names are tried in the opposite order from local mode.
      Sender.SetDirectory(settings_.ReadSetting("Alias", "Corvan Tis"));
      if (Sender.Directory().empty())
        Sender.SetDirectory(settings_.ReadSetting("Alias", "Corvantis"));
      if (Sender.Directory().empty()) {
        messages_.ShowError(kMessageA);
        settings_valid_ = false;
      }
    }
    // The database takes the session's name so that it opens under the session being activated.
    Sender.SetSessionName(session_->SessionName());
    // Termination is only requested, not performed, so the handler returns normally.
    if (!settings_valid_) RequestTerminate();
  } catch (const std::exception& error) {
    messages_.ShowMessage(error.what());
  }
}

// Mode is read again here, independently of BeforeConnect. A missing temp directory only warns:
// the private directory is set anyway and settings_valid_ is left untouched.
void TFormUserMaintenance::TabulaSession1Startup(tabula::TTabulaSession& Sender) {
  try {
    const std::string temp_path = SystemTempPath();
    mode_setting_ = settings_.ReadSetting("Mode", "Corvantis");
    Sender.SetPrivateDir(temp_path);
    if (!DirectoryExists(temp_path)) messages_.ShowError(MessageD(temp_path));
    if (mode_setting_ != "C") {
      Sender.SetSessionType(tabula::stLocal);
      // Local mode doubles each buffer figure the session already holds. A data buffer count of 8,
      // for example, becomes 16.
      Sender.SetDataBufferSize(Sender.DataBufferSize() * 2);
      Sender.SetDataBufferCount(Sender.DataBufferCount() * 2);
      Sender.SetIndexBufferSize(Sender.IndexBufferSize() * 2);
      Sender.SetBlobBufferSize(Sender.BlobBufferSize() * 2);
      Sender.SetBlobBufferCount(Sender.BlobBufferCount() * 2);
    } else {
      Sender.SetSessionType(tabula::stRemote);
      Sender.SetRemoteAddress(settings_.ReadSetting("Server IP", "Corvantis"));
      // Only the exact value "Internet" selects rtInternet. Every other value, including an empty
      // one, selects rtLAN.
      Sender.SetRemoteType(settings_.ReadSetting("Connection", "Corvantis") == "Internet"
                               ? tabula::rtInternet
                               : tabula::rtLAN);
      Sender.SetRemoteUser(kRemoteLogin);
      Sender.SetRemotePassword(kRemoteLogin);
    }
  } catch (const std::exception& error) {
    messages_.ShowMessage(error.what());
  }
}

}  // namespace corvantis
