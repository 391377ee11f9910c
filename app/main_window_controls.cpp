// The window's controls: the "Edit" and "Browse" pages, the bottom bar and the status line.
//
// Built in three steps after the components exist: CreateControls makes and lays out every
// control (captions, code lists, the grid's columns, the tab order), BindControls binds them to
// DataSourceUsers, ConnectHandlers wires clicks and events to the window's handlers. Control
// errors (a refused post from the navigator, a field that rejects a value) go to the standard
// error display like every other handler's.
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "app/message_boxes.h"
#include "engine/base/text.h"
#include "ui/code_list.h"
#include "ui/db_check_box.h"
#include "ui/db_check_list_box.h"
#include "ui/db_combo_box.h"
#include "ui/db_edit.h"
#include "ui/db_grid.h"
#include "ui/db_navigator.h"
#include "ui/incremental_search.h"
#include "ui/maintenance_progress.h"
#include "ui/page_control.h"
#include "ui/ui_text.h"

namespace corvantis {

namespace {

// Each entry pairs a caption with a code. kAccessLevels is given both to the Access Level combo
// and to the grid's Access_Level column, so the two use the same pairs.
const TCodeList kAccessLevels = {
    {"Full Read/Write", "W"}, {"Read Only", "R"}, {"Reports Only", "O"}};
const TCodeList kDataAges = {
    {"Thirty Minutes", "M"}, {"One Hour", "1"}, {"Four Hours", "4"}, {"One Day", "D"}};
const TCodeList kDeliveryDisplays = {{"Never", "N"},
                                     {"Always", "A"},
                                     {"Only First Time Preparing", "F"},
                                     {"Only When Re-Preparing", "R"}};
// Items are added to the Visible Tabs check list in this order, so an item's position follows its
// place here.
const char* const kVisibleTabs[] = {"Client Services",
                                    "Case Management",
                                    "Biographic Info",
                                    "Status/Dates",
                                    "Relationships",
                                    "Service/Diet",
                                    "Funding/Billing",
                                    "Delivery/Route",
                                    "Suspensions",
                                    "Health/Nutrition",
                                    "Map"};

// The interval between timer ticks, each of which runs PollForChanges through RunHandler.
constexpr int kPollIntervalMs = 1000;

// Tells the window when the table's state, record or data changed.
class TStatusLink : public tabula::TDataLink {
 public:
  explicit TStatusLink(std::function<void()> changed) : changed_(std::move(changed)) {}

 protected:
  void ActiveChanged() override { changed_(); }
  void EditingChanged() override { changed_(); }
  void DataSetChanged() override { changed_(); }
  void DataSetScrolled(int) override { changed_(); }
  void RecordChanged(tabula::TField*) override {}

