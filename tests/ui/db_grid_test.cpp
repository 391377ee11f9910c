#include "ui/db_grid.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ui/ui_test_util.h"
#include "ui/ui_text.h"

namespace corvantis {
namespace {

// Collects what QAbstractItemModelTester reports (its Warning mode) while it lives.
class TModelTesterWarnings {
 public:
  TModelTesterWarnings() {
    Lines().clear();
    previous_ = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
          if (type != QtDebugMsg && QString::fromLatin1(context.category) == "qt.modeltest") {
            Lines().push_back(message.toStdString());
          }
        });
  }
  ~TModelTesterWarnings() { qInstallMessageHandler(previous_); }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  QtMessageHandler previous_;
};

class DBGridTest : public TUiTableTest {
 protected:
  const TCodeList kCodes = {{"Alpha", "A"}, {"Beta", "B"}};

  // A grid on `source` showing Id, Name, Code (a code list) and Active, on the screen.
  void ShowGrid(TDBGrid& grid, int height = 300) {
    grid.SetColumns({{"Id", 4, "", {}},
                     {"Name", 0, "Full~Name", {}},
                     {"Code", 0, "Code", kCodes},
                     {"Active", 0, "Active", {}}});
    grid.SetDataSource(&source);
    grid.resize(500, height);
    grid.window()->show();
    QCoreApplication::processEvents();
  }
  static std::string Text(TDBGrid& grid, int row, int column, int role = Qt::DisplayRole) {
    return ToEngineText(grid.Model().data(grid.Model().index(row, column), role).toString());
  }
  static QPoint Cell(TDBGrid& grid, int row, int column) {
    return grid.visualRect(grid.Model().index(row, column)).center();
  }
  // The cell editor a click opens once the time for a double click has passed.
  template <typename Editor>
  static Editor* WaitForEditor(TDBGrid& grid) {
    for (int waited = 0; waited < 2000 && grid.findChild<Editor*>() == nullptr; waited += 10) {
      QTest::qWait(10);
    }
    return grid.findChild<Editor*>();
  }
  // The grid's current row is the table's current record.
  void ExpectFollows(TDBGrid& grid) {
    QCoreApplication::processEvents();
    EXPECT_EQ(grid.Model().CurrentRow(), table.RecNo() - 1);
    EXPECT_EQ(grid.currentIndex().row(), grid.Model().CurrentRow());
    EXPECT_TRUE(grid.selectionModel()->isRowSelected(grid.currentIndex().row(), QModelIndex()));
  }
  // Another table component on the same table, in the same process.
  void WithOtherTable(const std::function<void(tabula::TTabulaTable&)>& work) {
    tabula::TTabulaTable other;
    other.SetDatabaseName(directory_);
    other.SetTableName("People");
    other.Open();
    work(other);
    other.Close();
  }
  void AddPeople(int count) {
    table.Open();
    table.DisableControls();
    for (int i = 0; i < count; ++i) {
      table.Append();
      table.FieldByName("Name").SetAsString("P" + std::to_string(i));
      table.Post();
    }
    table.EnableControls();
  }
};

