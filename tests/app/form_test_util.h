// The window's test fixture: a data directory with a real Staff.dat, settings that point the
// tool at it in local mode, and the window built with recorded message boxes.
//
// TFormTest::MakeForm builds the window and runs its start-up; the table opens when the test
// shows the window (or calls FormShow). Staff rows are written through a separate table
// component on the default session, closed again before the window opens the table.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/settings_store.h"
#include "components/tabula.h"
#include "tests/ui/ui_test_util.h"
#include "tools/staff/staff_table.h"

namespace corvantis {

inline QApplication& FormApplication() { return Application(); }

// The window with its start-up run by the test and no application quit on termination.
class TTestForm : public TFormUserMaintenance {
 public:
  TTestForm(TSettingsStore& settings, TMessageBoxes& messages)
      : TFormUserMaintenance(settings, messages, TDeferStartup{}) {
    request_terminate_ = [] {};
  }
  using TFormUserMaintenance::Startup;
};

struct TStaffRow {
  int staff_id;
  std::string user_id;
  std::string name;
  int visible_tabs = 0;
  std::string access_level = "W";
};

class TFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FormApplication();
    messages_.entries.clear();
    messages_.confirm_answer = true;
    root_ = ::testing::TempDir() + "corvantis_form_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    data_ = root_ + "/data";
    std::system(("rm -rf '" + root_ + "' && mkdir -p '" + data_ + "'").c_str());
    ini_ = root_ + "/Corvantis.ini";
    std::ofstream(ini_) << "[Mode]\nCorvantis=L\n[Alias]\nCorvantis=" << data_ << "\n";
  }
  void TearDown() override {
    form_.reset();
    settings_.reset();
    tabula::Sessions().DefaultSession().Close();
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // Creates Staff.dat with `rows`.
  void CreateStaff(const std::vector<TStaffRow>& rows) {
    tabula::TTabulaTable table;
    table.SetDatabaseName(data_);
    table.SetTableName("Staff.dat");
    DefineStaffTable(table);
    table.CreateTable();
    table.Open();
    for (const TStaffRow& row : rows) {
      table.Append();
      table.FieldByName("Staff_ID").SetAsInteger(row.staff_id);
      table.FieldByName("User_ID").SetAsString(row.user_id);
      table.FieldByName("Staff_Name").SetAsString(row.name);
      table.FieldByName("Visible_Tabs").SetAsInteger(row.visible_tabs);
      table.FieldByName("Access_Level").SetAsString(row.access_level);
      table.FieldByName("Active").SetAsBoolean(true);
      table.Post();
    }
    table.Close();
  }

  // The saved value of `field` in the record whose Staff_ID is `staff_id` ("(none)" when there
  // is no such record), read through a table component of its own.
  std::string Saved(int staff_id, const std::string& field) {
    tabula::TTabulaTable table;
    table.SetDatabaseName(data_);
    table.SetTableName("Staff.dat");
    table.Open();
    std::string value = "(none)";
    for (table.First(); !table.Eof(); table.Next()) {
      if (table.FieldByName("Staff_ID").AsInteger() == staff_id) {
        value = table.FieldByName(field).IsNull() ? "(null)" : table.FieldByName(field).AsString();
      }
    }
    table.Close();
    return value;
  }

  TTestForm& MakeForm() {
    settings_ = std::make_unique<TIniSettingsStore>(QString::fromStdString(ini_));
    form_ = std::make_unique<TTestForm>(*settings_, messages_);
    form_->Startup();
    return *form_;
  }

  std::vector<std::string> ErrorsShown() const {
    std::vector<std::string> texts;
    for (const auto& entry : messages_.entries) texts.push_back(entry.text);
    return texts;
  }

  std::string root_, data_, ini_;
  TRecordedMessageBoxes messages_;
  std::unique_ptr<TIniSettingsStore> settings_;
  std::unique_ptr<TTestForm> form_;
};

}  // namespace corvantis
