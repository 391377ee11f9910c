// SQL statements run against a small fixture: result columns (names and types), rows, rows
// affected and the exact error texts, each case also run with every optimisation off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  // The header line is built first and then one line per record; both passes must skip exactly the
  // same columns, or the values would shift against their names.
  std::string out;
  const auto& fields = cursor.Descriptors();
  for (const TFieldDescriptor& field : fields) {
    // rfind with start position 0 can only match at the front, so this is a prefix test. Columns
    // whose names begin with "Sys__Avg__Count" are left out, such as the trailing
    // "Sys__Avg__Count2" of an average in a canned result, so expected texts list only the visible
    // columns.
    if (field.FieldName.rfind("Sys__Avg__Count", 0) == 0) continue;
    // The comma goes only between names, so a cursor without descriptors yields just "\n".
    if (!out.empty()) out += ",";
    out += field.FieldName + ":" + std::string(FieldTypeName(field.FieldType));
  }
  out += "\n";
  // GetNextRecord writes a whole record into this buffer, so it is sized from the cursor's record
  // size; GetField and BlobValue then read each field out of this image.
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
  // A fixed scratch area for one field value. It is zeroed before every field, so each field is
  // read into a buffer that starts from zeros.
  std::vector<std::uint8_t> value(512);
  // Rewinding first lets the same cursor be rendered more than once, which the live-result test
  // does twice in one expression.
  cursor.SetToBegin();
  // A return of 0 means a record was read; any other value ends the rows.
  while (cursor.GetNextRecord(image.data()) == 0) {
    std::string line;
    for (const TFieldDescriptor& field : fields) {
      if (field.FieldName.rfind("Sys__Avg__Count", 0) == 0) continue;
      if (!line.empty()) line += "|";
      std::fill(value.begin(), value.end(), 0);
      // A non-zero return from GetField is taken as a NULL value and shown as "<null>".
      if (cursor.GetField(field.FieldNo, image.data(), value.data())) {
        line += "<null>";
      } else if (field.FieldType == fldBlob) {
        // Memo and blob columns both report the BLOB type. Their bytes come through BlobValue
        // rather than the fixed buffer and are appended unchanged, so a 300-character memo is not
        // bounded by the 512-byte scratch area.
        const std::vector<std::uint8_t> bytes = cursor.BlobValue(field.FieldNo, image.data());
        line += std::string(bytes.begin(), bytes.end());
      } else {
        // Every other type is formatted by SqlValueText from the descriptor and the bytes GetField
        // left, giving for example "100.5", "2020-01-02" or "True".
        line += SqlValueText(field, value.data());
      }
    }
    // Each row ends in a newline, so a result without rows is its header line alone, for example
    // "Staff_Name:string\n".
    out += line + "\n";
  }
  return out;
}

// Every test gets a new temporary directory holding the Staff and Levels tables. Statements run
// through fresh TSqlStatement objects on db_, and results are compared as the text Render
// produces.
class SqlExecutionTest : public ::testing::Test {
 public:
  // Query is protected, so this public wrapper lets the free function QueryOrError reach it.
  std::string PublicQuery(const std::string& sql) { return Query(sql); }

 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabula_sqlexec_XXXXXX";
    // mkdtemp replaces the XXXXXX in the array itself, so on success pattern holds the created
    // directory's path. ASSERT_NE returns from SetUp if creation failed.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    session_ = std::make_unique<TDataSession>();
    // The database is opened with an empty name over the temporary directory, and its tables
    // become files there (T.DAT, T.IDX and so on).
    db_ = session_->OpenDatabase("", dir_.string());
    // Staff_ID is autoinc and the primary key. The six inserts below therefore receive IDs 1 to 6
    // in the order listed, and the expected results depend on that: max is 6, and ID 1 is Smith.
    Exec(
        "create table Staff (Staff_ID autoinc, Staff_Name varchar(20), User_ID varchar(10), "
        "Access_Level integer, Visible_Tabs integer, Salary money, Joined date, Active boolean, "
        "primary key (Staff_ID))");
    // These three secondary indexes are what the filters can use when index use is on. The plain
    // runs with index use off must give the same rows without them; ByName ignores case.
    Exec("create index ByUser on Staff (User_ID)");
    Exec("create nocase index ByName on Staff (Staff_Name)");
    Exec("create index ByLevel on Staff (Access_Level)");
    // Rows by ID: 1 Smith, 2 smithers, 3 Jones, 4 Abel, 5 the unnamed row, 6 Baker. Access levels
    // are 1, 2, 2, 3, NULL, 1 and Visible_Tabs are 3, 7, 1, 0, 5, 3. Jones has no salary, Abel has
    // no User_ID or Joined, and row 5 has no Active.
    const char* rows[] = {
        "('Smith', 'smith', 1, 3, 100.5, '2020-01-02', true)",
        "('smithers', 'SMITHERS', 2, 7, 50, '2021-03-04', false)",
        "('Jones', 'jones', 2, 1, null, '2019-12-31', true)",
        "('Abel', null, 3, 0, 75.25, null, false)",
        "(null, 'nobody', null, 5, 10, '2022-02-02', null)",
        "('Baker', 'baker', 1, 3, 20, '2020-06-15', true)",
    };
    // Every column except Staff_ID is listed, so the autoinc column fills itself.
    for (const char* row : rows) {
      Exec(std::string("insert into Staff (Staff_Name, User_ID, Access_Level, Visible_Tabs, "
                       "Salary, Joined, Active) values ") +
           row);
    }
    // Levels holds 1, 2 and 4 but no 3, so Abel (level 3) and row 5 (NULL) find no match in joins.
    // Level 4 matches no staff member.
    Exec("create table Levels (Level integer, Caption varchar(12), primary key (Level))");
    Exec("insert into Levels values (1, 'User')");
    Exec("insert into Levels values (2, 'Manager')");
    Exec("insert into Levels values (4, 'Auditor')");
  }
  void TearDown() override {
    // The three switches are static settings, so a test that stopped while they were off would
    // otherwise carry plain evaluation into the next test.
    TFilter::SetIndexUseEnabled(true);
    TFilter::SetFastEvaluationEnabled(true);
    TSqlStatement::SetJoinOptimizeEnabled(true);
    // The session is released before the directory is removed.
    session_.reset();
    fs::remove_all(dir_);
  }

  // Exec prepares, binds and executes a new statement and returns its rows-affected count. Errors
  // leave as exceptions, which the tests catch with ErrorOf.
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
    // A statement that produces no result set, such as an INSERT, renders as "<no result>" instead
    // of dereferencing a null cursor.
    if (statement.Result() == nullptr) return "<no result>";
    return Render(*statement.Result());
  }

  // The result with optimisations on, checked against the result with them off.
  std::string Both(const std::string& sql) {
    // The optimised run comes first and its text is the value returned.
    const std::string optimised = Query(sql);
    TFilter::SetIndexUseEnabled(false);
    TFilter::SetFastEvaluationEnabled(false);
    TSqlStatement::SetJoinOptimizeEnabled(false);
    const std::string plain = Query(sql);
    // The switches are set back on unconditionally, which assumes they were on when Both was
    // called.
    TFilter::SetIndexUseEnabled(true);
    TFilter::SetFastEvaluationEnabled(true);
    TSqlStatement::SetJoinOptimizeEnabled(true);
    // EXPECT rather than ASSERT keeps going, so the caller still checks the returned text against
    // the expected one.
    EXPECT_EQ(optimised, plain) << sql;
    return optimised;
  }

  fs::path dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
};

