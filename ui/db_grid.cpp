/*
 * Shows a dataset's records as table rows through a Qt model that reads rows a block at a time
 * with ReadRows and keeps their cells and bookmarks in a bounded cache, while the row of the
 * dataset's current record is read straight from its fields. A private data link passes the
 * dataset's events to the model, which resets, inserts or removes rows to match the record count
 * and the insert state, then reports its current row through OnCurrentRowChange. The view moves
 * the dataset itself on keys and clicks through MoveToRow, using the moving_ and following_ flags
 * to keep the two from chasing each other, and then selects the dataset's row. Cell editing runs
 * from the delegate into setData, which puts the dataset into edit mode; errors go to OnError or
 * are rethrown.
 */
#include "ui/db_grid.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <exception>

#include "ui/ui_text.h"

namespace corvantis {

namespace {

// Blocks of rows the model keeps; the one farthest from the row asked for goes first.
constexpr std::size_t kMaxCachedBlocks = 16;
// Fewest rows read at a time.
constexpr int kMinBlockSize = 8;

// The string types, whose Size limits the typed length; a cell editor is cut to it only for these.
bool IsTextType(tabula::TFieldType type) {
  return type == tabula::ftString || type == tabula::ftFixedChar || type == tabula::ftWideString;
}

// Characters a column shows when its width is not given.
int DefaultCharacters(const TGridColumn& column, const tabula::TField* field) {
  // Fallback width for a column without a field or of a type not listed below.
  int chars = 10;
  if (field != nullptr) {
    switch (field->DataType()) {
      case tabula::ftString:
      case tabula::ftFixedChar:
      case tabula::ftWideString:
        // A string column is as wide as its field's size; a size of 0 is lifted to 1 at the end.
        chars = field->Size();
        break;
      case tabula::ftBoolean:
        chars = 2;
        break;
      case tabula::ftSmallint:
      case tabula::ftWord:
        chars = 6;
        break;
      case tabula::ftInteger:
      case tabula::ftAutoInc:
        chars = 11;
        break;
      case tabula::ftLargeint:
        chars = 20;
        break;
      case tabula::ftFloat:
      case tabula::ftCurrency:
      case tabula::ftBCD:
        chars = 14;
        break;
      case tabula::ftDate:
        chars = 10;
        break;
      case tabula::ftTime:
        chars = 8;
        break;
      case tabula::ftDateTime:
        chars = 19;
        break;
      default:
        break;
    }
  }
  // A code list replaces the type's width with its longest text in bytes (entry.Text.size()):
  // entries "Yes" and "No" give 3, even for a wide field.
  if (!column.PickList.empty()) {
    chars = 1;
    for (const TCodeListEntry& entry : column.PickList) {
      chars = std::max(chars, static_cast<int>(entry.Text.size()));
    }
  }
  // Each '~'-separated title line counts. The condition `start <= size` also visits the part after
  // a trailing '~' and the single empty part of an empty title. "Net~amount" gives parts of 3 and
  // 6, so chars is at least 6.
  std::size_t start = 0;
  while (start <= column.Title.size()) {
    std::size_t end = column.Title.find('~', start);
    if (end == std::string::npos) end = column.Title.size();
    chars = std::max(chars, static_cast<int>(end - start));
    start = end + 1;
  }
  return std::max(chars, 1);
}

// Cell editors: a drop-down of the texts of a code-list column (storing the code), a line
// edit cut to the field's size for other text.
class TGridDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Editors for other models are Qt's own. A code-list column gets a combo whose items are in list
  // order, so the combo index equals the list index, which setEditorData and setModelData depend
  // on.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override {
    const auto* model = qobject_cast<const TDBGridModel*>(index.model());
    if (model == nullptr) return QStyledItemDelegate::createEditor(parent, option, index);
    const TGridColumn& column = model->Columns()[static_cast<std::size_t>(index.column())];
    if (!column.PickList.empty()) {
      auto* combo = new QComboBox(parent);
      for (const TCodeListEntry& entry : column.PickList) combo->addItem(ToQString(entry.Text));
      return combo;
    }
    auto* line = new QLineEdit(parent);
    line->setFrame(false);
    const tabula::TField* field = model->ColumnField(index.column());
    // A maximum length only for string fields with a positive size; others keep QLineEdit's
    // default.
    if (field != nullptr && IsTextType(field->DataType()) && field->Size() > 0) {
      line->setMaxLength(field->Size());
    }
    return line;
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    const QString value = index.data(Qt::EditRole).toString();
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
      // A stored value that is no code of the list gives a negative index (the same test CellOf
      // uses), and the combo then shows no choice.
      combo->setCurrentIndex(IndexOfCode(PickList(index), ToEngineText(value)));
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
      line->setText(value);
    } else {
      QStyledItemDelegate::setEditorData(editor, index);
    }
  }

  void setModelData(QWidget* editor, QAbstractItemModel* model,
                    const QModelIndex& index) const override {
    QString value;
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
      const TCodeList& list = PickList(index);
      const int at = combo->currentIndex();
      // A combo with no choice writes nothing, so a stored value outside the list stays in the
      // field.
      if (at < 0 || at >= static_cast<int>(list.size())) return;
      value = ToQString(list[static_cast<std::size_t>(at)].Code);
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
      value = line->text();
    } else {
      QStyledItemDelegate::setModelData(editor, model, index);
      return;
    }
    // An editor left as it was opened does not put the record into edit mode.
    if (value == index.data(Qt::EditRole).toString()) return;
    // Reaches TDBGridModel::setData, which sends a refused value to OnError or rethrows it.
    model->setData(index, value, Qt::EditRole);
  }

 private:
  // An empty list for indexes of other models, so the combo branches never see a null reference.
  static const TCodeList& PickList(const QModelIndex& index) {
    static const TCodeList kNone;
    const auto* model = qobject_cast<const TDBGridModel*>(index.model());
    if (model == nullptr) return kNone;
    return model->Columns()[static_cast<std::size_t>(index.column())].PickList;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDBGridModel

class TDBGridModel::TLink : public tabula::TDataLink {
 public:
  // Passes the data link's notifications on to the model that owns it; the model owns the link
  // through a unique_ptr.
  explicit TLink(TDBGridModel& model) : model_(model) {}
  // Set while the model goes away: nothing is told to it any more.
  bool muted = false;

 protected:
  // Every override checks muted first, so that no notification reaches the model once its
  // destructor has started.
  void ActiveChanged() override {
    if (!muted) model_.LinkActiveChanged();
  }
  void DataSetChanged() override {
    if (!muted) model_.LinkDataSetChanged();
  }
  void DataSetScrolled(int distance) override {
    (void)distance;
    if (!muted) model_.LinkDataSetScrolled();
  }
  void LayoutChanged() override {
    if (!muted) model_.ResetFromDataSet();
  }
  void RecordChanged(tabula::TField* field) override {
    (void)field;
    if (!muted) model_.LinkRecordChanged();
  }

 private:
  TDBGridModel& model_;
};

TDBGridModel::TDBGridModel(QObject* parent)
    : QAbstractTableModel(parent), link_(std::make_unique<TLink>(*this)) {}

TDBGridModel::~TDBGridModel() {
  // Muted before the link is destroyed, so that any notification raised while it goes does not
  // call into a model that is being destroyed.
  link_->muted = true;
  link_.reset();
}

tabula::TDataSource* TDBGridModel::DataSource() const { return link_->DataSource(); }

void TDBGridModel::SetDataSource(tabula::TDataSource* source) {
  // Setting the same source again does nothing and keeps the cache.
  if (source == link_->DataSource()) return;
  const bool was_active = link_->Active();
  link_->SetDataSource(source);
  // A change of activity reset the model already (LinkActiveChanged).
  if (link_->Active() == was_active) ResetFromDataSet();
}

// Columns change under a full reset: fields are bound again by name and the cached cells, stored
// per column, are dropped.
void TDBGridModel::SetColumns(std::vector<TGridColumn> columns) {
  beginResetModel();
  columns_ = std::move(columns);
  BindFields();
  DropCache();
  endResetModel();
  // Lets the view select the current row again after the reset.
  if (OnCurrentRowChange) OnCurrentRowChange(*this);
}

// Blocks are keyed by recno / block size, so a new size makes every cached block number wrong;
// values below 1 are raised to 1.
void TDBGridModel::SetBlockSize(int value) {
  value = std::max(value, 1);
  if (value == block_size_) return;
  block_size_ = value;
  DropCache();
}

tabula::TField* TDBGridModel::ColumnField(int column) const {
  // Null for a column out of range as well as for an unbound one.
  if (column < 0 || column >= static_cast<int>(fields_.size())) return nullptr;
  return fields_[static_cast<std::size_t>(column)];
}

bool TDBGridModel::IsBooleanColumn(int column) const {
  const tabula::TField* field = ColumnField(column);
  return field != nullptr && field->DataType() == tabula::ftBoolean;
}

// fields_ keeps one entry per column at all times; they are all null while the model is inactive
// or there is no dataset.
void TDBGridModel::BindFields() {
  fields_.assign(columns_.size(), nullptr);
  tabula::TDataSet* dataset = link_->DataSet();
  if (!active_ || dataset == nullptr) return;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    fields_[i] = dataset->FindField(columns_[i].FieldName);
  }
}