// The model stays consistent for the model tester (and the view) through every change of the
// dataset: inserts begun and cancelled, appends posted, deletes, another writer's record after
// a refresh, another index, closing and opening.
TEST_F(DBGridTest, ModelPassesTheModelTesterThroughEveryChange) {
  for (const char* name : {"Dora", "Bert", "Anna", "Emil", "Carl"}) AddPerson(name, "A");
  TModelTesterWarnings warnings;
  TDBGrid grid;
  QAbstractItemModelTester tester(&grid.Model(),
                                  QAbstractItemModelTester::FailureReportingMode::Warning);
  ShowGrid(grid);
  TDBGridModel& model = grid.Model();
  ASSERT_EQ(model.rowCount(), 5);
  table.SetRecNo(3);
  ExpectFollows(grid);

  table.Insert();
  EXPECT_EQ(model.rowCount(), 6);
  EXPECT_EQ(model.CurrentRow(), 2);
  EXPECT_EQ(Text(grid, 2, 1), "");
  EXPECT_EQ(Text(grid, 3, 1), "Anna");
  table.FieldByName("Name").SetAsString("Fritz");
  EXPECT_EQ(Text(grid, 2, 1), "Fritz");
  table.Cancel();
  EXPECT_EQ(model.rowCount(), 5);
  EXPECT_EQ(Text(grid, 2, 1), "Anna");
  ExpectFollows(grid);

  table.Append();
  EXPECT_EQ(model.CurrentRow(), 5);
  table.FieldByName("Name").SetAsString("Gust");
  table.Post();
  EXPECT_EQ(model.rowCount(), 6);
  EXPECT_EQ(Text(grid, 5, 1), "Gust");
  ExpectFollows(grid);

  table.First();
  table.Delete();
  EXPECT_EQ(model.rowCount(), 5);
  EXPECT_EQ(Text(grid, 0, 1), "Bert");
  ExpectFollows(grid);

  WithOtherTable([](tabula::TTabulaTable& other) {
    other.Append();
    other.FieldByName("Name").SetAsString("Hans");
    other.Post();
  });
  table.Refresh();
  EXPECT_EQ(model.rowCount(), 6);
  EXPECT_EQ(Text(grid, 5, 1), "Hans");

  table.SetIndexName("BY_NAME");
  EXPECT_EQ(Text(grid, 0, 1), "Anna");
  ExpectFollows(grid);
  table.Close();
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_FALSE(grid.isEnabled());
  table.Open();
  EXPECT_EQ(model.rowCount(), 6);
  EXPECT_TRUE(grid.isEnabled());
  ExpectFollows(grid);
  EXPECT_TRUE(TModelTesterWarnings::Lines().empty()) << TModelTesterWarnings::Lines().front();
}

// Text, code-list and boolean cells, the header's titles, and the current row read live from
// the record being edited while the other rows show what is stored.
TEST_F(DBGridTest, CellsShowTextCodesAndCheckBoxes) {
  AddPerson("Anna", "A", 0, true);
  AddPerson("Bert", "B", 0, false);
  AddPerson("Carl", "Z", 0, true);
  table.Append();
  table.FieldByName("Name").SetAsString("Dora");
  table.Post();  // Code and Active null
  table.First();
  TDBGrid grid;
  ShowGrid(grid);
  TDBGridModel& model = grid.Model();
  struct TRowCase {
    const char* name;
    const char* code_text;
    const char* code;
    Qt::CheckState active;
  };
  const TRowCase rows[] = {{"Anna", "Alpha", "A", Qt::Checked},
                           {"Bert", "Beta", "B", Qt::Unchecked},
                           {"Carl", "Z", "Z", Qt::Checked},
                           {"Dora", "", "", Qt::Unchecked}};
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(rows[row].name);
    EXPECT_EQ(Text(grid, row, 0), std::to_string(row + 1));
    EXPECT_EQ(Text(grid, row, 1), rows[row].name);
    EXPECT_EQ(Text(grid, row, 2), rows[row].code_text);
    EXPECT_EQ(Text(grid, row, 2, Qt::EditRole), rows[row].code);
    const QModelIndex active = model.index(row, 3);
    EXPECT_FALSE(model.data(active, Qt::DisplayRole).isValid());
    EXPECT_EQ(model.data(active, Qt::CheckStateRole).toInt(), rows[row].active);
  }
  // The auto-increment identifier is read-only: no edit text, not editable.
  EXPECT_FALSE(model.flags(model.index(1, 0)) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.data(model.index(1, 0), Qt::EditRole).isValid());
  EXPECT_TRUE(model.flags(model.index(1, 1)) & Qt::ItemIsEditable);
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Full\nName"));
  EXPECT_GE(grid.horizontalHeader()->height(), 2 * grid.fontMetrics().lineSpacing());
  EXPECT_GE(grid.columnWidth(0), 4 * grid.fontMetrics().averageCharWidth());
  EXPECT_LT(grid.columnWidth(0), grid.columnWidth(1));  // Name: 20 characters

  table.Edit();
  table.FieldByName("Name").SetAsString("Anne");
  EXPECT_EQ(Text(grid, 0, 1), "Anne");
  WithOtherTable(
      [](tabula::TTabulaTable& other) { EXPECT_EQ(other.FieldByName("Name").AsString(), "Anna"); });
  table.Cancel();
  EXPECT_EQ(Text(grid, 0, 1), "Anna");
}