// Each statement's result (columns, then rows) or its error text ("ERR " + message).
struct TCase {
  // The statement text; expected holds the rendered result or "ERR " followed by the message.
  const char* sql;
  const char* expected;
};

// The Selects test calls this before its definition further down, so it is declared here.
std::string QueryOrError(SqlExecutionTest* test, const std::string& sql);

// Each case is run through QueryOrError. Successful ones are then run again with optimisations off
// and must render the same. Error cases are compared only by their message.
TEST_F(SqlExecutionTest, Selects) {
  // Worked checks on the fixture. sum(Access_Level + 1) turns levels 1, 2, 2, 3, NULL, 1 into 2 +
  // 3 + 3 + 4 + 2 = 14. avg(Visible_Tabs) is 19 / 6 = 3.1666666666666665. runsum by group runs
  // NULL 5, then 1 at 5 + 6 = 11, 2 at 11 + 8 = 19, and 3 at 19 + 0 = 19. The join count is 4
  // (levels 1, 2, 2, 1). The long alias is cut to its first 30 characters, and duplicate names
  // take "_1".
  const TCase cases[] = {
      // The tool's two queries.
      {"select max( Staff_id ) from Staff", "Max Of Staff_id:integer\n6\n"},
      {"select count( User_ID ) from Staff where User_ID = 'jones'",
       "Count Of User_ID:integer\n1\n"},
      {"select count( User_ID ) from Staff where User_ID = 'nobody at all'",
       "Count Of User_ID:integer\n<null>\n"},
      {"select count(*) from Staff where User_ID = 'nobody at all'", "Count Of *:integer\n0\n"},
      // Names.
      {"select Staff_Name, staff_name from Staff where Staff_ID = 1",
       "Staff_Name:string,staff_name_1:string\nSmith|Smith\n"},
      {"select count(*), count(*) from Staff", "Count Of *:integer,Count Of *_1:integer\n6|6\n"},
      {"select Access_Level + 1 from Staff where Staff_ID = 2", "Expression:integer\n3\n"},
      {"select Access_Level + 1 as b from Staff where Staff_ID = 2", "b:integer\n3\n"},
      {"select Access_Level as abcdefghijklmnopqrstuvwxyz0123456789 from Staff where Staff_ID = 1",
       "abcdefghijklmnopqrstuvwxyz0123:integer\n1\n"},
      {"select s.Staff_Name from Staff s where Staff_ID = 1", "Staff_Name:string\nSmith\n"},
      {"select sum(Access_Level + 1), min(Joined), max(Staff_Name), avg(Visible_Tabs) from Staff",
       "Sum Of Expr:largeint,Min Of Joined:date,Max Of Staff_Name:string,Average Of "
       "Visible_Tabs:float\n14|2019-12-31|smithers|3.1666666666666665\n"},
      // Aggregates over no qualifying record, and over records without values.
      {"select sum(Salary), min(Salary), count(Salary), count(*) from Staff where Staff_ID > 99",
       "Sum Of Salary:float,Min Of Salary:float,Count Of Salary:integer,Count Of *:integer\n"
       "<null>|<null>|<null>|0\n"},
      {"select sum(Salary), avg(Salary), count(Salary), count(*) from Staff where Staff_ID = 3",
       "Sum Of Salary:float,Average Of Salary:float,Count Of Salary:integer,Count Of "
       "*:integer\n<null>|<null>|0|1\n"},
      // GROUP BY, HAVING, ORDER BY, DISTINCT, TOP.
      {"select Access_Level, count(*) from Staff group by Access_Level having count(*) > 1",
       "Access_Level:integer,Count Of *:integer\n1|2\n2|2\n"},
      {"select Access_Level, count(*) as n from Staff group by Access_Level order by n desc, 1",
       "Access_Level:integer,n:integer\n1|2\n2|2\n<null>|1\n3|1\n"},
      {"select Access_Level, runsum(Visible_Tabs) from Staff group by Access_Level",
       "Access_Level:integer,Running Sum Of Visible_Tabs:largeint\n<null>|5\n1|11\n2|19\n3|19\n"},
      {"select distinct Access_Level from Staff", "Access_Level:integer\n1\n2\n3\n<null>\n"},
      {"select Staff_Name from Staff order by Staff_Name desc",
       "Staff_Name:string\nsmithers\nSmith\nJones\nBaker\nAbel\n<null>\n"},
      {"select Staff_Name from Staff where Staff_Name is not null order by Staff_Name nocase",
       "Staff_Name:string\nAbel\nBaker\nJones\nSmith\nsmithers\n"},
      {"select Staff_Name from Staff top 2", "Staff_Name:string\nSmith\nsmithers\n"},
      {"select Staff_ID, Staff_Name from Staff order by Staff_ID desc top 2",
       "Staff_ID:integer,Staff_Name:string\n6|Baker\n5|<null>\n"},
      {"select Visible_Tabs as Staff_Name, Staff_Name as x from Staff where Staff_ID < 3 order "
       "by Staff_Name",
       "Staff_Name:integer,x:string\n3|Smith\n7|smithers\n"},
      {"select 1 from Staff", "Expression:integer\n1\n1\n1\n1\n1\n1\n"},
      {"select count(*) from Staff s join Levels l on s.Access_Level = l.Level with locks",
       "Count Of *:integer\n4\n"},
      // Conditions: LIKE keeps its rule, = is exact, IN (SELECT ...).
      {"select Staff_Name from Staff where Staff_Name like 'smi%'",
       "Staff_Name:string\nSmith\nsmithers\n"},
      {"select Staff_Name from Staff where Staff_Name = 'Smi*'", "Staff_Name:string\n"},
      {"select Staff_Name from Staff where Staff_Name = 'smith'", "Staff_Name:string\n"},
      {"select Staff_Name from Staff where Access_Level in (select Level from Levels) and "
       "Visible_Tabs > 2",
       "Staff_Name:string\nSmith\nsmithers\nBaker\n"},
      {"select trim(leading 's' from 'ssmith') from Levels where Level = 1",
       "Expression:string\nmith\n"},
      {"select pos('an' in Caption || 'an'), occurs('a' in upper(Caption) || 'a') from Levels "
       "where Level = 2",
       "Expression:integer,Expression_1:integer\n2|1\n"},
      // Joins.
      {"select s.Staff_Name, l.Caption from Staff s join Levels l on s.Access_Level = l.Level "
       "where s.Visible_Tabs > 1",
       "Staff_Name:string,Caption:string\nSmith|User\nsmithers|Manager\nBaker|User\n"},
      {"select s.Staff_Name, l.Caption from Staff s, Levels l where s.Access_Level = l.Level and "
       "l.Caption = 'Manager'",
       "Staff_Name:string,Caption:string\nsmithers|Manager\nJones|Manager\n"},
      {"select s.Staff_Name, l.Caption from Staff s left outer join Levels l on s.Access_Level "
       "= l.Level where s.Staff_ID > 3",
       "Staff_Name:string,Caption:string\nAbel|<null>\n<null>|<null>\nBaker|User\n"},
      {"select s.Staff_Name, l.Caption from Staff s left join Levels l on s.Access_Level = "
       "l.Level where l.Caption = 'User'",
       "Staff_Name:string,Caption:string\nSmith|User\nBaker|User\n"},
      {"select l.Caption, s.Staff_Name from Staff s right join Levels l on s.Access_Level = "
       "l.Level and s.Visible_Tabs > 2 order by 1, 2",
       "Caption:string,Staff_Name:string\nAuditor|<null>\nManager|smithers\nUser|Baker\nUser|"
       "Smith\n"},
      {"select l.Caption, count(s.Staff_ID) from Levels l left join Staff s on s.Access_Level = "
       "l.Level group by l.Caption",
       "Caption:string,Count Of Staff_ID:integer\nAuditor|0\nManager|2\nUser|2\n"},
      // UNION.
      {"select Access_Level from Staff where Access_Level < 3 union select Level from Levels",
       "Access_Level:integer\n1\n2\n4\n"},
      {"select 'q' from Levels where Level = 1 union all select Caption from Levels where "
       "Level = 2 union all select 'qr' from Levels where Level = 1",
       "Expression:string\nq\nManager\nqr\n"},
      {"select Level from Levels union all select Level from Levels where Level > 1 order by 1",
       "Level:integer\n1\n2\n2\n4\n4\n"},
      // Errors.
      {"select Access_Level, count(*) from Staff",
       "ERR Invalid use of aggregate function(s), the necessary GROUP BY clause is "
       "missing"},
      {"select Access_Level from Staff having count(*) > 1",
       "ERR A GROUP BY clause must exist in order to use the HAVING clause"},
      {"select Access_Level, count(*) from Staff group by Access_Level having sum(Visible_Tabs) "
       "> 1",
       "ERR Expression in HAVING clause not found in source columns"},
      {"select * as x from Staff",
       "ERR Invalid use of column correlation name 'x' for '*' specified in source "
       "columns"},
      {"select q.* from Staff",
       "ERR Invalid column name '*' or table correlation name 'q' specified in "
       "source columns"},
      {"select Staff_Name from Staff order by 3",
       "ERR Invalid column number '3' specified in ORDER BY clause"},
      {"select Staff_Name from Staff order by Salary",
       "ERR Invalid column name 'Salary' or table correlation name '' specified in "
       "ORDER BY clause"},
      {"select Staff_Name from Staff where Access_Level",
       "ERR WHERE or JOIN clause must be a boolean expression"},
      {"select Staff_Name from Staff s, Levels s",
       "ERR Duplicate table correlation name 's' found in source tables"},
      {"select Level from Levels union select Level, Caption from Levels",
       "ERR The number of columns  in the UNION query must match the  number of "
       "columns in the master query"},
      {"select Level from Levels union all select Caption from Levels",
       "ERR Type mismatch between column expression 'Caption' in the UNION ALL "
       "query and column expression 'Level' in the master query"},
      {"select Staff_Name || Staff_Name || Staff_Name || Staff_Name || Staff_Name || Staff_Name "
       "|| Staff_Name || Staff_Name || Staff_Name || Staff_Name || Staff_Name || Staff_Name || "
       "Staff_Name from Staff",
       "ERR Column expression 'Staff_Name || Staff_Name || Staff_Name || Staff_Name "
       "|| Staff_Name || Staff_Name || Staff_Name || Staff_Name || Staff_Name || Staff_Name || "
       "Staff_Name || Staff_Name || Staff_Name' exceeds the maximum allowable field size"},
      {"alter table Staff drop Nope", "ERR Column Nope not found"},
  };
  // SCOPED_TRACE attaches the statement text to any failure inside this iteration.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string got = QueryOrError(this, c.sql);
    EXPECT_EQ(got, c.expected);
    // rfind at position 0 tests for the "ERR" prefix, so only statements that succeeded are
    // repeated with the three optimisations switched off.
    if (got.rfind("ERR", 0) != 0) {
      TFilter::SetIndexUseEnabled(false);
      TFilter::SetFastEvaluationEnabled(false);
      TSqlStatement::SetJoinOptimizeEnabled(false);
      // A mismatch here means index use, fast evaluation or join optimisation changed the result
      // of the statement.
      EXPECT_EQ(QueryOrError(this, c.sql), got) << "plain evaluation differs";
      TFilter::SetIndexUseEnabled(true);
      TFilter::SetFastEvaluationEnabled(true);
      TSqlStatement::SetJoinOptimizeEnabled(true);
    }
  }
}

