#include "ui/db_check_list_box.h"

#include <gtest/gtest.h>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QVBoxLayout>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "tests/ui/ui_test_util.h"

namespace corvantis {
namespace {

// A window around the check list with a second control to move the focus to; it records the
// keys that reach it.
class TWindow : public QWidget {
 public:
  TWindow() {
    auto* layout = new QVBoxLayout(this);
    box = new TSgDbCheckListBox(this);
    other = new QLineEdit(this);
    layout->addWidget(box);
    layout->addWidget(other);
    resize(300, 800);
  }
  TSgDbCheckListBox* box;
  QLineEdit* other;
  std::vector<int> keys;

 protected:
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

class TCheckListTest : public TUiTableTest {
 protected:
  void SetUp() override {
    TUiTableTest::SetUp();
    window = std::make_unique<TWindow>();
    box = window->box;
  }
  void TearDown() override {
    window.reset();
    TUiTableTest::TearDown();
  }

  void AddItems(int count) {
    for (int i = 0; i < count; ++i) box->addItem(QString("Item %1").arg(i));
  }
  // Eleven items bound to Flags of the open table, shown in an active window.
  void Bind(int items = 11) {
    AddItems(items);
    if (!table.Active()) table.Open();
    box->SetDataSource(&source);
    box->SetDataField("Flags");
    Show();
  }
  void Show() {
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  void Locate(const std::string& name) { ASSERT_TRUE(table.Locate("Name", {name}, 0)) << name; }

  std::vector<int> CheckedRows() const {
    std::vector<int> rows;
    for (int row = 0; row < box->count(); ++row) {
      if (box->item(row)->checkState() == Qt::Checked) rows.push_back(row);
    }
    return rows;
  }
  // Clicks the check box of `row` as the user does.
  void ClickCheckBox(int row) {
    QListWidgetItem* item = box->item(row);
    box->scrollToItem(item);
    QStyleOptionViewItem option;
    option.initFrom(box->viewport());
    option.rect = box->visualItemRect(item);
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = item->text();
    const QRect check =
        box->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, box);
    QTest::mouseClick(box->viewport(), Qt::LeftButton, {}, check.center());
  }
  // The stored Flags of `name`, read through a second table component; nullopt for null.
  std::optional<int> FlagsOnDisk(const std::string& name) {
    tabula::TTabulaTable reader;
    reader.SetDatabaseName(directory_);
    reader.SetTableName("People");
    reader.Open();
    EXPECT_TRUE(reader.Locate("Name", {name}, 0)) << name;
    const tabula::TField& flags = reader.FieldByName("Flags");
    std::optional<int> result;
    if (!flags.IsNull()) result = flags.AsInteger();
    reader.Close();
    return result;
  }
  void AddPersonWithNullFlags(const std::string& name) {
    AddPerson(name);
    Locate(name);
    table.Edit();
    table.FieldByName("Flags").Clear();
    table.Post();
  }

  std::unique_ptr<TWindow> window;
  TSgDbCheckListBox* box = nullptr;  // owned by window
};

TEST_F(TCheckListTest, ShowsTheBitsOfTheFieldOfEachRecord) {
  struct TCase {
    const char* name;
    int flags;
    std::vector<int> checked;
  };
  const std::vector<TCase> cases = {
      {"Five", 5, {0, 2}},
      {"Zero", 0, {}},
      {"Highest item", 1024 | 1, {0, 10}},
      {"Above the items", 4096, {}},
      {"Sign bit", INT_MIN | 2, {1}},
      {"Every bit", -1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const TCase& c : cases) AddPerson(c.name, "", c.flags);
  AddPersonWithNullFlags("Null");
  Bind();
  for (const TCase& c : cases) {
    Locate(c.name);
    EXPECT_EQ(CheckedRows(), c.checked) << c.name;
  }
  Locate("Five");
  Locate("Null");
  EXPECT_EQ(CheckedRows(), std::vector<int>{});
  EXPECT_TRUE(box->isEnabled());
}

TEST_F(TCheckListTest, AClickEditsTheRecordAndThePostWritesOnlyTheItemsBits) {
  AddPerson("Ann", "", 4096 | 1);
  Bind();
  EXPECT_EQ(CheckedRows(), std::vector<int>{0});
  ASSERT_EQ(table.State(), tabula::dsBrowse);

  ClickCheckBox(2);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));
  EXPECT_EQ(table.State(), tabula::dsEdit);
  EXPECT_TRUE(box->DataLink().IsModified());
  table.Post();
  EXPECT_EQ(table.FieldByName("Flags").AsInteger(), 5);
  EXPECT_EQ(FlagsOnDisk("Ann"), 5);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));
}

