// TSqlStatement and the executor's core: binding, the run of a statement's blocks, results,
// progress, transactions and the row sets of canned results.
#include "engine/sql/sql_statement.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/format/data_file_format.h"
#include "engine/format/values.h"
#include "engine/sql/sql_executor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace tabula {

namespace {

// Process-wide and atomic so every statement reads one setting; it starts on and is changed only
// through SetJoinOptimizeEnabled.
std::atomic<bool> join_optimize_enabled{true};

}  // namespace

// A table name with ".DAT" when it has no extension.
std::string DataFileName(const std::string& name) {
  // A dot counts as an extension only when it follows the last separator, and ':' counts as a
  // separator here, so "C:\data.d\orders" becomes "C:\data.d\orders.DAT" while "orders.db" is
  // returned unchanged.
  const std::size_t dot = name.find_last_of('.');
  const std::size_t slash = name.find_last_of("\\/:");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return name + ".DAT";
  }
  return name;
}

void RaiseSql(const std::string& message) {
  // Only the message is filled in; every other detail of the error is passed as an empty string.
  RaiseEngineError(TABULA_SQLPARSE, "", "", "", "", "", "", message);
}

// ---- Parameters and value texts ------------------------------------------------------------

TSqlParam TSqlParam::Text(std::string_view text) {
  TSqlParam param;
  param.DataType = fldString;
  // The parameter keeps its string type but stays NULL, so binding sees a typed NULL rather than
  // an empty string.
  if (text.empty()) return param;
  param.Null = false;
  param.Value.assign(text.begin(), text.end());
  // The terminator is part of Value, so Value.size() counts the NUL, as the parameter encoding
  // requires (e.g. "ab" gives a size of 3).
  param.Value.push_back(0);
  return param;
}

TSqlParam TSqlParam::Integer(std::int32_t value) {
  TSqlParam param;
  param.DataType = fldInteger;
  param.Null = false;
  param.Value.resize(4);
  // The integer is stored as a 4-byte fixed encoding, the same width as the record encoding of an
  // integer field.
  EncodeFixed32(param.Value.data(), static_cast<std::uint32_t>(value));
  return param;
}

std::string SqlValueText(const TFieldDescriptor& field, const std::uint8_t* value) {
  switch (field.FieldType) {
    case fldBoolean:
      // A boolean is read as a 16-bit value, and any non-zero value prints as "True".
      return DecodeFixed16(value) != 0 ? "True" : "False";
    case fldString:
      return std::string(reinterpret_cast<const char*>(value),
                         strnlen(reinterpret_cast<const char*>(value), field.FieldSize + 1u));
    case fldBytes:
    case fldVarBytes: {
      static const char* digits = "0123456789ABCDEF";
      std::string text;
      // A varbytes value starts with a 16-bit length, capped at FieldSize, and its bytes follow
      // that prefix; plain bytes always print their full FieldSize.
      const std::size_t size = field.FieldType == fldVarBytes
                                   ? std::min<std::size_t>(DecodeFixed16(value), field.FieldSize)
                                   : field.FieldSize;
      const std::uint8_t* bytes = field.FieldType == fldVarBytes ? value + 2 : value;
      for (std::size_t i = 0; i < size; ++i) {
        // Each byte becomes two upper-case hex digits, high nibble first: the byte 0x3C gives
        // "3C".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
      }
      return text;
    }
    case fldBCD: {
      // A plain decimal with the stored places and no thousands separators.
      std::string text;
      // If the BCD value cannot be converted, the result is an empty string.
      return BcdToText(value, &text) ? text : std::string();
    }
    default:
      break;
  }
  if (field.FieldType == fldFloat) {
    double d;
    // Copying through memcpy reads the 8-byte double without relying on the record's alignment.
    std::memcpy(&d, value, 8);
    return FormatFloat(d);
  }
  if (field.FieldType == fldDate)
    return FormatDate(static_cast<std::int32_t>(DecodeFixed32(value)));
  if (field.FieldType == fldTime)
    return FormatTime(static_cast<std::int32_t>(DecodeFixed32(value)));
  if (field.FieldType == fldTimeStamp) {
    double d;
    std::memcpy(&d, value, 8);
    return FormatTimeStamp(d);
  }
  // Any other type goes through the generic converter, working in a zeroed buffer. The copy leaves
  // the last byte free, and that byte is set to NUL again afterwards, so the buffer is always
  // terminated.
  std::uint8_t buffer[kConvertBufferSize] = {};
  std::memcpy(buffer, value, std::min<std::size_t>(FieldValueSize(field), kConvertBufferSize - 1));
  ConvertValue(field.FieldType, static_cast<std::uint32_t>(FieldValueSize(field)), field.FieldScale,
               buffer, 0, kConvertBufferSize, fldString);
  buffer[kConvertBufferSize - 1] = 0;
  return std::string(reinterpret_cast<const char*>(buffer));
}