std::string QueryOrError(SqlExecutionTest* test, const std::string& sql) {
  std::string result;
  // ErrorOf runs the lambda and returns the message of whatever it raised; its text is compared
  // with "<no error>" to tell success, as the return below does.
  const std::string error = ErrorOf([&] { result = test->PublicQuery(sql); });
  // On success the rendered result is returned; otherwise the message follows "ERR ", matching the
  // form of TCase.expected.
  return error == "<no error>" ? result : "ERR " + error;
}

TEST_F(SqlExecutionTest, ParametersAndLiveResults) {
  TSqlStatement statement(*db_);
  // The statement is prepared once and executed again for each parameter value. ParamCount reports
  // the single "?" as 1.
  statement.Prepare("select count( User_ID ) from Staff where User_ID = ?");
  ASSERT_EQ(statement.ParamCount(), 1u);
  const std::pair<const char*, const char*> runs[] = {
      {"smith", "1"},
      {"SMITH", "<null>"},
      {"baker", "1"},
      // An empty text is NULL, and NULL = NULL holds: the record without a user ID.
      {"", "0"}};
  // Traces for each value. 'smith' matches Smith. 'SMITH' matches nothing because = is exact, and
  // a count of a column over no record is NULL. '' binds NULL, which meets Abel's NULL User_ID,
  // and count(User_ID) over that one record without a value is 0.
  for (const auto& [value, count] : runs) {
    statement.SetParams({TSqlParam::Text(value)});
    statement.Execute();
    EXPECT_EQ(Render(*statement.Result()), std::string("Count Of User_ID:integer\n") + count + "\n")
        << value;
  }
  // RequestLive has to be set before Prepare for the request to apply. A single-table select with
  // a simple condition then yields a live, writable result holding smithers and Jones.
  statement.RequestLive = true;
  statement.Prepare("select * from Staff where Access_Level = ?");
  statement.SetParams({TSqlParam::Integer(2)});
  statement.Execute();
  ASSERT_TRUE(statement.ResultLive());
  EXPECT_FALSE(statement.ResultReadOnly());
  EXPECT_EQ(statement.Result()->GetRecordCount(), 2);
  // ORDER BY served by an index keeps the result live; any other order makes it canned.
  statement.Prepare("select * from Staff where Access_Level = ? order by User_ID desc");
  statement.SetParams({TSqlParam::Integer(2)});
  statement.Execute();
  EXPECT_FALSE(statement.ResultLive());
  // Levels above 1 are IDs 2, 3 and 4; row 5's NULL level does not qualify. Ascending User_ID puts
  // Abel's NULL first, then "SMITHERS" before "jones", because ByUser is not a nocase index.
  statement.Prepare("select * from Staff where Access_Level > ? order by User_ID");
  statement.SetParams({TSqlParam::Integer(1)});
  statement.Execute();
  ASSERT_TRUE(statement.ResultLive());
  // Render rewinds the cursor, so it can be called twice here. The substring after the first
  // newline drops the header line and leaves the rows alone.
  EXPECT_EQ(Render(*statement.Result()).substr(Render(*statement.Result()).find('\n') + 1),
            "4|Abel|<null>|3|0|75.25|<null>|False\n"
            "2|smithers|SMITHERS|2|7|50|2021-03-04|False\n"
            "3|Jones|jones|2|1|<null>|2019-12-31|True\n");
  // Without RequestLive the same query gives a canned, read-only result, and RowsAffected reports
  // its 2 rows.
  statement.RequestLive = false;
  statement.Prepare("select * from Staff where Access_Level = ?");
  statement.SetParams({TSqlParam::Integer(2)});
  statement.Execute();
  EXPECT_FALSE(statement.ResultLive());
  EXPECT_TRUE(statement.ResultReadOnly());
  EXPECT_EQ(statement.RowsAffected(), 2);
}

