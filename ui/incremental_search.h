// TIncrementalSearch: a search box that moves a table to the records whose key begins with the
// typed text.
//
// Bound to a data source whose dataset is a tabula::TTabulaTable (with any other dataset, or
// none, the box is disabled). Each change the user types moves the table to the first record,
// in the order of its active index, whose value of the index's first field begins with the
// typed text: without regard to case on a case-insensitive index, else exactly. A pending edit
// of the table is posted first (CheckBrowseMode). When no record begins with the text the table
// stays on its record and the box shows the warning colour until the text matches again. An
// empty text moves nothing. The search needs an index whose first field is a text; on any other
// order (record numbers, a numeric key) every non-empty text counts as no match.
//
// The search goes to the nearest key (FindNearest) and checks the value found. A case-sensitive
// index under a language's collation may order records that differ only in case side by side,
// so there the search steps on past such records to the first exact match. While it searches,
// the table's controls are disabled; without a match the table goes back to its record, and
// the controls then show that record again.
//
// Errors: an exception of the table (a refused post) while Qt delivers the typing goes to
// OnError when it is set, else it is rethrown (a window sets OnError: Qt cannot carry an
// exception out of an event handler safely).
//
// Thread-safety: GUI thread only, with the dataset.
#pragma once

#include <QColor>
#include <QLineEdit>
#include <exception>
#include <functional>

#include "components/tabula.h"

namespace corvantis {

class TIncrementalSearch : public QLineEdit {
  Q_OBJECT

 public:
  // The background of a text that matches no record.
  static constexpr QColor kNoMatchColor = QColor(255, 204, 204);

  explicit TIncrementalSearch(QWidget* parent = nullptr);

  tabula::TDataSource* DataSource() const { return link_.DataSource(); }
  void SetDataSource(tabula::TDataSource* source);
  // True while the text matches no record (the box shows kNoMatchColor).
  bool NoMatch() const { return no_match_; }

  std::function<void(TIncrementalSearch& Sender, const std::exception& E)> OnError;

 private:
  // The bound table while its dataset is an active TTabulaTable, else null.
  tabula::TTabulaTable* Table() const;
  void UpdateControlState();
  void Search(const QString& text);
  // Moves to the first record beginning with `text`; false (and the table where it was) when
  // there is none.
  bool Locate(tabula::TTabulaTable& table, const QString& text);
  void SetNoMatch(bool value);

  tabula::TFieldDataLink link_;  // no field: only the dataset's activity
  bool no_match_ = false;
};

}  // namespace corvantis
