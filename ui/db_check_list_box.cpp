#include "ui/db_check_list_box.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <cstdint>
#include <utility>

namespace corvantis {

namespace {

constexpr const char* kInvalidFieldType = "TSgDbCheckListBox.DataField must be of type ftInteger";

std::uint32_t ItemBit(int row) { return std::uint32_t{1} << (static_cast<unsigned>(row) % 32); }

// Suspends the link's data-change notification for the guard's lifetime.
class TSuspendDataChange {
 public:
  explicit TSuspendDataChange(tabula::TFieldDataLink& link) : link_(link) {
    link_.SuspendDataChange();
  }
  ~TSuspendDataChange() { link_.ResumeDataChange(); }
  TSuspendDataChange(const TSuspendDataChange&) = delete;
  TSuspendDataChange& operator=(const TSuspendDataChange&) = delete;

 private:
  tabula::TFieldDataLink& link_;
};

// Counts the base handlers of user input running, for the guard's lifetime.
class TInputScope {
 public:
  explicit TInputScope(int& depth) : depth_(depth) { ++depth_; }
  ~TInputScope() { --depth_; }
  TInputScope(const TInputScope&) = delete;
  TInputScope& operator=(const TInputScope&) = delete;

 private:
  int& depth_;
};

}  // namespace

TSgDbCheckListBox::TSgDbCheckListBox(QWidget* parent)
    : QListWidget(parent), link_(std::make_unique<tabula::TFieldDataLink>()) {
  link_->OnDataChange = [this](tabula::TFieldDataLink&) { DataChange(); };
  link_->OnUpdateData = [this](tabula::TFieldDataLink&) { UpdateData(); };
  link_->OnActiveChange = [this](tabula::TFieldDataLink&) { ActiveChange(); };
  setEnabled(false);
}

TSgDbCheckListBox::~TSgDbCheckListBox() {
  // The link leaves its source here, before the list's items go, and tells this control
  // nothing more.
  link_->OnDataChange = nullptr;
  link_->OnUpdateData = nullptr;
  link_->OnActiveChange = nullptr;
  link_.reset();
}

void TSgDbCheckListBox::CheckFieldType(const tabula::TDataSet* dataset, const std::string& name) {
  if (name.empty() || dataset == nullptr || !dataset->Active()) return;
  const tabula::TField* field = dataset->FindField(name);
  if (field != nullptr && field->DataType() != tabula::ftInteger) {
    throw EInvalidFieldType(kInvalidFieldType);
  }
}

void TSgDbCheckListBox::SetDataField(const std::string& value) {
  CheckFieldType(link_->DataSet(), value);
  link_->SetFieldName(value);
}

void TSgDbCheckListBox::SetDataSource(tabula::TDataSource* value) {
  if (value == link_->DataSource()) return;
  CheckFieldType(value != nullptr ? value->DataSet() : nullptr, link_->FieldName());
  link_->SetDataSource(value);
}

tabula::TField* TSgDbCheckListBox::BoundField() const {
  tabula::TField* field = link_ != nullptr && link_->Active() ? link_->Field() : nullptr;
  return field != nullptr && field->DataType() == tabula::ftInteger ? field : nullptr;
}

void TSgDbCheckListBox::ActiveChange() {
  // The type check of a dataset that is opening: a field of another type leaves the control
  // unbound (BoundField is null) instead of raising out of the dataset's open.
  setEnabled(BoundField() != nullptr);
  ShowField(0, count() - 1);
}

void TSgDbCheckListBox::DataChange() {
  setEnabled(BoundField() != nullptr);
  ShowField(0, count() - 1);
}

void TSgDbCheckListBox::ShowField(int start, int end) {
  const tabula::TField* field = BoundField();
  const bool has_value = field != nullptr && !field->IsNull();
  const std::uint32_t value = has_value ? static_cast<std::uint32_t>(field->AsInteger()) : 0;
  TSuspendDataChange suspend(*link_);
  showing_field_ = true;
  for (int row = start; row <= end; ++row) {
    const std::uint32_t bit = ItemBit(row);
    item(row)->setCheckState((value & bit) == bit ? Qt::Checked : Qt::Unchecked);
  }
  showing_field_ = false;
}

void TSgDbCheckListBox::UpdateData() {
  tabula::TField* field = BoundField();
  if (field == nullptr) return;
  // A union, not a sum: items i and i + 32 share a bit, and both checked is that bit once.
  std::uint32_t value = 0;
  for (int row = 0; row < count(); ++row) {
    if (item(row)->checkState() == Qt::Checked) value |= ItemBit(row);
  }
  field->SetAsInteger(static_cast<std::int32_t>(value));
}

void TSgDbCheckListBox::CheckToggled() {
  if (link_->ReadOnly()) return;
  bool editing = false;
  try {
    // The dataset's entering edit mode refreshes its controls; this one keeps the box just
    // toggled.
    TSuspendDataChange suspend(*link_);
    editing = link_->Edit();
    if (editing) link_->Modified();
  } catch (...) {
    // A refused edit (a record locked elsewhere, a refusing BeforeEdit) is for the window's
    // error display. It waits until the item view's handling of the click or key is over:
    // raised from within it, it would skip the item view's own clean-up.
    refused_edit_ = std::current_exception();
  }
  // A dataset that cannot or would not be edited keeps its value: the boxes show it again.
  if (!editing) ShowField(0, count() - 1);
}

void TSgDbCheckListBox::dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                                    const QList<int>& roles) {
  QListWidget::dataChanged(top_left, bottom_right, roles);
  // Only the user's click or key changes the control's value; a check state the application
  // sets changes what is shown.
  if (input_depth_ > 0 && !showing_field_ && roles.contains(Qt::CheckStateRole)) CheckToggled();
}

void TSgDbCheckListBox::rowsInserted(const QModelIndex& parent, int start, int end) {
  QListWidget::rowsInserted(parent, start, end);
  showing_field_ = true;
  for (int row = start; row <= end; ++row) {
    item(row)->setFlags(item(row)->flags() | Qt::ItemIsUserCheckable);
  }
  showing_field_ = false;
  ShowField(start, end);
}

void TSgDbCheckListBox::RaiseRefusedEdit() {
  if (refused_edit_ == nullptr) return;
  try {
    std::rethrow_exception(std::exchange(refused_edit_, nullptr));
  } catch (const std::exception& error) {
    if (!OnError) throw;
    OnError(*this, error);
  }
}

void TSgDbCheckListBox::mouseReleaseEvent(QMouseEvent* event) {
  {
    TInputScope scope(input_depth_);
    QListWidget::mouseReleaseEvent(event);
  }
  RaiseRefusedEdit();
}

void TSgDbCheckListBox::focusOutEvent(QFocusEvent* event) {
  QListWidget::focusOutEvent(event);
  if (link_ == nullptr) return;
  try {
    link_->UpdateRecord();
  } catch (const std::exception& error) {
    setFocus();
    if (!OnError) throw;
    OnError(*this, error);
  }
}

void TSgDbCheckListBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    link_->Reset();
    event->ignore();  // the window may cancel the record too
    return;
  }
  {
    TInputScope scope(input_depth_);
    QListWidget::keyPressEvent(event);
  }
  RaiseRefusedEdit();
}

}  // namespace corvantis
