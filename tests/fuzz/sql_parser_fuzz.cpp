// libFuzzer target over the SQL lexer, the expression and statement parsers and the expression
// stream reader. Built by scripts/fuzz only, never by the test build.
//
// The first input byte chooses the entry: lexer alone, a prepared statement (every statement of
// the text), a filter expression, or the stream reader over the raw bytes. Anything but the
// owner's parse error (or a refused stream) aborts, and so does every sanitizer finding.
//
// The statements of a text that prepares are also executed, on a fresh directory database with
// a small table "Fuzz" (the filter table's columns and records, made again for every input):
// any engine error or an abort is an answer; results are bounded by a row limit and the
// progress callback stops long work.
//
// Every input's text is also built as an expression filter of a cursor on a small in-memory
// table (made once), in an order and with options chosen by the first byte's upper bits: any
// engine error is an answer, but what passes must not depend on index use (the records that
// pass with the optimiser are those that pass when every record is evaluated), a scan backward
// must meet the records of the scan forward, and the cursor's record count must be theirs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/format/field_types.h"
#include "engine/sql/expression_parser.h"
#include "engine/sql/filter.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_statement.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace {

void Lex(std::string_view text) {
  tabula::TExpressionParser parser;
  parser.SetText(text);
  for (int i = 0; i < 100000; ++i) {
    if (parser.NextToken() == tabula::tkEndOfText) break;
    (void)parser.TokenText();
    (void)parser.IsKeyword("SELECT");
  }
}

void Prepare(std::string_view text) {
  tabula::TQueryStatement statement;
  statement.Prepare(text);
  while (statement.PrepareNext()) {
  }
}

void Filter(std::string_view text) {
  tabula::TExpressionParser parser;
  parser.SetErrorCode(tabula::TABULA_INVALIDFILTER);
  parser.SetErrorTableName("Staff");
  parser.SetErrorContext("filter expression");
  parser.SetText(text);
  parser.NextToken();
  parser.MarkExpressionStart();
  tabula::TExpTokenPtr root = parser.ParseCondition(tabula::AllowPredicates);
  (void)parser.ExpressionText();
  std::string stream;
  tabula::WriteExpressionStream(*root, false, &stream);
  if (!tabula::ReadExpressionStream(reinterpret_cast<const std::uint8_t*>(stream.data()),
                                    stream.size())) {
    std::abort();  // our own stream must read back
  }
  stream.clear();
  tabula::WriteExpressionStream(*root, true, &stream);
}

// ---- Filters on a cursor.

using tabula::TDataCursor;

// Fields of the filter table, numbered from 1.
enum : std::uint16_t { kId = 1, kName, kNick, kAge, kHired, kActive, kScore };

tabula::TTableDefinition FilterTableDefinition() {
  using namespace tabula;
  const auto field = [](const char* name, std::uint8_t type, std::uint16_t size = 0) {
    TFieldDescriptor f;
    f.FieldName = name;
    f.FieldType = type;
    f.FieldSize = size;
    return f;
  };
  const auto index = [](const char* name, std::uint16_t field_no, bool unique, bool ci) {
    TIndexDefinition i;
    i.Name = name;
    i.FieldNumbers = {field_no};
    i.FieldDescending = {false};
    i.Unique = unique;
    i.CaseInsensitive = ci;
    return i;
  };
  TTableDefinition definition;
  definition.Fields = {field("Id", fldInteger),      field("Name", fldString, 12),
                       field("Nick", fldString, 12), field("Age", fldInteger),
                       field("Hired", fldDate),      field("Active", fldBoolean),
                       field("Score", fldFloat)};
  definition.Indexes = {index("", kId, true, false), index("ByName", kName, false, false),
                        index("ByNick", kNick, false, true), index("ByAge", kAge, false, false)};
  return definition;
}

