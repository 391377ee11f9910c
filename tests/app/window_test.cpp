// The window driven as a user drives it: keys and clicks on the real widgets, message boxes
// through the recorded fake, results read back from Staff.dat.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/app/form_test_util.h"
#include "ui/db_check_box.h"
#include "ui/db_check_list_box.h"
#include "ui/db_combo_box.h"
#include "ui/db_edit.h"
#include "ui/db_grid.h"
#include "ui/db_navigator.h"
#include "ui/incremental_search.h"
#include "ui/page_control.h"

namespace corvantis {
namespace {

using tabula::dsBrowse;
using tabula::dsEdit;
using tabula::dsInsert;

// Helpers over TFormTest. ShowForm writes Staff.dat and shows the window, and the click helpers
// aim at real screen points. People supplies rows whose order, levels and tab bits the
// expectations below rely on.
class WindowTest : public TFormTest {
 protected:
  // The demo-like table and the shown window (the table opens on show).
  TTestForm& ShowForm(const std::vector<TStaffRow>& rows) {
    // The file has to exist before MakeForm, because the table opens as soon as the window is
    // shown.
    CreateStaff(rows);
    TTestForm& form = MakeForm();
    form.show();
    // Waits until the window is actually on screen, so the table opens and the grid fills before
    // any input.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_TRUE(form.TabulaTableUsers().Active());
    return form;
  }

  // QTest clicks the button's centre, as a user would.
  static void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