void TDBGridModel::DropCache() { blocks_.clear(); }

// ---- Following the dataset ---------------------------------------------------------------

namespace {

// A negative record count is read as no records.
int RecordCountOf(tabula::TDataSet& dataset) { return std::max(dataset.RecordCount(), 0); }

}  // namespace

// Returns -1 when there are no rows. Outside browse and edit (insert, for example) RecNo does not
// name a row, so the last known row is kept, clamped to the count. Otherwise it is RecNo - 1
// clamped: with 5 rows and RecNo 9 the result is row 4.
int TDBGridModel::CurrentRowOfDataSet(int rows) const {
  tabula::TDataSet* dataset = link_->DataSet();
  if (dataset == nullptr || rows == 0 || dataset->IsEmpty()) return -1;
  const tabula::TDataSetState state = dataset->State();
  if (state != tabula::dsBrowse && state != tabula::dsEdit) {
    return std::clamp(current_row_, 0, rows - 1);
  }
  return std::clamp(dataset->RecNo() - 1, 0, rows - 1);
}

// For example, with 10 records and the current row at 3, an insert shows at row 3 and an append at
// row 10. A stale current_row_ of 12 is cut back to 10.
int TDBGridModel::NewRecordRow(tabula::TDataSet& dataset, int base) const {
  // An appended record stands after the last (the dataset is at its end); an inserted one
  // where the current record was.
  return dataset.Eof() || current_row_ < 0 ? base : std::min(current_row_, base);
}

