/*
 * Wires a line edit to a table through a field data link. Typing runs Search, which checks for an
 * active table and routes exceptions, and then Locate, which positions the cursor by nearest key
 * and a prefix check. The anonymous helper finds the active index definition and reports its case
 * option. UpdateControlState runs on construction, on rebinding and whenever the link's activity
 * changes.
 */
#include "ui/incremental_search.h"

#include "ui/ui_text.h"

namespace corvantis {

namespace {

// Whether the table's active index compares texts without regard to case.
bool ActiveIndexCaseInsensitive(tabula::TTabulaTable& table) {
  table.UpdateIndexDefs();
  const tabula::TIndexDefs& defs = table.IndexDefs();
  const tabula::TIndexDef* def = nullptr;
  // Index field names win over an index name; with neither set, the first definition flagged
  // primary is taken.
  if (!table.IndexFieldNames().empty()) {
    def = defs.FindIndexForFields(table.IndexFieldNames());
  } else if (table.IndexName().empty()) {
    for (int i = 0; i < defs.Count() && def == nullptr; ++i) {
      if ((defs.Items(i).Options() & tabula::ixPrimary) != 0) def = &defs.Items(i);
    }
  } else if (const int i = defs.IndexOf(table.IndexName()); i >= 0) {
    def = &defs.Items(i);
  }
  // A missing definition counts as case-sensitive.
  return def != nullptr && (def->Options() & tabula::ixCaseInsensitive) != 0;
}

}  // namespace

TIncrementalSearch::TIncrementalSearch(QWidget* parent) : QLineEdit(parent) {
  link_.OnActiveChange = [this](tabula::TFieldDataLink&) { UpdateControlState(); };
  connect(this, &QLineEdit::textEdited, this, [this](const QString& text) { Search(text); });
  UpdateControlState();
}

void TIncrementalSearch::SetDataSource(tabula::TDataSource* source) {
  link_.SetDataSource(source);
  UpdateControlState();
}

tabula::TTabulaTable* TIncrementalSearch::Table() const {
  if (!link_.Active()) return nullptr;
  return dynamic_cast<tabula::TTabulaTable*>(link_.DataSet());
}

void TIncrementalSearch::UpdateControlState() { setEnabled(Table() != nullptr); }

void TIncrementalSearch::SetNoMatch(bool value) {
  if (value == no_match_) return;
  no_match_ = value;
  QPalette colours = palette();
  colours.setColor(QPalette::Base, value ? kNoMatchColor : QPalette().color(QPalette::Base));
  setPalette(colours);
}

void TIncrementalSearch::Search(const QString& text) {
  tabula::TTabulaTable* table = Table();
  if (text.isEmpty() || table == nullptr) {
    SetNoMatch(false);
    return;
  }
  try {
    table->CheckBrowseMode();
    SetNoMatch(!Locate(*table, text));
  } catch (const std::exception& error) {
    // Without a handler, the exception leaves through Qt's signal delivery.
    if (!OnError) throw;
    OnError(*this, error);
  }
}

bool TIncrementalSearch::Locate(tabula::TTabulaTable& table, const QString& text) {
  if (table.IndexFieldCount() == 0 || table.IsEmpty()) return false;
  tabula::TField& key = table.IndexFields(0);
  if (!tabula::IsStringType(key.DataType())) return false;
  const bool case_insensitive = ActiveIndexCaseInsensitive(table);
  std::string wanted = ToEngineText(text);
  // Taken from the converted text, so a typed character above U+00FF is compared as the '?' it
  // became.
  const QString prefix = ToQString(wanted);  // what the engine can hold of the text
  // A size of zero or less leaves the key untruncated.
  if (key.Size() > 0 && wanted.size() > static_cast<std::size_t>(key.Size())) {
    wanted.resize(static_cast<std::size_t>(key.Size()));
  }
  auto begins = [&](Qt::CaseSensitivity sensitivity) {
    return ToQString(key.AsString()).startsWith(prefix, sensitivity);
  };
  const tabula::TBookmark start = table.GetBookmark();
  bool found = false;
  table.DisableControls();
  try {
    table.FindNearest({wanted});
    found = begins(case_insensitive ? Qt::CaseInsensitive : Qt::CaseSensitive);
    // For example, typing "ab" on a case-sensitive index may land on "ABC"; the loop steps past
    // "Abd" and stops at "abe", or gives up at Eof or at the first record not starting with "ab"
    // in any case.
    while (!found && !case_insensitive && begins(Qt::CaseInsensitive)) {
      table.Next();
      if (table.Eof()) break;
      found = begins(Qt::CaseSensitive);
    }
    // Every failure, including running off the end, restores the starting record.
    if (!found) table.GotoBookmark(start);
  } catch (...) {
    table.EnableControls();
    throw;
  }
  table.EnableControls();
  return found;
}

}  // namespace corvantis
