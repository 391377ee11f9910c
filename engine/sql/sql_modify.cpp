// INSERT, UPDATE and DELETE (with their commit intervals and own transactions), the table and
// index statements and the transaction statements.
#include <algorithm>
#include <cstring>
#include <set>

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

TExpTokenPtr FieldTypeNode(const TFieldDescriptor& field) {
  TExpTokenPtr node = NewExpToken();
  node->kind = nkConstant;
  node->data_type =
      IsAutoIncField(field.FieldType, field.FieldSubType) ? fldInteger : field.FieldType;
  node->subtype = field.FieldSubType;
  node->size = field.FieldType == fldString ? field.FieldSize + 1u : field.PhysicalSize;
  node->scale = field.FieldScale;
  return node;
}

// The value converted to the field's type; TABULA_SQLPARSE "Type mismatch between column ..."
// when it does not convert.
TExpTokenPtr ConvertForField(TExpTokenPtr value, const TFieldDescriptor& field,
                             const std::string& text, const char* statement) {
  if (value->null) return value;
  // Texts and bytes go into BLOB columns as they are.
  if (field.FieldType == fldBlob &&
      (value->data_type == fldString || value->data_type == fldBytes ||
       value->data_type == fldVarBytes || value->data_type == fldBlob)) {
    return value;
  }
  TExpTokenPtr type = FieldTypeNode(field);
  const bool same = value->data_type == type->data_type;
  bool ok = true;
  TExpTokenPtr converted = same ? std::move(value) : ConvertExpValue(std::move(value), *type, &ok);
  if (!ok) {
    RaiseSql("Type mismatch between column " + field.FieldName + " and constant value " + text +
             " in " + statement + " statement");
  }
  return converted;
}

// Stores a converted value into field `field` of `image` through the cursor (BLOB values as
// the value's contents).
void StoreInto(TDataCursor& cursor, std::uint8_t* image, const TFieldDescriptor& field,
               const TExpToken& value) {
  if (field.FieldType == fldBlob) {
    std::uint32_t length = 0;
    std::uint16_t code =
        cursor.OpenBlob(field.FieldNo, image, TDataCursor::bmReadWrite, true, &length);
    if (code == 0) code = cursor.TruncateBlob(field.FieldNo, image, 0);
    if (code == 0 && !value.null) {
      std::size_t size = std::min<std::size_t>(value.size, value.ValueCapacity());
      if (IsMemoType(field.FieldType, field.FieldSubType) || value.data_type == fldString) {
        size = strnlen(reinterpret_cast<const char*>(value.Value()), size);
      }
      code =
          cursor.PutBlob(field.FieldNo, image, 0, static_cast<std::uint32_t>(size), value.Value());
    }
    if (code != 0) RaiseTableError(code, cursor.TableName(), field.FieldName);
    return;
  }
  if (value.null) {
    cursor.SetField(field.FieldNo, image, nullptr, 0);
    return;
  }
  std::size_t size = std::min<std::size_t>(value.size, value.ValueCapacity());
  if (field.FieldType == fldString) size = value.StringValue().size();
  cursor.SetField(field.FieldNo, image, value.Value(), size);
}

const TFieldDescriptor* FindField(const TDataCursor& cursor, const std::string& name) {
  for (const TFieldDescriptor& field : cursor.Descriptors()) {
    if (SameNameTrimmed(field.FieldName, name)) return &field;
  }
  return nullptr;
}

// ---- Definitions of CREATE TABLE, CREATE INDEX and ALTER TABLE.

TTypeCheckOptions ColumnCheckOptions(const TDataDirectory& database) {
  TTypeCheckOptions options;
  options.error_code = TABULA_SQLPARSE;
  options.database_name = database.DisplayName();
  options.context = "column definition";
  return options;
}

