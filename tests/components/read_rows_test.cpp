// TTabulaDataSet::ReadRows: records at other positions, read without moving the dataset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "components/tabula.h"

namespace tabula {
namespace {

// What a record looks like from a position: its RecNo, name, calculated field and bookmark.
struct TSeenRow {
  int recno = 0;
  std::string name;
  std::string upper;
  TBookmark bookmark;
  bool operator==(const TSeenRow& other) const {
    return recno == other.recno && name == other.name && upper == other.upper &&
           bookmark == other.bookmark;
  }
};

std::ostream& operator<<(std::ostream& out, const TSeenRow& row) {
  return out << row.recno << ":" << row.name << "/" << row.upper;
}

class ReadRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = ::testing::TempDir() + "tabula_read_rows_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    std::system(("rm -rf '" + directory_ + "' && mkdir -p '" + directory_ + "'").c_str());
    table_.SetDatabaseName(directory_);
    table_.SetTableName("People");
    table_.FieldDefs().Add("Id", ftAutoInc);
    table_.FieldDefs().Add("Name", ftString, 20);
    table_.FieldDefs().Add("Number", ftInteger);
    table_.IndexDefs().Add("ById", "Id", ixPrimary | ixUnique);
    table_.IndexDefs().Add("BY_NAME", "Name", ixCaseInsensitive);
    table_.CreateTable();
    table_.AddCalcField("Upper", ftString, 20);
    table_.OnCalcFields = [](TDataSet& d) {
      std::string name = d.FieldByName("Name").AsString();
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      d.FieldByName("Upper").SetAsString(name);
    };
    table_.Open();
    // 40 records whose names sort in another order than they were added.
    for (int i = 1; i <= 40; ++i) {
      table_.Append();
      table_.FieldByName("Name").SetAsString(std::string(1, static_cast<char>('a' + i * 7 % 26)) +
                                             std::to_string(i));
      table_.FieldByName("Number").SetAsInteger(i);
      table_.Post();
    }
  }
  void TearDown() override {
    table_.Close();
    Sessions().DefaultSession().Close();
    std::system(("rm -rf '" + directory_ + "'").c_str());
  }

  TSeenRow Current() {
    return {table_.RecNo(), table_.FieldByName("Name").AsString(),
            table_.FieldByName("Upper").AsString(), table_.GetBookmark()};
  }
  // Every record through First and Next.
  std::vector<TSeenRow> Navigated() {
    std::vector<TSeenRow> rows;
    for (table_.First(); !table_.Eof(); table_.Next()) rows.push_back(Current());
    return rows;
  }
  std::vector<TSeenRow> Read(int first, int count) {
    std::vector<TSeenRow> rows;
    const int delivered = table_.ReadRows(first, count, [&](int recno, const TBookmark& bookmark) {
      EXPECT_EQ(table_.State(), dsReadRow);
      rows.push_back({recno, table_.FieldByName("Name").AsString(),
                      table_.FieldByName("Upper").AsString(), bookmark});
    });
    EXPECT_EQ(delivered, static_cast<int>(rows.size()));
    return rows;
  }
  // The navigated rows whose RecNo lies in first .. first + count - 1.
  static std::vector<TSeenRow> Slice(const std::vector<TSeenRow>& rows, int first, int count) {
    std::vector<TSeenRow> slice;
    for (const TSeenRow& row : rows) {
      if (row.recno >= first && row.recno < first + count) slice.push_back(row);
    }
    return slice;
  }

  std::string directory_;
  TTabulaTable table_;
};

