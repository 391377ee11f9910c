/*
 * Tests a navigator bar of eight buttons that is bound to the shared table holding Adams, Baker
 * and Clark, and stands on the first record. The helpers read the current record's Name, encode
 * each button's enabled state as a digit, and start an edit that is not yet posted. The tests
 * check what each button does, which buttons are enabled in each state and position of the
 * dataset, and the tooltips and shortcuts. They also check the OnClick, OnConfirmDelete and
 * OnError callbacks, and how BtnClick differs from a real click.
 */
#include "ui/db_navigator.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "tests/ui/controls_test_util.h"

namespace corvantis {
namespace {

class TDBNavigatorTest : public TControlsTest {
 protected:
  void SetUp() override {
    TControlsTest::SetUp();
    AddPerson("Adams");
    AddPerson("Baker");
    AddPerson("Clark");
    table.First();
    auto* layout = new QVBoxLayout(&window);
    navigator = new TDBNavigator(&window);
    layout->addWidget(navigator);
    navigator->SetDataSource(&source);
    ShowWindow();
  }

  // Reads the current record's field, which includes a value that is being edited or inserted but
  // has not been posted yet.
  std::string Name() const { return table.FieldByName("Name").AsString(); }

  // "1" for an enabled button, "0" for a disabled one, in button order.
  std::string EnabledStates() const {
    std::string states;
    // The index is cast to TNavigateBtn, so the string follows the enum order; for example,
    // 00111100 means first and prior are off, next through delete are on, and post and cancel are
    // off.
    for (int i = 0; i < kNavigateBtnCount; ++i) {
      states += navigator->Button(static_cast<TNavigateBtn>(i))->isEnabled() ? '1' : '0';
    }
    return states;
  }

  // Leaves the record in edit mode with an unposted change, for the rows that post, cancel or
  // move.
  void EditName(const std::string& name) {
    table.Edit();
    table.FieldByName("Name").SetAsString(name);
  }

  TDBNavigator* navigator = nullptr;
};

TEST_F(TDBNavigatorTest, ClickingEachButtonDoesItsWork) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    TNavigateBtn button;
    const char* current;  // the name on the current record afterwards
    tabula::TDataSetState state;
    std::vector<std::string> stored;
  } rows[] = {
      {"first",
       [&] { table.Last(); },
       nbFirst,
       "Adams",
       tabula::dsBrowse,
       {"Adams", "Baker", "Clark"}},
      {"prior",
       [&] { table.Last(); },
       nbPrior,
       "Baker",
       tabula::dsBrowse,
       {"Adams", "Baker", "Clark"}},
      {"next", [] {}, nbNext, "Baker", tabula::dsBrowse, {"Adams", "Baker", "Clark"}},
      {"last", [] {}, nbLast, "Clark", tabula::dsBrowse, {"Adams", "Baker", "Clark"}},
      {"next posts",
       [&] { EditName("Abel"); },
       nbNext,
       "Baker",
       tabula::dsBrowse,
       {"Abel", "Baker", "Clark"}},
      {"insert", [] {}, nbInsert, "", tabula::dsInsert, {"Adams", "Baker", "Clark"}},
      {"delete", [] {}, nbDelete, "Baker", tabula::dsBrowse, {"Baker", "Clark"}},
      {"post",
       [&] { EditName("Abel"); },
       nbPost,
       "Abel",
       tabula::dsBrowse,
       {"Abel", "Baker", "Clark"}},
      {"cancel",
       [&] { EditName("Abel"); },
       nbCancel,
       "Adams",
       tabula::dsBrowse,
       {"Adams", "Baker", "Clark"}},
  };
  // Each row rebuilds the table from scratch, so that a record deleted or posted by an earlier row
  // cannot change what a later row stores.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    table.Close();
    // Removes the table's files from the test directory so that CreateTable starts with an empty
    // table.
    std::system(("rm -rf '" + directory_ + "'/* ").c_str());
    table.CreateTable();
    AddPerson("Adams");
    AddPerson("Baker");
    AddPerson("Clark");
    table.First();
    row.prepare();
    QTest::mouseClick(navigator->Button(row.button), Qt::LeftButton);
    // For example, the "next posts" row shows that moving with an edit pending posts it first, so
    // Abel is stored, and the "delete" row leaves Baker current.
    EXPECT_EQ(Name(), row.current);
    EXPECT_EQ(table.State(), row.state);
    EXPECT_EQ(Stored("Name"), row.stored);
  }
}