// The field a column definition describes (its number left to the caller); TABULA_SQLPARSE
// for data type arguments out of range.
TFieldDescriptor ColumnField(const TCreateField& item, const TTypeCheckOptions& options) {
  TExpToken* type = item.data_type.get();
  CheckDataTypeArguments(options, type, 1, nullptr);
  TFieldDescriptor field;
  field.FieldName = item.name;
  field.FieldDescription = item.description;
  field.FieldType = type->data_type;
  field.FieldSubType = type->subtype;
  if (type->data_type == fldString) {
    field.FieldSize = static_cast<std::uint8_t>(
        std::min<std::uint32_t>(type->size > 0 ? type->size - 1 : 0, kMaxFieldSize));
  } else if (HasDeclaredSize(type->data_type)) {
    field.FieldSize = static_cast<std::uint8_t>(std::min<std::uint32_t>(type->size, kMaxFieldSize));
  }
  field.FieldScale = type->scale;
  field.Required = item.required;
  if (item.has_default) field.DefaultValue = item.default_value;
  if (item.has_min) field.MinValue = item.min_value;
  if (item.has_max) field.MaxValue = item.max_value;
  field.CharCase = item.char_case;
  return field;
}

// The FieldNo of the field named `column`; "Invalid field name ... specified for " `what`.
std::uint16_t FieldNumberOf(const std::vector<TFieldDescriptor>& fields, const std::string& column,
                            const char* what) {
  for (const TFieldDescriptor& field : fields) {
    if (SameNameTrimmed(field.FieldName, column)) return field.FieldNo;
  }
  RaiseSql("Invalid field name '" + column + "' specified for " + what);
}

// A primary key or CREATE INDEX definition over `fields` (the key length left to the engine,
// which computes it from the fields).
TIndexDefinition IndexOfConstraint(const TCreateIndex& item,
                                   const std::vector<TFieldDescriptor>& fields) {
  TIndexDefinition index;
  index.Name = item.primary ? std::string() : item.name;
  for (const std::string& column : item.columns) {
    index.FieldNumbers.push_back(FieldNumberOf(fields, column, "index"));
    index.FieldDescending.push_back(item.descending);
  }
  index.Descending = item.descending;
  index.CaseInsensitive = item.no_case;
  index.Unique = item.primary || item.unique;
  index.Compression = item.compression;
  return index;
}

// The table options given to CREATE or ALTER TABLE, over what `definition` holds. Options
// not given leave it as it is; text-index parameters not given stay absent (the defaults at
// CREATE TABLE, the table's own at ALTER TABLE).
void ApplyTableOptions(const TDataQuery& query, TTableDefinition* definition) {
  const TTableOptions& options = query.table_options;
  if (!options.text_index_columns.empty()) {
    TTextIndexDefinition text;
    for (const std::string& column : options.text_index_columns) {
      text.FieldNumbers.push_back(FieldNumberOf(definition->Fields, column, "text index"));
    }
    if (options.has_stop_words) text.StopWords = options.stop_words;
    if (options.has_space_chars) text.SpaceChars = options.space_chars;
    if (options.has_include_chars) text.IncludeChars = options.include_chars;
    definition->TextIndex = std::move(text);
  }
  if (options.has_description) definition->Description = options.description;
  if (options.blob_block_size > 0) {
    definition->BlobBlockSize = static_cast<std::uint16_t>(options.blob_block_size);
  }
  if (options.has_user_major_version) {
    definition->UserMajorVersion = static_cast<std::uint16_t>(options.user_major_version);
  }
  if (options.has_user_minor_version) {
    definition->UserMinorVersion = static_cast<std::uint16_t>(options.user_minor_version);
  }
  if (options.has_last_autoinc) definition->LastRecordID = options.last_autoinc;
  if (query.has_language) {
    definition->LocaleID = query.language_id;
    definition->SortID = query.sort_id;
  }
  if (!query.password.empty()) {
    definition->Encrypted = true;
    definition->Password = query.password;
  }
}