void TDBGridModel::ResetFromDataSet() {
  // Everything is read from the dataset before the reset begins: an error leaves the model
  // as it was.
  tabula::TDataSet* dataset = link_->Active() ? link_->DataSet() : nullptr;
  int base = 0;
  bool inserting = false;
  int insert_row = -1;
  int current = -1;
  if (dataset != nullptr) {
    // Inserting gives one row more than RecordCount, for the record that is not posted yet.
    base = RecordCountOf(*dataset);
    inserting = dataset->State() == tabula::dsInsert;
    if (inserting) {
      insert_row = NewRecordRow(*dataset, base);
      current = insert_row;
    } else {
      current = CurrentRowOfDataSet(base);
    }
  }
  beginResetModel();
  active_ = dataset != nullptr;
  BindFields();
  DropCache();
  base_count_ = base;
  row_count_ = base + (inserting ? 1 : 0);
  inserting_ = inserting;
  insert_row_ = insert_row;
  // live_row_ follows current_row_: that row is read from the dataset's active record, and every
  // other row comes from the cache.
  current_row_ = live_row_ = current;
  endResetModel();
  if (OnCurrentRowChange) OnCurrentRowChange(*this);
}

void TDBGridModel::LinkActiveChanged() { ResetFromDataSet(); }

void TDBGridModel::LinkDataSetChanged() { Sync(); }

// A scroll during an insert may mean the insert has ended, so the row layout is checked again.
// Otherwise only the current row moves.
void TDBGridModel::LinkDataSetScrolled() {
  if (inserting_) {
    Sync();
    return;
  }
  SetCurrentRow(CurrentRowOfDataSet(row_count_));
}

// A field change touches only the active record, so only its row is repainted.
void TDBGridModel::LinkRecordChanged() {
  if (live_row_ >= 0) EmitRowsChanged(live_row_, live_row_);
}

// Tells three cases apart: an insert that started and an insert that was cancelled, both with an
// unchanged record count, which add or remove just the new row; and everything else, which takes
// the counts and positions again.
void TDBGridModel::Sync() {
  tabula::TDataSet* dataset = link_->DataSet();
  if (!active_ || dataset == nullptr) {
    ResetFromDataSet();
    return;
  }
  const bool inserting = dataset->State() == tabula::dsInsert;
  const int base = RecordCountOf(*dataset);
  const int new_insert_row = NewRecordRow(*dataset, base);
  // The count check keeps a post or a refresh that arrives together with the state change out of
  // this narrow path.
  if (inserting && !inserting_ && base == base_count_) {
    // An insert began: one row more where it began. The rows read meanwhile are the records
    // as they were (the table did not change), so the views see the other rows unchanged.
    live_row_ = -1;
    beginInsertRows(QModelIndex(), new_insert_row, new_insert_row);
    inserting_ = true;
    insert_row_ = new_insert_row;
    row_count_ = base + 1;
    endInsertRows();
    SetCurrentRow(new_insert_row);
    return;
  }
  if (!inserting && inserting_ && base == base_count_) {
    // An insert was cancelled: its row goes.
    const int current = CurrentRowOfDataSet(base);
    live_row_ = -1;
    beginRemoveRows(QModelIndex(), insert_row_, insert_row_);
    inserting_ = false;
    insert_row_ = -1;
    row_count_ = base;
    endRemoveRows();
    DropCache();
    // Every row is repainted because the rows after the removed one now stand for other record
    // numbers.
    EmitRowsChanged(0, row_count_ - 1);
    SetCurrentRow(current);
    return;
  }
  const int rows = base + (inserting ? 1 : 0);
  // An insert already shown keeps its row, cut back to the record count if records went away; a
  // new one takes the position NewRecordRow gives.
  const int insert_row =
      !inserting ? -1 : (inserting_ ? std::min(insert_row_, base) : new_insert_row);
  const int current = inserting ? insert_row : CurrentRowOfDataSet(rows);
  const auto assign = [&] {
    DropCache();
    base_count_ = base;
    row_count_ = rows;
    inserting_ = inserting;
    insert_row_ = insert_row;
    current_row_ = live_row_ = current;
  };
  // A changed row count needs a reset; the same count needs only a repaint of every row, which
  // keeps the views' selection and scroll.
  if (rows != row_count_) {
    beginResetModel();
    assign();
    endResetModel();
  } else {
    assign();
    EmitRowsChanged(0, rows - 1);
  }
  if (OnCurrentRowChange) OnCurrentRowChange(*this);
}

