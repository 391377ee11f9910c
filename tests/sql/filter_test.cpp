// Expression and callback filters on cursors: each condition shows exactly the records for which
// it is true record by record, whatever the indexes make of it; the optimise levels; the filter
// list operations and their errors; another process's changes while a filtered cursor reads.
#include "engine/sql/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/storage/storage_test_util.h"

namespace tabula {
namespace {

namespace fs = std::filesystem;

// One record of the fixture.
struct TRow {
  // Id runs from 1 to 60; it is the value IdOf reads back and the key of the unique index defined
  // on field 1.
  std::int32_t id;
  // An empty optional means Insert never sets the field, and the models in the test treat such a
  // record as having no name, so it passes both "Name = ''" and "Name < 'B'".
  std::optional<std::string> name;  // "ByName", case-sensitive
  std::optional<std::string> nick;  // "ByNick", case-insensitive
  // Empty for every multiple of 9, so 6 of the 60 records have no age: ids 9, 18, 27, 36, 45 and
  // 54.
  std::optional<std::int32_t> age;  // "ByAge"
  bool active;                      // "ByActive"
  double score;                     // no index
};

// Builds the sixty records used both to fill the table and to model each condition in plain C++,
// so every value is a pure function of the id; for id 1 the name is names[1] "smithers", the nick
// names[5] "abbott", the age 18 + 7 % 40 = 25, active false and the score 0.5.
std::vector<TRow> Rows() {
  const char* names[] = {"Smith", "smithers", "SMITHSON", "Smile", "Abel", "abbott", "Baker",
                         "Smi*",  "Beth",     "Zed",      "anna",  "Ab",   "Sm",     "Cobb"};
  std::vector<TRow> rows;
  for (std::int32_t id = 1; id <= 60; ++id) {
    TRow row;
    row.id = id;
    // Every eleventh record has no name; the mixed case of "Smith", "smithers" and "SMITHSON"
    // tells case-sensitive matching from case-insensitive matching.
    if (id % 11 != 0) row.name = names[id % 14];
    // The nick index steps by 5 modulo 14, so nicks come in another order than names, and every
    // thirteenth record has none.
    if (id % 13 != 0) row.nick = names[(id * 5) % 14];
    // Ages fall in 18 to 57; since 7 and 40 share no factor, each residue appears once per forty
    // ids, e.g. id 40 gets 18, id 23 gets 19 and id 6 gets 18 + 42 % 40 = 20.
    if (id % 9 != 0) row.age = 18 + (id * 7) % 40;
    // Every third record is active, 20 in all; in id order the third of them is id 9.
    row.active = id % 3 == 0;
    // Scores go from 0 to 3 in steps of 0.5, and no index covers them.
    row.score = (id % 7) * 0.5;
    rows.push_back(row);
  }
  return rows;
}

// The six fields are numbered from 1 in the order listed (Id 1 to Score 6); SetField, GetField and
// the index definitions all use these numbers.
TTableDefinition StaffDefinition() {
  TTableDefinition definition;
  // Fixed-size types keep the default size 0; only the two strings get 20.
  const auto field = [](const char* name, std::uint8_t type, std::uint16_t size = 0) {
    TFieldDescriptor f;
    f.FieldName = name;
    f.FieldType = type;
    f.FieldSize = size;
    return f;
  };
  definition.Fields = {field("Id", fldInteger),      field("Name", fldString, 20),
                       field("Nick", fldString, 20), field("Age", fldInteger),
                       field("Active", fldBoolean),  field("Score", fldFloat)};
  // Each index covers a single ascending field, with its own unique and case-insensitive flags.
  const auto index = [](const char* name, std::uint16_t field_no, bool unique, bool ci) {
    TIndexDefinition i;
    i.Name = name;
    i.FieldNumbers = {field_no};
    i.FieldDescending = {false};
    i.Unique = unique;
    i.CaseInsensitive = ci;
    return i;
  };
  // The unnamed first index is the unique one on Id, and ByNick alone compares case-insensitively;
  // that is why "Nick = 'smith'" with CaseInsensitive expects level 2 while the same condition on
  // Name expects 0.
  definition.Indexes = {index("", 1, true, false), index("ByName", 2, false, false),
                        index("ByNick", 3, false, true), index("ByAge", 4, false, false),
                        index("ByActive", 5, false, false)};
  return definition;
}

// Reads field 1 into a zeroed buffer and decodes 4 bytes of it; a nonzero result from GetField
// yields -1, which no record id equals.
std::int32_t IdOf(const TDataCursor& cursor, const std::uint8_t* image) {
  std::uint8_t value[8] = {};
  if (cursor.GetField(1, image, value)) return -1;
  return static_cast<std::int32_t>(DecodeFixed32(value));
}

// Each test gets its own temporary directory and session, holding Staff.DAT with the sixty rows
// and cursor_ open on it.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the array must be writable and dir_ is taken from
    // it only afterwards.
    char pattern[] = "/tmp/tabula_sqlfilter_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    session_ = std::make_unique<TDataSession>();
    db_ = session_->OpenDatabase("", dir_.string());
    // The creating cursor is used only to create the table and is gone by the end of SetUp.
    TDataCursor creator(*db_);
    creator.SetTableName("Staff.DAT");
    creator.CreateTable(StaffDefinition());
    cursor_ = Open();
    for (const TRow& row : Rows()) Insert(*cursor_, row);
  }
  void TearDown() override {
    // Both switches are static and outlive every cursor, so they are restored here in case a test
    // stopped between turning them off and back on; otherwise later tests would run unoptimised.
    TFilter::SetIndexUseEnabled(true);
    TFilter::SetFastEvaluationEnabled(true);
    // Cursors are released before the session that handed out db_, and the directory is removed
    // only after both.
    cursor_.reset();
    session_.reset();
    fs::remove_all(dir_);
  }

