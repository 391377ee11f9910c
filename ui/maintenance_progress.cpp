/*
 * Hooks a dialog into a table's repair and upgrade callbacks, chaining each one to the handler it
 * replaced, and turns each progress report into label, title and bar updates plus an event pass. A
 * nested component watches the attached table, so its destruction clears table_ before Detach
 * would touch it. Attach always detaches first, and Detach restores the saved handlers, drops the
 * watch and hides the dialog. While table_ is set, Escape and close are refused. The static log
 * helpers build a separate plain dialog and do not depend on any attachment.
 */
#include "ui/maintenance_progress.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>

#include "components/component.h"
#include "ui/ui_text.h"

namespace corvantis {

// Tells the dialog when the attached table is destroyed (the component framework's removal
// notification), so that Detach does not write into a table that is gone.
class TMaintenanceProgress::TTableWatch : public tabula::TComponent {
 public:
  explicit TTableWatch(TMaintenanceProgress& progress) : progress_(progress) {}
  ~TTableWatch() override { MarkDestroying(); }

 protected:
  void Notification(tabula::TComponent& component, tabula::TOperation operation) override {
    tabula::TComponent::Notification(component, operation);
    // Only the removal of the attached table matters; other components the watch hears of are
    // ignored.
    if (operation == tabula::opRemove && &component == progress_.table_) {
      progress_.TableDestroyed();
    }
  }

 private:
  TMaintenanceProgress& progress_;  // owns this watch
};

TMaintenanceProgress::TMaintenanceProgress(QWidget* parent)
    : QDialog(parent),
      operation_label_(new QLabel(this)),
      step_label_(new QLabel(this)),
      bar_(new QProgressBar(this)),
      watch_(std::make_unique<TTableWatch>(*this)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(operation_label_);
  layout->addWidget(step_label_);
  layout->addWidget(bar_);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  setMinimumWidth(360);
  setWindowModality(Qt::WindowModal);
}

TMaintenanceProgress::~TMaintenanceProgress() { Detach(); }

void TMaintenanceProgress::Attach(tabula::TTabulaTable& table) {
  // Restores the previous table's handlers before the saved slots are overwritten below.
  Detach();
  table_ = &table;
  watch_->FreeNotification(&table);
  // Saved before being replaced, so each new handler can call the old one after its own work.
  earlier_repair_progress_ = table.OnRepairProgress;
  earlier_repair_log_ = table.OnRepairLog;
  earlier_upgrade_progress_ = table.OnUpgradeProgress;
  earlier_upgrade_log_ = table.OnUpgradeLog;
  table.OnRepairProgress = [this](tabula::TTabulaTable& sender, const std::string& step,
                                  int percent) {
    Progress("Repairing table ", sender, step, percent);
    if (earlier_repair_progress_) earlier_repair_progress_(sender, step, percent);
  };
  table.OnUpgradeProgress = [this](tabula::TTabulaTable& sender, const std::string& step,
                                   int percent) {
    Progress("Upgrading table ", sender, step, percent);
    if (earlier_upgrade_progress_) earlier_upgrade_progress_(sender, step, percent);
  };
  table.OnRepairLog = [this](tabula::TTabulaTable& sender, const std::string& line) {
    // Lines accumulate across attachments; only Clear empties the list.
    log_lines_.push_back(line);
    if (earlier_repair_log_) earlier_repair_log_(sender, line);
  };
  table.OnUpgradeLog = [this](tabula::TTabulaTable& sender, const std::string& line) {
    log_lines_.push_back(line);
    if (earlier_upgrade_log_) earlier_upgrade_log_(sender, line);
  };
}

void TMaintenanceProgress::Detach() {
  if (table_ != nullptr) {
    // Moving hands the saved handlers back; the slots are reset below regardless.
    table_->OnRepairProgress = std::move(earlier_repair_progress_);
    table_->OnRepairLog = std::move(earlier_repair_log_);
    table_->OnUpgradeProgress = std::move(earlier_upgrade_progress_);
    table_->OnUpgradeLog = std::move(earlier_upgrade_log_);
    // A later destruction of this table then no longer reaches the watch.
    watch_->RemoveFreeNotification(table_);
    table_ = nullptr;
  }
  // Also runs after the table was destroyed: table_ is null then, and the saved handlers are
  // simply dropped.
  earlier_repair_progress_ = nullptr;
  earlier_repair_log_ = nullptr;
  earlier_upgrade_progress_ = nullptr;
  earlier_upgrade_log_ = nullptr;
  hide();
}

void TMaintenanceProgress::Progress(const char* operation, tabula::TTabulaTable& table,
                                    const std::string& step, int percent) {
  const QString text = QString::fromLatin1(operation) + ToQString(table.TableName());
  operation_label_->setText(text);
  setWindowTitle(text);
  step_label_->setText(ToQString(step));
  // Out-of-range reports are pinned: 120 shows 100, and -5 shows 0.
  bar_->setValue(std::clamp(percent, 0, 100));
  if (!isVisible()) show();
  // Paints the dialog; input for the window is dropped by the modality (not queued until the
  // work is over).
  QCoreApplication::processEvents();
}

QString TMaintenanceProgress::OperationText() const { return operation_label_->text(); }
QString TMaintenanceProgress::StepText() const { return step_label_->text(); }
int TMaintenanceProgress::PercentDone() const { return bar_->value(); }

void TMaintenanceProgress::reject() {
  // Escape reaches reject; while a table is attached, it is swallowed.
  if (table_ == nullptr) QDialog::reject();
}

void TMaintenanceProgress::closeEvent(QCloseEvent* event) {
  // Closing from the title bar is refused the same way.
  if (table_ != nullptr) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

std::unique_ptr<QDialog> TMaintenanceProgress::CreateLogDialog(
    QWidget* parent, const std::string& title, const std::vector<std::string>& lines) {
  auto dialog = std::make_unique<QDialog>(parent);
  dialog->setWindowTitle(ToQString(title));
  dialog->setModal(true);
  auto* layout = new QVBoxLayout(dialog.get());
  auto* text = new QPlainTextEdit(dialog.get());
  text->setReadOnly(true);
  // Read-only yet selectable, so the user can copy log lines.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  QStringList shown;
  for (const std::string& line : lines) shown.append(ToQString(line));
  text->setPlainText(shown.join(QLatin1Char('\n')));
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog.get());
  // Close emits rejected, which ends exec in ShowLog.
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog.get(), &QDialog::reject);
  layout->addWidget(buttons);
  dialog->resize(640, 400);
  return dialog;
}

void TMaintenanceProgress::ShowLog(QWidget* parent, const std::string& title,
                                   const std::vector<std::string>& lines) {
  std::unique_ptr<QDialog> dialog = CreateLogDialog(parent, title, lines);
  // Blocks until the user closes it; the dialog is destroyed when the function returns.
  dialog->exec();
}

}  // namespace corvantis