// The grid's events: a header click names the column's field, a double-click and Return
// fire their events.
TEST_F(DBGridTest, TitleClickDoubleClickAndReturnFireTheirEvents) {
  AddPerson("Anna");
  AddPerson("Bert");
  TDBGrid grid;
  ShowGrid(grid);
  std::vector<std::string> titles;
  int double_clicks = 0;
  int returns = 0;
  grid.OnTitleButtonClick = [&](TDBGrid& sender, const std::string& field) {
    EXPECT_EQ(&sender, &grid);
    titles.push_back(field);
  };
  grid.OnDblClick = [&](TDBGrid&) { ++double_clicks; };
  grid.OnReturnPressed = [&](TDBGrid&) { ++returns; };
  QHeaderView* header = grid.horizontalHeader();
  for (int column : {2, 1}) {
    const int middle = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(middle, header->height() / 2));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Code", "Name"}));
  EXPECT_FALSE(header->isSortIndicatorShown());
  QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, Cell(grid, 1, 1));
  EXPECT_EQ(double_clicks, 1);
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Bert");
  QTest::keyClick(&grid, Qt::Key_Return);
  QTest::keyClick(&grid, Qt::Key_Enter);
  EXPECT_EQ(returns, 2);
  EXPECT_EQ(table.State(), tabula::dsBrowse);
}

// Clicks and keys move the dataset; the dataset moving elsewhere moves the grid; the grid's
// keys never insert, delete or edit.
TEST_F(DBGridTest, RowSelectionFollowsTheDataSetBothWays) {
  for (int i = 0; i < 30; ++i) AddPerson("P" + std::to_string(100 + i));
  table.First();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLineEdit(&window));
  auto* grid_widget = new TDBGrid(&window);
  layout->addWidget(grid_widget);
  auto* after = new QLineEdit(&window);
  layout->addWidget(after);
  TDBGrid& grid = *grid_widget;
  ShowGrid(grid);
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  grid.setFocus();
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, Cell(grid, 3, 1));
  EXPECT_EQ(table.RecNo(), 4);
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  ExpectFollows(grid);
  QTest::keyClick(&grid, Qt::Key_Down);
  EXPECT_EQ(table.RecNo(), 5);
  QTest::keyClick(&grid, Qt::Key_Up);
  QTest::keyClick(&grid, Qt::Key_Up);
  EXPECT_EQ(table.RecNo(), 3);
  QTest::keyClick(&grid, Qt::Key_End);
  EXPECT_EQ(table.RecNo(), 30);
  ExpectFollows(grid);
  // Down on the last row, Insert, Delete and typing change nothing.
  for (Qt::Key key : {Qt::Key_Down, Qt::Key_Insert, Qt::Key_Delete, Qt::Key_X, Qt::Key_F2}) {
    QTest::keyClick(&grid, key);
  }
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  EXPECT_EQ(table.RecordCount(), 30);
  EXPECT_EQ(table.RecNo(), 30);
  EXPECT_EQ(grid.Model().rowCount(), 30);
  QTest::keyClick(&grid, Qt::Key_Home);
  EXPECT_EQ(table.RecNo(), 1);
  QTest::keyClick(&grid, Qt::Key_PageDown);
  const int page = table.RecNo() - 1;
  EXPECT_GT(page, 3);
  EXPECT_TRUE(grid.viewport()->rect().contains(Cell(grid, page, 1)));
  QTest::keyClick(&grid, Qt::Key_PageUp);
  EXPECT_EQ(table.RecNo(), 1);

  // The dataset moves: the grid follows and shows the row.
  table.SetRecNo(25);
  ExpectFollows(grid);
  EXPECT_TRUE(grid.viewport()->rect().contains(Cell(grid, 24, 1)));
  table.Prior();
  ExpectFollows(grid);
  table.First();
  ExpectFollows(grid);

  // A move posts a pending edit, as the dataset does.
  table.Edit();
  table.FieldByName("Name").SetAsString("Changed");
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, Cell(grid, 2, 1));
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  EXPECT_EQ(table.FieldByName("Name").AsString(), "P102");
  EXPECT_EQ(Text(grid, 0, 1), "Changed");
  ExpectFollows(grid);

  // Tab leaves the grid.
  QTest::keyClick(&grid, Qt::Key_Tab);
  EXPECT_TRUE(after->hasFocus());
}