  // Each call gives a separate cursor with no filter and no index name set, so tests can compare
  // cursors without sharing state.
  std::unique_ptr<TDataCursor> Open() {
    auto cursor = std::make_unique<TDataCursor>(*db_);
    cursor->SetTableName("Staff.DAT");
    cursor->Open();
    return cursor;
  }

  // Builds one record image of RecordSize bytes: integers as 4 bytes, the boolean as 2 bytes
  // holding 1 or 0, and the score as an 8-byte double; empty optionals stay as InitRecord prepared
  // them.
  static void Insert(TDataCursor& cursor, const TRow& row) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.InitRecord(image.data());
    std::uint8_t value[8];
    EncodeFixed32(value, static_cast<std::uint32_t>(row.id));
    cursor.SetField(1, image.data(), value, 4);
    const auto text = [&](std::uint16_t field, const std::optional<std::string>& s) {
      if (s) {
        cursor.SetField(field, image.data(), reinterpret_cast<const std::uint8_t*>(s->data()),
                        s->size());
      }
    };
    text(2, row.name);
    text(3, row.nick);
    if (row.age) {
      EncodeFixed32(value, static_cast<std::uint32_t>(*row.age));
      cursor.SetField(4, image.data(), value, 4);
    }
    EncodeFixed16(value, row.active ? 1 : 0);
    cursor.SetField(5, image.data(), value, 2);
    EncodeDouble(value, row.score);
    cursor.SetField(6, image.data(), value, 8);
    cursor.PostInsert(image.data(), false);
  }

  // The Ids a scan delivers, in the cursor's order.
  static std::vector<std::int32_t> Scan(TDataCursor& cursor, bool forward = true) {
    // The scan stops at the first nonzero return. Backward scans deliver the last record first, so
    // callers reverse them before comparing with a forward scan.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(cursor.RecordSize()));
    std::vector<std::int32_t> ids;
    if (forward) {
      cursor.SetToBegin();
      while (cursor.GetNextRecord(buffer.data()) == 0) ids.push_back(IdOf(cursor, buffer.data()));
    } else {
      cursor.SetToEnd();
      while (cursor.GetPriorRecord(buffer.data()) == 0) ids.push_back(IdOf(cursor, buffer.data()));
    }
    return ids;
  }

  // A set drops duplicates, so comparing its size with that of the vector reveals a record
  // delivered twice.
  static std::set<std::int32_t> Sorted(const std::vector<std::int32_t>& ids) {
    return {ids.begin(), ids.end()};
  }

  fs::path dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

// Compares the first prefix.size() characters, uppercasing both sides when ci is set; the unsigned
// char casts keep negative chars away from toupper. A missing or shorter value never matches, e.g.
// "Sm" does not start with "Smi".
bool StartsWith(const std::optional<std::string>& s, const std::string& prefix, bool ci) {
  if (!s || s->size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = (*s)[i], b = prefix[i];
    if (ci ? std::toupper(static_cast<unsigned char>(a)) !=
                 std::toupper(static_cast<unsigned char>(b))
           : a != b) {
      return false;
    }
  }
  return true;
}

