// TFilter: the record filters of a cursor written as conditions, or asked of a callback.
//
// An expression filter is built from a condition text (parsed, type-checked against the
// cursor's fields) or from a tree checked already (a query's WHERE conjunct). Building then
//   1. normalises comparisons so that the column stands on the left (5 < Age is Age > 5);
//   2. prepares a private copy of the tree: each operand that refers to no column is evaluated
//      once and, where the value converts without loss, converted to the compared column's
//      type; `=` and `<>` of a string column with a string constant become a filter comparison
//      (kind 3) when case is ignored or the constant ends in `*` (`Name = 'Smi*'` selects the
//      names beginning with Smi unless partial compares are off), and LIKE 'Ab%' becomes a
//      partial compare under LIKE's own case rule (ignoring case in an ANSI table);
//   3. optimises the tree: a node an index can answer gets level 2 unless more than 90 percent
//      of the records would match it (the estimate is the number of index keys in the range),
//      AND takes 2 when both sides have it and 1 when one side has it, OR 2 only when both do.
//
// Optimising never changes which records pass: those are exactly the records for which the
// whole condition evaluates to true. Indexes only narrow the candidates: a node whose index
// range answers it exactly (numbers, dates, booleans: any index whose first field is the
// column, ascending) needs no evaluation; string conditions, an index whose case rule differs
// (usable for equality only), UPPER(column) and TEXTSEARCH narrow, and the records left are
// evaluated. With optimising off (SetIndexUseEnabled) every record is evaluated.
//
// Errors: a condition that does not parse or check, names a missing column, is empty or is not
// boolean raises TABULA_INVALIDFILTER "Filter error for the table '%s' - %s"; a callback filter
// without a callback likewise. The cursor's list is unchanged then.
//
// Thread-safety: a filter belongs to one cursor and runs on its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/sql/cursor_columns.h"
#include "engine/sql/exp_evaluator.h"
#include "engine/sql/exp_token.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/record_filter.h"

namespace tabula {

struct TFilterOptions {
  // A string equality with a trailing `*` is an exact compare.
  bool NoPartialCompare = false;
  // String equality ignores case.
  bool CaseInsensitive = false;
};

class TFilter final : public TRecordFilter {
 public:
  // The record-accept function of a callback filter: true keeps the record.
  using TAcceptCallback = std::function<bool(const TDataCursor& cursor, const std::uint8_t* image)>;

  // REQUIRES for the factories: `cursor` is open and outlives the filter.
  static std::unique_ptr<TFilter> FromText(TDataCursor& cursor, const std::string& text,
                                           const TFilterOptions& options);
  // `tree` is checked already (column nodes bound to the cursor's field numbers). With
  // `owns_tree` the filter releases it when freed; the filter works on a copy either way.
  static std::unique_ptr<TFilter> FromTree(TDataCursor& cursor, TExpToken* tree, bool owns_tree,
                                           const TFilterOptions& options);
  static std::unique_ptr<TFilter> FromCallback(TDataCursor& cursor, TAcceptCallback accept);
  ~TFilter() override;

  bool IsCallback() const { return static_cast<bool>(accept_); }
  // 0 none, 1 partial, 2 the whole condition (of the prepared tree's root).
  std::uint8_t OptimizeLevel() const;
  const TFilterOptions& Options() const { return options_; }
  // The prepared tree (null for a callback filter).
  const TExpToken* PreparedTree() const { return prepared_.get(); }
  // Puts a new checked tree in place of the old one (ownership as in FromTree) and prepares it;
  // the caller then asks the cursor to re-apply its filters (TDataCursor::FiltersChanged).
  void ReplaceTree(TExpToken* tree, bool owns_tree);

  bool Passes(const TDataCursor& cursor, const std::uint8_t* image) override;
  // The same condition (a copy of the tree given) or callback, with the same options.
  std::unique_ptr<TRecordFilter> CloneFor(TDataCursor& cursor) const override;
  TNarrowing Narrow(TDataCursor& cursor, TRecordsBitmap* bits) override;

