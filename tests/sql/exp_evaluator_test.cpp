// Type rules and evaluation of expressions: parsed with the expression parser, checked and
// evaluated over constants or over a record image laid out by field descriptors.
#include "engine/sql/exp_evaluator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/format/values.h"
#include "engine/sql/expression_parser.h"
#include "engine/format/data_file_format.h"
#include "tests/sql/sql_test_util.h"

namespace tabula {
namespace {

// Context text given to both the parser and the type checker; error messages below quote it after
// " in ".
const char* kContext = "WHERE or JOIN clause";

// The value of a result node as "type:text", or "NULL".
std::string Show(const TExpToken& v) {
  // A null result prints as a bare NULL with no type prefix, which is why table rows expect "NULL"
  // rather than a typed value.
  if (v.null) return "NULL";
  std::string text;
  // Strings and blobs are read as text directly and BCD goes through its own formatter. Every
  // other type is converted to a string in a scratch buffer.
  switch (v.data_type) {
    case fldString:
    case fldBlob:
      text = v.StringValue();
      break;
    case fldBCD:
      BcdToText(v.Value(), &text);
      break;
    default: {
      // ConvertValue works in place, so the value is copied into a zeroed buffer of the
      // converter's size. The copy is capped at that size so a large value cannot overrun it.
      std::uint8_t buffer[kConvertBufferSize] = {};
      std::memcpy(buffer, v.Value(), std::min<std::size_t>(v.size, kConvertBufferSize));
      ConvertValue(v.data_type, v.size, v.scale, buffer, 0, 251, fldString);
      text = reinterpret_cast<const char*>(buffer);
    }
  }
  // The prefix comes from FieldTypeName, so expectations read like "integer:40" or "BCD:13.35".
  return std::string(FieldTypeName(v.data_type)) + ":" + text;
}

// A table Staff with a few columns and one record of values.
class TStaffRecord {
 public:
  // Fields are added in record order, and Add numbers them in that order. "Smith" is a column
  // whose name equals the value stored in Name, which lets StringsNamingColumns tell a string
  // literal from a column reference.
  TStaffRecord() {
    Add("Name", fldString, 20);
    Add("Smith", fldString, 20);
    Add("Hired", fldDate, 0);
    Add("Active", fldBoolean, 0);
    Add("Level", fldInteger, 0);
    // Empty and Notes are never assigned below, so they stay null in the record and drive the null
    // rules.
    Add("Empty", fldInteger, 0);
    Add("Notes", fldString, 40);
    Add("Start", fldTime, 0);
    Add("Stamp", fldTimeStamp, 0);
    Add("Rate", fldFloat, 0);
    Add("Pay", fldFloat, 0, fldstMoney);
    Add("Amount", fldBCD, 0, fldstNone, 2);
    Add("Tiny", fldSmallInt, 0);
    Add("Big", fldLargeInt, 0);
    Add("First Name", fldString, 20);
    // The layout must be assigned after all fields are added and before any value is stored, since
    // StoreFieldValue needs the offsets and the image size returned here.
    size_ = AssignFieldLayout(fields_);
    image_.assign(size_, 0);
    InitRecordImage(image_.data(), size_, 1, 1);
    SetString("Name", "Smith");
    SetString("Smith", "Jones");
    // Hired is 2003-02-28, which the date tests add days to and subtract from.
    SetInt32("Hired", EncodeDate(2003, 2, 28));
    std::uint8_t b[2];
    EncodeFixed16(b, 1);
    // Booleans are stored as a 16-bit value; 1 reads as True.
    Store("Active", b, 2);
    SetInt32("Level", 7);
    // Start is 08:00 as milliseconds since midnight (8 × 3,600,000).
    SetInt32("Start", 8 * 3600000);
    std::uint8_t d[8];
    // Stamp is 2003-03-05 12:00, stored as a double. It is 5.5 days after Hired, and Stamp - Hired
    // yields 5.
    EncodeDouble(d, EncodeTimeStamp(EncodeDate(2003, 3, 5), 12 * 3600000));
    Store("Stamp", d, 8);
    EncodeDouble(d, 2.5);
    Store("Rate", d, 8);
    EncodeDouble(d, 10.25);
    Store("Pay", d, 8);
    std::uint8_t bcd[kBcdValueSize];
    EncodeBcd(bcd, 123456, 2);  // 12.3456 -> 12.35
    Store("Amount", bcd, sizeof bcd);
    // Tiny holds -3 as its 16-bit two's-complement pattern.
    EncodeFixed16(b, static_cast<std::uint16_t>(-3));
    Store("Tiny", b, 2);
    std::uint8_t q[8];
    // Big holds 5,000,000,000, which does not fit in 32 bits, so arithmetic on it must stay in
    // largeint.
    EncodeFixed64(q, 5000000000ull);
    Store("Big", q, 8);
    SetString("First Name", "Ann");
  }

  const std::vector<TFieldDescriptor>& Fields() const { return fields_; }
  const std::uint8_t* Image() const { return image_.data(); }
  std::size_t Size() const { return size_; }