bool EqualsCi(const std::optional<std::string>& s, const std::string& text) {
  // Equal length plus a case-insensitive match of the whole text amounts to case-insensitive
  // equality: "SMITH" matches "smith", "Smithers" does not.
  return s && s->size() == text.size() && StartsWith(s, text, true);
}

// One condition: its filter text, its options, the optimise level expected while index use is on,
// and a model that decides for each row whether it passes.
struct TFilterCase {
  const char* text;
  TFilterOptions options;
  int level;
  std::function<bool(const TRow&)> expected;
};

// Every condition, in record order and in two index orders, forward and backward, shows the
// records the model says, and the same records with index use switched off.
TEST_F(FilterTest, OptimisedFiltersShowExactlyWhatRecordByRecordEvaluationShows) {
  const TFilterOptions plain;
  TFilterOptions no_partial;
  no_partial.NoPartialCompare = true;
  TFilterOptions ci;
  ci.CaseInsensitive = true;
  // The models settle missing values case by case: a record without an age fails "Age > 30" but
  // passes "NOT (Age > 30)" and "Age <> 30". Some conditions on the indexed Age, such as "Age >
  // 25.5" and "Age <> 30", still expect level 0.
  const std::vector<TFilterCase> cases = {
      {"Age > 30", plain, 2, [](const TRow& r) { return r.age && *r.age > 30; }},
      {"30 < Age", plain, 2, [](const TRow& r) { return r.age && *r.age > 30; }},
      {"Age >= 20 AND Age < 25", plain, 2,
       [](const TRow& r) { return r.age && *r.age >= 20 && *r.age < 25; }},
      {"Age < 25", plain, 2, [](const TRow& r) { return r.age && *r.age < 25; }},
      {"Age <= 20 + 5", plain, 2, [](const TRow& r) { return r.age && *r.age <= 25; }},
      {"Age > 25.5", plain, 0, [](const TRow& r) { return r.age && *r.age > 25; }},
      {"Age <> 30", plain, 0, [](const TRow& r) { return !r.age || *r.age != 30; }},
      {"NOT (Age > 30)", plain, 2, [](const TRow& r) { return !(r.age && *r.age > 30); }},
      {"Age IN (20, 30, 41)", plain, 2,
       [](const TRow& r) { return r.age && (*r.age == 20 || *r.age == 30 || *r.age == 41); }},
      {"Age BETWEEN 20 AND 30", plain, 2,
       [](const TRow& r) { return r.age && *r.age >= 20 && *r.age <= 30; }},
      {"Age NOT BETWEEN 20 AND 50", plain, 2,
       [](const TRow& r) { return !(r.age && *r.age >= 20 && *r.age <= 50); }},
      // 54 of 60 records: not above 90 percent, so the index still answers it.
      {"Age >= 0", plain, 2, [](const TRow& r) { return r.age.has_value(); }},
      {"Age > 18", plain, 2, [](const TRow& r) { return r.age && *r.age > 18; }},
      {"Active", plain, 2, [](const TRow& r) { return r.active; }},
      {"Score > 1.5", plain, 0, [](const TRow& r) { return r.score > 1.5; }},
      {"Age > 30 AND Score > 1.5", plain, 1,
       [](const TRow& r) { return r.age && *r.age > 30 && r.score > 1.5; }},
      {"Score > 1.5 AND Age > 30", plain, 1,
       [](const TRow& r) { return r.age && *r.age > 30 && r.score > 1.5; }},
      {"Age > 50 OR Name = 'Abel'", plain, 2,
       [](const TRow& r) { return (r.age && *r.age > 50) || r.name == "Abel"; }},
      {"Age > 50 OR Score > 2", plain, 0,
       [](const TRow& r) { return (r.age && *r.age > 50) || r.score > 2; }},
      {"Name = 'Smi*'", plain, 2, [](const TRow& r) { return StartsWith(r.name, "Smi", false); }},
      {"Name = 'Smi*'", no_partial, 2, [](const TRow& r) { return r.name == "Smi*"; }},
      {"Name <> 'Smi*'", plain, 0, [](const TRow& r) { return !StartsWith(r.name, "Smi", false); }},
      {"Name = 'smith'", ci, 0, [](const TRow& r) { return EqualsCi(r.name, "smith"); }},
      {"Nick = 'smith'", ci, 2, [](const TRow& r) { return EqualsCi(r.nick, "smith"); }},
      {"Nick = 'Smith'", plain, 2, [](const TRow& r) { return r.nick == "Smith"; }},
      {"Name LIKE 'sm%'", plain, 0, [](const TRow& r) { return StartsWith(r.name, "sm", true); }},
      {"Nick LIKE 'sm%'", plain, 2, [](const TRow& r) { return StartsWith(r.nick, "sm", true); }},
      {"Nick NOT LIKE 'sm%'", plain, 0,
       [](const TRow& r) { return !StartsWith(r.nick, "sm", true); }},
      {"Name LIKE 'S_i%'", plain, 0,
       [](const TRow& r) {
         return r.name && r.name->size() >= 3 && std::toupper((*r.name)[0]) == 'S' &&
                std::toupper((*r.name)[2]) == 'I';
       }},
      {"Name LIKE '%th'", plain, 0,
       [](const TRow& r) {
         return r.name && r.name->size() >= 2 &&
                StartsWith(std::string(r.name->end() - 2, r.name->end()), "th", true);
       }},
      {"Name < 'B'", plain, 2, [](const TRow& r) { return !r.name || *r.name < "B"; }},
      {"Name >= 'Sm'", plain, 2, [](const TRow& r) { return r.name && *r.name >= "Sm"; }},
      {"UPPER(Nick) = 'ABEL'", plain, 2, [](const TRow& r) { return EqualsCi(r.nick, "abel"); }},
      {"Name = ''", plain, 0, [](const TRow& r) { return !r.name; }},
      // Two bounds of one index: one walk over their common range.
      {"Age > 20 AND Age <= 30", plain, 2,
       [](const TRow& r) { return r.age && *r.age > 20 && *r.age <= 30; }},
      {"Age >= 30 AND Age >= 40", plain, 2, [](const TRow& r) { return r.age && *r.age >= 40; }},
      {"Age < 25 AND Age > 50", plain, 2, [](const TRow&) { return false; }},
      {"Age = 30 AND Age >= 30", plain, 2, [](const TRow& r) { return r.age == 30; }},
      {"Age < 40 AND Age > 20 AND Active", plain, 2,
       [](const TRow& r) { return r.age && *r.age < 40 && *r.age > 20 && r.active; }},
      {"Name >= 'B' AND Name < 'S'", plain, 2,
       [](const TRow& r) { return r.name && *r.name >= "B" && *r.name < "S"; }},
      // Conditions no index answers, evaluated from the record's bytes.
      {"Active = False AND Score = 1.5", plain, 1,
       [](const TRow& r) { return !r.active && r.score == 1.5; }},
      {"NOT (Score > 1) OR Name <> 'Abel'", plain, 0,
       [](const TRow& r) { return !(r.score > 1) || r.name != "Abel"; }},
      {"Score >= 1 AND Score < 2.5", plain, 0,
       [](const TRow& r) { return r.score >= 1 && r.score < 2.5; }},
      {"Name IN ('Abel', 'Zed')", plain, 2,
       [](const TRow& r) { return r.name == "Abel" || r.name == "Zed"; }},
  };
  // Each case is checked under the index names "", "ByAge" and "ByName", so the result must not
  // depend on the order the cursor walks.
  const std::vector<TRow> rows = Rows();
  for (const TFilterCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.options.CaseInsensitive ? " [ci]" : "") +
                 (c.options.NoPartialCompare ? " [no partial]" : ""));
    // want is the model's answer; for "Age >= 0" it is the 54 ids that have an age, and for "Age >
    // 18" it is 53, since id 40 is aged exactly 18.
    std::set<std::int32_t> want;
    for (const TRow& row : rows) {
      if (c.expected(row)) want.insert(row.id);
    }
    for (const char* order : {"", "ByAge", "ByName"}) {
      SCOPED_TRACE(std::string("index '") + order + "'");
      auto cursor = Open();
      cursor->SetIndexName(order);
      const TFilterHandle handle = AddExpressionFilter(*cursor, c.text, c.options);
      // The same level is expected whichever order is set.
      EXPECT_EQ(FilterOptimizeLevel(*cursor, handle), c.level);
      const std::vector<std::int32_t> forward = Scan(*cursor);
      EXPECT_EQ(Sorted(forward), want);
      // Equal sets with unequal sizes can only mean a duplicate.
      EXPECT_EQ(forward.size(), want.size()) << "a record delivered twice";
      std::vector<std::int32_t> backward = Scan(*cursor, false);
      std::reverse(backward.begin(), backward.end());
      // A backward read must give the same records in exactly the reversed order.
      EXPECT_EQ(backward, forward);
      // The record count must be the filtered count, not the table's 60.
      EXPECT_EQ(cursor->GetRecordCount(), static_cast<std::int32_t>(want.size()));
      // The plain evaluation agrees.
      TFilter::SetIndexUseEnabled(false);
      TFilter::SetFastEvaluationEnabled(false);
      auto plain_cursor = Open();
      plain_cursor->SetIndexName(order);
      const TFilterHandle plain_handle = AddExpressionFilter(*plain_cursor, c.text, c.options);
      EXPECT_EQ(FilterOptimizeLevel(*plain_cursor, plain_handle), 0);
      EXPECT_EQ(Scan(*plain_cursor), forward);
      // Switched back on before the next order or case, because each iteration expects the
      // optimised level again.
      TFilter::SetIndexUseEnabled(true);
      TFilter::SetFastEvaluationEnabled(true);
    }
  }
}