// ---- Row sets ------------------------------------------------------------------------------

void TRowSet::SetLayout(std::vector<TFieldDescriptor> fields) {
  fields_ = std::move(fields);
  // AssignFieldLayout fills in each field's place in a row and returns the row width. Rows stored
  // under the old layout would be misread under the new one, so they are cleared.
  record_size_ = AssignFieldLayout(fields_);
  Clear();
}

std::uint8_t* TRowSet::Append() {
  // The new row is zero-filled. Resizing can move data_, so a pointer obtained from an earlier Row
  // or Append call may be invalid afterwards.
  data_.resize((count_ + 1) * record_size_, 0);
  return Row(count_++);
}

void TRowSet::Clear() {
  data_.clear();
  blobs_.clear();
  count_ = 0;
}

// `order` lists source row numbers and may repeat or leave some out; the row count becomes
// order.size(). blobs_ is left as it is, so the blob slots inside the copied rows still point at
// their texts.
void TRowSet::Reorder(const std::vector<std::size_t>& order) {
  std::vector<std::uint8_t> data(order.size() * record_size_);
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::memcpy(data.data() + i * record_size_, Row(order[i]), record_size_);
  }
  data_ = std::move(data);
  count_ = order.size();
}

void TRowSet::Truncate(std::size_t count) {
  // A count at or above the current one changes nothing.
  if (count >= count_) return;
  count_ = count;
  data_.resize(count_ * record_size_);
}

void TRowSet::Store(std::uint8_t* row, std::size_t i, const TExpToken& value) {
  const TFieldDescriptor& field = fields_[i];
  if (value.null) {
    StoreFieldValue(field, row, record_size_, nullptr, 0);
    return;
  }
  // BLOB bytes are kept outside the row in blobs_. The row's slot holds the 1-based position of
  // the text in that list, so the first stored BLOB gets slot value 1.
  if (field.FieldType == fldBlob) {
    blobs_.emplace_back(reinterpret_cast<const char*>(value.Value()),
                        std::min<std::size_t>(value.size, value.ValueCapacity()));
    if (IsMemoType(field.FieldType, field.FieldSubType)) {
      std::string& text = blobs_.back();
      const std::size_t nul = text.find('\0');
      // A memo text is cut at its first NUL; other BLOBs keep every byte.
      if (nul != std::string::npos) text.resize(nul);
    }
    std::uint8_t slot[kBlobValueSize] = {};
    EncodeFixed32(slot, static_cast<std::uint32_t>(blobs_.size()));
    StoreFieldValue(field, row, record_size_, slot, sizeof slot);
    return;
  }
  std::size_t size = std::min<std::size_t>(value.size, value.ValueCapacity());
  // A string is stored with its text length, which excludes the terminator.
  if (field.FieldType == fldString) size = value.StringValue().size();
  StoreFieldValue(field, row, record_size_, value.Value(), size);
}

void TRowSet::Fetch(const std::uint8_t* row, std::size_t i, TExpToken& value) const {
  const TFieldDescriptor& field = fields_[i];
  value.data_type = field.FieldType;
  value.subtype = field.FieldSubType;
  value.scale = field.FieldScale;
  // The buffer holds at least 8 bytes and is zeroed, so a string read into it always ends in NUL.
  value.SetSize(std::max<std::uint32_t>(field.PhysicalSize, 8));
  std::memset(value.Value(), 0, value.ValueCapacity());
  bool is_null = true;
  ReadFieldValue(field, row, record_size_, value.Value(), &is_null);
  value.null = is_null ? 1 : 0;
  value.size = field.PhysicalSize;
  if (field.FieldType == fldString) {
    // A string's size counts its NUL, matching the size convention of bound parameters.
    value.size = static_cast<std::uint32_t>(value.StringValue().size() + 1);
  } else if (field.FieldType == fldBlob && !is_null) {
    // The slot holds the 1-based position written by Store. The text is copied back with a
    // trailing NUL, but size excludes that NUL.
    const std::uint32_t at = DecodeFixed32(value.Value());
    const std::string& bytes = blobs_[at - 1u];
    value.SetSize(static_cast<std::uint32_t>(bytes.size() + 1));
    std::memcpy(value.Value(), bytes.data(), bytes.size());
    value.Value()[bytes.size()] = 0;
    value.size = static_cast<std::uint32_t>(bytes.size());
  }
}