 private:
  std::function<void()> changed_;
};

// The caption is decoded as Latin-1.
QLabel* MakeLabel(const char* text, QWidget* parent) {
  return new QLabel(QString::fromLatin1(text), parent);
}

}  // namespace

void TFormUserMaintenance::CreateControls() {
  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(4, 4, 4, 2);

  page_control_ = new TPageControl(central);
  page_control_->setObjectName("PageControl1");
  // Stretch 1 gives the pages all extra height, while the bottom bar keeps its own.
  layout->addWidget(page_control_, 1);

  // ---- The "Edit" page.
  tab_edit_ = new QWidget;
  // The page is created without a parent, and addTab later reparents it into the page control.
  tab_edit_->setObjectName("TabSheet1");
  auto* edit_layout = new QHBoxLayout(tab_edit_);
  auto* fields = new QGridLayout;
  // Stretch factors 3 and 2 give the field grid three fifths of the extra width and the Visible
  // Tabs group two fifths.
  edit_layout->addLayout(fields, 3);
  int row = 0;
  // Puts a right-aligned caption in column 0 and the control in column 1, and makes the label the
  // control's buddy so its mnemonic focuses the control. The label is returned so that the
  // password's label can be hidden later.
  auto add_row = [&](const char* caption, QWidget* control) {
    QLabel* label = MakeLabel(caption, tab_edit_);
    label->setBuddy(control);
    fields->addWidget(label, row, 0, Qt::AlignRight);
    fields->addWidget(control, row, 1);
    ++row;
    return label;
  };
  edit_user_id_ = new TDBEdit(tab_edit_);
  edit_user_id_->setObjectName("DBEditUserID");
  add_row("User ID:", edit_user_id_);
  edit_full_name_ = new TDBEdit(tab_edit_);
  edit_full_name_->setObjectName("DBEditFullName");
  add_row("User's Full Name:", edit_full_name_);
  combo_security_level_ = new TDBComboBox(tab_edit_);
  combo_security_level_->setObjectName("DBComboBoxSecurityLevel");
  combo_security_level_->SetStyle(TDBComboBox::csDropDownList);
  combo_security_level_->SetCodeList(kAccessLevels);
  add_row("Access Level:", combo_security_level_);
  // Each check box spans both grid columns and carries its own caption, so it needs no label.
  auto add_check = [&](TDBCheckBox*& check, const char* name, const char* caption) {
    check = new TDBCheckBox(QString::fromLatin1(caption), tab_edit_);
    check->setObjectName(name);
    fields->addWidget(check, row++, 0, 1, 2, Qt::AlignLeft);
  };
  add_check(check_execute_on_open_, "DBCheckBoxExecuteOnOpen", "Enable the ExecuteOnOpen Query:");
  add_check(check_execute_on_close_, "DBCheckBoxExecuteOnClose",
            "Enable the ExecuteOnClose Query:");
  combo_prepared_data_age_ = new TDBComboBox(tab_edit_);
  combo_prepared_data_age_->setObjectName("DBComboBoxPreparedDataAge");
  combo_prepared_data_age_->SetStyle(TDBComboBox::csDropDownList);
  combo_prepared_data_age_->SetCodeList(kDataAges);
  // Only this combo gets a Delete key that clears it.
  combo_prepared_data_age_->SetClearKey(QKeySequence(Qt::Key_Delete));
  add_row("Prompt when data is older than:", combo_prepared_data_age_);
  combo_display_deliveries_ = new TDBComboBox(tab_edit_);
  combo_display_deliveries_->setObjectName("DBComboBoxDisplayDeliveries");
  combo_display_deliveries_->SetStyle(TDBComboBox::csDropDown);
  combo_display_deliveries_->SetCodeList(kDeliveryDisplays);
  add_row("Display prepared deliveries:", combo_display_deliveries_);
  edit_password_ = new TDBEdit(tab_edit_);
  edit_password_->setObjectName("DBEditPassword");
  edit_password_->SetPasswordChar('*');
  label_password_ = add_row("Password:", edit_password_);
  button_no_password_ = new QPushButton(QStringLiteral("No Password"), tab_edit_);
  button_no_password_->setObjectName("ButtonNoPassword");
  fields->addWidget(button_no_password_, row++, 1, Qt::AlignLeft);
  // The password stays out of the tool: its edit, label and button are disabled and hidden.
  edit_password_->setEnabled(false);
  edit_password_->hide();
  label_password_->hide();
  button_no_password_->hide();
  add_check(check_case_manager_, "DBCheckBoxCaseManager", "Case Manager");
  add_check(check_nutritionist_, "DBCheckBoxNutritionist", "Nutritionist:");
  add_check(check_active_, "DBCheckBoxActive", "Active");
  // Stretching the row after the last one packs all rows at the top of the page.
  fields->setRowStretch(row, 1);

  group_visible_tabs_ = new QGroupBox(QStringLiteral("Visible Tabs"), tab_edit_);
  group_visible_tabs_->setObjectName("GroupBoxVisibleTabs");
  auto* group_layout = new QVBoxLayout(group_visible_tabs_);
  check_list_visible_tabs_ = new TSgDbCheckListBox(group_visible_tabs_);
  check_list_visible_tabs_->setObjectName("SgDbCheckListBoxVisibleTabs");
  // Every item is made checkable and starts unchecked.
  for (const char* item : kVisibleTabs) {
    auto* entry = new QListWidgetItem(QString::fromLatin1(item), check_list_visible_tabs_);
    entry->setFlags(entry->flags() | Qt::ItemIsUserCheckable);
    entry->setCheckState(Qt::Unchecked);
  }
  group_layout->addWidget(check_list_visible_tabs_);
  edit_layout->addWidget(group_visible_tabs_, 2);
  page_control_->addTab(tab_edit_, QStringLiteral("Edit"));

  // ---- The "Browse" page.
  tab_browse_ = new QWidget;
  tab_browse_->setObjectName("TabSheet2");
  auto* browse_layout = new QVBoxLayout(tab_browse_);
  browse_layout->setContentsMargins(0, 0, 0, 0);
  grid_ = new TDBGrid(tab_browse_);
  grid_->setObjectName("DBGrid1");
  grid_->SetColumns({{"User_ID", 9, "User ID", {}},
                     {"Staff_Name", 29, "User Name", {}},
                     {"Access_Level", 6, "Access~Level", kAccessLevels},
                     {"Active", 8, "Active", {}},
                     {"Execute_OnOpen_Query", 11, "Execute~OnOpen Query", {}},
                     {"Execute_OnClose_Query", 11, "Execute~OnClose Query", {}},
                     {"Nutritionist", 8, "Nutritionist", {}}});
  browse_layout->addWidget(grid_);
  // The stored 584 x 356 grows where this font needs more room: the grid's columns fit side by
  // side, and the Edit page's rows one under the other.
  const int grid_width = grid_->horizontalHeader()->length() + grid_->frameWidth() * 2 +
                         grid_->verticalScrollBar()->sizeHint().width() + 24;
  resize(std::max(584, grid_width), std::max(356, sizeHint().height()));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // The window's centre is moved onto the centre of the usable screen area.
    move(screen->availableGeometry().center() - rect().center());  // centred on the desktop
  }
  page_control_->addTab(tab_browse_, QStringLiteral("Browse"));
  // The window opens on the Edit page.
  page_control_->SetActivePageIndex(0);

