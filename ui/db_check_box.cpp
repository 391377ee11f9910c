/*
 * Binds a QCheckBox to one field through a TFieldDataLink. The link's data and active
 * notifications run DataChange, which reads the field into the check state and the enabled state.
 * Its update-data notification runs UpdateData, which writes the check state back. A user toggle
 * goes through nextCheckState, which enters edit mode before the box changes and then writes the
 * record at once. Painting and hit testing build the same mirrored style option, so the box is
 * clicked where it is drawn.
 */
#include "ui/db_check_box.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include "ui/ui_text.h"

namespace corvantis {

TDBCheckBox::TDBCheckBox(QWidget* parent) : TDBCheckBox(QString(), parent) {}

TDBCheckBox::TDBCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
  // No wider than its text and box, which stay together where a layout puts the widget.
  setSizePolicy(QSizePolicy::Maximum, sizePolicy().verticalPolicy());
  link_.OnDataChange = [this](tabula::TFieldDataLink&) { DataChange(); };
  link_.OnActiveChange = [this](tabula::TFieldDataLink&) { DataChange(); };
  link_.OnUpdateData = [this](tabula::TFieldDataLink&) { UpdateData(); };
  // With no source or field yet, this shows the box unchecked and disabled.
  DataChange();
}

void TDBCheckBox::SetDataSource(tabula::TDataSource* source) {
  link_.SetDataSource(source);
  DataChange();
}

void TDBCheckBox::SetDataField(const std::string& name) {
  link_.SetFieldName(name);
  DataChange();
}

void TDBCheckBox::SetValueChecked(const std::string& value) {
  value_checked_ = value;
  DataChange();
}

void TDBCheckBox::SetValueUnchecked(const std::string& value) {
  value_unchecked_ = value;
  DataChange();
}

void TDBCheckBox::DataChange() {
  tabula::TField* field = link_.Field();
  setEnabled(field != nullptr);
  bool checked = false;
  if (field != nullptr && !field->IsNull()) {
    // With ValueChecked "True", a text field holding "true" shows checked, while "yes" or an empty
    // string shows unchecked.
    checked = field->DataType() == tabula::ftBoolean
                  ? field->AsBoolean()
                  : ToQString(field->AsString())
                            .compare(ToQString(value_checked_), Qt::CaseInsensitive) == 0;
  }
  setChecked(checked);
}

void TDBCheckBox::UpdateData() {
  tabula::TField* field = link_.Field();
  if (field == nullptr) return;
  if (field->DataType() == tabula::ftBoolean) {
    field->SetAsBoolean(isChecked());
  } else {
    // The text written is whatever ValueChecked or ValueUnchecked holds, even if it differs from a
    // value the field held before.
    field->SetAsString(isChecked() ? value_checked_ : value_unchecked_);
  }
}

void TDBCheckBox::InitMirroredOption(QStyleOptionButton* option) const {
  initStyleOption(option);
  // Only the option is mirrored; the widget's own layout direction stays unchanged.
  option->direction = Qt::RightToLeft;
}

void TDBCheckBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  InitMirroredOption(&option);
  painter.drawControl(QStyle::CE_CheckBox, option);
}

bool TDBCheckBox::hitButton(const QPoint& pos) const {
  QStyleOptionButton option;
  InitMirroredOption(&option);
  return style()->subElementRect(QStyle::SE_CheckBoxClickRect, &option, this).contains(pos);
}

void TDBCheckBox::nextCheckState() {
  // No suspension of the data change here: the edit-mode refresh shows the record as read for
  // editing, and the click toggles that.
  try {
    // When Edit returns false, the base toggle never runs, so the box keeps showing the field.
    if (!link_.Edit()) return;
    QCheckBox::nextCheckState();
    link_.Modified();
    link_.UpdateRecord();
  } catch (const std::exception& error) {
    // Reset shows the field again, undoing the toggle already applied.
    link_.Reset();
    if (!OnError) throw;
    OnError(*this, error);
  }
}

}  // namespace corvantis
