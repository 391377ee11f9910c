// TDBNavigator: a row of eight buttons that move through and edit a dataset.
//
// The buttons, left to right: first, prior, next, last, insert, delete, post, cancel. Each
// carries a hint (its tool tip and accessible name) and a keyboard shortcut; the tool tip is
// the hint followed by the shortcut's text in parentheses ("Move to first record (Ctrl+Home)").
// The shortcuts work anywhere in the navigator's window (window-context shortcuts), except a
// shortcut of Escape, which only shows in the hint: the window routes Escape itself, because
// controls (an edit with a pending change, a check list) use Escape first and pass it on. A
// control with the focus does not keep an enabled button's key for itself (a line edit would
// take Ctrl+Home, Ctrl+End, Ctrl+Ins and Ctrl+Del); the key of a disabled button stays the
// control's.
//
// What a button does: first, prior, next and last move the dataset (a pending edit is posted as
// the dataset does before any move); insert is Insert(); delete is Delete() once OnConfirmDelete
// agrees (no handler: no question); post is Post(); cancel is Cancel(). After the button's work
// (also when the delete was not confirmed) OnClick fires; the window's insert handler runs
// there. Prior and next repeat while held down, after 500 ms every 100 ms; first and last need
// no repeat (a second move goes nowhere).
//
// The buttons' enabled states follow the dataset: first and prior are off at the first record
// (Bof), next and last at the end (Eof); insert is on while the dataset can be modified and is
// browsing; delete while it is browsing, can be modified and has records; post and cancel only
// while it is editing or inserting. Without an active dataset every button is off.
//
// Errors: BtnClick lets an exception of the dataset (a refused post, a key violation) propagate.
// A click or a shortcut is delivered by Qt, which cannot carry an exception out of its event
// handler safely: there the exception goes to OnError when it is set, else it is rethrown. A
// window therefore sets OnError to its error display, for example
//   navigator->OnError = [this](TDBNavigator&, const std::exception& E) { ShowError(E); };
//
// Thread-safety: GUI thread only, with the dataset.
#pragma once

#include <QKeySequence>
#include <QString>
#include <QWidget>
#include <array>
#include <exception>
#include <functional>
#include <memory>

#include "components/tabula.h"

class QShortcut;
class QToolButton;

namespace corvantis {

enum TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbPost, nbCancel };
inline constexpr int kNavigateBtnCount = 8;

class TDBNavigator : public QWidget {
  Q_OBJECT

 public:
  explicit TDBNavigator(QWidget* parent = nullptr);
  ~TDBNavigator() override;

  tabula::TDataSource* DataSource() const;
  void SetDataSource(tabula::TDataSource* source);
  // The button's widget (owned by the navigator).
  QToolButton* Button(TNavigateBtn button) const;
  // Does what a click on the button does (whether or not the button is enabled); exceptions
  // of the dataset propagate, and OnClick does not fire then.
  void BtnClick(TNavigateBtn button);
  const QString& Hint(TNavigateBtn button) const;
  void SetHint(TNavigateBtn button, const QString& text);
  const QKeySequence& Shortcut(TNavigateBtn button) const;
  // An empty sequence: no shortcut.
  void SetShortcut(TNavigateBtn button, const QKeySequence& keys);

  // Asked before a delete; false keeps the record.
  std::function<bool(TDBNavigator& Sender)> OnConfirmDelete;
  std::function<void(TDBNavigator& Sender, TNavigateBtn Button)> OnClick;
  std::function<void(TDBNavigator& Sender, const std::exception& E)> OnError;

 protected:
  // Sees the shortcut overrides of the controls of the navigator's window.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class TNavigatorLink;

  void UpdateButtons();
  void UpdateToolTip(TNavigateBtn button);
  // A click or a shortcut: BtnClick with the errors routed to OnError.
  void Clicked(TNavigateBtn button);

  std::unique_ptr<TNavigatorLink> link_;
  std::array<QToolButton*, kNavigateBtnCount> buttons_{};  // children of this widget
  std::array<QString, kNavigateBtnCount> hints_;
  std::array<QKeySequence, kNavigateBtnCount> shortcuts_;
  std::array<QShortcut*, kNavigateBtnCount> shortcut_objects_{};  // children; null for none
};

}  // namespace corvantis
