// Our side through the engine cursor (TDataCursor), the way the table component drives it:
// record images filled with SetField and posted, key searches with Find on the current index,
// scans with GetNextRecord, transactions through the engine database; filters as expression
// filters (engine/sql/filter.h) added to a cursor; SQL through the engine's statement.
#include <algorithm>
#include <concepts>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_side.h"
#include "components/params.h"
#include "engine/base/coding.h"
#include "engine/format/data_file_format.h"
#include "engine/sql/filter.h"
#include "engine/sql/sql_statement.h"
#include "engine/storage/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace tabula::bench {

namespace {

// The engine's table file name with its extension, unlike the plain "Staff" table names of the
// other sides.
constexpr const char* kTableName = "Staff.dat";

// Field numbers of the staff table.
enum : std::uint16_t {
  // Field numbers start at 1 and follow the order of StaffDefinition's fields one by one:
  // Record_ID is 1 and Last_Updated 26; a field added to the definition must keep that order here.
  kRecordId = 1,
  kStaffId,
  kStaffName,
  kActive,
  kNutritionist,
  kCaseManager,
  kDriver,
  kVolunteer,
  kPassword,
  kAccessLevel,
  kUserId,
  kPreferredTab,
  kDSortOrder,
  kVisibleTabs,
  kDTab,
  kConserveResources,
  kPreferredDeliveryReport,
  kPreferredCounselingReport,
  kPreferredAlertsReport,
  kPreferredAgencyReport,
  kExecuteOnOpenQuery,
  kExecuteOnCloseQuery,
  kPrepareDataPrompt,
  kDisplayPreparedData,
  kCreateDate,
  kLastUpdated,
};

// Size defaults to 0 for the fixed-size types and the subtype to none; only Record_ID passes a
// subtype.
TFieldDescriptor Field(const char* name, std::uint8_t type, std::uint8_t size = 0,
                       std::uint8_t subtype = fldstNone) {
  TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSize = size;
  field.FieldSubType = subtype;
  return field;
}

// One ascending field per index; every index of the staff table is single-field.
TIndexDefinition Index(const char* name, std::uint16_t field, bool unique, bool no_case) {
  TIndexDefinition index;
  index.Name = name;
  index.FieldNumbers = {field};
  index.FieldDescending = {false};
  index.Unique = unique;
  index.CaseInsensitive = no_case;
  return index;
}

TTableDefinition StaffDefinition() {
  TTableDefinition definition;
  definition.Fields = {
      Field("Record_ID", fldInteger, 0, fldstAutoInc),
      Field("Staff_ID", fldInteger),
      Field("Staff_Name", fldString, 25),
      Field("Active", fldBoolean),
      Field("Nutritionist", fldBoolean),
      Field("Case_Manager", fldBoolean),
      Field("Driver", fldBoolean),
      Field("Volunteer", fldBoolean),
      Field("Password", fldString, 10),
      Field("Access_Level", fldString, 1),
      Field("User_ID", fldString, 12),
      Field("PreferredTab", fldString, 20),
      Field("DSort_Order", fldString, 15),
      Field("Visible_Tabs", fldInteger),
      Field("DTab", fldInteger),
      Field("Conserve_Resources", fldString, 1),
      Field("Preferred_Delivery_Report", fldInteger),
      Field("Preferred_Counseling_Report", fldInteger),
      Field("Preferred_Alerts_Report", fldInteger),
      Field("Preferred_Agency_Report", fldInteger),
      Field("Execute_OnOpen_Query", fldBoolean),
      Field("Execute_OnClose_Query", fldBoolean),
      Field("Prepare_Data_Prompt", fldString, 1),
      Field("Display_Prepared_Data", fldString, 1),
      Field("Create_Date", fldDate),
      Field("Last_Updated", fldTimeStamp),
  };
  // The unnamed unique index on the auto-increment Record_ID is the primary order; the three named
  // indexes match the SQLite side's, with STAFF_NAME and USER_ID case-insensitive.
  definition.Indexes = {
      Index("", kRecordId, true, false), Index("STAFF_NAME", kStaffName, false, true),
      Index("STAFF_ID", kStaffId, true, false), Index("USER_ID", kUserId, false, true)};
  return definition;
}

class TTabulaSide : public TBenchSide {
 public:
  explicit TTabulaSide(const TSideOptions& options) : options_(options) {
    session_ = std::make_unique<TDataSession>();
    // Buffer size and forced flushing are set on the session before any database opens, so every
    // table the side opens shares them.
    session_->SetDataBufferSize(
        static_cast<std::int32_t>(EngineDataBufferSize(options.CacheBytes)));
    session_->SetForceBufferFlush(options.Durability == TDurability::kDurable);
  }
  // Statements and cursors go before the database they were made on; the session owns the
  // database, so it is closed through the session, not deleted.
  ~TTabulaSide() override {
    statement_.reset();
    statement_.reset();
    filtered_.reset();
    natural_.reset();
    cursor_.reset();
    if (database_ != nullptr) session_->CloseDatabase(database_);
  }

