/*
 * Binds a QComboBox to a field through a code list that pairs shown texts with stored codes.
 * DataChange selects the entry whose code the field holds; in the editable style an unknown value
 * shows as raw text. UpdateData writes back a chosen entry's code, a typed text matched to an
 * entry, or the typed text cut to the field's size. A choice from the list, the clear key and
 * type-to-search write at once through WriteChoice. Typing in the line edit only marks the link
 * modified; Return, Enter or leaving the box writes it through UpdateRecord.
 */
#include "ui/db_combo_box.h"

#include <QApplication>
#include <QCompleter>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>

#include "ui/ui_text.h"

namespace corvantis {

TDBComboBox::TDBComboBox(QWidget* parent) : QComboBox(parent) {
  link_.OnDataChange = [this](tabula::TFieldDataLink&) { DataChange(); };
  link_.OnEditingChange = [this](tabula::TFieldDataLink&) { UpdateControlState(); };
  link_.OnActiveChange = [this](tabula::TFieldDataLink&) { UpdateControlState(); };
  link_.OnUpdateData = [this](tabula::TFieldDataLink&) { UpdateData(); };
  // Qt emits activated for user choices only, so a DataChange that sets the index writes nothing
  // back.
  connect(this, &QComboBox::activated, this, [this](int) { WriteChoice(); });
  DataChange();
}

void TDBComboBox::SetDataSource(tabula::TDataSource* source) {
  link_.SetDataSource(source);
  DataChange();
}

void TDBComboBox::SetDataField(const std::string& name) {
  link_.SetFieldName(name);
  DataChange();
}

void TDBComboBox::SetReadOnly(bool value) {
  link_.SetReadOnly(value);
  UpdateControlState();
}

void TDBComboBox::SetCodeList(const TCodeList& list) {
  code_list_ = list;
  // Rebuilding the items moves every index, so DataChange selects the field's entry again.
  clear();
  for (const TCodeListEntry& entry : code_list_) addItem(ToQString(entry.Text));
  DataChange();
}

void TDBComboBox::SetStyle(TComboStyle value) {
  if (value == style_) return;
  style_ = value;
  setEditable(style_ == csDropDown);
  if (QLineEdit* edit = lineEdit()) {
    // Typed texts are values for the field, never new entries of the list.
    setInsertPolicy(QComboBox::NoInsert);
    // textEdited fires only for the user's typing, not for setText in DataChange, so showing a
    // value never marks the link modified.
    connect(edit, &QLineEdit::textEdited, this, [this] { TextEdited(); });
  }
  SetUpEditor();
  DataChange();
}

void TDBComboBox::SetAutoComplete(bool value) {
  auto_complete_ = value;
  SetUpEditor();
}

void TDBComboBox::SetUpEditor() {
  if (lineEdit() == nullptr) return;
  // The combo box disposes of the completer it replaces.
  QCompleter* fresh = nullptr;
  if (auto_complete_) {
    fresh = new QCompleter(model(), this);
    fresh->setCaseSensitivity(Qt::CaseInsensitive);
    fresh->setCompletionMode(QCompleter::InlineCompletion);
  }
  setCompleter(fresh);
}

void TDBComboBox::UpdateControlState() {
  tabula::TField* field = link_.Field();
  setEnabled(field != nullptr);
  if (QLineEdit* edit = lineEdit()) edit->setReadOnly(field == nullptr || !link_.CanModify());
}

void TDBComboBox::DataChange() {
  UpdateControlState();
  tabula::TField* field = link_.Field();
  if (field == nullptr) {
    setCurrentIndex(-1);
    if (lineEdit() != nullptr) lineEdit()->clear();
    return;
  }
  const std::string value = field->AsString();
  const int index = IndexOfCode(code_list_, value);
  setCurrentIndex(index);
  // In the non-editable style an unknown value leaves index -1, which shows no choice.
  if (lineEdit() != nullptr && index < 0) lineEdit()->setText(ToQString(value));
}

void TDBComboBox::UpdateData() {
  tabula::TField* field = link_.Field();
  if (field == nullptr) return;
  if (lineEdit() == nullptr) {
    const int index = currentIndex();
    if (index >= 0 && index < static_cast<int>(code_list_.size())) {
      field->SetAsString(code_list_[static_cast<std::size_t>(index)].Code);
    } else {
      // Index -1 (no choice, or the clear key) stores null rather than an empty code.
      field->Clear();
    }
    return;
  }
  const QString text = lineEdit()->text();
  if (text.isEmpty()) {
    field->Clear();
    return;
  }
  for (const TCodeListEntry& entry : code_list_) {
    // With an entry of Text "Red" and Code "R", typing "red" stores "R".
    if (text.compare(ToQString(entry.Text), Qt::CaseInsensitive) == 0) {
      field->SetAsString(entry.Code);
      return;
    }
  }
  std::string value = ToEngineText(text);
  // For a string field of Size 10, a 15-character text keeps only its first 10 characters; Size 0
  // means no cut.
  if (tabula::IsStringType(field->DataType()) && field->Size() > 0 &&
      value.size() > static_cast<std::size_t>(field->Size())) {
    value.resize(static_cast<std::size_t>(field->Size()));
  }
  field->SetAsString(value);
}

bool TDBComboBox::StartEdit() {
  bool editing = false;
  // Suspending notifications stops the refresh that Edit triggers from replacing the user's new
  // choice or text with the old value. Notifications resume on the failing path as well.
  link_.SuspendDataChange();
  try {
    editing = link_.Edit();
  } catch (...) {
    link_.ResumeDataChange();
    throw;
  }
  link_.ResumeDataChange();
  if (!editing) link_.Reset();
  return editing;
}

void TDBComboBox::WriteChoice() {
  try {
    if (!StartEdit()) return;
    link_.Modified();
    // The record is written now, so other controls show the choice while the dataset stays in edit
    // mode.
    link_.UpdateRecord();
  } catch (const std::exception& error) {
    link_.Reset();
    ReportError(error);
  }
}

void TDBComboBox::TextEdited() {
  try {
    if (StartEdit()) link_.Modified();
  } catch (const std::exception& error) {
    link_.Reset();
    ReportError(error);
  }
}

void TDBComboBox::UpdateRecord() {
  // This is read before the write so the box is refreshed only when its own change went into the
  // field.
  const bool pending = link_.IsModified();
  try {
    link_.UpdateRecord();
  } catch (const std::exception& error) {
    // After a failed write the focus returns to the box with its text selected, ready for
    // correction.
    setFocus(Qt::OtherFocusReason);
    if (lineEdit() != nullptr) lineEdit()->selectAll();
    ReportError(error);
    return;
  }
  // The box shows what the field now holds: an entry's text for its code, or the cut text.
  if (pending) DataChange();
}

bool TDBComboBox::SearchTyped(const QString& typed) {
  if (!search_timer_.isValid() || search_timer_.elapsed() > QApplication::keyboardInputInterval()) {
    search_text_.clear();
  }
  search_timer_.start();
  // The typed text continues the search; when nothing begins with that, it starts a new one.
  for (const QString& wanted : {search_text_ + typed, typed}) {
    for (std::size_t i = 0; i < code_list_.size(); ++i) {
      if (!ToQString(code_list_[i].Text).startsWith(wanted, Qt::CaseInsensitive)) continue;
      search_text_ = wanted;
      // Finding the entry already shown writes nothing.
      if (static_cast<int>(i) != currentIndex()) {
        setCurrentIndex(static_cast<int>(i));
        WriteChoice();
      }
      return true;
    }
  }
  search_text_.clear();
  return false;
}

void TDBComboBox::keyPressEvent(QKeyEvent* event) {
  if (!clear_key_.isEmpty() && QKeySequence(event->keyCombination()) == clear_key_) {
    if (link_.Field() != nullptr) {
      setCurrentIndex(-1);
      if (lineEdit() != nullptr) lineEdit()->clear();
      WriteChoice();
    }
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // The key is ignored so the window may cancel the whole record too.
    if (link_.IsModified()) link_.Reset();
    event->ignore();
    return;
  }
  const QString typed = event->text();
  const bool plain = (event->modifiers() &
                      (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == Qt::NoModifier;
  // Space opens the list unless it continues a search ("Read Only").
  const bool searching = search_timer_.isValid() &&
                         search_timer_.elapsed() <= QApplication::keyboardInputInterval() &&
                         !search_text_.isEmpty();
  // Type-to-search is used only in the non-editable style with AutoComplete, and only for a
  // printable key without Ctrl, Alt or Meta.
  if (lineEdit() == nullptr && auto_complete_ && plain && !typed.isEmpty() && typed[0].isPrint() &&
      (typed != QStringLiteral(" ") || searching)) {
    SearchTyped(typed);
    event->accept();
    return;
  }
  QComboBox::keyPressEvent(event);
  if (lineEdit() != nullptr && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    UpdateRecord();
  }
}

void TDBComboBox::focusOutEvent(QFocusEvent* event) {
  QComboBox::focusOutEvent(event);
  // The open list takes the focus for a moment; the user is still in the box.
  if (event->reason() == Qt::PopupFocusReason) return;
  UpdateRecord();
}

void TDBComboBox::ReportError(const std::exception& error) {
  // A bare throw rethrows the exception being handled, so this is called only from inside catch
  // blocks.
  if (!OnError) throw;
  OnError(*this, error);
}

}  // namespace corvantis