TEST_F(SqlExecutionTest, ChangingStatements) {
  // Levels of 2 are IDs 2 and 3, so Visible_Tabs 7 and 1 become 17 and 11, the only values above 9
  // afterwards.
  EXPECT_EQ(Exec("update Staff set Visible_Tabs = Visible_Tabs + 10 where Access_Level = 2"), 2);
  EXPECT_EQ(Query("select Staff_ID, Visible_Tabs from Staff where Visible_Tabs > 9"),
            "Staff_ID:integer,Visible_Tabs:integer\n2|17\n3|11\n");
  // The join sets the name of every level-1 staff member (Smith and Baker) to that level's
  // caption, 'User'.
  EXPECT_EQ(Exec("update Staff set Staff_Name = l.Caption from Staff, Levels l where "
                 "Staff.Access_Level = l.Level and l.Level = 1"),
            2);
  EXPECT_EQ(Query("select Staff_Name from Staff where Access_Level = 1"),
            "Staff_Name:string\nUser\nUser\n");
  // Removes row 5 (no name) and Abel (level 3), leaving IDs 1, 2, 3 and 6.
  EXPECT_EQ(Exec("delete from Staff where Staff_Name is null or Access_Level = 3"), 2);
  EXPECT_EQ(Query("select count(*) from Staff"), "Count Of *:integer\n4\n");
  // INSERT ... SELECT into a copy; NOAUTOINC keeps the identifiers given.
  Exec("create table Copy (Id autoinc, Name varchar(20), primary key (Id))");
  // NOAUTOINC keeps the copied IDs 1, 2, 3 and 6 as given. The next insert without an Id then
  // receives 7, after the highest copied identifier 6.
  EXPECT_EQ(Exec("insert into Copy select Staff_ID, Staff_Name from Staff noautoinc"), 4);
  EXPECT_EQ(Query("select Id, Name from Copy"),
            "Id:integer,Name:string\n1|User\n2|smithers\n3|Jones\n6|User\n");
  EXPECT_EQ(Exec("insert into Copy (Name) values ('new')"), 1);
  EXPECT_EQ(Query("select max(Id) from Copy"), "Max Of Id:integer\n7\n");
  // Errors change nothing.
  EXPECT_EQ(ErrorOf([&] { Exec("insert into Copy (Id, Name) values (1)"); }),
            "The number of values must match the number of table columns");
  EXPECT_EQ(ErrorOf([&] { Exec("insert into Copy (Nope) values (1)"); }),
            "Invalid column name 'Nope' or table correlation name '' specified in table columns");
  EXPECT_EQ(ErrorOf([&] { Exec("insert into Copy (Id, Name) values ('x', 'y')"); }),
            "Type mismatch between column Id and constant value 'x' in INSERT statement");
  EXPECT_EQ(Query("select count(*) from Copy"), "Count Of *:integer\n5\n");
  // A unique index over duplicate values is refused and leaves the table as it was.
  std::uint16_t code = 0;
  // ErrorOf's second argument receives the engine's error code. Name holds 'User' twice, so the
  // unique index is refused with a key violation.
  ErrorOf([&] { Exec("create unique index ByName on Copy (Name)"); }, &code);
  EXPECT_EQ(code, TABULA_KEYVIOL);
  // A plain index with the same name can then be created, so the refused unique index left nothing
  // behind under that name.
  Exec("create index ByName on Copy (Name)");
  EXPECT_EQ(Query("select Name from Copy where Name = 'User'"), "Name:string\nUser\nUser\n");
  Exec("drop index Copy.ByName");
  // IF EXISTS on the index already dropped, and IF NOT EXISTS on an existing table, both complete
  // without raising.
  Exec("drop index if exists Copy.ByName");
  Exec("create table if not exists Copy (x integer)");
  // The message for an existing table is the one RaiseTableError builds for TABULA_TABLEEXISTS
  // with the data file name "Copy.DAT".
  EXPECT_EQ(ErrorOf([&] { Exec("create table Copy (x integer)"); }, &code),
            ErrorOf([&] { RaiseTableError(TABULA_TABLEEXISTS, "Copy.DAT"); }));
  Exec("drop table Copy");
  Exec("drop table if exists Copy");
  // The code written by the first call must be TABULA_OSENOENT: once dropped, the table's file is
  // gone.
  EXPECT_EQ(ErrorOf([&] { Query("select * from Copy"); }, &code),
            ErrorOf([&] { Query("select * from Copy"); }));
  EXPECT_EQ(code, TABULA_OSENOENT);
}