// The engine's definition of an index the table has.
// A data-changing statement's transaction: its own (committed every interval and at the end,
// rolled back on an error) when the database has none running.
class TChangeTransaction {
 public:
  TChangeTransaction(TDataDirectory& database, const TDataQuery& query, std::int32_t record_size)
      : database_(database), flush_(query.commit_flush) {
    own_ = !database.InTransaction();
    if (query.commit_interval > 0) {
      interval_ = query.commit_interval;
    } else if (own_) {
      const TDataSession& session = database.Session();
      const std::int64_t by_size =
          2LL * session.DataBufferSize() / std::max<std::int32_t>(record_size, 1);
      interval_ =
          std::max<std::int64_t>(1, std::min<std::int64_t>(by_size, session.DataBufferCount()));
    }
    if (own_) database_.StartTransaction(true);
  }
  ~TChangeTransaction() {
    if (own_ && database_.InTransaction()) {
      try {
        database_.Rollback(true);
      } catch (...) {
      }
    }
  }
  // After one change: commits when the interval is full.
  void Changed() {
    if (interval_ <= 0 || ++pending_ < interval_) return;
    pending_ = 0;
    database_.Commit(true, flush_, true);
    database_.StartTransaction(true);
  }
  void Finish() {
    if (own_) database_.Commit(true, flush_, true);
  }

 private:
  TDataDirectory& database_;
  bool flush_;
  bool own_ = false;
  std::int64_t interval_ = 0;
  std::int64_t pending_ = 0;
};

}  // namespace

// ---- INSERT --------------------------------------------------------------------------------

void TSqlExecutor::RunInsert(TDataQuery& query) {
  std::string name;
  bool memory = false;
  TDataDirectory& database = TargetOf(query, &name, &memory);
  std::unique_ptr<TDataCursor> cursor = OpenCursor(database, name, memory);
  if (query.no_autoinc) cursor->SetSuppressAutoInc(true);
  // The target fields, by the column list or all of them.
  std::vector<const TFieldDescriptor*> fields;
  if (query.update_fields.size() == 1 && query.update_fields[0].column_name == "*") {
    for (const TFieldDescriptor& field : cursor->Descriptors()) fields.push_back(&field);
  } else {
    for (const TUpdateField& item : query.update_fields) {
      const TFieldDescriptor* field = FindField(*cursor, item.column_name);
      if (field == nullptr) {
        RaiseSql("Invalid column name '" + item.column_name + "' or table correlation name '" +
                 item.table_name + "' specified in table columns");
      }
      fields.push_back(field);
    }
  }
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
  if (query.insert_source == nullptr) {
    if (query.update_values.size() != fields.size()) {
      RaiseSql("The number of values must match the number of table columns");
    }
    std::vector<TExpTokenPtr> values;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      TExpTokenPtr tree(CopyExpTree(query.update_values[i].expression.get()));
      TTypeCheckOptions options;
      options.error_code = TABULA_SQLPARSE;
      options.database_name = database.DisplayName();
      options.resolve_columns = false;
      options.context = "value expression";
      TypeCheck(options, nullptr, &tree);
      TExpTokenPtr value = Evaluate(*tree, nullptr, nullptr, cursor->LocaleID(), cursor->SortID());
      values.push_back(ConvertForField(std::move(value), *fields[i],
                                       query.update_values[i].expression_text, "INSERT"));
    }
    TChangeTransaction transaction(database, query, cursor->RecordSize());
    cursor->InitRecord(image.data());
    for (std::size_t i = 0; i < fields.size(); ++i)
      StoreInto(*cursor, image.data(), *fields[i], *values[i]);
    cursor->PostInsert(image.data(), false);
    transaction.Finish();
    rows_affected = 1;
    return;
  }
  // INSERT ... SELECT: the rows first, then appended one by one.
  TSelectRun run(*this, *query.insert_source);
  run.Prepare();
  if (run.ColumnCount() != fields.size()) {
    RaiseSql("The number of values must match the number of table columns");
  }
  TRowSet rows;
  rows.SetLayout(run.ResultFields());
  run.Produce(rows);
  run.Finish(rows, -1);
  TChangeTransaction transaction(database, query, cursor->RecordSize());
  BeginProgress(static_cast<std::int64_t>(rows.Count()));
  for (std::size_t r = 0; r < rows.Count(); ++r) {
    cursor->InitRecord(image.data());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      TExpTokenPtr value = NewExpToken();
      rows.Fetch(rows.Row(r), i, *value);
      value = ConvertForField(std::move(value), *fields[i], run.ColumnText(i), "INSERT");
      StoreInto(*cursor, image.data(), *fields[i], *value);
    }
    cursor->PostInsert(image.data(), false);
    ++rows_affected;
    transaction.Changed();
    Progress(static_cast<std::int64_t>(r + 1));
  }
  transaction.Finish();
}