TEST_F(TDBNavigatorTest, ButtonsFollowTheDatasetsStateAndPosition) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    const char* enabled;  // first prior next last insert delete post cancel
  } rows[] = {
      {"first record", [] {}, "00111100"},
      {"middle record", [&] { table.Next(); }, "11111100"},
      {"end", [&] { table.Last(); }, "11001100"},
      {"editing", [&] { table.Edit(); }, "00110011"},
      {"inserting", [&] { table.Insert(); }, "00110011"},
      {"inactive", [&] { table.Close(); }, "00000000"},
      {"read-only table",
       [&] {
         table.Close();
         table.SetReadOnly(true);
         table.Open();
         table.First();
       },
       "00110000"},
      {"empty (last: it deletes every record)",
       [&] {
         while (!table.IsEmpty()) table.Delete();
       },
       "00001000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    table.Close();
    // Clears the read-only flag that the read-only row sets, so the row after it, which deletes
    // every record, can write.
    table.SetReadOnly(false);
    table.Open();  // stands on the first record: first and prior are off
    row.prepare();
    // For example, "end" gives 11001100: first and prior are on, next and last are off, insert and
    // delete are on, and post and cancel are off.
    EXPECT_EQ(EnabledStates(), row.enabled);
  }
}

// A tooltip is the hint followed by the shortcut in parentheses, while the accessible name is the
// hint alone; with no shortcut the parentheses are dropped.
TEST_F(TDBNavigatorTest, HintsAreToolTipsWithTheShortcutAndAccessibleNames) {
  const char* tips[] = {
      "Move to first record (Ctrl+Home)",
      "Move to prior record (Ctrl+PgUp)",
      "Move to next record (Ctrl+PgDown)",
      "Move to last record (Ctrl+End)",
      "Insert new record (Ctrl+Ins)",
      "Delete current record (Ctrl+Del)",
      "Post changes of current record (Ctrl+Return)",
      "Cancel changes made to current record (Esc)",
  };
  for (int i = 0; i < kNavigateBtnCount; ++i) {
    const auto button = static_cast<TNavigateBtn>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(navigator->Button(button)->toolTip(), tips[i]);
    EXPECT_EQ(navigator->Button(button)->accessibleName(), navigator->Hint(button));
    EXPECT_FALSE(navigator->Button(button)->icon().isNull());
  }
  navigator->SetHint(nbPost, "Save");
  navigator->SetShortcut(nbPost, QKeySequence(Qt::Key_F2));
  EXPECT_EQ(navigator->Button(nbPost)->toolTip(), "Save (F2)");
  EXPECT_EQ(navigator->Button(nbPost)->accessibleName(), "Save");
  navigator->SetShortcut(nbPost, QKeySequence());
  EXPECT_EQ(navigator->Button(nbPost)->toolTip(), "Save");
}

TEST_F(TDBNavigatorTest, ShortcutsWorkAnywhereInTheWindowExceptEscape) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* current;
    tabula::TDataSetState state;
    int clicks;
  } rows[] = {
      {"last", [] {}, Qt::Key_End, Qt::ControlModifier, "Clark", tabula::dsBrowse, 1},
      {"first", [&] { table.Last(); }, Qt::Key_Home, Qt::ControlModifier, "Adams", tabula::dsBrowse,
       1},
      {"next", [] {}, Qt::Key_PageDown, Qt::ControlModifier, "Baker", tabula::dsBrowse, 1},
      {"prior", [&] { table.Last(); }, Qt::Key_PageUp, Qt::ControlModifier, "Baker",
       tabula::dsBrowse, 1},
      {"insert", [] {}, Qt::Key_Insert, Qt::ControlModifier, "", tabula::dsInsert, 1},
      {"a disabled button", [] {}, Qt::Key_Home, Qt::ControlModifier, "Adams", tabula::dsBrowse, 0},
      {"escape is the window's", [&] { EditName("Abel"); }, Qt::Key_Escape, Qt::NoModifier, "Abel",
       tabula::dsEdit, 0},
      {"post", [&] { EditName("Abel"); }, Qt::Key_Return, Qt::ControlModifier, "Abel",
       tabula::dsBrowse, 1},
  };
  int clicks = 0;
  navigator->OnClick = [&](TDBNavigator&, TNavigateBtn) { ++clicks; };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cancel throws away the edit or insert that the row before left open, so every row starts in
    // browse mode on the first record.
    table.Cancel();
    table.First();
    row.prepare();
    clicks = 0;
    // The keys go to the window rather than to the navigator, so its shortcuts have to work from
    // anywhere in the window.
    QTest::keyClick(&window, row.key, row.modifiers);
    EXPECT_EQ(Name(), row.current);
    EXPECT_EQ(table.State(), row.state);
    EXPECT_EQ(clicks, row.clicks);
  }
  // Abel is stored by the post row, the last of the rows; the Escape row before it left its edit
  // open without posting.
  EXPECT_EQ(Stored("Name")[0], "Abel");
  navigator->SetShortcut(nbNext, QKeySequence(Qt::Key_F5));
  table.First();
  // After nbNext is given F5, Ctrl+PgDown no longer moves the record, and only F5 does.
  QTest::keyClick(&window, Qt::Key_PageDown, Qt::ControlModifier);
  EXPECT_EQ(Name(), "Abel");
  QTest::keyClick(&window, Qt::Key_F5);
  EXPECT_EQ(Name(), "Baker");
}