// Notifies even when the row is unchanged, so the view can select it again.
void TDBGridModel::SetCurrentRow(int row) {
  const int old = current_row_;
  current_row_ = live_row_ = row;
  if (old != row) {
    // The old row now comes from the cache, the new one from the active record.
    EmitRowsChanged(old, old);
    EmitRowsChanged(row, row);
  }
  if (OnCurrentRowChange) OnCurrentRowChange(*this);
}

// Clamped to the rows that exist, so a row of -1 or past the end emits nothing; an empty column
// list emits nothing as well.
void TDBGridModel::EmitRowsChanged(int first, int last) {
  first = std::max(first, 0);
  last = std::min(last, row_count_ - 1);
  if (first > last || columns_.empty()) return;
  emit dataChanged(index(first, 0), index(last, static_cast<int>(columns_.size()) - 1));
}

// ---- Reading rows ------------------------------------------------------------------------

int TDBGridModel::RecNoOfRow(int row) const {
  // While inserting, the rows after the new one show the records from its position on.
  return inserting_ && row > insert_row_ ? row : row + 1;
}

// Only the current row can be live, and only while the active record holds it: a browsing dataset
// that is not empty, or edit or insert mode.
bool TDBGridModel::LiveRow(int row) const {
  if (live_row_ < 0 || row != live_row_) return false;
  const tabula::TDataSet* dataset = link_->DataSet();
  if (dataset == nullptr) return false;
  switch (dataset->State()) {
    case tabula::dsBrowse:
      return !dataset->IsEmpty();
    case tabula::dsEdit:
    case tabula::dsInsert:
      return true;
    default:
      return false;
  }
}

// Reads the bound field as it stands now. Boolean fields fill only check (null counts as
// unchecked), blob fields leave the cell empty, and other fields give the stored text for editing
// and the code list's text, or else the stored text, for display.
TDBGridModel::TCell TDBGridModel::CellOf(int column) const {
  TCell cell;
  const tabula::TField* field = ColumnField(column);
  if (field == nullptr) return cell;
  if (field->DataType() == tabula::ftBoolean) {
    cell.check = !field->IsNull() && field->AsBoolean() ? 1 : 0;
    return cell;
  }
  if (tabula::IsBlobType(field->DataType())) return cell;
  const std::string stored = field->AsString();
  cell.edit = ToQString(stored);
  const TCodeList& list = columns_[static_cast<std::size_t>(column)].PickList;
  // A negative index (no list, or a value that is no code of it) shows the stored text unchanged.
  const int at = list.empty() ? -1 : IndexOfCode(list, stored);
  cell.display = at >= 0 ? ToQString(list[static_cast<std::size_t>(at)].Text) : cell.edit;
  return cell;
}

// Inside CachedRow this runs in ReadRows' callback, so it takes the fields as they stand at each
// call.
std::vector<TDBGridModel::TCell> TDBGridModel::CurrentCells() const {
  std::vector<TCell> cells;
  cells.reserve(columns_.size());
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) cells.push_back(CellOf(i));
  return cells;
}