// ---- UPDATE and DELETE ---------------------------------------------------------------------

void TSqlExecutor::RunUpdateOrDelete(TDataQuery& query) {
  const bool update = query.statement_kind == skUpdate;
  TSelectRun run(*this, query);
  run.OpenSources(false);
  run.PlanCondition();
  TSqlSource& target = *run.Sources()[0];
  std::vector<const TFieldDescriptor*> fields;
  std::vector<TExpTokenPtr> trees;
  if (update) {
    TTypeCheckOptions options;
    options.error_code = TABULA_SQLPARSE;
    options.database_name = Database().DisplayName();
    options.context = "value expression";
    for (std::size_t i = 0; i < query.update_fields.size(); ++i) {
      const TFieldDescriptor* field = FindField(*target.cursor, query.update_fields[i].column_name);
      if (field == nullptr) {
        RaiseSql("Invalid column name '" + query.update_fields[i].column_name +
                 "' or table correlation name '" + query.update_fields[i].table_name +
                 "' specified in table columns");
      }
      fields.push_back(field);
      TExpTokenPtr tree(CopyExpTree(query.update_values[i].expression.get()));
      TypeCheck(options, &run, &tree);
      trees.push_back(std::move(tree));
    }
  }
  // Pass 1: the records the condition selects, and for UPDATE their new values.
  std::vector<std::int32_t> records;
  std::set<std::int32_t> seen;
  TRowSet values;
  if (update) {
    std::vector<TFieldDescriptor> layout;
    for (const TFieldDescriptor* field : fields) {
      TFieldDescriptor copy = *field;
      copy.FieldNo = static_cast<std::uint16_t>(layout.size() + 1);
      if (IsAutoIncField(copy.FieldType, copy.FieldSubType)) copy.FieldSubType = fldstNone;
      layout.push_back(copy);
    }
    AssignFieldLayout(layout);
    values.SetLayout(layout);
  }
  run.Walk([&]() {
    const std::int32_t record = target.cursor->RecordNo();
    if (!seen.insert(record).second) return true;
    records.push_back(record);
    if (update) {
      std::uint8_t* row = values.Append();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        static const std::uint8_t dummy = 0;
        TExpTokenPtr value = Evaluate(*trees[i], &dummy, &run, run.LanguageId(), run.SortId());
        value = ConvertForField(std::move(value), values.Fields()[i],
                                query.update_values[i].expression_text, "UPDATE");
        values.Store(row, i, *value);
      }
    }
    return true;
  });
  // Pass 2: each record changed through a cursor of its own, without filters.
  std::string name = target.def->table_name;
  TDataDirectory& database = DatabaseOf(&name, target.def->memory);
  std::unique_ptr<TDataCursor> cursor = OpenCursor(database, name, target.def->memory, false, true);
  std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor->RecordSize()));
  TChangeTransaction transaction(database, query, cursor->RecordSize());
  BeginProgress(static_cast<std::int64_t>(records.size()));
  TExpTokenPtr value = NewExpToken();
  for (std::size_t r = 0; r < records.size(); ++r) {
    std::uint8_t bookmark[4];
    EncodeFixed32(bookmark, static_cast<std::uint32_t>(records[r]));
    if (!cursor->SetToBookmark(bookmark, false, false)) continue;
    std::memcpy(image.data(), cursor->RecordImage().data(), image.size());
    if (update) {
      if (cursor->FetchCurrent(image.data(), true) != 0) continue;
      try {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          values.Fetch(values.Row(r), i, *value);
          StoreInto(*cursor, image.data(), *fields[i], *value);
        }
        cursor->PostEdit(image.data(), true, false);
      } catch (...) {
        cursor->CancelEdit();
        cursor->FreeAllBlobs();
        throw;
      }
    } else {
      if (cursor->FetchCurrent(image.data(), false) != 0) continue;
      cursor->DeleteCurrent(image.data(), false);
    }
    ++rows_affected;
    transaction.Changed();
    Progress(static_cast<std::int64_t>(r + 1));
  }
  transaction.Finish();
}