  void CreateTable(const std::string& directory) override {
    UseDirectory(directory);
    // A cursor of its own, destroyed at the end of the call, so creating the table leaves no open
    // cursor behind.
    TDataCursor cursor(*database_);
    cursor.SetTableName(kTableName);
    cursor.CreateTable(StaffDefinition());
  }

  void Open(const std::string& directory) override {
    UseDirectory(directory);
    cursor_ = std::make_unique<TDataCursor>(*database_);
    cursor_->SetTableName(kTableName);
    cursor_->Open();
    // One record buffer sized to the table's record, shared by Insert, FindStaff, UpdateName and
    // Walk; key_image_ of the same size carries search keys apart from it.
    image_.assign(static_cast<std::size_t>(cursor_->RecordSize()), 0);
    key_image_.assign(image_.size(), 0);
    // The new cursor's index is not known to UseIndex, so the next UseIndex call always sets it,
    // even for a name equal to index_.
    index_unset_ = true;
  }

  void Close() override {
    statement_.reset();
    // The extra cursors close before cursor_; each is reset too, so Scan and PrepareFilter reopen
    // them after the next Open.
    if (filtered_ != nullptr) filtered_->Close();
    filtered_.reset();
    if (natural_ != nullptr) natural_->Close();
    natural_.reset();
    if (cursor_ != nullptr) cursor_->Close();
    cursor_.reset();
  }

  void StartTransaction() override { Check(database_->StartTransaction()); }
  void Commit() override {
    Check(database_->Commit(true, options_.Durability == TDurability::kDurable));
  }

  void Insert(const TStaffRow& row) override {
    std::uint8_t* image = image_.data();
    // InitRecord clears the image before the fields are set; Record_ID is left to the
    // auto-increment subtype.
    cursor_->InitRecord(image);
    SetInteger(kStaffId, row.StaffId);
    SetText(kStaffName, row.StaffName);
    SetBoolean(kActive, row.Active);
    SetBoolean(kNutritionist, row.Nutritionist);
    SetBoolean(kCaseManager, row.CaseManager);
    SetBoolean(kDriver, row.Driver);
    SetBoolean(kVolunteer, row.Volunteer);
    SetText(kPassword, row.Password);
    SetText(kAccessLevel, row.AccessLevel);
    SetText(kUserId, row.UserId);
    SetText(kPreferredTab, row.PreferredTab);
    SetText(kDSortOrder, row.DSortOrder);
    SetInteger(kVisibleTabs, row.VisibleTabs);
    SetInteger(kDTab, row.DTab);
    SetText(kConserveResources, row.ConserveResources);
    SetInteger(kPreferredDeliveryReport, row.PreferredDeliveryReport);
    SetInteger(kPreferredCounselingReport, row.PreferredCounselingReport);
    SetInteger(kPreferredAlertsReport, row.PreferredAlertsReport);
    SetInteger(kPreferredAgencyReport, row.PreferredAgencyReport);
    SetBoolean(kExecuteOnOpenQuery, row.ExecuteOnOpenQuery);
    SetBoolean(kExecuteOnCloseQuery, row.ExecuteOnCloseQuery);
    SetText(kPrepareDataPrompt, row.PrepareDataPrompt);
    SetText(kDisplayPreparedData, row.DisplayPreparedData);
    SetInteger(kCreateDate, row.CreateDate);
    std::uint64_t bits;
    // The double's bits are copied whole, not converted, and stored as an 8-byte fixed value in
    // the timestamp field.
    std::memcpy(&bits, &row.LastUpdated, sizeof bits);
    std::uint8_t value[8];
    EncodeFixed64(value, bits);
    cursor_->SetField(kLastUpdated, image, value, sizeof value);
    cursor_->PostInsert(image, false);
  }