void InsertFilterRecords(TDataCursor& cursor) {
  struct TRow {
    const char* name;  // null: NULL
    const char* nick;
    std::int32_t age;  // 0: NULL
    int hired_year;    // 0: NULL
    bool active;
    double score;
  };
  const TRow rows[] = {
      {"Smith", "smith", 34, 2019, true, 1.5}, {"smithers", "SMITH", 41, 2020, false, 2.0},
      {"SMITHSON", "Abel", 52, 0, true, -0.5}, {"Smi*", nullptr, 0, 2021, false, 0.0},
      {"", "abbott", 18, 1999, true, 1e10},    {nullptr, "", 41, 2020, false, 2.5},
      {"Abel", "Smi*", 99, 2038, true, 0.1},   {"a%_b", "Zed", -5, 1900, false, -3.25},
  };
  std::int32_t id = 0;
  for (const TRow& row : rows) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.InitRecord(image.data());
    std::uint8_t value[8];
    tabula::EncodeFixed32(value, static_cast<std::uint32_t>(++id));
    cursor.SetField(kId, image.data(), value, 4);
    const auto text = [&](std::uint16_t field_no, const char* s) {
      if (s != nullptr) {
        cursor.SetField(field_no, image.data(), reinterpret_cast<const std::uint8_t*>(s),
                        std::string_view(s).size());
      }
    };
    text(kName, row.name);
    text(kNick, row.nick);
    if (row.age != 0) {
      tabula::EncodeFixed32(value, static_cast<std::uint32_t>(row.age));
      cursor.SetField(kAge, image.data(), value, 4);
    }
    if (row.hired_year != 0) {
      tabula::EncodeFixed32(value,
                            static_cast<std::uint32_t>(tabula::EncodeDate(row.hired_year, 3, id)));
      cursor.SetField(kHired, image.data(), value, 4);
    }
    tabula::EncodeFixed16(value, row.active ? 1 : 0);
    cursor.SetField(kActive, image.data(), value, 2);
    tabula::EncodeDouble(value, row.score);
    cursor.SetField(kScore, image.data(), value, 8);
    cursor.PostInsert(image.data(), false);
  }
  // A deleted record among them.
  cursor.SetToBegin();
  for (int i = 0; i < 3; ++i) {
    if (cursor.GetNextRecord(nullptr) != 0) std::abort();
  }
  cursor.DeleteCurrent(nullptr, false);
}

// The table with two open cursors on it: one in record-number order, one in index order. Made
// on first use and kept for the whole run (never freed).
struct TFilterTable {
  tabula::TDataSession session;
  tabula::TDataDirectory& database;
  TDataCursor natural;
  TDataCursor indexed;

  TFilterTable() : database(*session.OpenDatabase("", "")), natural(database), indexed(database) {
    TDataCursor creator(database);
    creator.SetTableName("Fuzz");
    creator.SetInMemory(true);
    creator.CreateTable(FilterTableDefinition());
    for (TDataCursor* cursor : {&natural, &indexed}) {
      cursor->SetTableName("Fuzz");
      cursor->SetInMemory(true);
      cursor->SetNaturalOrder(cursor == &natural);
      cursor->Open();
    }
    InsertFilterRecords(natural);
    indexed.Refresh();
  }
};

TFilterTable& FilterTable() {
  static TFilterTable* table = new TFilterTable;
  return *table;
}

std::int32_t IdOf(const TDataCursor& cursor, const std::uint8_t* image) {
  std::uint8_t value[8] = {};
  if (cursor.GetField(kId, image, value)) std::abort();  // every record has one
  return static_cast<std::int32_t>(tabula::DecodeFixed32(value));
}

