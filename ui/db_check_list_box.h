// TSgDbCheckListBox: a check list bound to the bits of one integer field.
//
// Each item is a caption with a check box; item i (from 0) stands for the bit 2^(i mod 32) of
// the field, so item 32 shares bit 0 with item 0. The field shows as the items whose bits are
// set (a null field as no item checked) and is written as the union of the checked items' bits
// (none checked stores 0, not null). Bits that no item stands for are shown nowhere and are
// dropped when the control writes the field.
//
// The control holds a field data link. A user toggle (a click on a check box, or Space) puts a
// browsing dataset into edit mode and marks the link modified; the field is written when the
// record is posted or the control is left. Escape discards the control's pending change and
// goes on to the parent, which may cancel the record. With ReadOnly a toggle shows on screen
// but neither edits the dataset nor marks the link modified. A check state the application
// sets on an item changes only what is shown. An edit the dataset refuses (a record locked
// elsewhere) restores the boxes and raises from the control's key or mouse handler.
//
// The field must be of type ftInteger. Setting DataField or DataSource against an open dataset
// whose field of that name has another type raises EInvalidFieldType and changes nothing. A
// dataset that opens with such a field bound opens normally and the control treats the field as
// unbound (shows nothing and is disabled): raising out of the dataset's open would leave the
// dataset open with its later links never told and AfterOpen never fired.
//
// Items are added with the QListWidget API (addItem, addItems, insertItem); every item
// inserted becomes user-checkable and shows its bit of the field.
//
// Thread-safety: the GUI thread, with the dataset.
#pragma once

#include <QListWidget>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "components/data_link.h"
#include "engine/base/engine_error.h"

class QFocusEvent;
class QKeyEvent;
class QMouseEvent;

namespace corvantis {

// Raised when a check list is bound to a field that is not of type ftInteger.
class EInvalidFieldType : public tabula::Exception {
 public:
  using tabula::Exception::Exception;
};

class TSgDbCheckListBox : public QListWidget {
  Q_OBJECT

 public:
  explicit TSgDbCheckListBox(QWidget* parent = nullptr);
  ~TSgDbCheckListBox() override;

  const std::string& DataField() const { return link_->FieldName(); }
  // Raises EInvalidFieldType (and keeps the old name) when the dataset is open and its field
  // `value` is not an integer field.
  void SetDataField(const std::string& value);
  // Not owned; becomes null when the source is destroyed.
  tabula::TDataSource* DataSource() const { return link_->DataSource(); }
  // Raises EInvalidFieldType (and keeps the old source) when the new source's dataset is open
  // and its field DataField is not an integer field.
  void SetDataSource(tabula::TDataSource* value);
  bool ReadOnly() const { return link_->ReadOnly(); }
  void SetReadOnly(bool value) { link_->SetReadOnly(value); }
  // An error of an edit the user started (the record is locked elsewhere) or of writing the
  // field when the list is left: with a handler it goes there (Qt cannot carry an exception out
  // of its event handlers safely; a window sets this to its error display), else it is raised.
  std::function<void(TSgDbCheckListBox& Sender, const std::exception& E)> OnError;

  // The control's link, for reading its state (Modified, Field).
  const tabula::TFieldDataLink& DataLink() const { return *link_; }

 protected:
  void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                   const QList<int>& roles) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // Raises EInvalidFieldType when `dataset` is open and its field `name` has another type.
  static void CheckFieldType(const tabula::TDataSet* dataset, const std::string& name);
  // The bound field when it is an integer field of an active dataset, else null.
  tabula::TField* BoundField() const;
  // Link notifications.
  void DataChange();
  void UpdateData();
  void ActiveChange();
  // Sets the check boxes of rows start..end from the field (unchecked without a value).
  void ShowField(int start, int end);
  // A check box changed by the user's click or key.
  void CheckToggled();
  // Raises the error of an edit refused during the user's click or key, once the base
  // handler is done.
  void RaiseRefusedEdit();

  std::unique_ptr<tabula::TFieldDataLink> link_;
  bool showing_field_ = false;       // ShowField is setting check boxes
  int input_depth_ = 0;              // inside the base handler of a key or a mouse release
  std::exception_ptr refused_edit_;  // raised when that handler is done
};

}  // namespace corvantis