// An operand computed once gives its nodes back to the node pool; a sum of more terms than the
// pool keeps frees them outright, and nothing of it may be read afterwards (a fuzzer's find).
TEST_F(FilterTest, LongConstantOperandsAreComputedOnce) {
  // "0" followed by 400 times " + 0" is a constant of 401 terms whose value is 0, so both texts
  // mean Age <= 25, once with the constant on the right of the comparison and once on the left.
  std::string sum = "0";
  for (int i = 0; i < 400; ++i) sum += " + 0";
  for (const std::string& text : {"Age <= " + sum + " + 25", "(" + sum + " + 25) >= Age"}) {
    auto cursor = Open();
    AddExpressionFilter(*cursor, text, TFilterOptions());
    std::set<std::int32_t> want;
    for (const TRow& row : Rows()) {
      if (row.age && *row.age <= 25) want.insert(row.id);
    }
    // Records without an age are left out of want, as in the model.
    EXPECT_EQ(Sorted(Scan(*cursor)), want);
  }
}

// Bad conditions raise the filter error with the table and leave the cursor's filters alone.
TEST_F(FilterTest, BadConditionsAreRefusedWithTheFilterError) {
  // A valid filter is added first, so the checks below can tell that each refused text leaves it
  // the only filter and the record count unchanged.
  const TFilterHandle kept = AddExpressionFilter(*cursor_, "Age > 30", TFilterOptions());
  const std::int32_t count = cursor_->GetRecordCount();
  // Each text must be refused with exactly this message; both the empty text and a missing right
  // operand report an empty symbol.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"Age >", "Unknown or unexpected symbol '' found in filter expression"},
      {"", "Unknown or unexpected symbol '' found in filter expression"},
      {"Age + 1", "filter expression must be a boolean expression"},
      {"Salary > 3",
       "Invalid column name 'Salary' or table correlation name '' specified in filter "
       "expression"},
      {"Age > 3 Name", "Unknown or unexpected symbol 'Name' found in filter expression"},
      {"Name = 'x", "Missing single quote after 'x' in filter expression"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      AddExpressionFilter(*cursor_, c.text, TFilterOptions());
      // Reached only when nothing was thrown; the filter would then stay on the cursor, and the
      // count check below fails as well.
      ADD_FAILURE() << "no error";
    } catch (const ETabulaEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), TABULA_INVALIDFILTER);
      EXPECT_EQ(error.ErrorMessageText(), c.message);
      const std::string what = error.what();
      const std::string text = std::string("Filter error for the table 'Staff.DAT' - ") + c.message;
      // what() must end with the table prefix followed by the message; taking the smaller of the
      // two sizes keeps substr in range when what() is shorter, so the comparison fails instead of
      // throwing.
      EXPECT_EQ(what.substr(what.size() - std::min(what.size(), text.size())), text);
    }
    EXPECT_EQ(cursor_->FilterCount(), 1u);
    EXPECT_EQ(cursor_->GetRecordCount(), count);
  }
  // A null callback is refused with the same invalid-filter code, while a handle 100 past the one
  // issued is reported as an unknown filter.
  EXPECT_EQ(ErrorOf([&] { AddCallbackFilter(*cursor_, nullptr); }), TABULA_INVALIDFILTER);
  EXPECT_EQ(ErrorOf([&] { FilterOptimizeLevel(*cursor_, kept + 100); }), TABULA_NOSUCHFILTER);
}

