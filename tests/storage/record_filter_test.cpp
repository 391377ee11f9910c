// The record-filter seam: a cursor with filters shows exactly the records every filter passes,
// in record order and in index order (with and without a range), across its own changes and
// another process's, and refuses bad handles and too many filters.
#include "engine/storage/record_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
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

// Id integer (primary), Name string 20; "ByName" (Name).
TTableDefinition PeopleDefinition() {
  // Builds the two-field People table with an unnamed unique primary index on Id and a "ByName"
  // index on Name; each index gets one FieldDescending entry per key field, and ByName sets no
  // Unique flag, so it keeps the type's default.
  TTableDefinition definition;
  TFieldDescriptor id;
  id.FieldName = "Id";
  id.FieldType = fldInteger;
  TFieldDescriptor name;
  name.FieldName = "Name";
  name.FieldType = fldString;
  name.FieldSize = 20;
  definition.Fields = {id, name};
  TIndexDefinition primary;
  primary.FieldNumbers = {1};
  primary.FieldDescending = {false};
  primary.Unique = true;
  TIndexDefinition by_name;
  by_name.Name = "ByName";
  by_name.FieldNumbers = {2};
  by_name.FieldDescending = {false};
  definition.Indexes = {primary, by_name};
  return definition;
}

// Reads field 1 into a zeroed 8-byte buffer and decodes its first 4 bytes; a nonzero GetField
// result yields -1, an Id that none of the tests insert.
std::int32_t IdOf(const TDataCursor& cursor, const std::uint8_t* image) {
  std::uint8_t value[8] = {};
  if (cursor.GetField(1, image, value)) return -1;
  return static_cast<std::int32_t>(DecodeFixed32(value));
}

// Passes the records whose Id satisfies `test`; counts its calls.
class TIdFilter : public TRecordFilter {
 public:
  // `calls` may be null, and then Passes counts nothing; IdFilter always builds the filter that
  // way.
  explicit TIdFilter(std::function<bool(std::int32_t)> test, int* calls = nullptr)
      : test_(std::move(test)), calls_(calls) {}
  // The call is counted before `test_` runs, so a call whose test throws is still counted.
  bool Passes(const TDataCursor& cursor, const std::uint8_t* image) override {
    if (calls_ != nullptr) ++*calls_;
    return test_(IdOf(cursor, image));
  }

 private:
  std::function<bool(std::int32_t)> test_;
  int* calls_;
};

// Wraps `test` as an owned filter without a call counter, ready to hand to AddFilter.
std::unique_ptr<TRecordFilter> IdFilter(std::function<bool(std::int32_t)> test) {
  return std::make_unique<TIdFilter>(std::move(test));
}

// Raises for the record with Id `bad`.
class TFailingFilter : public TRecordFilter {
 public:
  explicit TFailingFilter(std::int32_t bad) : bad_(bad) {}
  // Passes every record except the one with Id `bad_`, for which it raises TABULA_INVALIDFILTER;
  // the last test uses this to show that a filter raising while it is first applied is refused.
  bool Passes(const TDataCursor& cursor, const std::uint8_t* image) override {
    if (IdOf(cursor, image) == bad_) RaiseTableError(TABULA_INVALIDFILTER, cursor.TableName());
    return true;
  }

 private:
  std::int32_t bad_;
};

class RecordFilterTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place with a unique suffix, so each test gets its own
  // directory; the creating cursor is gone before `cursor_` opens the new table, which is then
  // filled with Ids 1 to 40.
  void SetUp() override {
    char pattern[] = "/tmp/tabula_filter_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    session_ = std::make_unique<TDataSession>();
    db_ = session_->OpenDatabase("", dir_.string());
    TDataCursor creator(*db_);
    creator.SetTableName("People.DAT");
    creator.CreateTable(PeopleDefinition());
    cursor_ = Open();
    // Names run against the Ids, so that name order is the reverse of Id order.
    for (std::int32_t id = 1; id <= 40; ++id) Insert(*cursor_, id);
  }
  // The cursor goes first because it was opened on the database the session owns; the directory is
  // removed only after both are released.
  void TearDown() override {
    cursor_.reset();
    session_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<TDataCursor> Open() {
    auto cursor = std::make_unique<TDataCursor>(*db_);
    cursor->SetTableName("People.DAT");
    cursor->Open();
    return cursor;
  }

  // Id 1 gives "N9998" and Id 40 gives "N9959", so ascending names mean descending Ids; Id -5
  // gives "N10004", which compares below every "N9..." name.
  static std::string NameFor(std::int32_t id) {
    char name[16];
    std::snprintf(name, sizeof name, "N%04d", 9999 - id);
    return name;
  }

  // Starts from InitRecord so the fields not set here hold the cursor's initial values, then posts
  // the record through `cursor`, which keeps that cursor's filters and bitmaps up to date.
  static void Insert(TDataCursor& cursor, std::int32_t id) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.InitRecord(image.data());
    std::uint8_t value[4];
    EncodeFixed32(value, static_cast<std::uint32_t>(id));
    cursor.SetField(1, image.data(), value, 4);
    const std::string name = NameFor(id);
    cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(name.data()),
                    name.size());
    cursor.PostInsert(image.data(), false);
  }

  // The Ids a full scan delivers, forward or backward.
  static std::vector<std::int32_t> Scan(TDataCursor& cursor, bool forward = true) {
    // GetNextRecord and GetPriorRecord return 0 while they deliver a record, so each loop ends at
    // the first nonzero result; any filters and range on `cursor` shape the result.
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

  // The plain evaluation: every record of an unfiltered scan, tested one by one.
  static std::vector<std::int32_t> Expected(TDataCursor& cursor,
                                            const std::function<bool(std::int32_t)>& test,
                                            bool forward = true) {
    // Only unfiltered when the given cursor has no filters; the tests pass `cursor_`, which has
    // none.
    std::vector<std::int32_t> ids;
    for (std::int32_t id : Scan(cursor, forward)) {
      if (test(id)) ids.push_back(id);
    }
    return ids;
  }

  fs::path dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* db_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

// Each order, both directions and the count agree with testing every record one by one.
TEST_F(RecordFilterTest, ShowsExactlyThePassingRecordsInEveryOrder) {
  // Each of the four orders is checked: natural record order, the primary index named "", ByName,
  // and ByName limited to a range.
  const auto multiple_of_3 = [](std::int32_t id) { return id % 3 == 0; };
  const auto below_30 = [](std::int32_t id) { return id < 30; };
  struct TOrder {
    const char* index;
    bool range;
  };
  for (const TOrder order : {TOrder{nullptr, false}, TOrder{"", false}, TOrder{"ByName", false},
                             TOrder{"ByName", true}}) {
    SCOPED_TRACE(order.index == nullptr
                     ? "record order"
                     : std::string("index '") + order.index + (order.range ? "' ranged" : "'"));
    auto cursor = std::make_unique<TDataCursor>(*db_);
    cursor->SetTableName("People.DAT");
    // Natural order has to be chosen before Open, while the index is chosen after it.
    cursor->SetNaturalOrder(order.index == nullptr);
    cursor->Open();
    if (order.index != nullptr) cursor->SetIndexName(order.index);
    if (order.range) {
      // Names of Ids 5 .. 25.
      const std::string low = NameFor(25);
      // Because names run against Ids, the low key is Id 25's name "N9974" and the high key is Id
      // 5's name "N9994", so the range holds Ids 5 to 25.
      const std::string high = NameFor(5);
      std::vector<std::uint8_t> start(static_cast<std::size_t>(cursor->RecordSize()));
      std::vector<std::uint8_t> end(start.size());
      cursor->SetField(2, start.data(), reinterpret_cast<const std::uint8_t*>(low.data()),
                       low.size());
      cursor->SetField(2, end.data(), reinterpret_cast<const std::uint8_t*>(high.data()),
                       high.size());
      cursor->SetRange(false, start.data(), 1, end.data(), 1);
    }
    // Both scans run before any filter is added; keeping their order lets the later comparisons
    // check record order as well as membership.
    const auto all_forward = Scan(*cursor);
    const auto all_backward = Scan(*cursor, false);
    const auto subset = [](const std::vector<std::int32_t>& ids,
                           const std::function<bool(std::int32_t)>& test) {
      std::vector<std::int32_t> passed;
      for (std::int32_t id : ids) {
        if (test(id)) passed.push_back(id);
      }
      return passed;
    };
    const auto both = [&](std::int32_t id) { return multiple_of_3(id) && below_30(id); };
    // The combined subset must be non-empty in every order; in the range it is 6, 9 and so on up
    // to 24, so two empty lists can never make the checks pass.
    ASSERT_FALSE(subset(all_forward, both).empty());

    // Two filters together show only the records both pass, in the same order and in either
    // direction.
    cursor->AddFilter(IdFilter(multiple_of_3));
    const TFilterHandle second = cursor->AddFilter(IdFilter(below_30));
    EXPECT_EQ(cursor->FilterCount(), 2u);
    EXPECT_EQ(Scan(*cursor), subset(all_forward, both));
    EXPECT_EQ(Scan(*cursor, false), subset(all_backward, both));
    // With filters on, GetRecordCount counts only the records that pass, not the whole table.
    EXPECT_EQ(cursor->GetRecordCount(),
              static_cast<std::int32_t>(subset(all_forward, both).size()));

    // Dropping one shows what the other passes.
    cursor->DropFilter(second);
    // After the below-30 filter is dropped by its handle, the multiple-of-3 filter alone decides
    // what is shown.
    EXPECT_EQ(Scan(*cursor), subset(all_forward, multiple_of_3));
    EXPECT_EQ(cursor->GetRecordCount(),
              static_cast<std::int32_t>(subset(all_forward, multiple_of_3).size()));
  }
}

// The cursor's own posts, edits and deletes keep the bitmap right without a rebuild.
TEST_F(RecordFilterTest, OwnChangesFollowTheFilter) {
  // Both iterations insert into the same table, so they use separate Id bases (101 to 103, then
  // 201 to 203) to stay clear of the unique primary key.
  const auto even = [](std::int32_t id) { return id % 2 == 0; };
  for (const char* index : {static_cast<const char*>(nullptr), "ByName"}) {
    SCOPED_TRACE(index == nullptr ? "primary order" : index);
    auto cursor = Open();
    if (index != nullptr) cursor->SetIndexName(index);
    cursor->AddFilter(IdFilter(even));
    const std::int32_t base = index == nullptr ? 100 : 200;
    // The odd Id must not appear while the even one must, without any rebuild of the filter.
    Insert(*cursor, base + 1);  // fails the filter
    Insert(*cursor, base + 2);  // passes
    auto ids = Scan(*cursor);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), base + 1), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), base + 2), 1);
    EXPECT_EQ(cursor->GetRecordCount(), static_cast<std::int32_t>(ids.size()));

    // An edit that makes the record fail hides it.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
    cursor->SetToBegin();
    // The loop has an empty body and stops at base+2 or at the end; the ASSERT tells these two
    // cases apart.
    while (cursor->GetNextRecord(image.data()) == 0 && IdOf(*cursor, image.data()) != base + 2) {
    }
    ASSERT_EQ(IdOf(*cursor, image.data()), base + 2);
    ASSERT_EQ(cursor->FetchCurrent(image.data(), true), 0);
    std::uint8_t value[4];
    EncodeFixed32(value, static_cast<std::uint32_t>(base + 3));
    cursor->SetField(1, image.data(), value, 4);
    // Changing Id base+2 to base+3 (odd) makes the record fail the filter, so it must disappear
    // from both the scan and the count.
    cursor->PostEdit(image.data(), true, true);
    ids = Scan(*cursor);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), base + 3), 0);
    EXPECT_EQ(cursor->GetRecordCount(), static_cast<std::int32_t>(ids.size()));
    std::set<std::int32_t> shown(ids.begin(), ids.end());
    // The two are compared as sets because `cursor` may walk ByName order while `cursor_` walks
    // primary order; `cursor_` sees every change from both iterations.
    const auto expected = Expected(*cursor_, even);
    EXPECT_EQ(shown, std::set<std::int32_t>(expected.begin(), expected.end()));
  }
}