// ---- Tables and indexes --------------------------------------------------------------------

void TSqlExecutor::RunCreateTable(TDataQuery& query) {
  std::string name;
  bool memory = false;
  TDataDirectory& database = TargetOf(query, &name, &memory);
  const std::string file = DataFileName(name);
  if (database.TableExists(file, memory)) {
    if (query.if_not_exists) return;
    RaiseTableError(TABULA_TABLEEXISTS, file);
  }
  TTableDefinition definition;
  const TTypeCheckOptions options = ColumnCheckOptions(database);
  for (const TCreateField& item : query.create_fields) {
    TFieldDescriptor field = ColumnField(item, options);
    // Fields, and the index definitions naming them, are numbered by position.
    field.FieldNo = static_cast<std::uint16_t>(definition.Fields.size() + 1);
    definition.Fields.push_back(field);
  }
  for (const TCreateIndex& item : query.create_indexes) {
    TIndexDefinition index = IndexOfConstraint(item, definition.Fields);
    if (item.primary) {
      definition.Indexes.insert(definition.Indexes.begin(), index);
    } else {
      definition.Indexes.push_back(index);
    }
  }
  ApplyTableOptions(query, &definition);
  TDataCursor creator(database);
  creator.SetTableName(file);
  creator.SetInMemory(memory);
  creator.CreateTable(definition);
}

void TSqlExecutor::RunCreateIndex(TDataQuery& query) {
  std::string name;
  bool memory = false;
  TDataDirectory& database = TargetOf(query, &name, &memory);
  std::unique_ptr<TDataCursor> cursor = OpenCursor(database, name, memory, true);
  for (const TCreateIndex& item : query.create_indexes) {
    if (item.if_not_exists && cursor->IndexSlotOf(item.name) >= 0 &&
        !TrimBlanks(item.name).empty()) {
      continue;
    }
    cursor->AddIndex(IndexOfConstraint(item, cursor->Descriptors()));
  }
  cursor->Close(true);
}