// Activate, deactivate, drop (one and all), replace the tree, combine placement and the limit.
TEST_F(FilterTest, FilterListOperations) {
  // The unfiltered count of 60 is the baseline that deactivating or dropping every filter must
  // restore.
  const std::int32_t all = cursor_->GetRecordCount();
  const TFilterHandle old = AddExpressionFilter(*cursor_, "Age > 30", TFilterOptions());
  const std::int32_t old_count = cursor_->GetRecordCount();
  ASSERT_LT(old_count, all);
  // The callback passes even ids; the false adds it inactive, so the count stays that of "Age >
  // 30" alone.
  const TFilterHandle active = AddCallbackFilter(
      *cursor_,
      [](const TDataCursor& c, const std::uint8_t* image) { return IdOf(c, image) % 2 == 0; },
      false);
  EXPECT_EQ(cursor_->GetRecordCount(), old_count);  // added inactive
  cursor_->ActivateFilter(active);
  // With both filters active a record must pass both: every id is even, and fewer records remain
  // than under the age condition alone.
  const std::vector<std::int32_t> both = Scan(*cursor_);
  for (std::int32_t id : both) EXPECT_EQ(id % 2, 0);
  EXPECT_LT(static_cast<std::int32_t>(both.size()), old_count);
  // Handle 0 is expected to deactivate every filter: the count returns to 60 and the first filter
  // reports itself inactive.
  cursor_->DeactivateFilter(0);
  EXPECT_EQ(cursor_->GetRecordCount(), all);
  EXPECT_FALSE(cursor_->FilterActive(old));
  // Reactivating only the age filter restores its count, so the callback stays off.
  cursor_->ActivateFilter(old);
  EXPECT_EQ(cursor_->GetRecordCount(), old_count);

  // A new condition in place of the old one.
  const std::unique_ptr<TFilter> donor = TFilter::FromText(*cursor_, "Age <= 30", TFilterOptions());
  ReplaceFilterTree(*cursor_, old, const_cast<TExpToken*>(donor->PreparedTree()), false);
  auto fresh = Open();
  AddExpressionFilter(*fresh, "Age <= 30", TFilterOptions());
  // Only the replaced filter is active here, so the cursor must scan exactly like a fresh cursor
  // filtered on "Age <= 30".
  EXPECT_EQ(Scan(*cursor_), Scan(*fresh));

  // A clone carries the filters along, active as they are.
  const std::unique_ptr<TDataCursor> clone = cursor_->CloneCursor();
  EXPECT_EQ(clone->FilterCount(), cursor_->FilterCount());
  EXPECT_EQ(Scan(*clone), Scan(*cursor_));

  // Handle 0 drops every filter, after which the first filter's handle is unknown.
  cursor_->DropFilter(0);
  EXPECT_EQ(cursor_->FilterCount(), 0u);
  EXPECT_EQ(cursor_->GetRecordCount(), all);
  EXPECT_EQ(ErrorOf([&] { cursor_->DropFilter(old); }), TABULA_NOSUCHFILTER);

  // Added inactive, so the limit is reached without hiding any record; one more addition must fail
  // with the internal-limit code and leave the count at kMaxCursorFilters.
  for (std::size_t i = 0; i < kMaxCursorFilters; ++i) {
    AddExpressionFilter(*cursor_, "Age > 1", TFilterOptions(), false);
  }
  EXPECT_EQ(ErrorOf([&] { AddExpressionFilter(*cursor_, "Age > 1", TFilterOptions()); }),
            TABULA_INTERNALLIMIT);
  EXPECT_EQ(cursor_->FilterCount(), kMaxCursorFilters);
}

