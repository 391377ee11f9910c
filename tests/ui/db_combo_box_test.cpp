/*
 * Exercises the data-aware combo box, which shows the text of a code list for the code stored in
 * the Code field. The fixture holds three records: one with a listed code, one with an unlisted
 * code and one null. It also adds a line edit to take the focus and a focused drop-down-list
 * combo. NewCombo adds further combos bound to the same field, so a test can watch one combo see
 * another's write. Tests move through records, type or click, and then compare shown text, field
 * value, dataset state and the values on disk.
 */
#include "ui/db_combo_box.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "tests/ui/controls_test_util.h"

namespace corvantis {
namespace {

// Pairs of shown text and stored code. Order matters: Down from no selection picks the first
// entry, and typing "Re" picks "Read Only" because it comes before "Restricted".
const TCodeList kAccess = {
    {"Full Read/Write", "W"}, {"Read Only", "R"}, {"No Access", "N"}, {"Restricted", "X"}};

class TDBComboBoxTest : public TControlsTest {
 protected:
  void SetUp() override {
    TControlsTest::SetUp();
    AddPerson("Adams", "R");
    AddPerson("Baker", "Z");  // no code of the list
    AddPerson("Clark");       // null
    table.First();
    layout = new QVBoxLayout(&window);
    other = new QLineEdit(&window);
    layout->addWidget(other);
    combo = NewCombo(TDBComboBox::csDropDownList);
    ShowWindow();
    combo->setFocus();
  }

  TDBComboBox* NewCombo(TDBComboBox::TComboStyle style) {
    auto* box = new TDBComboBox(&window);
    layout->addWidget(box);
    box->SetStyle(style);
    box->SetCodeList(kAccess);
    box->SetDataSource(&source);
    box->SetDataField("Code");
    box->show();  // the layout would show it only when the event loop runs
    return box;
  }

  // Moves to the record of `name` (browsing).
  void GoTo(const std::string& name) { ASSERT_TRUE(table.Locate("Name", {name}, 0)) << name; }