// ---- The statement -------------------------------------------------------------------------

TSqlStatement::TSqlStatement(TDataDirectory& database) : database_(database) {}

// Exceptions from Unprepare are swallowed because a destructor must not throw.
TSqlStatement::~TSqlStatement() {
  try {
    Unprepare();
  } catch (...) {
  }
}

void TSqlStatement::SetJoinOptimizeEnabled(bool enabled) { join_optimize_enabled = enabled; }
bool TSqlStatement::JoinOptimizeEnabled() { return join_optimize_enabled; }

void TSqlStatement::Prepare(std::string_view text) {
  Unprepare();
  // Parsing happens into a local object, so a parse error leaves parsed_ null and the statement
  // unprepared; text_ is set only after a successful parse.
  auto parsed = std::make_unique<TQueryStatement>();
  parsed->Prepare(text);
  parsed_ = std::move(parsed);
  text_ = std::string(text);
}

void TSqlStatement::Unprepare() {
  // The result must be closed first because the result cursor is owned by the executor that the
  // next line destroys.
  CloseResult();
  executor_.reset();
  parsed_.reset();
  text_.clear();
}

bool TSqlStatement::Prepared() const { return parsed_ != nullptr && parsed_->Prepared(); }

std::size_t TSqlStatement::ParamCount() const { return parsed_ ? parsed_->Parameters().size() : 0; }

TDataCursor* TSqlStatement::Result() const { return executor_ ? executor_->result.get() : nullptr; }

void TSqlStatement::CloseResult() {
  result_live_ = false;
  result_read_only_ = true;
  // The flags are reset even when no result exists.
  if (!executor_ || !executor_->result) return;
  std::unique_ptr<TDataCursor> cursor = std::move(executor_->result);
  // The statement's own temporary result table is not closed here. Its cursor is parked in
  // kept_cursor_, where the next SELECT may reuse it.
  if (executor_->result_kept) {
    executor_->result_kept = false;
    executor_->kept_cursor_ = std::move(cursor);
    return;
  }
  cursor->Close(false);
}