  bool LookupByStaffId(std::int32_t staff_id, TText<25>* name) override {
    // FindStaff leaves the found record's image in image_, so the name is read from it without a
    // second fetch.
    if (!FindStaff(staff_id)) return false;
    ReadText(kStaffName, image_.data(), name);
    return true;
  }

  TScanResult Scan(bool by_name, const std::atomic<bool>* stop) override {
    TDataCursor* cursor = cursor_.get();
    if (by_name) {
      // Switches cursor_'s index, so the next FindStaff switches it back to STAFF_ID through
      // UseIndex.
      UseIndex("STAFF_NAME");
    } else {
      // Record-number order: a second cursor on the same table object, opened in natural order.
      if (natural_ == nullptr) {
        // Opened on the first natural scan and kept until Close or a change of directory, so later
        // scans skip the open.
        natural_ = std::make_unique<TDataCursor>(*database_);
        natural_->SetTableName(kTableName);
        natural_->SetNaturalOrder(true);
        natural_->Open();
      }
      cursor = natural_.get();
    }
    return Walk(*cursor, stop);
  }

  bool UpdateName(std::int32_t staff_id, const TText<25>& name) override {
    if (!FindStaff(staff_id)) return false;
    // The edit as the table component runs it: read the record for editing (locking it), change
    // the field, post and unlock.
    std::uint8_t* image = image_.data();
    // Reads the record again into image_ for the edit; a nonzero result means it could not be
    // read, reported as not found.
    if (cursor_->FetchCurrent(image, true) != 0) return false;
    SetText(kStaffName, name);
    cursor_->PostEdit(image, true, false);
    return true;
  }

  bool DeleteByStaffId(std::int32_t staff_id) override {
    if (!FindStaff(staff_id)) return false;
    // Deletes the record FindStaff positioned on; image_ holds its image.
    cursor_->DeleteCurrent(image_.data(), false);
    return true;
  }

  std::int64_t Count() override { return cursor_->GetRecordCount(); }

  void PrepareFilter(const TFilterCondition& condition) override {
    (void)condition;
    // The filter goes on a cursor of its own in record-number order, where the filter's bitmap
    // leads a walk from one passing record to the next (in index order a walk steps over every
    // key of the index and skips those the bitmap hides). It is open before the clock starts,
    // as an application's table is before it filters.
    if (filtered_ != nullptr) return;
    // Opened on the same database as cursor_, so records inserted through cursor_ are visible to
    // it.
    filtered_ = std::make_unique<TDataCursor>(*database_);
    filtered_->SetTableName(kTableName);
    filtered_->SetNaturalOrder(true);
    filtered_->Open();
  }

  std::int64_t ApplyFilter(const TFilterCondition& condition) override {
    // At most one filter is on the cursor: the previous condition's filter, at position 0, is
    // dropped before the new one is added.
    if (filtered_->FilterCount() != 0) filtered_->DropFilter(0);
    AddExpressionFilter(*filtered_, condition.Text(), TFilterOptions());
    return filtered_->GetRecordCount();
  }