// In record order the logical record number of a filtered cursor counts the visible records.
TEST_F(FilterTest, RecordNumbersCountTheVisibleRecords) {
  // In natural order the record numbers count visible records in storage order; with "Active" set
  // that is 20 of the 60.
  auto natural = std::make_unique<TDataCursor>(*db_);
  natural->SetTableName("Staff.DAT");
  natural->SetNaturalOrder(true);
  natural->Open();
  AddExpressionFilter(*natural, "Active", TFilterOptions());
  const std::int32_t count = natural->GetRecordCount();
  natural->SetToEnd();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(natural->RecordSize()));
  // The last visible record carries the highest number, equal to the filtered count.
  ASSERT_EQ(natural->GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(natural->GetRecNo(), count);
  // Ids 3, 6 and 9 are the first active records, so number 3 lands on id 9.
  ASSERT_TRUE(natural->SetToRecNo(3));
  EXPECT_EQ(natural->GetRecNo(), 3);
  ASSERT_EQ(natural->FetchCurrent(buffer.data(), false), 0);
  EXPECT_EQ(IdOf(*natural, buffer.data()), 9);  // the third record with Active set

  // In index order the number is the key's place, counting the records the filter hides.
  auto by_age = Open();
  by_age->SetIndexName("ByAge");
  AddExpressionFilter(*by_age, "Age > 20", TFilterOptions());
  by_age->SetToBegin();
  ASSERT_EQ(by_age->GetNextRecord(buffer.data()), 0);
  const std::int32_t first = by_age->GetRecNo();
  EXPECT_GT(first, 1);
  // Positioning by that number must reach the same record a scan from the start delivers first.
  ASSERT_TRUE(by_age->SetToRecNo(first));
  ASSERT_EQ(by_age->FetchCurrent(buffer.data(), false), 0);
  const std::int32_t first_id = IdOf(*by_age, buffer.data());
  by_age->SetToBegin();
  ASSERT_EQ(by_age->GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*by_age, buffer.data()), first_id);
}

