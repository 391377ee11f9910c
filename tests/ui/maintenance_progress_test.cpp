#include "ui/maintenance_progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/ui/ui_test_util.h"

namespace corvantis {
namespace {

class TMaintenanceProgressTest : public TUiTableTest {
 protected:
  void SetUp() override {
    TUiTableTest::SetUp();
    window = std::make_unique<QWidget>();
    window->resize(400, 300);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    window.reset();
    TUiTableTest::TearDown();
  }

  // A table of a few records whose index file is gone: its repair rebuilds the indexes.
  void LoseTheIndexFile() {
    AddPerson("Ann", "A", 1);
    AddPerson("Bob", "B", 2);
    AddPerson("Cid", "C", 3);
    table.Close();
    ASSERT_EQ(std::remove((directory_ + "People.IDX").c_str()), 0);
  }

  // What the dialog and the earlier handlers saw at one progress report.
  struct TReport {
    std::string step;
    int percent;
    bool visible;
    Qt::WindowModality modality;
    QString operation;
    QString shown_step;
    int shown_percent;
    int paints;  // of the dialog, so far
  };

  std::unique_ptr<QWidget> window;
};

// Counts the paint events of the widgets it watches.
class TPaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return QObject::eventFilter(watched, event);
  }
};

TEST_F(TMaintenanceProgressTest, ARepairShowsEachStepAndCollectsTheLog) {
  LoseTheIndexFile();
  TMaintenanceProgress progress(window.get());
  TPaintCounter counter;
  progress.installEventFilter(&counter);
  std::vector<TReport> reports;
  std::vector<std::string> earlier_log;
  // Handlers set before Attach keep being called, after the dialog's own.
  table.OnRepairProgress = [&](tabula::TTabulaTable&, const std::string& step, int percent) {
    reports.push_back({step, percent, progress.isVisible(), progress.windowModality(),
                       progress.OperationText(), progress.StepText(), progress.PercentDone(),
                       counter.paints});
  };
  table.OnRepairLog = [&](tabula::TTabulaTable&, const std::string& line) {
    earlier_log.push_back(line);
  };
  progress.Attach(table);
  EXPECT_FALSE(progress.isVisible());

  table.RepairTable();

  ASSERT_FALSE(reports.empty());
  std::map<std::string, std::vector<int>> percents;
  for (const TReport& report : reports) {
    SCOPED_TRACE(report.step + " " + std::to_string(report.percent));
    EXPECT_TRUE(report.visible);
    EXPECT_EQ(report.modality, Qt::WindowModal);
    EXPECT_EQ(report.operation, "Repairing table People");
    EXPECT_EQ(report.shown_step, QString::fromStdString(report.step));
    EXPECT_EQ(report.shown_percent, report.percent);
    percents[report.step].push_back(report.percent);
  }
  // The repair opens the table, which makes a new index file; three records are reported
  // by thirds.
  EXPECT_EQ(percents, (std::map<std::string, std::vector<int>>{
                          {"Repairing headers", {0, 100}},
                          {"Repairing record and BLOB data", {0, 33, 67, 100}},
                      }));
  // The dialog paints while the work runs, from the first report on.
  EXPECT_GT(reports.front().paints, 0);
  EXPECT_TRUE(progress.isVisible());
  EXPECT_EQ(progress.parentWidget(), window.get());
  EXPECT_TRUE(progress.findChildren<QAbstractButton*>().isEmpty());

  ASSERT_TRUE(progress.HasLog());
  EXPECT_EQ(progress.LogLines(), earlier_log);
  EXPECT_EQ(progress.LogLines().front().rfind("Repair of table People started at ", 0), 0u)
      << progress.LogLines().front();

  progress.Detach();
  EXPECT_FALSE(progress.isVisible());
  EXPECT_EQ(progress.Table(), nullptr);
  // The table is sound again and its records are all there.
  EXPECT_EQ(::access((directory_ + "People.IDX").c_str(), F_OK), 0);
  table.Open();
  EXPECT_EQ(table.RecordCount(), 3);
  table.Close();
  // The earlier handlers are back on the table, alone.
  reports.clear();
  earlier_log.clear();
  EXPECT_TRUE(table.VerifyTable());
  table.OnRepairProgress(table, "Step", 50);
  table.OnRepairLog(table, "line");
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].visible);
  EXPECT_EQ(earlier_log, std::vector<std::string>{"line"});
  EXPECT_NE(progress.LogLines().back(), "line");

  progress.Clear();
  EXPECT_FALSE(progress.HasLog());
  EXPECT_TRUE(progress.LogLines().empty());
}

