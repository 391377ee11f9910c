// The tool's main window, TFormUserMaintenance.
//
// Creating the window creates its components from the stored layout: the database
// TabulaDatabase1 and the session TabulaSession1, both stored as open. Loading ends when the
// layout is complete, and only then does the database open: its BeforeConnect handler reads
// the connection settings and points it at the data, the session activates (its OnStartup
// handler chooses the mode and the private directory), and the engine database opens.
// The start-up handlers show their own messages and never raise: an error inside one is shown
// with its own text and the rest of that handler is skipped.
//
// The staff table's rules (staff_rules.cpp) live on the window as its event handlers: opening
// the table with upgrade and repair when the window is shown, the defaults of a new record, a
// fresh read before an edit, the stamp and the user-ID check before a save. Handlers that Qt
// calls (show, hide, close, clicks) pass their errors to the standard error display
// (ShowHandlerError), which shows every error but a silent abort (tabula::EAbort).
//
// Thread-safety: the window and its components live on the GUI thread.
#pragma once

#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/tabula.h"

class QGroupBox;
class QKeyEvent;
class QLabel;
class QPushButton;
class QTimer;

namespace corvantis {

class TMessageBoxes;
class TSettingsStore;
class TDBCheckBox;
class TDBComboBox;
class TDBEdit;
class TDBGrid;
class TDBNavigator;
class TIncrementalSearch;
class TPageControl;
class TSgDbCheckListBox;

// The window's fixed texts.
inline constexpr const char* kApplicationTitle = "Corvantis User Administration Tool";
inline constexpr const char* kMainWindowCaption = "Corvantis User Maintenance";
// The remote login of the tool in client-server mode.
inline constexpr const char* kRemoteLogin = "kervaldo";
// The staff table's component and the texts of its rules.
inline constexpr const char* kStaffTableComponent = "TabulaTableUsers";
inline constexpr const char* kDuplicateUserIdMessage =
    "The User ID you are attempting to save is already in use! Please select another value for "
    "this user.";
inline constexpr const char* kSaveBeforeClosingQuestion =
    "Save your changes to the data before closing this window?";

class TFormUserMaintenance : public QMainWindow {
  Q_OBJECT

 public:
  // `settings` and `messages` (not owned) outlive the window. Construction runs the start-up:
  // an error of the opening database propagates after the handlers ran.
  TFormUserMaintenance(TSettingsStore& settings, TMessageBoxes& messages,
                       QWidget* parent = nullptr);
  ~TFormUserMaintenance() override;

  // Event handlers of the stored layout.
  void TabulaDatabase1BeforeConnect(tabula::TTabulaDatabase& Sender);
  void TabulaSession1Startup(tabula::TTabulaSession& Sender);

  // Opens `table`: an older file format is upgraded first; an open that fails for a damaged file
  // repairs the table and opens it again once; other failures become general errors with the
  // component's name (see staff_rules.cpp for the texts).
  void OpenTable(tabula::TTabulaTable& table);
  // Dataset events of TabulaTableUsers.
  void TabulaTableUsersAfterInsert(tabula::TDataSet& DataSet);
  void TabulaTableUsersBeforeEdit(tabula::TDataSet& DataSet);
  // Raises tabula::EAbort (after its own message) when the user ID is taken.
  void TabulaTableUsersBeforePost(tabula::TDataSet& DataSet);
  void ButtonNoPasswordClick();
  // Window handlers. FormClose raises when the post it offers fails; the window then stays.
  void FormShow();
  void FormHide();
  void FormClose();
  void ButtonCloseClick();
  void DBGrid1TitleButtonClick(const std::string& AFieldName);
  void DBGrid1DblClick();
  void DBNavigator1InsertClick();

  // The controls (created by the constructor, owned by the window).
  TPageControl& PageControl1() { return *page_control_; }
  QWidget& TabSheet1() { return *tab_edit_; }
  QWidget& TabSheet2() { return *tab_browse_; }
  TDBEdit& DBEditUserID() { return *edit_user_id_; }
  TDBEdit& DBEditFullName() { return *edit_full_name_; }
  TDBComboBox& DBComboBoxSecurityLevel() { return *combo_security_level_; }
  TDBComboBox& DBComboBoxPreparedDataAge() { return *combo_prepared_data_age_; }
  TDBComboBox& DBComboBoxDisplayDeliveries() { return *combo_display_deliveries_; }
  TDBCheckBox& DBCheckBoxExecuteOnOpen() { return *check_execute_on_open_; }
  TDBCheckBox& DBCheckBoxExecuteOnClose() { return *check_execute_on_close_; }
  TDBCheckBox& DBCheckBoxCaseManager() { return *check_case_manager_; }
  TDBCheckBox& DBCheckBoxNutritionist() { return *check_nutritionist_; }
  TDBCheckBox& DBCheckBoxActive() { return *check_active_; }
  TDBEdit& DBEditPassword() { return *edit_password_; }
  QPushButton& ButtonNoPassword() { return *button_no_password_; }
  TSgDbCheckListBox& SgDbCheckListBoxVisibleTabs() { return *check_list_visible_tabs_; }
  TDBGrid& DBGrid1() { return *grid_; }
  TDBNavigator& DBNavigator1() { return *navigator_; }
  TIncrementalSearch& IncrementalSearch1() { return *incremental_search_; }
  QPushButton& ButtonClose() { return *button_close_; }
  // The status line's text: "Record 5 of 40 · by name · Editing".
  QString StatusText() const;
  // One look for other workstations' saves (the window's timer runs it about once a second
  // while the window is idle and the table browsing); true when the table was refreshed.
  bool PollForChanges();

