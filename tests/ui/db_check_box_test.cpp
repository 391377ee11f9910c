/*
 * Exercises the data-aware check box against the People table of TUiTableTest. The fixture adds
 * one record, puts a box in a layout inside the key-watching window, binds it to the shared source
 * and shows the window. Each test then picks a field with SetDataField before it clicks or types.
 * Clicks land on the indicator where the style places it for the box's mirrored drawing, and
 * results are read back from the box, the table's state and the values on disk.
 */
#include "ui/db_check_box.h"

#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include "tests/ui/controls_test_util.h"

namespace corvantis {
namespace {

class TDBCheckBoxTest : public TControlsTest {
 protected:
  void SetUp() override {
    TControlsTest::SetUp();
    AddPerson("Adams", "W", 0, false);
    table.First();
    auto* layout = new QVBoxLayout(&window);
    box = new TDBCheckBox(QStringLiteral("Active"), &window);
    layout->addWidget(box);
    box->SetDataSource(&source);
    ShowWindow();
  }

  // Where the style puts `element` of a right-to-left check box of this size and text.
  QRect SubElement(QStyle::SubElement element) const {
    QStyleOptionButton option;
    option.initFrom(box);
    // Right to left because the box draws like a mirrored check box (see the first test), so the
    // indicator is found where it is actually painted.
    option.direction = Qt::RightToLeft;
    option.text = box->text();
    return box->style()->subElementRect(element, &option, box);
  }

  // A user's click on the box itself.
  void ClickBox() {
    QTest::mouseClick(box, Qt::LeftButton, {}, SubElement(QStyle::SE_CheckBoxIndicator).center());
  }

  TDBCheckBox* box = nullptr;
};

TEST_F(TDBCheckBoxTest, DrawsTheTextLeftOfTheBoxAndStaysWhereTheLayoutStarts) {
  box->SetDataField("Active");
  auto render = [&](QCheckBox& check_box, Qt::LayoutDirection direction) {
    check_box.setLayoutDirection(direction);
    check_box.setChecked(true);
    check_box.resize(box->size());
    return check_box.grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  QCheckBox mirrored(box->text());
  QCheckBox plain(box->text());
  table.Edit();
  table.FieldByName("Active").SetAsBoolean(true);
  table.Post();
  // With the field true, the bound box must look like a right-to-left check box and unlike a
  // left-to-right one, while its own layout direction and its place in the layout stay as for left
  // to right.
  const QImage drawn = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(drawn, render(mirrored, Qt::RightToLeft));
  EXPECT_NE(drawn, render(plain, Qt::LeftToRight));
  EXPECT_EQ(box->layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(box->x(), window.layout()->contentsMargins().left());
}

TEST_F(TDBCheckBoxTest, ClickWritesTheFieldAtOnceAndLeavesTheRecordInEditMode) {
  const struct {
    const char* field;
    const char* checked;
    const char* unchecked;
  } rows[] = {
      {"Active", "True", "False"},  // boolean: true/false
      {"Name", "True", "False"},    // text: ValueChecked/ValueUnchecked
  };
  // Each row starts from a field cleared to null. A click checks the box and writes at once, a
  // second click unchecks it, and the space key checks it again, so the posted value is the
  // checked one. For the text field the strings are those of ValueChecked and ValueUnchecked as
  // the row lists them.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    table.Edit();
    table.FieldByName(row.field).Clear();
    table.Post();
    box->SetDataField(row.field);
    EXPECT_FALSE(box->isChecked());  // null shows unchecked
    int changes = 0;
    table.FieldByName(row.field).OnChange = [&](tabula::TField&) { ++changes; };
    ClickBox();
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(table.State(), tabula::dsEdit);
    EXPECT_EQ(changes, 1);  // written at once, where other controls see it
    EXPECT_EQ(table.FieldByName(row.field).AsString(), row.checked);
    ClickBox();
    EXPECT_EQ(table.FieldByName(row.field).AsString(), row.unchecked);
    QTest::keyClick(box, Qt::Key_Space);
    table.FieldByName(row.field).OnChange = nullptr;
    table.Post();
    EXPECT_EQ(Stored(row.field)[0], row.checked);
  }
}

TEST_F(TDBCheckBoxTest, ShowsCheckedOnlyForTheCheckedValue) {
  box->SetDataField("Name");
  box->SetValueChecked("Yes");
  box->SetValueUnchecked("No");
  // Matching ignores case, so "yes" checks the box; any other value, the empty one included, shows
  // unchecked. The last row leaves the box unchecked, so the click after the loop writes
  // ValueChecked.
  const struct {
    const char* stored;
    bool checked;
  } rows[] = {{"Yes", true}, {"yes", true}, {"No", false}, {"Maybe", false}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    table.Edit();
    table.FieldByName("Name").SetAsString(row.stored);
    table.Post();
    EXPECT_EQ(box->isChecked(), row.checked);
  }
  ClickBox();
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Yes");
}

TEST_F(TDBCheckBoxTest, ReadOnlyUndoesTheClick) {
  box->SetDataField("Active");
  box->SetReadOnly(true);
  ClickBox();
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  EXPECT_FALSE(table.FieldByName("Active").AsBoolean());
}

TEST_F(TDBCheckBoxTest, DisabledWithoutAnActiveDataset) {
  box->SetDataField("Active");
  EXPECT_TRUE(box->isEnabled());
  table.Close();
  EXPECT_FALSE(box->isEnabled());
  EXPECT_FALSE(box->isChecked());
}

TEST_F(TDBCheckBoxTest, RefusedEditGoesToOnErrorAndTheBoxShowsTheField) {
  box->SetDataField("Active");
  // The refused edit reaches OnError instead of escaping the click, and the box goes back to the
  // field's false value.
  table.BeforeEdit = [](tabula::TDataSet&) { throw tabula::EDatabaseError("Record locked"); };
  std::vector<std::string> errors;
  box->OnError = [&](TDBCheckBox&, const std::exception& E) { errors.push_back(E.what()); };
  ClickBox();
  EXPECT_EQ(errors, std::vector<std::string>{"Record locked"});
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(table.State(), tabula::dsBrowse);
}

}  // namespace
}  // namespace corvantis