TEST_F(TDBNavigatorTest, ALineEditWithTheFocusLeavesTheKeysOfEnabledButtons) {
  auto* edit = new QLineEdit(QStringLiteral("text"), &window);
  window.layout()->addWidget(edit);
  edit->show();
  edit->setFocus();
  table.Last();
  // The navigator's Ctrl+Home takes this key from the focused edit because the first button is
  // enabled, so the table moves to Adams.
  QTest::keyClick(edit, Qt::Key_Home, Qt::ControlModifier);  // the edit's start of text
  EXPECT_EQ(Name(), "Adams");
  QApplication::clipboard()->clear();
  edit->selectAll();
  // The insert button is enabled, so Ctrl+Insert inserts a record instead of copying, and the
  // clipboard stays empty.
  QTest::keyClick(edit, Qt::Key_Insert, Qt::ControlModifier);  // the edit's copy
  EXPECT_EQ(table.State(), tabula::dsInsert);
  EXPECT_EQ(QApplication::clipboard()->text(), "");
  // Insert is off while inserting: the key is the edit's again.
  QTest::keyClick(edit, Qt::Key_Insert, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "text");
}

TEST_F(TDBNavigatorTest, OnClickFollowsTheInsert) {
  std::vector<TNavigateBtn> clicked;
  navigator->OnClick = [&](TDBNavigator& Sender, TNavigateBtn Button) {
    EXPECT_EQ(&Sender, navigator);
    clicked.push_back(Button);
    // The window's insert handler fills in the new record.
    if (Button == nbInsert) {
      EXPECT_EQ(table.State(), tabula::dsInsert);
      table.FieldByName("Name").SetAsString("New");
    }
  };
  QTest::mouseClick(navigator->Button(nbInsert), Qt::LeftButton);
  // BtnClick also reaches OnClick, so the clicked list records the post as well as the insert.
  navigator->BtnClick(nbPost);
  EXPECT_EQ(clicked, (std::vector<TNavigateBtn>{nbInsert, nbPost}));
  EXPECT_EQ(Stored("Name").size(), 4u);
  EXPECT_EQ(Name(), "New");
}

TEST_F(TDBNavigatorTest, DeleteAsksForConfirmation) {
  int asked = 0;
  bool answer = false;
  navigator->OnConfirmDelete = [&](TDBNavigator&) {
    ++asked;
    return answer;
  };
  // Answering false keeps the record, so Adams stays current and all three records stay stored.
  QTest::mouseClick(navigator->Button(nbDelete), Qt::LeftButton);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Name(), "Adams");
  EXPECT_EQ(Stored("Name").size(), 3u);
  answer = true;
  QTest::mouseClick(navigator->Button(nbDelete), Qt::LeftButton);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Stored("Name"), (std::vector<std::string>{"Baker", "Clark"}));
}

TEST_F(TDBNavigatorTest, RefusedPostPropagatesFromBtnClickAndGoesToOnErrorFromAClick) {
  table.BeforePost = [](tabula::TDataSet&) { throw tabula::EDatabaseError("Name taken"); };
  int clicks = 0;
  navigator->OnClick = [&](TDBNavigator&, TNavigateBtn) { ++clicks; };
  EditName("Abel");
  // Called directly, BtnClick lets the refused post's exception escape, even before an OnError
  // handler is set.
  EXPECT_THROW(navigator->BtnClick(nbPost), tabula::EDatabaseError);
  std::vector<std::string> errors;
  navigator->OnError = [&](TDBNavigator&, const std::exception& E) { errors.push_back(E.what()); };
  QTest::mouseClick(navigator->Button(nbPost), Qt::LeftButton);
  EXPECT_EQ(errors, std::vector<std::string>{"Name taken"});
  // A refused post does not reach OnClick, whether it comes from BtnClick or from a click, and the
  // record stays in edit mode with its change unstored.
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(table.State(), tabula::dsEdit);
  EXPECT_EQ(Stored("Name")[0], "Adams");
}

}  // namespace
}  // namespace corvantis