// A click on a boolean cell goes to its row and toggles the field, leaving the record in edit
// mode; a second click on the current cell edits it (a line edit cut to the field's size, a
// drop-down of a code list's texts), leaving the record in edit mode too.
TEST_F(DBGridTest, BooleanClicksToggleAndCurrentCellsEditInPlace) {
  AddPerson("Anna", "A", 0, true);
  AddPerson("Bert", "A", 0, false);
  table.First();
  // Clicks edit once the time for a double click has passed: keep it short here.
  struct TShortDoubleClick {
    QStyleHints* hints = QGuiApplication::styleHints();
    const int saved = hints->mouseDoubleClickInterval();
    TShortDoubleClick() { hints->setMouseDoubleClickInterval(50); }
    ~TShortDoubleClick() { hints->setMouseDoubleClickInterval(saved); }
  } short_double_click;
  TDBGrid grid;
  ShowGrid(grid);
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, Cell(grid, 1, 3));
  EXPECT_EQ(table.RecNo(), 2);
  EXPECT_EQ(table.State(), tabula::dsEdit);
  EXPECT_TRUE(table.FieldByName("Active").AsBoolean());
  EXPECT_EQ(grid.Model().data(grid.Model().index(1, 3), Qt::CheckStateRole).toInt(), Qt::Checked);
  WithOtherTable([](tabula::TTabulaTable& other) {
    other.Last();
    EXPECT_FALSE(other.FieldByName("Active").AsBoolean());
  });
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, Cell(grid, 1, 3));
  EXPECT_FALSE(table.FieldByName("Active").AsBoolean());
  table.Cancel();

  // A first click on another row only moves; the second edits that cell.
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, Cell(grid, 0, 1));
  EXPECT_EQ(table.RecNo(), 1);
  EXPECT_EQ(grid.findChild<QLineEdit*>(), nullptr);
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, Cell(grid, 0, 1));
  auto* line = WaitForEditor<QLineEdit>(grid);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->maxLength(), 20);
  EXPECT_EQ(line->text(), QStringLiteral("Anna"));
  line->setText(QStringLiteral("Änne"));
  QTest::keyClick(line, Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(table.State(), tabula::dsEdit);
  EXPECT_EQ(table.FieldByName("Name").AsString(), "\xc4nne");
  EXPECT_EQ(Text(grid, 0, 1), "\xc4nne");

  // Clicking another cell of the current row makes it current; clicking it again edits it.
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, Cell(grid, 0, 2));
  EXPECT_EQ(grid.findChild<QComboBox*>(), nullptr);
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, Cell(grid, 0, 2));
  auto* combo = WaitForEditor<QComboBox>(grid);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->currentText(), QStringLiteral("Alpha"));
  combo->setCurrentIndex(1);
  grid.setFocus();  // the editor loses the focus: its value is taken
  QCoreApplication::processEvents();
  EXPECT_EQ(table.FieldByName("Code").AsString(), "B");
  EXPECT_EQ(Text(grid, 0, 2), "Beta");
  table.Post();
  WithOtherTable([](tabula::TTabulaTable& other) {
    EXPECT_EQ(other.FieldByName("Name").AsString(), "\xc4nne");
    EXPECT_EQ(other.FieldByName("Code").AsString(), "B");
  });
}

