/*
 * Tests of the staff window's record rules. Each test writes Staff.dat with CreateStaff, builds
 * the window with MakeForm and opens its table with FormShow. It then drives the window's
 * TabulaTableUsers and checks the table state, the field values, the recorded message boxes, and
 * what a separate component reads back through Saved. The table-driven tests call TearDown and
 * SetUp before each case, so every case gets a fresh data directory, a new window and an empty
 * message record.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <cstdio>
#include <stdexcept>

#include "engine/base/engine_error.h"
#include "tests/app/form_test_util.h"

namespace corvantis {
namespace {

using tabula::dsBrowse;
using tabula::dsEdit;
using tabula::dsInsert;

class StaffRulesTest : public TFormTest {};

TEST_F(StaffRulesTest, ANewRecordGetsTheNextStaffNumberAndTheDefaults) {
  struct Case {
    std::vector<TStaffRow> rows;
    int expected;
  };
  // The expected numbers are one above the highest Staff_ID present, not the lowest free one. Rows
  // 5, 41 and 7 give 41 + 1 = 42. No rows give 1, and a lone -3 also gives 1 rather than -2.
  const Case cases[] = {
      {{}, 1},
      {{{5, "a", "A"}, {41, "b", "B"}, {7, "c", "C"}}, 42},  // lower free numbers stay free
      {{{-3, "a", "A"}}, 1},
  };
  for (const Case& c : cases) {
    // The first TearDown runs before any window exists; it then only resets empty pointers, closes
    // the default session and removes the directory SetUp made.
    TearDown();
    SetUp();
    CreateStaff(c.rows);
    TTestForm& form = MakeForm();
    form.FormShow();
    tabula::TTabulaTable& table = form.TabulaTableUsers();
    table.Insert();
    EXPECT_EQ(table.State(), dsInsert);
    EXPECT_EQ(table.FieldByName("Staff_ID").AsInteger(), c.expected);
    // QueryGetLastID is expected to be closed again once the new record has its number.
    EXPECT_FALSE(form.QueryGetLastID().Active());
  }
  // form_ still holds the last case's window with its insert pending, so the defaults are checked
  // only on that new record.
  tabula::TTabulaTable& table = form_->TabulaTableUsers();
  EXPECT_EQ(table.FieldByName("Prepare_Data_Prompt").AsString(), "H");
  EXPECT_EQ(table.FieldByName("Display_Prepared_Data").AsString(), "N");
  EXPECT_TRUE(table.FieldByName("Active").AsBoolean());
  for (const char* name :
       {"Case_Manager", "Nutritionist", "Execute_OnOpen_Query", "Execute_OnClose_Query"}) {
    EXPECT_FALSE(table.FieldByName(name).IsNull()) << name;
    EXPECT_FALSE(table.FieldByName(name).AsBoolean()) << name;
  }
  EXPECT_EQ(table.FieldByName("Create_Date").AsDateTime(), tabula::Date());
  for (const char* name : {"Driver", "Volunteer", "Visible_Tabs", "Access_Level", "User_ID",
                           "Staff_Name", "Password", "Last_Updated"}) {
    EXPECT_TRUE(table.FieldByName(name).IsNull()) << name;
  }
}

TEST_F(StaffRulesTest, ASaveIsStampedAndRefusedWhenAnotherRecordHoldsTheUserId) {
  struct Case {
    const char* name;
    bool insert;  // else edit the record with Staff_ID 1 ("asmith")
    const char* user_id;
    bool refused;
  };
  // Record 1 holds "asmith" and record 2 "bjones". An empty user ID is never refused, and a
  // refused insert never reaches the file.
  const Case cases[] = {
      {"insert a free user ID", true, "newbie", false},
      {"insert a taken user ID", true, "bjones", true},
      {"insert differing in case only", true, "BJONES", false},  // the comparison is exact
      {"insert without a user ID", true, "", false},
      {"edit keeping the user ID", false, "asmith", false},
      {"edit to a free user ID", false, "asmith2", false},
      // Counting only "more than one" while editing would let this edit make a duplicate.
      {"edit to another record's user ID", false, "bjones", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    CreateStaff({{1, "asmith", "Ann Smith"}, {2, "bjones", "Bob Jones"}});
    TTestForm& form = MakeForm();
    form.FormShow();
    tabula::TTabulaTable& table = form.TabulaTableUsers();
    if (c.insert) {
      table.Insert();
      table.FieldByName("Staff_Name").SetAsString("New Person");
    } else {
      ASSERT_TRUE(table.Locate("Staff_ID", {"1"}, 0));
      table.Edit();
    }
    table.FieldByName("User_ID").SetAsString(c.user_id);
    // Last_Updated is stamped before the duplicate check, so even a refused save carries a time no
    // earlier than this.
    const tabula::TDateTime before = tabula::Now();
    bool aborted = false;
    try {
      table.Post();
    } catch (const tabula::EAbort&) {
      aborted = true;
    }
    EXPECT_EQ(aborted, c.refused);
    // 1.0 / 86400 allows one second of slack, reading the date-time in days.
    EXPECT_GE(table.FieldByName("Last_Updated").AsDateTime(), before - 1.0 / 86400);
    if (c.refused) {
      EXPECT_EQ(ErrorsShown(), std::vector<std::string>{kDuplicateUserIdMessage});
      // A refused save stays in insert or edit mode with User_ID emptied in the buffer, while the
      // file keeps the old value.
      EXPECT_EQ(table.State(), c.insert ? dsInsert : dsEdit);
      EXPECT_EQ(table.FieldByName("User_ID").AsString(), "");
      // After a refusal QueryCountOfUserID is left open; after a saved record it is closed.
      EXPECT_TRUE(form.QueryCountOfUserID().Active());
      EXPECT_EQ(Saved(1, "User_ID"), "asmith");
    } else {
      EXPECT_TRUE(ErrorsShown().empty());
      EXPECT_EQ(table.State(), dsBrowse);
      EXPECT_FALSE(form.QueryCountOfUserID().Active());
      // An insert gets Staff_ID 3, one above record 2. An empty user ID is saved as null.
      EXPECT_EQ(Saved(c.insert ? 3 : 1, "User_ID"), *c.user_id ? c.user_id : "(null)");
      EXPECT_NE(Saved(c.insert ? 3 : 1, "Last_Updated"), "(null)");
    }
  }
}

TEST_F(StaffRulesTest, AnEditStartsFromWhatAnotherComponentLastSaved) {
  CreateStaff({{1, "asmith", "Ann Smith"}});
  TTestForm& form = MakeForm();
  form.FormShow();
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  {
    // A second component on the same file saves a change after the window has already read the
    // record.
    tabula::TTabulaTable other;
    other.SetDatabaseName(data_);
    other.SetTableName("Staff.dat");
    other.Open();
    other.Edit();
    other.FieldByName("Staff_Name").SetAsString("Ann Smith-Lee");
    other.Post();
    other.Close();
  }
  // Edit must start from the saved row, not from the buffer the window read before the change.
  table.Edit();
  EXPECT_EQ(table.FieldByName("Staff_Name").AsString(), "Ann Smith-Lee");
  table.Post();
  EXPECT_EQ(Saved(1, "Staff_Name"), "Ann Smith-Lee");
}

TEST_F(StaffRulesTest, NoPasswordClearsThePasswordAndKeepsAnInsertInserting) {
  CreateStaff({{1, "asmith", "Ann Smith"}});
  TTestForm& form = MakeForm();
  form.FormShow();
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  table.Edit();
  table.FieldByName("Password").SetAsString("secret");
  table.Post();
  // After the Post the table is browsing, and the button puts it back into edit mode with the
  // password emptied. Posting then saves a null.
  form.ButtonNoPasswordClick();
  EXPECT_EQ(table.State(), dsEdit);
  EXPECT_EQ(table.FieldByName("Password").AsString(), "");
  table.Post();
  EXPECT_EQ(Saved(1, "Password"), "(null)");
  table.Insert();
  // In an insert the button leaves the table inserting rather than switching to edit.
  form.ButtonNoPasswordClick();
  EXPECT_EQ(table.State(), dsInsert);
}

TEST_F(StaffRulesTest, OpenFailuresAreRepairedOrReportedWithTheComponentsName) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* message;  // null: repaired and opened
  };
  const Case cases[] = {
      {"8962 repairs and reopens", [] { throw tabula::ETabulaEngineError(8962); }, nullptr},
      {"10023 repairs and reopens", [] { throw tabula::ETabulaEngineError(10023); }, nullptr},
      {"11013 is another user's exclusive open", [] { throw tabula::ETabulaEngineError(11013); },
       "Cannot open TabulaTableUsers table. Another user has the table open in exclusive mode."},
      {"other engine codes", [] { throw tabula::ETabulaEngineError(9729); },
       "TabulaTableUsers: Unknown or unexpected database engine error # 9729 ($MESSAGE)"},
      {"errors that are no engine errors", [] { throw std::runtime_error("out of paper"); },
       "Unknown or unexpected error has occurred with the TabulaTableUsers table: out of paper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    CreateStaff({{1, "asmith", "Ann Smith"}});
    TTestForm& form = MakeForm();
    tabula::TTabulaTable& table = form.TabulaTableUsers();
    int opens = 0;
    // Only the first open raises. A case the window repairs therefore shows a second open, and a
    // reported case shows one.
    table.BeforeOpen = [&](tabula::TDataSet&) {
      if (++opens == 1) c.raise();
    };
    std::string message;
    try {
      form.FormShow();
    } catch (const tabula::EDatabaseError& error) {
      // Whatever is thrown, the test sees an EDatabaseError that is not an ETabulaEngineError,
      // carrying the window's own text with the component's name.
      EXPECT_EQ(dynamic_cast<const tabula::ETabulaEngineError*>(&error), nullptr);
      message = error.what();
    }
    if (c.message == nullptr) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(opens, 2);
      EXPECT_TRUE(table.Active());
      EXPECT_EQ(table.RecordCount(), 1);
    } else {
      std::string expected = c.message;
      const std::size_t at = expected.find("$MESSAGE");
      if (at != std::string::npos) {
        // 8 is the length of "$MESSAGE", which is replaced by the engine error's own text for code
        // 9729.
        expected.replace(at, 8, tabula::ETabulaEngineError(9729).what());
      }
      EXPECT_EQ(message, expected);
      EXPECT_EQ(opens, 1);
      EXPECT_FALSE(table.Active());
    }
  }
}

TEST_F(StaffRulesTest, ATableWithoutItsIndexFileOpensAfterRepair) {
  CreateStaff({{1, "zed", "Zoe Zed"}, {2, "amy", "Amy Adams"}, {3, "max", "Max Moss"}});
  // Without the stored index definitions either: only the system indexes come back by
  // themselves, and the window rebuilds its own.
  ASSERT_EQ(std::remove((data_ + "/Staff.IDX").c_str()), 0);
  std::remove((data_ + "/Staff.IDD").c_str());
  TTestForm& form = MakeForm();
  form.FormShow();
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  ASSERT_TRUE(table.Active());
  // The repair fills the window's repair log, and the log button is shown so the log can be read.
  EXPECT_FALSE(form.OpenRepairLog().empty());
  const auto* log_button = form.findChild<QPushButton*>("ButtonRepairLog");
  ASSERT_NE(log_button, nullptr);
  EXPECT_FALSE(log_button->isHidden()) << "the log can be read afterwards";
  std::vector<std::string> names;
  for (table.First(); !table.Eof(); table.Next()) {
    names.push_back(table.FieldByName("Staff_Name").AsString());
  }
  // The rows were written zed, amy, max, yet they come back sorted by Staff_Name. The window has
  // rebuilt its own name index.
  EXPECT_EQ(names, (std::vector<std::string>{"Amy Adams", "Max Moss", "Zoe Zed"}));
}

TEST_F(StaffRulesTest, ATableWithoutItsIndexFileButWithItsStoredDefinitionsOpensAsItWas) {
  CreateStaff({{1, "zed", "Zoe Zed"}, {2, "amy", "Amy Adams"}, {3, "max", "Max Moss"}});
  ASSERT_EQ(std::remove((data_ + "/Staff.IDX").c_str()), 0);
  TTestForm& form = MakeForm();
  form.FormShow();
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  ASSERT_TRUE(table.Active());
  std::vector<std::string> names;
  for (table.First(); !table.Eof(); table.Next()) {
    names.push_back(table.FieldByName("Staff_Name").AsString());
  }
  // Here the kept definitions file restores the same name order without the window's rebuild.
  EXPECT_EQ(names, (std::vector<std::string>{"Amy Adams", "Max Moss", "Zoe Zed"}));
}

TEST_F(StaffRulesTest, AnOldTableIsUpgradedBeforeItOpens) {
  // The files of an older table are copied in before the window opens it.
  std::system(("cp '" TABULA_TEST_FIXTURES "/staff-v2/'* '" + data_ + "/'").c_str());
  TTestForm& form = MakeForm();
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  // TableVersion is a string, so this compares texts, with "3" as the current version.
  ASSERT_LT(table.TableVersion(), "3");
  std::vector<std::string> upgrade_log;
  table.OnUpgradeLog = [&](tabula::TTabulaTable&, const std::string& line) {
    upgrade_log.push_back(line);
  };
  form.FormShow();
  ASSERT_TRUE(table.Active());
  EXPECT_FALSE(upgrade_log.empty());
  // Every line the upgrade logs is also kept by the window in its repair log.
  EXPECT_EQ(form.OpenRepairLog(), upgrade_log) << "the window keeps the log to show";
  std::vector<std::string> names;
  for (table.First(); !table.Eof(); table.Next()) {
    names.push_back(table.FieldByName("Staff_Name").AsString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Adams, Amy", "Moss, Max", "Zed, Zoe"}));
  table.Insert();
  // New numbers continue from the highest Staff_ID among the upgraded records.
  EXPECT_EQ(table.FieldByName("Staff_ID").AsInteger(), 8);
  table.Cancel();
  form.FormHide();
  // After FormHide the file itself reports the current version.
  EXPECT_GE(table.TableVersion(), "3");
  // A current table is not upgraded again.
  upgrade_log.clear();
  // Reopening a current table must log nothing, since Upgrade returns before logging when the
  // version is already current.
  form.FormShow();
  EXPECT_TRUE(upgrade_log.empty());
}

TEST_F(StaffRulesTest, ClosingAsksToSaveAnEditButNotAnInsert) {
  struct Case {
    bool insert;
    bool answer;
    std::vector<std::string> asked;
    const char* saved_name;
  };
  // An edit asks the save question and follows the answer. An insert asks nothing and is dropped,
  // so record 2 never appears.
  const Case cases[] = {
      {false, true, {kSaveBeforeClosingQuestion}, "Changed"},
      {false, false, {kSaveBeforeClosingQuestion}, "Ann Smith"},
      {true, true, {}, "Ann Smith"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    CreateStaff({{1, "asmith", "Ann Smith"}});
    TTestForm& form = MakeForm();
    form.FormShow();
    // The answer is set after FormShow, so it applies only to the closing question; SetUp resets
    // it to true for each case.
    messages_.confirm_answer = c.answer;
    tabula::TTabulaTable& table = form.TabulaTableUsers();
    if (c.insert) {
      table.Insert();
    } else {
      table.Edit();
    }
    table.FieldByName("Staff_Name").SetAsString("Changed");
    form.FormClose();
    form.FormHide();
    EXPECT_EQ(ErrorsShown(), c.asked);
    // Closing the window closes its table whatever the answer was.
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(Saved(1, "Staff_Name"), c.saved_name);
    EXPECT_EQ(Saved(2, "Staff_Name"), "(none)");
  }
}

}  // namespace
}  // namespace corvantis
