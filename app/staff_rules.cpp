// The staff table's rules: the event handlers of TFormUserMaintenance around TabulaTableUsers.
//
// OpenTable upgrades an old table and repairs a damaged one before the window shows it; a new
// record gets the next staff number and the fixed defaults; an edit starts from what other
// workstations last saved; every save is stamped, and a save whose User_ID another record
// holds is refused with the tool's own message and a silent abort.
#include <QPushButton>
#include <QTimer>
#include <string>

#include "app/main_window.h"
#include "app/message_boxes.h"
#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "ui/maintenance_progress.h"

namespace corvantis {

namespace {

// Open failures that mean a damaged file: end of BLOB data, corrupt header, data, BLOB or index
// buffers, read and write errors, an invalid BLOB offset, index field or BLOB length.
bool RepairCures(std::uint16_t code) {
  switch (code) {
    case tabula::TABULA_ENDOFBLOB:
    case tabula::TABULA_HEADERCORRUPT:
    case tabula::TABULA_FILECORRUPT:
    case tabula::TABULA_MEMOCORRUPT:
    case tabula::TABULA_INDEXCORRUPT:
    case tabula::TABULA_READERR:
    case tabula::TABULA_WRITEERR:
    case tabula::TABULA_INVALIDBLOBOFFSET:
    case tabula::TABULA_INVALIDIDXDESC:
    case tabula::TABULA_INVALIDBLOBLEN:
      return true;
    default:
      return false;
  }
}

// A field read as an integer, a null value as 0.
std::int32_t IntegerOrZero(const tabula::TField& field) {
  return field.IsNull() ? 0 : field.AsInteger();
}

bool IsEditing(const tabula::TDataSet& dataset) {
  return dataset.State() == tabula::dsEdit || dataset.State() == tabula::dsInsert;
}

}  // namespace

void TFormUserMaintenance::OpenTable(tabula::TTabulaTable& table) {
  // The version question and the upgrade are outside the trap: their errors go up unchanged.
  const std::string version = table.TableVersion();
  if (version.empty() || static_cast<unsigned char>(version[0]) < '3') table.UpgradeTable();

  const std::string& name = table.Name();
  bool repair = false;
  std::vector<const tabula::TIndexDef*> missing_indexes;
  try {
    table.Open();
  } catch (const tabula::ETabulaEngineError& error) {
    const std::uint16_t code = error.ErrorCode();
    if (code == tabula::TABULA_INVALIDINDEXNAME) missing_indexes = RestorableIndexes(table);
    repair = RepairCures(code);
    if (code == tabula::TABULA_OSEACCES) {
      throw tabula::EDatabaseError("Cannot open " + name +
                                   " table. Another user has the table open in exclusive mode.");
    }
    if (!repair && missing_indexes.empty()) {
      throw tabula::EDatabaseError(name + ": Unknown or unexpected database engine error # " +
                                   std::to_string(code) + " (" + error.what() + ")");
    }
  } catch (const std::exception& error) {
    throw tabula::EDatabaseError("Unknown or unexpected error has occurred with the " + name +
                                 " table: " + error.what());
  }
  if (!missing_indexes.empty()) {
    // The index file lost the table's secondary indexes (a missing index file is made anew
    // with the system indexes only): the stored definitions bring them back. Their errors go
    // up unchanged, as the repair's do.
    for (const tabula::TIndexDef* def : missing_indexes) {
      open_repair_log_.push_back("Index " + def->Name() + " was missing and has been rebuilt");
      table.AddIndex(def->Name(), def->Fields(), def->Options());
    }
    table.Open();
    return;
  }
  if (!repair) return;
  // Once: an error of the repair or of the second open goes up unchanged.
  table.RepairTable(false);
  table.Open();
}

std::vector<const tabula::TIndexDef*> TFormUserMaintenance::RestorableIndexes(
    tabula::TTabulaTable& table) {
  std::vector<const tabula::TIndexDef*> missing;
  if (!table.StoreDefs() || &table != table_users_.get()) return missing;
  tabula::TIndexDefs& present = table.IndexDefs();
  present.SetUpdated(false);
  table.UpdateIndexDefs();
  bool selected_missing = false;
  for (int i = 0; i < stored_index_defs_.Count(); ++i) {
    const tabula::TIndexDef& def = stored_index_defs_.Items(i);
    if ((def.Options() & tabula::ixPrimary) != 0) continue;
    bool found = false;
    for (int j = 0; j < present.Count() && !found; ++j) {
      found = tabula::SameNameTrimmed(present.Items(j).Name(), def.Name());
    }
    if (found) continue;
    missing.push_back(&def);
    selected_missing |= tabula::SameNameTrimmed(def.Name(), table.IndexName());
  }
  if (!selected_missing) missing.clear();
  return missing;
}

void TFormUserMaintenance::TabulaTableUsersAfterInsert(tabula::TDataSet& DataSet) {
  if (!IsEditing(DataSet)) DataSet.Edit();
  tabula::TTabulaQuery& query = QueryGetLastID();
  // The query closes also when a step fails.
  struct TCloseQuery {
    tabula::TTabulaQuery& query;
    ~TCloseQuery() {
      try {
        query.Close();
      } catch (const std::exception&) {
        // The step's own error is the one that matters.
      }
    }
  } close_query{query};
  query.Open();
  const std::int32_t highest = IntegerOrZero(query.FieldByName("Max Of Staff_id"));
  DataSet.FieldByName("Staff_ID").SetAsInteger(highest < 1 ? 1 : highest + 1);
  DataSet.FieldByName("Execute_OnOpen_Query").SetAsBoolean(false);
  DataSet.FieldByName("Execute_OnClose_Query").SetAsBoolean(false);
  DataSet.FieldByName("Prepare_Data_Prompt").SetAsString("H");
  DataSet.FieldByName("Display_Prepared_Data").SetAsString("N");
  DataSet.FieldByName("Case_Manager").SetAsBoolean(false);
  DataSet.FieldByName("Nutritionist").SetAsBoolean(false);
  DataSet.FieldByName("Active").SetAsBoolean(true);
  DataSet.FieldByName("Create_Date").SetAsDateTime(tabula::Date());
}

void TFormUserMaintenance::TabulaTableUsersBeforeEdit(tabula::TDataSet& DataSet) {
  DataSet.Refresh();
  // The saved User_ID of the record about to be edited, for the check before the save.
  stored_user_id_ = DataSet.FieldByName("User_ID").AsString();
}

void TFormUserMaintenance::TabulaTableUsersBeforePost(tabula::TDataSet& DataSet) {
  DataSet.FieldByName("Last_Updated").SetAsDateTime(tabula::Now());
  tabula::TTabulaQuery& query = QueryCountOfUserID();
  query.Close();
  const std::string user_id = DataSet.FieldByName("User_ID").AsString();
  query.ParamByName("cUserID").SetAsString(user_id);
  query.Open();
  // The count runs over the saved records. An edited record that keeps its User_ID counts
  // itself once; any other record holding the value makes it a duplicate. (Counting only
  // "more than one" while editing would let an edit take another record's User_ID.)
  std::int32_t others = IntegerOrZero(query.FieldByName("Count of User_ID"));
  if (DataSet.State() == tabula::dsEdit && user_id == stored_user_id_) --others;
  if (others < 1) {
    query.Close();
    return;
  }
  DataSet.FieldByName("User_ID").SetAsString("");
  messages_.ShowError(kDuplicateUserIdMessage);
  throw tabula::EAbort();
}

void TFormUserMaintenance::ButtonNoPasswordClick() {
  tabula::TTabulaTable& table = TabulaTableUsers();
  if (!IsEditing(table)) table.Edit();
  table.FieldByName("Password").SetAsString("");
}

void TFormUserMaintenance::FormShow() {
  // An upgrade or a repair can take a while: a modal progress dialog shows its steps.
  TMaintenanceProgress progress(this);
  progress.Attach(TabulaTableUsers());
  open_repair_log_.clear();
  try {
    OpenTable(TabulaTableUsers());
  } catch (...) {
    progress.Detach();
    throw;
  }
  progress.Detach();
  // What the upgrade and the repair logged comes first, then the indexes brought back.
  open_repair_log_.insert(open_repair_log_.begin(), progress.LogLines().begin(),
                          progress.LogLines().end());
  if (status_repair_log_ != nullptr) status_repair_log_->setVisible(!open_repair_log_.empty());
  if (poll_timer_ != nullptr) poll_timer_->start();
}

void TFormUserMaintenance::FormHide() {
  if (poll_timer_ != nullptr) poll_timer_->stop();
  TabulaTableUsers().SetActive(false);
}

void TFormUserMaintenance::FormClose() {
  tabula::TTabulaTable& table = TabulaTableUsers();
  if (table.State() != tabula::dsEdit) return;
  if (messages_.Confirm(kSaveBeforeClosingQuestion)) table.Post();
}

void TFormUserMaintenance::ButtonCloseClick() { close(); }

}  // namespace corvantis
