// The data-aware grid: every record of a dataset as a row, read only where it is shown.
//
// TDBGridModel adapts a dataset (through a data link) to Qt's table model. It has a row for
// every record (the dataset's RecordCount) and a column for each TGridColumn. The row of the
// dataset's current record reads the dataset's active record, so an unsaved edit shows as it
// is typed; every other row comes from a cache that TTabulaDataSet::ReadRows fills a block of
// rows at a time (about a screenful) around the row asked for, so a table of any size costs
// only the rows that are looked at. The cache is dropped whenever the dataset reports a change
// of its records (a refresh, a post, a delete, another index, a range or a filter); moving the
// dataset keeps it. While the dataset inserts, the new record is an extra row at the position
// where the insert began (after the last row for an append, or for an insert while the dataset
// stands at its end).
//
// Rows are the dataset's RecNo numbering (row r is RecNo r + 1). A dataset in index order with
// an active filter numbers the records the filter hides too (the engine's RecNo there), while
// its RecordCount counts only the visible ones: such a grid shows each record at its RecNo's
// row and leaves the rows of hidden RecNos empty, and the records past RecordCount are not
// shown. Datasets other than TTabulaDataSet show only their current record.
//
// Changes of the row count are told to the views as an inserted or removed row (an insert
// begun or cancelled) or as a reset of the model (any other change, for instance another
// writer's records after a refresh); values that changed without a change of the count as a
// change of the rows' data.
//
// TDBGrid is the QTableView over the model: the current row is always the dataset's current
// record. Clicks and the moving keys (arrows, PgUp, PgDn, Home, End) move the dataset, which
// posts a pending edit as it does for any move; the grid's own keys never insert, delete or
// start an edit, and Tab leaves the grid. A click on a boolean cell puts the record into edit
// mode and toggles the field; a second click on the current cell edits it in place (a
// drop-down of the texts of a code-list column, a line edit cut to the field's size for other
// text columns). Header sections are buttons that report their column's field.
//
// Thread-safety: the GUI thread, with the dataset.
#pragma once

#include <QAbstractTableModel>
#include <QPersistentModelIndex>
#include <QTableView>
#include <QTimer>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/tabula.h"
#include "ui/code_list.h"

namespace corvantis {

struct TGridColumn {
  std::string FieldName;
  int Width = 0;       // characters; 0: from the field's size (and the title)
  std::string Title;   // "~" is a line break; empty: the field's display name
  TCodeList PickList;  // non-empty: a code-list column (shows and chooses texts, stores codes)
};

class TDBGridModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TDBGridModel(QObject* parent = nullptr);
  ~TDBGridModel() override;

  tabula::TDataSource* DataSource() const;
  void SetDataSource(tabula::TDataSource* source);
  const std::vector<TGridColumn>& Columns() const { return columns_; }
  void SetColumns(std::vector<TGridColumn> columns);
  // Rows read at a time for rows outside the current one (default 32; at least 1).
  int BlockSize() const { return block_size_; }
  void SetBlockSize(int value);

  // True while the link's dataset is open.
  bool Active() const { return active_; }
  // The row of the dataset's current record (the new record's row while inserting); -1 when
  // there is none.
  int CurrentRow() const { return current_row_; }
  // The field of `column` on the open dataset, or null.
  tabula::TField* ColumnField(int column) const;
  bool IsBooleanColumn(int column) const;
  // Makes the record of `row` the dataset's current record. A pending edit or insert is posted
  // (or cancelled when unmodified) as the dataset does when it moves, and its errors
  // propagate; the record is then found by its bookmark, since the post may have moved rows.
  void MoveToRow(int row);
  // Puts the current record into edit mode through the link and writes !value into the
  // boolean field of `column` (null counts as false); false when it cannot be changed. The
  // record stays in edit mode.
  bool ToggleBoolean(int column);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  // DisplayRole: the field's text (a code-list column: the text of the stored code, an
  // unknown code as stored; boolean fields: none). CheckStateRole: boolean fields (null is
  // unchecked). EditRole: the text of editable cells (a code-list column: the stored code).
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // EditRole (text, or the code of a code-list column) and CheckStateRole (boolean fields), on
  // the current row only: the link puts the record into edit mode, then the field is written.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