  TScanResult ScanFiltered() override { return Walk(*filtered_, nullptr); }

  bool KeepsFilteredView() const override { return true; }

  void OpenSql(const std::string& directory) override { UseDirectory(directory); }

  void CreateStaffCopy(const std::string& name) override {
    TDataCursor cursor(*database_);
    cursor.SetTableName(name);
    cursor.CreateTable(StaffDefinition());
  }

  void DropNameIndex(const std::string& directory) override {
    // The exclusive cursor closes here; UseDirectory inside OpenExclusive keeps the side's other
    // cursors when the directory is unchanged.
    const std::unique_ptr<TDataCursor> cursor = OpenExclusive(directory);
    cursor->DeleteTableIndex("STAFF_NAME");
    cursor->Close();
  }

  void AddNameIndex(const std::string& directory) override {
    const std::unique_ptr<TDataCursor> cursor = OpenExclusive(directory);
    cursor->AddTableIndex(Index("STAFF_NAME", kStaffName, false, true));
    cursor->Close();
  }

  // The staff table's definition with every field keeping its number, and the new field under
  // a number no old field has.
  void AddColumn(const std::string& directory, const std::string& name, int size) override {
    // Unlike the other schema changes, this opens the cursor on its own with SetExclusive rather
    // than through OpenExclusive, because RestructureTable takes the cursor unopened.
    UseDirectory(directory);
    TTableDefinition definition = StaffDefinition();
    // Numbers 1 to 26 are written into each field so that the restructure matches old fields to
    // new by number.
    for (std::size_t i = 0; i < definition.Fields.size(); ++i) {
      definition.Fields[i].FieldNo = static_cast<std::uint16_t>(i + 1);
    }
    TFieldDescriptor added = Field(name.c_str(), fldString, static_cast<std::uint8_t>(size));
    // With the 26 staff fields the new field gets number 27, a number no old field has.
    added.FieldNo = static_cast<std::uint16_t>(definition.Fields.size() + 1);
    definition.Fields.push_back(added);
    TDataCursor cursor(*database_);
    cursor.SetTableName(kTableName);
    cursor.SetExclusive(true);
    TRestructureOptions options;
    options.NoBackup = true;
    const TRestructureResult result = cursor.RestructureTable(definition, options);
    // Anything but a completed full copy with no lost records throws, so the timing only counts
    // the rebuild that the SQLite side does.
    if (!result.Completed || result.Kind != TRestructureKind::kFullCopy ||
        result.RecordsLost != 0) {
      throw std::runtime_error("the restructure did not copy the table whole");
    }
  }

  // Counts cursor_'s field descriptors: 26 for the staff table as created.
  int ColumnCount() override { return static_cast<int>(cursor_->Descriptors().size()); }

