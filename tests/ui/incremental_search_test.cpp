/*
 * Checks that typing into the search box moves the bound table to the first record, in the current
 * index's order, whose key begins with the typed text. A miss is shown by NoMatch and by the
 * warning base colour. The fixture fills People with four names, orders the table by the
 * case-insensitive BY_NAME index and types with QTest key clicks into a cleared box. The tests
 * also cover a case-sensitive index, ending the warning with backspace, posting a pending edit, a
 * key that is no text, and disabling without an open table.
 */
#include "ui/incremental_search.h"

#include <QVBoxLayout>

#include "tests/ui/controls_test_util.h"

namespace corvantis {
namespace {

class TIncrementalSearchTest : public TControlsTest {
 protected:
  void SetUp() override {
    TControlsTest::SetUp();
    // The names differ in case and spelling, so their BY_NAME order (Adams, smith, Smithers,
    // Smythe) is not their insertion order.
    for (const char* name : {"Smythe", "Adams", "Smithers", "smith"}) AddPerson(name);
    table.SetIndexName("BY_NAME");  // case-insensitive
    table.First();
    auto* layout = new QVBoxLayout(&window);
    search = new TIncrementalSearch(&window);
    layout->addWidget(search);
    search->SetDataSource(&source);
    ShowWindow();
    search->setFocus();
  }

  std::string Name() const { return table.FieldByName("Name").AsString(); }

  // Clearing first makes each call search for exactly this text. keyClicks sends one key at a
  // time, so a later miss leaves the record where the last matching prefix put it.
  void Type(const QString& text) {
    search->clear();
    QTest::keyClicks(search, text);
  }

  TIncrementalSearch* search = nullptr;
};

TEST_F(TIncrementalSearchTest, MovesToTheFirstRecordBeginningWithTheText) {
  // BY_NAME order: Adams, smith, Smithers, Smythe. Each row starts on Adams.
  const struct {
    const char* typed;
    const char* name;
    bool no_match;
  } rows[] = {
      {"smi", "smith", false},
      {"SMI", "smith", false},
      {"Smithe", "Smithers", false},
      {"smy", "Smythe", false},
      {"ADA", "Adams", false},
      {"smx", "smith", true},  // "sm" went to smith; "smx" begins no record
      {"b", "Adams", true},    // the nearest key, smith, does not begin with "b"
      {"z", "Adams", true},    // past the last key
  };
  // Each row goes back to First, so its expected record does not depend on the row before it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    table.First();
    Type(row.typed);
    EXPECT_EQ(Name(), row.name);
    EXPECT_EQ(search->NoMatch(), row.no_match);
    // The warning is checked twice: through NoMatch and through the Base palette colour.
    EXPECT_EQ(search->palette().color(QPalette::Base) == TIncrementalSearch::kNoMatchColor,
              row.no_match);
  }
}

TEST_F(TIncrementalSearchTest, ACaseSensitiveIndexMatchesExactly) {
  tabula::TTabulaTable cased;
  cased.SetDatabaseName(directory_);
  cased.SetTableName("Cased");
  cased.FieldDefs().Add("Name", tabula::ftString, 20);
  // Options 0 make this BY_NAME index case-sensitive, unlike the fixture's, so a match must agree
  // in case.
  cased.IndexDefs().Add("BY_NAME", "Name", 0);
  cased.CreateTable();
  cased.SetIndexName("BY_NAME");
  cased.Open();
  for (const char* name : {"Smythe", "Adams", "Smithers", "smith"}) {
    cased.Append();
    cased.FieldByName("Name").SetAsString(name);
    cased.Post();
  }
  tabula::TDataSource cased_source;
  cased_source.SetDataSet(&cased);
  search->SetDataSource(&cased_source);
  const struct {
    const char* typed;
    const char* name;
    bool no_match;
  } rows[] = {
      {"smi", "smith", false},
      {"Smi", "Smithers", false},
      {"SMI", "Smithers", true},  // where "S" went; "SM" begins no record exactly
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    cased.First();
    Type(row.typed);
    EXPECT_EQ(cased.FieldByName("Name").AsString(), row.name);
    EXPECT_EQ(search->NoMatch(), row.no_match);
  }
  // Detaches from cased_source before it and cased go out of scope at the end of the test.
  search->SetDataSource(nullptr);
}

TEST_F(TIncrementalSearchTest, WarningEndsWhenTheTextMatchesAgain) {
  Type("smx");
  EXPECT_TRUE(search->NoMatch());
  // Backspace turns "smx" into "sm", which begins smith again. Two more backspaces empty the box,
  // and an empty text does not move the record.
  QTest::keyClick(search, Qt::Key_Backspace);
  EXPECT_FALSE(search->NoMatch());
  EXPECT_NE(search->palette().color(QPalette::Base), TIncrementalSearch::kNoMatchColor);
  EXPECT_EQ(Name(), "smith");
  QTest::keyClick(search, Qt::Key_Backspace);
  QTest::keyClick(search, Qt::Key_Backspace);  // empty: nothing moves
  EXPECT_EQ(search->text(), "");
  EXPECT_EQ(Name(), "smith");
}

TEST_F(TIncrementalSearchTest, PostsAPendingEditFirst) {
  // The fixture left the table on Adams. Typing must first post this rename to Aaron, so the state
  // is browse again and the stored rows keep the new name.
  table.Edit();
  table.FieldByName("Name").SetAsString("Aaron");
  Type("smy");
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  EXPECT_EQ(Name(), "Smythe");
  EXPECT_EQ(Stored("Name"), (std::vector<std::string>{"Smythe", "Aaron", "Smithers", "smith"}));
}

TEST_F(TIncrementalSearchTest, AKeyThatIsNoTextMatchesNothing) {
  // With no index name the table is in Id order, an integer key that typed text never matches, so
  // the record stays where it was.
  table.SetIndexName("");  // ById: a number
  table.First();
  const std::string first = Name();
  Type("1");
  EXPECT_TRUE(search->NoMatch());
  EXPECT_EQ(Name(), first);
}

TEST_F(TIncrementalSearchTest, DisabledWithoutAnOpenTable) {
  // Enabled follows whether the source's dataset is an open table. The open query at the end still
  // leaves the box disabled.
  EXPECT_TRUE(search->isEnabled());
  table.Close();
  EXPECT_FALSE(search->isEnabled());
  table.Open();
  EXPECT_TRUE(search->isEnabled());
  tabula::TTabulaQuery query;  // another dataset, open
  query.SetDatabaseName(directory_);
  query.SetSQL({"SELECT * FROM People"});
  query.Open();
  tabula::TDataSource query_source;
  query_source.SetDataSet(&query);
  search->SetDataSource(&query_source);
  EXPECT_FALSE(search->isEnabled());
  search->SetDataSource(nullptr);
}

}  // namespace
}  // namespace corvantis