  static void ClickTitle(TDBGrid& grid, int column) {
    QHeaderView* header = grid.horizontalHeader();
    // Four pixels inside the section's left edge keeps the click off the border between two
    // titles; the height is the header's middle.
    const QPoint at(header->sectionViewportPosition(column) + 4, header->height() / 2);
    // Sections are painted in the header's viewport, so the click goes there, in viewport
    // coordinates.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  }

  static QPoint CellCenter(TDBGrid& grid, int row, int column) {
    // Viewport coordinates, which is what clicks on grid.viewport() need.
    return grid.visualRect(grid.model()->index(row, column)).center();
  }

  // Toggles list item `row` from the keyboard, as Space on the focused item does.
  static void ToggleItem(QListWidget& list, int row) {
    list.setFocus();
    list.setCurrentRow(row);
    QTest::keyClick(&list, Qt::Key_Space);
  }

  // Fields are Staff_ID, User_ID, Staff_Name, Visible_Tabs, Access_Level. By name the order is
  // Adams, Smith, Smithers, Smyth, Zed. By user ID it is adams, bsmyth, jsmith, tsmith, zed. Tabs
  // 5 are bits 0 and 2, while 4096 (bit 12) and level Z match no item.
  static const std::vector<TStaffRow>& People() {
    static const std::vector<TStaffRow> rows = {
        {1, "jsmith", "Smith, John", 5, "W"},   {2, "adams", "Adams, Amy", 0, "R"},
        {3, "tsmith", "Smithers, Tom", 0, "O"}, {4, "zed", "Zed, Zoe", 4096, "Z"},
        {5, "bsmyth", "Smyth, Bea", 0, "W"},
    };
    return rows;
  }
};

TEST_F(WindowTest, ANewRecordTypedInAndPostedReachesTheFile) {
  TTestForm& form = ShowForm(People());
  form.PageControl1().SetActivePageIndex(1);
  // The Browse page is active first, to check that an insert switches back to the Edit page.
  Click(form.DBNavigator1().Button(nbInsert));
  EXPECT_EQ(form.PageControl1().currentIndex(), 0) << "insert on Browse goes to Edit";
  EXPECT_EQ(QApplication::focusWidget(), &form.DBEditUserID());
  EXPECT_EQ(form.TabulaTableUsers().State(), dsInsert);

  QTest::keyClicks(&form.DBEditUserID(), "newbie");
  QTest::keyClick(&form.DBEditUserID(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), &form.DBEditFullName());
  // 30 characters into a 25-character field: cut, never an overflow.
  QTest::keyClicks(&form.DBEditFullName(), "Newman-Wolfeschlegel, Hubert!");
  QTest::keyClick(&form.DBEditFullName(), Qt::Key_Tab);
  TDBComboBox& access = form.DBComboBoxSecurityLevel();
  EXPECT_EQ(QApplication::focusWidget(), &access);
  QTest::keyClick(&access, Qt::Key_Down);  // "Full Read/Write"
  QTest::keyClick(&access, Qt::Key_Down);  // "Read Only"
  EXPECT_EQ(access.currentText(), "Read Only");
  // Items 1 and 3 are bits 2 and 8, so the saved value must be 10.
  ToggleItem(form.SgDbCheckListBoxVisibleTabs(), 1);
  ToggleItem(form.SgDbCheckListBoxVisibleTabs(), 3);
  // The count of saved records is still 5, because the new one is not yet posted.
  EXPECT_EQ(form.StatusText(), "New record (5 saved) \u00b7 by name \u00b7 Inserting");
  Click(form.DBNavigator1().Button(nbPost));

  EXPECT_TRUE(ErrorsShown().empty());
  EXPECT_EQ(form.TabulaTableUsers().State(), dsBrowse);
  // The posted record gets Staff_ID 6, the next after the five demo rows.
  EXPECT_EQ(Saved(6, "User_ID"), "newbie");
  EXPECT_EQ(Saved(6, "Staff_Name"), "Newman-Wolfeschlegel, Hub");
  EXPECT_EQ(Saved(6, "Access_Level"), "R");
  EXPECT_EQ(Saved(6, "Visible_Tabs"), "10");
  // Never set on the form, so the record is saved with H for this field.
  EXPECT_EQ(Saved(6, "Prepare_Data_Prompt"), "H");
}

TEST_F(WindowTest, TitlesOrderTheGridAndDoubleClickOpensTheRecord) {
  TTestForm& form = ShowForm(People());
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  form.PageControl1().SetActivePageIndex(1);
  TDBGrid& grid = form.DBGrid1();
  EXPECT_EQ(table.IndexName(), "STAFF_NAME");
  // Column 0 switches to the USER_ID index, after which adams is first.
  ClickTitle(grid, 0);  // "User ID"
  EXPECT_EQ(table.IndexName(), "USER_ID");
  EXPECT_EQ(grid.model()->index(0, 0).data().toString(), "adams");
  EXPECT_EQ(form.StatusText(), "Record 1 of 5 \u00b7 by user ID");
  ClickTitle(grid, 3);  // "Active": nothing
  EXPECT_EQ(table.IndexName(), "USER_ID");
  ClickTitle(grid, 1);  // "User Name"
  EXPECT_EQ(table.IndexName(), "STAFF_NAME");
  EXPECT_EQ(grid.model()->headerData(2, Qt::Horizontal).toString(), "Access\nLevel");

  // In name order, row 3 is Smyth, Bea: Adams 0, Smith 1, Smithers 2, Smyth 3.
  QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, CellCenter(grid, 3, 1));
  EXPECT_EQ(form.PageControl1().currentIndex(), 0);
  EXPECT_EQ(table.FieldByName("Staff_Name").AsString(), "Smyth, Bea");
  EXPECT_EQ(form.DBEditFullName().text(), "Smyth, Bea");

