/*
 * Tests TPageControl. SetActivePageIndex switches to an existing page and ignores an index out of
 * range. The selected tab is painted light and the other tabs a medium grey, which the test checks
 * from pixels of the tab bar grabbed offscreen.
 */
#include "ui/page_control.h"

#include <QTabBar>

#include "tests/ui/controls_test_util.h"

namespace corvantis {
namespace {

TEST(TPageControlTest, ActivePageIndexSelectsAPageAndIgnoresOthers) {
  Application();
  TPageControl pages;
  // A control with no pages reports -1.
  EXPECT_EQ(pages.ActivePageIndex(), -1);
  for (const char* title : {"General", "Rights", "Notes"}) pages.addTab(new QWidget, title);
  const struct {
    int set;
    int active;
  } rows[] = {{2, 2}, {0, 0}, {3, 0}, {-1, 0}, {1, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.set);
    pages.SetActivePageIndex(row.set);
    EXPECT_EQ(pages.ActivePageIndex(), row.active);
    EXPECT_EQ(pages.currentWidget(), pages.widget(row.active));
  }
}

TEST(TPageControlTest, SelectedTabIsLightAndTheOthersMediumGrey) {
  Application();
  TPageControl pages;
  for (const char* title : {"General", "Rights"}) pages.addTab(new QWidget, title);
  pages.resize(300, 120);
  pages.show();
  const QImage image = pages.tabBar()->grab().toImage();
  // A point in each tab's left padding, beside its text.
  auto background = [&](int tab) {
    const QRect rect = pages.tabBar()->tabRect(tab);
    // Five pixels in from the tab's left edge, at mid-height, is padding, not text.
    return image.pixelColor(rect.left() + 5, rect.center().y());
  };
  const QColor selected = background(0);
  const QColor other = background(1);
  EXPECT_GT(selected.lightness(), 220) << selected.name().toStdString();
  EXPECT_GT(other.lightness(), 110) << other.name().toStdString();
  EXPECT_LT(other.lightness(), 200) << other.name().toStdString();
  // Equal red and blue is taken as the sign of grey.
  EXPECT_EQ(other.red(), other.blue());  // grey
  pages.SetActivePageIndex(1);
  const QImage swapped = pages.tabBar()->grab().toImage();
  EXPECT_GT(swapped
                .pixelColor(pages.tabBar()->tabRect(1).left() + 5,
                            pages.tabBar()->tabRect(1).center().y())
                .lightness(),
            220);
}

}  // namespace
}  // namespace corvantis