// Records another process adds or deletes are seen through the rebuild that its change starts
// (detected at the next step's lock under strict change detection).
TEST_F(RecordFilterTest, AnotherProcessesChangesRebuildTheBitmaps) {
  // Strict detection must be on before the other process changes the table, so that `cursor_`
  // notices the change at the lock of its next step.
  session_->SetStrictChangeDetection(true);
  const auto above_35 = [](std::int32_t id) { return id > 35; };
  cursor_->AddFilter(IdFilter(above_35));
  // Precondition: only Ids 36 to 40 pass before the other process runs.
  ASSERT_EQ(Scan(*cursor_), (std::vector<std::int32_t>{36, 37, 38, 39, 40}));
  const std::string dir = dir_.string();
  // The lambda opens its own session and cursor on the same directory and returns 0 once its
  // changes are posted; `dir` is captured by value as a string.
  const std::int64_t child = RunInChild([dir]() -> std::int64_t {
    TDataSession session;
    TDataDirectory* db = session.OpenDatabase("", dir);
    TDataCursor cursor(*db);
    cursor.SetTableName("People.DAT");
    cursor.Open();
    // Id 50 passes the filter, Id -5 fails it, and Id 37 is deleted during the scan, so the
    // rebuilt view is 36, 38, 39, 40 and 50.
    Insert(cursor, 50);
    Insert(cursor, -5);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(image.data()) == 0) {
      if (IdOf(cursor, image.data()) == 37) cursor.DeleteCurrent(image.data(), false);
    }
    return 0;
  });
  ASSERT_EQ(child, 0);
  EXPECT_EQ(Scan(*cursor_), (std::vector<std::int32_t>{36, 38, 39, 40, 50}));
  EXPECT_EQ(cursor_->GetRecordCount(), 5);
}