  form.PageControl1().SetActivePageIndex(1);
  grid.setFocus();
  // Up from Smyth lands on Smithers, which Return then opens.
  QTest::keyClick(&grid, Qt::Key_Up);
  QTest::keyClick(&grid, Qt::Key_Return);
  EXPECT_EQ(form.PageControl1().currentIndex(), 0) << "Enter in the grid opens the record";
  EXPECT_EQ(table.FieldByName("Staff_Name").AsString(), "Smithers, Tom");
  // Ctrl+End and Ctrl+Home in the edit field move between records, to the last and first in name
  // order, rather than within the text.
  QTest::keyClick(&form.DBEditFullName(), Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(table.FieldByName("Staff_Name").AsString(), "Zed, Zoe");
  QTest::keyClick(&form.DBEditFullName(), Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(table.FieldByName("Staff_Name").AsString(), "Adams, Amy");
}

TEST_F(WindowTest, TheKeyboardReachesTheGridAndComesBackToTheUserId) {
  TTestForm& form = ShowForm(People());
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  form.activateWindow();
  form.DBEditUserID().setFocus();
  // Ctrl+Tab goes from the Edit page to the Browse page and puts the focus in the grid.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(form.PageControl1().currentIndex(), 1);
  EXPECT_EQ(QApplication::focusWidget(), &form.DBGrid1());
  // The current record starts at Adams, the first by name, so Down reaches Smith, John.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(form.PageControl1().currentIndex(), 0);
  EXPECT_EQ(QApplication::focusWidget(), &form.DBEditUserID());
  EXPECT_EQ(table.FieldByName("Staff_Name").AsString(), "Smith, John");
  // Shift+Tab goes back through the bottom bar into the grid.
  form.PageControl1().SetActivePageIndex(1);
  form.IncrementalSearch1().setFocus();
  // At most 12 presses, so the loop ends even if the focus never reaches the grid; the check below
  // then fails.
  for (int i = 0; i < 12 && QApplication::focusWidget() != &form.DBGrid1(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
  }
  EXPECT_EQ(QApplication::focusWidget(), &form.DBGrid1());
}

TEST_F(WindowTest, IncrementalSearchAndTheCheckListsEscape) {
  TTestForm& form = ShowForm(People());
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  // The first name starting with smi by name is Smith, John (ID 1, tabs 5), which is why items 0
  // and 2 are checked.
  QTest::keyClicks(&form.IncrementalSearch1(), "smi");
  EXPECT_EQ(table.FieldByName("Staff_Name").AsString(), "Smith, John");
  EXPECT_EQ(form.SgDbCheckListBoxVisibleTabs().item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(form.SgDbCheckListBoxVisibleTabs().item(2)->checkState(), Qt::Checked);

  QListWidget& list = form.SgDbCheckListBoxVisibleTabs();
  // Item 0 is unchecked and item 5 is checked; either change puts the table into Edit.
  ToggleItem(list, 0);
  ToggleItem(list, 5);
  EXPECT_EQ(table.State(), dsEdit);
  // Record 2 because Smith, John comes second by name.
  EXPECT_EQ(form.StatusText(), "Record 2 of 5 \u00b7 by name \u00b7 Editing");
  QTest::keyClick(&list, Qt::Key_Escape);
  EXPECT_EQ(list.item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(list.item(5)->checkState(), Qt::Unchecked);
  EXPECT_EQ(table.State(), dsBrowse) << "the window's Escape cancels the edit after the list's";
  // Still 5 on disk: the cancelled edit never reached the file.
  EXPECT_EQ(Saved(1, "Visible_Tabs"), "5");
}

TEST_F(WindowTest, BadStoredValuesAreShownSafelyAndKeptUnlessChanged) {
  TTestForm& form = ShowForm(People());
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  // Matches Zed, Zoe, whose stored values are not valid for the combo box or the check list.
  QTest::keyClicks(&form.IncrementalSearch1(), "zed");
  ASSERT_EQ(table.FieldByName("Staff_ID").AsInteger(), 4);
  // "Z" is no access level: no choice shows, and a save without picking one keeps it.
  EXPECT_EQ(form.DBComboBoxSecurityLevel().currentIndex(), -1);
  EXPECT_EQ(form.DBComboBoxSecurityLevel().currentText(), "");
  // A change to another field, so that the post below writes the record with its access level
  // untouched.
  QTest::keyClicks(&form.DBEditFullName(), "x");
  Click(form.DBNavigator1().Button(nbPost));
  EXPECT_EQ(Saved(4, "Access_Level"), "Z");
  // 4096 has no item: the first click and save write back only the items' bits.
  QListWidget& list = form.SgDbCheckListBoxVisibleTabs();
  for (int i = 0; i < list.count(); ++i) EXPECT_EQ(list.item(i)->checkState(), Qt::Unchecked);
  // Item 10 is bit 1 << 10 = 1024; the unknown bit 4096 is dropped on save.
  ToggleItem(list, 10);
  Click(form.DBNavigator1().Button(nbPost));
  EXPECT_EQ(Saved(4, "Visible_Tabs"), "1024");
}

TEST_F(WindowTest, ClosingWithAnUnsavedEditAsksAndYesSaves) {
  TTestForm& form = ShowForm(People());
  // The current record is Adams, Amy, the first by name, so the name saved below gains the "!".
  QTest::keyClicks(&form.DBEditFullName(), "!");
  EXPECT_EQ(form.TabulaTableUsers().State(), dsEdit);
  // "Yes" is the answer given to the save question.
  messages_.confirm_answer = true;
  Click(&form.ButtonClose());
  EXPECT_EQ(ErrorsShown(), std::vector<std::string>{kSaveBeforeClosingQuestion});
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.TabulaTableUsers().Active());
  EXPECT_EQ(Saved(2, "Staff_Name"), "Adams, Amy!");
}

TEST_F(WindowTest, ARefusedSaveKeepsTheWindowOpenWithTheRecordInEditMode) {
  TTestForm& form = ShowForm(People());
  form.DBEditUserID().selectAll();
  // zed is already Zed's user ID, so this post is refused as a duplicate.
  QTest::keyClicks(&form.DBEditUserID(), "zed");
  form.close();  // "Yes" to the question; the save is refused
  EXPECT_EQ(ErrorsShown(),
            (std::vector<std::string>{kSaveBeforeClosingQuestion, kDuplicateUserIdMessage}));
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.TabulaTableUsers().State(), dsEdit);
  // The typed user ID no longer shows, yet the table stays in Edit and the file keeps adams.
  EXPECT_EQ(form.DBEditUserID().text(), "");
  EXPECT_EQ(Saved(2, "User_ID"), "adams");
}

TEST_F(WindowTest, ARefusedSaveBeforeAMoveInTheGridKeepsTheEdit) {
  TTestForm& form = ShowForm(People());
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  form.DBEditUserID().selectAll();
  QTest::keyClicks(&form.DBEditUserID(), "zed");
  form.PageControl1().SetActivePageIndex(1);
  TDBGrid& grid = form.DBGrid1();
  // Row 3 is Smyth; a move away from the edited record posts it first, and that post is refused.
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, CellCenter(grid, 3, 1));
  EXPECT_EQ(ErrorsShown(), std::vector<std::string>{kDuplicateUserIdMessage});
  EXPECT_EQ(table.State(), dsEdit);
  EXPECT_EQ(table.FieldByName("Staff_ID").AsInteger(), 2);
  // Row 0 is Adams, the record still being edited; the grid did not move.
  EXPECT_EQ(grid.currentIndex().row(), 0);
  QTest::keyClick(&grid, Qt::Key_Down);  // a move again: the post succeeds with no user ID
  EXPECT_EQ(table.State(), dsBrowse);
  // The Down is taken from row 0, so the grid lands on Smith, John, ID 1.
  EXPECT_EQ(table.FieldByName("Staff_ID").AsInteger(), 1);
  EXPECT_EQ(Saved(2, "User_ID"), "(null)");
}

// Another process saves while the window browses: within two seconds the grid shows it and
// the current record stays; an edit starts from that save.
TEST_F(WindowTest, AnotherProcessesSaveShowsUpWithoutMovingTheCurrentRecord) {
  TTestForm& form = ShowForm(People());
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  form.PageControl1().SetActivePageIndex(1);
  QTest::keyClicks(&form.IncrementalSearch1(), "smithers");
  ASSERT_EQ(table.FieldByName("Staff_ID").AsInteger(), 3);
  TDBGrid& grid = form.DBGrid1();
  // Runs the tabula-sql tool from the build tree against the same data directory, as a separate
  // process.
  auto sql = [&](const std::string& statement) {
    const std::string command = std::string(TABULA_BINARY_DIR) + "/tools/tabula-sql --quiet -c \"" +
                                statement + "\" '" + data_ + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  ASSERT_EQ(grid.model()->index(0, 1).data().toString(), "Adams, Amy");  // read and kept
  // Adams is row 0, already read into the grid, so the check below shows whether the window picks
  // up the change.
  sql("update Staff set Staff_Name = 'Adams, Amy-Lou' where Staff_ID = 2");
  // The current record (Smithers) is changed too, so the bound fields must refresh without moving.
  sql("update Staff set Access_Level = 'W' where Staff_ID = 3");
  const auto start = std::chrono::steady_clock::now();
  // Polls every 50 ms for at most two seconds, stopping early once both changes show.
  while ((grid.model()->index(0, 1).data().toString() != "Adams, Amy-Lou" ||
          table.FieldByName("Access_Level").AsString() != "W") &&
         std::chrono::steady_clock::now() < start + std::chrono::seconds(2)) {
    QTest::qWait(50);
  }
  std::printf("another process's save shown after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  EXPECT_EQ(grid.model()->index(0, 1).data().toString(), "Adams, Amy-Lou");
  EXPECT_EQ(table.FieldByName("Access_Level").AsString(), "W");
  // W shows as Full Read/Write in the combo box.
  EXPECT_EQ(form.DBComboBoxSecurityLevel().currentText(), "Full Read/Write");
  EXPECT_EQ(table.FieldByName("Staff_ID").AsInteger(), 3);
  // RecNo is 1-based: Smithers is third by name, so RecNo is 3 and the grid row is 2.
  EXPECT_EQ(grid.currentIndex().row(), table.RecNo() - 1);

  form.PageControl1().SetActivePageIndex(0);
  sql("update Staff set User_ID = 'tsmith2' where Staff_ID = 3");
  // Called right after the update, before any periodic refresh could run, so Edit itself must read
  // the saved record.
  table.Edit();  // before the timer saw it
  EXPECT_EQ(table.FieldByName("User_ID").AsString(), "tsmith2");
  EXPECT_EQ(form.DBEditUserID().text(), "tsmith2");
  // Leaves the table in Browse so nothing from this edit is saved.
  table.Cancel();
}

// Prints how long the window takes to show a large table after the engine opened it, and
// checks that the grid read no more rows than it shows. 100,000 records with
// CORVANTIS_WINDOW_RECORDS=100000 (the default keeps the test quick).
TEST_F(WindowTest, ALargeTableOpensReadingOnlyTheRowsShown) {
  const char* env = std::getenv("CORVANTIS_WINDOW_RECORDS");
  // Unset means 5000; a value that atoi cannot read gives 0 records.
  const int records = env != nullptr ? std::atoi(env) : 5000;
  std::vector<TStaffRow> rows;
  rows.reserve(static_cast<std::size_t>(records));
  for (int i = 1; i <= records; ++i) {
    // Adding 1000000 keeps every number at seven digits while i is at most 8999999, so name order
    // equals ID order. For example, Name 1000009 sorts before Name 1000010, and the last row by
    // name has ID records.
    rows.push_back({i, "u" + std::to_string(i), "Name " + std::to_string(1000000 + i)});
  }
  CreateStaff(rows);
  TTestForm& form = MakeForm();
  // The Browse page is chosen before the show, so the timing includes the grid's first fill.
  form.PageControl1().SetActivePageIndex(1);
  const auto start = std::chrono::steady_clock::now();
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  // Runs the pending paints, so the grid has actually read its rows before the time is taken.
  QApplication::processEvents();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("window shown on %d records in %.1f ms (open included)\n", records, ms);
  tabula::TTabulaTable& table = form.TabulaTableUsers();
  ASSERT_TRUE(table.Active());
  const std::int64_t shown_reads = table.RowsRead();
  EXPECT_LE(shown_reads, 200);
  TDBGrid& grid = form.DBGrid1();
  grid.setFocus();
  // Rows per visible page, for example a 400-pixel viewport with 20-pixel rows gives 20. Both max
  // calls keep a zero height from dividing by zero.
  const int page = std::max(1, grid.viewport()->height() / std::max(1, grid.rowHeight(0)));
  int pages = 0;
  // Presses Ctrl+End until the last ID is current, stopping after 100 presses.
  while (table.FieldByName("Staff_ID").AsInteger() != records && pages < 100) {
    QTest::keyClick(&grid, Qt::Key_End, Qt::ControlModifier);
    ++pages;
  }
  EXPECT_EQ(table.FieldByName("Staff_ID").AsInteger(), records);
  std::printf("rows read: %lld to show, %lld after going to the end (a page is %d rows)\n",
              static_cast<long long>(shown_reads), static_cast<long long>(table.RowsRead()), page);
  // Jumping to the end may read a few pages around the new position, but never the whole table.
  EXPECT_LE(table.RowsRead(), shown_reads + 4 * page + 200);
}

}  // namespace
}  // namespace corvantis
