/*
 * Tests the query component against a temporary staff table. It first checks how single parameter
 * values map to the engine's encoding, then covers opening, preparing, executing and master-linked
 * reopening of parameterized SQL. Each fixture test gets a fresh directory holding a Staff table
 * built in SetUp, adds rows through a separate table component, and points a query at the
 * directory with UseQuery. It then drives Open, Prepare, ExecSQL and Close in the orders the
 * component must accept or refuse. Error texts are compared through MessageOf, which turns a
 * thrown standard exception into its message.
 */
#include "components/query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "components/tabula.h"
#include "engine/base/coding.h"

namespace tabula {
namespace {

// Runs the action and returns the what() text of a std::exception it throws, or "(no error)" when
// it returns normally; an exception not derived from std::exception is not caught here and ends
// the test.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

constexpr const char* kMaxStaffId = "select max( Staff_id ) from Staff";
// The colon-prefixed :cUserID is the named parameter that the component turns into a positional
// "?" and a Params entry.
constexpr const char* kCountUserId = "select count( User_ID ) from Staff where User_ID = :cUserID";

// Each test gets a fresh directory with a small staff table (Staff_id, User_ID, Access_Level) and
// closes every session at its end.
class QueryTest : public ::testing::Test {
 protected:
  // The directory name joins the test temp directory, the process id and the test name, so two
  // processes or two tests do not share files; rm -rf before mkdir empties a directory an earlier
  // run left behind.
  void SetUp() override {
    directory_ = ::testing::TempDir() + "tabula_query_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    std::system(("rm -rf '" + directory_ + "' && mkdir -p '" + directory_ + "'").c_str());
    // A local table component only creates the Staff file; it goes out of scope before the test
    // body runs, and tests reopen the table through their own components.
    TTabulaTable table;
    table.SetDatabaseName(directory_);
    table.SetTableName("Staff");
    table.FieldDefs().Add("Staff_id", ftInteger);
    table.FieldDefs().Add("User_ID", ftString, 12);
    table.FieldDefs().Add("Access_Level", ftString, 1);
    table.CreateTable();
  }
  // The default session is closed before the directory is removed, so no open session is left over
  // the deleted files.
  void TearDown() override {
    Sessions().DefaultSession().Close();
    std::system(("rm -rf '" + directory_ + "'").c_str());
  }

  // Appends staff rows (an empty user name stays NULL).
  void AddStaff(const std::vector<std::pair<int, std::string>>& rows) {
    TTabulaTable table;
    table.SetDatabaseName(directory_);
    table.SetTableName("Staff");
    table.Open();
    for (const auto& [id, user] : rows) {
      table.Append();
      table.FieldByName("Staff_id").SetAsInteger(id);
      // An empty user name skips the assignment, so User_ID stays NULL; the count test relies on
      // this for its row {4, ""}.
      if (!user.empty()) table.FieldByName("User_ID").SetAsString(user);
      // The parity of the id picks the access level: 4 gives "W", 9 gives "R".
      table.FieldByName("Access_Level").SetAsString(id % 2 == 0 ? "W" : "R");
      table.Post();
    }
  }

  // SetSQL takes a list of lines; a one-element list gives a one-line text, and setting it is what
  // parses the named parameters.
  void UseQuery(TTabulaQuery& query, const std::string& sql) {
    query.SetDatabaseName(directory_);
    query.SetSQL({sql});
  }