  tabula::TTabulaSession& TabulaSession1() { return *session_; }
  tabula::TTabulaDatabase& TabulaDatabase1() { return *database_; }
  tabula::TTabulaTable& TabulaTableUsers() { return *table_users_; }
  tabula::TDataSource& DataSourceUsers() { return *source_users_; }
  tabula::TTabulaQuery& QueryGetLastID() { return *query_get_last_id_; }
  tabula::TTabulaQuery& QueryCountOfUserID() { return *query_count_of_user_id_; }
  // What the last FormShow's upgrade and repair logged (empty when neither ran).
  const std::vector<std::string>& OpenRepairLog() const { return open_repair_log_; }
  const std::string& ModeSetting() const { return mode_setting_; }
  bool SettingsValid() const { return settings_valid_; }
  bool TerminateRequested() const { return terminate_requested_; }

  // Asks the application to end when its event loop next runs (replaceable by tests, which
  // construct the window through the two-step constructor below).
  static void QueueApplicationQuit();

 protected:
  // Tests build the window without running the start-up yet, then call Startup().
  struct TDeferStartup {};
  TFormUserMaintenance(TSettingsStore& settings, TMessageBoxes& messages, TDeferStartup,
                       QWidget* parent = nullptr);
  void Startup();
  std::function<void()> request_terminate_;

  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // The standard error display: every error but a silent abort, with its message.
  void ShowHandlerError(const std::exception& error);
  // Runs a handler that Qt called; its error goes to ShowHandlerError. False when it raised.
  bool RunHandler(const std::function<void()>& handler);

 private:
  void CreateComponents();
  void LoadStoredLayout();
  void LoadTableComponents();
  // The window's controls in three steps: made and laid out, bound to the data, wired to the
  // handlers (main_window_controls.cpp).
  void CreateControls();
  void BindControls();
  void ConnectHandlers();
  void UpdateStatusLine();
  void ShowOpenRepairLog();
  // The stored index definitions of `table` that its file lacks, when the index the table
  // selects is among them (else none).
  std::vector<const tabula::TIndexDef*> RestorableIndexes(tabula::TTabulaTable& table);
  void RequestTerminate();

  TSettingsStore& settings_;  // not owned
  TMessageBoxes& messages_;   // not owned
  tabula::TComponent form_;   // owner of the layout's components
  std::unique_ptr<tabula::TTabulaDatabase> database_;
  std::unique_ptr<tabula::TTabulaSession> session_;
  std::unique_ptr<tabula::TTabulaTable> table_users_;
  std::unique_ptr<tabula::TDataSource> source_users_;
  std::unique_ptr<tabula::TTabulaQuery> query_get_last_id_;
  std::unique_ptr<tabula::TTabulaQuery> query_count_of_user_id_;
  std::unique_ptr<tabula::TDataSource> source_count_of_user_id_;
  tabula::TIndexDefs stored_index_defs_;  // TabulaTableUsers' stored index definitions
  std::string stored_user_id_;
  std::unique_ptr<tabula::TDataLink> status_link_;  // tells the status line of changes

  TPageControl* page_control_ = nullptr;  // the controls: children of the window
  QWidget* tab_edit_ = nullptr;
  QWidget* tab_browse_ = nullptr;
  TDBEdit* edit_user_id_ = nullptr;
  TDBEdit* edit_full_name_ = nullptr;
  TDBComboBox* combo_security_level_ = nullptr;
  TDBCheckBox* check_execute_on_open_ = nullptr;
  TDBCheckBox* check_execute_on_close_ = nullptr;
  TDBComboBox* combo_prepared_data_age_ = nullptr;
  TDBComboBox* combo_display_deliveries_ = nullptr;
  QLabel* label_password_ = nullptr;
  TDBEdit* edit_password_ = nullptr;
  QPushButton* button_no_password_ = nullptr;
  TDBCheckBox* check_case_manager_ = nullptr;
  TDBCheckBox* check_nutritionist_ = nullptr;
  TDBCheckBox* check_active_ = nullptr;
  QGroupBox* group_visible_tabs_ = nullptr;
  TSgDbCheckListBox* check_list_visible_tabs_ = nullptr;
  TDBGrid* grid_ = nullptr;
  TDBNavigator* navigator_ = nullptr;
  QLabel* label_search_ = nullptr;
  TIncrementalSearch* incremental_search_ = nullptr;
  QPushButton* button_close_ = nullptr;
  QLabel* status_position_ = nullptr;
  QLabel* status_order_ = nullptr;
  QLabel* status_state_ = nullptr;
  QPushButton* status_repair_log_ = nullptr;
  QTimer* poll_timer_ = nullptr;  // the User_ID of the record being edited, as saved
  std::vector<std::string> open_repair_log_;
  std::string mode_setting_;
  bool settings_valid_ = true;
  bool terminate_requested_ = false;
};

// The engine path of the directory for temporary files, ending in "\".
std::string SystemTempPath();
// Existence tests on engine paths ("\" separators, names matched without regard to case).
bool DirectoryExists(const std::string& engine_path);
bool FileExists(const std::string& engine_path);

}  // namespace corvantis