void TSqlStatement::Execute() {
  if (!parsed_) RaiseSql("No SQL statement available");
  CloseResult();
  // The executor is created only once and then reused, so a kept result table outlives single
  // executions.
  if (!executor_) executor_ = std::make_unique<TSqlExecutor>(*this);
  rows_affected_ = 0;
  execution_time_ = 0;
  // The first statement is parsed already (by Prepare, or kept from the last execution).
  if (!parsed_->Prepared()) parsed_->Prepare(text_);
  std::int64_t saved_rows = 0;
  bool advanced = false;
  // The first pass runs the statement that is already parsed. Each later pass closes the previous
  // result and parses the next statement, so only the last SELECT's result is left.
  for (bool first = true;; first = false) {
    if (!first) {
      CloseResult();
      advanced = true;
      if (!parsed_->PrepareNext()) break;
    }
    const auto start = std::chrono::steady_clock::now();
    executor_->rows_affected = 0;
    const std::uint8_t kind = parsed_->StatementKind();
    statement_kind_ = kind;
    try {
      executor_->RunCurrent(*parsed_);
    } catch (...) {
      // The next execution starts again from the text's first statement.
      if (!first) parsed_->Unprepare();
      throw;
    }
    execution_time_ +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Example: an INSERT of 3 rows, START TRANSACTION (which saves 3), an UPDATE of 5 rows (total
    // 8), then ROLLBACK gives back 3. The transaction statements add nothing themselves.
    if (kind == skStartTransaction) {
      saved_rows = rows_affected_;
    } else if (kind == skRollback) {
      rows_affected_ = saved_rows;
    } else {
      rows_affected_ += executor_->rows_affected;
    }
    result_live_ = executor_->result_live;
    // A canned result is always read-only; a live result is read-only only when its cursor says
    // so.
    result_read_only_ =
        !executor_->result_live || (executor_->result && executor_->result->ReadOnly());
    if (!parsed_->HasMore()) break;
  }
  // Parsing the first statement again makes the next Execute start at the top of the text, and
  // keeps ParamCount about the first statement.
  if (advanced) parsed_->Prepare(text_);
}

// ---- The executor --------------------------------------------------------------------------

TSqlExecutor::TSqlExecutor(TSqlStatement& statement) : statement_(statement) {}

TSqlExecutor::~TSqlExecutor() {
  // Both cursors are released before their table is deleted. Any error from the deletion is
  // swallowed inside the destructor.
  result.reset();
  kept_cursor_.reset();
  if (!kept_table_.empty()) {
    try {
      Database().DeleteTable(kept_table_, true);
    } catch (...) {
    }
  }
}

TDataDirectory& TSqlExecutor::DatabaseOf(std::string* name, bool in_memory) {
  // Only '\\' and '/' split off a directory here. For example "data/orders" selects the database
  // "data" and rewrites *name to "orders". An in-memory name keeps its text and uses the
  // statement's database.
  const std::size_t slash = name->find_last_of("\\/");
  if (slash == std::string::npos || in_memory) return Database();
  const std::string directory = name->substr(0, slash);
  *name = name->substr(slash + 1);
  TDataSession& session = Database().Session();
  for (const auto& database : session.Databases()) {
    // A database already open in the session is reused. Otherwise the directory is opened with
    // itself passed as both arguments.
    if (SameNameTrimmed(database->Name(), directory)) return *database;
  }
  TDataDirectory* opened = session.OpenDatabase(directory, directory);
  return *opened;
}

TDataDirectory& TSqlExecutor::TargetOf(const TDataQuery& query, std::string* name, bool* memory) {
  // The target of a query is its first source table.
  const TSourceTable& target = query.source_tables[0];
  *name = target.table_name;
  TDataDirectory& database = DatabaseOf(name, target.memory);
  *memory = target.memory || database.InMemory();
  return database;
}

std::unique_ptr<TDataCursor> TSqlExecutor::OpenCursor(TDataDirectory& database,
                                                      const std::string& name, bool in_memory,
                                                      bool exclusive, bool natural_order) {
  auto cursor = std::make_unique<TDataCursor>(database);
  cursor->SetNaturalOrder(natural_order);
  // A table that the database lists already (a component has it open, perhaps named without
  // its extension) is opened under that entry's name, so that the statement shares its table
  // object, caches and locks instead of competing with a second object on the same files.
  const bool memory = in_memory || database.InMemory();
  const std::string file = DataFileName(name);
  const bool listed_as_written = database.FindTable(name, memory) != nullptr;
  // For example, if the database lists "orders", the cursor opens "orders"; otherwise it opens
  // "orders.DAT".
  cursor->SetTableName(listed_as_written ? name : file);
  cursor->SetInMemory(memory);
  cursor->SetExclusive(exclusive);
  if (statement_.PasswordCallback) {
    cursor->SetPasswordCallback(statement_.PasswordCallback, statement_.PasswordContext);
  }
  cursor->Open();
  return cursor;
}

const TSqlExecutor::TSubSelectValues* TSqlExecutor::SubSelect(const TDataQuery* query) const {
  auto at = sub_selects_.find(query);
  // Returns null for a query that has not been run as a sub-select during the current statement.
  return at == sub_selects_.end() ? nullptr : &at->second;
}

void TSqlExecutor::BeginProgress(std::int64_t total) {
  progress_total_ = total;
  // A last value of -1 makes sure the first Progress call always reports.
  progress_last_ = -1;
  const int steps = std::max<int>(1, statement_.database_.Session().ProgressSteps());
  // For example, 20 session steps give a step of 5. A setting of 0 is treated as 1, which gives a
  // step of 100.
  progress_step_ = std::max(1, 100 / steps);
  Progress(0);
}

void TSqlExecutor::Progress(std::int64_t done) {
  if (!statement_.OnProgress) return;
  // An unknown or zero total reports 100 straight away.
  const int percent =
      progress_total_ <= 0
          ? 100
          : static_cast<int>(std::min<std::int64_t>(100, done * 100 / progress_total_));
  // With a step of 5 and 10 last reported, 13 is skipped and 15 is reported. 100 is always
  // reported once, and the same percent is never reported twice.
  if (progress_last_ >= 0 && percent - progress_last_ < progress_step_ && percent != 100) return;
  if (percent == progress_last_) return;
  progress_last_ = percent;
  bool abort = false;
  statement_.OnProgress(percent, &abort);
  // Aborting is done by throwing EAbort out of the running statement.
  if (abort) throw EAbort();
}

void TSqlExecutor::BindParameters(TQueryStatement& parsed) {
  const auto& markers = parsed.Parameters();
  for (std::size_t i = 0; i < markers.size(); ++i) {
    TExpToken& node = *markers[i];
    const TSqlParam empty;
    // A marker without a value gets a default parameter, which is NULL with type fldUnknown.
    const TSqlParam& param = i < statement_.params_.size() ? statement_.params_[i] : empty;
    node.data_type = param.DataType;
    node.subtype = param.SubType;
    node.scale = param.Scale;
    node.null = param.Null ? 1 : 0;
    const std::size_t size = param.Value.size();
    // The buffer is one byte longer than the value and at least 8 bytes, and it is zeroed, so a
    // string value always has a terminator.
    node.SetSize(static_cast<std::uint32_t>(std::max<std::size_t>(size + 1, 8)));
    std::memset(node.Value(), 0, node.ValueCapacity());
    if (size > 0) std::memcpy(node.Value(), param.Value.data(), size);
    if (param.DataType == fldString) {
      // A string's size is worked out again from the text up to its first NUL, plus one for the
      // NUL.
      node.size = static_cast<std::uint32_t>(node.StringValue().size() + 1);
    } else if (param.DataType == fldBlob && IsMemoType(param.DataType, param.SubType)) {
      node.size = static_cast<std::uint32_t>(size + 1);
    } else {
      node.size = static_cast<std::uint32_t>(size);
    }
    if (param.DataType == fldUnknown) node.null = 1;
  }
}

void TSqlExecutor::RunCurrent(TQueryStatement& parsed) {
  BindParameters(parsed);
  // Values from the previous statement of the text must not be seen by this one.
  sub_selects_.clear();
  // Sub-selects first, the last registered (the innermost) first.
  const auto& queries = parsed.Queries();
  // The queries are walked in reverse, so an inner sub-select's values already exist when an outer
  // one that uses them runs.
  for (auto it = queries.rbegin(); it != queries.rend(); ++it) {
    if ((*it)->role == TQueryRole::qrSubSelect) RunSubSelect(**it);
  }
  TDataQuery& master = *parsed.MasterQuery();
  switch (master.statement_kind) {
    case skSelect:
      RunSelect(master);
      break;
    case skInsert:
      RunInsert(master);
      break;
    case skUpdate:
    case skDelete:
      RunUpdateOrDelete(master);
      break;
    case skCreateTable:
      RunCreateTable(master);
      break;
    case skCreateIndex:
      RunCreateIndex(master);
      break;
    case skDropTable:
      RunDropTable(master);
      break;
    case skDropIndex:
      RunDropIndex(master);
      break;
    case skAlterTable:
      RunAlterTable(master);
      break;
    case skStartTransaction:
    case skRollback:
    case skCommit:
      RunTransaction(master, master.statement_kind);
      break;
    default:
      RaiseSql("Unknown statement");
  }
}

void TSqlExecutor::RunSubSelect(TDataQuery& query) {
  TSelectRun run(*this, query);
  run.Prepare();
  // The entry is created before the column check, so a sub-select without exactly one column is
  // registered with no values.
  TSubSelectValues& values = sub_selects_[&query];
  if (run.ColumnCount() != 1) return;
  const TExpToken& type = run.ColumnType(0);
  values.type.reset(CopyExpTree(&type));
  values.language_id = run.LanguageId();
  values.sort_id = run.SortId();
  TRowSet rows;
  rows.SetLayout(run.ResultFields());
  run.Produce(rows);
  // A limit of -1 means that no row limit applies.
  run.Finish(rows, -1);
  for (std::size_t i = 0; i < rows.Count(); ++i) {
    TExpTokenPtr value = NewExpToken();
    rows.Fetch(rows.Row(i), 0, *value);
    values.values.push_back(std::move(value));
  }
  std::stable_sort(values.values.begin(), values.values.end(),
                   [&](const TExpTokenPtr& a, const TExpTokenPtr& b) {
                     // NULL values sort before all others; other values are compared using the
                     // sub-select's language and sort ids. The stable sort keeps equal values in
                     // the order they were produced.
                     if (a->null || b->null) return a->null && !b->null;
                     return CompareValues(*a, *b, values.language_id, values.sort_id) < 0;
                   });
}

namespace {

bool SameLayout(const std::vector<TFieldDescriptor>& a, const std::vector<TFieldDescriptor>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only name, type, subtype, size and scale are compared; the layout offsets come from
    // AssignFieldLayout on both sides.
    if (a[i].FieldName != b[i].FieldName || a[i].FieldType != b[i].FieldType ||
        a[i].FieldSubType != b[i].FieldSubType || a[i].FieldSize != b[i].FieldSize ||
        a[i].FieldScale != b[i].FieldScale) {
      return false;
    }
  }
  return true;
}

}  // namespace