TEST_F(SqlExecutionTest, MemoColumnsAndTheMemoryDatabase) {
  // The memo and blob columns both render as BLOB. The second row's 300-character memo is passed
  // as a text parameter.
  Exec("create table Notes (Id integer, Body memo, Raw blob)");
  Exec("insert into Notes values (1, 'first note', 'ab')");
  Exec("insert into Notes values (2, ?, null)", {TSqlParam::Text(std::string(300, 'n'))});
  EXPECT_EQ(Query("select Id, Body, Raw from Notes where Id = 1"),
            "Id:integer,Body:BLOB,Raw:BLOB\n1|first note|ab\n");
  EXPECT_EQ(Query("select count(*) from Notes where Body like 'nnn%'"), "Count Of *:integer\n1\n");
  // Every table of the in-memory database is an in-memory table: nothing reaches the disk.
  TDataDirectory* memory = session_->OpenDatabase("Memory", "");
  const fs::path before = fs::current_path();
  // Changing to the temporary directory means a file written relative to the working directory
  // would land where the check below looks. The old working directory is restored at the end.
  fs::current_path(dir_);
  TSqlStatement statement(*memory);
  // Three statements in one list run in order; Result afterwards is the cursor of the final
  // SELECT.
  statement.Prepare(
      "create table Scratch (a integer); insert into Scratch values (5); select * from Scratch");
  statement.Execute();
  EXPECT_EQ(Render(*statement.Result()), "a:integer\n5\n");
  EXPECT_FALSE(fs::exists(dir_ / "Scratch.DAT"));
  // The statement is unprepared before the working directory is restored.
  statement.Unprepare();
  fs::current_path(before);
}

// The tool's window keeps the table open in a grid while its queries change it.
TEST_F(SqlExecutionTest, ChangesWhileAnotherCursorHasTheTableOpen) {
  // Another session stands for another process of the workstation.
  TDataSession other_session;
  // The grid opens Staff through a second session over the same directory, so it does not share
  // db_.
  TDataCursor grid(*other_session.OpenDatabase("", dir_.string()));
  grid.SetTableName("Staff.DAT");
  grid.Open();
  std::vector<std::uint8_t> image(static_cast<std::size_t>(grid.RecordSize()));
  grid.SetToBegin();
  // Reading every record and then rewinding to the first leaves the grid holding a position while
  // the statements below change the table.
  while (grid.GetNextRecord(image.data()) == 0) {
  }
  grid.SetToBegin();
  grid.GetNextRecord(image.data());
  EXPECT_EQ(Exec("update Staff set Visible_Tabs = 9 where Staff_ID = 1"), 1);
  EXPECT_EQ(Exec("insert into Levels select Access_Level + 10, Staff_Name from Staff where "
                 "Staff_ID = 1"),
            1);
  EXPECT_EQ(Exec("delete from Staff where Staff_ID = 2"), 1);
  // After Refresh the grid sees 5 records: the six it read minus the deleted ID 2.
  grid.Refresh();
  EXPECT_EQ(grid.GetRecordCount(), 5);
  // The same on tables without an index.
  Exec("create table S (Sid integer, Name char(10))");
  Exec("insert into S values (5, 'a')");
  Exec("create table S2 (Sid integer, Name char(10))");
  // Named without its extension, as the components name tables: still the statements' table.
  TDataCursor other(*db_);
  // The cursor names the table without ".DAT" and stays open while the statements below copy from
  // S and update it.
  other.SetTableName("S");
  other.Open();
  EXPECT_EQ(Exec("insert into S2 select * from S"), 1);
  EXPECT_EQ(Exec("update S set Name = 'b'"), 1);
  // The join shows that S2 kept the copied 'a' while S holds the updated 'b'. The second table's
  // columns take the "_1" suffix.
  EXPECT_EQ(Query("select * from S2, S"),
            "Sid:integer,Name:string,Sid_1:integer,Name_1:string\n5|a|5|b\n");
}

