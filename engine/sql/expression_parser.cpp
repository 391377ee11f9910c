/*
 * Turns expression text into pooled expression trees and reads SQL data-type specifications, then
 * checks the length, scale and BLOB arguments of those types. NextToken cuts the text into tokens,
 * which are cached as unquoted text on demand. A descent of levels (OR, AND, NOT, comparison and
 * predicate, sum, product, sign, primary) builds the nodes, with ParsePrimary dispatching to
 * names, constants and functions. Each level hands its subtrees up as held pointers, and Attach
 * and AddArgument move them into the parent while keeping the depth. All state lives in the parser
 * (text, position, current token, nesting count, error context), so SetText must come before the
 * first NextToken of a new text.
 */
#include "engine/sql/expression_parser.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"

namespace tabula {

namespace {

// Letters and the other identifier starts, plus digits and the characters ! $ @, so a name such as
// A1$ is one token.
bool IsIdentifierPart(unsigned char c) {
  return IsIdentifierStart(c) || (c >= '0' && c <= '9') || c == '!' || c == '$' || c == '@';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Identifiers that the primary rule treats specially.
enum TWordId : int {
  // Ids from 200 upward stay clear of the operator codes, so one int holds either a function's
  // operator code or one of these words.
  wNone = 0,
  // Function words carry their operator code; EXTRACT and TRIM carry the first of their range.
  wTrue = 200,
  wFalse,
  wNull,
  wCurrentDate,
  wCurrentTime,
  wCurrentTimestamp,
};

// One reserved word and the id that LookUpWord returns for it.
struct TWord {
  std::string_view word;
  int id;
};

// Function names come first and the literal words last. FunctionWord returns the first entry with
// a given id, so each id should appear only once.
constexpr TWord kWords[] = {
    {"SUM", opSum},
    {"RUNSUM", opRunSum},
    {"AVG", opAvg},
    {"MIN", opMin},
    {"MAX", opMax},
    {"COUNT", opCount},
    {"LOWER", opLower},
    {"UPPER", opUpper},
    {"LENGTH", opLength},
    {"SUBSTRING", opSubstring},
    {"REPLACE", opReplace},
    {"POS", opPos},
    {"OCCURS", opOccurs},
    {"CAST", opCast},
    {"TRIM", opTrimLeading},
    {"EXTRACT", opExtractYear},
    {"ABS", opAbs},
    {"ROUND", opRound},
    {"IF", opIf},
    {"IFNULL", opIfNull},
    {"COALESCE", opCoalesce},
    {"TEXTSEARCH", opTextSearch},
    {"TEXTOCCURS", opTextOccurs},
    {"LASTAUTOINC", opLastAutoInc},
    {"IDENT_CURRENT", opIdentCurrent},
    {"TRUE", wTrue},
    {"FALSE", wFalse},
    {"NULL", wNull},
    {"CURRENT_DATE", wCurrentDate},
    {"CURRENT_TIME", wCurrentTime},
    {"CURRENT_TIMESTAMP", wCurrentTimestamp},
};

// The length filter matches the shortest word (IF, 2) and the longest (CURRENT_TIMESTAMP, 17), so
// most column names skip the scan. The compare ignores case, so "sum" and "Sum" give opSum.
int LookUpWord(std::string_view word) {
  if (word.size() < 2 || word.size() > 17) return wNone;
  for (const TWord& entry : kWords) {
    if (EqualsNoCase(word, entry.word)) return entry.id;
  }
  return wNone;
}

// The aggregate codes form the contiguous range 23 to 28: SUM, RUNSUM, COUNT, MIN, MAX and AVG.
bool IsAggregate(int id) { return id >= opSum && id <= opAvg; }

// The canonical word of a function code, as used in the messages.
std::string_view FunctionWord(int id) {
  // An id with no table entry, such as opTrimTrailing, gives an empty view. Callers therefore pass
  // the word's own id, never a code derived from it.
  for (const TWord& entry : kWords) {
    if (entry.id == id) return entry.word;
  }
  return {};
}

// Indexed by the offset from opExtractYear, so the order must follow the opExtract codes: index 3,
// DAY, gives 55 + 3 = 58, which is opExtractDay.
constexpr const char* kExtractParts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",   "DAYOFWEEK",
                                         "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND"};

// The clock in the encodings of date and time values: a day number, and milliseconds since
// midnight.
struct TClockNow {
  std::int32_t day_number;
  std::int32_t milliseconds;
};

// The local date and time through the platform layer, so that tests can set the clock.
TClockNow ReadLocalClock() {
  // An impossible date from the platform gives day number 0 instead of an error. The milliseconds
  // for 13:05:07.250 are ((13*60+5)*60+7)*1000+250 = 47107250.
  const TLocalDateTime now = CurrentPlatform().LocalDateTime();
  TClockNow result;
  result.day_number =
      IsValidDate(now.year, now.month, now.day) ? EncodeDate(now.year, now.month, now.day) : 0;
  result.milliseconds = ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.millisecond;
  return result;
}

// Keeps the nesting count of one parse level.
class TNestingGuard {
 public:
  // A constructor that exits by exception runs no destructor, so the increment is undone by hand
  // before raising. This keeps the count balanced for the next parse.
  TNestingGuard(int* nesting, TExpressionParser* parser) : nesting_(nesting) {
    if (++*nesting_ > kMaxParseNesting) {
      --*nesting_;
      parser->RaiseInContext("Expression nesting is too deep");
    }
  }
  // Runs on normal return and during unwinding alike, so every level that entered leaves the count
  // as it found it.
  ~TNestingGuard() { --*nesting_; }