void TSqlExecutor::RunSelect(TDataQuery& query) {
  TSelectRun run(*this, query);
  run.Prepare();
  std::vector<std::unique_ptr<TSelectRun>> parts;
  std::vector<TFieldDescriptor> fields = run.ResultFields();
  // A block's union_all flag tells how the part after it joins.
  std::vector<bool> keep_duplicates;
  for (TDataQuery *before = &query, *part = query.union_next; part != nullptr;
       before = part, part = part->union_next) {
    auto part_run = std::make_unique<TSelectRun>(*this, *part);
    part_run->Prepare();
    // keep_duplicates[p] belongs to parts[p] and comes from the block before it.
    keep_duplicates.push_back(before->union_all);
    const char* kind = before->union_all ? "UNION ALL" : "UNION";
    if (part_run->ColumnCount() != run.ColumnCount()) {
      RaiseSql(std::string("The number of columns  in the ") + kind +
               " query must match the  number of columns in the master query");
    }
    for (std::size_t i = 0; i < run.ColumnCount(); ++i) {
      const TExpToken& a = run.ColumnType(i);
      const TExpToken& b = part_run->ColumnType(i);
      if (a.data_type != b.data_type) {
        RaiseSql("Type mismatch between column expression '" + part_run->ColumnText(i) +
                 "' in the " + kind + " query and column expression '" + run.ColumnText(i) +
                 "' in the master query");
      }
      // A text column is as wide as the widest of the parts.
      if (a.data_type == fldString && b.size > fields[i].FieldSize + 1u) {
        // Example: a master width of 10 and a part whose b.size is 21 (20 characters plus NUL)
        // give a width of 20. The width is capped at 250.
        fields[i].FieldSize = static_cast<std::uint8_t>(std::min<std::uint32_t>(b.size - 1, 250));
      }
    }
    parts.push_back(std::move(part_run));
  }

  // Only a single-block select that can be live opens a cursor on its source; its record count
  // becomes the rows affected.
  if (parts.empty() && run.CanBeLive()) {
    result = run.OpenLive();
    result_live = true;
    rows_affected = result->GetRecordCount();
    return;
  }

  // The result table: the statement's own in-memory table (kept for the next execution when
  // its columns stay the same), or the table INTO names.
  std::unique_ptr<TDataCursor> table;
  if (query.has_into) {
    std::string name = query.into_table;
    TDataDirectory& database = DatabaseOf(&name, query.into_memory);
    TDataDirectory* target = &database;
    // INTO MEMORY writes to the session's "Memory" database rather than to the database that
    // DatabaseOf found.
    if (query.into_memory) {
      target = Database().Session().OpenDatabase("Memory", "");
    }
    const std::string file = DataFileName(name);
    const bool memory = query.into_memory || target->InMemory();
    // An existing table of that name is replaced.
    if (target->TableExists(file, memory)) target->DeleteTable(file, memory);
    TDataCursor creator(*target);
    creator.SetTableName(file);
    creator.SetInMemory(memory);
    TTableDefinition definition;
    definition.Fields = fields;
    creator.CreateTable(definition);
    table = OpenCursor(*target, file, query.into_memory, true);
    // An INTO table is not kept, so CloseResult closes it instead of parking it.
    result_kept = false;
  } else {
    if (kept_cursor_) {
      // The result table of the last execution.
      std::vector<TFieldDescriptor> wanted = fields;
      // The wanted fields get their layout assigned, so they can be compared like for like with
      // the kept table's descriptors.
      AssignFieldLayout(wanted);
      if (SameLayout(kept_cursor_->Descriptors(), wanted)) {
        kept_cursor_->EmptyTable();
        table = std::move(kept_cursor_);
      } else {
        kept_cursor_.reset();
        // A kept table with different columns is deleted, and a new one is created below.
        Database().DeleteTable(kept_table_, true);
        kept_table_.clear();
      }
    }
    if (!table) {
      const std::string name = Database().MakeTempTableName(true);
      TDataCursor creator(Database());
      creator.SetTableName(name);
      creator.SetInMemory(true);
      TTableDefinition definition;
      definition.Fields = fields;
      creator.CreateTable(definition);
      table = OpenCursor(Database(), name, true, true);
      // The name is remembered so that the executor's destructor can delete the table.
      kept_table_ = name;
    }
    result_kept = true;
  }

  // WITH LOCKS: every source table stays read-locked while the rows are produced, so that no
  // other process changes them meanwhile.
  struct TReadLocks {
    std::vector<TDataCursor*> cursors;
    // The destructor ends the reads even when producing rows throws. Only cursors whose BeginRead
    // succeeded are in the list.
    ~TReadLocks() {
      for (TDataCursor* cursor : cursors) {
        try {
          cursor->EndRead();
        } catch (...) {
        }
      }
    }
  } locks;
  if (query.with_locks) {
    for (auto& source : run.Sources()) {
      source->cursor->BeginRead();
      locks.cursors.push_back(source->cursor.get());
    }
  }
  TRowSet rows;
  // The rows use the result table's own layout, so each finished row can be copied into the table
  // image as it is.
  rows.SetLayout(table->Descriptors());
  run.Produce(rows);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    TSelectRun* part = parts[p].get();
    TRowSet own;
    own.SetLayout(part->ResultFields());
    part->Produce(own);
    TExpTokenPtr value = NewExpToken();
    for (std::size_t r = 0; r < own.Count(); ++r) {
      std::uint8_t* row = rows.Append();
      for (std::size_t i = 0; i < run.ColumnCount(); ++i) {
        own.Fetch(own.Row(r), i, *value);
        const TFieldDescriptor& field = rows.Fields()[i];
        if (!value->null && (field.FieldType == fldString)) {
          // A part's text is cut to the result column's width before it is stored.
          std::string text = value->StringValue().substr(0, field.FieldSize);
          value->SetStringValue(text);
        }
        rows.Store(row, i, *value);
      }
    }
    // A plain UNION removes duplicates among all the rows collected so far, including earlier
    // parts.
    if (!keep_duplicates[p]) TSelectRun::MakeDistinct(rows);
  }
  run.Finish(rows, statement_.MaxRowCount);

  // Rows into the table.
  const std::size_t size = rows.RecordSize();
  std::vector<std::uint8_t> image(size);
  const auto& descriptors = table->Descriptors();
  for (std::size_t r = 0; r < rows.Count(); ++r) {
    std::memcpy(image.data(), rows.Row(r), size);
    for (const TFieldDescriptor& field : descriptors) {
      if (field.FieldType != fldBlob) continue;
      bool is_null = true;
      std::uint8_t slot[kBlobValueSize] = {};
      ReadFieldValue(field, image.data(), size, slot, &is_null);
      // The BLOB field is set to null in the image; its bytes are then written through the table's
      // BLOB calls, and any non-zero code raises a table error.
      StoreFieldValue(field, image.data(), size, nullptr, 0);
      if (is_null) continue;
      const std::string& bytes = rows.Blobs()[DecodeFixed32(slot) - 1u];
      std::uint32_t length = 0;
      std::uint16_t code =
          table->OpenBlob(field.FieldNo, image.data(), TDataCursor::bmWrite, true, &length);
      if (code == 0) {
        code =
            table->PutBlob(field.FieldNo, image.data(), 0, static_cast<std::uint32_t>(bytes.size()),
                           reinterpret_cast<const std::uint8_t*>(bytes.data()));
      }
      if (code != 0) RaiseTableError(code, table->TableName());
    }
    table->PostInsert(image.data(), false);
  }
  // The cursor is placed before the first row, as Execute promises for a result.
  table->SetToBegin();
  rows_affected = static_cast<std::int64_t>(rows.Count());
  result = std::move(table);
  result_live = false;
}

}  // namespace tabula