TEST_F(SqlExecutionTest, TransactionsAndStatementLists) {
  TSqlStatement statement(*db_);
  // Level 7 is inserted before the transaction and stays. Levels 8 and 9 are rolled back, so the
  // count is the three fixture levels plus 7, which is 4.
  statement.Prepare(
      "insert into Levels values (7, 'a'); start transaction; insert into Levels values (8, "
      "'b'); insert into Levels values (9, 'c'); rollback; select count(*) from Levels");
  statement.Execute();
  EXPECT_EQ(statement.RowsAffected(), 1 + 1);  // the insert before START TRANSACTION, the select
  EXPECT_EQ(Render(*statement.Result()), "Count Of *:integer\n4\n");
  // Executing again starts again at the first statement, whose key exists now.
  std::uint16_t code = 0;
  // A second Execute starts over at the first statement, and level 7 already exists, so it fails
  // with a key violation.
  ErrorOf([&] { statement.Execute(); }, &code);
  EXPECT_EQ(code, TABULA_KEYVIOL);
  const std::string name = db_->DisplayName();
  // The first START TRANSACTION stays in effect after the second one fails; the ROLLBACK that
  // follows succeeds only because a transaction is open.
  EXPECT_EQ(ErrorOf([&] { Exec("start transaction; start transaction"); }),
            "Transaction already in progress for database '" + name + "'");
  Exec("rollback");
  // After that rollback no transaction is open, so COMMIT is refused. Both messages name the
  // database by its DisplayName.
  EXPECT_EQ(ErrorOf([&] { Exec("commit"); }),
            "Transaction not in progress for database '" + name + "'");
}

TEST_F(SqlExecutionTest, AbortKeepsCommittedIntervals) {
  Exec("create table Many (n integer)");
  TSqlStatement statement(*db_);
  // Six source rows are copied with a commit every two appended rows.
  statement.Prepare("insert into Many select Staff_ID from Staff commit interval 2");
  // Progress runs from 0 twice: over the source rows, then over the rows appended.
  int phase = 0;
  // A percent of 0 marks the start of a pass, so phase becomes 2 when the append pass begins.
  // Setting *abort once that pass reaches 50% stops the statement, and Execute then throws EAbort.
  statement.OnProgress = [&](int percent, bool* abort) {
    if (percent == 0) ++phase;
    if (phase == 2 && percent >= 50) *abort = true;
  };
  EXPECT_THROW(statement.Execute(), EAbort);
  const std::string count = Query("select count(*) from Many");
  // Aborted after the third row: the first interval of two rows stays.
  EXPECT_EQ(count, "Count Of *:integer\n2\n");
}

TEST_F(SqlExecutionTest, CannedResultsIntoTables) {
  // SELECT ... INTO writes the grouped result as a new table named Summary; Jones's single
  // Visible_Tabs of 1 averages to 1.
  Exec("select Staff_Name, avg(Visible_Tabs) into Summary from Staff group by Staff_Name");
  EXPECT_EQ(Query("select * from Summary where Staff_Name = 'Jones'"),
            "Staff_Name:string,Average Of Visible_Tabs:float\nJones|1\n");
  TSqlStatement statement(*db_);
  statement.Prepare("select Staff_Name, avg(Visible_Tabs) from Staff group by Staff_Name");
  statement.Execute();
  // A canned grouped average carries a hidden trailing count column, the kind of column Render
  // leaves out of its text.
  EXPECT_EQ(statement.Result()->Descriptors().back().FieldName, "Sys__Avg__Count2");
  // INTO MEMORY puts the table in the in-memory database, and "from memory Mem" reads it back: one
  // row per level, 3 in all.
  Exec("select Level into memory Mem from Levels");
  EXPECT_EQ(Query("select count(*) from memory Mem"), "Count Of *:integer\n3\n");
}

// ---- ALTER TABLE and the text index of CREATE TABLE ---------------------------------------

// "primary(fields) name(fields) ..." for the table's indexes, and "text(fields)" for its text
// index.
std::string IndexesOf(TDataDirectory& database, const std::string& table) {
  // Indexes are described as "name(fields)", joined by spaces. Field numbers are turned into names
  // through the open cursor's descriptors.
  TDataCursor cursor(database);
  cursor.SetTableName(table);
  cursor.Open();
  const auto fields_of = [&](const TIndexDescriptor& index) {
    std::string out = "(";
    for (std::size_t i = 0; i < index.FieldCount; ++i) {
      if (i > 0) out += ",";
      out += cursor.GetDescriptor(index.FieldNumbers[i]).FieldName;
    }
    return out + ")";
  };
  std::string out;
  // The primary index lives in its own slot and appears first, only when the table has one;
  // secondary indexes follow in slot order from 1.
  if (cursor.HasPrimaryIndex()) out = "primary" + fields_of(cursor.IndexDescriptor(kPrimarySlot));
  for (int slot = 1; slot <= cursor.SecondaryIndexCount(); ++slot) {
    const TIndexDescriptor& index = cursor.IndexDescriptor(slot);
    out += (out.empty() ? "" : " ") + index.Name + fields_of(index);
  }
  const TIndexDescriptor& text = cursor.IndexDescriptor(kSysTextSlot);
  // The text-index slot is always read, but it is reported only when it covers fields. A table
  // with only a text index yields "text(Title,Body)" with no leading space.
  if (text.FieldCount > 0) out += (out.empty() ? "text" : " text") + fields_of(text);
  return out;
}

