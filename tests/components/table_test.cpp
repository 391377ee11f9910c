/*
 * Tests the table component over a fresh temporary directory: creating tables, editing and
 * navigating records in index order, windows of records held by a data link, and posted records
 * staying current. It also covers field types, transactions, filters, master-detail links,
 * verification and repair, index changes and restructuring. TableTest gives each test its own
 * directory and closes the default session at the end; DefinePeople sets up the People definitions
 * most tests create, AddPerson appends one record, and Column walks First to Eof to collect one
 * field. Several tests repeat the same steps in variants, with or without a grid-like link, events
 * or a given index order, and require the variants to see identical results. TableMaintenanceTest
 * adds helpers for a populated table, for reading back its current definitions and for checking
 * progress reports, used by the AddIndex, RestructureTable and OnDataLost tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "components/tabula.h"
#include "engine/base/coding.h"
#include "engine/base/platform_test_util.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_session.h"
#include "tests/storage/storage_test_util.h"

namespace tabula {
namespace {

// Returns the what() text of a std::exception the action throws, or "(no error)" if it returns
// normally.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// Each test gets a fresh directory and closes every session at its end.
class TableTest : public ::testing::Test {
 protected:
  // The directory name holds the process id and the test name so tests and parallel runs do not
  // share files; rm -rf first empties a leftover directory.
  void SetUp() override {
    directory_ = ::testing::TempDir() + "tabula_table_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    std::system(("rm -rf '" + directory_ + "' && mkdir -p '" + directory_ + "'").c_str());
  }
  // The default session is closed before the files are deleted.
  void TearDown() override {
    Sessions().DefaultSession().Close();
    std::system(("rm -rf '" + directory_ + "'").c_str());
  }

  // A table of people: "People" with an auto-increment identifier, a name, a number, a flag,
  // and indexes by identifier (primary), name (case-insensitive) and number (unique).
  void DefinePeople(TTabulaTable& table, const std::string& name = "People") {
    // Both definition lists are cleared first so the helper can be applied to a component that
    // already carries definitions.
    table.SetDatabaseName(directory_);
    table.SetTableName(name);
    table.FieldDefs().Clear();
    table.FieldDefs().Add("Id", ftAutoInc);
    table.FieldDefs().Add("Name", ftString, 20);
    table.FieldDefs().Add("Number", ftInteger);
    table.FieldDefs().Add("Active", ftBoolean);
    table.FieldDefs().Add("Born", ftDate);
    table.IndexDefs().Clear();
    // BY_NUMBER is unique, so AddPerson with a number already present fails on Post; tests that
    // need repeated numbers build their own index list.
    table.IndexDefs().Add("ById", "Id", ixPrimary | ixUnique);
    table.IndexDefs().Add("BY_NAME", "Name", ixCaseInsensitive);
    table.IndexDefs().Add("BY_NUMBER", "Number", ixUnique);
  }

  void AddPerson(TTabulaTable& table, const std::string& name, int number) {
    table.Append();
    // Field names are matched without regard to case; Post writes the record and leaves it
    // current.
    table.FieldByName("name").SetAsString(name);
    table.FieldByName("NUMBER").SetAsInteger(number);
    table.Post();
  }

  // The walk ends at Eof, so afterwards the table stands on its last record, or shows no record
  // when it is empty.
  static std::vector<std::string> Column(TTabulaTable& table, const std::string& field) {
    std::vector<std::string> values;
    for (table.First(); !table.Eof(); table.Next()) {
      values.push_back(table.FieldByName(field).AsString());
    }
    return values;
  }

  std::string directory_;
};

TEST_F(TableTest, CreatesATableAndEditsItsRecordsInIndexOrder) {
  TTabulaTable table;
  DefinePeople(table);
  // Exists is false until CreateTable has written the table.
  EXPECT_FALSE(table.Exists());
  table.CreateTable();
  EXPECT_TRUE(table.Exists());
  table.SetIndexName("BY_NAME");
  table.Open();
  EXPECT_TRUE(table.IsEmpty());
  // Ids come from the auto-increment in posting order: Maria 1, carl 2, Bea 3; the
  // case-insensitive BY_NAME order Bea, carl, Maria therefore reads Id 3, 2, 1.
  AddPerson(table, "Maria", 3);
  AddPerson(table, "carl", 1);
  AddPerson(table, "Bea", 2);
  EXPECT_EQ(table.RecordCount(), 3);
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"Bea", "carl", "Maria"}));
  EXPECT_EQ(Column(table, "Id"), (std::vector<std::string>{"3", "2", "1"}));

  // Edit the current record: it moves to its new place in the index and stays current.
  ASSERT_TRUE(table.Locate("Name", {"carl"}, 0));
  table.Edit();
  table.FieldByName("Name").SetAsString("Zoe");
  // "Zoe" sorts last after the post, and the record stays current at its new place.
  table.Post();
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Zoe");
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"Bea", "Maria", "Zoe"}));

  // Delete the first record, while editing it; the next one becomes current.
  table.First();
  table.Edit();
  // Delete from edit state leaves the table browsing, with the next record, Maria, current.
  table.Delete();
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Maria");
  EXPECT_EQ(table.RecordCount(), 2);

  // Another index order, then the records as stored after closing and opening again.
  table.SetIndexName("BY_NUMBER");
  // Under BY_NUMBER, Zoe (1) comes before Maria (3).
  EXPECT_EQ(Column(table, "Number"), (std::vector<std::string>{"1", "3"}));
  table.Close();
  // An empty index name gives stored record order after the reopen: Maria (id 1), then Zoe (id 2).
  table.SetIndexName("");
  table.Open();
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"Maria", "Zoe"}));
  table.Last();
  // Next on the last record sets Eof and leaves Zoe as the current record.
  table.Next();
  EXPECT_TRUE(table.Eof());
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Zoe");
  table.Close();
}

// A grid-like link: the rows of its window.
class TRowsLink : public TDataLink {
 public:
  // Walks the link's buffered records by setting its active record to each index in turn and
  // reading Name through the dataset, then restores the previous active record so the dataset's
  // current record is unchanged.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    const int active = ActiveRecord();
    for (int i = 0; i < RecordCount(); ++i) {
      SetActiveRecord(i);
      rows.push_back(DataSet()->FieldByName("Name").AsString());
    }
    SetActiveRecord(active);
    return rows;
  }
};

TEST_F(TableTest, AWindowOfRecordsMovesThroughTheIndex) {
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  table.SetIndexName("BY_NAME");
  table.Open();
  // Numbers come from the character codes of the names, so the unique BY_NUMBER index accepts all
  // six.
  for (const char* name : {"f", "b", "d", "a", "e", "c"}) AddPerson(table, name, name[0]);
  TDataSource source;
  source.SetDataSet(&table);
  TRowsLink grid;
  // The link buffers three records, so Rows shows the window of three around the current record.
  grid.SetBufferCount(3);
  grid.SetDataSource(&source);
  table.First();
  EXPECT_EQ(grid.Rows(), (std::vector<std::string>{"a", "b", "c"}));
  // Moving 3 from "a" lands on "d"; the window scrolls only as far as it must to include it,
  // giving b, c, d.
  table.MoveBy(3);
  EXPECT_EQ(grid.Rows(), (std::vector<std::string>{"b", "c", "d"}));
  table.MoveBy(-2);
  // -2 from "d" lands on "b" inside the window; +4 then lands on "f", and the window scrolls to d,
  // e, f.
  table.MoveBy(4);
  EXPECT_EQ(grid.Rows(), (std::vector<std::string>{"d", "e", "f"}));
  EXPECT_EQ(table.FieldByName("Name").AsString(), "f");
  // Posting a record from the middle of the window keeps the window around it.
  table.Prior();
  table.Edit();
  table.FieldByName("Name").SetAsString("bb");
  table.Post();
  EXPECT_EQ(table.FieldByName("Name").AsString(), "bb");
  table.First();
  // The order is now a, b, bb, c, d, f, so after First the window holds a, b, bb.
  EXPECT_EQ(grid.Rows(), (std::vector<std::string>{"a", "b", "bb"}));
  EXPECT_EQ(table.RecNo(), 1);
  // Position 5 in that order is "d".
  table.SetRecNo(5);
  EXPECT_EQ(table.FieldByName("Name").AsString(), "d");
  const TBookmark mark = table.GetBookmark();
  table.First();
  // The bookmark taken at "d" leads back to it from the first record.
  table.GotoBookmark(mark);
  EXPECT_EQ(table.FieldByName("Name").AsString(), "d");
  table.AssertInvariants();
}

// What an application sees of a table while it posts records and goes on from them: the
// active record (with a calculated field), its place and its bookmark after each step.
std::vector<std::string> PostAndGoOn(TTabulaTable& table) {
  // One line per step with Id, Name, Number, the calculated Shout, RecNo and the Bof/Eof flags, so
  // two tables driven alike can be compared line by line.
  std::vector<std::string> seen;
  auto see = [&](const std::string& step) {
    std::string line = step + ": ";
    for (const char* name : {"Id", "Name", "Number", "Shout"}) {
      line += table.FieldByName(name).AsString() + " ";
    }
    line += "recno " + std::to_string(table.RecNo());
    if (table.Bof()) line += " bof";
    if (table.Eof()) line += " eof";
    seen.push_back(line);
  };
  auto add = [&](bool append, const std::string& name, int number) {
    append ? table.Append() : table.Insert();
    table.FieldByName("Name").SetAsString(name);
    table.FieldByName("Number").SetAsInteger(number);
    table.Post();
    see("posted " + name);
  };
  // Numbers are the character codes of the first letters: Kim 75, Dee 68, Tom 84, Bob 66, which
  // the spelled-out "posted Kim: 1 Kim 75 Kim! recno 1" shows.
  for (const char* name : {"Kim", "Dee", "Tom", "Bob"}) add(true, name, name[0]);
  // In stored order Bob is last, so Next sets Eof on it: "next: 4 Bob 66 Bob! recno 4 eof".
  table.Next();
  see("next");
  // Ann, and later Cal, Eve and Gus, get numbers below 66, so under BY_NUMBER they sort before the
  // first four.
  add(false, "Ann", 1);
  table.Prior();
  see("prior");
  // An edit and a delete of a record just posted.
  add(true, "Cal", 3);
  // Cal has id 6, so the renamed record reads "edited: 6 Zed 3 Zed! recno 6" in stored order.
  table.Edit();
  table.FieldByName("Name").SetAsString("Zed");
  table.Post();
  see("edited");
  table.Prior();
  see("prior");
  add(false, "Eve", 5);
  // Eve is deleted right after its post; the "deleted" line shows the record that becomes current
  // instead.
  table.Delete();
  see("deleted");
  // A bookmark taken on a record just posted leads back to it.
  add(true, "Gus", 7);
  // The bookmark is taken on Gus while it is still the record just posted.
  const TBookmark mark = table.GetBookmark();
  table.First();
  table.GotoBookmark(mark);
  see("bookmark");
  EXPECT_TRUE(table.Locate("Name", {"Dee"}, 0));
  // Under BY_NUMBER, Dee's new 99 sorts after its old 68 and the comparison must equal 1; under
  // the other orders the record keeps its place and it must equal 0.
  const TBookmark dee = table.GetBookmark();
  table.Edit();
  table.FieldByName("Number").SetAsInteger(99);
  table.Post();
  // The bookmark follows the record's key: it moved up in the order of numbers only.
  EXPECT_EQ(table.CompareBookmarks(table.GetBookmark(), dee), table.IndexName() == "BY_NUMBER");
  table.Next();
  see("next");
  table.Last();
  see("last");
  return seen;
}

TEST_F(TableTest, APostedRecordStaysCurrentWhetherTheWindowIsReadAgainOrNot) {
  // A table whose window is one record keeps the record it posted without reading it again; a
  // table under a grid reads its window again around the record. Both must show the same
  // thing, in every index order.
  for (const char* index : {"", "BY_NAME", "BY_NUMBER"}) {
    SCOPED_TRACE(std::string("index '") + index + "'");
    // seen[0] comes from the table without a link and seen[1] from the table under a three-record
    // link.
    std::vector<std::string> seen[2];
    for (int grid = 0; grid < 2; ++grid) {
      TTabulaTable table;
      // The table name joins the variant and the index, e.g. "Posted1BY_NAME", so the six tables
      // in the directory stay apart.
      DefinePeople(table, std::string("Posted") + std::to_string(grid) + index);
      table.CreateTable();
      table.SetIndexName(index);
      // The calculated field is added before Open; OnCalcFields holds it by reference and writes
      // Name plus "!".
      TField& shout = table.AddCalcField("Shout", ftString, 20);
      table.OnCalcFields = [&shout](TDataSet& d) {
        shout.SetAsString(d.FieldByName("Name").AsString() + "!");
      };
      TDataSource source;
      TRowsLink rows;
      if (grid == 1) {
        source.SetDataSet(&table);
        rows.SetBufferCount(3);
        rows.SetDataSource(&source);
      }
      table.Open();
      seen[grid] = PostAndGoOn(table);
      table.AssertInvariants();
      table.Close();
    }
    EXPECT_EQ(seen[0], seen[1]);
    // A few of the answers spelled out, in the order of the primary index.
    if (std::string(index).empty()) {
      EXPECT_EQ(seen[0][0], "posted Kim: 1 Kim 75 Kim! recno 1");
      EXPECT_EQ(seen[0][4], "next: 4 Bob 66 Bob! recno 4 eof");
      EXPECT_EQ(seen[0][8], "edited: 6 Zed 3 Zed! recno 6");
    }
  }
}

TEST_F(TableTest, ARecordJustPostedIsFoundAgainAfterAnotherProcessChangedTheTable) {
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  table.SetIndexName("BY_NAME");
  table.Open();
  AddPerson(table, "Bob", 2);
  AddPerson(table, "Cy", 3);
  // Ids are Bob 1, Cy 2, Ann 3, and Ann stays current after its post.
  AddPerson(table, "Ann", 1);
  // Another process adds "Ben" after "Ann" and deletes "Cy" (fields 2 and 3 are the name and
  // the number).
  ASSERT_EQ(RunInChild([&] {
              TDataSession session;
              TDataCursor other(*session.OpenDatabase("", directory_));
              other.SetTableName("People");
              other.Open();
              other.SetIndexName("BY_NAME");
              // A raw record image of the engine's record size, initialised and then filled by
              // field number.
              std::vector<std::uint8_t> image(static_cast<std::size_t>(other.RecordSize()));
              other.InitRecord(image.data());
              std::uint8_t number[4];
              EncodeFixed32(number, 4);
              // The lengths 4 for "Ben" and 3 for "Cy" include the terminating zero of each
              // literal.
              other.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>("Ben"), 4);
              other.SetField(3, image.data(), number, 4);
              other.PostInsert(image.data(), false);
              other.InitRecord(image.data());
              other.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>("Cy"), 3);
              // Find over BY_NAME makes Cy current so that DeleteCurrent removes it.
              if (!other.Find(false, image.data(), false, 0, 0, nullptr)) return std::int64_t{1};
              other.DeleteCurrent(nullptr, false);
              return std::int64_t{0};
            }),
            0);
  // The table still stands on "Ann": an edit of it goes through and the table goes on from it
  // in the order the other process left.
  table.Edit();
  // The edit of Ann goes through although the other process changed the table.
  table.FieldByName("Number").SetAsInteger(11);
  table.Post();
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Ann");
  table.Next();
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Ben");
  // Ben now follows Ann in name order, so its RecNo is 2.
  EXPECT_EQ(table.RecNo(), 2);
  // In name order Ann (11), Ben (4), Bob (2); Cy is gone.
  EXPECT_EQ(Column(table, "Number"), (std::vector<std::string>{"11", "4", "2"}));
}

TEST_F(TableTest, FieldValuesReadBackFromTheRecordOfEveryType) {
  // Each row: a field, the text written, the text read back after the post.
  struct Row {
    const char* name;
    TFieldType type;
    int size;
    const char* written;
    const char* read;
  };
  // Id has no written text because the auto-increment fills it with 1; "abcdef" in a
  // three-character field reads back "abc", and "yes" reads back "True".
  const std::vector<Row> rows = {
      {"Id", ftAutoInc, 0, nullptr, "1"},
      {"Text", ftString, 12, "twelve chars", "twelve chars"},
      {"Cut", ftString, 3, "abcdef", "abc"},
      {"Small", ftSmallint, 0, "-32768", "-32768"},
      {"Whole", ftInteger, 0, "2147483647", "2147483647"},
      {"Unsigned", ftWord, 0, "65535", "65535"},
      {"Flag", ftBoolean, 0, "yes", "True"},
      {"Real", ftFloat, 0, "-2.5", "-2.5"},
      {"Money", ftCurrency, 0, "12.25", "12.25"},
      {"Amount", ftBCD, 2, "123.45", "123.45"},
      {"Day", ftDate, 0, "2026-12-11", "2026-12-11"},
      {"Clock", ftTime, 0, "13:14:15", "13:14:15"},
      {"Moment", ftDateTime, 0, "2026-12-11 13:14:15", "2026-12-11 13:14:15"},
      {"Big", ftLargeint, 0, "-9000000000", "-9000000000"},
      {"Raw", ftBytes, 4, "wxyz", "wxyz"},
      {"Notes", ftMemo, 0, "a memo", "a memo"},
  };
  TTabulaTable table;
  table.SetDatabaseName(directory_);
  table.SetTableName("Types");
  for (const Row& row : rows) table.FieldDefs().Add(row.name, row.type, row.size);
  // An index with an empty name on Id serves as the primary one; BY_WHOLE gives the key state
  // below an index to work on.
  table.IndexDefs().Add("", "Id", ixPrimary);
  table.IndexDefs().Add("BY_WHOLE", "Whole", 0);
  table.CreateTable();
  table.Open();
  // Pass 0 writes every value; pass 1 posts an empty record, so all its fields but the
  // auto-increment Id are NULL.
  for (int pass = 0; pass < 2; ++pass) {
    table.Append();
    if (pass == 0) {
      for (const Row& row : rows) {
        if (row.written != nullptr) table.FieldByName(row.name).SetAsString(row.written);
      }
    }
    table.Post();
  }
  table.First();
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& row : rows) {
      const TField& field = table.FieldByName(row.name);
      // NULL is expected only on pass 1 and not for Id; NULL reads as "", and the second record's
      // Id reads "2".
      const bool null = pass == 1 && row.type != ftAutoInc;
      EXPECT_EQ(field.IsNull(), null) << row.name << " pass " << pass;
      EXPECT_EQ(field.AsString(), null ? "" : (pass == 0 ? row.read : "2")) << row.name;
      // String, bytes and memo fields have no numeric reading to compare.
      if (IsStringType(row.type) || row.type == ftBytes || row.type == ftMemo) continue;
      // The numbers behind the text, from the same bytes.
      if (row.type == ftFloat || row.type == ftCurrency || row.type == ftBCD) {
        EXPECT_EQ(field.AsFloat(), null ? 0.0 : std::stod(row.read)) << row.name;
      } else if (row.type != ftDate && row.type != ftTime && row.type != ftDateTime) {
        // The boolean reads 1 as a large integer, the others parse their read text, e.g.
        // -9000000000; on pass 1 only Id gives 2 and the NULL fields give 0.
        std::int64_t number = row.type == ftBoolean ? 1 : std::stoll(row.read);
        if (pass == 1) number = null ? 0 : 2;
        EXPECT_EQ(field.AsLargeInt(), number) << row.name;
      }
    }
    table.Next();
  }
  // The key-setting state reads its key buffer, not the record.
  table.SetIndexName("BY_WHOLE");
  // The key buffer starts empty, and the 7 written in the key state lives only in that buffer.
  table.SetKey();
  EXPECT_TRUE(table.FieldByName("Whole").IsNull());
  table.FieldByName("Whole").SetAsInteger(7);
  EXPECT_EQ(table.FieldByName("Whole").AsInteger(), 7);
  // Cancel leaves the key state; the field reads the current record again, and that record's Whole
  // is empty.
  table.Cancel();
  EXPECT_EQ(table.FieldByName("Whole").AsString(), "");
  table.Close();
}

TEST_F(TableTest, ARecordJustPostedThatARollbackTookBackIsNotEdited) {
  // A named database component over the directory; the table refers to it by the name
  // "RollbackDb", so the transaction covers the table's writes.
  TTabulaDatabase database;
  database.SetDatabaseName("RollbackDb");
  database.SetDirectory(directory_);
  database.Open();
  TTabulaTable table;
  DefinePeople(table);
  table.SetDatabaseName("RollbackDb");
  table.CreateTable();
  table.SetIndexName("BY_NAME");
  table.Open();
  for (const char* name : {"Ann", "Bob", "Cy"}) AddPerson(table, name, name[0]);
  database.StartTransaction();
  // Bea is posted inside the transaction, and the Rollback takes it back.
  AddPerson(table, "Bea", 9);
  const TBookmark bea = table.GetBookmark();
  database.Rollback();
  // The table still shows what it posted; the record itself is gone.
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Bea");
  // The record's bookmark is no longer valid, although the table still shows Bea.
  EXPECT_FALSE(table.BookmarkValid(bea));
  try {
    // Editing the taken-back record raises TABULA_KEYORRECDELETED and leaves the table browsing.
    table.Edit();
    ADD_FAILURE() << "edit of a record taken back accepted";
  } catch (const ETabulaEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), TABULA_KEYORRECDELETED);
  }
  EXPECT_EQ(table.State(), dsBrowse);
  // Only the three records posted before the transaction remain.
  EXPECT_EQ(table.RecordCount(), 3);
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  // After a range the table goes on from the range's first record.
  AddPerson(table, "Dan", 4);
  // In ASCII '~' sorts after every letter, so the upper bound "C~" takes in Cy while Ann and Dan
  // fall outside; the table moves to Bob, the range's first record.
  table.SetRange({"B"}, {"C~"});
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Bob");
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"Bob", "Cy"}));
  table.Close();
}

TEST_F(TableTest, FieldAndIndexDefinitionsComeFromTheTable) {
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  TTabulaTable reader;
  reader.SetDatabaseName(directory_);
  // The reader names the table with its ".dat" extension and sets no definitions, so Open takes
  // the fields from the table.
  reader.SetTableName("People.dat");
  reader.Open();
  ASSERT_EQ(reader.FieldDefs().Count(), 5);
  EXPECT_EQ(reader.FieldDefs().Items(0).DataType(), ftAutoInc);
  EXPECT_EQ(reader.FieldDefs().Items(1).Size(), 20);
  EXPECT_EQ(reader.FieldDefs().Items(4).DataType(), ftDate);
  // UpdateIndexDefs loads the index definitions; the primary index comes back with an empty name
  // although it was defined as "ById".
  reader.UpdateIndexDefs();
  ASSERT_EQ(reader.IndexDefs().Count(), 3);
  EXPECT_EQ(reader.IndexDefs().Items(0).Name(), "");
  EXPECT_EQ(reader.IndexDefs().Items(0).Options(), ixPrimary | ixUnique);
  EXPECT_EQ(reader.IndexDefs().Items(1).Name(), "BY_NAME");
  EXPECT_EQ(reader.IndexDefs().Items(1).Fields(), "Name");
  EXPECT_EQ(reader.IndexDefs().Items(1).Options(), ixCaseInsensitive);
  EXPECT_EQ(reader.IndexDefs().Items(2).Options(), ixUnique);
  // The index is chosen by its field, matched without regard to case, and IndexName then reads
  // empty.
  reader.SetIndexFieldNames("number");
  EXPECT_EQ(reader.IndexName(), "");
  EXPECT_EQ(reader.IndexFieldCount(), 1);
  EXPECT_EQ(reader.IndexFields(0).FieldName(), "Number");
  // No index is on Active, so the lookup fails with the field name in the message.
  EXPECT_EQ(MessageOf([&] { reader.SetIndexFieldNames("Active"); }), "Index 'Active' not found");
}

TEST_F(TableTest, FieldWritesAreRefusedOutsideTheirStates) {
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  table.SetIndexName("BY_NUMBER");
  table.Open();
  AddPerson(table, "Ann", 1);
  // The rows run in order and share state: the second leaves the table in edit state, and the
  // third cancels it before SetKey.
  const std::vector<std::pair<std::function<void()>, std::string>> rows = {
      {[&] { table.FieldByName("Name").SetAsString("x"); }, "Table is not in edit or insert mode."},
      {[&] {
         // The auto-increment Id is refused even in edit state.
         table.Edit();
         table.FieldByName("Id").SetAsInteger(9);
       },
       "Field Id cannot be modified."},
      {[&] {
         table.Cancel();
         // In the key state over BY_NUMBER only Number can be written, so Name is refused.
         table.SetKey();
         table.FieldByName("Name").SetAsString("Ann");
       },
       "Field Name is not in the current index."},
  };
  for (const auto& [action, message] : rows) EXPECT_EQ(MessageOf(action), message);
  // In the key state the index field may be written, also a read-only one in a range.
  table.FieldByName("Number").SetAsInteger(1);
  // The key Number 1 finds Ann.
  EXPECT_TRUE(table.GotoKey());
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Ann");
  // No record has the number 7, so FindKey returns false.
  EXPECT_FALSE(table.FindKey({"7"}));
  EXPECT_EQ(MessageOf([&] { table.FieldByName("Missing"); }), "Field 'Missing' not found");
}

TEST_F(TableTest, KeySearchesShowTheRecordFoundWhateverTheEventsAndWindow) {
  // The record a search finds is shown straight from the search when nothing can come between;
  // a BeforeScroll event or a grid's window makes the table read it again. All must agree.
  std::vector<std::string> seen[4];
  // Bit 0 of the variant installs BeforeScroll and bit 1 attaches a three-record link, giving four
  // combinations.
  for (int variant = 0; variant < 4; ++variant) {
    const bool events = variant & 1;
    const bool grid = variant & 2;
    TTabulaTable table;
    DefinePeople(table, "Keys" + std::to_string(variant));
    table.CreateTable();
    table.SetIndexName("BY_NUMBER");
    TField& shout = table.AddCalcField("Shout", ftString, 20);
    table.OnCalcFields = [&shout](TDataSet& d) {
      shout.SetAsString(d.FieldByName("Name").AsString() + "!");
    };
    TDataSource source;
    TRowsLink rows;
    if (grid) {
      source.SetDataSet(&table);
      rows.SetBufferCount(3);
      rows.SetDataSource(&source);
    }
    table.Open();
    // Numbers are a=1 to e=5, added out of order.
    for (const char* name : {"e", "b", "d", "a", "c"}) AddPerson(table, name, name[0] - 'a' + 1);
    int scrolls = 0;
    // AfterScroll counts in every variant and BeforeScroll only where events are on, so a found
    // search counts one extra there; the line subtracts it so all variants report the same count.
    if (events) table.BeforeScroll = [&](TDataSet&) { ++scrolls; };
    table.AfterScroll = [&](TDataSet&) { ++scrolls; };
    // 9 is missing: after "5 found e" and Next from the last record, the table stays on e with
    // RecNo 5 and no scroll.
    for (int number : {3, 1, 5, 9, 2}) {
      scrolls = 0;
      const bool found = table.FindKey({std::to_string(number)});
      std::string line = std::to_string(number) + (found ? " found " : " missing ") +
                         table.FieldByName("Name").AsString() + " " +
                         table.FieldByName("Shout").AsString() + " recno " +
                         std::to_string(table.RecNo()) + " scrolls " +
                         std::to_string(scrolls - (events && found ? 1 : 0));
      table.Next();
      line += " then " + table.FieldByName("Name").AsString();
      seen[variant].push_back(line);
    }
    if (grid) {
      // The last search finds b and Next moves to c, so the window holds a, b, c.
      EXPECT_EQ(rows.Rows(), (std::vector<std::string>{"a", "b", "c"}));
    }
    // A record the filter refuses is not found by a search either.
    table.OnFilterRecord = [](TDataSet& d, bool& accept) {
      accept = d.FieldByName("Name").AsString() != "c";
    };
    table.SetFiltered(true);
    EXPECT_EQ(table.RecordCount(), 4);
    EXPECT_FALSE(table.FindKey({"3"}));
    EXPECT_TRUE(table.FindKey({"4"}));
    EXPECT_EQ(table.FieldByName("Name").AsString(), "d");
    table.AssertInvariants();
  }
  // "then e" appears twice because Next on the last record leaves e current.
  EXPECT_EQ(seen[0],
            (std::vector<std::string>{
                "3 found c c! recno 3 scrolls 1 then d", "1 found a a! recno 1 scrolls 1 then b",
                "5 found e e! recno 5 scrolls 1 then e", "9 missing e e! recno 5 scrolls 0 then e",
                "2 found b b! recno 2 scrolls 1 then c"}));
  for (int variant = 1; variant < 4; ++variant) EXPECT_EQ(seen[variant], seen[0]) << variant;
}

TEST_F(TableTest, SwitchingTheIndexPostsAPendingEditAndKeepsTheRecord) {
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  table.Open();
  AddPerson(table, "Cy", 3);
  AddPerson(table, "Al", 1);
  AddPerson(table, "Bo", 2);
  // Bo is current in stored order before the edit.
  ASSERT_TRUE(table.Locate("Name", {"Bo"}, 0));
  std::vector<std::string> log;
  table.BeforePost = [&](TDataSet&) { log.push_back("BeforePost"); };
  table.AfterScroll = [&](TDataSet&) { log.push_back("AfterScroll"); };
  table.Edit();
  table.FieldByName("Number").SetAsInteger(7);
  // Switching the index posts the pending edit first: BeforePost fires, AfterScroll does not, and
  // the table stays on Bo in browse state.
  table.SetIndexName("BY_NAME");
  EXPECT_EQ(log, std::vector<std::string>{"BeforePost"});
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Bo");
  table.Next();
  // In BY_NAME the order is Al, Bo, Cy, so Next from Bo gives Cy.
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Cy");
  // The same index again does nothing.
  log.clear();
  table.SetIndexName("BY_NAME");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Cy");
  try {
    // An unknown index raises TABULA_INVALIDINDEXNAME and leaves the index and the current record
    // as they were.
    table.SetIndexName("NOPE");
    FAIL();
  } catch (const ETabulaEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), TABULA_INVALIDINDEXNAME);
  }
  EXPECT_EQ(table.IndexName(), "BY_NAME");
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Cy");
}

TEST_F(TableTest, NewRecordRulesAndSilentAbortOfAPost) {
  // The staff table's way of using the events: defaults after insert, a stamp and a refusal
  // before post.
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  table.Open();
  AddPerson(table, "Ann", 1);
  // AfterInsert gives each new record its defaults before the application fills it.
  table.AfterInsert = [](TDataSet& d) {
    d.FieldByName("Active").SetAsBoolean(true);
    d.FieldByName("Born").SetAsDateTime(Date());
  };
  // A post of number 1 is refused without a message: the handler clears the field and throws
  // EAbort.
  table.BeforePost = [](TDataSet& d) {
    if (d.FieldByName("Number").AsInteger() == 1) {
      d.FieldByName("Number").Clear();
      throw EAbort();
    }
  };
  table.Insert();
  EXPECT_TRUE(table.FieldByName("Active").AsBoolean());
  EXPECT_EQ(table.FieldByName("Born").AsDateTime(), Date());
  table.FieldByName("Number").SetAsInteger(1);
  // The aborted post leaves insert state with Number already NULL, so a new value can be set and
  // posted.
  EXPECT_THROW(table.Post(), EAbort);
  EXPECT_EQ(table.State(), dsInsert);
  EXPECT_TRUE(table.FieldByName("Number").IsNull());
  table.FieldByName("Number").SetAsInteger(2);
  table.Post();
  EXPECT_EQ(table.RecordCount(), 2);
  // A duplicate in a unique index leaves the record in insert mode with the engine's error.
  table.BeforePost = nullptr;
  // Without the handler, a second 2 breaks the unique BY_NUMBER index: the post fails with
  // TABULA_KEYVIOL and leaves insert state until Cancel.
  table.Insert();
  table.FieldByName("Number").SetAsInteger(2);
  try {
    table.Post();
    FAIL();
  } catch (const ETabulaEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), TABULA_KEYVIOL);
  }
  EXPECT_EQ(table.State(), dsInsert);
  table.Cancel();
  EXPECT_EQ(table.RecordCount(), 2);
}

TEST_F(TableTest, RefreshBeforeEditShowsWhatAnotherTableSaved) {
  TTabulaTable first;
  DefinePeople(first);
  first.CreateTable();
  first.Open();
  AddPerson(first, "Ann", 1);
  TTabulaTable second;
  second.SetDatabaseName(directory_);
  second.SetTableName("People");
  // The second component opens the same table with definitions read from it and renames Ann to
  // Anna.
  second.Open();
  second.Edit();
  second.FieldByName("Name").SetAsString("Anna");
  second.Post();
  // Without a refresh the edit starts from a stale image and is refused.
  try {
    // The first component still holds the old image, so Edit is refused with
    // TABULA_KEYORRECDELETED.
    first.Edit();
    ADD_FAILURE() << "edit of a stale record accepted";
  } catch (const ETabulaEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), TABULA_KEYORRECDELETED);
  }
  EXPECT_EQ(first.State(), dsBrowse);
  // A Refresh in BeforeEdit loads the saved record before the edit starts, so the edit is accepted
  // and shows "Anna".
  first.BeforeEdit = [](TDataSet& d) { d.Refresh(); };
  first.Edit();
  EXPECT_EQ(first.FieldByName("Name").AsString(), "Anna");
  first.FieldByName("Number").SetAsInteger(5);
  first.Post();
  // The second component sees the first's change after its own Refresh.
  second.Refresh();
  EXPECT_EQ(second.FieldByName("Number").AsInteger(), 5);
  EXPECT_EQ(second.FieldByName("Name").AsString(), "Anna");
}

TEST_F(TableTest, MemoValuesAreReadAgainAfterAnotherTableChangedThem) {
  TTabulaTable first;
  DefinePeople(first);
  // Notes is added after DefinePeople so the table gets a memo field.
  first.FieldDefs().Add("Notes", ftMemo);
  first.CreateTable();
  first.Open();
  first.Append();
  first.FieldByName("Notes").SetAsString(std::string(1000, 'a'));
  first.Post();
  EXPECT_EQ(first.FieldByName("Notes").AsString(), std::string(1000, 'a'));
  first.Edit();
  first.FieldByName("Notes").SetAsString("changed");
  EXPECT_EQ(first.FieldByName("Notes").AsString(), "changed");
  first.Cancel();
  // Cancel brings back the stored 1000 characters.
  EXPECT_EQ(first.FieldByName("Notes").AsString(), std::string(1000, 'a'));

  TTabulaTable second;
  second.SetDatabaseName(directory_);
  second.SetTableName("People");
  second.Open();
  second.Edit();
  second.FieldByName("Notes").SetAsString("rewritten by the second table");
  second.Post();
  // The first component shows the memo the second posted, without a refresh of its own.
  EXPECT_EQ(first.FieldByName("Notes").AsString(), "rewritten by the second table");
  second.Edit();
  // A cleared memo is stored as NULL and reads as an empty string.
  second.FieldByName("Notes").Clear();
  second.Post();
  EXPECT_TRUE(second.FieldByName("Notes").IsNull());
  EXPECT_EQ(second.FieldByName("Notes").AsString(), "");
}

TEST_F(TableTest, FilterTextAndFilterRecordHideRecords) {
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  table.Open();
  for (int i = 1; i <= 5; ++i) AddPerson(table, "P" + std::to_string(i), i);
  // The callback passes odd numbers only.
  table.OnFilterRecord = [](TDataSet& d, bool& accept) {
    accept = d.FieldByName("Number").AsInteger() % 2 == 1;
  };
  table.SetFiltered(true);
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"P1", "P3", "P5"}));
  EXPECT_EQ(table.RecordCount(), 3);
  // A condition joins the record callback; both must pass.
  table.SetFilter("Number > 2");
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"P3", "P5"}));
  // A condition that does not build changes nothing.
  try {
    table.SetFilter("Number >");
    ADD_FAILURE() << "bad filter text accepted";
  } catch (const ETabulaEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), TABULA_INVALIDFILTER);
  }
  // A filter text that fails to build keeps the previous text and the previous two records.
  EXPECT_EQ(table.Filter(), "Number > 2");
  EXPECT_EQ(table.RecordCount(), 2);
  // The current record stays when it still passes a new condition.
  table.OnFilterRecord = nullptr;
  table.SetFiltered(false);
  EXPECT_EQ(table.RecordCount(), 5);
  table.First();
  // P3 is the third record in stored order.
  table.Next();
  table.Next();
  ASSERT_EQ(table.FieldByName("Name").AsString(), "P3");
  table.SetFiltered(true);
  // P3 passes Number > 2, so it stays current when the filter comes on.
  EXPECT_EQ(table.FieldByName("Name").AsString(), "P3");
  table.SetFilter("Number >= 3");
  EXPECT_EQ(table.FieldByName("Name").AsString(), "P3");
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"P3", "P4", "P5"}));
  // Partial and case-insensitive compares follow FilterOptions.
  table.SetFilter("Name = 'p*'");
  // 'p*' matches none of the names, which begin with "P", while the options are 0.
  EXPECT_EQ(table.RecordCount(), 0);
  // Case-insensitive partial compare matches all five names.
  table.SetFilterOptions(foCaseInsensitive);
  EXPECT_EQ(table.RecordCount(), 5);
  // Turning partial compare off as well makes 'p*' match none again.
  table.SetFilterOptions(foCaseInsensitive | foNoPartialCompare);
  EXPECT_EQ(table.RecordCount(), 0);
  // The filter is built again when the table opens.
  table.SetFilterOptions(0);
  table.SetFilter("Number < 3");
  table.Close();
  table.Open();
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"P1", "P2"}));
  table.SetFiltered(false);
  EXPECT_EQ(Column(table, "Name").size(), 5u);
  table.AssertInvariants();
}

// VerifyTable and RepairTable run on the closed table through an exclusive temporary cursor
// and report to their own events.
TEST_F(TableTest, VerifyAndRepairReportToTheirEvents) {
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  table.Open();
  for (int i = 1; i <= 5; ++i) AddPerson(table, "P" + std::to_string(i), i);
  table.Close();
  std::vector<std::string> verify_log, repair_log, steps;
  // Lines are compared up to the first " at ", so whatever follows it takes no part in the
  // comparison.
  table.OnVerifyLog = [&](TTabulaTable&, const std::string& line) {
    verify_log.push_back(line.substr(0, line.find(" at ")));
  };
  // A step name is recorded only when it differs from the one before, so repeated reports of one
  // step count once.
  table.OnVerifyProgress = [&](TTabulaTable&, const std::string& step, int) {
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  };
  table.OnRepairLog = [&](TTabulaTable&, const std::string& line) {
    repair_log.push_back(line.substr(0, line.find(" at ")));
  };
  EXPECT_TRUE(table.VerifyTable());
  EXPECT_EQ(verify_log, (std::vector<std::string>{"Verification of table People started",
                                                  "Verification of table People completed"}));
  EXPECT_EQ(steps,
            (std::vector<std::string>{"Verifying headers", "Verifying record and BLOB data"}));
  {
    // The index header's record count one too high, as a crash between two writes leaves it.
    std::fstream file(directory_ + "People.IDX", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(3974);
    file.put(6);
  }
  verify_log.clear();
  // Verification now fails, with three log lines.
  EXPECT_FALSE(table.VerifyTable());
  EXPECT_EQ(verify_log.size(), 3u);
  // Repair reports false here, while its log ends with the indexes fixed.
  EXPECT_FALSE(table.RepairTable());
  EXPECT_EQ(repair_log, (std::vector<std::string>{
                            "Repair of table People started",
                            "Indexes do not match record data and are invalid, starting to fix "
                            "indexes",
                            "Invalid indexes fixed", "Repair of table People completed"}));
  // After the repair, verification passes and all five records are there.
  EXPECT_TRUE(table.VerifyTable());
  table.Open();
  EXPECT_EQ(table.RecordCount(), 5);
  // Repair refuses to run on an open table.
  EXPECT_EQ(MessageOf([&] { table.RepairTable(); }),
            "Cannot perform this operation on an open dataset");
}

TEST_F(TableTest, VersionTextsFollowTheStoredNumber) {
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  // A new table reads version "3.00".
  EXPECT_EQ(table.TableVersion(), "3.00");
  const std::string path = directory_ + "People.DAT";
  for (const auto& [stored, text] : std::vector<std::pair<char, std::string>>{
           {0, "1.00"}, {3, "1.08"}, {4, "2.00"}, {5, "3.00"}, {9, ""}}) {
    // The file is opened and closed for each case, so each byte is on disk before TableVersion
    // reads it.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open()) << path;
    file.seekp(8);
    file.put(stored);
    file.close();
    EXPECT_EQ(table.TableVersion(), text) << static_cast<int>(stored);
  }
}

TEST(FieldDefsTest, EngineFieldsBecomeDefinitionsWithUniqueNames) {
  // As a query result may describe them: two columns of one name, a type without a dataset
  // kind, a BCD and an unsigned integer.
  auto field = [](std::uint16_t no, const char* name, std::uint8_t type, std::uint8_t subtype,
                  std::uint8_t size, std::uint8_t scale, bool required) {
    TFieldDescriptor d;
    d.FieldNo = no;
    d.FieldName = name;
    d.FieldType = type;
    d.FieldSubType = subtype;
    d.FieldSize = size;
    d.FieldScale = scale;
    d.Required = required;
    return d;
  };
  // Two further columns are named "Name", and one has a type the dataset has no kind for.
  const std::vector<TFieldDescriptor> descriptors = {
      field(1, "Name", fldString, fldstFixed, 12, 0, true),
      field(2, "Name", fldString, 0, 5, 0, false),
      field(3, "Odd", fldExtendedFloat, 0, 0, 0, false),
      field(4, "Name", fldInteger, fldstAutoInc, 0, 0, false),
      field(5, "Amount", fldBCD, 0, 0, 2, false),
      field(6, "Count", fldUnsignedInteger, 0, 0, 0, false),
      field(7, "Notes", fldBlob, fldstMemo, 0, 0, false),
  };
  TFieldDefs defs;
  FieldDefsFromDescriptors(descriptors, defs);
  struct Row {
    std::string name;
    TFieldType type;
    int size;
    int precision;
    bool required;
    int field_no;
  };
  // Repeated names get "_1" and "_2" in order; the fldExtendedFloat column is dropped, so six
  // definitions come from seven descriptors, each keeping its engine field number (Name_2 has 4).
  const std::vector<Row> rows = {
      {"Name", ftFixedChar, 12, 0, true, 1}, {"Name_1", ftString, 5, 0, false, 2},
      {"Name_2", ftAutoInc, 0, 0, false, 4}, {"Amount", ftBCD, 2, 32, false, 5},
      {"Count", ftInteger, 0, 0, false, 6},  {"Notes", ftMemo, 0, 0, false, 7},
  };
  ASSERT_EQ(defs.Count(), static_cast<int>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TFieldDef& def = defs.Items(static_cast<int>(i));
    EXPECT_EQ(def.Name(), rows[i].name);
    EXPECT_EQ(def.DataType(), rows[i].type) << rows[i].name;
    EXPECT_EQ(def.Size(), rows[i].size) << rows[i].name;
    EXPECT_EQ(def.Precision(), rows[i].precision) << rows[i].name;
    EXPECT_EQ(def.Required(), rows[i].required) << rows[i].name;
    EXPECT_EQ(def.FieldNo(), rows[i].field_no) << rows[i].name;
  }
}

TEST_F(TableTest, MasterDetailFollowsTheMasterRecord) {
  TTabulaTable master;
  DefinePeople(master, "Teams");
  master.CreateTable();
  TTabulaTable detail;
  DefinePeople(detail, "Members");
  // Members gets only a primary index on Id and a non-unique BY_TEAM on Number, so several members
  // can share a team number.
  detail.IndexDefs().Clear();
  detail.IndexDefs().Add("", "Id", ixPrimary);
  detail.IndexDefs().Add("BY_TEAM", "Number", 0);
  detail.CreateTable();
  master.Open();
  AddPerson(master, "Red", 1);
  AddPerson(master, "Blue", 2);
  detail.Open();
  AddPerson(detail, "a", 1);
  AddPerson(detail, "b", 2);
  AddPerson(detail, "c", 1);
  // Closed so that the index and the master can be set before reopening.
  detail.Close();

  TDataSource source;
  source.SetDataSet(&master);
  detail.SetIndexName("BY_TEAM");
  detail.SetMasterSource(&source);
  // The master's Number is matched against BY_TEAM, the detail's current index.
  detail.SetMasterFields("Number");
  detail.Open();
  master.First();
  EXPECT_EQ(Column(detail, "Name"), (std::vector<std::string>{"a", "c"}));
  master.Next();
  EXPECT_EQ(Column(detail, "Name"), (std::vector<std::string>{"b"}));
  // A new detail record starts with the master's linking value.
  detail.Insert();
  EXPECT_EQ(detail.FieldByName("Number").AsInteger(), 2);
  detail.FieldByName("Name").SetAsString("d");
  detail.Post();
  EXPECT_EQ(Column(detail, "Name"), (std::vector<std::string>{"b", "d"}));
  master.First();
  EXPECT_EQ(Column(detail, "Name"), (std::vector<std::string>{"a", "c"}));
  // A master record just posted leads its details at once, and keeps them through an edit.
  AddPerson(master, "Green", 3);
  // Green has just been posted and is current, so the detail is empty at once.
  EXPECT_TRUE(detail.IsEmpty());
  AddPerson(detail, "e", 3);
  // Editing and posting the master keeps the detail on its record e.
  master.Edit();
  master.FieldByName("Name").SetAsString("Lime");
  master.Post();
  EXPECT_EQ(Column(detail, "Name"), (std::vector<std::string>{"e"}));
  master.First();
  EXPECT_EQ(Column(detail, "Name"), (std::vector<std::string>{"a", "c"}));

  TDataSource detail_source;
  detail_source.SetDataSet(&detail);
  // Either link would close a circle: the master under its own detail, or the detail under its own
  // source.
  EXPECT_EQ(MessageOf([&] { master.SetMasterSource(&detail_source); }),
            "Circular data links are not allowed.");
  EXPECT_EQ(MessageOf([&] { detail.SetMasterSource(&detail_source); }),
            "Circular data links are not allowed.");
  detail.Close();
  master.Close();
}

TEST_F(TableTest, MissingNameAndClosedOperations) {
  TTabulaTable table;
  table.SetDatabaseName(directory_);
  // A table without a name cannot open and stays inactive.
  EXPECT_EQ(MessageOf([&] { table.Open(); }), "Missing table name.");
  EXPECT_FALSE(table.Active());
  DefinePeople(table);
  table.CreateTable();
  table.Open();
  // Deleting or renaming a table is refused while it is open.
  EXPECT_EQ(MessageOf([&] { table.DeleteTable(); }),
            "Cannot perform this operation on an open dataset");
  EXPECT_EQ(MessageOf([&] { table.SetTableName("Other"); }),
            "Cannot perform this operation on an open dataset");
  table.Close();
  // A table at the current version is left alone with one log line.
  std::vector<std::string> log;
  table.OnUpgradeLog = [&log](TTabulaTable&, const std::string& line) { log.push_back(line); };
  table.UpgradeTable();
  EXPECT_EQ(log, std::vector<std::string>{
                     "People is already at the highest table version of 3.00, upgrade aborted"});
  table.DeleteTable();
  EXPECT_FALSE(table.Exists());
  // A path in the table name becomes the database name.
  table.SetTableName(directory_ + "Staff.dat");
  // A path in the table name is split: the name keeps "Staff.dat", and the directory becomes the
  // database name in backslash form.
  EXPECT_EQ(table.TableName(), "Staff.dat");
  EXPECT_EQ(table.DatabaseName(), ForwardToBackslashes(directory_));
}

TEST_F(TableTest, AnInMemoryTableNeverTouchesTheDisk) {
  // The instrumented platform counts file calls while it is installed for this scope.
  TInstrumentedPlatform platform;
  TScopedPlatform installed(&platform);
  TTabulaTable table;
  table.SetDatabaseName("Memory");
  DefinePeople(table);
  // DefinePeople set the directory as database name, so "memory" is set again afterwards.
  table.SetDatabaseName("memory");
  // Counts start at zero here, so only CreateTable through DeleteTable are counted.
  platform.ResetCounts();
  table.CreateTable();
  table.Open();
  AddPerson(table, "Ann", 1);
  AddPerson(table, "Bob", 2);
  EXPECT_EQ(table.RecordCount(), 2);
  table.Close();
  table.DeleteTable();
  EXPECT_EQ(platform.FileCalls(), 0u);
}

}  // namespace
}  // namespace tabula

namespace tabula {
namespace {

TEST_F(TableTest, CheckForChangesRefreshesOnlyAfterAnotherComponentSaved) {
  TTabulaTable table;
  DefinePeople(table);
  table.CreateTable();
  table.Open();
  AddPerson(table, "Ann", 1);
  AddPerson(table, "Bob", 2);
  AddPerson(table, "Cid", 3);
  table.SetIndexName("BY_NAME");
  ASSERT_TRUE(table.Locate("Name", {"Bob"}, 0));
  // No other component has saved, so the check reports false and changes nothing.
  EXPECT_FALSE(table.CheckForChanges());

  // A second session named "Other" with its own table over the same directory, so its saves come
  // from outside this table's session.
  TTabulaSession other_session;
  other_session.SetSessionName("Other");
  other_session.SetActive(true);
  TTabulaTable other;
  DefinePeople(other);
  other.SetSessionName("Other");
  other.Open();
  ASSERT_TRUE(other.Locate("Name", {"Bob"}, 0));
  other.Edit();
  other.FieldByName("Number").SetAsInteger(20);
  other.Post();
  other.Append();
  other.FieldByName("Name").SetAsString("Abe");
  other.FieldByName("Number").SetAsInteger(4);
  other.Post();
  other.Close();

  // After Bob's number became 20 and Abe was appended, the check reports true and refreshes,
  // keeping Bob current.
  EXPECT_TRUE(table.CheckForChanges());
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Bob");
  EXPECT_EQ(table.FieldByName("Number").AsInteger(), 20);
  EXPECT_EQ(table.RecordCount(), 4);
  // Abe now sorts first in BY_NAME, so Bob moves from position 2 to 3.
  EXPECT_EQ(table.RecNo(), 3);
  // A second check finds nothing new.
  EXPECT_FALSE(table.CheckForChanges());
  table.Edit();
  EXPECT_FALSE(table.CheckForChanges()) << "an edit is never refreshed under the user";
  table.Cancel();
  table.Close();
  other_session.Close();
}

}  // namespace
}  // namespace tabula

namespace tabula {
namespace {

TEST_F(TableTest, AddIndexBuildsAnIndexOnAClosedTableAndRefusesDuplicatesOfAUniqueOne) {
  TTabulaTable table;
  DefinePeople(table);
  table.IndexDefs().Clear();
  table.IndexDefs().Add("ById", "Id", ixPrimary | ixUnique);
  table.CreateTable();
  table.Open();
  AddPerson(table, "bob", 2);
  AddPerson(table, "Ann", 1);
  // Two records share the number 1, so a unique index over Number cannot be built.
  AddPerson(table, "cid", 1);
  table.Close();

  // AddIndex works on the closed table and matches the field name without regard to case.
  table.AddIndex("BY_NAME", "name", ixCaseInsensitive);
  EXPECT_EQ(MessageOf([&] { table.AddIndex("BY_NUMBER", "Number", ixUnique); }),
            "Tabula Engine Error # 9729 Duplicate key found in the index 'BY_NUMBER' of the table "
            "'People'");
  EXPECT_EQ(MessageOf([&] { table.AddIndex("BY_X", "Nope", 0); }), "Field 'Nope' not found");
  table.SetIndexName("BY_NAME");
  table.Open();
  EXPECT_EQ(Column(table, "Name"), (std::vector<std::string>{"Ann", "bob", "cid"}));
  // BY_NUMBER was not created, so selecting it fails with a message that names it.
  EXPECT_EQ(
      MessageOf([&] { table.SetIndexName("BY_NUMBER"); }).find("BY_NUMBER") != std::string::npos,
      true);
  table.Close();
}

}  // namespace
}  // namespace tabula

namespace tabula {
namespace {

// The files of `directory` by name, each with a hash of its bytes (a short message when
// they differ).
std::vector<std::pair<std::string, std::size_t>> FilesIn(const std::string& directory) {
  std::vector<std::pair<std::string, std::size_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(
        entry.path().filename().string(),
        std::hash<std::string>()(std::string(std::istreambuf_iterator<char>(in), {})));
  }
  // Sorted by name so comparisons do not depend on the order in which the directory lists files.
  std::sort(files.begin(), files.end());
  return files;
}

// Adds helpers for a populated People table, for its current definitions and for progress checks.
class TableMaintenanceTest : public TableTest {
 protected:
  // People as DefinePeople has it, without BY_NUMBER, and `count` records: names "P<n>",
  // numbers n % 3 (so from the fourth record on a number repeats).
  void CreatePeopleRecords(TTabulaTable& table, int count, const std::string& name = "People") {
    DefinePeople(table, name);
    table.IndexDefs().Clear();
    table.IndexDefs().Add("ById", "Id", ixPrimary | ixUnique);
    table.IndexDefs().Add("BY_NAME", "Name", ixCaseInsensitive);
    table.CreateTable();
    table.Open();
    // n % 3 gives 1, 2, 0, 1, 2, 0, ..., so numbers repeat from the fourth record on.
    for (int n = 1; n <= count; ++n) AddPerson(table, "P" + std::to_string(n), n % 3);
    table.Close();
  }

  // The definitions the table has now (read through an open table).
  static void CurrentDefs(TTabulaTable& table, TFieldDefs& fields, TIndexDefs& indexes) {
    table.Open();
    fields.Assign(table.FieldDefs());
    table.UpdateIndexDefs();
    indexes.Assign(table.IndexDefs());
    table.Close();
  }

  // Progress reports arrived, never went down, and ended at 100.
  static void ExpectProgressToTheEnd(const std::vector<int>& percents) {
    ASSERT_FALSE(percents.empty());
    // is_sorted accepts equal neighbours, so a repeated percent passes but a drop fails.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()))
        << ::testing::PrintToString(percents);
    EXPECT_EQ(percents.back(), 100);
  }
};

// A non-unique index reports its progress; a unique one over duplicates is still refused with
// the table untouched (the staff tool relies on it); DeleteIndex removes an index.
TEST_F(TableMaintenanceTest, AddIndexReportsProgressRefusesDuplicatesAndDeleteIndexRemovesOne) {
  TTabulaTable table;
  CreatePeopleRecords(table, 40);
  std::vector<int> percents;
  table.OnIndexProgress = [&](TTabulaTable& sender, int percent) {
    EXPECT_EQ(&sender, &table);
    percents.push_back(percent);
  };
  // A non-unique index over the repeating numbers builds, and reports progress up to 100.
  table.AddIndex("BY_NUMBER", "number", 0);
  ExpectProgressToTheEnd(percents);

  // The refusal leaves every record and no trace of the index.
  percents.clear();
  // The snapshot lets the refused unique index be checked against the data file's bytes.
  const auto before = FilesIn(directory_);
  EXPECT_EQ(MessageOf([&] { table.AddIndex("UNIQUE_NUMBER", "Number", ixUnique); }),
            "Tabula Engine Error # 9729 Duplicate key found in the index 'UNIQUE_NUMBER' of the "
            "table 'People'");
  EXPECT_TRUE(percents.empty());
  EXPECT_EQ(FilesIn(directory_)[0], before[0]);  // People.DAT
  table.UpdateIndexDefs();
  EXPECT_EQ(table.IndexDefs().IndexOf("UNIQUE_NUMBER"), -1);

  // DeleteIndex matches the name without regard to case; the second call fails because the index
  // is already gone.
  table.DeleteIndex("by_name");
  EXPECT_NE(MessageOf([&] { table.DeleteIndex("BY_NAME"); }).find("# 10022"), std::string::npos);
  table.UpdateIndexDefs();
  EXPECT_EQ(table.IndexDefs().IndexOf("BY_NAME"), -1);
  EXPECT_GE(table.IndexDefs().IndexOf("BY_NUMBER"), 0);
  table.SetIndexName("BY_NUMBER");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 40);
  // The first record in BY_NUMBER has the number 0.
  EXPECT_EQ(table.FieldByName("Number").AsInteger(), 0);
  table.Close();
}

// A new field, a longer name and a new index: the records are copied with their values, and
// the progress ends at 100.
TEST_F(TableMaintenanceTest, RestructureTableKeepsTheValuesAndReportsProgress) {
  TTabulaTable table;
  CreatePeopleRecords(table, 50);
  TFieldDefs fields;
  TIndexDefs indexes;
  CurrentDefs(table, fields, indexes);
  // Name is widened to 30, and a new Note field is added.
  fields.Items(fields.IndexOf("Name")).SetSize(30);
  fields.Add("Note", ftString, 10).SetFieldNo(0);
  // BY_NOTE spans two fields separated by ';', the first written in lower case.
  indexes.Add("BY_NOTE", "note;Name", 0);
  std::vector<int> percents;
  table.OnRestructureProgress = [&](TTabulaTable&, int percent) { percents.push_back(percent); };
  int lost = 0;
  // Nothing is dropped or duplicated, so OnDataLost is not expected to be called.
  table.OnDataLost = [&](TTabulaTable&, int, const std::string&, bool&, bool&) { ++lost; };
  const TRestructureResult result = table.RestructureTable(fields, indexes, /*no_backup=*/true);
  EXPECT_TRUE(result.Completed);
  EXPECT_EQ(result.RecordsLost, 0);
  EXPECT_EQ(lost, 0);
  ExpectProgressToTheEnd(percents);

  table.SetIndexName("BY_NAME");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 50);
  EXPECT_EQ(table.FieldByName("Name").Size(), 30);
  EXPECT_TRUE(table.FieldByName("Note").IsNull());
  // In BY_NAME the names sort as text (P1, P10, P11, ...), so P1, with number 1 and Id 1, comes
  // first.
  EXPECT_EQ(table.FieldByName("Name").AsString(), "P1");
  EXPECT_EQ(table.FieldByName("Number").AsInteger(), 1);
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 1);
  table.Close();
  table.UpdateIndexDefs();
  EXPECT_GE(table.IndexDefs().IndexOf("BY_NOTE"), 0);
}