// The Ids of the records that pass `text` as a filter of `cursor`, in the cursor's order; none
// when building or scanning raised an engine error. The cursor has no filter afterwards.
std::optional<std::vector<std::int32_t>> Passing(TDataCursor& cursor, const std::string& text,
                                                 const tabula::TFilterOptions& options,
                                                 bool index_use) {
  // Off: the plain evaluation, without indexes and without the direct evaluation of simple
  // conditions.
  struct TIndexUse {
    explicit TIndexUse(bool enabled) {
      tabula::TFilter::SetIndexUseEnabled(enabled);
      tabula::TFilter::SetFastEvaluationEnabled(enabled);
    }
    ~TIndexUse() {
      tabula::TFilter::SetIndexUseEnabled(true);
      tabula::TFilter::SetFastEvaluationEnabled(true);
    }
  } index_use_guard(index_use);
  std::optional<std::vector<std::int32_t>> ids;
  try {
    const tabula::TFilterHandle handle = tabula::AddExpressionFilter(cursor, text, options);
    const std::uint8_t level = tabula::FilterOptimizeLevel(cursor, handle);
    if (level > 2 || (!index_use && level != 0)) std::abort();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    std::vector<std::int32_t> forward, backward;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(image.data()) == 0) forward.push_back(IdOf(cursor, image.data()));
    cursor.SetToEnd();
    while (cursor.GetPriorRecord(image.data()) == 0) backward.push_back(IdOf(cursor, image.data()));
    std::reverse(backward.begin(), backward.end());
    if (backward != forward) std::abort();
    if (cursor.GetRecordCount() != static_cast<std::int32_t>(forward.size())) std::abort();
    ids = std::move(forward);
  } catch (const tabula::ETabulaEngineError&) {
  }
  if (cursor.FilterCount() != 0) cursor.DropFilter(0);
  return ids;
}

void CursorFilter(std::string_view text, std::uint8_t choice) {
  static const char* const kIndexes[] = {"", "ByName", "ByNick", "ByAge"};
  TFilterTable& table = FilterTable();
  const int order = choice % 5;
  TDataCursor& cursor = order == 0 ? table.natural : table.indexed;
  if (order != 0) cursor.SetIndexName(kIndexes[order - 1]);
  tabula::TFilterOptions options;
  options.CaseInsensitive = (choice / 5) & 1;
  options.NoPartialCompare = (choice / 10) & 1;
  const std::string condition(text);
  const auto optimised = Passing(cursor, condition, options, true);
  const auto evaluated = Passing(cursor, condition, options, false);
  if (optimised && evaluated && *optimised != *evaluated) std::abort();
}

// ---- Executing statements.

void Execute(std::string_view text) {
  namespace fs = std::filesystem;
  static const fs::path directory = [] {
    char pattern[] = "/tmp/tabula_sqlfuzz_XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  tabula::TDataSession session;
  tabula::TDataDirectory& database = *session.OpenDatabase("", directory.string());
  {
    TDataCursor creator(database);
    creator.SetTableName("Fuzz.DAT");
    creator.CreateTable(FilterTableDefinition());
    TDataCursor cursor(database);
    cursor.SetTableName("Fuzz.DAT");
    cursor.Open();
    InsertFilterRecords(cursor);
  }
  try {
    tabula::TSqlStatement statement(database);
    statement.MaxRowCount = 1000;
    int calls = 0;
    statement.OnProgress = [&calls](int, bool* abort) { *abort = ++calls > 200; };
    statement.Prepare(text);
    statement.Execute();
    if (tabula::TDataCursor* result = statement.Result()) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(result->RecordSize()));
      std::vector<std::uint8_t> value(512);
      result->SetToBegin();
      for (int rows = 0; rows < 2000 && result->GetNextRecord(image.data()) == 0; ++rows) {
        for (const tabula::TFieldDescriptor& field : result->Descriptors()) {
          if (field.FieldType == tabula::fldBlob) continue;
          if (!result->GetField(field.FieldNo, image.data(), value.data())) {
            (void)tabula::SqlValueText(field, value.data());
          }
        }
      }
    }
  } catch (const tabula::ETabulaEngineError&) {
  } catch (const tabula::EAbort&) {
  }
  if (database.InTransaction()) database.Rollback();
  for (const auto& entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0:
        Lex(text);
        break;
      case 1:
        Prepare(text);
        Execute(text);
        break;
      case 2:
        Filter(text);
        break;
      default:
        tabula::ReadExpressionStream(data + 1, size - 1);
        break;
    }
  } catch (const tabula::ETabulaEngineError& error) {
    if (error.ErrorCode() != tabula::TABULA_SQLPARSE &&
        error.ErrorCode() != tabula::TABULA_INVALIDFILTER) {
      std::abort();
    }
  }
  CursorFilter(text, static_cast<std::uint8_t>(data[0] >> 2));
  return 0;
}
