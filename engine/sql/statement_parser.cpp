// The statement parser: reads the keywords of one statement with the lexer and calls the
// expression entry points for every clause.
#include <charconv>
#include <cstring>

#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/format/collation.h"
#include "engine/sql/query_statement.h"

namespace tabula {

namespace {

// Error context the parser reports outside any clause. ParseClause, ParseColumnDefinition and the
// CREATE and ALTER code set a narrower context and put this one back when they finish.
constexpr const char* kStatementContext = "SQL statement";

// The words after which a name in FROM is not a correlation name. FULL is among them so that a
// FULL join is refused as such instead of FULL being taken for a correlation name.
constexpr const char* kSourceExcluded[] = {
    "LEFT", "RIGHT", "INNER", "JOIN",      "WHERE",    "ORDER",          "GROUP", "HAVING",
    "TOP",  "RANGE", "WITH",  "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION", "FULL"};

}  // namespace

const char* StatementName(std::uint8_t kind) {
  // The names are indexed by the statement kind, so their order has to follow the kinds from
  // skUnknown up to skCommit.
  static constexpr const char* kNames[] = {
      "UNKNOWN",           "SELECT",      "INSERT",     "UPDATE",       "DELETE",
      "CREATE TABLE",      "ALTER TABLE", "DROP TABLE", "CREATE INDEX", "DROP INDEX",
      "START TRANSACTION", "ROLLBACK",    "COMMIT"};
  // Any kind above skCommit maps to "UNKNOWN" instead of reading past the table.
  return kind <= skCommit ? kNames[kind] : "UNKNOWN";
}

// Builds the block's single condition tree. The first condition is stored as is. Each later one
// becomes the right side of a new AND node whose left side is the tree so far. ON conditions from
// ParseSources and the WHERE clause both arrive here, in text order.
void TDataQuery::AddCondition(TExpTokenPtr added) {
  if (!condition) {
    condition = std::move(added);
    return;
  }
  TExpTokenPtr node = NewExpToken();
  node->kind = nkBinary;
  node->op = opAnd;
  node->text = "AND";
  node->data_type = fldBoolean;
  node->size = 2;
  // The AND node sits one level above its deeper child: for a condition of depth 2 and an added
  // one of depth 3, the new root has depth 4.
  node->depth = std::max(condition->depth, added->depth) + 1;
  // Both subtrees are released into the node's raw child pointers, so the new node takes them
  // over. condition is only replaced after both are detached.
  node->left = condition.release();
  node->right = added.release();
  condition = std::move(node);
}

// ---------------------------------------------------------------------------------------------

TQueryStatement::TQueryStatement() : parser_(this) {}

TQueryStatement::~TQueryStatement() { Unprepare(); }

// Returns the statement to its empty state. Prepare, PrepareNext, ParseMaster's error path and the
// destructor all go through it, so it also runs on a statement that was never prepared.
void TQueryStatement::Unprepare() {
  // The parameter pointers, the master pointer and the cached kind and flag are reset before the
  // blocks are freed.
  parameters_.clear();
  master_ = nullptr;
  statement_kind_ = skUnknown;
  select_all_ = false;
  // Blocks go in reverse order of creation: a sub-select's trees never refer to later blocks.
  while (!queries_.empty()) queries_.pop_back();
}

// Each block is heap-allocated and owned by queries_. The returned pointer stays valid while the
// vector grows, but only until Unprepare pops the block.
TDataQuery* TQueryStatement::NewQuery(TQueryRole role, TDataQuery* union_master) {
  queries_.push_back(std::make_unique<TDataQuery>(role, union_master));
  return queries_.back().get();
}

// Parameter nodes are kept in the order they are reported; the vector only holds the pointers.
void TQueryStatement::AddParameter(TExpToken* node) { parameters_.push_back(node); }

// Reads a nested SELECT into a new block with the sub-select role. Because is_sub_select is
// passed, ParseStatement does not demand a ';' or the end of the text afterwards, so the caller
// goes on reading where the sub-select stops.
TDataQuery* TQueryStatement::ParseSubSelect() {
  TDataQuery* query = NewQuery(TQueryRole::qrSubSelect);
  ParseStatement(query, true, false, nullptr);
  return query;
}

// Starts a fresh parse of text. It drops earlier blocks, resets the error code and names the
// parser reports, and reads the first token before ParseMaster dispatches on it.
void TQueryStatement::Prepare(std::string_view text) {
  Unprepare();
  parser_.SetErrorCode(TABULA_SQLPARSE);
  parser_.SetErrorTableName("");
  parser_.SetErrorDatabaseName("");
  parser_.SetErrorContext(kStatementContext);
  parser_.SetText(text);
  // Cleared here; ParseStatement sets it again only when a ';' is followed by more text.
  has_more_ = false;
  // Reading the first token can already fail. The blocks are cleared before the error goes on to
  // the caller.
  try {
    parser_.NextToken();
  } catch (...) {
    Unprepare();
    throw;
  }
  ParseMaster();
}

// Parses the statement after the ';' that the previous Prepare or PrepareNext stopped after,
// reusing the lexer position. It returns false when no further statement was announced or the text
// is used up.
bool TQueryStatement::PrepareNext() {
  Unprepare();
  // The blocks of the previous statement are dropped first, so pointers into them taken earlier no
  // longer hold after this call.
  if (!has_more_ || parser_.IsTokenKind(tkEndOfText)) return false;
  parser_.SetErrorContext(kStatementContext);
  ParseMaster();
  return true;
}

// Creates the master block, parses into it, then copies its kind and select-all flag into the
// statement. Any exception clears every block, so no partly built blocks remain.
void TQueryStatement::ParseMaster() {
  try {
    master_ = NewQuery(TQueryRole::qrMaster);
    ParseStatement(master_, false, false, nullptr);
    statement_kind_ = master_->statement_kind;
    select_all_ = master_->select_all;
  } catch (...) {
    Unprepare();
    throw;
  }
}

// Builds the error text from a prefix that ends with an opening quote; the current token and a
// closing quote are appended. The prefix "FROM keyword expected, instead found '" with the token
// WHERE gives "FROM keyword expected, instead found 'WHERE'".
void TQueryStatement::Fail(std::string_view prefix) {
  std::string message(prefix);
  message += parser_.TokenText();
  message += "'";
  parser_.RaiseError(message);
}

// Checks that the current token is the keyword, then steps past it.
void TQueryStatement::Expect(const char* keyword, std::string_view prefix) {
  if (!parser_.IsKeyword(keyword)) Fail(prefix);
  parser_.NextToken();
}

// Parses one clause expression under its own error context. skip_keyword steps over the token in
// front of the clause first; callers use this for a clause keyword and also for the '(', ',' or
// '=' before a list item. An empty clause, one that starts at the end of the text or at ';', is
// refused with empty_message. entry picks the grammar level to start from, and flags pass through
// to it.
TExpTokenPtr TQueryStatement::ParseClause(bool skip_keyword, const char* context,
                                          const char* empty_message, TClauseEntry entry,
                                          unsigned flags, std::string* text) {
  parser_.SetErrorContext(context);
  if (skip_keyword) parser_.NextToken();
  if (parser_.IsTokenKind(tkEndOfText) || parser_.IsChar(';')) parser_.RaiseError(empty_message);
  // Marks where the expression text begins; ExpressionText later returns the text from here, which
  // is what text receives.
  parser_.MarkExpressionStart();
  TExpTokenPtr root;
  switch (entry) {
    case ceCondition:
      root = parser_.ParseCondition(flags);
      break;
    case cePrimary:
      root = parser_.ParsePrimary(flags);
      break;
    case ceSigned:
      root = parser_.ParseSigned(flags);
      break;
    case ceSum:
      root = parser_.ParseSum(flags);
      break;
  }
  if (text) *text = parser_.ExpressionText();
  // The statement context is restored only when the clause parses; on an exception ParseClause
  // leaves the clause context set.
  parser_.SetErrorContext(kStatementContext);
  return root;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void TQueryStatement::ParseStatement(TDataQuery* query, bool is_sub_select, bool is_union_part,
                                     TDataQuery* union_master) {
  (void)union_master;
  // Only the master block checks what follows it. Sub-selects, UNION parts and INSERT sources
  // leave the next token to their caller.
  const bool master = !is_sub_select && !is_union_part && query->role == TQueryRole::qrMaster;
  // A parenthesised SELECT is accepted for every role; ParseSelect then requires the closing ')'.
  if (parser_.IsChar('(')) {
    parser_.NextToken();
    if (!parser_.IsKeyword("SELECT")) Fail("SELECT keyword expected, instead found '");
    // ParseSelect is entered with SELECT still current and steps over it itself.
    ParseSelect(query, true);
  } else if (parser_.IsKeyword("SELECT")) {
    ParseSelect(query, false);
  } else if (query->role != TQueryRole::qrMaster) {
    // Sub-selects, UNION parts and INSERT sources are SELECT statements.
    Fail("SELECT keyword expected, instead found '");
  } else if (parser_.IsKeyword("INSERT")) {
    ParseInsert(query);
  } else if (parser_.IsKeyword("UPDATE")) {
    ParseUpdate(query);
  } else if (parser_.IsKeyword("DELETE")) {
    ParseDelete(query);
  } else if (parser_.IsKeyword("CREATE")) {
    // CREATE is consumed here. The index branch leaves the current token in place, because INDEX,
    // UNIQUE, ASC and the like are read by ParseIndexConstraint; TABLE is stepped over by
    // ParseCreateTable.
    parser_.NextToken();
    if (parser_.IsKeyword("TABLE")) {
      ParseCreateTable(query);
    } else if (parser_.IsKeyword("INDEX") || parser_.IsKeyword("UNIQUE") ||
               parser_.IsKeyword("ASC") || parser_.IsKeyword("ASCENDING") ||
               parser_.IsKeyword("DESC") || parser_.IsKeyword("DESCENDING") ||
               parser_.IsKeyword("NOCASE")) {
      ParseCreateIndex(query);
    } else {
      Fail(
          "TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword expected, "
          "instead found '");
    }
  } else if (parser_.IsKeyword("ALTER")) {
    parser_.NextToken();
    // TABLE stays current for ParseAlterTable to step over.
    if (!parser_.IsKeyword("TABLE")) Fail("TABLE keyword expected, instead found '");
    ParseAlterTable(query);
  } else if (parser_.IsKeyword("DROP")) {
    // After DROP, the TABLE or INDEX word is left for the called parser to step over.
    parser_.NextToken();
    if (parser_.IsKeyword("TABLE")) {
      ParseDropTable(query);
    } else if (parser_.IsKeyword("INDEX")) {
      ParseDropIndex(query);
    } else {
      Fail("TABLE or INDEX keyword expected, instead found '");
    }
  } else if (parser_.IsKeyword("START")) {
    // START TRANSACTION, ROLLBACK [WORK] and COMMIT [WORK] [FLUSH] are read entirely here. Their
    // block carries only the kind and the flush flag.
    parser_.NextToken();
    if (!parser_.IsKeyword("TRANSACTION")) Fail("TRANSACTION keyword expected, instead found '");
    parser_.NextToken();
    query->statement_kind = skStartTransaction;
  } else if (parser_.IsKeyword("ROLLBACK")) {
    parser_.NextToken();
    query->statement_kind = skRollback;
    if (parser_.IsKeyword("WORK")) parser_.NextToken();
  } else if (parser_.IsKeyword("COMMIT")) {
    parser_.NextToken();
    query->statement_kind = skCommit;
    if (parser_.IsKeyword("WORK")) parser_.NextToken();
    if (parser_.IsKeyword("FLUSH")) {
      query->flush = true;
      parser_.NextToken();
    }
  } else {
    Fail(
        "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead "
        "found '");
  }

  // After the master statement, a ';' ends it and has_more_ records whether anything follows for
  // PrepareNext. "SELECT a FROM t;" leaves has_more_ false, while "SELECT a FROM t; DELETE FROM t"
  // sets it true. Any other token is refused.
  if (master) {
    has_more_ = false;
    if (parser_.IsChar(';')) {
      parser_.NextToken();
      has_more_ = !parser_.IsTokenKind(tkEndOfText);
    } else if (!parser_.IsTokenKind(tkEndOfText)) {
      // The message names the statement by its block's kind, for example "End of SELECT statement
      // expected".
      Fail(std::string("End of ") + query->StatementName() +
           " statement expected, instead found '");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Shared pieces

void TQueryStatement::ParseTableReference(TSourceTable* table, std::string_view missing) {
  if (parser_.IsKeyword("MEMORY")) {
    table->memory = true;
    parser_.NextToken();
  }
  if (!parser_.IsNameToken()) Fail(missing);
  std::string name = parser_.TokenText();
  parser_.NextToken();
  if (parser_.IsChar('\\')) {
    parser_.NextToken();
    if (!parser_.IsNameToken()) Fail(missing);
    name += '\\';
    name += parser_.TokenText();
    parser_.NextToken();
  }
  table->table_name = CutText(name);
}

// After AS, a name must follow. Without AS, the next name token is taken only if it is not one of
// the excluded words, so in INSERT INTO t VALUES the VALUES keyword stays for the caller. A
// non-name token means there is no correlation name.
void TQueryStatement::ParseCorrelationName(TSourceTable* table,
                                           std::initializer_list<const char*> excluded) {
  if (parser_.IsKeyword("AS")) {
    parser_.NextToken();
    if (!parser_.IsNameToken()) Fail("Symbol or string expected after AS keyword, instead found '");
  } else {
    if (!parser_.IsNameToken()) return;
    for (const char* word : excluded) {
      if (parser_.IsKeyword(word)) return;
    }
  }
  table->correlation_name = CutText(parser_.TokenText());
  parser_.NextToken();
}

// Reads a FROM list: comma-separated groups, each a table followed by any number of joins,
// optionally wrapped in parentheses. Every source gets a 1-based position in text order,
// continuing after sources already in the block. Join ON conditions are AND-ed into the block's
// condition, so a later WHERE extends the same tree.
void TQueryStatement::ParseSources(TDataQuery* query,
                                   std::initializer_list<const char*> extra_excluded) {
  // A name after a table is not a correlation name when it is a keyword that can follow a source.
  // Callers add the keywords that follow their own statement, such as COMMIT after DELETE.
  auto is_excluded = [this, extra_excluded]() {
    for (const char* word : kSourceExcluded) {
      if (parser_.IsKeyword(word)) return true;
    }
    for (const char* word : extra_excluded) {
      if (parser_.IsKeyword(word)) return true;
    }
    return false;
  };
  // Uses the same rule as ParseCorrelationName with the source exclusions; for a joined table it
  // also excludes ON, so in "JOIN b ON ..." ON is not taken as b's correlation name.
  auto read_correlation = [this, &is_excluded](TSourceTable* table, bool join) {
    if (parser_.IsKeyword("AS")) {
      parser_.NextToken();
      if (!parser_.IsNameToken()) {
        Fail("Symbol or string expected after AS keyword, instead found '");
      }
    } else if (!parser_.IsNameToken() || is_excluded() || (join && parser_.IsKeyword("ON"))) {
      return;
    }
    table->correlation_name = CutText(parser_.TokenText());
    parser_.NextToken();
  };

  // Position counting starts after the existing sources; with an empty list the first table gets
  // 1.
  int position = static_cast<int>(query->source_tables.size());
  for (;;) {
    // Leading '(' are only counted, and each join in this group consumes one ')' after its ON
    // clause. For "((a JOIN b ON x) JOIN c ON y)", open is 2; the first join closes one and the
    // second closes the other.
    int open = 0;
    while (parser_.IsChar('(')) {
      ++open;
      parser_.NextToken();
    }
    TSourceTable source;
    ParseTableReference(&source, "Table name expected after FROM keyword, instead found '");
    read_correlation(&source, false);
    source.position = ++position;
    query->source_tables.push_back(std::move(source));

    for (;;) {
      // FULL is refused outright. kSourceExcluded keeps it from being taken as a correlation name
      // just above.
      if (parser_.IsKeyword("FULL")) {
        parser_.RaiseError(
            "Full outer joins are currently not supported in Tabula SQL SELECT statements");
      }
      std::uint8_t kind = jkNone;
      if (parser_.IsKeyword("JOIN")) {
        kind = jkInner;
      } else if (parser_.IsKeyword("INNER")) {
        parser_.NextToken();
        if (!parser_.IsKeyword("JOIN"))
          Fail("JOIN keyword expected after INNER keyword, instead found '");
        kind = jkInner;
      } else if (parser_.IsKeyword("LEFT") || parser_.IsKeyword("RIGHT")) {
        const bool left = parser_.IsKeyword("LEFT");
        parser_.NextToken();
        if (parser_.IsKeyword("OUTER")) parser_.NextToken();
        if (!parser_.IsKeyword("JOIN")) {
          Fail(left ? "JOIN keyword expected after LEFT or OUTER keyword, instead found '"
                    : "JOIN keyword expected after RIGHT or OUTER keyword, instead found '");
        }
        kind = left ? jkLeftOuter : jkRightOuter;
      } else {
        break;
      }
      // Every branch that sets a kind leaves JOIN as the current token.
      parser_.NextToken();  // JOIN
      TSourceTable joined;
      joined.join_kind = kind;
      ParseTableReference(&joined, "Table name expected after JOIN keyword, instead found '");
      read_correlation(&joined, true);
      if (!parser_.IsKeyword("ON")) Fail("ON keyword expected in JOIN clause, instead found '");
      // ParseClause skips the ON keyword, and the condition's source text goes into the joined
      // table's join_text.
      TExpTokenPtr on =
          ParseClause(true, "WHERE or JOIN clause", "WHERE or JOIN clause is empty", ceCondition,
                      AllowPredicates | AllowParameters, &joined.join_text);
      // Every node of an ON condition carries its join kind.
      std::vector<TExpToken*> pending{on.get()};
      // The walk uses an explicit stack, so a deep ON tree does not deepen the call stack. Once
      // AddCondition merges it with WHERE, these marks are what tell ON nodes apart.
      while (!pending.empty()) {
        TExpToken* node = pending.back();
        pending.pop_back();
        node->join_mark = kind;
        node->join_condition = 1;
        if (node->left) pending.push_back(node->left);
        if (node->right) pending.push_back(node->right);
        if (node->third) pending.push_back(node->third);
        for (TExpToken* argument : node->arguments) pending.push_back(argument);
      }
      query->AddCondition(std::move(on));
      joined.position = ++position;
      // A right outer join's table is placed first in source_tables, while its position still
      // records text order: "a RIGHT JOIN b" gives the list b (position 2), a (position 1).
      if (kind == jkRightOuter) {
        query->source_tables.insert(query->source_tables.begin(), std::move(joined));
      } else {
        query->source_tables.push_back(std::move(joined));
      }
      // Closes one pending parenthesis per join. A join with none open leaves any ')' to the
      // caller.
      if (open > 0) {
        if (!parser_.IsChar(')')) parser_.RaiseError("Mismatched join parentheses");
        parser_.NextToken();
        --open;
      }
    }
    // Parentheses still open when no more joins follow cannot be closed, so a group such as "(a,
    // b)" is refused.
    if (open > 0) parser_.RaiseError("Mismatched join parentheses");
    // A comma starts another source group with its own parenthesis count.
    if (!parser_.IsChar(',')) break;
    parser_.NextToken();
  }
}

// Reads an integer token as a 32-bit signed value, and the raw token text must convert completely.
// A literal too large for int32, such as 2147483648, makes from_chars report out of range, and the
// call fails with message.
std::int32_t TQueryStatement::ParseIntegerAfter(std::string_view message) {
  std::int32_t value = 0;
  if (!parser_.IsTokenKind(tkInteger)) Fail(message);
  const std::string_view raw = parser_.RawTokenText();
  auto result = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (result.ec != std::errc() || result.ptr != raw.data() + raw.size()) Fail(message);
  parser_.NextToken();
  return value;
}

// Reads an optional LANGUAGE name [SORT name]. The language must exist in the engine's list, and
// the sort order must belong to that language.
void TQueryStatement::ParseLanguage(TDataQuery* query) {
  if (!parser_.IsKeyword("LANGUAGE")) return;
  parser_.NextToken();
  // Names are those of the engine's language list and of the language's sort orders.
  if (!parser_.IsNameToken() || !LanguageExists(parser_.TokenText())) {
    parser_.RaiseError("Invalid language constant '" + parser_.TokenText() +
                       "' specified after LANGUAGE keyword");
  }
  const std::uint16_t id = LanguageId(parser_.TokenText());
  query->has_language = true;
  query->language_id = id;
  // A LANGUAGE without SORT leaves sort_id at 0 and has_sort untouched.
  query->sort_id = 0;
  parser_.NextToken();
  if (!parser_.IsKeyword("SORT")) return;
  parser_.NextToken();
  if (!parser_.IsNameToken() || !SortOrderExists(id, parser_.TokenText())) {
    parser_.RaiseError("Invalid sort constant '" + parser_.TokenText() +
                       "' specified after SORT keyword");
  }
  query->has_sort = true;
  query->sort_id = SortId(id, parser_.TokenText());
  parser_.NextToken();
}

// Reads COMMIT [INTERVAL n] [FLUSH], in that order, with at least one of the two. "COMMIT FLUSH
// INTERVAL 5" takes FLUSH and leaves INTERVAL to the caller.
void TQueryStatement::ParseCommitOptions(TDataQuery* query) {
  if (!parser_.IsKeyword("COMMIT")) return;
  parser_.NextToken();
  bool any = false;
  if (parser_.IsKeyword("INTERVAL")) {
    parser_.NextToken();
    query->commit_interval =
        ParseIntegerAfter("Integer value expected after INTERVAL keyword, instead found '");
    any = true;
  }
  if (parser_.IsKeyword("FLUSH")) {
    parser_.NextToken();
    query->commit_flush = true;
    any = true;
  }
  if (!any) {
    Fail("INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found '");
  }
}

// The name a source answers to in qualified column names: its correlation name, or else the
// table name without database, directory and ".DAT".
std::string_view SourceName(const TSourceTable& source) {
  if (!source.correlation_name.empty()) return source.correlation_name;
  std::string_view name = source.table_name;
  // Directory, drive or database separators are cut off, and then a ".DAT" ending in any case, so
  // "db\Orders.dat" answers to "Orders". The returned view points into the source's strings, so it
  // only holds while the source does.
  const std::size_t slash = name.find_last_of("\\/:");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.size() >= 4 && EqualsNoCase(name.substr(name.size() - 4), ".DAT")) {
    name.remove_suffix(4);
  }
  return name;
}

// Every qualified column in the block's condition tree must name one of the block's sources by
// SourceName, compared without case; the tree holds ON nodes as well as WHERE nodes. Unqualified
// columns are not checked. The walk uses an explicit stack.
void TQueryStatement::CheckCorrelationNames(const TDataQuery& query) {
  if (!query.condition) return;
  std::vector<const TExpToken*> pending{query.condition.get()};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node->kind == nkColumn && !node->table_name.empty()) {
      bool found = false;
      for (const TSourceTable& source : query.source_tables) {
        found = found || EqualsNoCase(SourceName(source), node->table_name);
      }
      if (!found) {
        parser_.RaiseError("Table correlation name '" + node->table_name +
                           "' referenced in WHERE clause is not defined in the FROM clause");
      }
    }
    if (node->left) pending.push_back(node->left);
    if (node->right) pending.push_back(node->right);
    if (node->third) pending.push_back(node->third);
    for (const TExpToken* argument : node->arguments) pending.push_back(argument);
  }
}

// ---------------------------------------------------------------------------------------------
// SELECT

void TQueryStatement::ParseOrderBy(TDataQuery* query) {
  // Each ORDER BY item is a column number, a column name or table.column, with an optional
  // direction. A NOCASE after the list applies to the whole ordering.
  if (!parser_.IsKeyword("ORDER")) return;
  parser_.NextToken();
  Expect("BY", "BY keyword expected after ORDER keyword, instead found '");
  for (;;) {
    TOrderByField item;
    if (parser_.IsTokenKind(tkInteger)) {
      // A column number is stored as read; its range against the result columns is not checked
      // here.
      item.column_number = ParseIntegerAfter(
          "Column name or column number expected in ORDER BY clause, instead found '");
    } else if (parser_.IsNameToken()) {
      item.column_name = CutText(parser_.TokenText());
      parser_.NextToken();
      if (parser_.IsChar('.')) {
        parser_.NextToken();
        if (!parser_.IsNameToken()) {
          Fail("Column name or column number expected in ORDER BY clause, instead found '");
        }
        // For table.column, the first name moves to table_name and the second becomes the column
        // name.
        item.table_name = std::move(item.column_name);
        item.column_name = CutText(parser_.TokenText());
        parser_.NextToken();
      }
    } else {
      Fail("Column name or column number expected in ORDER BY clause, instead found '");
    }
    if (parser_.IsKeyword("ASC") || parser_.IsKeyword("ASCENDING")) {
      parser_.NextToken();
    } else if (parser_.IsKeyword("DESC") || parser_.IsKeyword("DESCENDING")) {
      item.descending = true;
      parser_.NextToken();
    }
    query->order_by.push_back(std::move(item));
    if (!parser_.IsChar(',')) break;
    parser_.NextToken();
  }
  if (parser_.IsKeyword("NOCASE")) {
    query->order_no_case = true;
    parser_.NextToken();
  }
}

// The options are taken only in this order: TOP, WITH LOCKS, LANGUAGE, ENCRYPTED WITH,
// NOJOINOPTIMIZE. A word out of order stays current, and for a master statement ParseStatement
// then refuses it.
void TQueryStatement::ParseSelectOptions(TDataQuery* query) {
  if (parser_.IsKeyword("TOP")) {
    parser_.NextToken();
    query->top = ParseIntegerAfter("Integer value expected after TOP keyword, instead found '");
  }
  if (parser_.IsKeyword("WITH")) {
    parser_.NextToken();
    Expect("LOCKS", "LOCKS keyword expected after WITH keyword, instead found '");
    query->with_locks = true;
  }
  ParseLanguage(query);
  if (parser_.IsKeyword("ENCRYPTED")) {
    parser_.NextToken();
    Expect("WITH", "WITH keyword expected after ENCRYPTED keyword, instead found '");
    // The password is whatever token follows WITH; its kind is not checked.
    query->password = CutText(parser_.TokenText());
    parser_.NextToken();
  }
  if (parser_.IsKeyword("NOJOINOPTIMIZE")) {
    query->no_join_optimize = true;
    parser_.NextToken();
  }
}

// Reads a whole SELECT into query: result columns, INTO, FROM sources, WHERE, GROUP BY, HAVING,
// ORDER BY and options. For a block that is not itself a UNION part, it then reads the chain of
// UNION parts. Each part is its own block, linked through union_next from the block before it.
void TQueryStatement::ParseSelect(TDataQuery* query, bool parenthesised) {
  query->statement_kind = skSelect;
  parser_.SetErrorContext("source column expression");
  parser_.NextToken();  // SELECT
  // ALL is only skipped; DISTINCT sets the flag.
  if (parser_.IsKeyword("ALL")) parser_.NextToken();
  if (parser_.IsKeyword("DISTINCT")) {
    query->distinct = true;
    parser_.NextToken();
  }
  bool first = true;
  for (;;) {
    TResultField field;
    // The first column follows SELECT, which is already consumed, so nothing is skipped. Later
    // rounds skip the ',' that kept the loop going.
    field.expression = ParseClause(
        !first, "source column expression", "Source column expression is empty", ceCondition,
        AllowAggregates | AllowAllColumns | AllowPredicates, &field.expression_text);
    first = false;
    bool named = false;
    // A result name comes after AS, or directly after the expression as long as it is not INTO or
    // FROM.
    if (parser_.IsKeyword("AS")) {
      parser_.NextToken();
      if (!parser_.IsNameToken())
        Fail("Symbol or string expected after AS keyword, instead found '");
      named = true;
    } else if (parser_.IsNameToken() && !parser_.IsKeyword("INTO") && !parser_.IsKeyword("FROM")) {
      named = true;
    }
    if (named) {
      field.name = CutText(parser_.TokenText());
      parser_.NextToken();
      // A dotted name gives a table and a column, as in ORDER BY.
      if (parser_.IsChar('.')) {
        parser_.NextToken();
        if (!parser_.IsNameToken()) {
          Fail("Symbol or string expected after table correlation name, instead found '");
        }
        field.table_name = std::move(field.name);
        field.name = CutText(parser_.TokenText());
        parser_.NextToken();
      }
    }
    query->result_fields.push_back(std::move(field));
    if (!parser_.IsChar(',')) break;
  }
  // select_all is set only when the one result column is a bare "*" column.
  if (query->result_fields.size() == 1) {
    const TExpToken* only = query->result_fields[0].expression.get();
    query->select_all = only->kind == nkColumn && only->column_name == "*";
  }

  // INTO is accepted only in the master block; a sub-select or UNION part that reaches it fails.
  if (parser_.IsKeyword("INTO")) {
    if (query->role != TQueryRole::qrMaster) {
      parser_.RaiseError("The INTO clause can only be used with the master query");
    }
    parser_.NextToken();
    query->has_into = true;
    // INTO MEMORY may omit the table name, and a following FROM is not taken as one.
    if (parser_.IsKeyword("MEMORY")) {
      query->into_memory = true;
      parser_.NextToken();
      if (parser_.IsNameToken() && !parser_.IsKeyword("FROM")) {
        query->into_table = CutText(parser_.TokenText());
        parser_.NextToken();
      }
    } else {
      if (!parser_.IsNameToken()) {
        Fail("Result table name expected in INTO clause, instead found '");
      }
      std::string name = parser_.TokenText();
      parser_.NextToken();
      if (parser_.IsChar('\\')) {
        parser_.NextToken();
        if (!parser_.IsNameToken()) {
          Fail("Result table name expected in INTO clause, instead found '");
        }
        name += '\\';
        name += parser_.TokenText();
        parser_.NextToken();
      }
      query->into_table = CutText(name);
    }
  }

  if (!parser_.IsKeyword("FROM")) Fail("FROM keyword expected, instead found '");
  parser_.NextToken();
  // An INSERT source stops before NOAUTOINC and COMMIT, which ParseInsert reads after it, so
  // neither becomes the last source's correlation name.
  if (query->role == TQueryRole::qrInsertSource) {
    ParseSources(query, {"NOAUTOINC", "COMMIT"});
  } else {
    ParseSources(query, {});
  }

  // WHERE is AND-ed after any ON conditions from FROM.
  if (parser_.IsKeyword("WHERE")) {
    TExpTokenPtr where =
        ParseClause(true, "WHERE or JOIN clause", "WHERE or JOIN clause is empty", ceCondition,
                    AllowPredicates | AllowParameters | AllowSubSelects, &query->where_text);
    query->AddCondition(std::move(where));
  }
  // This runs after WHERE, so both ON and WHERE columns are checked against all sources.
  CheckCorrelationNames(*query);
  if (parser_.IsKeyword("GROUP")) {
    parser_.NextToken();
    Expect("BY", "BY keyword expected after GROUP keyword, instead found '");
    for (;;) {
      TGroupByField item;
      // GROUP BY items take the same forms as ORDER BY items, without a direction.
      if (parser_.IsTokenKind(tkInteger)) {
        item.column_number = ParseIntegerAfter(
            "Column name or column number expected in GROUP BY clause, instead found '");
      } else if (parser_.IsNameToken()) {
        item.column_name = CutText(parser_.TokenText());
        parser_.NextToken();
        if (parser_.IsChar('.')) {
          parser_.NextToken();
          if (!parser_.IsNameToken()) {
            Fail("Column name or column number expected in GROUP BY clause, instead found '");
          }
          item.table_name = std::move(item.column_name);
          item.column_name = CutText(parser_.TokenText());
          parser_.NextToken();
        }
      } else {
        Fail("Column name or column number expected in GROUP BY clause, instead found '");
      }
      query->group_by.push_back(std::move(item));
      if (!parser_.IsChar(',')) break;
      parser_.NextToken();
    }
  }
  if (parser_.IsKeyword("HAVING")) {
    // HAVING allows aggregates but not parameters or sub-selects, as its flags show.
    query->having = ParseClause(true, "HAVING clause", "HAVING clause is empty", ceCondition,
                                AllowAggregates, &query->having_text);
  }
  // UNION parts read no ORDER BY of their own; an ORDER BY after the last part is read below for
  // the whole union.
  if (query->role != TQueryRole::qrUnionPart) ParseOrderBy(query);
  ParseSelectOptions(query);
  if (parenthesised) {
    if (!parser_.IsChar(')')) {
      Fail("Right parentheses expected after SELECT statement, instead found '");
    }
    parser_.NextToken();
  }
  if (query->role == TQueryRole::qrUnionPart) return;  // the first block reads the next part
  // The parts are read in a loop, not by recursion, so that a long UNION needs no deep stack.
  TDataQuery* last = query;
  // Each UNION [ALL] starts a new part block, and ALL is recorded on the block before it. The
  // union's first block is passed to every part as its union master.
  while (parser_.IsKeyword("UNION")) {
    // Only the first block can hold an ORDER BY here, since parts skip it; an ORDER BY before
    // UNION is therefore refused at the first UNION.
    if (!last->order_by.empty()) {
      parser_.RaiseError("You cannot use an ORDER BY clause within a UNIONed query");
    }
    parser_.NextToken();
    if (parser_.IsKeyword("ALL")) {
      last->union_all = true;
      parser_.NextToken();
    }
    TDataQuery* part = NewQuery(TQueryRole::qrUnionPart, query);
    last->union_next = part;
    // The part goes through ParseStatement, so it must be a SELECT and may be in parentheses. It
    // returns at the role check above without reading further UNIONs.
    ParseStatement(part, false, true, query);
    last = part;
  }
  // True only when at least one part was read.
  if (last != query) {
    // The ORDER BY and TOP after the last part belong to the union as a whole.
    ParseOrderBy(query);
    // A TOP here overwrites a TOP the first block read for itself.
    if (parser_.IsKeyword("TOP")) {
      parser_.NextToken();
      query->top = ParseIntegerAfter("Integer value expected after TOP keyword, instead found '");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// INSERT, UPDATE, DELETE

std::string TQueryStatement::ParseColumnNameClause() {
  // Reads one column name through the primary expression parser. It returns the value of a string
  // constant, a column's name, or otherwise the node's text.
  TExpTokenPtr node = ParseClause(false, "table column", "Table column name is empty", cePrimary,
                                  AllowNone, nullptr);
  // A string constant names the column as well.
  if (node->kind == nkConstant && node->data_type == fldString) return CutText(node->StringValue());
  if (node->kind == nkColumn) return node->column_name;
  return CutText(node->text);
}

// Reads INSERT INTO table [name] [(columns)], then VALUES (...) or a SELECT, then [NOAUTOINC]
// [COMMIT ...]. The target is source 1.
void TQueryStatement::ParseInsert(TDataQuery* query) {
  query->statement_kind = skInsert;
  parser_.NextToken();
  Expect("INTO", "INTO keyword expected, instead found '");
  TSourceTable target;
  ParseTableReference(&target, "Table name expected after INTO keyword, instead found '");
  // VALUES and SELECT end the target, so neither becomes its correlation name.
  ParseCorrelationName(&target, {"VALUES", "SELECT"});
  target.position = 1;
  query->source_tables.push_back(std::move(target));

  if (parser_.IsChar('(')) {
    parser_.NextToken();
    for (;;) {
      TUpdateField field;
      field.column_name = ParseColumnNameClause();
      query->update_fields.push_back(std::move(field));
      if (!parser_.IsChar(',')) break;
      parser_.NextToken();
    }
    if (!parser_.IsChar(')')) {
      Fail("Right parentheses expected after list of table columns, instead found '");
    }
    parser_.NextToken();
  } else {
    // Without a column list, a single "*" field stands for all columns.
    TUpdateField all;
    all.column_name = "*";
    query->update_fields.push_back(std::move(all));
  }

  if (parser_.IsKeyword("VALUES")) {
    parser_.NextToken();
    if (!parser_.IsChar('('))
      Fail("Left parentheses expected after VALUES keyword, instead found '");
    bool first = true;
    for (;;) {
      TUpdateValue value;
      // ParseClause skips the '(' before the first value and each ',' before the others.
      value.expression = ParseClause(true, "value expression", "Value expression is empty",
                                     ceCondition, AllowParameters, &value.expression_text);
      (void)first;
      first = false;
      query->update_values.push_back(std::move(value));
      if (!parser_.IsChar(',')) break;
    }
    if (!parser_.IsChar(')'))
      Fail("Right parentheses expected after list of values, instead found '");
    parser_.NextToken();
  } else if (parser_.IsKeyword("SELECT") || parser_.IsChar('(')) {
    // A SELECT source is its own block with the insert-source role, linked from insert_source.
    // ParseStatement accepts a parenthesised SELECT here as well.
    TDataQuery* source = NewQuery(TQueryRole::qrInsertSource);
    query->insert_source = source;
    ParseStatement(source, false, false, nullptr);
  } else {
    Fail("VALUES or SELECT  keyword expected, instead found '");
  }

  // NOAUTOINC has to come before the COMMIT options; the reverse order is not read.
  if (parser_.IsKeyword("NOAUTOINC")) {
    query->no_autoinc = true;
    parser_.NextToken();
  }
  ParseCommitOptions(query);
}

// Reads UPDATE table [name] SET col = expr, ..., then [FROM sources] [WHERE] [NOAUTOINC] [COMMIT
// ...] [NOJOINOPTIMIZE]. A field and the value at the same index belong together.
void TQueryStatement::ParseUpdate(TDataQuery* query) {
  query->statement_kind = skUpdate;
  parser_.NextToken();
  TSourceTable target;
  ParseTableReference(&target, "Table name expected, instead found '");
  ParseCorrelationName(&target, {"SET"});
  target.position = 1;
  // The target is copied, not moved, because its name and MEMORY flag are compared with the FROM
  // list below.
  query->source_tables.push_back(target);
  Expect("SET", "SET keyword expected, instead found '");
  for (;;) {
    TUpdateField field;
    field.column_name = ParseColumnNameClause();
    if (!parser_.IsChar('=')) {
      Fail("Assignment (=) operator expected after column name, instead found '");
    }
    TUpdateValue value;
    // ParseClause skips the '='.
    value.expression = ParseClause(true, "value expression", "Value expression is empty",
                                   ceCondition, AllowParameters, &value.expression_text);
    query->update_fields.push_back(std::move(field));
    query->update_values.push_back(std::move(value));
    if (!parser_.IsChar(',')) break;
    parser_.NextToken();
  }
  if (parser_.IsKeyword("FROM")) {
    parser_.NextToken();
    // With FROM, the source list is read again from scratch and must begin with the target. The
    // source at position 1 is the first one written, even if a RIGHT JOIN moved it forward. It
    // needs the same MEMORY flag and the same table name, compared without case.
    query->source_tables.clear();
    ParseSources(query, {"NOAUTOINC", "COMMIT"});
    const TSourceTable* first = nullptr;
    for (const TSourceTable& source : query->source_tables) {
      if (source.position == 1) first = &source;
    }
    if (first == nullptr || first->memory != target.memory ||
        !EqualsNoCase(first->table_name, target.table_name)) {
      parser_.RaiseError(
          "The first source table specified in FROM clause must match the table being updated "
          "in the UPDATE statement");
    }
  }
  if (parser_.IsKeyword("WHERE")) {
    query->AddCondition(
        ParseClause(true, "WHERE or JOIN clause", "WHERE or JOIN clause is empty", ceCondition,
                    AllowPredicates | AllowParameters | AllowSubSelects, &query->where_text));
  }
  CheckCorrelationNames(*query);
  if (parser_.IsKeyword("NOAUTOINC")) {
    query->no_autoinc = true;
    parser_.NextToken();
  }
  ParseCommitOptions(query);
  if (parser_.IsKeyword("NOJOINOPTIMIZE")) {
    query->no_join_optimize = true;
    parser_.NextToken();
  }
}

// Reads DELETE FROM sources [WHERE] [COMMIT ...] [NOJOINOPTIMIZE]. The FROM list is read as for
// SELECT, joins included.
void TQueryStatement::ParseDelete(TDataQuery* query) {
  query->statement_kind = skDelete;
  parser_.NextToken();
  Expect("FROM", "FROM keyword expected, instead found '");
  // COMMIT and NOJOINOPTIMIZE can follow the sources here, so they are kept from being read as a
  // correlation name.
  ParseSources(query, {"COMMIT", "NOJOINOPTIMIZE"});
  if (parser_.IsKeyword("WHERE")) {
    query->AddCondition(
        ParseClause(true, "WHERE or JOIN clause", "WHERE or JOIN clause is empty", ceCondition,
                    AllowPredicates | AllowParameters | AllowSubSelects, &query->where_text));
  }
  CheckCorrelationNames(*query);
  ParseCommitOptions(query);
  if (parser_.IsKeyword("NOJOINOPTIMIZE")) {
    query->no_join_optimize = true;
    parser_.NextToken();
  }
}

// ---------------------------------------------------------------------------------------------
// CREATE TABLE, ALTER TABLE, CREATE INDEX, DROP

// DEFAULT, MIN and MAX take the text of one token; a sign directly before a number is kept with
// it, so that negative bounds and defaults can be written.
std::string TQueryStatement::ReadValueToken() {
  std::string value;
  if (parser_.IsChar('-') || parser_.IsChar('+')) {
    value = parser_.TokenText();
    parser_.NextToken();
    // A sign not followed by a number is returned alone, and the next token is left in place.
    if (!parser_.IsTokenKind(tkInteger) && !parser_.IsTokenKind(tkReal)) return value;
  }
  // A sign and a number read as two tokens give one value: "-" then "5" becomes "-5".
  value += parser_.TokenText();
  parser_.NextToken();
  return CutText(value);
}

// Options follow in a fixed order: DESCRIPTION, NOT NULL, DEFAULT, MIN, MAX, CHARCASE. A word out
// of order is left for the caller. DESCRIPTION takes the next token whatever its kind.
void TQueryStatement::ParseColumnOptions(TCreateField* field) {
  if (parser_.IsKeyword("DESCRIPTION")) {
    parser_.NextToken();
    field->description = CutText(parser_.TokenText());
    parser_.NextToken();
  }
  if (parser_.IsKeyword("NOT")) {
    parser_.NextToken();
    Expect("NULL", "NULL keyword expected after NOT keyword, instead found '");
    field->required = true;
  }
  if (parser_.IsKeyword("DEFAULT")) {
    parser_.NextToken();
    field->has_default = true;
    field->default_value = ReadValueToken();
  }
  if (parser_.IsKeyword("MIN") || parser_.IsKeyword("MINIMUM")) {
    parser_.NextToken();
    field->has_min = true;
    field->min_value = ReadValueToken();
  }
  if (parser_.IsKeyword("MAX") || parser_.IsKeyword("MAXIMUM")) {
    parser_.NextToken();
    field->has_max = true;
    field->max_value = ReadValueToken();
  }
  if (parser_.IsKeyword("CHARCASE")) {
    parser_.NextToken();
    if (parser_.IsKeyword("UPPER")) {
      field->char_case = ccUpper;
    } else if (parser_.IsKeyword("LOWER")) {
      field->char_case = ccLower;
    } else if (parser_.IsKeyword("NOCHANGE")) {
      field->char_case = ccNoChange;
    } else {
      Fail("UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found '");
    }
    parser_.NextToken();
  }
}

// Reads a column name and data type, then the column options. For ALTER REDEFINE it also reads an
// optional new name and an AT position.
void TQueryStatement::ParseColumnDefinition(TCreateField* field, bool redefine) {
  // The name and the data type are read under the "table column" context.
  TExpTokenPtr name = ParseClause(false, "table column", "Table column name is empty", cePrimary,
                                  AllowNone, nullptr);
  // The name is taken the same way as in ParseColumnNameClause.
  if (name->kind == nkConstant && name->data_type == fldString) {
    field->name = CutText(name->StringValue());
  } else if (name->kind == nkColumn) {
    field->name = name->column_name;
  } else {
    field->name = CutText(name->text);
  }
  parser_.SetErrorContext("table column");
  // The type node starts as a constant holding one null argument before ParseDataType works on it.
  field->data_type = NewExpToken();
  field->data_type->kind = nkConstant;
  TExpTokenPtr placeholder = NewExpToken();
  placeholder->kind = nkConstant;
  placeholder->null = 1;
  field->data_type->arguments.push_back(placeholder.release());
  // For REDEFINE, a name token that the trial call ParseDataType(..., true) does not accept is the
  // column's new name, and the type follows it. Otherwise the type is read here, unless REDEFINE's
  // trial call already left a known type.
  if (redefine && parser_.IsNameToken() && !parser_.ParseDataType(field->data_type.get(), true)) {
    field->new_name = CutText(parser_.TokenText());
    parser_.NextToken();
    parser_.ParseDataType(field->data_type.get(), false);
  } else if (!redefine || field->data_type->data_type == fldUnknown) {
    parser_.ParseDataType(field->data_type.get(), false);
  }
  // A non-empty problem text from SettleDataTypeArguments is raised while the column context is
  // still set.
  const std::string problem = SettleDataTypeArguments(field->data_type.get(), nullptr);
  if (!problem.empty()) parser_.RaiseInContext(problem);
  parser_.SetErrorContext(kStatementContext);
  // Only REDEFINE reads AT here, before the options. ALTER ADD reads its AT after the options, in
  // ParseAlterTable.
  if (redefine && parser_.IsKeyword("AT")) {
    parser_.NextToken();
    field->position = ParseIntegerAfter("Integer value expected after AT keyword, instead found '");
    // AT positions are 1-based, so AT 0 or a negative value is refused.
    if (field->position < 1) {
      parser_.RaiseError("AT column position must be greater than or equal to 1");
    }
  }
  ParseColumnOptions(field);
}

// True at the words that can begin a primary key or index clause. CREATE TABLE uses it to end the
// column list, and ALTER TABLE uses it to tell key actions from column actions.
bool TQueryStatement::StartsIndexConstraint() const {
  return parser_.IsKeyword("CONSTRAINT") || parser_.IsKeyword("PRIMARY") ||
         parser_.IsKeyword("UNIQUE") || parser_.IsKeyword("ASC") ||
         parser_.IsKeyword("ASCENDING") || parser_.IsKeyword("DESC") ||
         parser_.IsKeyword("DESCENDING") || parser_.IsKeyword("NOCASE");
}

// Reads "(col, col, ...)" into index->columns; ParseClause skips the '(' and each ','. Names are
// taken like table column names, and a qualified name such as t.a is refused.
void TQueryStatement::ParseIndexColumns(TCreateIndex* index) {
  if (!parser_.IsChar('(')) Fail("Left parentheses expected, instead found '");
  bool first = true;
  for (;;) {
    TExpTokenPtr column = ParseClause(true, "index column", "Index column name is empty", cePrimary,
                                      AllowNone, nullptr);
    (void)first;
    first = false;
    if (column->kind == nkColumn && !column->table_name.empty()) {
      parser_.RaiseError("Invalid use of table correlation name '" + column->table_name +
                         "' specified in indexed columns");
    }
    if (column->kind == nkConstant && column->data_type == fldString) {
      index->columns.push_back(CutText(column->StringValue()));
    } else if (column->kind == nkColumn) {
      index->columns.push_back(column->column_name);
    } else {
      index->columns.push_back(CutText(column->text));
    }
    if (!parser_.IsChar(',')) break;
  }
  if (!parser_.IsChar(')')) Fail("Right parentheses expected, instead found '");
  parser_.NextToken();
}

// COMPRESS is optional; when present, one of FULL, DUPBYTE, TRAILBYTE or NONE must follow.
void TQueryStatement::ParseCompression(TCreateIndex* index) {
  if (!parser_.IsKeyword("COMPRESS")) return;
  parser_.NextToken();
  if (parser_.IsKeyword("FULL")) {
    index->compression = icFull;
  } else if (parser_.IsKeyword("DUPBYTE")) {
    index->compression = icDuplicateByte;
  } else if (parser_.IsKeyword("TRAILBYTE")) {
    index->compression = icTrailingByte;
  } else if (parser_.IsKeyword("NONE")) {
    index->compression = icNone;
  } else {
    Fail(
        "FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead "
        "found '");
  }
  parser_.NextToken();
}

// [CONSTRAINT name] [UNIQUE] [ASC...] [NOCASE] then PRIMARY KEY (a primary key) or, for
// CREATE INDEX, the INDEX keyword.
void TQueryStatement::ParseIndexConstraint(TCreateIndex* index, bool create_index) {
  // CONSTRAINT name is read only for a primary key; CREATE INDEX takes its name after INDEX
  // instead.
  if (!create_index && parser_.IsKeyword("CONSTRAINT")) {
    parser_.NextToken();
    index->name = CutText(parser_.TokenText());
    parser_.NextToken();
  }
  if (parser_.IsKeyword("UNIQUE")) {
    index->unique = true;
    parser_.NextToken();
  }
  if (parser_.IsKeyword("ASC") || parser_.IsKeyword("ASCENDING")) {
    parser_.NextToken();
  } else if (parser_.IsKeyword("DESC") || parser_.IsKeyword("DESCENDING")) {
    index->descending = true;
    parser_.NextToken();
  }
  if (parser_.IsKeyword("NOCASE")) {
    index->no_case = true;
    parser_.NextToken();
  }
  // For CREATE INDEX, the caller reads INDEX, the name and the columns. Otherwise PRIMARY KEY and
  // the column list follow at once.
  if (create_index) return;
  index->primary = true;
  Expect("PRIMARY", "PRIMARY keyword expected, instead found '");
  Expect("KEY", "KEY keyword expected after PRIMARY keyword, instead found '");
  ParseIndexColumns(index);
  ParseCompression(index);
}

// Evaluates a constant text expression parsed at the sum level, with no parameters, columns or
// other operators allowed.
std::string TQueryStatement::EvaluateTextClause(const char* context, const char* empty_message) {
  TExpTokenPtr root = ParseClause(false, context, empty_message, ceSum, AllowNone, nullptr);
  // A constant text expression: string constants, NULL, numbers and their concatenation.
  std::string result;
  std::vector<const TExpToken*> pending{root.get()};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    // Right is pushed before left, so left is popped first and the parts join in text order: 'ab'
    // + 'cd' + 'e' gives "abcde".
    if (node->kind == nkBinary && node->op == opAdd) {
      pending.push_back(node->right);
      pending.push_back(node->left);
    } else if (node->kind == nkConstant) {
      // NULL adds nothing, and numbers add their token text, so 'x' + 1 gives "x1".
      if (node->null) continue;
      if (node->data_type == fldString) {
        result += node->StringValue();
      } else {
        result += node->text;
      }
    } else {
      // Any other node, such as a column name, ends the evaluation with an error naming it.
      std::string message = "Internal error: Column '";
      message += node->text;
      message += "' specified illegally";
      parser_.RaiseError(message);
    }
  }
  return result;
}

// Reads table options in a fixed order: TEXT INDEX (columns) [STOP WORDS] [SPACE CHARS] [INCLUDE
// CHARS], DESCRIPTION, BLOB BLOCK SIZE, LANGUAGE, ENCRYPTED WITH, USER MAJOR/MINOR VERSION, LAST
// AUTOINC, and for ALTER TABLE, NOBACKUP. Most options set a has_ flag next to their value.
void TQueryStatement::ParseTableOptions(TDataQuery* query, bool alter) {
  TTableOptions& options = query->table_options;
  if (parser_.IsKeyword("TEXT")) {
    parser_.NextToken();
    Expect("INDEX", "INDEX keyword expected after TEXT keyword, instead found '");
    if (!parser_.IsChar('('))
      Fail("Left parentheses expected after TEXTINDEX keyword, instead found '");
    for (;;) {
      // ParseClause skips the '(' and then each ',' before a column.
      TExpTokenPtr column = ParseClause(true, "index column", "Index column name is empty",
                                        cePrimary, AllowNone, nullptr);
      options.text_index_columns.push_back(
          column->kind == nkConstant && column->data_type == fldString
              ? CutText(column->StringValue())
              : (column->kind == nkColumn ? column->column_name : CutText(column->text)));
      if (!parser_.IsChar(',')) break;
    }
    if (!parser_.IsChar(')'))
      Fail("Right parentheses expected after TEXT INDEX clause, instead found '");
    parser_.NextToken();
    if (parser_.IsKeyword("STOP")) {
      parser_.NextToken();
      Expect("WORDS", "WORDS keyword expected after STOP keyword, instead found '");
      const std::string words = EvaluateTextClause("stop words", "Stop words are empty");
      options.has_stop_words = true;
      // Splits on blanks, tabs and line breaks. Runs of them produce no empty words, so "a  b\tc"
      // gives a, b and c.
      std::size_t start = 0;
      while (start < words.size()) {
        const std::size_t blank = words.find_first_of(" \t\r\n", start);
        const std::size_t end = blank == std::string::npos ? words.size() : blank;
        if (end > start) options.stop_words.push_back(words.substr(start, end - start));
        start = end + 1;
      }
    }
    // Each character sets one bit of a 256-bit set: byte c >> 3, bit c & 7, so 'A' (65) sets bit 1
    // of byte 8. Bits are OR-ed into the array, which is not cleared here.
    auto read_set = [this](std::array<std::uint8_t, 32>* set) {
      const std::string chars = EvaluateTextClause("character set", "Character set is empty");
      for (unsigned char c : chars) (*set)[c >> 3] |= static_cast<std::uint8_t>(1u << (c & 7));
    };
    if (parser_.IsKeyword("SPACE")) {
      parser_.NextToken();
      Expect("CHARS", "CHARS keyword expected after SPACE keyword, instead found '");
      read_set(&options.space_chars);
      options.has_space_chars = true;
    }
    if (parser_.IsKeyword("INCLUDE")) {
      parser_.NextToken();
      Expect("CHARS", "CHARS keyword expected after INCLUDE keyword, instead found '");
      read_set(&options.include_chars);
      options.has_include_chars = true;
    }
  }
  if (parser_.IsKeyword("DESCRIPTION")) {
    parser_.NextToken();
    options.has_description = true;
    options.description = CutText(parser_.TokenText());
    parser_.NextToken();
  }
  if (parser_.IsKeyword("BLOB")) {
    parser_.NextToken();
    Expect("BLOCK", "BLOCK keyword expected after BLOB keyword, instead found '");
    Expect("SIZE", "SIZE keyword expected after BLOCK keyword, instead found '");
    options.blob_block_size =
        ParseIntegerAfter("Integer value expected after SIZE keyword, instead found '");
  }
  ParseLanguage(query);
  if (parser_.IsKeyword("ENCRYPTED")) {
    parser_.NextToken();
    Expect("WITH", "WITH keyword expected after ENCRYPTED keyword, instead found '");
    query->password = CutText(parser_.TokenText());
    parser_.NextToken();
  }
  // USER MAJOR VERSION n and USER MINOR VERSION n may each appear, with at most two USER clauses
  // in all. Naming MAJOR twice keeps the later value.
  for (int i = 0; i < 2 && parser_.IsKeyword("USER"); ++i) {
    parser_.NextToken();
    const bool major = parser_.IsKeyword("MAJOR");
    if (!major && !parser_.IsKeyword("MINOR")) {
      Fail("MAJOR or MINOR keyword expected after USER keyword, instead found '");
    }
    parser_.NextToken();
    Expect("VERSION", major ? "VERSION keyword expected after MAJOR keyword, instead found '"
                            : "VERSION keyword expected after MINOR keyword, instead found '");
    const std::int32_t version =
        ParseIntegerAfter("Integer value expected after VERSION keyword, instead found '");
    if (major) {
      options.has_user_major_version = true;
      options.user_major_version = version;
    } else {
      options.has_user_minor_version = true;
      options.user_minor_version = version;
    }
  }
  if (parser_.IsKeyword("LAST")) {
    parser_.NextToken();
    Expect("AUTOINC", "AUTOINC keyword expected after LAST keyword, instead found '");
    std::string text;
    // The value is read as a signed expression so a leading minus is allowed. It must be a
    // non-null integer constant, either directly or under one unary operator.
    TExpTokenPtr value =
        ParseClause(false, "next auto-increment number", "Next auto-increment number is empty",
                    ceSigned, AllowNone, &text);
    const TExpToken* constant = value.get();
    const bool negative = value->kind == nkUnary && value->op == opNegate;
    // Under any unary node the operand is checked, but only negation changes the sign.
    if (value->kind == nkUnary) constant = value->left;
    if (constant->kind != nkConstant || constant->data_type != fldInteger || constant->null) {
      parser_.RaiseError("Integer constant expected after AUTOINC keyword, instead found '" + text +
                         "'");
    }
    options.has_last_autoinc = true;
    // Negating the smallest integer wraps, as integer arithmetic does.
    options.last_autoinc =
        negative
            ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(constant->IntegerValue()))
            : constant->IntegerValue();
  }
  // NOBACKUP is read only when altering.
  if (alter && parser_.IsKeyword("NOBACKUP")) {
    options.no_backup = true;
    parser_.NextToken();
  }
}

// Reads CREATE TABLE [IF NOT EXISTS] name ( columns [primary key] [options] ). The primary key and
// the table options are written inside the parentheses, after the columns.
void TQueryStatement::ParseCreateTable(TDataQuery* query) {
  query->statement_kind = skCreateTable;
  parser_.NextToken();  // TABLE
  if (parser_.IsKeyword("IF")) {
    parser_.NextToken();
    Expect("NOT", "NOT keyword expected after IF keyword, instead found '");
    Expect("EXISTS", "EXISTS keyword expected after NOT keyword, instead found '");
    query->if_not_exists = true;
  }
  TSourceTable table;
  ParseTableReference(&table, "Table name expected after CREATE TABLE keywords, instead found '");
  table.position = 1;
  query->source_tables.push_back(std::move(table));
  if (!parser_.IsChar('(')) {
    Fail("Left parentheses expected before list of table columns, instead found '");
  }
  // The context is "table column" while the token after '(' is read, so an error from that read
  // names the column context.
  parser_.SetErrorContext("table column");
  parser_.NextToken();
  parser_.SetErrorContext(kStatementContext);
  // These words end the column list, as the start of a primary key or of the table options.
  static constexpr const char* kColumnStop[] = {
      "CONSTRAINT", "PRIMARY", "UNIQUE",      "ASC",  "ASCENDING", "DESC",      "DESCENDING",
      "NOCASE",     "TEXT",    "DESCRIPTION", "BLOB", "LANGUAGE",  "ENCRYPTED", "USER"};
  for (;;) {
    // An empty column list is accepted: a ')' right after '(' ends it.
    if (parser_.IsChar(')')) break;
    bool stop = false;
    for (const char* word : kColumnStop) stop = stop || parser_.IsKeyword(word);
    if (stop) break;
    TCreateField field;
    ParseColumnDefinition(&field, false);
    query->create_fields.push_back(std::move(field));
    // Without a comma the column list ends, and the primary key and options are checked next.
    if (!parser_.IsChar(',')) break;
    parser_.SetErrorContext("table column");
    parser_.NextToken();
    parser_.SetErrorContext(kStatementContext);
  }
  // At most one index clause is read, and it has to be a primary key.
  if (StartsIndexConstraint()) {
    TCreateIndex primary;
    ParseIndexConstraint(&primary, false);
    query->create_indexes.push_back(std::move(primary));
  }
  ParseTableOptions(query, false);
  if (!parser_.IsChar(')')) {
    Fail("Right parentheses expected after CREATE TABLE statement, instead found '");
  }
  parser_.NextToken();
}

// Reads CREATE [UNIQUE] [ASC|DESC] [NOCASE] INDEX [IF NOT EXISTS] name ON table (columns)
// [COMPRESS ...]. The table is source 1, and the index is the block's only created index.
void TQueryStatement::ParseCreateIndex(TDataQuery* query) {
  query->statement_kind = skCreateIndex;
  TCreateIndex index;
  ParseIndexConstraint(&index, true);
  Expect("INDEX", "INDEX keyword expected, instead found '");
  if (parser_.IsKeyword("IF")) {
    parser_.NextToken();
    Expect("NOT", "NOT keyword expected after IF keyword, instead found '");
    Expect("EXISTS", "EXISTS keyword expected after NOT keyword, instead found '");
    // IF NOT EXISTS is recorded on both the index and the block.
    index.if_not_exists = true;
    query->if_not_exists = true;
  }
  if (!parser_.IsNameToken()) Fail("Index name expected after INDEX keyword, instead found '");
  index.name = CutText(parser_.TokenText());
  parser_.NextToken();
  Expect("ON", "ON keyword expected after index name, instead found '");
  TSourceTable table;
  ParseTableReference(&table, "Table name expected after ON keyword, instead found '");
  table.position = 1;
  query->source_tables.push_back(std::move(table));
  ParseIndexColumns(&index);
  ParseCompression(&index);
  query->create_indexes.push_back(std::move(index));
}

// Reads ALTER TABLE name, then comma-separated ADD, DROP or REDEFINE actions on a column or on the
// primary key, then table options. Column actions go to create_fields and key actions to
// create_indexes, each with its action recorded.
void TQueryStatement::ParseAlterTable(TDataQuery* query) {
  query->statement_kind = skAlterTable;
  parser_.NextToken();  // TABLE
  TSourceTable table;
  ParseTableReference(&table, "Table name expected after ALTER TABLE keywords, instead found '");
  table.position = 1;
  query->source_tables.push_back(std::move(table));
  // Set once a primary key has been added or redefined. A later ADD of a key in the same statement
  // is refused, while a later REDEFINE is still read.
  bool primary_defined = false;
  for (;;) {
    const bool add = parser_.IsKeyword("ADD");
    const bool redefine = parser_.IsKeyword("REDEFINE");
    const bool drop = parser_.IsKeyword("DROP");
    if (!add && !redefine && !drop)
      Fail("ADD, DROP, or REDEFINE keyword expected, instead found '");
    const TFieldAction action = add ? faAdd : (redefine ? faRedefine : faDrop);
    parser_.SetErrorContext("table column");
    parser_.NextToken();
    parser_.SetErrorContext(kStatementContext);
    if (StartsIndexConstraint()) {
      TCreateIndex index;
      index.action = action;
      // DROP of a key reads only [CONSTRAINT name] PRIMARY KEY, with no column list.
      if (drop) {
        index.primary = true;
        if (parser_.IsKeyword("CONSTRAINT")) {
          parser_.NextToken();
          index.name = CutText(parser_.TokenText());
          parser_.NextToken();
        }
        Expect("PRIMARY", "PRIMARY keyword expected, instead found '");
        Expect("KEY", "KEY keyword expected after PRIMARY keyword, instead found '");
      } else {
        if (add && primary_defined) {
          parser_.RaiseError("Cannot REDEFINE the primary key using the ADD keyword");
        }
        ParseIndexConstraint(&index, false);
        primary_defined = true;
      }
      query->create_indexes.push_back(std::move(index));
    } else {
      // COLUMN is optional before the column.
      if (parser_.IsKeyword("COLUMN")) {
        parser_.SetErrorContext("table column");
        parser_.NextToken();
        parser_.SetErrorContext(kStatementContext);
      }
      TCreateField field;
      field.action = action;
      if (drop) {
        // DROP needs only the column name.
        field.name = ParseColumnNameClause();
      } else if (redefine) {
        ParseColumnDefinition(&field, true);
      } else {
        ParseColumnDefinition(&field, false);
        // ADD reads AT after the column options, because ParseColumnDefinition reads AT only when
        // redefining.
        if (parser_.IsKeyword("AT")) {
          parser_.NextToken();
          field.position =
              ParseIntegerAfter("Integer value expected after AT keyword, instead found '");
          if (field.position < 1) {
            parser_.RaiseError("AT column position must be greater than or equal to 1");
          }
        }
      }
      query->create_fields.push_back(std::move(field));
    }
    if (!parser_.IsChar(',')) break;
    parser_.NextToken();
  }
  ParseTableOptions(query, true);
}

// Reads DROP TABLE [IF EXISTS] name; the table is source 1.
void TQueryStatement::ParseDropTable(TDataQuery* query) {
  query->statement_kind = skDropTable;
  parser_.NextToken();  // TABLE
  if (parser_.IsKeyword("IF")) {
    parser_.NextToken();
    Expect("EXISTS", "EXISTS keyword expected after IF keyword, instead found '");
    query->if_exists = true;
  }
  TSourceTable table;
  ParseTableReference(&table, "Table name expected after DROP TABLE keywords, instead found '");
  table.position = 1;
  query->source_tables.push_back(std::move(table));
}

// Reads DROP INDEX [IF EXISTS] [MEMORY] [db \] table . index. The table becomes source 1, and the
// index name goes to the block.
void TQueryStatement::ParseDropIndex(TDataQuery* query) {
  query->statement_kind = skDropIndex;
  parser_.NextToken();  // INDEX
  if (parser_.IsKeyword("IF")) {
    parser_.NextToken();
    Expect("EXISTS", "EXISTS keyword expected after IF keyword, instead found '");
    query->if_exists = true;
  }
  // table . index is read as one index name expression; a database part and MEMORY come first.
  TSourceTable table;
  if (parser_.IsKeyword("MEMORY")) {
    table.memory = true;
    parser_.NextToken();
  }
  if (!parser_.IsNameToken())
    Fail("Table name expected after DROP INDEX keywords, instead found '");
  std::string database;
  if (parser_.IsNameToken()) {
    // Look past a database name: db \ table . index.
    const std::string first = parser_.TokenText();
    // From here on, errors name the index name expression, and its text starts at the table name.
    parser_.SetErrorContext("index name expression");
    parser_.MarkExpressionStart();
    parser_.NextToken();
    if (parser_.IsChar('\\')) {
      database = first;
      parser_.NextToken();
      if (!parser_.IsNameToken()) {
        Fail("Table name expected after DROP INDEX keywords, instead found '");
      }
      // The database and table are joined with a backslash, as in ParseTableReference.
      table.table_name = CutText(database + "\\" + parser_.TokenText());
      parser_.NextToken();
    } else {
      table.table_name = CutText(first);
    }
    // Without the '.' there is no index name, which is reported as an empty index name expression.
    if (!parser_.IsChar('.')) parser_.RaiseError("Index name expression is empty");
    parser_.NextToken();
    if (!parser_.IsNameToken()) {
      parser_.RaiseFound(
          "Symbol or string expression expected after table correlation name separator '.', "
          "instead found '");
    }
    query->index_name = CutText(parser_.TokenText());
    parser_.NextToken();
    parser_.SetErrorContext(kStatementContext);
  }
  table.position = 1;
  query->source_tables.push_back(std::move(table));
}

}  // namespace tabula
