// Shared pieces of the widget tests: the offscreen application and a small table to bind to.
//
// TUiTableTest gives each test a fresh directory with a table "People" (auto-increment Id,
// Name string 20, Code string 1, Flags integer, Active boolean, Born date; indexes ById
// primary, BY_NAME case-insensitive, BY_CODE) and a data source on it. Tests add rows with
// AddPerson and drive widgets bound to `source`.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <string>

#include "components/tabula.h"

namespace corvantis {

// Destroys the application after the last test. A static application would be destroyed at
// exit, after Qt's own static data, and the input devices that QTest's events create as its
// children crash when destroyed then.
class TApplicationEnvironment : public ::testing::Environment {
 public:
  explicit TApplicationEnvironment(QApplication* app) : app_(app) {}
  void TearDown() override { delete app_; }

 private:
  QApplication* app_;  // owned
};

inline QApplication& Application() {
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = [] {
    auto* created = new QApplication(argc, argv);
    ::testing::AddGlobalTestEnvironment(new TApplicationEnvironment(created));
    return created;
  }();
  return *app;
}

class TUiTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application();
    directory_ = ::testing::TempDir() + "corvantis_ui_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    std::system(("rm -rf '" + directory_ + "' && mkdir -p '" + directory_ + "'").c_str());
    table.SetDatabaseName(directory_);
    table.SetTableName("People");
    table.FieldDefs().Add("Id", tabula::ftAutoInc);
    table.FieldDefs().Add("Name", tabula::ftString, 20);
    table.FieldDefs().Add("Code", tabula::ftString, 1);
    table.FieldDefs().Add("Flags", tabula::ftInteger);
    table.FieldDefs().Add("Active", tabula::ftBoolean);
    table.FieldDefs().Add("Born", tabula::ftDate);
    table.IndexDefs().Add("ById", "Id", tabula::ixPrimary | tabula::ixUnique);
    table.IndexDefs().Add("BY_NAME", "Name", tabula::ixCaseInsensitive);
    table.IndexDefs().Add("BY_CODE", "Code", 0);
    table.CreateTable();
    source.SetDataSet(&table);
  }
  void TearDown() override {
    table.Close();
    tabula::Sessions().DefaultSession().Close();
    std::system(("rm -rf '" + directory_ + "'").c_str());
  }

  void AddPerson(const std::string& name, const std::string& code = "", int flags = 0,
                 bool active = false) {
    if (!table.Active()) table.Open();
    table.Append();
    table.FieldByName("Name").SetAsString(name);
    if (!code.empty()) table.FieldByName("Code").SetAsString(code);
    table.FieldByName("Flags").SetAsInteger(flags);
    table.FieldByName("Active").SetAsBoolean(active);
    table.Post();
  }

  std::string directory_;
  tabula::TTabulaTable table;
  tabula::TDataSource source;
};

}  // namespace corvantis