// For example, with a block size of 8 and no insert, row 20 is recno 21, which is block 2; that
// block starts at recno 17, so the row is its entry 4.
const TDBGridModel::TRow* TDBGridModel::CachedRow(int row) const {
  const int recno = RecNoOfRow(row);
  const int number = (recno - 1) / block_size_;
  auto found = blocks_.find(number);
  if (found == blocks_.end()) {
    TBlock block;
    block.first_recno = number * block_size_ + 1;
    block.rows.resize(static_cast<std::size_t>(block_size_));
    // Makes room by dropping the block whose number is farthest from the one needed, keeping
    // blocks near the visible area.
    while (blocks_.size() >= kMaxCachedBlocks) {
      auto farthest = std::max_element(blocks_.begin(), blocks_.end(), [&](auto& a, auto& b) {
        return std::abs(a.first - number) < std::abs(b.first - number);
      });
      blocks_.erase(farthest);
    }
    // The block is kept even when the read fails, so that painting does not try it again;
    // the next change of the dataset drops it.
    found = blocks_.emplace(number, std::move(block)).first;
    // Only a TTabulaDataSet can fill a block; for any other dataset every cached row stays absent
    // and shows empty.
    auto* dataset = dynamic_cast<tabula::TTabulaDataSet*>(link_->DataSet());
    if (dataset != nullptr) {
      TBlock& filling = found->second;
      dataset->ReadRows(
          filling.first_recno, block_size_, [&](int read, const tabula::TBookmark& bookmark) {
            // Entries are placed by the record number ReadRows reports; rows it does not deliver
            // (past the end, say) stay absent and return null.
            TRow& target = filling.rows[static_cast<std::size_t>(read - filling.first_recno)];
            target.present = true;
            target.bookmark = bookmark;
            target.cells = CurrentCells();
          });
    }
  }
  const TBlock& block = found->second;
  const int at = recno - block.first_recno;
  if (at < 0 || at >= static_cast<int>(block.rows.size())) return nullptr;
  const TRow& cached = block.rows[static_cast<std::size_t>(at)];
  return cached.present ? &cached : nullptr;
}

// ---- Qt's model interface ----------------------------------------------------------------

int TDBGridModel::rowCount(const QModelIndex& parent) const {
  // A flat table: an index with a parent has no rows and no columns.
  return parent.isValid() ? 0 : row_count_;
}

int TDBGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant TDBGridModel::data(const QModelIndex& index, int role) const {
  // An inactive model answers nothing, even for indexes a view still holds.
  if (!index.isValid() || !active_ || index.row() >= row_count_ ||
      index.column() >= static_cast<int>(columns_.size())) {
    return QVariant();
  }
  if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::CheckStateRole) {
    return QVariant();
  }
  TCell cell;
  // The live row is read from the fields directly, so typed changes that are not posted show at
  // once; other rows come from the cache.
  if (LiveRow(index.row())) {
    cell = CellOf(index.column());
  } else {
    const TRow* row = nullptr;
    try {
      row = CachedRow(index.row());
    } catch (const std::exception&) {
      // A row that cannot be read shows empty: painting has nobody to report to.
    }
    if (row == nullptr) return QVariant();
    cell = row->cells[static_cast<std::size_t>(index.column())];
  }
  switch (role) {
    case Qt::DisplayRole:
      // Boolean columns show only the check box and no text.
      return cell.check >= 0 ? QVariant() : QVariant(cell.display);
    case Qt::EditRole:
      // Cells that cannot be edited give no edit value, so no editor starts from stale text.
      if (!(flags(index) & Qt::ItemIsEditable)) return QVariant();
      return cell.edit;
    default:
      if (cell.check < 0) return QVariant();
      // Any other role here is CheckStateRole, which returns a value only for boolean columns.
      return static_cast<int>(cell.check != 0 ? Qt::Checked : Qt::Unchecked);
  }
}

// An empty title falls back to the field's display name, or to the field name while unbound; '~'
// breaks the title into header lines.
QVariant TDBGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= static_cast<int>(columns_.size())) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  const TGridColumn& column = columns_[static_cast<std::size_t>(section)];
  std::string title = column.Title;
  if (title.empty()) {
    const tabula::TField* field = ColumnField(section);
    title = field != nullptr ? field->DisplayName() : column.FieldName;
  }
  std::replace(title.begin(), title.end(), '~', '\n');
  return ToQString(title);
}

// Boolean cells are changed by clicks (ToggleBoolean) and never by an editor; blob cells are never
// editable.
Qt::ItemFlags TDBGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid() || !active_) return Qt::NoItemFlags;
  Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  const tabula::TField* field = ColumnField(index.column());
  if (field != nullptr && field->CanModify() && !link_->ReadOnly() &&
      field->DataType() != tabula::ftBoolean && !tabula::IsBlobType(field->DataType())) {
    result |= Qt::ItemIsEditable;
  }
  return result;
}

// Qt calls this from the delegate, where an exception cannot pass safely, so OnError takes it when
// set.
bool TDBGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  try {
    return WriteCell(index, value, role);
  } catch (const std::exception& error) {
    if (!OnError) throw;
    OnError(*this, error);
    return false;
  }
}