  std::string directory_;
};

// ---- Parameter values ------------------------------------------------------------------------

TEST(EngineParamTest, MapsEachKindOfValueToTheEngineEncoding) {
  // The four-byte fixed encoding of 7, which both SetAsInteger(7) and the text "7" under ftInteger
  // must produce.
  std::vector<std::uint8_t> int7(4);
  EncodeFixed32(int7.data(), 7);
  std::vector<std::uint8_t> day(4);
  // A date parameter carries the date only: the 13:30 set in the "date" row must not appear, so
  // the expected bytes come from EncodeDate alone.
  EncodeFixed32(day.data(), static_cast<std::uint32_t>(EncodeDate(2024, 1, 2)));
  // Expected bytes of a string parameter: the characters plus a terminating zero, so "ab c" gives
  // five bytes.
  auto text = [](const std::string& value) {
    std::vector<std::uint8_t> bytes(value.begin(), value.end());
    bytes.push_back(0);
    return bytes;
  };
  // 251 is one past the 250 characters that still go as a string; the row appends two blanks,
  // which are cut, and the BLOB it expects holds exactly the 251 x's with no terminating zero.
  const std::string long_text(251, 'x');
  // Each row sets a fresh parameter through `set` and lists the engine type, subtype, NULL flag
  // and value bytes expected back from EngineParamOf.
  struct TRow {
    const char* what;
    std::function<void(TParam&)> set;
    std::uint8_t type;
    std::uint8_t subtype;
    bool null;
    std::vector<std::uint8_t> value;
  };
  const std::vector<TRow> rows = {
      {"text, trailing blanks cut", [](TParam& p) { p.SetAsString("ab c  "); }, fldString,
       fldstNone, false, text("ab c")},
      {"blank text is NULL",
       [](TParam& p) { p.SetAsString("   "); },
       fldString,
       fldstNone,
       true,
       {}},
      {"empty text is NULL", [](TParam& p) { p.SetAsString(""); }, fldString, fldstNone, true, {}},
      {"250 characters stay text", [](TParam& p) { p.SetAsString(std::string(250, 'y')); },
       fldString, fldstNone, false, text(std::string(250, 'y'))},
      {"251 characters go as a BLOB", [&](TParam& p) { p.SetAsString(long_text + "  "); }, fldBlob,
       fldstMemo, false, std::vector<std::uint8_t>(long_text.begin(), long_text.end())},
      {"memo",
       [](TParam& p) {
         // A parameter typed as memo keeps its trailing blank and has no terminator, unlike the
         // string rows, whose trailing blanks are cut.
         p.SetDataType(ftMemo);
         p.SetAsString("note ");
       },
       fldBlob,
       fldstMemo,
       false,
       {'n', 'o', 't', 'e', ' '}},
      {"integer", [](TParam& p) { p.SetAsInteger(7); }, fldInteger, fldstNone, false, int7},
      {"integer given as text",
       [](TParam& p) {
         // Text given to an integer-typed parameter is converted, so the result equals the int7
         // bytes of SetAsInteger(7).
         p.SetDataType(ftInteger);
         p.SetAsString("7");
       },
       fldInteger, fldstNone, false, int7},
      {"boolean", [](TParam& p) { p.SetAsBoolean(true); }, fldBoolean, fldstNone, false, {1, 0}},
      {"date",
       [](TParam& p) {
         p.SetDataType(ftDate);
         p.SetAsDateTime(EncodeDateTime(2024, 1, 2, 13, 30));
       },
       fldDate, fldstNone, false, day},
      {"typed NULL",
       [](TParam& p) {
         // Clearing a typed parameter gives a NULL of that type, not the "No value" error that an
         // untyped, unset parameter raises below.
         p.SetDataType(ftInteger);
         p.Clear();
       },
       fldInteger,
       fldstNone,
       true,
       {}},
  };
  // A new untyped parameter per row, so a type set in one row cannot carry into the next.
  for (const TRow& row : rows) {
    TParam param("p", ftUnknown, ptInput);
    row.set(param);
    const TSqlParam value = EngineParamOf(param);
    EXPECT_EQ(value.DataType, row.type) << row.what;
    EXPECT_EQ(value.SubType, row.subtype) << row.what;
    EXPECT_EQ(value.Null, row.null) << row.what;
    EXPECT_EQ(value.Value, row.value) << row.what;
  }

  // An ftUnknown parameter that was never assigned has no value, and the conversion raises an
  // error naming it.
  TParam unknown("cUserID", ftUnknown, ptInput);
  EXPECT_EQ(MessageOf([&] { EngineParamOf(unknown); }), "No value for parameter 'cUserID'");
  // 70000 lies outside the smallint range of -32768 to 32767, so the conversion rejects it with a
  // field-value message.
  TParam small("s", ftSmallint, ptInput);
  small.SetAsInteger(70000);
  EXPECT_EQ(MessageOf([&] { EngineParamOf(small); }), "'70000' is not a valid value for field 's'");
}

// ---- The staff tool's queries ----------------------------------------------------------------

TEST_F(QueryTest, MaxOfStaffIdIsNullOnAnEmptyTableAndTheLargestNumberAfterwards) {
  TTabulaQuery query;
  UseQuery(query, kMaxStaffId);
  // The text names no colon-prefixed parameter, so the parameter list stays empty.
  EXPECT_EQ(query.Params().Count(), 0);
  query.Open();
  ASSERT_EQ(query.FieldCount(), 1);
  // The aggregate column is named "Max Of Staff_id", and FieldByName must use that name.
  EXPECT_EQ(query.Fields().Fields(0).FieldName(), "Max Of Staff_id");
  // The maximum over no rows is NULL, not zero.
  EXPECT_TRUE(query.FieldByName("Max Of Staff_id").IsNull());
  query.Close();

  // Rows added through another component after Close are seen by the next Open: the largest id is
  // 9, not the last one added, 2.
  AddStaff({{4, "asmith"}, {9, "bjones"}, {2, "cbrown"}});
  query.Open();
  EXPECT_EQ(query.FieldByName("Max Of Staff_id").AsInteger(), 9);
  // An aggregate result is read-only, so Edit raises instead of entering edit state.
  EXPECT_TRUE(query.ReadOnly());
  EXPECT_FALSE(query.CanModify());
  EXPECT_EQ(MessageOf([&] { query.Edit(); }), "Cannot modify a read-only dataset");
}

TEST_F(QueryTest, CountOfUserIdTakesItsParameterAndReopensWithoutParsingAgain) {
  // asmith appears twice and bjones once; id 4 has a NULL User_ID.
  AddStaff({{1, "asmith"}, {2, "bjones"}, {3, "asmith"}, {4, ""}});
  TTabulaQuery query;
  UseQuery(query, kCountUserId);
  // The named parameter is replaced by "?" in the text the engine receives.
  EXPECT_EQ(query.Text(), "select count( User_ID ) from Staff where User_ID = ?");
  ASSERT_EQ(query.Params().Count(), 1);
  EXPECT_EQ(query.Params().Items(0).Name(), "cUserID");
  // Until a value is assigned the parameter stays ftUnknown, so the first Open fails with the
  // message naming it.
  EXPECT_EQ(query.Params().Items(0).DataType(), ftUnknown);
  EXPECT_EQ(MessageOf([&] { query.Open(); }), "No value for parameter 'cUserID'");

  // The query is prepared once here; the statement pointer is compared after each reopen to show
  // that no new parse happened.
  query.Prepare();
  const TSqlStatement* statement = query.Statement();
  ASSERT_NE(statement, nullptr);
  // "bjones  " counts bjones because trailing blanks are cut; "   " and "" become NULL parameters
  // and count 0, so the NULL User_ID of id 4 is not counted through them.
  const struct {
    const char* value;
    int count;
  } rows[] = {{"asmith", 2}, {"bjones  ", 1}, {"nobody", 0}, {"   ", 0}, {"", 0}};
  for (const auto& row : rows) {
    // Parameter and field names are looked up without regard to case: "cuserid" finds cUserID and
    // "count of user_id" the result column.
    query.ParamByName("cuserid").SetAsString(row.value);
    query.Open();
    EXPECT_EQ(query.FieldByName("count of user_id").AsInteger(), row.count) << row.value;
    query.Close();
    // Close leaves the statement prepared, and the same statement object serves the next Open.
    EXPECT_TRUE(query.Prepared()) << row.value;
    EXPECT_EQ(query.Statement(), statement) << row.value;
  }
}

// ---- Preparing ---------------------------------------------------------------------------------

TEST_F(QueryTest, AParseErrorUnpreparesAndACorrectedTextPreparesAnew) {
  AddStaff({{5, "asmith"}});
  // The first text fails to prepare; the second prepares and fails as it executes.
  for (const char* wrong : {"select max( Staff_id from Staff", "select Nope from Staff"}) {
    // A new component per text, so the failure of one text cannot affect the other.
    TTabulaQuery query;
    UseQuery(query, wrong);
    try {
      query.Open();
      ADD_FAILURE() << wrong << " ran";
    } catch (const ETabulaEngineError& error) {
      // Both texts fail with TABULA_SQLPARSE, the first while preparing and the second while
      // executing; either way the query ends neither prepared nor active.
      EXPECT_EQ(error.ErrorCode(), TABULA_SQLPARSE) << wrong;
    }
    EXPECT_FALSE(query.Prepared()) << wrong;
    EXPECT_FALSE(query.Active()) << wrong;

    // A corrected text on the same component prepares anew and opens normally, giving the one id
    // 5.
    query.SetSQL({kMaxStaffId});
    query.Open();
    EXPECT_TRUE(query.Prepared()) << wrong;
    EXPECT_EQ(query.FieldByName("Max Of Staff_id").AsInteger(), 5) << wrong;
  }
}

TEST_F(QueryTest, ANewTextUnpreparesAndKeepsTheValuesOfParametersItStillNames) {
  AddStaff({{1, "asmith"}});
  TTabulaQuery query;
  UseQuery(query, kCountUserId);
  // The value is bound by name before the first Open.
  query.ParamByName("cUserID").SetAsString("asmith");
  query.Open();
  // A new text on an active query closes and unprepares it; the two lines are joined with a
  // newline in Text.
  query.SetSQL({"select count(*) from Staff", "where User_ID = :cUserID and Staff_id > :Low"});
  EXPECT_FALSE(query.Active());
  EXPECT_FALSE(query.Prepared());
  EXPECT_EQ(query.Text(), "select count(*) from Staff\nwhere User_ID = ? and Staff_id > ?");
  ASSERT_EQ(query.Params().Count(), 2);
  // "asmith" carries over because the new text still names cUserID; the new name Low arrives
  // untyped.
  EXPECT_EQ(query.Params().Items(0).AsString(), "asmith");
  EXPECT_EQ(query.Params().Items(1).Name(), "Low");
  EXPECT_EQ(query.Params().Items(1).DataType(), ftUnknown);

  // Without ParamCheck the text goes to the engine as written and the list stays.
  query.SetParamCheck(false);
  // With checking off, the colon in 'a:b' is not read as a parameter, and the two-entry list from
  // the previous text is kept.
  query.SetSQL({"select 'a:b' from Staff"});
  EXPECT_EQ(query.Text(), "select 'a:b' from Staff");
  EXPECT_EQ(query.Params().Count(), 2);
}

TEST_F(QueryTest, RefusesMisuseWithItsMessages) {
  TTabulaQuery query;
  query.SetDatabaseName(directory_);
  // A data source whose dataset is the query itself, used below to provoke the circular-link
  // refusal.
  TDataSource self;
  self.SetDataSet(&query);
  // The rows run in order and share the query's state: "prepare while open" leaves the query open,
  // so the two rows after it are refused because it is still active.
  const struct {
    const char* what;
    std::function<void()> action;
    const char* message;
  } rows[] = {
      {"open without text", [&] { query.Open(); }, "No SQL statement available"},
      {"exec without text", [&] { query.ExecSQL(); }, "No SQL statement available"},
      {"a text of one character",
       [&] {
         // A one-character text counts as no statement at all.
         query.SetSQL({"x"});
         query.Prepare();
       },
       "No SQL statement available"},
      {"unknown parameter", [&] { query.ParamByName("nope"); }, "Parameter 'nope' not found"},
      {"itself as master", [&] { query.SetDataSource(&self); },
       "Circular data links are not allowed."},
      {"prepare while open",
       [&] {
         query.SetSQL({kMaxStaffId});
         query.Open();
         query.Prepare();
       },
       "Cannot perform this operation on an open dataset"},
      {"read-only while open", [&] { query.SetReadOnly(false); },
       "Cannot perform this operation on an open dataset"},
      {"exec while open", [&] { query.ExecSQL(); },
       "Cannot perform this operation on an open dataset"},
  };
  for (const auto& row : rows) EXPECT_EQ(MessageOf(row.action), row.message) << row.what;
  // EngineVersion reports a fixed text; the setter is accepted but leaves that text unchanged.
  EXPECT_EQ(query.EngineVersion(), "3.24");
  query.SetEngineVersion("9.99");
  EXPECT_EQ(query.EngineVersion(), "3.24");
}

// ---- Results -----------------------------------------------------------------------------------

TEST_F(QueryTest, MaxRowCountLimitsTheResult) {
  AddStaff({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}});
  TTabulaQuery query;
  UseQuery(query, "select Staff_id from Staff");
  // -1 is the default and means no limit, so all five rows come.
  EXPECT_EQ(query.MaxRowCount(), -1);
  // The sequence returns to -1 at the end to show that a limit is lifted again, not only lowered.
  const struct {
    std::int32_t limit;
    int rows;
  } rows[] = {{-1, 5}, {2, 2}, {5, 5}, {-1, 5}};
  for (const auto& row : rows) {
    // Set on a prepared statement: the next execution takes it.
    query.SetMaxRowCount(row.limit);
    query.Open();
    EXPECT_EQ(query.RecordCount(), row.rows) << row.limit;
    query.Close();
  }
}

TEST_F(QueryTest, ExecSqlChangesRowsAndCountsThem) {
  AddStaff({{1, "a"}, {2, "b"}, {3, "c"}});
  TTabulaQuery query;
  query.SetDatabaseName(directory_);
  // RowsAffected is -1 before any statement has run.
  EXPECT_EQ(query.RowsAffected(), -1);
  const struct {
    const char* sql;
    std::int64_t rows;
  } rows[] = {
      {"insert into Staff (Staff_id, User_ID) values (10, 'z')", 1},
      {"update Staff set Access_Level = 'O' where Staff_id < 3", 2},
      {"delete from Staff where Staff_id >= 3", 2},
      {"create table Notes (Id integer, Body memo)", 0},
  };
  // ExecSQL leaves the query inactive each time: the insert counts 1, the update counts ids 1 and
  // 2, the delete counts ids 3 and 10, and the create table counts 0.
  for (const auto& row : rows) {
    query.SetSQL({row.sql});
    query.ExecSQL();
    EXPECT_FALSE(query.Active()) << row.sql;
    EXPECT_EQ(query.RowsAffected(), row.rows) << row.sql;
  }
  // Ids 1 and 2 are the two rows the update marked 'O'.
  query.SetSQL({"select count(*) from Staff where Access_Level = 'O'"});
  query.Open();
  EXPECT_EQ(query.Fields().Fields(0).AsInteger(), 2);
  query.Close();

  // A text too long for a string value reaches the memo column whole, as a BLOB value.
  const std::string body = std::string(300, 'n') + "end";
  query.SetSQL({"insert into Notes (Id, Body) values (1, :Body)"});
  // 303 characters exceed the 250 a string value takes, so the parameter goes to the memo as a
  // BLOB and reads back whole.
  query.ParamByName("Body").SetAsString(body);
  query.ExecSQL();
  EXPECT_EQ(query.RowsAffected(), 1);
  query.SetSQL({"select Body from Notes"});
  query.Open();
  EXPECT_EQ(query.FieldByName("body").AsString(), body);
}

// The staff window keeps its table open in the grid while its queries run.
TEST_F(QueryTest, ExecSqlChangesATableThatAGridHoldsOpen) {
  AddStaff({{1, "a"}, {2, "b"}});
  TTabulaTable grid;
  grid.SetDatabaseName(directory_);
  grid.SetTableName("Staff");
  // The grid component keeps Staff open for the rest of the test.
  grid.Open();
  TTabulaQuery query;
  UseQuery(query, "update Staff set Access_Level = 'O' where Staff_id = 2");
  query.ExecSQL();
  EXPECT_EQ(query.RowsAffected(), 1);
  // The copy table's columns match Staff's, so the insert that follows can copy both rows with
  // select *.
  query.SetSQL({"create table Copy (Staff_id integer, User_ID varchar(12), Access_Level char(1))"});
  query.ExecSQL();
  // Both Staff rows are copied while the grid holds Staff open, so RowsAffected is 2.
  query.SetSQL({"insert into Copy select * from Staff"});
  query.ExecSQL();
  EXPECT_EQ(query.RowsAffected(), 2);
  // The grid sees the update only after its Refresh; its last record in stored order is id 2, now
  // marked "O".
  grid.Refresh();
  grid.Last();
  EXPECT_EQ(grid.FieldByName("Access_Level").AsString(), "O");
}

TEST_F(QueryTest, AnExecutionErrorOtherThanParsingKeepsTheStatementPrepared) {
  TTabulaQuery query;
  UseQuery(query, "select count(*) from Missing");
  try {
    query.Open();
    FAIL() << "a missing table was read";
  } catch (const ETabulaEngineError& error) {
    // A missing table gives TABULA_OSENOENT rather than a parse error, and the statement stays
    // prepared, unlike after the parse errors above.
    EXPECT_EQ(error.ErrorCode(), TABULA_OSENOENT);
  }
  EXPECT_TRUE(query.Prepared());
  EXPECT_FALSE(query.Active());
}

TEST_F(QueryTest, ReportsProgressAndStopsWhenAsked) {
  AddStaff({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
  TTabulaQuery query;
  // Three of the four rows have Staff_id above 1.
  UseQuery(query, "select Staff_id from Staff where Staff_id > 1");
  std::vector<int> percents;
  bool abort = false;
  // The handler records each percent and sets stop from `abort`, so one handler serves both runs.
  query.OnQueryProgress = [&](TTabulaQuery& sender, int percent, bool& stop) {
    EXPECT_EQ(&sender, &query);
    percents.push_back(percent);
    stop = abort;
  };
  query.Open();
  EXPECT_EQ(query.RecordCount(), 3);
  ASSERT_FALSE(percents.empty());
  // Progress starts at 0 and ends at 100.
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  query.Close();

  abort = true;
  percents.clear();
  // With stop set at the first report, Open throws EAbort after exactly one report and leaves the
  // query closed but still prepared.
  EXPECT_THROW(query.Open(), EAbort);
  EXPECT_EQ(percents.size(), 1u);
  EXPECT_FALSE(query.Active());
  EXPECT_TRUE(query.Prepared());
}

// ---- Master ------------------------------------------------------------------------------------

TEST_F(QueryTest, AMasterGivesUnboundParametersTheirValuesAndReopensTheQueryWhenItMoves) {
  AddStaff({{1, "asmith"}, {2, "bjones"}, {3, "asmith"}});
  TTabulaTable logins;
  logins.SetDatabaseName(directory_);
  logins.SetTableName("Logins");
  // The master's field has the same name as the parameter cUserID, which is how the unbound
  // parameter takes its value from the master.
  logins.FieldDefs().Add("cUserID", ftString, 12);
  logins.CreateTable();
  logins.Open();
  // The master rows match 2, 1 and 0 staff rows in that order.
  for (const char* user : {"asmith", "bjones", "nobody"}) {
    logins.Append();
    logins.FieldByName("cUserID").SetAsString(user);
    logins.Post();
  }
  TDataSource source;
  source.SetDataSet(&logins);

  TTabulaQuery query;
  UseQuery(query, kCountUserId);
  query.SetDataSource(&source);
  EXPECT_EQ(query.MasterDataSource(), &source);
  logins.First();
  query.Open();
  // The query stays active and is reopened when the master moves, so the count follows it: 2, then
  // 1, then 0.
  auto count = [&] { return query.FieldByName("Count Of User_ID").AsInteger(); };
  EXPECT_EQ(count(), 2);
  logins.Next();
  EXPECT_TRUE(query.Active());
  EXPECT_EQ(count(), 1);
  logins.Next();
  EXPECT_EQ(count(), 0);

  // A value the application binds wins over the master's.
  query.ParamByName("cUserID").SetAsString("asmith");
  logins.First();
  EXPECT_EQ(count(), 2);
  logins.Next();
  // Once the application binds asmith itself, moving the master to bjones still counts 2.
  EXPECT_EQ(count(), 2);

  // The query's own source as the master's master closes the circle.
  TTabulaTable detail;
  TDataSource query_source;
  query_source.SetDataSet(&query);
  // The detail's master is the query; giving the query the detail's source as master would link
  // query, detail and query in a circle.
  detail.SetMasterSource(&query_source);
  TDataSource detail_source;
  detail_source.SetDataSet(&detail);
  EXPECT_EQ(MessageOf([&] { query.SetDataSource(&detail_source); }),
            "Circular data links are not allowed.");
}

}  // namespace
}  // namespace tabula