  // ---- The bottom bar.
  auto* bar = new QWidget(central);
  bar->setObjectName("PanelBottom");
  auto* bar_layout = new QHBoxLayout(bar);
  bar_layout->setContentsMargins(0, 2, 0, 2);
  navigator_ = new TDBNavigator(bar);
  navigator_->setObjectName("DBNavigator1");
  bar_layout->addWidget(navigator_);
  label_search_ = MakeLabel("Search For:", bar);
  label_search_->setObjectName("LabelSearchForUser");
  bar_layout->addSpacing(12);
  bar_layout->addWidget(label_search_);
  incremental_search_ = new TIncrementalSearch(bar);
  incremental_search_->setObjectName("IncrementalSearch1");
  // The buddy lets the "Search For:" label's mnemonic focus the search box.
  label_search_->setBuddy(incremental_search_);
  bar_layout->addWidget(incremental_search_, 1);
  button_close_ = new QPushButton(QStringLiteral("&Close"), bar);
  button_close_->setObjectName("ButtonClose");
  bar_layout->addWidget(button_close_);
  layout->addWidget(bar);

  // ---- The status line under the pages.
  status_position_ = new QLabel(this);
  status_order_ = new QLabel(this);
  status_state_ = new QLabel(this);
  status_repair_log_ = new QPushButton(QStringLiteral("Repair log..."), this);
  status_repair_log_->setObjectName("ButtonRepairLog");
  status_repair_log_->setFlat(true);
  status_repair_log_->setToolTip(
      QStringLiteral("The table was upgraded or repaired when it opened: show the log"));
  status_repair_log_->hide();
  statusBar()->addWidget(status_position_);
  statusBar()->addWidget(status_order_);
  // Stretch 1 lets the state label take the rest of the status bar's width.
  statusBar()->addWidget(status_state_, 1);
  statusBar()->addPermanentWidget(status_repair_log_);

  // Tab order: the Edit page as listed, then the bottom bar.
  QWidget* order[] = {edit_user_id_,
                      edit_full_name_,
                      combo_security_level_,
                      check_execute_on_open_,
                      check_execute_on_close_,
                      combo_prepared_data_age_,
                      combo_display_deliveries_,
                      edit_password_,
                      button_no_password_,
                      check_case_manager_,
                      check_nutritionist_,
                      check_active_,
                      check_list_visible_tabs_,
                      grid_,
                      navigator_,
                      incremental_search_,
                      button_close_};
  // Chains each widget to the next: 17 widgets give 16 calls. Qt's focus chain passes over the
  // hidden password edit and No Password button.
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  // The timer is parented to the window so it is deleted with it. Only its interval is set here.
  poll_timer_ = new QTimer(this);
  poll_timer_->setInterval(kPollIntervalMs);
}