  QVBoxLayout* layout = nullptr;
  QLineEdit* other = nullptr;
  TDBComboBox* combo = nullptr;
};

TEST_F(TDBComboBoxTest, ShowsTheTextOfTheStoredCode) {
  TDBComboBox* drop_down = NewCombo(TDBComboBox::csDropDown);
  const struct {
    const char* name;
    int index;
    const char* list_text;  // csDropDownList
    const char* text;       // csDropDown
  } rows[] = {
      {"Adams", 1, "Read Only", "Read Only"},
      {"Baker", -1, "", "Z"},
      {"Clark", -1, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GoTo(row.name);
    EXPECT_EQ(combo->currentIndex(), row.index);
    EXPECT_EQ(combo->currentText(), row.list_text);
    EXPECT_EQ(drop_down->currentIndex(), row.index);
    EXPECT_EQ(drop_down->currentText(), row.text);
  }
}

TEST_F(TDBComboBoxTest, AnUnknownCodeStaysUnlessTheUserChooses) {
  TDBComboBox* drop_down = NewCombo(TDBComboBox::csDropDown);
  // Moving the focus through both boxes and posting a change to another field must leave Baker's
  // unlisted "Z" in place; index 1 of Stored is Baker, the second record.
  GoTo("Baker");
  drop_down->setFocus();
  combo->setFocus();
  other->setFocus();
  table.Edit();
  table.FieldByName("Flags").SetAsInteger(5);
  table.Post();
  EXPECT_EQ(Stored("Code")[1], "Z");
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Down);  // the first entry
  EXPECT_EQ(table.State(), tabula::dsEdit);
  EXPECT_EQ(table.FieldByName("Code").AsString(), "W");
  EXPECT_EQ(drop_down->currentText(), "Full Read/Write");  // the other box saw the write
  table.Post();
  EXPECT_EQ(Stored("Code")[1], "W");
}

TEST_F(TDBComboBoxTest, TypingChoosesTheFirstEntryBeginningWithTheText) {
  const struct {
    const char* typed;
    const char* text;
    const char* code;
  } rows[] = {
      {"Re", "Read Only", "R"},     {"res", "Restricted", "X"}, {"n", "No Access", "N"},
      {"Read O", "Read Only", "R"}, {"Rx", "Read Only", "R"},  // no match: the "R" stays
  };
  // Each row starts on Clark's null code with a fresh list combo, and Cancel plus delete undo it.
  // In "Rx" the "R" chooses Read Only and the unmatched "x" leaves that choice.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    GoTo("Clark");
    TDBComboBox* box = NewCombo(TDBComboBox::csDropDownList);
    QTest::keyClicks(box, row.typed);
    EXPECT_EQ(box->currentText(), row.text);
    EXPECT_EQ(table.FieldByName("Code").AsString(), row.code);
    EXPECT_EQ(table.State(), tabula::dsEdit);
    table.Cancel();
    delete box;
  }
}

TEST_F(TDBComboBoxTest, ClearKeyEmptiesTheField) {
  GoTo("Adams");
  QTest::keyClick(combo, Qt::Key_Delete);  // no clear key yet
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  combo->SetClearKey(QKeySequence(Qt::Key_Delete));
  QTest::keyClick(combo, Qt::Key_Delete);
  EXPECT_EQ(combo->currentIndex(), -1);
  EXPECT_EQ(table.State(), tabula::dsEdit);
  // Cleared to null, which Stored reads back as the empty string.
  EXPECT_TRUE(table.FieldByName("Code").IsNull());
  table.Post();
  EXPECT_EQ(Stored("Code")[0], "");
}

TEST_F(TDBComboBoxTest, DropDownStoresTypedTextOnReturnOrLeaving) {
  TDBComboBox* box = NewCombo(TDBComboBox::csDropDown);
  const struct {
    const char* typed;
    bool leave;  // else Return
    const char* code;
    const char* shown;
  } rows[] = {
      {"read only", false, "R", "Read Only"},  // an entry's text, any case
      {"no", true, "N", "No Access"},          // completed inline from the entries
      {"qz", false, "q", "q"},                 // other text, cut to the field's size
      {"", true, "", ""},                      // empty: the field is emptied
  };
  // Each row empties the editor of Adams's combo, types, and then commits by Return or by moving
  // the focus; the field keeps "R" until then. The last lines put "R" back for the next row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    GoTo("Adams");
    box->setFocus();
    box->lineEdit()->selectAll();
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, row.typed);
    EXPECT_EQ(table.State(), tabula::dsEdit);
    EXPECT_EQ(table.FieldByName("Code").AsString(), "R");  // not written yet
    if (row.leave) {
      other->setFocus();
    } else {
      QTest::keyClick(box, Qt::Key_Return);
    }
    EXPECT_EQ(table.FieldByName("Code").AsString(), row.code);
    EXPECT_EQ(box->currentText(), row.shown);
    table.Post();
    EXPECT_EQ(Stored("Code")[0], row.code);
    table.Edit();
    table.FieldByName("Code").SetAsString("R");
    table.Post();
  }
}

TEST_F(TDBComboBoxTest, EscapeDiscardsTypedTextAndGoesOnToTheWindow) {
  TDBComboBox* box = NewCombo(TDBComboBox::csDropDown);
  GoTo("Adams");
  box->setFocus();
  box->lineEdit()->selectAll();
  QTest::keyClicks(box, "qq");
  // Earlier keys are dropped so that only what the Escape passes on is checked. After Escape the
  // shown text is the field's again, and leaving the box afterwards writes nothing.
  window.keys.clear();
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_EQ(box->currentText(), "Read Only");
  EXPECT_EQ(window.keys, std::vector<int>{Qt::Key_Escape});
  other->setFocus();
  EXPECT_EQ(table.FieldByName("Code").AsString(), "R");
}

TEST_F(TDBComboBoxTest, ReadOnlyUndoesAChoice) {
  GoTo("Adams");
  combo->SetReadOnly(true);
  // Neither the Down key nor typing changes the shown entry or puts the table into edit mode.
  QTest::keyClick(combo, Qt::Key_Down);
  QTest::keyClicks(combo, "n");
  EXPECT_EQ(combo->currentText(), "Read Only");
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  // Closing the dataset disables the combo and clears its selection.
  table.Close();
  EXPECT_FALSE(combo->isEnabled());
  EXPECT_EQ(combo->currentIndex(), -1);
}

}  // namespace
}  // namespace corvantis