// Only the live row can be written, because only its fields are the record that an editor changed.
// A false return from link_->Edit() (edit mode refused) writes nothing.
bool TDBGridModel::WriteCell(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || !LiveRow(index.row())) return false;
  tabula::TField* field = ColumnField(index.column());
  if (field == nullptr || !field->CanModify() || link_->ReadOnly()) return false;
  const bool boolean = field->DataType() == tabula::ftBoolean;
  if (role == Qt::CheckStateRole) {
    if (!boolean || !link_->Edit()) return false;
    field->SetAsBoolean(value.toInt() == Qt::Checked);
    return true;
  }
  if (role == Qt::EditRole) {
    if (boolean || tabula::IsBlobType(field->DataType()) || !link_->Edit()) return false;
    field->SetAsString(ToEngineText(value.toString()));
    return true;
  }
  return false;
}

// A null value becomes true, so the first click on an empty check box checks it.
bool TDBGridModel::ToggleBoolean(int column) {
  tabula::TField* field = ColumnField(column);
  if (current_row_ < 0 || !IsBooleanColumn(column) || !LiveRow(current_row_) ||
      !field->CanModify() || link_->ReadOnly() || !link_->Edit()) {
    return false;
  }
  // The value as the edit read it.
  field->SetAsBoolean(field->IsNull() || !field->AsBoolean());
  return true;
}

// Ignores rows out of range, the current row and an inactive model.
void TDBGridModel::MoveToRow(int row) {
  tabula::TDataSet* dataset = link_->DataSet();
  if (!active_ || dataset == nullptr || row < 0 || row >= row_count_ || row == current_row_) {
    return;
  }
  const tabula::TDataSetState state = dataset->State();
  // Posting the pending record may reorder or renumber records, so the target is found by bookmark
  // rather than by number.
  if (state == tabula::dsEdit || state == tabula::dsInsert) {
    // Posting may move the records between here and there: go by the record's bookmark.
    if (LiveRow(row)) return;
    const TRow* target = CachedRow(row);
    if (target == nullptr) return;
    const tabula::TBookmark bookmark = target->bookmark;  // the post drops the cache
    dataset->GotoBookmark(bookmark);
    return;
  }
  const int recno = RecNoOfRow(row);
  const int distance = recno - dataset->RecNo();
  // Near targets are reached with MoveBy, far ones with SetRecNo: with a block size of 8 a
  // distance of 16 moves and 17 jumps.
  if (std::abs(distance) <= 2 * block_size_) {
    dataset->MoveBy(distance);
  } else {
    dataset->SetRecNo(recno);
  }
}

// ---------------------------------------------------------------------------------------------
// TDBGrid

TDBGrid::TDBGrid(QWidget* parent) : QTableView(parent), model_(new TDBGridModel(this)) {
  // The model's errors from setData go the same way as the grid's own.
  model_->OnError = [this](TDBGridModel&, const std::exception& error) { ReportError(error); };
  setModel(model_);
  setItemDelegate(new TGridDelegate(this));
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  QHeaderView* header = horizontalHeader();
  header->setSectionsClickable(true);
  header->setHighlightSections(false);
  header->setSortIndicatorShown(false);
  header->setSectionsMovable(false);
  header->setStretchLastSection(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setSortingEnabled(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Clicking a cell that is already selected edits it; edit() below delays this so that a double
  // click can win.
  setEditTriggers(QAbstractItemView::SelectedClicked);
  setTabKeyNavigation(false);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setAlternatingRowColors(true);
  QPalette colors = palette();
  // Alternate rows take the palette's tooltip background.
  colors.setColor(QPalette::AlternateBase, colors.color(QPalette::ToolTipBase));
  setPalette(colors);

  // A title click reports the column's field name; the grid does not sort.
  connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
    if (section < 0 || section >= static_cast<int>(Columns().size())) return;
    if (OnTitleButtonClick) {
      OnTitleButtonClick(*this, Columns()[static_cast<std::size_t>(section)].FieldName);
    }
  });
  // The scroll position is saved before each reset and restored in ModelReset.
  connect(model_, &QAbstractItemModel::modelAboutToBeReset, this,
          [this] { saved_scroll_ = verticalScrollBar()->value(); });
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { ModelReset(); });
  // While the grid is moving the dataset itself (moving_), it follows only after the move, once
  // and in order.
  model_->OnCurrentRowChange = [this](TDBGridModel&) {
    if (!moving_) FollowDataSet();
  };
  click_edit_timer_.setSingleShot(true);
  // Starts the delayed edit only if the cell is still current when the double-click interval ends.
  connect(&click_edit_timer_, &QTimer::timeout, this, [this] {
    if (click_edit_index_.isValid() && click_edit_index_ == currentIndex()) {
      QTableView::edit(click_edit_index_);
    }
  });
  // Disabled until the model becomes active (see ModelReset).
  setEnabled(false);
  ApplyLayout();
}

