// TDBCheckBox: a check box bound to one field of a dataset.
//
// The box shows whether the field of the active record holds the "checked" value: true for a
// boolean field, ValueChecked() (compared without regard to case) for any other field; every
// other value, and null, shows unchecked. Its text stands left of the box, as a form's label
// reads ("Active [x]"): the box is drawn (and hit) as a right-to-left check box, while the
// widget itself keeps the window's direction, so that a layout puts it where the form's other
// controls start.
//
// A click (or Space) puts the dataset into edit mode through the data link and writes the field
// at once (true/false, or ValueChecked()/ValueUnchecked() as text), so that other controls and a
// grid show the new value while the record is still being edited; the dataset stays in edit
// mode. Where the field cannot be modified (ReadOnly, a read-only field or dataset, a source
// without AutoEdit) the click is undone: the box keeps showing the field.
//
// Without a data source, a field or an active dataset the box is unchecked and disabled.
//
// Errors: a refused edit mode or value raised while Qt delivers the click goes to OnError when
// it is set, else it is rethrown (a window sets OnError: Qt cannot carry an exception out of an
// event handler safely). The box then shows the field again.
//
// Thread-safety: GUI thread only, with the dataset.
#pragma once

#include <QCheckBox>
#include <exception>
#include <functional>
#include <string>

#include "components/tabula.h"

namespace corvantis {

class TDBCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  explicit TDBCheckBox(QWidget* parent = nullptr);
  explicit TDBCheckBox(const QString& text, QWidget* parent = nullptr);

  tabula::TDataSource* DataSource() const { return link_.DataSource(); }
  void SetDataSource(tabula::TDataSource* source);
  const std::string& DataField() const { return link_.FieldName(); }
  void SetDataField(const std::string& name);
  bool ReadOnly() const { return link_.ReadOnly(); }
  void SetReadOnly(bool value) { link_.SetReadOnly(value); }
  // The bound field of an active dataset, or null.
  tabula::TField* Field() const { return link_.Field(); }
  // The texts stored in a field that is not boolean (defaults "True" and "False").
  const std::string& ValueChecked() const { return value_checked_; }
  void SetValueChecked(const std::string& value);
  const std::string& ValueUnchecked() const { return value_unchecked_; }
  void SetValueUnchecked(const std::string& value);

  std::function<void(TDBCheckBox& Sender, const std::exception& E)> OnError;

 protected:
  // The click's toggle: only after the dataset went into edit mode, then written at once.
  void nextCheckState() override;
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  // The style option of a right-to-left check box: the text first, then the box.
  void InitMirroredOption(QStyleOptionButton* option) const;
  void DataChange();
  void UpdateData();

  tabula::TFieldDataLink link_;
  std::string value_checked_ = "True";
  std::string value_unchecked_ = "False";
};

}  // namespace corvantis