// Another table component adds and changes records; after a refresh the grid shows them and
// the new count, and the current record stays current.
TEST_F(DBGridTest, RefreshShowsAnotherWritersRecordsAndKeepsTheCurrentRecord) {
  for (int i = 0; i < 40; ++i) AddPerson("P" + std::to_string(100 + i));
  table.SetIndexName("BY_NAME");
  table.SetRecNo(30);
  TDBGrid grid;
  ShowGrid(grid);
  ExpectFollows(grid);
  const int scroll = grid.verticalScrollBar()->value();
  WithOtherTable([](tabula::TTabulaTable& other) {
    other.Append();
    other.FieldByName("Name").SetAsString("P999");
    other.Post();
    other.Locate("Name", {"P129"}, 0);
    other.Edit();
    other.FieldByName("Name").SetAsString("P129x");
    other.Post();
  });
  EXPECT_EQ(grid.Model().rowCount(), 40);
  table.Refresh();
  EXPECT_EQ(grid.Model().rowCount(), 41);
  EXPECT_EQ(table.FieldByName("Name").AsString(), "P129x");
  EXPECT_EQ(Text(grid, 29, 1), "P129x");
  EXPECT_EQ(Text(grid, 40, 1), "P999");
  ExpectFollows(grid);
  EXPECT_EQ(grid.verticalScrollBar()->value(), scroll);
}

// Scrolling a large table page by page reads each row about once: no more than the rows shown
// and one block per page.
TEST_F(DBGridTest, ScrollingReadsOnlyTheRowsShown) {
  constexpr int kRecords = 10000;
  AddPeople(kRecords);
  table.First();
  TDBGrid grid;
  ShowGrid(grid);
  grid.setFocus();
  auto& dataset = table;
  const int block = grid.Model().BlockSize();
  int pages = 0;
  while (table.RecNo() < kRecords) {
    QTest::keyClick(&grid, Qt::Key_PageDown);
    grid.viewport()->repaint();
    ++pages;
    ASSERT_LT(pages, kRecords);
  }
  EXPECT_EQ(Text(grid, kRecords - 1, 1), "P" + std::to_string(kRecords - 1));
  std::printf("[ grid     ] %d records, %d pages of blocks of %d: %lld rows read\n", kRecords,
              pages, block, static_cast<long long>(dataset.RowsRead()));
  EXPECT_LE(dataset.RowsRead(), kRecords + static_cast<std::int64_t>(pages + 1) * block);
}

// How long a grid takes to show a large table that was just opened (printed; 100,000 records
// with TABULA_GRID_RECORDS=100000).
TEST_F(DBGridTest, ShowingAGridOnALargeTable) {
  const char* wanted = std::getenv("TABULA_GRID_RECORDS");
  const int records = wanted != nullptr ? std::atoi(wanted) : 20000;
  QElapsedTimer timer;
  timer.start();
  AddPeople(records);
  const qint64 built = timer.restart();
  table.Close();
  table.Open();
  const qint64 opened = timer.restart();
  TDBGrid grid;
  ShowGrid(grid);
  grid.viewport()->repaint();
  const qint64 shown = timer.elapsed();
  EXPECT_EQ(grid.Model().rowCount(), records);
  EXPECT_EQ(Text(grid, 0, 1), "P0");
  std::printf(
      "[ grid     ] %d records: built in %lld ms, opened in %lld ms, grid shown in %lld ms"
      " (%lld rows read)\n",
      records, static_cast<long long>(built), static_cast<long long>(opened),
      static_cast<long long>(shown), static_cast<long long>(table.RowsRead()));
  timer.restart();
  table.Last();
  QCoreApplication::processEvents();
  grid.viewport()->repaint();
  std::printf("[ grid     ] Last and repaint: %lld ms\n", static_cast<long long>(timer.elapsed()));
  EXPECT_EQ(grid.currentIndex().row(), records - 1);
}

}  // namespace
}  // namespace corvantis
