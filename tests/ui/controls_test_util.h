// Shared pieces of the data-aware control tests: a shown, active window to put controls in (so
// that focus and window shortcuts work as for a user), a record of the keys that reach the
// window, and the stored values of the People table read through a second table component.
#pragma once

#include <QKeyEvent>
#include <QTest>
#include <QWidget>
#include <string>
#include <vector>

#include "tests/ui/ui_test_util.h"

namespace corvantis {

// A window that notes the keys its children let through.
class TKeyWatchWindow : public QWidget {
 public:
  std::vector<int> keys;

 protected:
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

class TControlsTest : public TUiTableTest {
 protected:
  // Shows the window and makes it the active one.
  void ShowWindow() {
    window.resize(480, 200);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  // The values of `field` on disk, in primary key order, read by a second table component.
  std::vector<std::string> Stored(const std::string& field) {
    tabula::TTabulaTable other;
    other.SetDatabaseName(directory_);
    other.SetTableName("People");
    other.Open();
    std::vector<std::string> values;
    for (other.First(); !other.Eof(); other.Next()) {
      values.push_back(other.FieldByName(field).AsString());
    }
    other.Close();
    return values;
  }

  QApplication& application_ = Application();  // before any widget
  TKeyWatchWindow window;
};

}  // namespace corvantis