std::string FileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // Reads the whole file as raw bytes, so two reads can be compared for exact equality.
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Shares SetUp and TearDown with SqlExecutionTest, so Staff and Levels exist here too.
class SqlAlterTableTest : public SqlExecutionTest {
 protected:
  // T (Id, Code, Note) with its primary key on Id, the index ByNote and two records.
  void CreateT() {
    // Dropping first lets CreateT rebuild T from scratch for every case of one test.
    Exec("drop table if exists T");
    Exec("create table T (Id integer, Code varchar(6), Note varchar(10), primary key (Id))");
    Exec("create index ByNote on T (Note)");
    Exec("insert into T values (1, '12', 'a')");
    Exec("insert into T values (2, 'x7', 'b')");
  }
  // Looks in the temporary directory, where the backups (.DBK, .IBK) and the table files appear.
  bool Exists(const char* file) const { return fs::exists(dir_ / file); }
};

// Each statement runs on a fresh T: its rows afterwards (the values of kept columns kept,
// converted where the type changed) and its indexes, or its error.
TEST_F(SqlAlterTableTest, ActionsChangeColumnsAndKeys) {
  // Each case holds the statement, then either the expected rows or "ERR " with the message, then
  // the indexes expected on success.
  const struct {
    const char* sql;
    const char* rows;
    const char* indexes;
  } cases[] = {
      {"alter table T add Extra integer",
       "Id:integer,Code:string,Note:string,Extra:integer\n1|12|a|<null>\n2|x7|b|<null>\n",
       "primary(Id) ByNote(Note)"},
      {"alter table T add column Flag char(1) default 'y' at 1",
       "Flag:string,Id:integer,Code:string,Note:string\ny|1|12|a\ny|2|x7|b\n",
       "primary(Id) ByNote(Note)"},
      {"alter table \"T.DAT\" add Extra integer at 9",
       "Id:integer,Code:string,Note:string,Extra:integer\n1|12|a|<null>\n2|x7|b|<null>\n",
       "primary(Id) ByNote(Note)"},
      // A value that does not convert becomes NULL.
      {"alter table T redefine Code integer",
       "Id:integer,Code:integer,Note:string\n1|12|a\n2|<null>|b\n", "primary(Id) ByNote(Note)"},
      {"alter table T redefine Code Label varchar(6)",
       "Id:integer,Label:string,Note:string\n1|12|a\n2|x7|b\n", "primary(Id) ByNote(Note)"},
      {"alter table T redefine column Note varchar(10) at 1",
       "Note:string,Id:integer,Code:string\na|1|12\nb|2|x7\n", "primary(Id) ByNote(Note)"},
      {"alter table T drop Code", "Id:integer,Note:string\n1|a\n2|b\n", "primary(Id) ByNote(Note)"},
      // The index over a dropped column goes with it.
      {"alter table T drop column Note, add Note integer",
       "Id:integer,Code:string,Note:integer\n1|12|<null>\n2|x7|<null>\n", "primary(Id)"},
      {"alter table T drop primary key", "Id:integer,Code:string,Note:string\n1|12|a\n2|x7|b\n",
       "ByNote(Note)"},
      {"alter table T drop primary key, add primary key (Code)",
       "Id:integer,Code:string,Note:string\n1|12|a\n2|x7|b\n", "primary(Code) ByNote(Note)"},
      {"alter table T redefine primary key (Note, Id)",
       "Id:integer,Code:string,Note:string\n1|12|a\n2|x7|b\n", "primary(Note,Id) ByNote(Note)"},
      {"alter table T add Body varchar(20), add primary key (Body)",
       "ERR Cannot REDEFINE the primary key using the ADD keyword", ""},
      {"alter table T drop Nope", "ERR Column Nope not found", ""},
      {"alter table T redefine Nope integer", "ERR Column Nope not found", ""},
      {"alter table T redefine primary key (Nope)",
       "ERR Invalid field name 'Nope' specified for index", ""},
      {"alter table T add Body varchar(20) text index (Nope)",
       "ERR Invalid field name 'Nope' specified for text index", ""},
  };
  // CreateT runs before every case, so each statement starts from the same two rows and indexes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    CreateT();
    const std::string error = ErrorOf([&] { Exec(c.sql); });
    // On an error only the message is compared, against the rows field; the indexes field stays
    // empty for those cases.
    if (error != "<no error>") {
      EXPECT_EQ("ERR " + error, c.rows);
      continue;
    }
    EXPECT_EQ(Query("select * from T"), c.rows);
    EXPECT_EQ(IndexesOf(*db_, "T"), c.indexes);
  }
}

TEST_F(SqlAlterTableTest, PrimaryKeyChangesWhatInsertsAccept) {
  CreateT();
  std::uint16_t code = 0;
  // Id 1 already exists under the primary key, so this insert is refused.
  ErrorOf([&] { Exec("insert into T values (1, 'c', 'c')"); }, &code);
  EXPECT_EQ(code, TABULA_KEYVIOL);
  Exec("alter table T drop primary key");
  // Without a primary key the duplicate Id 1 is accepted, leaving three rows.
  EXPECT_EQ(Exec("insert into T values (1, 'c', 'c')"), 1);
  // Codes are now '12', 'x7' and 'c', all different, so the unique key on Code can be built. A
  // second 'c' is then refused, and the count stays 3.
  Exec("alter table T add unique primary key (Code)");
  code = 0;
  ErrorOf([&] { Exec("insert into T values (3, 'c', 'd')"); }, &code);
  EXPECT_EQ(code, TABULA_KEYVIOL);
  EXPECT_EQ(Query("select count(*) from T"), "Count Of *:integer\n3\n");
}