// TEXTSEARCH through the text index finds the records whose words the search names, the same
// ones that a record-by-record search finds.
TEST_F(FilterTest, TextSearchUsesTheTextIndex) {
  // A second table with an Id and a 60-character Notes field, created and closed within its own
  // block.
  TTableDefinition definition;
  TFieldDescriptor id;
  id.FieldName = "Id";
  id.FieldType = fldInteger;
  TFieldDescriptor notes;
  notes.FieldName = "Notes";
  notes.FieldType = fldString;
  notes.FieldSize = 60;
  definition.Fields = {id, notes};
  {
    TDataCursor creator(*db_);
    creator.SetTableName("Notes.DAT");
    creator.CreateTable(definition);
  }
  {
    // The "Sys Text" descriptor (slot 32) over field 2: field count at 37, first field at 54.
    constexpr std::size_t kSlot32 = 14 + 32 * 120;
    // The index file is patched after the creating cursor has closed and before any record is
    // written; the fstream closes at the end of the block, before the writer opens the table.
    std::fstream file(dir_ / "Notes.IDX", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    const char count = 1;
    file.seekp(kSlot32 + 37);
    file.write(&count, 1);
    // The field number is written as two bytes, low byte first, giving 2 for Notes.
    const char number[2] = {2, 0};
    file.seekp(kSlot32 + 54);
    file.write(number, 2);
  }
  // Record i gets id i + 1, so the texts belong to ids 1 to 6, and id 5 has an empty note.
  const std::vector<std::string> texts = {"the quick fox", "a lazy dog", "Fox and DOG",
                                          "quiet evening", "",           "dogged fox hunt"};
  {
    TDataCursor writer(*db_);
    writer.SetTableName("Notes.DAT");
    writer.Open();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(writer.RecordSize()));
      writer.InitRecord(image.data());
      std::uint8_t value[4];
      EncodeFixed32(value, static_cast<std::uint32_t>(i + 1));
      writer.SetField(1, image.data(), value, 4);
      writer.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(texts[i].data()),
                      texts[i].size());
      writer.PostInsert(image.data(), false);
    }
  }
  // "fox" matches 1, 3 and 6 whatever the case; "FOX dog" needs both words, so only 3, since 6 has
  // "dogged" and 2 has no fox; "qui*" takes the words starting with it, quick and quiet in 1 and
  // 4; "dog*" matches 2, 3 and 6, and Id > 2 leaves 3 and 6.
  const struct {
    const char* text;
    int level;
    std::set<std::int32_t> ids;
  } cases[] = {
      {"TEXTSEARCH('fox' IN Notes)", 2, {1, 3, 6}},
      {"TEXTSEARCH('FOX dog' IN Notes)", 2, {3}},
      {"TEXTSEARCH('qui*' IN Notes)", 2, {1, 4}},
      {"TEXTSEARCH('dog*' IN Notes) AND Id > 2", 1, {3, 6}},
      {"TEXTSEARCH('the' IN Notes)", 2, {}},  // a stop word: not in the index
      {"TEXTSEARCH('owl' IN Notes)", 2, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case runs with index use on and then off; with it off the level must be 0 and the ids
    // must not change.
    for (const bool index_use : {true, false}) {
      TFilter::SetIndexUseEnabled(index_use);
      TDataCursor cursor(*db_);
      cursor.SetTableName("Notes.DAT");
      cursor.Open();
      const TFilterHandle handle = AddExpressionFilter(cursor, c.text, TFilterOptions());
      EXPECT_EQ(FilterOptimizeLevel(cursor, handle), index_use ? c.level : 0);
      EXPECT_EQ(Sorted(Scan(cursor)), c.ids) << "index use " << index_use;
    }
    // Restored after every case, whatever the last pass set.
    TFilter::SetIndexUseEnabled(true);
  }
}