// The generic lambda accepts every control type that has SetDataSource and SetDataField.
void TFormUserMaintenance::BindControls() {
  tabula::TDataSource* source = source_users_.get();
  auto bind = [source](auto* control, const char* field) {
    control->SetDataSource(source);
    control->SetDataField(field);
  };
  bind(edit_user_id_, "User_ID");
  bind(edit_full_name_, "Staff_Name");
  bind(combo_security_level_, "Access_Level");
  bind(check_execute_on_open_, "Execute_OnOpen_Query");
  bind(check_execute_on_close_, "Execute_OnClose_Query");
  bind(combo_prepared_data_age_, "Prepare_Data_Prompt");
  bind(combo_display_deliveries_, "Display_Prepared_Data");
  bind(edit_password_, "Password");
  bind(check_case_manager_, "Case_Manager");
  bind(check_nutritionist_, "Nutritionist");
  bind(check_active_, "Active");
  bind(check_list_visible_tabs_, "Visible_Tabs");
  grid_->SetDataSource(source);
  navigator_->SetDataSource(source);
  incremental_search_->SetDataSource(source);
  // The link is created after the controls so that its first notification finds the status labels
  // in place.
  status_link_ = std::make_unique<TStatusLink>([this] { UpdateStatusLine(); });
  status_link_->SetDataSource(source);
}

void TFormUserMaintenance::ConnectHandlers() {
  // The generic first parameter fits each control type's OnError signature. Every error ends in
  // ShowHandlerError, so an EAbort stays silent.
  auto report = [this](auto&, const std::exception& error) { ShowHandlerError(error); };
  edit_user_id_->OnError = report;
  edit_full_name_->OnError = report;
  edit_password_->OnError = report;
  combo_security_level_->OnError = report;
  combo_prepared_data_age_->OnError = report;
  combo_display_deliveries_->OnError = report;
  check_execute_on_open_->OnError = report;
  check_execute_on_close_->OnError = report;
  check_case_manager_->OnError = report;
  check_nutritionist_->OnError = report;
  check_active_->OnError = report;
  navigator_->OnError = report;
  incremental_search_->OnError = report;
  check_list_visible_tabs_->OnError = report;
  grid_->OnError = report;
  // The navigator deletes only when the window's message service confirms.
  navigator_->OnConfirmDelete = [this](TDBNavigator&) {
    return messages_.Confirm("Delete record?");
  };
  // Only the insert button needs the window. The other buttons act through the navigator alone.
  navigator_->OnClick = [this](TDBNavigator&, TNavigateBtn button) {
    if (button == nbInsert) DBNavigator1InsertClick();
  };
  grid_->OnTitleButtonClick = [this](TDBGrid&, const std::string& field) {
    // SetIndexName may raise, so the click runs inside RunHandler.
    RunHandler([&] { DBGrid1TitleButtonClick(field); });
  };
  // A double-click and Return both open the Edit page on the current record.
  grid_->OnDblClick = [this](TDBGrid&) { DBGrid1DblClick(); };
  grid_->OnReturnPressed = [this](TDBGrid&) { DBGrid1DblClick(); };
  connect(button_no_password_, &QPushButton::clicked, this,
          [this] { RunHandler([this] { ButtonNoPasswordClick(); }); });
  connect(button_close_, &QPushButton::clicked, this, [this] { ButtonCloseClick(); });
  connect(status_repair_log_, &QPushButton::clicked, this, [this] { ShowOpenRepairLog(); });
  // The page that comes up takes the focus when it was on the page that went (or nowhere), so
  // that the keyboard goes on where the user looks: the user ID, or the grid.
  connect(page_control_, &QTabWidget::currentChanged, this, [this](int index) {
    QWidget* page = page_control_->widget(index);
    const QWidget* focus = QApplication::focusWidget();
    // Focus outside the page control, such as in the search box, stays where it is. Typing a
    // search and then switching pages keeps the keyboard in the search box.
    const bool on_bar = focus != nullptr && !page_control_->isAncestorOf(focus);
    if (on_bar || (focus != nullptr && page->isAncestorOf(focus))) return;
    if (page == tab_browse_) {
      grid_->setFocus();
    } else {
      edit_user_id_->setFocus();
    }
  });
  // A failing check for changes is shown like any handler error.
  connect(poll_timer_, &QTimer::timeout, this,
          [this] { RunHandler([this] { PollForChanges(); }); });
}

