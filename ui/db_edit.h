// TDBEdit: a one-line edit bound to one field of a dataset.
//
// The edit shows the field's text (AsString) of the active record and follows the record as the
// dataset moves. For a string field it takes at most the field's size in characters: typing or
// pasting more is cut there, so a value never overflows its field. The first change the user
// makes puts the dataset into edit mode (the data link's Edit, then Modified); the text reaches
// the field when the user presses Return, leaves the edit, or the record is posted. Escape
// discards the edit's own pending change (the field's text shows again) and goes on to the
// parent, so that the window can cancel the record as well.
//
// Without a data source, a field or an active dataset the edit is empty and disabled; where the
// field cannot be modified (ReadOnly, a read-only field or dataset) it is read-only.
//
// Errors: a value the field refuses (or a refused edit mode) raised while Qt delivers an event
// goes to OnError when it is set, else it is rethrown. Qt cannot carry an exception out of an
// event handler safely, so a window sets OnError (for example to its error message box); after
// a refused value the focus stays in the edit.
//
// Thread-safety: GUI thread only, with the dataset.
#pragma once

#include <QLineEdit>
#include <exception>
#include <functional>
#include <string>

#include "components/tabula.h"

namespace corvantis {

class TDBEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TDBEdit(QWidget* parent = nullptr);
  ~TDBEdit() override;

  tabula::TDataSource* DataSource() const { return link_.DataSource(); }
  void SetDataSource(tabula::TDataSource* source);
  const std::string& DataField() const { return link_.FieldName(); }
  void SetDataField(const std::string& name);
  bool ReadOnly() const { return link_.ReadOnly(); }
  void SetReadOnly(bool value);
  // The bound field of an active dataset, or null.
  tabula::TField* Field() const { return link_.Field(); }
  // '\0' shows the text; any other character masks every character with it.
  char PasswordChar() const { return password_char_; }
  void SetPasswordChar(char value);

  std::function<void(TDBEdit& Sender, const std::exception& E)> OnError;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void DataChange();
  void UpdateControlState();
  void UserEdited();
  void UpdateData();
  void ReportError(const std::exception& error);

  tabula::TFieldDataLink link_;
  char password_char_ = '\0';
  QStyle* password_style_ = nullptr;  // child of this edit while a mask character is set
};

}  // namespace corvantis