// In every order the table can show, windows of positions deliver what First/Next shows at
// those RecNos (a filter in index order leaves gaps in the numbering: fewer rows come).
TEST_F(ReadRowsTest, PositionsFollowTheOrderRangeAndFilterOfTheDataSet) {
  struct TCase {
    const char* name;
    std::function<void()> setup;
  };
  const std::vector<TCase> cases = {
      {"record order", [&] { table_.SetIndexName(""); }},
      {"index order", [&] { table_.SetIndexName("BY_NAME"); }},
      {"range", [&] { table_.SetRange({"e"}, {"p"}); }},
      {"filter in index order",
       [&] {
         table_.CancelRange();
         table_.SetFilter("Number > 10 and Number < 30");
         table_.SetFiltered(true);
       }},
      {"callback filter in record order",
       [&] {
         table_.SetFiltered(false);
         table_.SetIndexName("");
         table_.OnFilterRecord = [](TDataSet& d, bool& accept) {
           accept = d.FieldByName("Number").AsInteger() % 3 == 0;
         };
         table_.SetFilter("");
         table_.SetFiltered(true);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::vector<TSeenRow> all = Navigated();
    ASSERT_FALSE(all.empty());
    const int last = all.back().recno;
    EXPECT_EQ(Read(1, last), all);
    EXPECT_EQ(Read(-3, 6), Slice(all, 1, 2));
    for (int first : {2, last / 2, last - 2}) EXPECT_EQ(Read(first, 5), Slice(all, first, 5));
    EXPECT_TRUE(Read(last + 1, 10).empty());
    EXPECT_EQ(Read(1, 0).size(), 0u);
  }
}

// While the dataset edits or inserts, a read leaves it exactly as it was; the records read
// are the stored ones, and a record posted since is read as posted.
TEST_F(ReadRowsTest, EditingAndInsertingStayAsTheyWere) {
  table_.SetIndexName("BY_NAME");
  table_.SetRecNo(5);
  const std::vector<TSeenRow> before = Navigated();
  table_.SetRecNo(5);
  table_.Edit();
  table_.FieldByName("Name").SetAsString("zz edited");
  EXPECT_EQ(Read(1, 40), before);
  EXPECT_EQ(table_.State(), dsEdit);
  EXPECT_TRUE(table_.Modified());
  EXPECT_EQ(table_.FieldByName("Name").AsString(), "zz edited");
  EXPECT_EQ(table_.FieldByName("Upper").AsString(), "ZZ EDITED");
  // No field can be written from inside a read.
  EXPECT_THROW(
      table_.ReadRows(1, 1,
                      [&](int, const TBookmark&) { table_.FieldByName("Name").SetAsString("x"); }),
      EDatabaseError);
  table_.Post();
  EXPECT_EQ(table_.RecNo(), 40);
  EXPECT_EQ(Read(40, 1).at(0).name, "zz edited");

  const std::vector<TSeenRow> posted = Navigated();
  table_.SetRecNo(3);
  table_.Insert();
  table_.FieldByName("Name").SetAsString("new");
  EXPECT_EQ(Read(1, 40), posted);
  EXPECT_EQ(table_.State(), dsInsert);
  EXPECT_TRUE(table_.Modified());
  EXPECT_EQ(table_.FieldByName("Name").AsString(), "new");
  table_.Cancel();
  EXPECT_EQ(Current(), posted[2]);
}

// Another table component on the same table adds a record: the next read shows it without a
// refresh of this dataset. RowsRead counts every record delivered since the table opened.
TEST_F(ReadRowsTest, ReadsSeeOtherWritersAndAreCounted) {
  table_.Close();
  table_.Open();
  EXPECT_EQ(table_.RowsRead(), 0);
  EXPECT_EQ(Read(1, 40).size(), 40u);
  EXPECT_EQ(Read(39, 10).size(), 2u);
  EXPECT_EQ(table_.RowsRead(), 42);

  TTabulaTable other;
  other.SetDatabaseName(directory_);
  other.SetTableName("People");
  other.Open();
  other.Append();
  other.FieldByName("Name").SetAsString("other");
  other.Post();
  other.Close();
  const std::vector<TSeenRow> rows = Read(41, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "other");
  EXPECT_EQ(table_.RowsRead(), 43);
}

}  // namespace
}  // namespace tabula