 private:
  void Add(const char* name, std::uint8_t type, std::uint8_t size, std::uint8_t subtype = fldstNone,
           std::uint8_t scale = 0) {
    TFieldDescriptor f;
    // Field numbers start at 1 and follow insertion order.
    f.FieldNo = static_cast<std::uint16_t>(fields_.size() + 1);
    f.FieldName = name;
    f.FieldType = type;
    f.FieldSubType = subtype;
    f.FieldSize = size;
    f.FieldScale = scale;
    fields_.push_back(f);
  }
  // Linear lookup by exact, case-sensitive name; an unknown name throws instead of returning a
  // descriptor.
  const TFieldDescriptor& Field(const char* name) {
    for (const auto& f : fields_) {
      if (f.FieldName == name) return f;
    }
    throw std::runtime_error("no field");
  }
  void Store(const char* name, const std::uint8_t* value, std::size_t size) {
    // A fatal assertion inside a void helper only returns from this helper, so the constructor
    // goes on storing later fields.
    ASSERT_EQ(0, StoreFieldValue(Field(name), image_.data(), image_.size(), value, size));
  }
  void SetString(const char* name, const char* text) {
    // Only the characters are passed, without a terminator; the size is the strlen of the text.
    Store(name, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
  }
  void SetInt32(const char* name, std::int32_t value) {
    std::uint8_t b[4];
    // The signed value is stored as its unsigned 32-bit bit pattern, so negative values keep their
    // encoding.
    EncodeFixed32(b, static_cast<std::uint32_t>(value));
    Store(name, b, 4);
  }

  std::vector<TFieldDescriptor> fields_;
  std::uint32_t size_ = 0;
  std::vector<std::uint8_t> image_;
};

class ExpEvaluatorTest : public ::testing::Test {
 public:
  // columns_ is built from record_'s field list and size, so record_ must stay declared before
  // columns_ to be constructed first.
  ExpEvaluatorTest() : columns_(&record_.Fields(), record_.Size(), "Staff") {}

  TExpTokenPtr Parse(const std::string& text) {
    TExpressionParser parser;
    parser.SetErrorCode(TABULA_SQLPARSE);
    parser.SetErrorContext(kContext);
    parser.SetText(text);
    // The parser needs a current token before ParseCondition. The end-of-text check afterwards
    // makes sure the whole text was consumed, so trailing input fails the test instead of being
    // ignored.
    parser.NextToken();
    // Predicates and aggregates are allowed so one entry point handles LIKE, IN, BETWEEN as well
    // as SUM, COUNT and MAX.
    TExpTokenPtr tree = parser.ParseCondition(AllowPredicates | AllowAggregates);
    EXPECT_EQ(parser.TokenKind(), tkEndOfText) << text;
    return tree;
  }

  // By default string literals may name columns and boolean expressions get rewritten; tests pass
  // false to turn either off.
  TTypeCheckOptions Options(bool strings_name_columns = true, bool rewrite = true) {
    TTypeCheckOptions options;
    options.error_code = TABULA_SQLPARSE;
    options.strings_name_columns = strings_name_columns;
    options.rewrite_booleans = rewrite;
    options.context = kContext;
    return options;
  }

  // Parses, checks and evaluates `text` against the record (or without owner).
  std::string Run(const std::string& text, bool with_record = true, std::uint16_t language_id = 0) {
    // With with_record false no owner is passed, so the check cannot resolve columns and a literal
    // such as 'Smith' stays text.
    TExpTokenPtr tree = Parse(text);
    TExpressionOwner* owner = with_record ? &columns_ : nullptr;
    // TypeCheck takes a pointer to the tree because it may replace the root node, as the boolean
    // rewrite does.
    TypeCheck(Options(), owner, &tree);
    TExpTokenPtr value = Evaluate(*tree, record_.Image(), owner, language_id, 0);
    // Evaluation must fold the whole tree into one constant node.
    EXPECT_EQ(value->kind, nkConstant);
    return Show(*value);
  }

  // The message of the type-check failure of `text`.
  std::string CheckError(const std::string& text, std::uint16_t* code = nullptr) {
    // Any engine error raised by parsing or checking is turned into its message, and its code is
    // written to code when one is given.
    return ErrorOf(
        [&] {
          TExpTokenPtr tree = Parse(text);
          TypeCheck(Options(), &columns_, &tree);
        },
        code);
  }