  void CreateLevelsTable() override {
    TTableDefinition definition;
    definition.Fields = {Field("Access_Level", fldString, 1), Field("Level_Name", fldString, 20)};
    TDataCursor cursor(*database_);
    cursor.SetTableName("Levels");
    cursor.CreateTable(definition);
    cursor.Open();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cursor.RecordSize()));
    for (const auto& [level, name] :
         {std::pair{"W", "Write"}, {"R", "Read"}, {"O", "Own"}, {"A", "Admin"}}) {
      cursor.InitRecord(image.data());
      // Field 1 is Access_Level, always one letter, and field 2 Level_Name with strlen's length;
      // each record's image is cleared by InitRecord first.
      cursor.SetField(1, image.data(), reinterpret_cast<const std::uint8_t*>(level), 1);
      cursor.SetField(2, image.data(), reinterpret_cast<const std::uint8_t*>(name),
                      std::strlen(name));
      cursor.PostInsert(image.data(), false);
    }
  }

  // The engine's statement (engine/sql/sql_statement.h) without the query component: ":name"
  // markers become "?" and each parameter a text value.
  void PrepareSql(const std::string& sql) override {
    // Each call makes a new statement, which replaces and destroys the previous one.
    statement_ = std::make_unique<TSqlStatement>(*database_);
    TParams markers;
    const std::string text = markers.ParseSQL(sql, false);
    statement_->Prepare(text);
  }

  TSqlAnswer ExecuteSql(const std::vector<std::string>& params) override {
    std::vector<TSqlParam> values;
    // Every parameter goes in as text, in the order of the "?" markers.
    for (const std::string& param : params) values.push_back(TSqlParam::Text(param));
    statement_->SetParams(std::move(values));
    statement_->Execute();
    TSqlAnswer answer;
    TDataCursor* result = statement_->Result();
    // No result cursor means a statement that returns no rows, so only the affected row count is
    // reported.
    if (result == nullptr) {
      answer.RowsAffected = statement_->RowsAffected();
      return answer;
    }
    const std::vector<TFieldDescriptor>& fields = result->Descriptors();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(result->RecordSize()));
    // Starts at 256 bytes and grows to the largest field size met, never shrinking, so GetField
    // always has room for the value.
    std::vector<std::uint8_t> value(256);
    std::string row;
    result->SetToBegin();
    while (result->GetNextRecord(image.data()) == 0) {
      row.clear();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) row += '\t';
        value.resize(std::max<std::size_t>(value.size(), FieldValueSize(fields[i])));
        // Field numbers start at 1, so descriptor i is field i + 1; a true result marks a null
        // value.
        if (result->GetField(static_cast<std::uint16_t>(i + 1), image.data(), value.data())) {
          row += "NULL";
        } else {
          row += SqlValueText(fields[i], value.data());
        }
      }
      // First holds the first column of the first row: with "7\tSmith" it is "7".
      if (answer.Rows == 0) answer.First = row.substr(0, row.find('\t'));
      AddAnswerRow(row, &answer);
    }
    // The result cursor is closed once every row has been read.
    statement_->CloseResult();
    return answer;
  }

 private:
  // Reads Staff_ID, Staff_Name and User_ID of the records `cursor` shows, from the first on.
  TScanResult Walk(TDataCursor& cursor, const std::atomic<bool>* stop) {
    // Starts from the beginning each time, so a walk after a filter change sees the new filter
    // from its first record.
    cursor.SetToBegin();
    TScanResult result;
    // The walk reads into image_, so it overwrites whatever FindStaff or Insert left there.
    std::uint8_t* image = image_.data();
    std::uint8_t id[4];
    TText<25> name;
    TText<12> user;
    while (cursor.GetNextRecord(image) == 0) {
      cursor.GetField(kStaffId, image, id);
      ReadText(kStaffName, image, &name);
      ReadText(kUserId, image, &user);
      result.Checksum +=
          MixRecord(static_cast<std::int32_t>(DecodeFixed32(id)), name.View(), user.View());
      ++result.Count;
      // The stop flag is read only every 256 records: at Count 256, 512 and so on.
      if (stop != nullptr && (result.Count & 255) == 0 && stop->load(std::memory_order_relaxed)) {
        break;
      }
    }
    return result;
  }

  void UseDirectory(const std::string& directory) {
    // The paths are compared after normalizing, so two spellings of the same directory keep the
    // open database.
    if (database_ != nullptr && database_->Path() == NormalizeDirectory(directory)) return;
    statement_.reset();
    filtered_.reset();
    natural_.reset();
    cursor_.reset();
    // Cursors and the statement are released above before their database closes.
    if (database_ != nullptr) session_->CloseDatabase(database_);
    database_ = session_->OpenDatabase("", directory);
  }

  // A cursor of its own on the table, opened exclusively (index maintenance needs it).
  std::unique_ptr<TDataCursor> OpenExclusive(const std::string& directory) {
    UseDirectory(directory);
    auto cursor = std::make_unique<TDataCursor>(*database_);
    cursor->SetTableName(kTableName);
    cursor->SetExclusive(true);
    cursor->Open();
    return cursor;
  }

  void UseIndex(const std::string& name) {
    // Skips the change only when the cursor's index is known to be name already; SetIndexName is
    // not repeated on every lookup.
    if (name == index_ && !index_unset_) return;
    cursor_->SetIndexName(name);
    index_ = name;
    index_unset_ = false;
  }

  // Positions on the record with this staff number, its image in image_.
  bool FindStaff(std::int32_t staff_id) {
    UseIndex("STAFF_ID");
    std::uint8_t value[4];
    // The 4-byte key is set into key_image_, not image_, so a search never clears the record
    // buffer before the result arrives.
    EncodeFixed32(value, static_cast<std::uint32_t>(staff_id));
    cursor_->SetField(kStaffId, key_image_.data(), value, sizeof value);
    // Searches on the current index, STAFF_ID, and on a match places the found record's image in
    // image_.
    return cursor_->Find(false, key_image_.data(), false, 1, 0, image_.data());
  }

  void SetInteger(std::uint16_t field, std::int32_t value) {
    std::uint8_t bytes[4];
    EncodeFixed32(bytes, static_cast<std::uint32_t>(value));
    cursor_->SetField(field, image_.data(), bytes, sizeof bytes);
  }
  void SetBoolean(std::uint16_t field, bool value) {
    std::uint8_t bytes[2];
    // Booleans are stored as a 2-byte value, 1 for true and 0 for false.
    EncodeFixed16(bytes, value ? 1 : 0);
    cursor_->SetField(field, image_.data(), bytes, sizeof bytes);
  }
  template <std::size_t Capacity>
  void SetText(std::uint16_t field, const TText<Capacity>& text) {
    // text.size bytes without the terminating zero; SetField takes the length.
    cursor_->SetField(field, image_.data(), reinterpret_cast<const std::uint8_t*>(text.data),
                      text.size);
  }
  template <std::size_t Capacity>
  void ReadText(std::uint16_t field, const std::uint8_t* image, TText<Capacity>* out) {
    std::uint8_t value[256];
    const bool is_null = cursor_->GetField(field, image, value);
    // The value is read as zero-terminated text and its length capped at Capacity; a null field
    // gives an empty text.
    const std::size_t size = is_null ? 0 : strnlen(reinterpret_cast<const char*>(value), Capacity);
    std::memcpy(out->data, value, size);
    out->data[size] = '\0';
    out->size = static_cast<std::uint8_t>(size);
  }

  static void Check(int code) {
    if (code != 0) {
      // Zero is success; the code is reported without its sign: -5 and 5 both read "engine error
      // 5".
      throw std::runtime_error("engine error " + std::to_string(code < 0 ? -code : code));
    }
  }

  TSideOptions options_;
  std::unique_ptr<TDataSession> session_;
  // Not owned here: the session closes it, in UseDirectory and in the destructor.
  TDataDirectory* database_ = nullptr;  // owned by session_
  std::unique_ptr<TDataCursor> cursor_;
  std::unique_ptr<TDataCursor> natural_;   // record-number order, opened by the first such scan
  std::unique_ptr<TDataCursor> filtered_;  // record-number order with the filter workloads' filter
  std::unique_ptr<TSqlStatement> statement_;  // the SQL workloads' statement
  std::vector<std::uint8_t> image_;
  std::vector<std::uint8_t> key_image_;
  std::string index_;
  // True after Open, so UseIndex sets the index on a fresh cursor at least once.
  bool index_unset_ = true;
};

}  // namespace

// Returned behind the bench interface; the engine session is made at once, the database only on
// the first call that names a directory.
std::unique_ptr<TBenchSide> MakeTabulaSide(const TSideOptions& options) {
  return std::make_unique<TTabulaSide>(options);
}

}  // namespace tabula::bench