// Definitions read from the table and changed only in a name, or by an index, keep every
// field as it is (here an unsigned integer, which the dataset shows as an integer, with a
// minimum and a default the dataset does not show at all): the engine then rewrites
// descriptors only, or builds the one index, and copies no record.
TEST_F(TableMaintenanceTest, RestructureTableFromTheTablesOwnDefinitionsCopiesNoRecord) {
  {
    // The table is created through the engine directly so Count can be unsigned and have a minimum
    // of 1 and a default of 5.
    TDataSession session;
    TDataCursor cursor(*session.OpenDatabase("", directory_));
    cursor.SetTableName("Counts");
    TTableDefinition definition;
    TFieldDescriptor name, count;
    name.FieldName = "Name";
    name.FieldType = fldString;
    name.FieldSize = 10;
    count.FieldName = "Count";
    count.FieldType = fldUnsignedInteger;
    count.MinValue = "1";
    count.DefaultValue = "5";
    definition.Fields = {name, count};
    cursor.CreateTable(definition);
  }
  TTabulaTable table;
  table.SetDatabaseName(directory_);
  table.SetTableName("Counts");
  table.Open();
  // Only Name is set, so Count takes its default 5.
  for (const char* name : {"b", "a", "c"}) {
    table.Append();
    table.FieldByName("Name").SetAsString(name);
    table.Post();
  }
  table.Close();
  TFieldDefs fields;
  TIndexDefs indexes;
  CurrentDefs(table, fields, indexes);
  // A rename alone rewrites descriptors only.
  fields.Items(fields.IndexOf("Name")).SetName("Label");
  EXPECT_EQ(table.RestructureTable(fields, indexes).Kind, TRestructureKind::kDescriptorsOnly);
  indexes.Add("BY_LABEL", "label", 0);
  // The rename is already done, so adding one index rebuilds only that index.
  EXPECT_EQ(table.RestructureTable(fields, indexes).Kind, TRestructureKind::kIndexRebuild);
  table.SetIndexName("BY_LABEL");
  table.Open();
  // The renamed field orders the records a, b, c under the new index, and the defaults of 5
  // survive.
  EXPECT_EQ(Column(table, "Label"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Column(table, "Count"), (std::vector<std::string>{"5", "5", "5"}));
  table.Append();
  table.FieldByName("Label").SetAsString("d");
  EXPECT_EQ(table.FieldByName("Count").AsInteger(), 5);
  table.FieldByName("Count").SetAsInteger(0);
  // 0 is below the minimum of 1, so the post is refused with a message about the minimum.
  EXPECT_NE(MessageOf([&] { table.Post(); }).find("inimum"), std::string::npos);
  table.Cancel();
  table.Close();
}

// OnDataLost hears the cause and the field or index; clearing ContinueRestructure abandons the
// restructure and leaves the table's files as they were, and StopAsking lets it go on
// without further questions.
TEST_F(TableMaintenanceTest, OnDataLostSeesTheCauseAndCanAbandonOrStopAsking) {
  struct TCase {
    const char* name;
    // Changes the definitions read from the table.
    std::function<void(TFieldDefs&, TIndexDefs&)> change;
    int cause;
    const char* context;
  };
  const TCase cases[] = {
      {"a dropped field",
       [](TFieldDefs& fields, TIndexDefs&) {
         // The field list is rebuilt without Number, and each remaining field keeps its FieldNo.
         TFieldDefs kept;
         for (int i = 0; i < fields.Count(); ++i) {
           const TFieldDef& def = fields.Items(i);
           if (def.Name() == "Number") continue;
           kept.Add(def.Name(), def.DataType(), def.Size(), def.Required())
               .SetFieldNo(def.FieldNo());
         }
         fields.Assign(kept);
       },
       dlFieldDropped, "Number"},
      {"a unique index over duplicates",
       [](TFieldDefs&, TIndexDefs& indexes) { indexes.Add("UNIQUE_NUMBER", "Number", ixUnique); },
       dlKeyViolation, "UNIQUE_NUMBER"},
  };
  int run = 0;
  for (const TCase& c : cases) {
    for (const bool abandon : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (abandon ? ", abandoned" : ", stop asking"));
      TTabulaTable table;
      // Each of the four runs has its own table, People1 to People4, holding six records numbered
      // 1, 2, 0, 1, 2, 0.
      CreatePeopleRecords(table, 6, "People" + std::to_string(++run));
      TFieldDefs fields;
      TIndexDefs indexes;
      CurrentDefs(table, fields, indexes);
      c.change(fields, indexes);
      // The snapshot of names and hashes that an abandoned restructure must leave unchanged.
      const auto before = FilesIn(directory_);
      std::vector<std::pair<int, std::string>> calls;
      // The handler checks that the flags arrive as continue true and stop_asking false, then
      // either clears continue or sets stop_asking.
      table.OnDataLost = [&](TTabulaTable& sender, int cause, const std::string& context,
                             bool& continue_restructure, bool& stop_asking) {
        EXPECT_EQ(&sender, &table);
        EXPECT_TRUE(continue_restructure);
        EXPECT_FALSE(stop_asking);
        calls.emplace_back(cause, context);
        if (abandon) {
          continue_restructure = false;
        } else {
          stop_asking = true;
        }
      };
      const TRestructureResult result = table.RestructureTable(fields, indexes, true);
      // One question per run: abandoning ends the restructure, and stop_asking lets the unique
      // index drop three colliding records without further questions.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].first, c.cause);
      EXPECT_EQ(calls[0].second, c.context);
      EXPECT_EQ(result.Completed, !abandon);
      if (abandon) {
        EXPECT_EQ(FilesIn(directory_), before);
        continue;
      }
      table.Open();
      if (c.cause == dlFieldDropped) {
        // Every record kept, without the field.
        EXPECT_EQ(table.RecordCount(), 6);
        // The dropped field no longer exists in the reopened table.
        EXPECT_EQ(table.FindField("Number"), nullptr);
      } else {
        // The later records of each number deleted: numbers 1, 2, 0 of the first three.
        EXPECT_EQ(table.RecordCount(), 3);
        EXPECT_EQ(result.RecordsLost, 3);
      }
      table.Close();
    }
  }
}

}  // namespace
}  // namespace tabula