  // Process-wide switch for tests and comparisons: off, filters prepare as usual but report
  // level 0 and evaluate every record.
  static void SetIndexUseEnabled(bool enabled);
  static bool IndexUseEnabled();
  // Likewise for the direct evaluation of simple conditions (a column of a number, date,
  // boolean or, in an ANSI table, `=` / `<>` of a text compared with a constant, under AND, OR
  // and NOT) from the record's bytes: off, every record goes through the general evaluator.
  static void SetFastEvaluationEnabled(bool enabled);
  static bool FastEvaluationEnabled();

 private:
  using TColumns = TCursorColumns;
  // How an index narrows one node of the prepared tree.
  struct TNodePlan {
    std::string index_name;    // the index over the node's column (found by name at each use)
    bool exact = false;        // its range holds exactly the records for which the node is true
    bool text_search = false;  // TEXTSEARCH through "Sys Text"
  };
  // Level, estimate and cost of `node` and its subtree (stored in the nodes); plans_ filled.
  std::uint8_t Optimize(TExpToken* node);
  std::uint8_t OptimizeLeaf(TExpToken* node);
  // The bitmap of `node`; false when it has none (level 0).
  bool Build(const TExpToken& node, TRecordsBitmap* bits, bool* exact);
  // AND of two ranges of the same index: one walk over their common range; false when they
  // cannot be merged.
  bool BuildMergedRange(const TExpToken& node, TRecordsBitmap* bits, bool* exact);
  // The direct evaluation: `fast_` in post-order, each node's operands before it.
  struct TFastNode {
    enum TKind : std::uint8_t { kAnd, kOr, kNot, kNumber, kReal, kFlag, kText } kind;
    std::uint8_t op = 0;      // the comparison
    std::size_t field = 0;    // index into the cursor's descriptors
    std::int64_t number = 0;  // kNumber constant
    double real = 0;          // kReal constant
    bool flag = false;        // kFlag constant
    std::string text;         // kText constant
  };
  // Appends the nodes of `node` to fast_; false when it has a node the direct evaluation does
  // not take.
  bool CompileFast(const TExpToken& node);
  bool PassesFast(const std::uint8_t* image);
  TFilter(TDataCursor& cursor, const TFilterOptions& options);
  void Prepare();
  void ReleaseSource();

  TDataCursor& cursor_;  // not owned
  TFilterOptions options_;
  bool owns_tree_ = false;
  TExpToken* source_ = nullptr;  // the tree given; owned when owns_tree_
  TExpTokenPtr prepared_;
  std::unique_ptr<TColumns> columns_;
  TAcceptCallback accept_;
  std::unordered_map<const TExpToken*, TNodePlan> plans_;  // nodes an index can narrow
  std::vector<TFastNode> fast_;                            // empty: the general evaluator
  std::vector<bool> fast_stack_;                           // kept between records
  std::vector<std::uint8_t> fast_value_;                   // likewise
};

// The cursor-level operations on filters: each builds the filter and hands it to the cursor.
// `active`: the filter takes part at once; `combine`: see TDataCursor::AddFilter.
TFilterHandle AddExpressionFilter(TDataCursor& cursor, const std::string& text,
                                  const TFilterOptions& options, bool active = true,
                                  bool combine = true);
TFilterHandle AddExpressionFilter(TDataCursor& cursor, TExpToken* tree, bool owns_tree,
                                  const TFilterOptions& options, bool active = true,
                                  bool combine = true);
TFilterHandle AddCallbackFilter(TDataCursor& cursor, TFilter::TAcceptCallback accept,
                                bool active = true, bool combine = true);
// TABULA_NOSUCHFILTER for a handle that names no TFilter of the cursor.
std::uint8_t FilterOptimizeLevel(const TDataCursor& cursor, TFilterHandle handle);
void ReplaceFilterTree(TDataCursor& cursor, TFilterHandle handle, TExpToken* tree, bool owns_tree);

}  // namespace tabula