TEST_F(TCheckListTest, ANullFieldShowsNothingCheckedAndNothingCheckedStoresZero) {
  AddPersonWithNullFlags("Ann");
  Bind();
  EXPECT_EQ(CheckedRows(), std::vector<int>{});
  ClickCheckBox(3);
  ClickCheckBox(3);
  EXPECT_EQ(CheckedRows(), std::vector<int>{});
  table.Post();
  EXPECT_EQ(FlagsOnDisk("Ann"), 0);
}

TEST_F(TCheckListTest, SpaceTogglesTheCurrentItemLikeAClick) {
  AddPerson("Ann", "", 0);
  Bind();
  box->setFocus();
  box->setCurrentRow(1);
  QTest::keyClick(box, Qt::Key_Space);
  EXPECT_EQ(CheckedRows(), std::vector<int>{1});
  EXPECT_EQ(table.State(), tabula::dsEdit);
  table.Post();
  EXPECT_EQ(FlagsOnDisk("Ann"), 2);
}

TEST_F(TCheckListTest, EscapeShowsTheFieldAgainAndGoesOnToTheWindow) {
  AddPerson("Ann", "", 5);
  Bind();
  box->setFocus();
  ClickCheckBox(1);
  ClickCheckBox(2);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 1}));

  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));
  EXPECT_FALSE(box->DataLink().IsModified());
  EXPECT_EQ(window->keys, std::vector<int>{Qt::Key_Escape});
  // Cancelling the record is the window's part; a post now writes nothing of the control.
  table.Post();
  EXPECT_EQ(FlagsOnDisk("Ann"), 5);

  // Other keys stay with the list.
  QTest::keyClick(box, Qt::Key_Down);
  EXPECT_EQ(window->keys, std::vector<int>{Qt::Key_Escape});
}

TEST_F(TCheckListTest, LeavingTheControlWritesTheFieldAndAFailureKeepsTheFocus) {
  AddPerson("Ann", "", 0);
  Bind();
  box->setFocus();
  ASSERT_TRUE(box->hasFocus());
  ClickCheckBox(4);
  window->other->setFocus();
  EXPECT_EQ(table.State(), tabula::dsEdit);
  EXPECT_EQ(table.FieldByName("Flags").AsInteger(), 16);
  EXPECT_FALSE(box->DataLink().IsModified());

  table.FieldByName("Flags").OnChange = [](tabula::TField&) {
    throw tabula::EDatabaseError("refused");
  };
  // Space goes to the list while the focus is elsewhere; the focus-out is then delivered to
  // the list alone. (Raised through Qt's own change of focus, the error would skip Qt's
  // clean-up there, which the sanitizer run reports as a leak.)
  box->setCurrentRow(5);
  QTest::keyClick(box, Qt::Key_Space);
  ASSERT_TRUE(box->DataLink().IsModified());
  ASSERT_TRUE(window->other->hasFocus());
  QFocusEvent focus_out(QEvent::FocusOut, Qt::TabFocusReason);
  EXPECT_THROW(QApplication::sendEvent(box, &focus_out), tabula::EDatabaseError);
  EXPECT_TRUE(box->hasFocus());
  table.FieldByName("Flags").OnChange = nullptr;
  table.Cancel();
}

TEST_F(TCheckListTest, BindingToAFieldOfAnotherTypeIsRefused) {
  AddPerson("Ann", "", 5);
  Bind();
  try {
    box->SetDataField("Name");
    FAIL() << "no exception";
  } catch (const EInvalidFieldType& error) {
    EXPECT_STREQ(error.what(), "TSgDbCheckListBox.DataField must be of type ftInteger");
  }
  EXPECT_EQ(box->DataField(), "Flags");
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));

  // The same check against the new source's field.
  tabula::TDataSource other_source;
  other_source.SetDataSet(&table);
  box->SetDataSource(nullptr);
  box->SetDataField("Code");
  EXPECT_THROW(box->SetDataSource(&other_source), EInvalidFieldType);
  EXPECT_EQ(box->DataSource(), nullptr);
}

TEST_F(TCheckListTest, ABindingMadeWhileClosedIsCheckedWhenTheDatasetOpens) {
  AddPerson("Ann", "", 5);
  table.Close();
  AddItems(11);
  box->SetDataSource(&source);
  box->SetDataField("Name");  // closed: accepted
  EXPECT_EQ(box->DataField(), "Name");
  tabula::TFieldDataLink later_link;  // a control bound after the check list
  later_link.SetDataSource(&source);
  later_link.SetFieldName("Flags");
  bool after_open = false;
  table.AfterOpen = [&](tabula::TDataSet&) { after_open = true; };

  // The dataset opens as usual; the check list treats the field as unbound.
  EXPECT_NO_THROW(table.Open());
  EXPECT_TRUE(after_open);
  ASSERT_NE(later_link.Field(), nullptr);
  EXPECT_EQ(later_link.Field()->AsInteger(), 5);
  EXPECT_EQ(CheckedRows(), std::vector<int>{});
  EXPECT_FALSE(box->isEnabled());

  // An integer field binds on the open dataset.
  box->SetDataField("Flags");
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));
  EXPECT_TRUE(box->isEnabled());
}

