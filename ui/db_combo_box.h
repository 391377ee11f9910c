// TDBComboBox: a combo box that shows a field's stored code as the text of a code list.
//
// The list holds the texts of a code list (ui/code_list.h). The box shows the text whose code
// the field of the active record stores; a stored value that is no code of the list shows as no
// choice (csDropDownList: no entry, empty) or as the stored text itself (csDropDown). Such a
// value stays in the field unless the user changes it.
//
// Choosing an entry (from the list, with the arrow keys or the wheel, or by typing) puts the
// dataset into edit mode through the data link and writes the entry's code into the field at
// once; the dataset stays in edit mode. In csDropDown the user may also type: on Return or when
// leaving the box, a text equal to an entry's text (without regard to case) stores that entry's
// code, other text is stored as typed (cut to the field's size), and an empty text empties the
// field. The clear key (none by default; for example Delete) empties the field.
//
// AutoComplete (default on): in csDropDownList, typing selects the first entry whose text
// begins with what was typed within the keyboard input interval; in csDropDown the edit
// completes the typed text inline from the entries. Off: Qt's own keyboard search, and no
// completion.
//
// Escape discards a typed text that is not written yet (the field shows again) and goes on to
// the parent, so that the window can cancel the record as well. Without a data source, a field
// or an active dataset the box is empty and disabled; where the field cannot be modified a
// choice is undone.
//
// Errors: a refused edit mode or value raised while Qt delivers an event goes to OnError when
// it is set, else it is rethrown (a window sets OnError: Qt cannot carry an exception out of an
// event handler safely). After a refused typed value the focus stays in the box.
//
// Thread-safety: GUI thread only, with the dataset.
#pragma once

#include <QComboBox>
#include <QElapsedTimer>
#include <QKeySequence>
#include <exception>
#include <functional>
#include <string>

#include "components/tabula.h"
#include "ui/code_list.h"

namespace corvantis {

class TDBComboBox : public QComboBox {
  Q_OBJECT

 public:
  enum TComboStyle { csDropDown, csDropDownList };

  explicit TDBComboBox(QWidget* parent = nullptr);

  tabula::TDataSource* DataSource() const { return link_.DataSource(); }
  void SetDataSource(tabula::TDataSource* source);
  const std::string& DataField() const { return link_.FieldName(); }
  void SetDataField(const std::string& name);
  bool ReadOnly() const { return link_.ReadOnly(); }
  void SetReadOnly(bool value);
  // The bound field of an active dataset, or null.
  tabula::TField* Field() const { return link_.Field(); }
  const TCodeList& CodeList() const { return code_list_; }
  void SetCodeList(const TCodeList& list);
  // Default csDropDownList.
  TComboStyle Style() const { return style_; }
  void SetStyle(TComboStyle value);
  // An empty sequence: no clear key.
  const QKeySequence& ClearKey() const { return clear_key_; }
  void SetClearKey(const QKeySequence& value) { clear_key_ = value; }
  bool AutoComplete() const { return auto_complete_; }
  void SetAutoComplete(bool value);

  std::function<void(TDBComboBox& Sender, const std::exception& E)> OnError;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void DataChange();
  void UpdateControlState();
  void UpdateData();
  // The user chose an entry or cleared the box: edit mode, then the field at once.
  void WriteChoice();
  // The user typed in the edit of csDropDown: edit mode; the field on Return or leaving.
  void TextEdited();
  // Puts the dataset into edit mode without the refresh overwriting the box; false (the box
  // shows the field again) when it cannot.
  bool StartEdit();
  void UpdateRecord();
  // Typing in csDropDownList: selects the first entry beginning with the typed text.
  bool SearchTyped(const QString& typed);
  void SetUpEditor();
  // REQUIRES: called from the handler that caught `error` (a bare throw rethrows it).
  void ReportError(const std::exception& error);

  tabula::TFieldDataLink link_;
  TCodeList code_list_;
  TComboStyle style_ = csDropDownList;
  QKeySequence clear_key_;
  bool auto_complete_ = true;
  QString search_text_;  // typed so far in csDropDownList
  QElapsedTimer search_timer_;
};

}  // namespace corvantis