 private:
  int* nesting_;
};

}  // namespace

// text_ starts as a lone NUL, so tokens read before SetText see end of text at once.
TExpressionParser::TExpressionParser(TParserOwner* owner)
    : owner_(owner),
      error_code_(TABULA_SQLPARSE),
      error_context_("SQL statement"),
      text_(1, '\0') {}

// ---------------------------------------------------------------------------------------------
// Errors

void TExpressionParser::RaiseError(std::string_view message) const {
  // The message is cut by CutText before it is raised, with the database and table names taken
  // from the parser's error fields.
  RaiseEngineError(error_code_, "", "", error_database_name_, error_table_name_, "", "",
                   CutText(message));
}

// Every syntax message ends with " in " and the current context, for example "... in SQL
// statement".
void TExpressionParser::RaiseInContext(std::string_view message) const {
  std::string text(message);
  text += " in ";
  text += error_context_;
  RaiseError(text);
}

// Each prefix ends with an opening quote, and this closes it around the unquoted current token:
// "... instead found 'FROM'".
void TExpressionParser::RaiseFound(std::string_view prefix) {
  std::string text(prefix);
  text += TokenText();
  text += "'";
  RaiseInContext(text);
}

// Quotes everything from just after the opening delimiter to the end of the text, because the
// lexer has found no closing delimiter.
void TExpressionParser::RaiseUnclosed(const char* what, std::size_t after_delimiter) {
  std::string text = "Missing ";
  text += what;
  text += " after '";
  text.append(text_.data() + after_delimiter, std::strlen(text_.data() + after_delimiter));
  text += "'";
  RaiseInContext(text);
}

// ---------------------------------------------------------------------------------------------
// Lexer

void TExpressionParser::SetText(std::string_view text) {
  // Text after an embedded NUL is dropped, since the lexer stops at the first NUL. The NUL added
  // at the end is the sentinel that every scan in NextToken relies on.
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  text_.assign(text);
  text_.push_back('\0');
  position_ = 0;
  token_start_ = 0;
  token_kind_ = tkEndOfText;
  quoted_end_ = 0;
  expression_start_ = 0;
  previous_token_end_ = 0;
  token_text_.clear();
  token_text_valid_ = false;
  nesting_ = 0;
}

// previous_token_end_ is taken before whitespace is skipped, so it marks the end of the previous
// token, which ExpressionText uses.
int TExpressionParser::NextToken() {
  previous_token_end_ = position_;
  token_text_valid_ = false;
  const char* s = text_.c_str();
  for (;;) {
    while (s[position_] >= 1 && static_cast<unsigned char>(s[position_]) <= 32) ++position_;
    if (s[position_] == '/' && s[position_ + 1] == '*') {
      const char* close = std::strstr(s + position_ + 2, "*/");
      if (close == nullptr) {
        // An unclosed comment moves the position to the sentinel first, so the error reports an
        // end-of-text token.
        position_ = text_.size() - 1;
        token_start_ = position_;
        token_kind_ = tkEndOfText;
        RaiseInContext("Missing ending comment slash and asterisk");
      }
      position_ = static_cast<std::size_t>(close - s) + 2;
      continue;
    }
    break;
  }
  token_start_ = position_;
  const unsigned char c = static_cast<unsigned char>(s[position_]);
  // The NUL sentinel is the only end of text, and every later call returns tkEndOfText again.
  if (c == 0) {
    token_kind_ = tkEndOfText;
    return token_kind_;
  }
  // Keywords are not told apart here. Every word is an identifier, and IsKeyword and LookUpWord
  // classify it later.
  if (IsIdentifierStart(c)) {
    ++position_;
    while (IsIdentifierPart(static_cast<unsigned char>(s[position_]))) ++position_;
    token_kind_ = tkIdentifier;
    return token_kind_;
  }
  // Bracketed names have no escape: the first ']' ends them, so "[a]]b]" lexes as "[a]" followed
  // by more tokens.
  if (c == '[') {
    const char* close = std::strchr(s + position_ + 1, ']');
    if (close == nullptr) {
      token_kind_ = tkBracketedName;
      RaiseUnclosed("right bracket", position_ + 1);
    }
    position_ = static_cast<std::size_t>(close - s) + 1;
    quoted_end_ = position_;
    token_kind_ = tkBracketedName;
    return token_kind_;
  }
  // Single and double quotes share this scan. The closing quote of "'it''s'" is the fourth quote,
  // because the doubled pair continues the string.
  if (c == '\'' || c == '"') {
    std::size_t p = position_ + 1;
    for (;;) {
      const char* close = std::strchr(s + p, static_cast<char>(c));
      if (close == nullptr) {
        token_kind_ = c == '\'' ? tkSingleQuoted : tkDoubleQuoted;
        RaiseUnclosed(c == '\'' ? "single quote" : "double quote", position_ + 1);
      }
      p = static_cast<std::size_t>(close - s) + 1;
      if (s[p] == static_cast<char>(c)) {
        ++p;  // a doubled quote stands for one
        continue;
      }
      break;
    }
    position_ = p;
    quoted_end_ = position_;
    token_kind_ = c == '\'' ? tkSingleQuoted : tkDoubleQuoted;
    return token_kind_;
  }
  // '#' takes any digits, including none. The range 0 to 255 is checked in ParsePrimary.
  if (c == '#') {
    ++position_;
    while (IsDigit(s[position_])) ++position_;
    token_kind_ = tkCharConstant;
    return token_kind_;
  }
  // A point followed by a digit starts a number, so ".5" is a number while "t.x" stays a qualifier
  // separator.
  const bool leading_point = c == '.' && IsDigit(s[position_ + 1]);
  if (IsDigit(static_cast<char>(c)) || leading_point) {
    token_kind_ = tkInteger;
    if (!leading_point) {
      while (IsDigit(s[position_])) ++position_;
    }
    // Any point, E or signed exponent makes the token tkReal. Everything that matches is taken, so
    // "1.2.3" becomes one token and fails later in ParseNumber.
    for (;;) {
      const char d = s[position_];
      if (IsDigit(d) || d == '.' || d == 'E' || d == 'e' ||
          ((d == '+' || d == '-') && (s[position_ - 1] == 'E' || s[position_ - 1] == 'e'))) {
        ++position_;
        token_kind_ = tkReal;
        continue;
      }
      break;
    }
    return token_kind_;
  }
  // Any other character is a token by itself, with its code as the kind. "<>", "<=", ">=" and "||"
  // therefore arrive as two tokens each.
  ++position_;
  token_kind_ = c;
  return token_kind_;
}

// The token exactly as written, quotes and brackets included. It stays valid only until text_ is
// reassigned.
std::string_view TExpressionParser::RawTokenText() const {
  return std::string_view(text_.data() + token_start_, position_ - token_start_);
}

// Quoted kinds lose their outer delimiters and have doubled quotes undoubled: 'it''s' gives it's.
// Inside brackets, doubled ' or " pairs are undoubled too.
void TExpressionParser::AppendTokenText(std::string* out) {
  const std::string_view raw = RawTokenText();
  switch (token_kind_) {
    case tkBracketedName:
    case tkSingleQuoted:
    case tkDoubleQuoted: {
      // A single-character token cannot occur for these kinds after a successful scan. The guard
      // keeps substr from underflowing.
      if (raw.size() < 2) return;
      const std::string_view inner = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        const char ch = inner[i];
        out->push_back(ch);
        const bool pair_of_quotes = i + 1 < inner.size() && inner[i + 1] == ch &&
                                    ((token_kind_ == tkSingleQuoted && ch == '\'') ||
                                     (token_kind_ == tkDoubleQuoted && ch == '"') ||
                                     (token_kind_ == tkBracketedName && (ch == '\'' || ch == '"')));
        if (pair_of_quotes) ++i;
      }
      return;
    }
    default:
      out->append(raw);
  }
}

// The unquoted text is built once per token and cached until the next NextToken clears the flag.
const std::string& TExpressionParser::TokenText() {
  if (!token_text_valid_) {
    token_text_.clear();
    AppendTokenText(&token_text_);
    token_text_valid_ = true;
  }
  return token_text_;
}

