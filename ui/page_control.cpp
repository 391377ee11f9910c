/*
 * Styles the tab bar of a tab widget from a fixed sheet and guards index changes.
 */
#include "ui/page_control.h"

#include <QTabBar>

namespace corvantis {

namespace {

// The selected tab drops its 2px top margin, so it stands taller than the rest.
constexpr const char* kTabStyleSheet =
    "QTabBar::tab {"
    "  background: #a8a8a8;"
    "  color: #202020;"
    "  border: 1px solid #808080;"
    "  border-bottom: none;"
    "  border-top-left-radius: 6px;"
    "  border-top-right-radius: 6px;"
    "  padding: 4px 12px;"
    "  margin-right: 2px;"
    "  margin-top: 2px;"
    "}"
    "QTabBar::tab:selected {"
    "  background: #f2f4f8;"
    "  margin-top: 0px;"
    "}"
    "QTabBar::tab:!selected:hover {"
    "  background: #bcbcbc;"
    "}";

}  // namespace

TPageControl::TPageControl(QWidget* parent) : QTabWidget(parent) {
  tabBar()->setStyleSheet(QString::fromLatin1(kTabStyleSheet));
}

void TPageControl::SetActivePageIndex(int value) {
  // Out-of-range values, such as -1 or count(), are ignored.
  if (value >= 0 && value < count()) setCurrentIndex(value);
}

}  // namespace corvantis
