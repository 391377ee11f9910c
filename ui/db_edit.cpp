#include "ui/db_edit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QProxyStyle>
#include <QStyleFactory>

#include "ui/ui_text.h"

namespace corvantis {

namespace {

// QLineEdit takes its mask character from the style; this style answers with ours and leaves
// everything else to the application's style.
class TPasswordStyle : public QProxyStyle {
 public:
  TPasswordStyle(QStyle* base, char mask) : QProxyStyle(base), mask_(mask) {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* result) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return static_cast<unsigned char>(mask_);
    return QProxyStyle::styleHint(hint, option, widget, result);
  }

 private:
  char mask_;
};

// The longest text QLineEdit takes (its default maxLength).
constexpr int kUnlimitedLength = 32767;

}  // namespace

TDBEdit::TDBEdit(QWidget* parent) : QLineEdit(parent) {
  link_.OnDataChange = [this](tabula::TFieldDataLink&) { DataChange(); };
  link_.OnEditingChange = [this](tabula::TFieldDataLink&) { UpdateControlState(); };
  link_.OnActiveChange = [this](tabula::TFieldDataLink&) { UpdateControlState(); };
  link_.OnUpdateData = [this](tabula::TFieldDataLink&) { UpdateData(); };
  connect(this, &QLineEdit::textEdited, this, [this] { UserEdited(); });
  DataChange();
}

TDBEdit::~TDBEdit() {
  // The widget forgets the style before the style (a child) goes.
  if (password_style_ != nullptr) setStyle(nullptr);
}

void TDBEdit::SetDataSource(tabula::TDataSource* source) {
  link_.SetDataSource(source);
  DataChange();
}

void TDBEdit::SetDataField(const std::string& name) {
  link_.SetFieldName(name);
  DataChange();
}

void TDBEdit::SetReadOnly(bool value) {
  link_.SetReadOnly(value);
  UpdateControlState();
}

void TDBEdit::SetPasswordChar(char value) {
  if (value == password_char_) return;
  password_char_ = value;
  QStyle* old_style = password_style_;
  password_style_ = nullptr;
  if (value == '\0') {
    setStyle(nullptr);
    setEchoMode(QLineEdit::Normal);
  } else {
    password_style_ =
        new TPasswordStyle(QStyleFactory::create(QApplication::style()->name()), value);
    password_style_->setParent(this);
    setStyle(password_style_);
    setEchoMode(QLineEdit::Password);
  }
  delete old_style;
}

void TDBEdit::UpdateControlState() {
  tabula::TField* field = link_.Field();
  setEnabled(field != nullptr);
  setReadOnly(field == nullptr || !link_.CanModify());
  const bool sized =
      field != nullptr && tabula::IsStringType(field->DataType()) && field->Size() > 0;
  setMaxLength(sized ? field->Size() : kUnlimitedLength);
}

void TDBEdit::DataChange() {
  UpdateControlState();
  tabula::TField* field = link_.Field();
  setText(field != nullptr ? ToQString(field->AsString()) : QString());
}

void TDBEdit::UserEdited() {
  // The edit-mode refresh would show the field's old text over what the user just typed.
  bool editing = false;
  link_.SuspendDataChange();
  try {
    editing = link_.Edit();
  } catch (const std::exception& error) {
    link_.ResumeDataChange();
    link_.Reset();
    ReportError(error);
    return;
  }
  link_.ResumeDataChange();
  if (!editing) {
    link_.Reset();
    return;
  }
  link_.Modified();
}

void TDBEdit::UpdateData() {
  if (tabula::TField* field = link_.Field()) field->SetAsString(ToEngineText(text()));
}

void TDBEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (link_.IsModified()) {
      link_.Reset();
      selectAll();
    }
    event->ignore();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    try {
      link_.UpdateRecord();
    } catch (const std::exception& error) {
      selectAll();
      ReportError(error);
    }
  }
  QLineEdit::keyPressEvent(event);
}

void TDBEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // A context menu takes the focus for a moment; the user is still in the edit.
  if (event->reason() == Qt::PopupFocusReason) return;
  try {
    link_.UpdateRecord();
  } catch (const std::exception& error) {
    setFocus(Qt::OtherFocusReason);
    selectAll();
    ReportError(error);
  }
}

// REQUIRES: called from the handler that caught `error` (a bare throw rethrows it).
void TDBEdit::ReportError(const std::exception& error) {
  if (!OnError) throw;
  OnError(*this, error);
}

}  // namespace corvantis