// Title fields are upper-cased so that "User_ID" selects the USER_ID index. Titles of other
// columns change nothing.
void TFormUserMaintenance::DBGrid1TitleButtonClick(const std::string& AFieldName) {
  const std::string name = tabula::UpperAscii(AFieldName);
  if (name == "USER_ID" || name == "STAFF_NAME") TabulaTableUsers().SetIndexName(name);
}

void TFormUserMaintenance::DBGrid1DblClick() { page_control_->SetActivePageIndex(0); }

// From Browse, an insert switches to the Edit page so the new record's fields are visible, and
// User ID gets the focus.
void TFormUserMaintenance::DBNavigator1InsertClick() {
  if (page_control_->currentWidget() == tab_browse_) page_control_->SetActivePageIndex(0);
  edit_user_id_->setFocus();
}

void TFormUserMaintenance::keyPressEvent(QKeyEvent* event) {
  // Escape that no control kept (the check list resets itself first) cancels an unsaved edit.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    tabula::TTabulaTable& table = TabulaTableUsers();
    // Outside edit and insert, Escape goes on to QMainWindow.
    if (table.State() == tabula::dsEdit || table.State() == tabula::dsInsert) {
      RunHandler([&] { navigator_->BtnClick(nbCancel); });
      event->accept();
      return;
    }
  }
  QMainWindow::keyPressEvent(event);
}

// Returns false without looking while the window is hidden or the table is not browsing, so an
// edit is never refreshed away.
bool TFormUserMaintenance::PollForChanges() {
  tabula::TTabulaTable& table = TabulaTableUsers();
  if (!isVisible() || table.State() != tabula::dsBrowse) return false;
  // Idle: no dialog, menu or drag of this application is in the way.
  if (QApplication::activeModalWidget() != nullptr ||
      QApplication::activePopupWidget() != nullptr ||
      QApplication::mouseButtons() != Qt::NoButton) {
    return false;
  }
  return table.CheckForChanges();
}

// Joins the non-empty labels with " · ". With the state label empty it returns "Record 5 of 40 ·
// by name".
QString TFormUserMaintenance::StatusText() const {
  QStringList parts;
  for (const QLabel* label : {status_position_, status_order_, status_state_}) {
    if (label != nullptr && !label->text().isEmpty()) parts << label->text();
  }
  return parts.join(QStringLiteral(" \u00b7 "));
}

// Returns early while the labels do not yet exist.
void TFormUserMaintenance::UpdateStatusLine() {
  if (status_position_ == nullptr) return;
  tabula::TTabulaTable& table = *table_users_;
  if (!table.Active()) {
    status_position_->setText(QStringLiteral("Table closed"));
    status_order_->clear();
    status_state_->clear();
    return;
  }
  const int count = table.RecordCount();
  if (table.State() == tabula::dsInsert) {
    // The count covers saved records only. With 40 saved the text reads "New record (40 saved)".
    status_position_->setText(QStringLiteral("New record (%1 saved)").arg(count));
  } else if (count == 0) {
    status_position_->setText(QStringLiteral("No records"));
  } else {
    status_position_->setText(QStringLiteral("Record %1 of %2").arg(table.RecNo()).arg(count));
  }
  // The two known indexes get their own wording. No index gives "by record", and any other index
  // is shown by name, for example "by CUSTOM".
  const std::string index = table.IndexName();
  if (index == "USER_ID") {
    status_order_->setText(QStringLiteral("by user ID"));
  } else if (index == "STAFF_NAME") {
    status_order_->setText(QStringLiteral("by name"));
  } else {
    status_order_->setText(index.empty() ? QStringLiteral("by record")
                                         : QStringLiteral("by ") + ToQString(index));
  }
  switch (table.State()) {
    case tabula::dsEdit:
      status_state_->setText(QStringLiteral("Editing"));
      break;
    case tabula::dsInsert:
      status_state_->setText(QStringLiteral("Inserting"));
      break;
    default:
      status_state_->clear();
  }
}

// Shows the log collected by the last FormShow's upgrade and repair.
void TFormUserMaintenance::ShowOpenRepairLog() {
  TMaintenanceProgress::ShowLog(this, "Upgrade and repair of Staff.dat", open_repair_log_);
}

}  // namespace corvantis
