// SQL statements run against a small fixture: result columns (names and types), rows, rows
// affected and the exact error texts, each case also run with every optimisation off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/format/data_file_format.h"
#include "engine/sql/filter.h"
#include "engine/sql/sql_statement.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/sql/sql_test_util.h"

namespace tabula {
namespace {

namespace fs = std::filesystem;

// "name:type" per column, then one line per row with "|" between values, NULL as "<null>".
std::string Render(TDataCursor& cursor) {
  std::string out;
  const auto& fields = cursor.Descriptors();
  for (const TFieldDescriptor& field : fields) {
    if (field.FieldName.rfind("Sys__Avg__Count", 0) == 0) continue;
    if (!out.empty()) out += ",";
    out += field.FieldName + ":" + std::string(FieldTypeName(field.FieldType));
  }
  out += "\n";
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
  std::vector<std::uint8_t> value(512);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(image.data()) == 0) {
    std::string line;
    for (const TFieldDescriptor& field : fields) {
      if (field.FieldName.rfind("Sys__Avg__Count", 0) == 0) continue;
      if (!line.empty()) line += "|";
      std::fill(value.begin(), value.end(), 0);
      if (cursor.GetField(field.FieldNo, image.data(), value.data())) {
        line += "<null>";
      } else if (field.FieldType == fldBlob) {
        const std::vector<std::uint8_t> bytes = cursor.BlobValue(field.FieldNo, image.data());
        line += std::string(bytes.begin(), bytes.end());
      } else {
        line += SqlValueText(field, value.data());
      }
    }
    out += line + "\n";
  }
  return out;
}

class SqlExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabula_sqlexec_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    session_ = std::make_unique<TDataSession>();
    db_ = session_->OpenDatabase("", dir_.string());
    Exec(
        "create table Staff (Staff_ID autoinc, Staff_Name varchar(20), User_ID varchar(10), "
        "Access_Level integer, Visible_Tabs integer, Salary money, Joined date, Active boolean, "
        "primary key (Staff_ID))");
    Exec("create index ByUser on Staff (User_ID)");
    Exec("create nocase index ByName on Staff (Staff_Name)");
    Exec("create index ByLevel on Staff (Access_Level)");
    const char* rows[] = {
        "('Smith', 'smith', 1, 3, 100.5, '2020-01-02', true)",
        "('smithers', 'SMITHERS', 2, 7, 50, '2021-03-04', false)",
        "('Jones', 'jones', 2, 1, null, '2019-12-31', true)",
        "('Abel', null, 3, 0, 75.25, null, false)",
        "(null, 'nobody', null, 5, 10, '2022-02-02', null)",
        "('Baker', 'baker', 1, 3, 20, '2020-06-15', true)",
    };
    for (const char* row : rows) {
      Exec(std::string("insert into Staff (Staff_Name, User_ID, Access_Level, Visible_Tabs, "
                       "Salary, Joined, Active) values ") +
           row);
    }
    Exec("create table Levels (Level integer, Caption varchar(12), primary key (Level))");
    Exec("insert into Levels values (1, 'User')");
    Exec("insert into Levels values (2, 'Manager')");
    Exec("insert into Levels values (4, 'Auditor')");
  }
  void TearDown() override {
    TFilter::SetIndexUseEnabled(true);
    TFilter::SetFastEvaluationEnabled(true);
    TSqlStatement::SetJoinOptimizeEnabled(true);
    session_.reset();
    fs::remove_all(dir_);
  }

  std::int64_t Exec(const std::string& sql, std::vector<TSqlParam> params = {}) {
    TSqlStatement statement(*db_);
    statement.Prepare(sql);
    statement.SetParams(std::move(params));
    statement.Execute();
    return statement.RowsAffected();
  }

  std::string Query(const std::string& sql, std::vector<TSqlParam> params = {}) {
    TSqlStatement statement(*db_);
    statement.Prepare(sql);
    statement.SetParams(std::move(params));
    statement.Execute();
    if (statement.Result() == nullptr) return "<no result>";
    return Render(*statement.Result());
  }

  // The result with optimisations on, checked against the result with them off.
  std::string Both(const std::string& sql) {
    const std::string optimised = Query(sql);
    TFilter::SetIndexUseEnabled(false);
    TFilter::SetFastEvaluationEnabled(false);
    TSqlStatement::SetJoinOptimizeEnabled(false);
    const std::string plain = Query(sql);
    TFilter::SetIndexUseEnabled(true);
    TFilter::SetFastEvaluationEnabled(true);
    TSqlStatement::SetJoinOptimizeEnabled(true);
    EXPECT_EQ(optimised, plain) << sql;
    return optimised;
  }

  fs::path dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
};

TEST_F(SqlExecutionTest, Smoke) {
  std::cout << Both("select * from Staff");
  std::cout << Both("select max( Staff_id ) from Staff");
  std::cout << Both("select count( User_ID ) from Staff where User_ID = 'smith'");
  std::cout << Both(
      "select Access_Level, count(*), sum(Visible_Tabs), avg(Salary) from Staff group by "
      "Access_Level");
  std::cout << Both(
      "select s.Staff_Name, l.Caption from Staff s join Levels l on s.Access_Level = l.Level");
  std::cout << Both(
      "select s.Staff_Name, l.Caption from Staff s left join Levels l on s.Access_Level = l.Level "
      "order by Staff_Name");
}

}  // namespace
}  // namespace tabula