  // Must stay declared before columns_; see the constructor.
  TStaffRecord record_;
  TRecordImageColumns columns_;
};

struct TCase {
  const char* text;
  const char* expected;
};

// Each case runs through the member pointer. An engine error becomes "error: " plus its message,
// so a row can expect a failure without aborting the table, and each mismatch names the failing
// text.
void RunTable(ExpEvaluatorTest* test, std::initializer_list<TCase> cases,
              std::string (ExpEvaluatorTest::*run)(const std::string&, bool, std::uint16_t)) {
  for (const TCase& c : cases) {
    std::string got;
    try {
      // Every row runs against the record with language id 0, the byte-order collation.
      got = (test->*run)(c.text, true, 0);
    } catch (const ETabulaEngineError& e) {
      got = "error: " + e.ErrorMessageText();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// Usable only inside a TEST_F body, where this is the fixture.
#define TABLE(...) RunTable(this, {__VA_ARGS__}, &ExpEvaluatorTest::Run)

TEST_F(ExpEvaluatorTest, NullRules) {
  // Comparing a null with a non-null gives False, not NULL, while two nulls compare equal; so
  // Empty = 1 is False and Empty <> 1 is True. Arithmetic and functions on a null give NULL. The
  // null Notes drops out of concatenation: 'abc' || Notes gives abc, and only two nulls give NULL.
  TABLE({"Empty IS NULL", "boolean:True"}, {"Empty = Empty", "boolean:True"},
        {"Empty <> Empty", "boolean:False"}, {"Empty = 1", "boolean:False"},
        {"Empty <> 1", "boolean:True"}, {"Empty < 1", "boolean:False"},
        {"Empty <= Empty", "boolean:True"}, {"Empty < Empty", "boolean:False"},
        {"Empty IN (1, NULL)", "boolean:True"}, {"Empty NOT IN (1, 2)", "boolean:True"},
        {"Empty + 1", "NULL"}, {"-Empty", "NULL"}, {"NOT (Empty = 1)", "boolean:True"},
        {"Notes < 'a'", "boolean:True"}, {"Notes IS NULL", "boolean:True"},
        {"'abc' || Notes", "string:abc"}, {"Notes || Notes", "NULL"},
        {"Notes LIKE '%'", "boolean:False"}, {"Notes NOT LIKE 'x'", "boolean:True"},
        {"UPPER(Notes)", "NULL"}, {"LENGTH(Notes)", "NULL"});
}

TEST_F(ExpEvaluatorTest, Arithmetic) {
  // Division by zero gives NULL for every numeric type, and integer / yields float (7 / 2 = 3.5).
  // Integers wrap in 32 bits: 2147483647 + 1 becomes -2147483648, and 65536 * 65536 = 2^32 becomes
  // 0. Amount is 12.35 at scale 2, so Amount / 4 = 3.0875 rounds to 3.09, while Amount - Rate =
  // 12.35 - 2.5 gives float 9.85. Tiny * 2 widens to integer, but -Tiny stays smallint.
  TABLE({"1 / 0", "NULL"}, {"1.5 / 0", "NULL"}, {"7 / 2", "float:3.5"}, {"7 * 6 - 2", "integer:40"},
        {"2147483647 + 1", "integer:-2147483648"}, {"65536 * 65536", "integer:0"},
        {"Big + 1", "largeint:5000000001"}, {"Tiny * 2", "integer:-6"}, {"-Tiny", "smallint:3"},
        {"Rate * 2", "float:5"}, {"Amount + 1", "BCD:13.35"}, {"Amount * 2", "BCD:24.70"},
        {"Amount / 0", "NULL"}, {"Amount / 4", "BCD:3.09"}, {"Amount - Rate", "float:9.85"},
        {"Level / 2", "float:3.5"}, {"-Level", "integer:-7"}, {"+Level", "integer:7"});
}

TEST_F(ExpEvaluatorTest, DatesAndTimes) {
  // Days add to a date on either side. A date minus a date literal counts days: from 2003-01-01 to
  // 02-28 is 31 + 27 = 58. Stamp - Start yields 14,400,000, the 4 hours between Stamp's 12:00 and
  // Start's 08:00. Start + 57,600,000 ms (16 hours) reaches exactly 24:00 and is shown that way
  // rather than as 00:00.
  TABLE({"Hired + 1", "date:2003-03-01"}, {"1 + Hired", "date:2003-03-01"},
        {"Hired - 28", "date:2003-01-31"}, {"Hired - '2003-01-01'", "integer:58"},
        {"Hired = '2003-2-28'", "boolean:True"}, {"'2003-02-28' = Hired", "boolean:True"},
        {"Hired < '2003-03-01'", "boolean:True"}, {"Stamp - Hired", "integer:5"},
        {"Stamp - Start", "integer:14400000"}, {"Stamp + 1", "timestamp:2003-03-06 12:00"},
        {"Stamp - '2003-03-05 11:00'", "float:3600000"}, {"Stamp > Hired", "boolean:True"},
        {"Stamp = '2003-03-05 12:00 PM'", "boolean:True"}, {"Start + 1500", "time:08:00:01.500"},
        {"Start - '07:30'", "integer:1800000"}, {"Start = '8:00 am'", "boolean:True"},
        {"Start + 57600000", "time:24:00"},
        {"Hired BETWEEN '2003-01-01' AND '2003-12-31'", "boolean:True"},
        {"Hired IN ('2003-02-28')", "boolean:True"});
}

TEST_F(ExpEvaluatorTest, StringsAndCollation) {
  // At language id 0, = is case-sensitive ('smith' misses Smith) while LIKE 'A%' still matches
  // 'abc'.
  TABLE({"Name = 'Smith'", "boolean:True"}, {"Name = 'smith'", "boolean:False"},
        {"'abc' LIKE 'A%'", "boolean:True"}, {"'abc' LIKE 'a_c'", "boolean:True"},
        {"'abc' LIKE 'b%'", "boolean:False"},
        {"Name || ', ' || \"First Name\"", "string:Smith, Ann"}, {"Name > 'Adams'", "boolean:True"},
        {"'a' < 'b'", "boolean:True"}, {"UPPER('abc') = 'ABC'", "boolean:True"},
        {"LOWER(Name)", "string:smith"});
  // Case-sensitive `=` under a locale as well; LIKE compares with the locale, case-sensitive.
  EXPECT_EQ(Run("'abc' = 'ABC'", true, 1033), "boolean:False");
  // Under a nonzero language id LIKE becomes case-sensitive, unlike the same pattern at id 0.
  EXPECT_EQ(Run("'abc' LIKE 'A%'", true, 1033), "boolean:False");
  EXPECT_EQ(Run("'abc' LIKE 'a%'", true, 1033), "boolean:True");
  EXPECT_EQ(Run("'b' > 'A'", true, 1033), "boolean:True");  // locale: letters by alphabet
  EXPECT_EQ(Run("'b' > 'A'", true, 0), "boolean:True");
  EXPECT_EQ(Run("'B' < 'a'", true, 0), "boolean:True");  // ANSI: byte order
  // The same pair orders differently: byte order puts uppercase B before lowercase a, while the
  // locale orders by letter.
  EXPECT_EQ(Run("'B' < 'a'", true, 1033), "boolean:False");
}

TEST_F(ExpEvaluatorTest, StringsNamingColumns) {
  // Name = 'Smith' compares with the text although a column Smith exists; a quoted name
  // compared with a literal reads as that column.
  EXPECT_EQ(Run("Name = 'Smith'"), "boolean:True");
  // A literal on the left side still compares as text.
  EXPECT_EQ(Run("'Smith' = Name"), "boolean:True");
  EXPECT_EQ(Run("\"First Name\" = 'Ann'"), "boolean:True");
  EXPECT_EQ(Run("Name IN ('Smith', 'x')"), "boolean:True");
  EXPECT_EQ(Run("Name LIKE 'Smith'"), "boolean:True");
  EXPECT_EQ(Run("Name BETWEEN 'Smith' AND 'Smith'"), "boolean:True");
  // A lone string literal that matches a column name reads that column, giving the Smith column's
  // value Jones.
  EXPECT_EQ(Run("'Smith'"), "string:Jones");
  // Without an owner the same literal stays text.
  EXPECT_EQ(Run("'Smith'", false), "string:Smith");
}

TEST_F(ExpEvaluatorTest, Functions) {
  // SUBSTRING counts from 1. A start past the end or a negative length gives NULL, and a start of
  // 0 gives the same result as 1 here. Empty results read as NULL, as with REPLACE removing every
  // character or TRIM removing everything. REPLACE does not overlap matches ('aa' in 'aaa' gives
  // 'ba'), and neither does OCCURS ('ana' once in 'banana'). ROUND takes halves away from zero.
  // BCD keeps scale 2, so ROUND(Amount TO 1) shows 12.40. Aggregates over the one record return
  // its value, and COUNT of a null gives NULL.
  TABLE({"SUBSTRING('abc' FROM 5)", "NULL"}, {"SUBSTRING('abcdef' FROM 2 FOR 3)", "string:bcd"},
        {"SUBSTRING('abc' FROM 0 FOR 2)", "string:ab"}, {"SUBSTRING('abc' FROM 2 FOR -1)", "NULL"},
        {"SUBSTRING('abc' FROM 2)", "string:bc"},
        {"REPLACE('a' WITH 'xy' IN 'banana')", "string:bxynxynxy"},
        {"REPLACE('aa' WITH 'b' IN 'aaa')", "string:ba"},
        {"REPLACE('a' WITH 'a' IN 'banana')", "string:banana"},
        {"REPLACE('a' WITH '' IN 'aaa')", "NULL"}, {"POS('an' IN 'banana')", "integer:2"},
        {"POS('x' IN 'banana')", "integer:0"}, {"POS('a' IN Notes)", "NULL"},
        {"POS(SUBSTRING(Name FROM 2 FOR 2) IN 'xmi')", "integer:2"},
        {"OCCURS('ana' IN 'banana')", "integer:1"}, {"OCCURS('a' IN 'banana')", "integer:3"},
        {"TRIM(LEADING 'x' FROM 'xxaxx')", "string:axx"},
        {"TRIM(TRAILING 'x' FROM 'xxaxx')", "string:xxa"},
        {"TRIM(BOTH 'x' FROM 'xxaxx')", "string:a"}, {"TRIM(BOTH 'x' FROM 'xxx')", "NULL"},
        {"LENGTH('abcd')", "integer:4"}, {"UPPER('abc')", "string:ABC"}, {"ABS(-5)", "integer:5"},
        {"ABS(-2.5)", "float:2.5"}, {"ABS(Amount - 20)", "BCD:7.65"}, {"ROUND(2.5)", "float:3"},
        {"ROUND(-2.5)", "float:-3"}, {"ROUND(2.675 TO 2)", "float:2.68"},
        {"ROUND(-1.005 TO 2)", "float:-1.01"}, {"ROUND(Amount)", "BCD:12.00"},
        {"ROUND(Amount TO 1)", "BCD:12.40"}, {"IFNULL(Notes, 'none', Notes)", "string:none"},
        {"IFNULL(Name, 'none', Name)", "string:Smith"},
        {"IF(Level > 5, 'high', 'low')", "string:high"}, {"IF(Empty > 5, 1, 2)", "integer:2"},
        {"COALESCE(Empty, NULL, Level)", "integer:7"}, {"COALESCE(Empty, Tiny)", "integer:-3"},
        {"COALESCE(Notes, Notes)", "NULL"}, {"SUM(Level)", "integer:7"}, {"COUNT(Empty)", "NULL"},
        {"MAX(Name)", "string:Smith"});
}

TEST_F(ExpEvaluatorTest, Extract) {
  // Weeks and weekdays follow ISO numbering, with Monday as day 1. So 2005-01-01, a Saturday, is
  // in week 53, and Monday 2008-12-29 is week 1. Parts a value lacks read as 0: the hour of a date
  // and the year of a time.
  TABLE({"EXTRACT(WEEK FROM '2005-01-01')", "integer:53"},
        {"EXTRACT(DAYOFWEEK FROM '2005-01-02')", "integer:7"},
        {"EXTRACT(DAYOFWEEK FROM '2005-01-03')", "integer:1"},
        {"EXTRACT(WEEK FROM '2005-01-03')", "integer:1"},
        {"EXTRACT(WEEK FROM '2008-12-29')", "integer:1"},
        {"EXTRACT(DAYOFYEAR FROM '2004-12-31')", "integer:366"},
        {"EXTRACT(YEAR FROM Hired)", "integer:2003"}, {"EXTRACT(MONTH FROM Stamp)", "integer:3"},
        {"EXTRACT(HOUR FROM Stamp)", "integer:12"}, {"EXTRACT(HOUR FROM Hired)", "integer:0"},
        {"EXTRACT(MINUTE FROM '10:45:30')", "integer:45"},
        {"EXTRACT(SECOND FROM '10:45:30')", "integer:30"},
        {"EXTRACT(YEAR FROM Start)", "integer:0"},
        {"EXTRACT(DAY FROM '2004-02-29 23:59')", "integer:29"});
}

TEST_F(ExpEvaluatorTest, Cast) {
  // A string that fails to convert gives 0 rather than an error ('12x'). Floats truncate toward
  // zero (±2.7 becomes ±2), and SMALLINT keeps the low 16 bits: 70000 - 65536 = 4464. CHAR(4) cuts
  // a date to its year, '12:00 AM' is midnight, and an impossible date such as 2004-02-30 yields
  // an empty date text.
  TABLE({"CAST('12x' AS INTEGER)", "integer:0"}, {"CAST('12' AS INTEGER) + 1", "integer:13"},
        {"CAST(Hired AS CHAR(20))", "string:2003-02-28"}, {"CAST(Hired AS CHAR(4))", "string:2003"},
        {"CAST(Start AS CHAR(20))", "string:08:00"}, {"CAST(Stamp AS DATE)", "date:2003-03-05"},
        {"CAST(Hired AS TIMESTAMP)", "timestamp:2003-02-28 00:00"},
        {"CAST('true' AS BOOLEAN)", "boolean:True"}, {"CAST(Active AS CHAR(10))", "string:True"},
        {"CAST(2.7 AS INTEGER)", "integer:2"}, {"CAST(-2.7 AS INTEGER)", "integer:-2"},
        {"CAST(70000 AS SMALLINT)", "smallint:4464"}, {"CAST(Level AS FLOAT)", "float:7"},
        {"CAST(2.5 AS CHAR(10))", "string:2.5"}, {"CAST(1.23456 AS DECIMAL(10, 2))", "BCD:1.23"},
        {"CAST(Amount AS INTEGER)", "integer:12"}, {"CAST(NULL AS DATE)", "NULL"},
        {"CAST('12:30:05.7 PM' AS TIME)", "time:12:30:05.7"},
        {"CAST('1:00 AM' AS TIME)", "time:01:00"}, {"CAST('12:00 AM' AS TIME)", "time:00:00"},
        {"CAST('2004-02-30' AS DATE)", "date:"});
}

TEST_F(ExpEvaluatorTest, MoneySubtype) {
  struct TSub {
    const char* text;
    std::uint8_t subtype;
  };
  // The money subtype survives * with Pay on either side, but - and / keep it only when Pay is the
  // left operand. The type stays float in every case.
  for (const TSub& c :
       {TSub{"Pay * 2", fldstMoney}, TSub{"2 * Pay", fldstMoney}, TSub{"Pay - 1", fldstMoney},
        TSub{"1 - Pay", fldstNone}, TSub{"Pay / 2", fldstMoney}, TSub{"2 / Pay", fldstNone},
        TSub{"Rate + Level", fldstNone}}) {
    TExpTokenPtr tree = Parse(c.text);
    TypeCheck(Options(), &columns_, &tree);
    EXPECT_EQ(tree->data_type, fldFloat) << c.text;
    EXPECT_EQ(tree->subtype, c.subtype) << c.text;
  }
}

TEST_F(ExpEvaluatorTest, ResultTypesAndSizes) {
  struct TAttr {
    const char* text;
    std::uint8_t type;
    std::uint32_t size;
    std::uint8_t scale;
  };
  // String sizes are one byte beyond the characters: Name || Notes is 20 + 40 + 1 = 61, Name ||
  // 'abc' is 20 + 3 + 1 = 24, CHAR(12) is 13, and IF takes the larger branch, 40 + 1 = 41.
  // Integers widen to the wider operand, date minus date is integer, stamp minus stamp is float,
  // and BCD keeps the scale of its decimal operand or of the CAST.
  for (const TAttr& c :
       {TAttr{"Name || Notes", fldString, 61, 0}, TAttr{"Name || 'abc'", fldString, 24, 0},
        TAttr{"Level + Tiny", fldInteger, 4, 0}, TAttr{"Level + Big", fldLargeInt, 8, 0},
        TAttr{"Amount * Level", fldBCD, 34, 2}, TAttr{"Level / Tiny", fldFloat, 8, 0},
        TAttr{"Hired - Hired", fldInteger, 4, 0}, TAttr{"Stamp - Stamp", fldFloat, 8, 0},
        TAttr{"Name = 'x'", fldBoolean, 2, 0}, TAttr{"COUNT(Name)", fldInteger, 4, 0},
        TAttr{"TEXTOCCURS('a' IN Name)", fldInteger, 4, 0},
        TAttr{"CAST(Level AS CHAR(12))", fldString, 13, 0},
        TAttr{"CAST(Level AS DECIMAL(10, 3))", fldBCD, 34, 3},
        TAttr{"IF(Active, Name, Notes)", fldString, 41, 0}}) {
    TExpTokenPtr tree = Parse(c.text);
    TypeCheck(Options(), &columns_, &tree);
    EXPECT_EQ(tree->data_type, c.type) << c.text;
    EXPECT_EQ(tree->size, c.size) << c.text;
    EXPECT_EQ(tree->scale, c.scale) << c.text;
  }
}

TEST_F(ExpEvaluatorTest, BooleanRewrite) {
  // Each text has a boolean value that is not itself a comparison (a bare column, or one under
  // NOT, AND, OR or a CAST to BOOLEAN), and the check must turn it into an "= True" comparison.
  for (const char* text : {"Active", "NOT Active", "Active AND Level = 7", "Level = 7 OR Active",
                           "CAST(Level AS BOOLEAN)"}) {
    TExpTokenPtr tree = Parse(text);
    TypeCheck(Options(), &columns_, &tree);
    TExpToken* found = tree.get();
    // The loop descends until it finds a binary = node whose right side is the literal True. It
    // goes through the operand of a unary node, the left of AND and the right of OR, which is
    // where each listed text puts its boolean part. Any other node stops the test.
    while (found->kind != nkBinary || found->op != opEqual || !found->right ||
           found->right->text != "True") {
      found = found->kind == nkUnary ? found->left
              : found->op == opAnd   ? found->left
              : found->op == opOr    ? found->right
                                     : nullptr;
      ASSERT_NE(found, nullptr) << text;
    }
    EXPECT_EQ(found->text, "=");
    EXPECT_EQ(found->left->data_type, fldBoolean) << text;
    TExpTokenPtr value = Evaluate(*tree, record_.Image(), &columns_, 0, 0);
    // Active is 1 and Level is 7, so every text is true except the one starting with NOT.
    EXPECT_EQ(Show(*value),
              std::string(text).rfind("NOT", 0) == 0 ? "boolean:False" : "boolean:True")
        << text;
  }
  // Not rewritten under a comparison or without the flag.
  TExpTokenPtr tree = Parse("Active = False");
  TypeCheck(Options(), &columns_, &tree);
  // Under an explicit comparison the column is left as it is.
  EXPECT_EQ(tree->left->kind, nkColumn);
  tree = Parse("Active");
  // With rewrite_booleans false the root stays the bare column.
  TypeCheck(Options(true, false), &columns_, &tree);
  EXPECT_EQ(tree->kind, nkColumn);
}

TEST_F(ExpEvaluatorTest, TypeErrors) {
  // Most messages end with " in " and the context; in the COALESCE message the context sits inside
  // the sentence.
  const std::string in = " in WHERE or JOIN clause";
  struct TError {
    const char* text;
    std::string message;
  };
  // Each case must fail type checking with exactly this message and with the error code from the
  // options. Date comparisons name the literal that is not a valid date, including one inside an
  // IN list.
  for (const TError& c : std::initializer_list<TError>{
           {"Name = 1", "Type mismatch between column 'Name' and constant '1'" + in},
           {"Level + Name", "Type mismatch between column 'Level' and column 'Name'" + in},
           {"(Level + 1) = 'x'", "Type mismatch between expression '+' and constant 'x'" + in},
           {"Active < True", "Type mismatch between column 'Active' and constant 'True'" + in},
           {"NOT Level", "Type mismatch between 'NOT' operator and 'Level'" + in},
           {"-Name", "Type mismatch between '-' operator and 'Name'" + in},
           {"Hired = 'soon'",
            "Date, time, or timestamp expression expected, instead found 'soon'" + in},
           {"Nobody = 1",
            "Invalid column name 'Nobody' or table correlation name '' specified" + in},
           {"x.Level = 1",
            "Invalid column name 'Level' or table correlation name 'x' specified" + in},
           {"SUM(Name)",
            "SUM aggregate function must contain a numeric, date, time, or timestamp expression" +
                in},
           {"MAX(Active)",
            "MAX aggregate function must contain a numeric, date, time, or timestamp expression" +
                in},
           {"UPPER(Level)", "Type mismatch between UPPER function and function argument" + in},
           {"LENGTH(Level)", "Type mismatch between LENGTH function and function argument" + in},
           {"SUBSTRING(Level FROM 1)",
            "Expression argument of SUBSTRING function must be a string or memo" + in},
           {"SUBSTRING(Name FROM 'a')",
            "FROM argument of SUBSTRING function must be an integer value" + in},
           {"SUBSTRING(Name FROM 1 FOR 1.5)",
            "FOR argument of SUBSTRING function must be an integer value" + in},
           {"REPLACE('a' WITH 'b' IN Level)",
            "IN argument of REPLACE function must be a string or memo" + in},
           {"REPLACE(1 WITH 'b' IN Name)",
            "Type mismatch between REPLACE function and search string argument" + in},
           {"POS('a' IN Level)", "Type mismatch between POS function and IN argument" + in},
           {"OCCURS(1 IN Name)",
            "Type mismatch between OCCURS function and search string argument" + in},
           {"TRIM(BOTH 'x' FROM Level)",
            "FROM argument of TRIM function must be a string or memo" + in},
           {"TRIM(BOTH 'xy' FROM Name)",
            "Trim character argument of TRIM function must be a single character constant" + in},
           {"CAST(Hired AS INTEGER)", "Type mismatch between column 'Hired' and AS argument" + in},
           {"CAST(Level AS CHAR(0))",
            "Length argument must be an integer greater than 0 and less than or equal to 250" + in},
           {"CAST(Level AS CHAR(2.5))", "Length argument must be an integer" + in},
           {"CAST(Level AS DECIMAL(10, 5))",
            "Scale argument must be an integer greater than or equal to 0 and less than or equal "
            "to 4" +
                in},
           {"CAST(Name AS BLOB(1, 4))",
            "BLOB type argument must be an integer with a value of 1,2,3,5, or 7" + in},
           {"EXTRACT(YEAR FROM Level)",
            "FROM argument of EXTRACT function must be a date, time, or timestamp" + in},
           {"EXTRACT(YEAR FROM 'never')",
            "FROM argument of EXTRACT function must be a date, time, or timestamp" + in},
           {"IF(Level, 1, 2)",
            "First expression argument of IF function must be a boolean type" + in},
           {"IF(Active, 1, 'a')", "Type mismatch between IF expression arguments" + in},
           {"COALESCE(NULL, NULL)",
            "At least one of the COALESCE expression arguments" + in + " must be a non-NULL value"},
           {"ABS(Name)",
            "Expression argument of ABS function must be an integer, floating-point, or BCD type" +
                in},
           {"ROUND(Level)",
            "Expression argument of ROUND function must be a floating-point or BCD type" + in},
           {"ROUND(Rate TO Level)",
            "Decimal places argument of ROUND function must be an integer constant" + in},
           {"ROUND(Rate TO 33)",
            "Decimal places argument of ROUND function must be an integer constant between 0 and "
            "32" +
                in},
           {"TEXTSEARCH(1 IN Name)",
            "Type mismatch between TEXTSEARCH function and search text function argument" + in},
           {"TEXTSEARCH('a' IN 'b')",
            "TEXTSEARCH function column argument must be a valid column name" + in},
           {"TEXTOCCURS('a' IN Level)",
            "Type mismatch between TEXTOCCURS function and column function argument" + in},
           {"LASTAUTOINC(1)",
            "Type mismatch between LASTAUTOINC function and table name function argument" + in},
           {"LASTAUTOINC(Name)",
            "LASTAUTOINC table name function argument must be a string constant" + in},
           {"Level LIKE 'a'", "Type mismatch between LIKE operator and expression 'Level'" + in},
           {"Name NOT LIKE 1", "Type mismatch between NOT LIKE operator and expression '1'" + in},
           {"Level BETWEEN 1 AND 'z'",
            "Type mismatch between BETWEEN operator and expression 'z'" + in},
           {"Level NOT IN (1, 'z')",
            "Type mismatch between NOT IN operator and expression 'z'" + in},
           {"Hired IN ('2003-01-01', 'z')",
            "Date, time, or timestamp expression expected, instead found 'z'" + in}}) {
    std::uint16_t code = 0;
    EXPECT_EQ(CheckError(c.text, &code), c.message) << c.text;
    EXPECT_EQ(code, TABULA_SQLPARSE) << c.text;
  }
}

TEST_F(ExpEvaluatorTest, ColumnWithoutOwnerIsAnInternalError) {
  // Checking with an owner succeeds, but evaluating without one reaches the column and raises an
  // internal error under the same code.
  TExpTokenPtr tree = Parse("Level + 1");
  TypeCheck(Options(), &columns_, &tree);
  std::uint16_t code = 0;
  EXPECT_EQ(ErrorOf([&] { Evaluate(*tree, record_.Image(), nullptr, 0, 0); }, &code),
            "Internal error: Column 'Level' specified illegally");
  EXPECT_EQ(code, TABULA_SQLPARSE);
  // Without a resolver (INSERT values) a name is an invalid column; filters raise their code.
  TTypeCheckOptions options = Options();
  options.error_code = TABULA_INVALIDFILTER;
  // With resolve_columns off the name Level is reported as an invalid column, and the message and
  // code come from these options instead of the defaults.
  options.resolve_columns = false;
  options.context = "filter expression";
  tree = Parse("Level + 1");
  EXPECT_EQ(ErrorOf([&] { TypeCheck(options, &columns_, &tree); }, &code),
            "Invalid column name 'Level' or table correlation name '' specified in filter "
            "expression");
  EXPECT_EQ(code, TABULA_INVALIDFILTER);
}

TEST_F(ExpEvaluatorTest, FilterCompareIgnoresCaseOverPartialLength) {
  // A plain comparison of SMITHSON and smith is False. With case_insensitive and partial_length 5
  // only the first five characters compare, SMITH against smith, so they match.
  TExpTokenPtr node = NewExpToken();
  node->kind = nkFilterCompare;
  node->op = opEqual;
  node->left = NewExpToken().release();
  node->left->kind = nkConstant;
  node->left->SetStringValue("SMITHSON");
  node->right = NewExpToken().release();
  node->right->kind = nkConstant;
  node->right->SetStringValue("smith");
  EXPECT_EQ(Show(*Evaluate(*node, nullptr, nullptr, 0, 0)), "boolean:False");
  node->case_insensitive = 1;
  node->partial_length = 5;
  EXPECT_EQ(Show(*Evaluate(*node, nullptr, nullptr, 0, 0)), "boolean:True");
  node->op = opNotEqual;
  EXPECT_EQ(Show(*Evaluate(*node, nullptr, nullptr, 0, 0)), "boolean:False");
  // With a null right side, not-equal gives True.
  node->right->null = 1;
  EXPECT_EQ(Show(*Evaluate(*node, nullptr, nullptr, 0, 0)), "boolean:True");
}

TEST_F(ExpEvaluatorTest, AndOrSkipTheLeftWhenTheRightDecides) {
  // The left operand reads a column; without an owner it would raise.
  TExpTokenPtr tree = Parse("Level = 7 AND 1 = 2");
  TypeCheck(Options(), &columns_, &tree);
  // Evaluating with no owner shows the right side is tried first: 1 = 2 settles AND as False and 1
  // = 1 settles OR as True, so the left column is never read.
  EXPECT_EQ(Show(*Evaluate(*tree, nullptr, nullptr, 0, 0)), "boolean:False");
  tree = Parse("Level = 7 OR 1 = 1");
  TypeCheck(Options(), &columns_, &tree);
  EXPECT_EQ(Show(*Evaluate(*tree, nullptr, nullptr, 0, 0)), "boolean:True");
  // With a record, both sides are evaluated when the right side does not settle the result.
  EXPECT_EQ(Run("Level = 7 AND Name = 'Smith'"), "boolean:True");
  EXPECT_EQ(Run("Level = 8 OR Name = 'x'"), "boolean:False");
}

TEST_F(ExpEvaluatorTest, SubSelectOfMoreThanOneColumn) {
  TExpTokenPtr node = NewExpToken();
  node->kind = nkSubSelect;
  node->text = "SELECT";
  // A bare sub-select node is rejected by the type check with this message and the fixture's
  // context.
  EXPECT_EQ(ErrorOf([&] { TypeCheck(Options(), &columns_, &node); }),
            "More than 1 column for sub-select  specified in WHERE or JOIN clause");
}

TEST(ConvertValueTest, ConvertsInPlaceAndZeroesWhatFails) {
  struct TConversion {
    std::uint8_t from;
    std::string value;  // source bytes
    std::uint8_t to;
    std::uint32_t size;
    bool ok;
    std::string expected;  // target bytes, zero-padded to 8
  };
  auto i32 = [](std::int32_t v) {
    std::string s(4, '\0');
    EncodeFixed32(reinterpret_cast<std::uint8_t*>(s.data()), static_cast<std::uint32_t>(v));
    return s;
  };
  auto f64 = [](double v) {
    std::string s(8, '\0');
    EncodeDouble(reinterpret_cast<std::uint8_t*>(s.data()), v);
    return s;
  };
  // Each case converts the bytes in place from one type to another with a target size; a failure
  // returns false and leaves zeros. A float of whole days plus 5000 ms keeps only the 5000 ms as a
  // time. A time becomes a timestamp on EncodeDate(1899, 12, 30). String and bytes targets are cut
  // to the size, so a date in 5 bytes keeps "2003", and whole-minute times drop the seconds.
  for (const TConversion& c : std::initializer_list<TConversion>{
           {fldString, "42", fldInteger, 4, true, i32(42)},
           {fldString, "12x", fldInteger, 4, false, i32(0)},
           {fldString, "2003-02-28", fldDate, 4, true, i32(EncodeDate(2003, 2, 28))},
           {fldString, "2003-02-30", fldDate, 4, false, i32(0)},
           {fldString, "1.25", fldFloat, 8, true, f64(1.25)},
           {fldString, "yes", fldBoolean, 2, false, std::string(2, '\0')},
           {fldInteger, i32(-5), fldString, 10, true, std::string("-5")},
           {fldInteger, i32(70000), fldSmallInt, 2, true, std::string("\x70\x11", 2)},
           {fldFloat, f64(-2.9), fldInteger, 4, true, i32(-2)},
           {fldFloat, f64(86400000.0 * 3 + 5000), fldTime, 4, true, i32(5000)},
           {fldTime, i32(3723004), fldString, 20, true, std::string("01:02:03.4")},
           {fldTime, i32(3720000), fldString, 20, true, std::string("01:02")},
           {fldTime, i32(1000), fldTimeStamp, 8, true,
            f64(EncodeTimeStamp(EncodeDate(1899, 12, 30), 1000))},
           {fldDate, i32(EncodeDate(2003, 2, 28)), fldString, 5, true, std::string("2003")},
           {fldString, "abcdef", fldBytes, 3, true, std::string("abc")},
           {fldBoolean, std::string("\x01\x00", 2), fldString, 10, true, std::string("True")},
           {fldDate, i32(1), fldInteger, 4, false, i32(0)}}) {
    std::uint8_t buffer[kConvertBufferSize] = {};
    std::memcpy(buffer, c.value.data(), c.value.size());
    EXPECT_EQ(ConvertValue(c.from, static_cast<std::uint32_t>(c.value.size()), 0, buffer, 0, c.size,
                           c.to),
              c.ok)
        << FieldTypeName(c.from) << " " << c.value << " -> " << FieldTypeName(c.to);
    std::string expected = c.expected;
    // The whole buffer is compared, so any byte written past the expected value fails the case.
    expected.resize(kConvertBufferSize, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), kConvertBufferSize), expected)
        << FieldTypeName(c.from) << " -> " << FieldTypeName(c.to);
  }
}

TEST(LiteralFormatTest, TimesDatesAndTheirMessages) {
  // Times parse with the AM/PM marker before or after the time and with surrounding spaces: " pm
  // 3:04 " gives (15 × 60 + 4) × 60,000 = 54,240,000 ms. Digits without a colon and 24:00 are
  // rejected.
  std::int32_t ms = -1;
  EXPECT_TRUE(ParseTimeLiteral(" pm 3:04 ", &ms));
  EXPECT_EQ(ms, (15 * 60 + 4) * 60000);
  EXPECT_TRUE(ParseTimeLiteral("12:00:00 PM", &ms));
  EXPECT_EQ(ms, 12 * 3600000);
  EXPECT_FALSE(ParseTimeLiteral("1200", &ms));
  EXPECT_FALSE(ParseTimeLiteral("24:00", &ms));
  std::int32_t day = -1;
  // Day numbers start at 1 for 0001-01-01, and single-digit month and day are accepted, while
  // slashes are not.
  EXPECT_TRUE(ParseDateLiteral("0001-1-1", &day));
  EXPECT_EQ(day, 1);
  EXPECT_FALSE(ParseDateLiteral("2003/02/28", &day));
  double stamp = 0;
  // A timestamp literal may omit the time, which then reads as midnight.
  EXPECT_TRUE(ParseTimeStampLiteral("2003-02-28", &stamp));
  EXPECT_EQ(FormatTimeStamp(stamp), "2003-02-28 00:00");
  EXPECT_FALSE(ParseTimeStampLiteral("2003-02-28 noon", &stamp));
  EXPECT_EQ(InvalidDateMessage("x"), "'x' is not a valid date");
  EXPECT_EQ(InvalidTimeMessage("x"), "'x' is not a valid time");
  EXPECT_EQ(InvalidTimeStampMessage("x"), "'x' is not a valid date and time");
  EXPECT_EQ(InvalidBooleanMessage("x"), "'x' is not a valid boolean");
  // FormatFloat prints 0.1 as "0.1".
  EXPECT_EQ(FormatFloat(0.1), "0.1");
}

}  // namespace
}  // namespace tabula