TEST_F(TMaintenanceProgressTest, AnUpgradeIsNamedAsSuchAndItsLogCollected) {
  AddPerson("Ann");
  table.Close();
  TMaintenanceProgress progress(window.get());
  progress.Attach(table);
  // A table at the current version: the upgrade logs that and reports no progress.
  table.UpgradeTable();
  EXPECT_FALSE(progress.isVisible());
  ASSERT_EQ(progress.LogLines().size(), 1u);
  EXPECT_NE(progress.LogLines()[0].find("upgrade aborted"), std::string::npos);

  // A progress report of an upgrade, as the engine gives it for an older table.
  table.OnUpgradeProgress(table, "Upgrading records for People", 40);
  EXPECT_TRUE(progress.isVisible());
  EXPECT_EQ(progress.OperationText(), "Upgrading table People");
  EXPECT_EQ(progress.StepText(), "Upgrading records for People");
  EXPECT_EQ(progress.PercentDone(), 40);
  progress.Detach();
  EXPECT_FALSE(progress.isVisible());
  EXPECT_FALSE(table.OnUpgradeProgress);
  EXPECT_FALSE(table.OnUpgradeLog);
  EXPECT_FALSE(table.OnRepairProgress);
  EXPECT_FALSE(table.OnRepairLog);
}

TEST_F(TMaintenanceProgressTest, TheUserCannotDismissTheDialogWhileTheWorkRuns) {
  TMaintenanceProgress progress(window.get());
  progress.Attach(table);
  table.OnRepairProgress(table, "Repairing indexes", 10);
  ASSERT_TRUE(progress.isVisible());
  QTest::keyClick(&progress, Qt::Key_Escape);
  EXPECT_TRUE(progress.isVisible());
  EXPECT_FALSE(progress.close());
  EXPECT_TRUE(progress.isVisible());
  progress.Detach();
  EXPECT_FALSE(progress.isVisible());
}

TEST_F(TMaintenanceProgressTest, DestructionPutsBackTheHandlersAndATableMayGoFirst) {
  int earlier_calls = 0;
  table.OnRepairLog = [&](tabula::TTabulaTable&, const std::string&) { ++earlier_calls; };
  {
    TMaintenanceProgress progress(window.get());
    progress.Attach(table);
    table.OnRepairLog(table, "line");
    EXPECT_EQ(progress.LogLines(), std::vector<std::string>{"line"});
  }
  table.OnRepairLog(table, "line");
  EXPECT_EQ(earlier_calls, 2);
  EXPECT_FALSE(table.OnRepairProgress);

  // A table destroyed while attached is forgotten, not written to.
  auto other = std::make_unique<tabula::TTabulaTable>();
  TMaintenanceProgress progress(window.get());
  progress.Attach(*other);
  EXPECT_EQ(progress.Table(), other.get());
  other.reset();
  EXPECT_EQ(progress.Table(), nullptr);
  progress.Detach();
  // Attaching to another table leaves the first one's handlers as they were before.
  progress.Attach(table);
  tabula::TTabulaTable third;
  progress.Attach(third);
  EXPECT_EQ(progress.Table(), &third);
  table.OnRepairLog(table, "line");
  EXPECT_EQ(earlier_calls, 3);
  EXPECT_EQ(progress.LogLines(), std::vector<std::string>{});
}

TEST_F(TMaintenanceProgressTest, TheLogDialogShowsTheLinesReadOnlyWithAClose) {
  const std::vector<std::string> lines = {"Repair of table Staff started", "Z\xfcrich record # 3",
                                          "Repair of table Staff completed"};
  std::unique_ptr<QDialog> dialog =
      TMaintenanceProgress::CreateLogDialog(window.get(), "Repair log", lines);
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(dialog->windowTitle(), "Repair log");
  auto* text = dialog->findChild<QPlainTextEdit*>();
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  EXPECT_EQ(text->toPlainText(), QString::fromUtf8("Repair of table Staff started\n"
                                                   "Zürich record # 3\n"
                                                   "Repair of table Staff completed"));

  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  ASSERT_NE(buttons, nullptr);
  QPushButton* close = buttons->button(QDialogButtonBox::Close);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(buttons->buttons().size(), 1);
  dialog->show();
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

}  // namespace
}  // namespace corvantis