// The model is a child and outlives this destructor's body, so its callback is cleared before it
// could reach the grid that is being destroyed.
TDBGrid::~TDBGrid() { model_->OnCurrentRowChange = nullptr; }

void TDBGrid::SetDataSource(tabula::TDataSource* source) {
  model_->SetDataSource(source);
  ApplyLayout();
}

void TDBGrid::SetColumns(std::vector<TGridColumn> columns) {
  model_->SetColumns(std::move(columns));
  ApplyLayout();
}

// Enabling and layout change only when the model's activity changes; other resets keep the column
// widths.
void TDBGrid::ModelReset() {
  if (model_->Active() != was_active_) {
    was_active_ = model_->Active();
    setEnabled(was_active_);
    ApplyLayout();
  }
  // The rows stay where they were on the screen as far as the new count allows; the current
  // record is made visible when the model tells where it is.
  updateGeometries();
  verticalScrollBar()->setValue(saved_scroll_);
}

// Column widths are characters times the average character width plus padding. For example, 10
// characters at 7 pixels with a focus margin of 3 gives a padding of 2*4 + 7 = 15 and a width of
// 85.
void TDBGrid::ApplyLayout() {
  const QFontMetrics metrics(font());
  const int char_width = std::max(1, metrics.averageCharWidth());
  const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
  const int padding = 2 * margin + char_width;
  const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
  const std::vector<TGridColumn>& columns = Columns();
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    const TGridColumn& column = columns[static_cast<std::size_t>(i)];
    const tabula::TField* field = model_->ColumnField(i);
    const int chars = column.Width > 0 ? column.Width : DefaultCharacters(column, field);
    int width = chars * char_width + padding;
    if (model_->IsBooleanColumn(i) && column.Width <= 0)
      width = std::max(width, indicator + padding);
    // A width in characters of another font may be too narrow for this one: the column grows
    // to its widest title line and, for a code list, to its widest text.
    const QFontMetrics title_metrics(horizontalHeader()->font());
    const QStringList lines = model_->headerData(i, Qt::Horizontal).toString().split('\n');
    for (const QString& line : lines) {
      width = std::max(width, title_metrics.horizontalAdvance(line) + padding);
    }
    for (const TCodeListEntry& entry : column.PickList) {
      width = std::max(width, metrics.horizontalAdvance(ToQString(entry.Text)) + padding);
    }
    horizontalHeader()->resizeSection(i, width);
  }
  const int row_height =
      metrics.height() +
      2 * (style()->pixelMetric(QStyle::PM_FocusFrameVMargin, nullptr, this) + 1);
  verticalHeader()->setDefaultSectionSize(row_height);
  // Titles of two lines ("~") fit the header.
  const QFontMetrics header_metrics(horizontalHeader()->font());
  const int header_margin =
      style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, horizontalHeader());
  horizontalHeader()->setMinimumHeight(2 * header_metrics.lineSpacing() + 2 * header_margin + 2);
  // A block at least covers the visible rows plus one, and is never fewer than kMinBlockSize rows.
  model_->SetBlockSize(std::max(kMinBlockSize, viewport()->height() / row_height + 1));
}

// Selects the model's current row in the view, keeping the current column. following_ stops
// currentChanged from treating this as a user's choice.
void TDBGrid::FollowDataSet() {
  const int row = model_->CurrentRow();
  const QModelIndex current = currentIndex();
  following_ = true;
  if (row < 0 || model_->columnCount() == 0) {
    if (current.isValid()) selectionModel()->clear();
  } else if (!current.isValid() || current.row() != row ||
             !selectionModel()->isRowSelected(row, QModelIndex())) {
    setCurrentIndex(model_->index(row, current.isValid() ? current.column() : 0));
  }
  following_ = false;
}

void TDBGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableView::currentChanged(current, previous);
  // Deferred to the event loop, so the view finishes its own change before it is set back.
  if (following_ || moving_ || !current.isValid() || current.row() == model_->CurrentRow()) return;
  // Only the grid's own handlers move the dataset; a row the view chose itself (after rows went
  // away, say) gives way to the dataset's record.
  QTimer::singleShot(0, this, [this] { FollowDataSet(); });
}

