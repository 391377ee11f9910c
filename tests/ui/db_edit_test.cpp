/*
 * Tests a data-aware line edit that is bound through the shared data source to a field of the test
 * table, usually Name and in one test Flags. SetUp adds two people and moves to the first record.
 * It puts the edit and a plain QLineEdit into the window, binds the edit, shows the window and
 * gives the edit the focus. Each test then sends keys or moves the focus, and checks the edit's
 * text, the table's state and what Stored reports.
 */
#include "ui/db_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QVBoxLayout>

#include "tests/ui/controls_test_util.h"

namespace corvantis {
namespace {

class TDBEditTest : public TControlsTest {
 protected:
  void SetUp() override {
    TControlsTest::SetUp();
    // The 7 becomes Adams's Flags value, which the refused-value test expects to survive a
    // rejected entry.
    AddPerson("Adams", "W", 7);
    AddPerson("Baker", "R", 8);
    table.First();
    auto* layout = new QVBoxLayout(&window);
    edit = new TDBEdit(&window);
    // A second widget that can take the focus, so a test can make the edit lose the focus and
    // write its field.
    other = new QLineEdit(&window);
    layout->addWidget(edit);
    layout->addWidget(other);
    edit->SetDataSource(&source);
    edit->SetDataField("Name");
    ShowWindow();
    edit->setFocus();
  }

  // Replaces the edit's text as a user does: select all, then type.
  void TypeOver(const QString& text) {
    // Ctrl+A selects the whole text first, so the typed characters replace it rather than being
    // added to it.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
  }

  TDBEdit* edit = nullptr;
  QLineEdit* other = nullptr;
};

TEST_F(TDBEditTest, FollowsTheRecordAndIsDisabledWithoutAnActiveDataset) {
  EXPECT_EQ(edit->text(), "Adams");
  table.Next();
  EXPECT_EQ(edit->text(), "Baker");
  // Closing the table empties the edit as well as disabling it, and reopening it shows the first
  // record again.
  table.Close();
  EXPECT_FALSE(edit->isEnabled());
  EXPECT_EQ(edit->text(), "");
  table.Open();
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_EQ(edit->text(), "Adams");
  TDBEdit unbound;
  EXPECT_FALSE(unbound.isEnabled());
}

TEST_F(TDBEditTest, TypingEditsAndReturnLeavingOrPostWritesTheField) {
  const struct {
    const char* name;
    std::function<void()> write;
  } rows[] = {
      {"Return", [this] { QTest::keyClick(edit, Qt::Key_Return); }},
      {"leaving", [this] { other->setFocus(); }},
      {"posting", [this] { table.UpdateRecord(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts again from the first record with the focus on the edit, because the row
    // before it moved the focus and posted.
    table.First();
    edit->setFocus();
    TypeOver("Abel");
    EXPECT_EQ(table.State(), tabula::dsEdit);
    EXPECT_EQ(edit->text(), "Abel");  // the edit-mode refresh did not overwrite the typing
    // Typing puts the record into edit mode, but the field keeps its old value until one of the
    // three ways of writing it runs.
    EXPECT_EQ(table.FieldByName("Name").AsString(), "Adams");
    row.write();
    EXPECT_EQ(table.FieldByName("Name").AsString(), "Abel");
    // Writing the field does not post the record; the row posts it explicitly.
    EXPECT_EQ(table.State(), tabula::dsEdit);
    table.Post();
    EXPECT_EQ(Stored("Name"), (std::vector<std::string>{"Abel", "Baker"}));
    // Puts Adams back so that the next row starts from the same stored data.
    table.Edit();
    table.FieldByName("Name").SetAsString("Adams");
    table.Post();
  }
}

TEST_F(TDBEditTest, TextLongerThanTheFieldIsCutToItsSize) {
  // Thirty characters; since Name holds 20, both typing and pasting must keep only A through T.
  const QString thirty = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ1234");
  const struct {
    const char* name;
    std::function<void()> enter;
  } rows[] = {
      {"typing", [&] { TypeOver(thirty); }},
      {"pasting",
       [&] {
         QApplication::clipboard()->setText(thirty);
         QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
         QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    table.First();
    row.enter();
    EXPECT_EQ(edit->text(), thirty.left(20));  // Name holds 20 characters
    table.Post();
    EXPECT_EQ(Stored("Name")[0], "ABCDEFGHIJKLMNOPQRST");
  }
}

TEST_F(TDBEditTest, PasswordCharacterMasksTheText) {
  edit->SetPasswordChar('*');
  EXPECT_EQ(edit->text(), "Adams");
  // Only the displayed text is masked, one mask character for each character of the value; the
  // value itself stays as it is.
  EXPECT_EQ(edit->displayText(), "*****");
  TypeOver("xy");
  EXPECT_EQ(edit->displayText(), "**");
  edit->SetPasswordChar('\0');
  EXPECT_EQ(edit->displayText(), "xy");
}

TEST_F(TDBEditTest, EscapeShowsTheFieldAgainAndGoesOnToTheWindow) {
  TypeOver("Zed");
  // Clears the keys the window recorded while typing, so that only the Escape forwarded by the
  // edit is left.
  window.keys.clear();
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_EQ(edit->text(), "Adams");
  EXPECT_EQ(window.keys, std::vector<int>{Qt::Key_Escape});
  // The discarded typing is not written when the edit is left.
  other->setFocus();
  table.Post();
  EXPECT_EQ(Stored("Name")[0], "Adams");
}

TEST_F(TDBEditTest, ReadOnlyRefusesTyping) {
  edit->SetReadOnly(true);
  QTest::keyClicks(edit, "Zed");
  EXPECT_EQ(edit->text(), "Adams");
  // Keys refused in read-only mode must not put the record into edit mode either.
  EXPECT_EQ(table.State(), tabula::dsBrowse);
  edit->SetReadOnly(false);
  QTest::keyClicks(edit, "s");
  EXPECT_EQ(table.State(), tabula::dsEdit);
}

TEST_F(TDBEditTest, RefusedValueGoesToOnErrorAndKeepsTheFocus) {
  edit->SetDataField("Flags");
  std::vector<std::string> errors;
  edit->OnError = [&](TDBEdit&, const std::exception& E) { errors.push_back(E.what()); };
  // Flags holds an integer, so leaving the edit with x1 in it is refused; the message has to name
  // the entered text.
  TypeOver("x1");
  other->setFocus();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("x1"), std::string::npos) << errors[0];
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_EQ(table.FieldByName("Flags").AsInteger(), 7);
  // An acceptable value written with Return raises no second error and is stored once the record
  // is posted.
  TypeOver("12");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(errors.size(), 1u);
  table.Post();
  EXPECT_EQ(Stored("Flags")[0], "12");
}

}  // namespace
}  // namespace corvantis