TEST_F(RecordFilterTest, BadHandlesTooManyFiltersAndFailingFiltersAreRefused) {
  // Handle 12345 was never issued, so DropFilter raises TABULA_NOSUCHFILTER, which ErrorOf
  // reports.
  EXPECT_EQ(ErrorOf([&] { cursor_->DropFilter(12345); }), TABULA_NOSUCHFILTER);
  // Filling every slot with always-true filters leaves 40 records visible, so the refused extra
  // filter is the only effect checked.
  for (std::size_t i = 0; i < kMaxCursorFilters; ++i) {
    cursor_->AddFilter(IdFilter([](std::int32_t) { return true; }));
  }
  EXPECT_EQ(ErrorOf([&] { cursor_->AddFilter(IdFilter([](std::int32_t) { return true; })); }),
            TABULA_INTERNALLIMIT);
  EXPECT_EQ(cursor_->GetRecordCount(), 40);

  // A filter that raises while it is applied is not kept; the cursor shows what it showed.
  auto cursor = Open();
  // The Id 20 or less filter leaves Ids 1 to 20 visible, and Id 7 is among them, so the failing
  // filter raises while it is applied.
  cursor->AddFilter(IdFilter([](std::int32_t id) { return id <= 20; }));
  EXPECT_EQ(ErrorOf([&] { cursor->AddFilter(std::make_unique<TFailingFilter>(7)); }),
            TABULA_INVALIDFILTER);
  EXPECT_EQ(cursor->FilterCount(), 1u);
  EXPECT_EQ(cursor->GetRecordCount(), 20);
  EXPECT_EQ(Scan(*cursor).size(), 20u);

  // Closing drops the filters; a closed cursor takes none.
  cursor->Close();
  // On a closed cursor AddFilter returns handle 0 instead of raising, and reopening shows no
  // filters and all 40 records.
  EXPECT_EQ(cursor->AddFilter(IdFilter([](std::int32_t) { return false; })), 0u);
  cursor->Open();
  EXPECT_EQ(cursor->FilterCount(), 0u);
  EXPECT_EQ(cursor->GetRecordCount(), 40);
}

}  // namespace
}  // namespace tabula
