// TMaintenanceProgress: the progress of a table's repair or upgrade, and its log.
//
// Repair and upgrade run on the GUI thread and report through the table's events
// (OnRepairProgress/OnRepairLog, OnUpgradeProgress/OnUpgradeLog). Attach installs handlers for
// the four events that keep the handlers set there before and call them after their own. At
// the first progress report the dialog shows itself window-modal over its parent with the
// operation ("Repairing table Staff"), the step and the percentage; every report lets Qt
// process its events so that the dialog paints. The modality drops input meant for the window
// while the work runs, and the dialog itself offers nothing to press: it has no cancel button
// (the work cannot be interrupted) and refuses Escape and closing while attached. Events that
// are not user input (timers, queued calls) do run inside the work; they must not use the
// table being worked on. Detach (or destruction) puts back the table's earlier handlers and
// hides the dialog.
//
// The log lines of both operations are collected until Clear; ShowLog shows them to the user.
//
// Thread-safety: the GUI thread, with the table.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/table.h"

class QCloseEvent;
class QLabel;
class QProgressBar;

namespace corvantis {

class TMaintenanceProgress : public QDialog {
  Q_OBJECT

 public:
  // `parent` is the window the dialog is modal to; it owns the dialog as a child.
  explicit TMaintenanceProgress(QWidget* parent);
  ~TMaintenanceProgress() override;

  // Installs the progress and log handlers on `table` (detaching from an earlier table first).
  // `table` may be destroyed while attached; the dialog then forgets it.
  void Attach(tabula::TTabulaTable& table);
  // Puts back the handlers the table had at Attach, and hides. Does nothing when not attached.
  // REQUIRES: not called from inside one of the table's events (the event is running then).
  void Detach();
  // The attached table, or null.
  tabula::TTabulaTable* Table() const { return table_; }

  const std::vector<std::string>& LogLines() const { return log_lines_; }
  bool HasLog() const { return !log_lines_.empty(); }
  // Forgets the log lines.
  void Clear() { log_lines_.clear(); }

  // What the dialog shows: the operation, the step, the percentage.
  QString OperationText() const;
  QString StepText() const;
  int PercentDone() const;

  // A modal dialog titled `title` with `lines` (engine text) in a read-only, selectable text
  // field and a Close button. The caller owns it and destroys it before `parent`.
  static std::unique_ptr<QDialog> CreateLogDialog(QWidget* parent, const std::string& title,
                                                  const std::vector<std::string>& lines);
  // Shows CreateLogDialog's dialog until the user closes it.
  static void ShowLog(QWidget* parent, const std::string& title,
                      const std::vector<std::string>& lines);

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class TTableWatch;

  void Progress(const char* operation, tabula::TTabulaTable& table, const std::string& step,
                int percent);
  // The table went away: its handlers went with it.
  void TableDestroyed() { table_ = nullptr; }

  QLabel* operation_label_;  // owned by this dialog (Qt children)
  QLabel* step_label_;
  QProgressBar* bar_;
  std::unique_ptr<TTableWatch> watch_;
  tabula::TTabulaTable* table_ = nullptr;  // not owned; cleared when the table is destroyed
  tabula::TTabulaTable::TSteppedProgressEvent earlier_repair_progress_;
  tabula::TTabulaTable::TLogEvent earlier_repair_log_;
  tabula::TTabulaTable::TSteppedProgressEvent earlier_upgrade_progress_;
  tabula::TTabulaTable::TLogEvent earlier_upgrade_log_;
  std::vector<std::string> log_lines_;
};

}  // namespace corvantis
