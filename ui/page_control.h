// TPageControl: a tab widget with rounded, coloured tabs.
//
// The selected tab is drawn in a light colour that joins it to its page, the other tabs in a
// medium grey (a style sheet of the tab bar), so that the page in front is plain at a glance.
// ActivePageIndex is the index of the page in front; setting an index outside the pages changes
// nothing.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QTabWidget>

namespace corvantis {

class TPageControl : public QTabWidget {
  Q_OBJECT

 public:
  explicit TPageControl(QWidget* parent = nullptr);

  // -1 without pages.
  int ActivePageIndex() const { return currentIndex(); }
  void SetActivePageIndex(int value);
};

}  // namespace corvantis