TEST_F(TCheckListTest, ReadOnlyTogglesTheBoxButNeitherEditsNorMarksModified) {
  AddPerson("Ann", "", 5);
  Bind();
  box->SetReadOnly(true);
  EXPECT_TRUE(box->DataLink().ReadOnly());
  ClickCheckBox(1);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  EXPECT_FALSE(box->DataLink().IsModified());

  // Nor while the record is being edited by others.
  table.Edit();
  ClickCheckBox(3);
  EXPECT_FALSE(box->DataLink().IsModified());
  window->other->setFocus();
  table.Post();
  EXPECT_EQ(FlagsOnDisk("Ann"), 5);
}

TEST_F(TCheckListTest, ADatasetThatCannotBeEditedKeepsTheBoxes) {
  AddPerson("Ann", "", 5);
  table.Close();
  table.SetReadOnly(true);
  Bind();
  ClickCheckBox(1);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  EXPECT_FALSE(box->DataLink().IsModified());
}

TEST_F(TCheckListTest, ARefusedEditShowsTheFieldAgainAndPropagates) {
  AddPerson("Ann", "", 5);
  Bind();
  table.BeforeEdit = [](tabula::TDataSet&) { throw tabula::EDatabaseError("locked"); };
  box->setFocus();
  box->setCurrentRow(1);
  // Delivered to the list's own event handling: raised through QApplication::notify, the
  // error would skip Qt's clean-up there, which the sanitizer run reports as a leak.
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  EXPECT_THROW(static_cast<QObject*>(box)->event(&space), tabula::EDatabaseError);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  table.BeforeEdit = nullptr;
  // The list still works afterwards, and no error is left over.
  EXPECT_NO_THROW(ClickCheckBox(1));
  EXPECT_EQ(table.State(), tabula::dsEdit);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 1, 2}));
}

TEST_F(TCheckListTest, ItemsBeyondThirtyTwoShareTheBitsOfTheFirst) {
  AddPerson("Ann", "", 1 | 2);
  Bind(40);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 1, 32, 33}));
  // Items 0 and 32 both checked store bit 0 once.
  ClickCheckBox(34);
  table.Post();
  EXPECT_EQ(FlagsOnDisk("Ann"), 1 | 2 | 4);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 1, 2, 32, 33, 34}));
  // One of two items of a bit unchecked: the other still sets it.
  ClickCheckBox(33);
  ClickCheckBox(31);
  table.Post();
  EXPECT_EQ(FlagsOnDisk("Ann"), INT_MIN | 1 | 2 | 4);
}

TEST_F(TCheckListTest, ACheckStateSetByTheApplicationChangesOnlyWhatIsShown) {
  AddPerson("Ann", "", 5);
  Bind();
  box->item(3)->setCheckState(Qt::Checked);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  EXPECT_FALSE(box->DataLink().IsModified());
}

TEST_F(TCheckListTest, ItemsAddedLaterShowTheirBits) {
  AddPerson("Ann", "", 4 | 8);
  Bind(3);
  EXPECT_EQ(CheckedRows(), std::vector<int>{2});
  AddItems(2);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{2, 3}));
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  EXPECT_TRUE(box->item(4)->flags() & Qt::ItemIsUserCheckable);
}

TEST_F(TCheckListTest, WithoutAnActiveSourceTheListShowsNothingAndIsDisabled) {
  AddPerson("Ann", "", 5);
  AddItems(11);
  EXPECT_FALSE(box->isEnabled());
  auto own_source = std::make_unique<tabula::TDataSource>();
  own_source->SetDataSet(&table);
  box->SetDataSource(own_source.get());
  box->SetDataField("Flags");
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));
  EXPECT_TRUE(box->isEnabled());

  table.Close();
  EXPECT_EQ(CheckedRows(), std::vector<int>{});
  EXPECT_FALSE(box->isEnabled());
  table.Open();
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));

  own_source.reset();
  EXPECT_EQ(box->DataSource(), nullptr);
  EXPECT_EQ(CheckedRows(), std::vector<int>{});
  EXPECT_FALSE(box->isEnabled());
  box->SetDataSource(&source);
  EXPECT_EQ(CheckedRows(), (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace corvantis