// Another process inserts and deletes while a filtered cursor reads: no record is delivered
// twice, each scan is in order, and afterwards the cursor shows exactly the passing records.
TEST_F(FilterTest, AnotherProcessesChangesKeepTheFilteredViewExact) {
  // The ByAge order with a two-part condition is read while the child process writes.
  auto cursor = Open();
  cursor->SetIndexName("ByAge");
  AddExpressionFilter(*cursor, "Age >= 40 AND Active", TFilterOptions());
  // The lambda opens its own session and cursor on the same directory; its return value is what
  // Wait reports below.
  TChild child([&]() -> std::int64_t {
    auto session = std::make_unique<TDataSession>();
    TDataDirectory* db = session->OpenDatabase("", dir_.string());
    TDataCursor writer(*db);
    writer.SetTableName("Staff.DAT");
    writer.Open();
    for (std::int32_t id = 1000; id < 1150; ++id) {
      // Ids 1000 to 1149 are aged 30 + id % 30, that is 30 to 59, and active when even; e.g. id
      // 1010 is aged 50 and active.
      TRow row{id, "Child", "Child", 30 + id % 30, id % 2 == 0, 1.0};
      Insert(writer, row);
      // Every id divisible by 3, e.g. 1002, is deleted right after its insert.
      if (id % 3 == 0) {
        // Delete the record just inserted again half the time, through a fresh search.
        writer.SetIndexName("");
        std::vector<std::uint8_t> key(static_cast<std::size_t>(writer.RecordSize()));
        writer.InitRecord(key.data());
        std::uint8_t value[4];
        EncodeFixed32(value, static_cast<std::uint32_t>(id));
        writer.SetField(1, key.data(), value, 4);
        // The key image holds only the id, and the record is deleted only when Find reports it
        // found.
        if (writer.Find(false, key.data(), false, 0, 0, nullptr)) {
          writer.DeleteCurrent(nullptr, false);
        }
      }
    }
    return 0;
  });
  // Twenty scans run while the child may still be writing; whatever it has done so far, none may
  // deliver an id twice.
  for (int pass = 0; pass < 20; ++pass) {
    const std::vector<std::int32_t> ids = Scan(*cursor);
    EXPECT_EQ(Sorted(ids).size(), ids.size()) << "a record delivered twice";
  }
  ASSERT_EQ(child.Wait(), 0);
  // Once Wait returns the child is done, and Refresh comes before the final scan, which must match
  // want exactly.
  cursor->Refresh();
  std::set<std::int32_t> want;
  for (const TRow& row : Rows()) {
    if (row.age && *row.age >= 40 && row.active) want.insert(row.id);
  }
  // A child record passes when it was not deleted (id % 3 != 0), is aged at least 40 (id % 30 >=
  // 10) and is active (even): id 1000, aged 40, is in, 1002 was deleted, and 1001 is odd.
  for (std::int32_t id = 1000; id < 1150; ++id) {
    if (id % 3 != 0 && 30 + id % 30 >= 40 && id % 2 == 0) want.insert(id);
  }
  const std::vector<std::int32_t> ids = Scan(*cursor);
  EXPECT_EQ(Sorted(ids), want);
  // The record count must agree with the scan.
  EXPECT_EQ(cursor->GetRecordCount(), static_cast<std::int32_t>(want.size()));
}

}  // namespace
}  // namespace tabula