// Only unquoted identifiers count, so 'OR' or [OR] is never taken as the keyword.
bool TExpressionParser::IsKeyword(std::string_view word) const {
  return token_kind_ == tkIdentifier && EqualsNoCase(RawTokenText(), word);
}

// Empty when no token has been consumed since expression_start_.
std::string TExpressionParser::ExpressionText() const {
  std::string result;
  if (previous_token_end_ <= expression_start_) return result;
  std::string_view rest(text_.data() + expression_start_, previous_token_end_ - expression_start_);
  result.reserve(rest.size());
  // Copy the runs between line-break characters, dropping the CRs and LFs themselves.
  for (;;) {
    // Line breaks are dropped without a replacement: "a\r\n+ b" gives "a+ b".
    const std::size_t brk = rest.find_first_of("\r\n");
    result.append(rest.substr(0, brk));
    if (brk == std::string_view::npos) break;
    rest.remove_prefix(brk + 1);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Tree building

void TExpressionParser::Attach(TExpToken* parent, TExpTokenPtr child, TExpToken** link) {
  // The child stays held until the depth check has passed, so on the error path it still goes back
  // to the pool with its holder. The parent's depth is one more than its deepest child.
  if (child->depth + 1 > kMaxExpressionDepth) RaiseInContext("Expression nesting is too deep");
  parent->depth = std::max(parent->depth, child->depth + 1);
  *link = child.release();
}

// Uses the same depth rule as Attach, so argument lists count toward the limit the same way as
// left and right links.
void TExpressionParser::AddArgument(TExpToken* parent, TExpTokenPtr child) {
  if (child->depth + 1 > kMaxExpressionDepth) RaiseInContext("Expression nesting is too deep");
  parent->depth = std::max(parent->depth, child->depth + 1);
  parent->arguments.push_back(nullptr);  // may throw; the child is still held
  parent->arguments.back() = child.release();
}

// Comparisons, AND and OR are typed boolean with size 2. Arithmetic and concatenation take the
// left operand's type, size and scale, so 'a' || 1 starts out as a string.
TExpTokenPtr TExpressionParser::MakeBinary(std::uint8_t op, std::string_view text,
                                           TExpTokenPtr left, TExpTokenPtr right) {
  TExpTokenPtr node = NewExpToken();
  node->kind = nkBinary;
  node->op = op;
  node->text.assign(text);
  if (op == opEqual || op == opNotEqual || (op >= opGreater && op <= opLessEqual) || op == opAnd ||
      op == opOr) {
    node->data_type = fldBoolean;
    node->size = 2;
  } else {
    node->data_type = left->data_type;
    node->subtype = left->subtype;
    node->size = left->size;
    node->scale = left->scale;
  }
  Attach(node.get(), std::move(left), &node->left);
  Attach(node.get(), std::move(right), &node->right);
  return node;
}

// ---------------------------------------------------------------------------------------------
// Expression levels

TExpTokenPtr TExpressionParser::ParseCondition(unsigned flags) {
  // Lowest precedence level. The loop makes OR left-associative, and because ParseAnd binds
  // tighter, "a OR b AND c" becomes OR(a, AND(b, c)).
  TExpTokenPtr left = ParseAnd(flags);
  while (IsKeyword("OR")) {
    const std::string_view word = RawTokenText();
    NextToken();
    TExpTokenPtr right = ParseAnd(flags);
    left = MakeBinary(opOr, word, std::move(left), std::move(right));
  }
  return left;
}

// Builds chained ANDs to the left: "a AND b AND c" becomes AND(AND(a, b), c).
TExpTokenPtr TExpressionParser::ParseAnd(unsigned flags) {
  TExpTokenPtr left = ParseNot(flags);
  while (IsKeyword("AND")) {
    const std::string_view word = RawTokenText();
    NextToken();
    TExpTokenPtr right = ParseNot(flags);
    left = MakeBinary(opAnd, word, std::move(left), std::move(right));
  }
  return left;
}

// One NOT applies to a single comparison, so "NOT a = 1 AND b" becomes AND(NOT(a = 1), b).
TExpTokenPtr TExpressionParser::ParseNot(unsigned flags) {
  if (!IsKeyword("NOT")) return ParseComparison(flags);
  TExpTokenPtr node = NewExpToken();
  node->kind = nkUnary;
  node->op = opNot;
  node->text.assign(RawTokenText());
  node->data_type = fldBoolean;
  node->size = 2;
  NextToken();
  Attach(node.get(), ParseComparison(flags), &node->left);
  return node;
}

// At most one comparison per level. A second operator in "a = b = c" is left for the caller to
// meet.
TExpTokenPtr TExpressionParser::ParseComparison(unsigned flags) {
  TExpTokenPtr left = ParseSum(flags);
  if (IsChar('=')) {
    NextToken();
    return MakeBinary(opEqual, "=", std::move(left), ParseSum(flags));
  }
  if (IsChar('<')) {
    NextToken();
    // Two-character operators arrive as two tokens, so "a <> b" and "a < > b" both give
    // opNotEqual. The node text keeps the spaced form.
    if (IsChar('>')) {
      NextToken();
      return MakeBinary(opNotEqual, "< >", std::move(left), ParseSum(flags));
    }
    if (IsChar('=')) {
      NextToken();
      return MakeBinary(opLessEqual, "< =", std::move(left), ParseSum(flags));
    }
    return MakeBinary(opLess, "<", std::move(left), ParseSum(flags));
  }
  if (IsChar('>')) {
    NextToken();
    if (IsChar('=')) {
      NextToken();
      return MakeBinary(opGreaterEqual, "> =", std::move(left), ParseSum(flags));
    }
    return MakeBinary(opGreater, ">", std::move(left), ParseSum(flags));
  }
  // NOT here can only begin NOT LIKE, NOT BETWEEN or NOT IN, because a leading NOT was already
  // taken by ParseNot.
  if (IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN") || IsKeyword("IS") ||
      IsKeyword("NOT")) {
    if ((flags & AllowPredicates) == 0) {
      RaiseInContext("Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed");
    }
    return ParsePredicate(flags, std::move(left));
  }
  return left;
}

// The node's arguments are the tested value first, then the pattern, the two bounds, the list
// values or the sub-select.
TExpTokenPtr TExpressionParser::ParsePredicate(unsigned flags, TExpTokenPtr tested) {
  TExpTokenPtr node = NewExpToken();
  node->kind = nkPredicate;
  node->data_type = fldBoolean;
  node->size = 2;
  bool negated = false;
  if (IsKeyword("NOT")) {
    node->text.assign(RawTokenText());
    NextToken();
    if (!IsKeyword("BETWEEN") && !IsKeyword("LIKE") && !IsKeyword("IN")) {
      std::string message = "Unknown or unexpected symbol '";
      message += TokenText();
      message += "'";
      RaiseInContext(message);
    }
    node->text += ' ';
    negated = true;
  }
  node->text.append(RawTokenText());

  if (IsKeyword("IS")) {
    // IS [NOT] NULL is a comparison with a NULL constant.
    std::string text(RawTokenText());
    NextToken();
    std::uint8_t op = opEqual;
    if (IsKeyword("NOT")) {
      text += ' ';
      text.append(RawTokenText());
      NextToken();
      op = opNotEqual;
    }
    if (!IsKeyword("NULL")) {
      RaiseInContext("Unknown or unexpected symbol '" + TokenText() + "' found");
    }
    text += ' ';
    text.append(RawTokenText());
    NextToken();
    // The node text is the keyword sequence; the constant's text is "NULL".
    TExpTokenPtr null_constant = NewExpToken();
    null_constant->kind = nkConstant;
    null_constant->text = "NULL";
    null_constant->null = 1;
    // IS [NOT] NULL becomes a binary comparison rather than a predicate. The predicate node made
    // above is dropped here and goes back to the pool.
    TExpTokenPtr result = MakeBinary(op, "", std::move(tested), std::move(null_constant));
    result->text = std::move(text);
    return result;
  }

  // Arguments: [0] the tested value, [1] the pattern. The text is "LIKE" or "NOT LIKE".
  if (IsKeyword("LIKE")) {
    NextToken();
    node->op = negated ? opNotLike : opLike;
    AddArgument(node.get(), std::move(tested));
    AddArgument(node.get(), ParseSum(flags));
    return node;
  }

  // The AND between the bounds is consumed here. Because each bound is parsed by ParseSum, it is
  // never taken as a logical AND: "x BETWEEN 1 AND 5 AND y" keeps "AND y" for ParseAnd.
  if (IsKeyword("BETWEEN")) {
    NextToken();
    node->op = negated ? opNotBetween : opBetween;
    AddArgument(node.get(), std::move(tested));
    AddArgument(node.get(), ParseSum(flags));
    if (!IsKeyword("AND")) {
      RaiseFound(negated ? "Expected AND operator in NOT BETWEEN operator, instead found '"
                         : "Expected AND operator in BETWEEN operator, instead found '");
    }
    NextToken();
    AddArgument(node.get(), ParseSum(flags));
    return node;
  }

  // IN
  NextToken();
  // The token checked here is the one after IN, since the NextToken above skipped the IN keyword.
  if (!IsChar('(')) {
    RaiseFound(negated ? "Expected left parentheses for NOT IN operator, instead found '"
                       : "Expected left parentheses for IN operator, instead found '");
  }
  NextToken();
  AddArgument(node.get(), std::move(tested));
  // A sub-select needs both the flag and an owner, because only the owner can parse a SELECT.
  if (IsKeyword("SELECT")) {
    if ((flags & AllowSubSelects) == 0 || owner_ == nullptr) {
      RaiseInContext("Sub-select queries are not allowed");
    }
    node->op = negated ? opNotInSelect : opInSelect;
    TExpTokenPtr sub = NewExpToken();
    sub->kind = nkSubSelect;
    sub->text = "SELECT";
    {
      // The sub-select counts as one nesting level, so a nested IN (SELECT ...) inside it counts
      // toward the same limit.
      TNestingGuard guard(&nesting_, this);
      // The statement parser switches the context per clause; the IN operator's messages
      // belong to the enclosing clause again afterwards.
      const std::string context = error_context_;
      sub->sub_query = owner_->ParseSubSelect();
      error_context_ = context;
    }
    AddArgument(node.get(), std::move(sub));
    if (!IsChar(')')) {
      RaiseFound(negated ? "Expected right parentheses for NOT IN operator, instead found '"
                         : "Expected right parentheses for IN operator, instead found '");
    }
    NextToken();
    return node;
  }
  // The list holds at least one value. Each value is a ParseSum, and values are separated by
  // commas until the closing parenthesis.
  node->op = negated ? opNotIn : opIn;
  for (;;) {
    TExpTokenPtr value = ParseSum(flags);
    if (!value) {
      RaiseInContext(
          negated ? "You must provide at least one value as an operand of the NOT IN operator "
                  : "You must provide at least one value as an operand of the IN operator ");
    }
    AddArgument(node.get(), std::move(value));
    if (!IsChar(',')) break;
    NextToken();
  }
  if (!IsChar(')')) {
    RaiseFound(negated ? "Expected right parentheses after NOT IN operator, instead found '"
                       : "Expected right parentheses after IN operator, instead found '");
  }
  NextToken();
  return node;
}

// Left-associative: "a - b + c" becomes ADD(SUB(a, b), c).
TExpTokenPtr TExpressionParser::ParseSum(unsigned flags) {
  TExpTokenPtr left = ParseProduct(flags);
  for (;;) {
    if (IsChar('+') || IsChar('-')) {
      const std::uint8_t op = IsChar('+') ? opAdd : opSubtract;
      const char* text = IsChar('+') ? "+" : "-";
      NextToken();
      left = MakeBinary(op, text, std::move(left), ParseProduct(flags));
      continue;
    }
    // "||" arrives as two '|' tokens, and a lone '|' is an error. Concatenation shares opAdd with
    // '+' and is told apart only by the node text.
    if (IsChar('|')) {
      NextToken();
      if (!IsChar('|')) {
        RaiseFound(
            "Second concatenation symbol '|' expected after first concatentation symbol, "
            "instead found '");
      }
      NextToken();
      left = MakeBinary(opAdd, "||", std::move(left), ParseProduct(flags));
      continue;
    }
    return left;
  }
}

// Binds tighter than ParseSum: "a + b * c" becomes ADD(a, MUL(b, c)).
TExpTokenPtr TExpressionParser::ParseProduct(unsigned flags) {
  TExpTokenPtr left = ParseSigned(flags);
  while (IsChar('*') || IsChar('/')) {
    const std::uint8_t op = IsChar('*') ? opMultiply : opDivide;
    const char* text = IsChar('*') ? "*" : "/";
    NextToken();
    left = MakeBinary(op, text, std::move(left), ParseSigned(flags));
  }
  return left;
}

// The sign applies to a primary only, so "-a * b" is MUL(NEG(a), b). A doubled sign such as "- -1"
// reaches ParsePrimary with '-' and is rejected. The node copies its operand's type.
TExpTokenPtr TExpressionParser::ParseSigned(unsigned flags) {
  if (!IsChar('+') && !IsChar('-')) return ParsePrimary(flags);
  TExpTokenPtr node = NewExpToken();
  node->kind = nkUnary;
  node->op = IsChar('-') ? opNegate : opPlusSign;
  node->text = IsChar('-') ? "-" : "+";
  NextToken();
  TExpTokenPtr operand = ParsePrimary(flags);
  node->data_type = operand->data_type;
  node->subtype = operand->subtype;
  node->size = operand->size;
  node->scale = operand->scale;
  Attach(node.get(), std::move(operand), &node->left);
  return node;
}

// Integer tokens try 32 bits, then 64 bits, then double. "3000000000" becomes a LargeInt, and a
// value too big even for 64 bits becomes a float. Real tokens go straight to double.
void TExpressionParser::ParseNumber(TExpToken* node) {
  const std::string_view raw = RawTokenText();
  node->kind = nkConstant;
  node->text.assign(raw);
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  if (token_kind_ == tkInteger) {
    std::int32_t value32;
    auto r32 = std::from_chars(first, last, value32);
    if (r32.ec == std::errc() && r32.ptr == last) {
      node->SetIntegerValue(value32);
      return;
    }
    std::int64_t value64;
    auto r64 = std::from_chars(first, last, value64);
    if (r64.ec == std::errc() && r64.ptr == last) {
      node->SetLargeIntValue(value64);
      return;
    }
  }
  // The whole token must be used up, so "1.2.3" or "1e" ends in the invalid-number error.
  double real;
  auto r = std::from_chars(first, last, real);
  if (r.ec == std::errc() && r.ptr == last) {
    node->SetFloatValue(real);
    return;
  }
  std::string message = "Constant '";
  message.append(raw);
  message += "' is not a valid number ";
  RaiseInContext(message);
}

// Every primary, including each parenthesised group, counts one nesting level. The guard limits
// recursion depth regardless of the tree depth kept by Attach.
TExpTokenPtr TExpressionParser::ParsePrimary(unsigned flags) {
  TNestingGuard guard(&nesting_, this);
  TExpTokenPtr node = NewExpToken();
  switch (token_kind_) {
    // The parenthesised tree is returned in place of the fresh node, which goes back to the pool
    // when this function returns.
    case '(': {
      NextToken();
      TExpTokenPtr inner = ParseCondition(flags);
      if (!IsChar(')')) RaiseFound("Right parentheses expected, instead found '");
      NextToken();
      return inner;
    }
    case '*':
      if ((flags & AllowAllColumns) == 0) {
        RaiseInContext("* (all columns) symbol is not allowed");
      }
      node->kind = nkColumn;
      node->text = "*";
      node->column_name = "*";
      NextToken();
      return node;
    // The owner is told about each parameter in the order the parameters appear in the text.
    case '?':
      if ((flags & AllowParameters) == 0) RaiseInContext("Parameters are not allowed");
      node->kind = nkConstant;
      node->parameter = 1;
      node->text = "?";
      NextToken();
      if (owner_ != nullptr) owner_->AddParameter(node.get());
      return node;
    // Both quote styles give string constants, and either can also qualify a column: 'cust'.name.
    case tkSingleQuoted:
    case tkDoubleQuoted: {
      node->text = TokenText();
      NextToken();
      if (IsChar('.')) return ParseQualifiedName(flags, std::move(node));
      node->kind = nkConstant;
      if (node->text.empty()) {
        node->null = 1;  // '' is the NULL constant
      } else {
        node->SetStringValue(node->text);
      }
      return node;
    }
    // A '#' with no digits gives -1 and is rejected. The loop stops once the code passes 255 so
    // that long digit runs cannot overflow: "#65" gives 65, while "#999" stops at 999 and is
    // rejected. The value is one character and a NUL.
    case tkCharConstant: {
      const std::string_view raw = RawTokenText();
      int code = raw.size() >= 2 ? 0 : -1;
      for (std::size_t i = 1; i < raw.size() && code <= 255; ++i) code = code * 10 + (raw[i] - '0');
      if (code < 0 || code > 255) {
        RaiseInContext("Character constants (#) must be within the range of 0 to 255");
      }
      node->kind = nkConstant;
      node->text.assign(raw);
      node->data_type = fldString;
      node->SetSize(2);
      node->Value()[0] = static_cast<std::uint8_t>(code);
      node->Value()[1] = 0;
      NextToken();
      return node;
    }
    case tkInteger:
    case tkReal:
      ParseNumber(node.get());
      NextToken();
      return node;
    // A bracketed name is always a column, even when it spells a reserved word, so [POS] names a
    // column called POS.
    case tkBracketedName:
      node->text = TokenText();
      NextToken();
      if (IsChar('.')) return ParseQualifiedName(flags, std::move(node));
      node->kind = nkColumn;
      node->SetColumnName(node->text);
      return node;
    // Bare words may be columns, literals or functions, and ParseIdentifier decides which.
    case tkIdentifier:
      return ParseIdentifier(flags, std::move(node));
    default: {
      std::string message = "Unknown or unexpected symbol '";
      message += TokenText();
      message += "' found";
      RaiseInContext(message);
    }
  }
}

// `node->text` holds the qualifier; the current token is the `.`.
TExpTokenPtr TExpressionParser::ParseQualifiedName(unsigned flags, TExpTokenPtr node) {
  // The qualifier "C:\data\Cust.dat" followed by ".Name" gives table Cust, column Name, and the
  // node text "C:\data\Cust.dat.Name".
  NextToken();
  if (!IsNameToken() && !IsChar('*')) {
    RaiseFound(
        "Symbol or string expression expected after table correlation name separator '.', "
        "instead found '");
  }
  if (IsChar('*') && (flags & AllowAllColumns) == 0) {
    RaiseInContext("* (all columns) symbol is not allowed");
  }
  // The table name is the qualifier's file-name part without a trailing .DAT.
  std::string_view qualifier = node->text;
  // Everything up to the last backslash, slash or colon is removed, so a drive or folder prefix
  // does not become part of the table name.
  const std::size_t slash = qualifier.find_last_of("\\/:");
  if (slash != std::string_view::npos) qualifier.remove_prefix(slash + 1);
  if (qualifier.size() >= 4 && EqualsNoCase(qualifier.substr(qualifier.size() - 4), ".DAT")) {
    qualifier.remove_suffix(4);
  }
  node->SetTableName(qualifier);
  node->kind = nkColumn;
  node->SetColumnName(TokenText());
  node->text += '.';
  node->text += TokenText();
  NextToken();
  return node;
}

// The raw spelling is kept as the node text, so messages show the word as it was written.
TExpTokenPtr TExpressionParser::ParseIdentifier(unsigned flags, TExpTokenPtr node) {
  node->text.assign(RawTokenText());
  const int word = LookUpWord(node->text);
  NextToken();
  switch (word) {
    case wNone:
      // Any unknown word followed by '(' is an error, because functions are known only through
      // kWords.
      if (IsChar('(')) {
        RaiseInContext("Unknown or unexpected function '" + node->text + "' found");
      }
      if (IsChar('.')) return ParseQualifiedName(flags, std::move(node));
      node->kind = nkColumn;
      node->SetColumnName(node->text);
      return node;
    case wTrue:
    case wFalse:
      node->kind = nkConstant;
      node->SetBooleanValue(word == wTrue);
      return node;
    case wNull:
      node->kind = nkConstant;
      node->null = 1;
      return node;
    case wCurrentDate:
    case wCurrentTime:
    // The parentheses are optional: CURRENT_DATE and CURRENT_DATE() are the same.
    case wCurrentTimestamp: {
      if (IsChar('(')) {
        NextToken();
        if (!IsChar(')')) {
          const char* name = word == wCurrentDate   ? "CURRENT_DATE"
                             : word == wCurrentTime ? "CURRENT_TIME"
                                                    : "CURRENT_TIMESTAMP";
          RaiseFound(std::string("Right parentheses expected after first ") + name +
                     " function parentheses, instead found '");
        }
        NextToken();
      }
      // The clock is read once, at parse time. Later evaluations of the tree see that same
      // constant value.
      const TClockNow now = ReadLocalClock();
      node->kind = nkConstant;
      if (word == wCurrentDate) {
        node->SetIntegerValue(now.day_number);
        node->data_type = fldDate;
      } else if (word == wCurrentTime) {
        node->SetIntegerValue(now.milliseconds);
        node->data_type = fldTime;
      } else {
        // A timestamp is the day number times kMillisecondsPerDay plus the milliseconds of the
        // day. For day 10 at 5000 ms this is 10 * kMillisecondsPerDay + 5000.
        node->SetFloatValue(static_cast<double>(now.day_number) * kMillisecondsPerDay +
                            now.milliseconds);
        node->data_type = fldTimeStamp;
      }
      return node;
    }
    default:
      return ParseFunction(flags, std::move(node), word);
  }
}

// One-argument functions get "argument" and the others "arguments" in the message. Aggregates
// quote the name as written.
void TExpressionParser::ExpectFunctionClose(const TExpToken& node, int function) {
  if (IsChar(')')) {
    NextToken();
    return;
  }
  if (IsAggregate(function)) {
    RaiseFound("Right parentheses expected after aggregate " + node.text +
               " function argument, instead found '");
  }
  std::string prefix;
  switch (function) {
    case opLower:
    case opUpper:
    case opLength:
    case opAbs:
    case opTextSearch:
    case opTextOccurs:
    case opLastAutoInc:
    case opIdentCurrent:
      prefix = std::string("Right parentheses expected after ") +
               std::string(FunctionWord(function)) + " function argument, instead found '";
      break;
    case opCoalesce:
      prefix = "Expected right parentheses after COALESCE expression arguments, instead found '";
      break;
    default:
      prefix = std::string("Right parentheses expected after ") +
               std::string(FunctionWord(function)) + " function arguments, instead found '";
  }
  RaiseFound(prefix);
}

// A reserved function word must be followed by '('. A column spelled like one, such as POS, can
// only be reached bracketed or qualified.
TExpTokenPtr TExpressionParser::ParseFunction(unsigned flags, TExpTokenPtr node, int function) {
  node->kind = nkFunction;
  node->op = static_cast<std::uint8_t>(function);
  // The type follows the argument, except for COUNT, which is always a 4-byte integer.
  if (IsAggregate(function)) {
    if ((flags & AllowAggregates) == 0) RaiseInContext("Aggregate functions are not allowed");
    if (!IsChar('(')) {
      RaiseFound("Left parentheses expected after aggregate function '" + node->text +
                 "', instead found '");
    }
    NextToken();
    // COUNT(*) counts rows wherever aggregates are allowed, HAVING included.
    TExpTokenPtr argument =
        ParseSum(function == opCount && IsChar('*') ? (flags | AllowAllColumns) : flags);
    // The argument's flags allow '*' only when the token after COUNT( is '*', so COUNT(*) works
    // even where '*' is otherwise refused.
    if (function != opCount) {
      node->data_type = argument->data_type;
      node->subtype = argument->subtype;
      node->size = argument->size;
      node->scale = argument->scale;
    } else {
      node->data_type = fldInteger;
      node->size = 4;
    }
    AddArgument(node.get(), std::move(argument));
    ExpectFunctionClose(*node, function);
    return node;
  }
  // Every non-aggregate function needs its parenthesis, including ones with zero-argument
  // spellings.
  if (!IsChar('(')) {
    RaiseFound(std::string("Left parentheses expected after ") +
               std::string(FunctionWord(function)) + " keyword, instead found '");
  }
  NextToken();
  auto set_type = [&node](std::uint8_t type, std::uint32_t size) {
    node->data_type = type;
    node->size = size;
  };
  // Arguments are stored in the order written. The keyword separators (FROM, FOR, WITH, IN, AS,
  // TO, THEN, ELSE) are consumed and not kept.
  switch (function) {
    case opLower:
    case opUpper:
      // The result size comes from the argument, so UPPER of a 21-byte string is also 21 bytes.
      set_type(fldString, 0);
      AddArgument(node.get(), ParseSum(flags));
      node->size = node->arguments[0]->size;
      break;
    case opLength:
      set_type(fldInteger, 4);
      AddArgument(node.get(), ParseSum(flags));
      break;
    case opAbs:
      AddArgument(node.get(), ParseSum(flags));
      break;
    // Arguments: [0] the source, [1] the start, and [2] the length only when FOR is present. The
    // size is the source's size.
    case opSubstring:
      set_type(fldString, 0);
      AddArgument(node.get(), ParseSum(flags));
      node->size = node->arguments[0]->size;
      if (!IsKeyword("FROM")) {
        RaiseFound(
            "FROM keyword expected after first SUBSTRING function argument, instead found '");
      }
      NextToken();
      AddArgument(node.get(), ParseSum(flags));
      if (IsKeyword("FOR")) {
        NextToken();
        AddArgument(node.get(), ParseSum(flags));
      }
      break;
    // Arguments: [0] the text searched for, [1] its replacement, [2] the text searched. The size
    // follows [2].
    case opReplace:
      set_type(fldString, 0);
      AddArgument(node.get(), ParseSum(flags));
      if (!IsKeyword("WITH")) {
        RaiseFound("WITH keyword expected after first REPLACE function argument, instead found '");
      }
      NextToken();
      AddArgument(node.get(), ParseSum(flags));
      if (!IsKeyword("IN")) {
        RaiseFound("IN keyword expected after second REPLACE function argument, instead found '");
      }
      NextToken();
      AddArgument(node.get(), ParseSum(flags));
      node->size = node->arguments[2]->size;
      break;
    // POS and OCCURS are 4-byte integers, TEXTSEARCH a boolean and TEXTOCCURS a word. Arguments:
    // [0] the searched-for value, [1] the value searched in.
    case opPos:
    case opOccurs:
    case opTextSearch:
    case opTextOccurs: {
      if (function == opTextSearch) {
        set_type(fldBoolean, 2);
      } else if (function == opTextOccurs) {
        set_type(fldWord, 2);
      } else {
        set_type(fldInteger, 4);
      }
      AddArgument(node.get(), ParseSum(flags));
      if (!IsKeyword("IN")) {
        RaiseFound(std::string("IN keyword expected after first ") +
                   std::string(FunctionWord(function)) + " function argument, instead found '");
      }
      NextToken();
      // The text-search forms take a single primary after IN, such as a column, and not a whole
      // sum.
      const bool column_argument = function == opTextSearch || function == opTextOccurs;
      AddArgument(node.get(), column_argument ? ParsePrimary(flags) : ParseSum(flags));
      break;
    }
    // The target type is written into this node itself. Its length, precision or scale arguments
    // follow the operand, from arguments[1] on, which is where SettleDataTypeArguments looks for
    // them.
    case opCast:
      AddArgument(node.get(), ParseSum(flags));
      if (!IsKeyword("AS")) {
        RaiseFound("AS keyword expected after first CAST function argument, instead found '");
      }
      NextToken();
      ParseDataType(node.get(), false);
      break;
    // The TRIM word enters as opTrimLeading and the node operator is replaced by the chosen mode.
    // Arguments: [0] the character to trim, as a primary, and [1] the source, whose size the
    // result takes.
    case opTrimLeading: {
      set_type(fldString, 0);
      if (IsKeyword("LEADING")) {
        node->op = opTrimLeading;
      } else if (IsKeyword("TRAILING")) {
        node->op = opTrimTrailing;
      } else if (IsKeyword("BOTH")) {
        node->op = opTrimBoth;
      } else {
        RaiseFound(
            "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found '");
      }
      NextToken();
      AddArgument(node.get(), ParsePrimary(flags));
      if (!IsKeyword("FROM")) {
        RaiseFound("FROM keyword expected after second TRIM function argument, instead found '");
      }
      NextToken();
      AddArgument(node.get(), ParseSum(flags));
      node->size = node->arguments[1]->size;
      break;
    }
    // Each of the nine part words is tested against the current token, and at most one can match.
    // The node operator becomes the matching opExtract code.
    case opExtractYear: {
      set_type(fldInteger, 4);
      int part = -1;
      for (int i = 0; i < 9; ++i) {
        if (IsKeyword(kExtractParts[i])) part = i;
      }
      if (part < 0) {
        RaiseFound(
            "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword "
            "expected after EXTRACT keyword, instead found '");
      }
      node->op = static_cast<std::uint8_t>(opExtractYear + part);
      NextToken();
      if (!IsKeyword("FROM")) {
        RaiseFound("FROM keyword expected after second EXTRACT function argument, instead found '");
      }
      NextToken();
      AddArgument(node.get(), ParseSum(flags));
      break;
    }
    // The result takes the type of the rounded value. The optional TO operand is a single primary,
    // such as a constant.
    case opRound: {
      AddArgument(node.get(), ParseSum(flags));
      const TExpToken& x = *node->arguments[0];
      node->data_type = x.data_type;
      node->subtype = x.subtype;
      node->size = x.size;
      node->scale = x.scale;
      if (IsKeyword("TO")) {
        NextToken();
        AddArgument(node.get(), ParsePrimary(flags));
      }
      break;
    }
    // Only IF's first argument may use LIKE, BETWEEN, IN and IS, and it may be a full condition
    // with AND or OR. IFNULL's first argument is a ParseSum. THEN and ELSE may each be written as
    // a comma.
    case opIf:
    case opIfNull: {
      const char* word = function == opIf ? "IF" : "IFNULL";
      AddArgument(node.get(), ParseCondition(function == opIf ? (flags | AllowPredicates) : flags));
      if (!IsKeyword("THEN") && !IsChar(',')) {
        RaiseFound(std::string("THEN keyword or comma expected after first ") + word +
                   " function argument, instead found '");
      }
      NextToken();
      AddArgument(node.get(), ParseSum(flags));
      if (!IsKeyword("ELSE") && !IsChar(',')) {
        RaiseFound(std::string("ELSE keyword or comma expected after second ") + word +
                   " function argument, instead found '");
      }
      NextToken();
      AddArgument(node.get(), ParseSum(flags));
      break;
    }
    // Takes one or more comma-separated values, with no upper limit.
    case opCoalesce:
      AddArgument(node.get(), ParseSum(flags));
      while (IsChar(',')) {
        NextToken();
        AddArgument(node.get(), ParseSum(flags));
      }
      break;
    // Takes one primary argument and gives a 4-byte integer.
    case opLastAutoInc:
    case opIdentCurrent:
      set_type(fldInteger, 4);
      AddArgument(node.get(), ParsePrimary(flags));
      break;
    // A function code with no case here gets no arguments, and only its closing parenthesis is
    // checked.
    default:
      break;
  }
  ExpectFunctionClose(*node, function);
  return node;
}

// ---------------------------------------------------------------------------------------------
// Data types

bool TExpressionParser::ParseDataType(TExpToken* node, bool optional) {
  // Sets the node's type, subtype, default size and scale zero, then appends any parenthesised
  // arguments to node->arguments. The sizes and scales they ask for are applied later by
  // SettleDataTypeArguments.
  struct TTypeWord {
    const char* word;
    std::uint8_t type;
    std::uint8_t subtype;
    std::uint32_t size;
    enum { kNoArgs, kOptionalPair, kRequiredLength, kBlobArgs } args;
  };
  // Whole-token matches, so the order does not matter between INT and INTEGER. A word appears here
  // only if a type and a default size are listed for it.
  static constexpr TTypeWord kTypeWords[] = {
      {"SMALLINT", fldSmallInt, fldstNone, 2, TTypeWord::kNoArgs},
      {"WORD", fldWord, fldstNone, 2, TTypeWord::kNoArgs},
      {"INTEGER", fldInteger, fldstNone, 4, TTypeWord::kNoArgs},
      {"INT", fldInteger, fldstNone, 4, TTypeWord::kNoArgs},
      {"LARGEINT", fldLargeInt, fldstNone, 8, TTypeWord::kNoArgs},
      {"AUTOINC", fldInteger, fldstAutoInc, 4, TTypeWord::kNoArgs},
      {"DECIMAL", fldBCD, fldstNone, 34, TTypeWord::kOptionalPair},
      {"NUMERIC", fldBCD, fldstNone, 34, TTypeWord::kOptionalPair},
      {"FLOAT", fldFloat, fldstNone, 8, TTypeWord::kOptionalPair},
      {"MONEY", fldFloat, fldstMoney, 8, TTypeWord::kNoArgs},
      {"CHARACTER", fldString, fldstNone, 0, TTypeWord::kRequiredLength},
      {"CHAR", fldString, fldstNone, 0, TTypeWord::kRequiredLength},
      {"VARCHAR", fldString, fldstNone, 0, TTypeWord::kRequiredLength},
      {"BYTES", fldBytes, fldstNone, 0, TTypeWord::kRequiredLength},
      {"VARBYTES", fldBytes, fldstNone, 0, TTypeWord::kRequiredLength},
      {"BINARY", fldBytes, fldstNone, 0, TTypeWord::kRequiredLength},
      {"VARBINARY", fldBytes, fldstNone, 0, TTypeWord::kRequiredLength},
      {"DATE", fldDate, fldstNone, 4, TTypeWord::kNoArgs},
      {"TIME", fldTime, fldstNone, 4, TTypeWord::kNoArgs},
      {"TIMESTAMP", fldTimeStamp, fldstNone, 8, TTypeWord::kNoArgs},
      {"BOOLEAN", fldBoolean, fldstNone, 2, TTypeWord::kNoArgs},
      {"BOOL", fldBoolean, fldstNone, 2, TTypeWord::kNoArgs},
      {"BIT", fldBoolean, fldstNone, 2, TTypeWord::kNoArgs},
      {"BLOB", fldBlob, fldstBinary, 8, TTypeWord::kBlobArgs},
      {"LONGVARBINARY", fldBlob, fldstBinary, 8, TTypeWord::kNoArgs},
      {"LONGVARCHAR", fldBlob, fldstMemo, 8, TTypeWord::kNoArgs},
      {"MEMO", fldBlob, fldstMemo, 8, TTypeWord::kNoArgs},
      {"GRAPHIC", fldBlob, fldstGraphic, 8, TTypeWord::kNoArgs},
  };
  // Only unquoted identifiers are considered, so a quoted 'INTEGER' is never a type.
  const TTypeWord* match = nullptr;
  if (token_kind_ == tkIdentifier) {
    for (const TTypeWord& entry : kTypeWords) {
      if (IsKeyword(entry.word)) {
        match = &entry;
        break;
      }
    }
  }
  if (match == nullptr) {
    // In optional mode no token is consumed, so the caller can go on parsing from the same token.
    if (optional) return false;
    RaiseFound("SQL data type keyword expected, instead found '");
  }
  node->data_type = match->type;
  node->subtype = match->subtype;
  node->size = match->size;
  node->scale = 0;
  NextToken();
  // The word is copied because the current token changes before the messages are built.
  const std::string word = match->word;
  switch (match->args) {
    case TTypeWord::kNoArgs:
      break;
    // CHAR(10) and the like require exactly one argument. Arguments are parsed with AllowNone, so
    // parameters, '*' and sub-selects are refused.
    case TTypeWord::kRequiredLength:
      if (!IsChar('(')) {
        RaiseFound("Left parentheses expected after " + word + " data type, instead found '");
      }
      NextToken();
      AddArgument(node, ParsePrimary(AllowNone));
      if (!IsChar(')')) {
        RaiseFound("Right parentheses expected after " + word +
                   " data type arguments, instead found '");
      }
      NextToken();
      break;
    // DECIMAL(10,2), FLOAT(8,2) and BLOB(n,m) give two arguments, separated by a comma. Without a
    // '(' the type keeps its defaults.
    case TTypeWord::kOptionalPair:
    case TTypeWord::kBlobArgs:
      if (!IsChar('(')) break;
      NextToken();
      AddArgument(node, ParsePrimary(AllowNone));
      if (IsChar(',')) {
        NextToken();
      } else if (!IsChar(')')) {
        RaiseFound("Comma expected after first " + word + " argument, instead found '");
      }
      AddArgument(node, ParsePrimary(AllowNone));
      if (!IsChar(')')) {
        RaiseFound("Right parentheses expected after " + word +
                   " data type arguments, instead found '");
      }
      NextToken();
      break;
  }
  return true;
}

}  // namespace tabula

namespace tabula {

namespace {

// The value of an integer constant argument; false for anything else.
bool IntegerArgument(const TExpToken* node, std::int64_t* value) {
  // Only literal integers qualify. A NULL, a parameter, a float or any non-constant makes the
  // caller report a non-integer argument.
  if (node == nullptr || node->kind != nkConstant || node->null || node->parameter) return false;
  switch (node->data_type) {
    // SmallInt is sign-extended and Word is read unsigned, so the same two bytes 0xFFFF give -1
    // and 65535.
    case fldSmallInt:
      *value = static_cast<std::int16_t>(DecodeFixed16(node->Value()));
      return true;
    case fldWord:
      *value = DecodeFixed16(node->Value());
      return true;
    case fldInteger:
      *value = node->IntegerValue();
      return true;
    case fldLargeInt:
      *value = node->LargeIntValue();
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns an error message, or an empty string when the node's size, scale or subtype was set. The
// data-type arguments begin at index 1, after the operand at index 0.
std::string SettleDataTypeArguments(TExpToken* node, const TExpToken* operand) {
  const TExpToken* first = node->arguments.size() > 1 ? node->arguments[1] : nullptr;
  const TExpToken* second = node->arguments.size() > 2 ? node->arguments[2] : nullptr;
  std::int64_t value = 0;
  switch (node->data_type) {
    case fldString:
    case fldBytes: {
      // Strings reserve one byte for the terminating NUL and byte arrays do not: CHAR(20) gives
      // size 21, BYTES(20) gives 20.
      const std::uint32_t extra = node->data_type == fldString ? 1 : 0;
      if (first == nullptr) {
        // With no length given, the operand's size is used when it has one, or else 10 plus the
        // NUL byte.
        node->size = operand != nullptr && operand->size > 0 ? operand->size : 10 + extra;
        return std::string();
      }
      // The length must lie between 1 and kMaxFieldSize, and any other value returns the message.
      if (!IntegerArgument(first, &value)) return "Length argument must be an integer";
      if (value < 1 || value > kMaxFieldSize) {
        return "Length argument must be an integer greater than 0 and less than or equal to 250";
      }
      node->size = static_cast<std::uint32_t>(value) + extra;
      return std::string();
    }
    // Precision is not checked or kept, and the size is always kBcdValueSize. Only the second
    // argument, the scale, is read, and it must lie between 0 and 4.
    case fldBCD:
      node->size = kBcdValueSize;
      node->scale = 0;
      if (second == nullptr) return std::string();
      if (!IntegerArgument(second, &value)) return "Scale argument must be an integer";
      if (value < 0 || value > 4) {
        return "Scale argument must be an integer greater than or equal to 0 and less than or "
               "equal to 4";
      }
      node->scale = static_cast<std::uint8_t>(value);
      return std::string();
    // BLOB(n, m) requires both arguments to be integers, but only the second sets the subtype.
    case fldBlob:
      node->size = kBlobValueSize;
      if (first == nullptr) return std::string();
      if (!IntegerArgument(first, &value)) return "First BLOB type argument must be an integer";
      if (!IntegerArgument(second, &value)) return "BLOB type argument must be an integer";
      if (value != 1 && value != 2 && value != 3 && value != 5 && value != 7) {
        return "BLOB type argument must be an integer with a value of 1,2,3,5, or 7";
      }
      // The subtype is 21 plus the second argument, so a value of 3 gives subtype 24.
      node->subtype = static_cast<std::uint8_t>(21 + value);
      return std::string();
    default:
      return std::string();
  }
}

}  // namespace tabula