  // The current row changed (also after a reset, when the views lost it).
  std::function<void(TDBGridModel& Sender)> OnCurrentRowChange;
  // An error of writing a cell (a refused value, a record locked elsewhere); without a
  // handler setData raises it.
  std::function<void(TDBGridModel& Sender, const std::exception& E)> OnError;

 private:
  bool WriteCell(const QModelIndex& index, const QVariant& value, int role);
  class TLink;
  friend class TLink;
  struct TCell {
    QString display;
    QString edit;
    signed char check = -1;  // -1: no check box; 0 unchecked; 1 checked
  };
  struct TRow {
    bool present = false;
    tabula::TBookmark bookmark;
    std::vector<TCell> cells;
  };
  struct TBlock {
    int first_recno = 0;
    std::vector<TRow> rows;
  };

  // Link notifications.
  void LinkActiveChanged();
  void LinkDataSetChanged();
  void LinkDataSetScrolled();
  void LinkRecordChanged();
  // Everything again from the dataset, as a reset of the model.
  void ResetFromDataSet();
  // The dataset's row count, insert state and current row again, with the signals the change
  // calls for.
  void Sync();
  void BindFields();
  void DropCache();
  void SetCurrentRow(int row);
  // The dataset's current record's row (browse or edit), -1 when empty.
  int CurrentRowOfDataSet(int rows) const;
  // The row of a record the dataset began to insert, with `base` records besides it.
  int NewRecordRow(tabula::TDataSet& dataset, int base) const;
  int RecNoOfRow(int row) const;
  // The cells of the record the fields read now.
  std::vector<TCell> CurrentCells() const;
  TCell CellOf(int column) const;
  // The cached row (read with its block when missing); null for the live row or none.
  const TRow* CachedRow(int row) const;
  bool LiveRow(int row) const;
  void EmitRowsChanged(int first, int last);

  std::unique_ptr<TLink> link_;
  std::vector<TGridColumn> columns_;
  std::vector<tabula::TField*> fields_;  // by column; owned by the dataset, null when none
  int block_size_ = 32;
  bool active_ = false;
  int row_count_ = 0;
  int base_count_ = 0;  // the dataset's RecordCount at the last synchronisation
  bool inserting_ = false;
  int insert_row_ = -1;
  int current_row_ = -1;
  int live_row_ = -1;  // the row read from the active record; -1 while rows are being moved
  mutable std::map<int, TBlock> blocks_;  // by block number ((RecNo - 1) / block_size_)
};

class TDBGrid : public QTableView {
  Q_OBJECT

 public:
  explicit TDBGrid(QWidget* parent = nullptr);
  ~TDBGrid() override;

  tabula::TDataSource* DataSource() const { return model_->DataSource(); }
  void SetDataSource(tabula::TDataSource* source);
  const std::vector<TGridColumn>& Columns() const { return model_->Columns(); }
  void SetColumns(std::vector<TGridColumn> columns);
  TDBGridModel& Model() const { return *model_; }

  // A header section was clicked: the field of its column.
  std::function<void(TDBGrid& Sender, const std::string& AFieldName)> OnTitleButtonClick;
  // A row was double-clicked.
  std::function<void(TDBGrid& Sender)> OnDblClick;
  // Return or Enter in the grid (not in a cell editor).
  std::function<void(TDBGrid& Sender)> OnReturnPressed;
  // An error of the dataset while the user moves, toggles or edits (a refused post before a
  // move, a record locked elsewhere). Qt cannot carry an exception out of its event handlers
  // safely: a window sets this to its error display; without it the error is raised.
  std::function<void(TDBGrid& Sender, const std::exception& E)> OnError;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void ReportError(const std::exception& error);
  // Makes the view's current row the dataset's current record.
  void FollowDataSet();
  // Column widths, row height and header height from the columns and the font.
  void ApplyLayout();
  void ModelReset();

  TDBGridModel* model_;  // owned through the QObject tree
  bool following_ = false;
  bool moving_ = false;  // the grid is moving the dataset itself
  bool was_active_ = false;
  int saved_scroll_ = 0;
  QPersistentModelIndex press_current_;  // the current cell when the mouse was pressed
  // A click on the current cell edits it once the time for a double click has passed.
  QTimer click_edit_timer_;
  QPersistentModelIndex click_edit_index_;
};

}  // namespace corvantis