void TDBGrid::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End: {
      event->accept();
      const int rows = model_->rowCount();
      if (!model_->Active() || rows == 0) return;
      // With no current row, moves start from row 0.
      const int row = std::max(model_->CurrentRow(), 0);
      int target = row;
      switch (event->key()) {
        case Qt::Key_Up:
          target = row - 1;
          break;
        case Qt::Key_Down:
          target = row + 1;
          break;
        case Qt::Key_Home:
          target = 0;
          break;
        case Qt::Key_End:
          target = rows - 1;
          break;
        default: {
          const bool down = event->key() == Qt::Key_PageDown;
          const QModelIndex moved =
              currentIndex().isValid()
                  ? moveCursor(down ? MovePageDown : MovePageUp, event->modifiers())
                  : QModelIndex();
          // Without a current index, a page is the number of rows that fit the viewport.
          const int page = std::max(1, viewport()->height() / std::max(1, rowHeight(row)));
          target = moved.isValid() ? moved.row() : row + (down ? page : -page);
          break;
        }
      }
      // Never past the last row: the grid does not append.
      target = std::clamp(target, 0, rows - 1);
      if (target == model_->CurrentRow()) return;
      // Set while the dataset moves, so the model's notifications do not select rows in between;
      // FollowDataSet runs once at the end, on success or failure.
      moving_ = true;
      try {
        model_->MoveToRow(target);
      } catch (const std::exception& error) {
        moving_ = false;
        FollowDataSet();
        ReportError(error);
        return;
      }
      moving_ = false;
      FollowDataSet();
      return;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      if (OnReturnPressed) OnReturnPressed(*this);
      return;
    case Qt::Key_Escape:
    case Qt::Key_Delete:
    case Qt::Key_Insert:
      // Not the grid's: the window may cancel, delete or insert.
      event->ignore();
      return;
    default:
      break;
  }
  // Typing neither edits nor searches.
  if (!event->text().isEmpty() && event->text().at(0).isPrint() &&
      !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    event->ignore();
    return;
  }
  QTableView::keyPressEvent(event);
}

void TDBGrid::mousePressEvent(QMouseEvent* event) {
  click_edit_timer_.stop();
  press_current_ = currentIndex();
  const QModelIndex index = indexAt(event->position().toPoint());
  if (event->button() != Qt::LeftButton || !index.isValid() || !model_->Active()) {
    QTableView::mousePressEvent(event);
    return;
  }
  // A click on another row moves the dataset there first; a failed move leaves the selection on
  // the dataset's record.
  if (index.row() != model_->CurrentRow()) {
    moving_ = true;
    try {
      model_->MoveToRow(index.row());
    } catch (const std::exception& error) {
      moving_ = false;
      FollowDataSet();
      event->accept();
      ReportError(error);
      return;
    }
    moving_ = false;
  }
  // The check box toggles only when the clicked row is the current record after the move, so a
  // click that lands on another record does not change it.
  if (model_->IsBooleanColumn(index.column()) && index.row() == model_->CurrentRow()) {
    try {
      model_->ToggleBoolean(index.column());
    } catch (const std::exception& error) {
      event->accept();
      ReportError(error);
      return;
    }
  }
  QTableView::mousePressEvent(event);
  // The view may have chosen a row that differs from the dataset's; the dataset's record wins.
  if (currentIndex().row() != model_->CurrentRow()) FollowDataSet();
}

void TDBGrid::mouseMoveEvent(QMouseEvent* event) {
  // Dragging does not select other rows: the current row stays the dataset's record.
  if (event->buttons() & Qt::LeftButton) {
    event->accept();
    return;
  }
  QTableView::mouseMoveEvent(event);
}

// The pending click edit is stopped, so a double click reports OnDblClick without opening an
// editor.
void TDBGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  click_edit_timer_.stop();
  const QModelIndex index = indexAt(event->position().toPoint());
  QTableView::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton && index.isValid() && OnDblClick) OnDblClick(*this);
}

bool TDBGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  if (trigger != SelectedClicked) return QTableView::edit(index, trigger, event);
  // A click edits only the cell that was current already, and only when no double click
  // follows.
  if (index != QModelIndex(press_current_) || !(model_->flags(index) & Qt::ItemIsEditable)) {
    return false;
  }
  click_edit_index_ = index;
  // Returning true claims the trigger; the actual edit starts when the timer fires, after the
  // double-click interval.
  click_edit_timer_.start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
  return true;
}

// A bare throw, so this must run inside the handler that caught error.
void TDBGrid::ReportError(const std::exception& error) {
  if (!OnError) throw;
  OnError(*this, error);
}

void TDBGrid::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  // A resize keeps block reads near one screen of rows; the row height is kept at least 1.
  const int row_height = std::max(1, verticalHeader()->defaultSectionSize());
  model_->SetBlockSize(std::max(kMinBlockSize, viewport()->height() / row_height + 1));
}

void TDBGrid::changeEvent(QEvent* event) {
  QTableView::changeEvent(event);
  // A new font changes character widths and row height, so the widths and row size are computed
  // again.
  if (event->type() == QEvent::FontChange) ApplyLayout();
}

}  // namespace corvantis