// A change of names and table properties alone rewrites the descriptors: no record is copied,
// so no backup is made. A copy keeps the old files as backups unless NOBACKUP is given.
TEST_F(SqlAlterTableTest, BackupsAndTheDescriptorsOnlyChange) {
  CreateT();
  // Only a name, descriptions and a version change here, so the descriptors are rewritten and
  // neither backup file is created.
  Exec(
      "alter table T redefine Note Remark varchar(10) description 'Remarks' "
      "description 'Test table' user major version 7");
  EXPECT_FALSE(Exists("T.DBK"));
  EXPECT_FALSE(Exists("T.IBK"));
  {
    TDataCursor cursor(*db_);
    cursor.SetTableName("T.DAT");
    cursor.Open();
    const TTableInfo info = cursor.GetTableInfo();
    EXPECT_EQ(info.Description, "Test table");
    EXPECT_EQ(info.UserMajorVersion, 7);
    // Field numbers count from 1: Id is 1, Code is 2 and the renamed Remark is 3.
    EXPECT_EQ(cursor.GetDescriptor(3).FieldName, "Remark");
    EXPECT_EQ(cursor.GetDescriptor(3).FieldDescription, "Remarks");
  }
  EXPECT_EQ(Query("select * from T"), "Id:integer,Code:string,Remark:string\n1|12|a\n2|x7|b\n");

  // Adding a column copies the records, but NOBACKUP keeps the old files from being kept; the
  // following drop without it leaves both backups.
  Exec("alter table T add Extra integer nobackup");
  EXPECT_FALSE(Exists("T.DBK"));
  EXPECT_FALSE(Exists("T.IBK"));
  Exec("alter table T drop Extra");
  EXPECT_TRUE(Exists("T.DBK"));
  EXPECT_TRUE(Exists("T.IBK"));
  EXPECT_EQ(Query("select * from T"), "Id:integer,Code:string,Remark:string\n1|12|a\n2|x7|b\n");
}

// A record that cannot be kept abandons the statement (no one is asked about losses in SQL):
// the table's files stay exactly as they were. The table must not be open elsewhere.
TEST_F(SqlAlterTableTest, FailuresLeaveTheTableAsItWas) {
  CreateT();
  const std::string data = FileBytes(dir_ / "T.DAT");
  const std::string index = FileBytes(dir_ / "T.IDX");
  std::uint16_t code = 0;
  // The two existing records have no value for the new NOT NULL column, so the change fails with
  // TABULA_REQDERR. The byte comparisons show both files untouched and no backup made.
  ErrorOf([&] { Exec("alter table T add Must integer not null"); }, &code);
  EXPECT_EQ(code, TABULA_REQDERR);
  EXPECT_EQ(FileBytes(dir_ / "T.DAT"), data);
  EXPECT_EQ(FileBytes(dir_ / "T.IDX"), index);
  EXPECT_FALSE(Exists("T.DBK"));

  TDataSession other_session;
  TDataCursor other(*other_session.OpenDatabase("", dir_.string()));
  other.SetTableName("T.DAT");
  other.Open();
  // The error of an exclusive open while another session holds T is captured here, to compare with
  // what ALTER TABLE reports.
  std::uint16_t open_code = 0;
  const std::string open_error = ErrorOf(
      [&] {
        TDataCursor exclusive(*db_);
        exclusive.SetTableName("T.DAT");
        exclusive.SetExclusive(true);
        exclusive.Open();
      },
      &open_code);
  code = 0;
  // ALTER TABLE fails with exactly the same message and code as the exclusive open.
  EXPECT_EQ(ErrorOf([&] { Exec("alter table T add Extra integer"); }, &code), open_error);
  EXPECT_EQ(code, open_code);
  other.Close();
  // Even after the other cursor closes, the data file is byte for byte as before.
  EXPECT_EQ(FileBytes(dir_ / "T.DAT"), data);
}

// CREATE TABLE gives its text-index columns, stop words and character sets to the table, and
// TEXTSEARCH then finds words through it.
TEST_F(SqlAlterTableTest, CreateTableWithATextIndex) {
  Exec(
      "create table Notes (Id integer, Body varchar(60), Title varchar(20), "
      "text index (Title, Body) stop words 'quick lazy' space chars ' _')");
  // The table has no primary or secondary index, so only the text index is reported, with its
  // columns in declared order.
  EXPECT_EQ(IndexesOf(*db_, "Notes"), "text(Title,Body)");
  {
    TDataCursor cursor(*db_);
    cursor.SetTableName("Notes.DAT");
    cursor.Open();
    // The stop words are sorted before comparing, since their stored order is not part of the
    // check.
    std::vector<std::string> stop_words = cursor.TextIndexParams().StopWords;
    std::sort(stop_words.begin(), stop_words.end());
    EXPECT_EQ(stop_words, (std::vector<std::string>{"lazy", "quick"}));
  }
  // With '_' among the space characters, 'red_fox' splits into 'red' and 'fox', which is why the
  // title search for 'fox' finds record 1.
  Exec("insert into Notes values (1, 'the quick fox', 'red_fox')");
  Exec("insert into Notes values (2, 'a lazy dog', 'dog')");
  Exec("insert into Notes values (3, 'Fox and DOG', null)");
  const TCase cases[] = {
      {"select Id from Notes where textsearch('fox' in Body)", "Id:integer\n1\n3\n"},
      {"select Id from Notes where textsearch('fox' in Title)", "Id:integer\n1\n"},
      {"select Id from Notes where textsearch('dog' in Body)", "Id:integer\n2\n3\n"},
      // A stop word of the table's own is not indexed, nor is a default one that it lacks.
      {"select Id from Notes where textsearch('quick' in Body)", "Id:integer\n"},
      {"select Id from Notes where textsearch('and' in Body)", "Id:integer\n3\n"},
  };
  // Each search also runs with optimisations off through Both. 'Fox and DOG' matches the
  // lower-case 'fox' and 'dog' searches.
  for (const TCase& c : cases) EXPECT_EQ(Both(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace tabula