void TSqlExecutor::RunAlterTable(TDataQuery& query) {
  std::string name;
  bool memory = false;
  TDataDirectory& database = TargetOf(query, &name, &memory);
  // The table's definition as it is, read through an exclusive cursor (which also shows that
  // no one else has the table open); the same cursor, closed again, restructures it.
  std::unique_ptr<TDataCursor> cursor = OpenCursor(database, name, memory, true);
  TTableDefinition definition = cursor->TableDefinition();
  cursor->Close(true);

  // Every current field keeps its number, so that it keeps its values (converted when it is
  // redefined); a new field gets a number no current field has.
  std::uint16_t next_number = 0;
  for (const TFieldDescriptor& field : definition.Fields)
    next_number = std::max(next_number, field.FieldNo);
  std::vector<TFieldDescriptor>& fields = definition.Fields;
  const auto find_column = [&](const std::string& column) {
    for (auto at = fields.begin(); at != fields.end(); ++at) {
      if (SameNameTrimmed(at->FieldName, column)) return at;
    }
    RaiseSql("Column " + column + " not found");
  };
  // AT n is 1-based; a position past the end (or none) is the end.
  const auto place = [&](TFieldDescriptor field, int position) {
    const std::size_t at = position >= 1 ? static_cast<std::size_t>(position - 1) : fields.size();
    fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(std::min(at, fields.size())),
                  std::move(field));
  };
  // The statement keeps its column actions and its primary key actions apart; the column
  // actions go first (each in the order written), so that a primary key may name a column
  // the same statement adds.
  const TTypeCheckOptions options = ColumnCheckOptions(database);
  for (const TCreateField& item : query.create_fields) {
    if (item.action == faAdd) {
      TFieldDescriptor field = ColumnField(item, options);
      field.FieldNo = ++next_number;
      place(std::move(field), item.position);
      continue;
    }
    const auto at = find_column(item.name);
    const TFieldDescriptor old = *at;
    const int old_position = static_cast<int>(at - fields.begin()) + 1;
    fields.erase(at);
    if (item.action == faDrop) {
      // An index over a dropped column has nothing left to order by: it goes with the column
      // (the restructure would otherwise refuse the definition for naming a missing field).
      std::erase_if(definition.Indexes, [&](const TIndexDefinition& index) {
        return std::find(index.FieldNumbers.begin(), index.FieldNumbers.end(), old.FieldNo) !=
               index.FieldNumbers.end();
      });
      continue;
    }
    // REDEFINE: the column as now written, under its new name when one is given, at its old
    // place unless AT names another.
    TFieldDescriptor field = ColumnField(item, options);
    field.FieldName = item.new_name.empty() ? old.FieldName : item.new_name;
    field.FieldNo = old.FieldNo;
    place(std::move(field), item.position > 0 ? item.position : old_position);
  }
  for (const TCreateIndex& item : query.create_indexes) {
    auto primary = std::find_if(definition.Indexes.begin(), definition.Indexes.end(),
                                [](const TIndexDefinition& index) { return index.Name.empty(); });
    if (item.action == faAdd && primary != definition.Indexes.end()) {
      RaiseSql("Cannot REDEFINE the primary key using the ADD keyword");
    }
    if (primary != definition.Indexes.end()) definition.Indexes.erase(primary);
    if (item.action != faDrop) {
      definition.Indexes.insert(definition.Indexes.begin(), IndexOfConstraint(item, fields));
    }
  }
  // Without TEXT INDEX the table keeps its text index (over the columns still there).
  ApplyTableOptions(query, &definition);
  TRestructureOptions restructure;
  if (query.table_options.has_last_autoinc) restructure.LastRecordID = definition.LastRecordID;
  restructure.NoBackup = query.table_options.no_backup;
  cursor->RestructureTable(definition, restructure);
}

void TSqlExecutor::RunDropTable(TDataQuery& query) {
  std::string name;
  bool memory = false;
  TDataDirectory& database = TargetOf(query, &name, &memory);
  const std::string file = DataFileName(name);
  if (query.if_exists && !database.TableExists(file, memory)) return;
  TDataCursor cursor(database);
  cursor.SetTableName(file);
  cursor.SetInMemory(memory);
  cursor.DeleteTable();
}

void TSqlExecutor::RunDropIndex(TDataQuery& query) {
  std::string name;
  bool memory = false;
  TDataDirectory& database = TargetOf(query, &name, &memory);
  if (query.if_exists && !database.TableExists(DataFileName(name), memory)) return;
  std::unique_ptr<TDataCursor> cursor = OpenCursor(database, name, memory, true);
  if (query.if_exists &&
      (cursor->IndexSlotOf(query.index_name) < 1 || TrimBlanks(query.index_name).empty())) {
    return;
  }
  cursor->DeleteIndex(query.index_name);
  cursor->Close(true);
}

// ---- Transactions --------------------------------------------------------------------------

void TSqlExecutor::RunTransaction(TDataQuery& query, std::uint8_t kind) {
  TDataDirectory& database = Database();
  const std::string name = database.Name().empty() ? database.DisplayName() : database.Name();
  if (kind == skStartTransaction) {
    if (database.InTransaction()) {
      RaiseSql("Transaction already in progress for database '" + name + "'");
    }
    const int code = database.StartTransaction();
    if (code < 0) RaiseEngineError(static_cast<std::uint16_t>(-code), "", "", name, "", "", "", "");
    return;
  }
  if (!database.InTransaction()) {
    RaiseSql("Transaction not in progress for database '" + name + "'");
  }
  const int code = kind == skCommit ? database.Commit(true, query.flush) : database.Rollback();
  if (code < 0) RaiseEngineError(static_cast<std::uint16_t>(-code), "", "", name, "", "", "", "");
}

}  // namespace tabula
