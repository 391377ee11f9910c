/*
 * Drives the dataset framework through an in-memory subclass and checks what it does: the order of
 * events and the states they end in, post errors and aborts, navigation at both ends, a data
 * link's window of buffered records, field conversion and lookup by name, calculated fields,
 * Locate, Lookup and filtering, field data links and deferred opening. TMemoryDataSet keeps each
 * row as a byte image plus a serial identifier that serves as its bookmark, and it answers the
 * framework's Internal* and buffer calls from these. Its cursor pos_ runs from -1, before the
 * first row, to RowCount(), after the last. LogEvents and the optional log record which handlers
 * and internal steps ran, and in what order. The ParamsTest cases check SQL marker parsing and
 * parameter values on their own.
 */
#include "components/dataset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "components/data_link.h"
#include "components/params.h"
#include "engine/base/coding.h"

namespace tabula {
namespace {

// A dataset over rows kept in memory, enough to drive the framework: each row is the values
// of its fields in the stored form, each behind a null flag. Record buffers hold the row image,
// the calculated part, a bookmark flag and the row's identifier as its bookmark.
class TMemoryDataSet : public TDataSet {
 public:
  // Three data fields in this order. Their stored layout puts a null flag before each value, as
  // OffsetOf and row_size_ describe, and Name holds up to 10 bytes.
  explicit TMemoryDataSet(std::vector<std::string>* log = nullptr) : log_(log) {
    FieldDefs().Add("Id", ftInteger);
    FieldDefs().Add("Name", ftString, 10);
    FieldDefs().Add("Active", ftBoolean);
  }
  // Tears the dataset down while this class's overrides still exist; once the base destructor
  // runs, virtual calls no longer reach them.
  ~TMemoryDataSet() override { DestroyDataSet(); }

  // Appends a stored row directly (not through the dataset).
  void AddRow(std::int32_t id, const std::string& name) {
    // Zero-filled, so Active stays null and Name stays terminated. Byte 0 is Id's null flag and
    // bytes 1..4 its value; byte 5 is Name's flag and bytes 6..16 its text; bytes 17..19 hold
    // Active.
    std::vector<std::uint8_t> row(row_size_, 0);
    row[0] = 1;
    EncodeFixed32(&row[1], static_cast<std::uint32_t>(id));
    row[5] = 1;
    // At most 10 bytes are copied, so byte 16 stays zero and StoredName can find the end of the
    // text.
    std::memcpy(&row[6], name.data(), std::min<std::size_t>(name.size(), 10));
    // The row identifier comes from next_id_ and does not depend on the Id field value, so rows
    // with equal Ids still get distinct bookmarks.
    rows_.push_back({next_id_++, row});
  }
  int RowCount() const { return static_cast<int>(rows_.size()); }
  // Reads the stored text as a C string from byte 6 of the image, just after Name's null flag; it
  // needs the zero byte that the layout keeps after the text.
  std::string StoredName(int row) const {
    return reinterpret_cast<const char*>(&rows_[static_cast<std::size_t>(row)].image[6]);
  }

  // Reads from the active record buffer. Data fields sit at their fixed offset in the row image,
  // and calculated fields sit after the image at the offset the framework gives them. Returns
  // false for a null value and leaves buffer untouched.
  bool GetFieldData(const TField& field, std::uint8_t* buffer) const override {
    const std::uint8_t* record = ActiveBuffer();
    if (record == nullptr) return false;
    const std::uint8_t* area =
        field.Calculated() ? record + row_size_ + field.Offset() : record + OffsetOf(field);
    if (area[0] == 0) return false;
    std::memcpy(buffer, area + 1, field.DataSize());
    return true;
  }
  void SetFieldData(TField& field, const std::uint8_t* value, std::size_t size) override {
    // Writes are accepted only in the edit, insert and calculated-field states; browsing and the
    // other states raise an error instead.
    if (State() != dsEdit && State() != dsInsert && State() != dsCalcFields) {
      DatabaseError(kNotEditing);
    }
    std::uint8_t* record = ActiveBuffer();
    std::uint8_t* area =
        field.Calculated() ? record + row_size_ + field.Offset() : record + OffsetOf(field);
    // Flag and value are zeroed first. A shorter value therefore leaves a terminator behind, and a
    // null value (value == nullptr) leaves the flag at 0. The copy is cut to the field's data
    // size.
    std::memset(area, 0, 1 + field.DataSize());
    if (value != nullptr) {
      area[0] = 1;
      std::memcpy(area + 1, value, std::min(size, field.DataSize()));
    }
    // CalculatedFieldsFollowTheRecord shows Twice recomputed right after Id is set, before any
    // post.
    FieldChanged(field);
  }

  // When set, the next InternalPost raises a database error and clears the flag, so exactly one
  // attempt fails.
  bool fail_post_once = false;

 protected:
  void Log(const std::string& text) {
    if (log_ != nullptr) log_->push_back(text);
  }
  void InternalInitFieldDefs() override {}
  // CreateFields builds the field objects from FieldDefs when the dataset opens; the cursor then
  // starts before the first row.
  void InternalOpen() override {
    CreateFields();
    pos_ = -1;
  }
  void InternalClose() override {}
  // -1 and RowCount() are the positions just outside the rows, so the following gmNext or gmPrior
  // fetch lands on the first or the last row.
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = RowCount(); }
  // Fetches the row after, before or at pos_ into buffer. It then marks the row current, stores
  // its identifier as the bookmark, computes calculated fields and applies the filter. A rejected
  // row is skipped by looping on for gmNext and gmPrior, but gives grError for gmCurrent. For
  // example, with names Ann, bob, Bobby and Cy and a filter for three-letter names, gmNext from
  // bob skips Bobby and Cy and returns grEOF.
  TGetResult GetRecord(std::uint8_t* buffer, TGetMode mode, bool) override {
    for (;;) {
      if (mode == gmNext) {
        // The first check keeps pos_ from growing past RowCount() on repeated fetches at the end;
        // the second reports the step off the last row. gmPrior mirrors this at -1.
        if (pos_ >= RowCount()) return grEOF;
        if (++pos_ >= RowCount()) return grEOF;
      } else if (mode == gmPrior) {
        if (pos_ < 0) return grBOF;
        if (--pos_ < 0) return grBOF;
      } else if (pos_ < 0 || pos_ >= RowCount()) {
        return grError;
      }
      const Row& row = rows_[static_cast<std::size_t>(pos_)];
      std::memcpy(buffer, row.image.data(), row_size_);
      // The bookmark flag and identifier go after the row image and the calculated part, at
      // InfoOffset().
      buffer[InfoOffset()] = bfCurrent;
      EncodeFixed32(buffer + InfoOffset() + 1, static_cast<std::uint32_t>(row.id));
      GetCalcFields(buffer);
      if (FilterRecord(buffer)) return grOK;
      if (mode == gmCurrent) return grError;
    }
  }
  // Row image, calculated part, one flag byte and a 4-byte identifier. With no calculated fields
  // this is 20 + 0 + 5 = 25 bytes.
  std::size_t RecordBufferSize() const override { return InfoOffset() + 5; }
  // Zeroes the whole buffer, so every field of a new record starts null.
  void InternalInitRecord(std::uint8_t* buffer) override {
    std::memset(buffer, 0, RecordBufferSize());
  }
  // Logged so the event test can see the internal step fall between BeforeEdit and AfterEdit.
  void InternalEdit() override { Log("InternalEdit"); }
  void InternalPost() override {
    Log("InternalPost");
    if (fail_post_once) {
      fail_post_once = false;
      DatabaseError("post failed");
    }
    // Only the row image is stored; calculated values are recomputed on each fetch.
    std::vector<std::uint8_t> image(ActiveBuffer(), ActiveBuffer() + row_size_);
    if (State() == dsInsert) {
      // The new row goes in at pos_ clamped to 0..RowCount(). A cursor at -1 gives 0, and a cursor
      // past the last row appends. The row gets a fresh identifier and becomes current.
      const int at = std::max(0, std::min(pos_, RowCount()));
      rows_.insert(rows_.begin() + at, {next_id_++, image});
      pos_ = at;
    } else {
      // An edit overwrites the current row in place, so posting an unmodified record rewrites the
      // same bytes.
      rows_[static_cast<std::size_t>(pos_)].image = image;
    }
  }
  void InternalDelete() override {
    // Removes the current row. The cursor then stays on the row that moved up or on the new last
    // row, and it becomes -1 when no row is left.
    rows_.erase(rows_.begin() + pos_);
    if (pos_ >= RowCount()) pos_ = RowCount() - 1;
  }
  void InternalSetToRecord(std::uint8_t* buffer) override {
    InternalGotoBookmark(buffer + InfoOffset() + 1);
  }
  // Scans every row for the identifier; when none matches, pos_ stays where it was.
  void InternalGotoBookmark(const std::uint8_t* bookmark) override {
    const auto id = static_cast<std::int32_t>(DecodeFixed32(bookmark));
    for (int i = 0; i < RowCount(); ++i) {
      if (rows_[static_cast<std::size_t>(i)].id == id) pos_ = i;
    }
  }
  std::size_t BookmarkSize() const override { return 4; }
  TBookmarkFlag GetBookmarkFlag(const std::uint8_t* buffer) const override {
    return static_cast<TBookmarkFlag>(buffer[InfoOffset()]);
  }
  void SetBookmarkFlag(std::uint8_t* buffer, TBookmarkFlag flag) override {
    buffer[InfoOffset()] = flag;
  }
  void GetBookmarkData(const std::uint8_t* buffer, std::uint8_t* data) const override {
    std::memcpy(data, buffer + InfoOffset() + 1, 4);
  }
  void SetBookmarkData(std::uint8_t* buffer, const std::uint8_t* data) override {
    std::memcpy(buffer + InfoOffset() + 1, data, 4);
  }
  // Zeroes the whole calculated part, so every calculated field reads as null until it is set.
  void ClearCalcFields(std::uint8_t* buffer) override {
    std::memset(buffer + row_size_, 0, CalcFieldsSize());
  }

 private:
  struct Row {
    std::int32_t id;
    std::vector<std::uint8_t> image;
  };
  static std::size_t OffsetOf(const TField& field) {
    // Entries 1 to 3 hold 0, 5 and 17, the starts of Id, Name and Active in the 1+4, 1+11, 1+2
    // layout.
    static const std::size_t kOffsets[] = {0, 0, 5, 17};
    return kOffsets[field.FieldNo()];
  }
  // The calculated part's size depends on the calculated fields added, so this offset moves with
  // them.
  std::size_t InfoOffset() const { return row_size_ + CalcFieldsSize(); }

  // Optional and not owned; when null, nothing is logged.
  std::vector<std::string>* log_;
  const std::size_t row_size_ = 20;  // 1+4, 1+11, 1+2
  std::vector<Row> rows_;
  // Starts at 1 and only grows, so an identifier is never reused after a delete.
  std::int32_t next_id_ = 1;
  int pos_ = -1;
};

void LogEvents(TDataSet& dataset, std::vector<std::string>& log) {
  // add returns a handler that captures the event name by value and the log by reference, so log
  // must outlive the dataset's handlers.
  auto add = [&log](const char* name) { return [&log, name](TDataSet&) { log.push_back(name); }; };
  dataset.BeforeOpen = add("BeforeOpen");
  dataset.AfterOpen = add("AfterOpen");
  dataset.BeforeClose = add("BeforeClose");
  dataset.AfterClose = add("AfterClose");
  dataset.BeforeInsert = add("BeforeInsert");
  dataset.AfterInsert = add("AfterInsert");
  dataset.BeforeEdit = add("BeforeEdit");
  dataset.AfterEdit = add("AfterEdit");
  dataset.BeforePost = add("BeforePost");
  dataset.AfterPost = add("AfterPost");
  dataset.BeforeCancel = add("BeforeCancel");
  dataset.AfterCancel = add("AfterCancel");
  dataset.BeforeDelete = add("BeforeDelete");
  dataset.AfterDelete = add("AfterDelete");
  dataset.BeforeScroll = add("BeforeScroll");
  dataset.AfterScroll = add("AfterScroll");
  dataset.BeforeRefresh = add("BeforeRefresh");
  dataset.AfterRefresh = add("AfterRefresh");
  dataset.OnNewRecord = add("OnNewRecord");
}

// Walks from First to Eof and collects Name. It leaves the cursor at the end, which later steps in
// a test must allow for.
std::vector<std::string> Names(TDataSet& dataset) {
  std::vector<std::string> names;
  for (dataset.First(); !dataset.Eof(); dataset.Next()) {
    names.push_back(dataset.FieldByName("name").AsString());
  }
  return names;
}

TEST(DataSetTest, OperationsFireTheirEventsInOrderAndEndInTheirStates) {
  std::vector<std::string> log;
  TMemoryDataSet dataset(&log);
  dataset.AddRow(1, "Ann");
  LogEvents(dataset, log);
  struct Row {
    const char* operation;
    std::function<void()> run;
    TDataSetState state;
    std::vector<std::string> events;
  };
  const std::vector<Row> rows = {
      {"open", [&] { dataset.Open(); }, dsBrowse, {"BeforeOpen", "AfterOpen", "AfterScroll"}},
      {"edit", [&] { dataset.Edit(); }, dsEdit, {"BeforeEdit", "InternalEdit", "AfterEdit"}},
      {"post unmodified",
       [&] { dataset.Post(); },
       dsBrowse,
       {"BeforePost", "InternalPost", "AfterPost"}},
      {"insert",
       [&] { dataset.Insert(); },
       dsInsert,
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      {"cancel", [&] { dataset.Cancel(); }, dsBrowse, {"BeforeCancel", "AfterCancel"}},
      {"append and post",
       [&] {
         dataset.Append();
         dataset.FieldByName("NAME").SetAsString("Bob");
         dataset.Post();
       },
       dsBrowse,
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll", "BeforePost",
        "InternalPost", "AfterPost"}},
      {"delete",
       [&] { dataset.Delete(); },
       dsBrowse,
       {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
      {"refresh", [&] { dataset.Refresh(); }, dsBrowse, {"BeforeRefresh", "AfterRefresh"}},
      {"close", [&] { dataset.Close(); }, dsInactive, {"BeforeClose", "AfterClose"}},
  };
  // Each step starts with an empty log, so it sees only its own events; the dataset carries its
  // state from one step to the next.
  for (const Row& row : rows) {
    log.clear();
    row.run();
    EXPECT_EQ(log, row.events) << row.operation;
    EXPECT_EQ(dataset.State(), row.state) << row.operation;
    dataset.AssertInvariants();
  }
  // Of the inserted records only Bob was posted, and Delete removed it as the current row, so Ann
  // is alone again and unchanged.
  EXPECT_EQ(dataset.RowCount(), 1);
  EXPECT_EQ(dataset.StoredName(0), "Ann");
}

TEST(DataSetTest, AbortInBeforePostKeepsTheRecordBeingInserted) {
  TMemoryDataSet dataset;
  dataset.Open();
  // Clears Name before aborting, to show that changes made in BeforePost stay in the record
  // buffer.
  dataset.BeforePost = [](TDataSet& d) {
    d.FieldByName("Name").Clear();
    throw EAbort();
  };
  dataset.Insert();
  dataset.FieldByName("Name").SetAsString("Eve");
  EXPECT_THROW(dataset.Post(), EAbort);
  // The abort leaves the dataset inserting with the handler's Clear kept; InternalPost was never
  // reached, so no row is stored.
  EXPECT_EQ(dataset.State(), dsInsert);
  EXPECT_TRUE(dataset.FieldByName("Name").IsNull());
  EXPECT_EQ(dataset.RowCount(), 0);
  dataset.BeforePost = nullptr;
  dataset.FieldByName("Name").SetAsString("Eve");
  dataset.Post();
  EXPECT_EQ(dataset.RowCount(), 1);
}

TEST(DataSetTest, PostErrorActionsRetryAbortOrFail) {
  TMemoryDataSet dataset;
  dataset.Open();
  // Each action gets a freshly inserted record. fail_post_once fails only the first InternalPost,
  // so daRetry's second attempt stores the row and the final count is 1.
  for (TDataAction action : {daRetry, daAbort, daFail}) {
    dataset.Insert();
    dataset.FieldByName("Name").SetAsString("X");
    dataset.fail_post_once = true;
    dataset.OnPostError = [action](TDataSet&, EDatabaseError&, TDataAction& a) { a = action; };
    if (action == daRetry) {
      dataset.Post();
      EXPECT_EQ(dataset.State(), dsBrowse);
    } else if (action == daAbort) {
      EXPECT_THROW(dataset.Post(), EAbort);
      EXPECT_EQ(dataset.State(), dsInsert);
      dataset.Cancel();
    } else {
      EXPECT_THROW(dataset.Post(), EDatabaseError);
      dataset.Cancel();
    }
  }
  EXPECT_EQ(dataset.RowCount(), 1);
}

TEST(DataSetTest, NavigationStopsAtBothEndsWithoutErrors) {
  TMemoryDataSet dataset;
  dataset.Open();
  EXPECT_TRUE(dataset.Bof());
  EXPECT_TRUE(dataset.Eof());
  EXPECT_TRUE(dataset.IsEmpty());
  dataset.Close();
  for (int i = 0; i < 5; ++i) dataset.AddRow(i, "R" + std::to_string(i));
  dataset.Open();
  EXPECT_TRUE(dataset.Bof()) << "open stands on the first record, as First() does";
  EXPECT_FALSE(dataset.Eof());
  EXPECT_EQ(Names(dataset), (std::vector<std::string>{"R0", "R1", "R2", "R3", "R4"}));
  // After Names the cursor is at Eof on R4. Moving further returns 0, the number of records
  // actually moved.
  EXPECT_EQ(dataset.MoveBy(1), 0);
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "R4");
  dataset.Prior();
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "R3");
  dataset.First();
  EXPECT_EQ(dataset.MoveBy(-1), 0);
  EXPECT_TRUE(dataset.Bof());
  // From R0 only four steps exist, so the count is 4 and Eof is set.
  EXPECT_EQ(dataset.MoveBy(10), 4);
  EXPECT_TRUE(dataset.Eof());
  dataset.Last();
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "R4");
  EXPECT_EQ(dataset.MoveBy(-3), -3);
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "R1");
}

// A grid-like link: reads every row of its window.
class TRowsLink : public TDataLink {
 public:
  // Makes each buffered record of the link's window active in turn, then restores the saved active
  // record so the caller's current row does not change.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    const int active = ActiveRecord();
    for (int i = 0; i < RecordCount(); ++i) {
      SetActiveRecord(i);
      rows.push_back(DataSet()->FieldByName("Name").AsString());
    }
    SetActiveRecord(active);
    return rows;
  }
};

TEST(DataSetTest, ALinkWindowFollowsTheActiveRecord) {
  TMemoryDataSet dataset;
  for (int i = 0; i < 8; ++i) dataset.AddRow(i, "R" + std::to_string(i));
  TDataSource source;
  source.SetDataSet(&dataset);
  TRowsLink link;
  link.SetBufferCount(3);
  link.SetDataSource(&source);
  dataset.Open();
  // A link window of three records makes the dataset keep as many buffers once it is open.
  EXPECT_EQ(dataset.BufferCount(), 3);
  EXPECT_EQ(link.Rows(), (std::vector<std::string>{"R0", "R1", "R2"}));
  struct Step {
    int move;
    std::vector<std::string> rows;
    int active_row;
    const char* current;
  };
  // Moving within the window only changes the active row: +2 from R0 reaches R2 at row 2. Moving
  // past an edge scrolls the window so the current record stays at that edge: +1 from R2 gives
  // R1..R3 with R3 at row 2.
  const std::vector<Step> steps = {
      {2, {"R0", "R1", "R2"}, 2, "R2"},  {1, {"R1", "R2", "R3"}, 2, "R3"},
      {3, {"R4", "R5", "R6"}, 2, "R6"},  {-2, {"R4", "R5", "R6"}, 0, "R4"},
      {-1, {"R3", "R4", "R5"}, 0, "R3"},
  };
  for (const Step& step : steps) {
    dataset.MoveBy(step.move);
    EXPECT_EQ(link.Rows(), step.rows) << step.move;
    EXPECT_EQ(link.ActiveRecord(), step.active_row) << step.move;
    EXPECT_EQ(dataset.FieldByName("Name").AsString(), step.current) << step.move;
    dataset.AssertInvariants();
  }
  // Inserting in the middle of a full window shows the new row in place of the active one.
  dataset.Insert();
  // The blank new record takes active row 0 and pushes R3 and R4 down; R5 drops out of the
  // three-record window.
  EXPECT_EQ(link.Rows(), (std::vector<std::string>{"", "R3", "R4"}));
  dataset.Cancel();
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "R3");
  dataset.Last();
  EXPECT_EQ(link.Rows(), (std::vector<std::string>{"R5", "R6", "R7"}));
}

TEST(DataSetTest, FieldsConvertBetweenTypesAndRefuseBadText) {
  TMemoryDataSet dataset;
  // Name holds "42", so it reads as the integer 42; Active was never set and is null.
  dataset.AddRow(41, "42");
  dataset.Open();
  TField& id = dataset.FieldByName("ID");
  TField& name = dataset.FieldByName("name");
  TField& active = dataset.FieldByName("Active");
  EXPECT_EQ(id.AsInteger(), 41);
  EXPECT_EQ(id.AsString(), "41");
  EXPECT_EQ(name.AsInteger(), 42);
  EXPECT_TRUE(active.IsNull());
  // A null boolean reads as false.
  EXPECT_FALSE(active.AsBoolean());
  EXPECT_THROW(name.SetAsString("x"), EDatabaseError);  // browsing
  dataset.Edit();
  struct Row {
    TField* field;
    std::string text;
    std::string read_back;
  };
  // Boolean text in either spelling reads back as True or False, and integer text is trimmed. An
  // empty text makes the field null and reads back empty. Name keeps only its first 10 bytes.
  const std::vector<Row> rows = {
      {&active, "true", "True"},
      {&active, "F", "False"},
      {&id, " 7 ", "7"},
      {&id, "", ""},
      {&name, "twelve chars", "twelve cha"},
      {&name, "", ""},
  };
  for (const Row& row : rows) {
    row.field->SetAsString(row.text);
    EXPECT_EQ(row.field->AsString(), row.read_back) << row.text;
  }
  EXPECT_THROW(id.SetAsString("7x"), EDatabaseError);
  EXPECT_THROW(active.SetAsString("maybe"), EDatabaseError);
  EXPECT_THROW(dataset.FieldByName("Missing"), EDatabaseError);
  EXPECT_TRUE(dataset.Modified());
  // All these writes stayed in the record buffer; Cancel discards them, and the stored 41 is read
  // again.
  dataset.Cancel();
  EXPECT_EQ(dataset.FieldByName("Id").AsInteger(), 41);
}

// Names are found without regard to case among many fields, including names whose hashes meet
// (same length, same first and last eight bytes) and bytes that only fold together by accident.
TEST(DataSetTest, FieldsAreFoundByNameAmongManyFields) {
  TMemoryDataSet dataset;
  const std::vector<std::string> names = {
      "Prefix__A__Suffix_",      "Prefix__B__Suffix_",     "Code0", "X",
      "Preferred_Alerts_Report", "Preferred_Agency_Report"};
  // Calculated fields can be added while closed and survive Open and Close, unlike the data
  // fields.
  for (const std::string& name : names) dataset.AddCalcField(name, ftInteger);
  for (int i = 0; i < 40; ++i) dataset.AddCalcField("Extra" + std::to_string(i), ftInteger);
  // Names are unique without regard to ASCII case, so code0 clashes with Code0.
  EXPECT_THROW(dataset.AddCalcField("code0", ftInteger), EDatabaseError);  // taken
  for (int pass = 0; pass < 2; ++pass) {
    dataset.Open();  // the data fields join ahead of the calculated ones
    struct Row {
      std::string lookup;
      std::string found;  // empty: none
    };
    const std::vector<Row> rows = {
        {"prefix__a__suffix_", "Prefix__A__Suffix_"},
        {"PREFIX__B__SUFFIX_", "Prefix__B__Suffix_"},
        {"Prefix__C__Suffix_", ""},
        {"CODE0", "Code0"},
        {std::string("CODE") + '\x10', ""},
        {"x", "X"},
        {"", ""},
        {"preferred_agency_report", "Preferred_Agency_Report"},
        {"Preferred_Alerts_Report", "Preferred_Alerts_Report"},
        {"extra39", "Extra39"},
        {"Extra40", ""},
        {"id", "Id"},
        {"NAME", "Name"},
        {"Nam", ""},
    };
    for (const Row& row : rows) {
      const TField* field = dataset.FindField(row.lookup);
      EXPECT_EQ(field == nullptr ? std::string() : field->FieldName(), row.found)
          << "pass " << pass << ": " << row.lookup;
    }
    // Fields keep the order in which they were added.
    EXPECT_EQ(dataset.FieldByName("extra7").Index(), dataset.FieldByName("EXTRA6").Index() + 1);
    EXPECT_THROW(dataset.FieldByName("Extra40"), EDatabaseError);
    dataset.Close();  // the data fields leave, the calculated ones stay
    EXPECT_EQ(dataset.FindField("Name"), nullptr);
    EXPECT_EQ(dataset.FindField("NAME"), nullptr) << "a name just looked up is not remembered";
    EXPECT_NE(dataset.FindField("EXTRA0"), nullptr);
  }
}

TEST(DataSetTest, FieldsLookedUpInARepeatingOrderAreFoundExactly) {
  // Loops an application might run over every record: the same names in one order, then in
  // another, with names that differ in case or in one byte, a missing name and the empty name.
  using TLoop = std::vector<std::pair<std::string, std::string>>;  // lookup, field found
  const std::vector<TLoop> loops = {
      {{"Alpha", "Alpha"}, {"Beta", "Beta"}, {"Gamma", "Gamma"}},
      {{"Gamma", "Gamma"}, {"ALPHA", "Alpha"}, {"Nope", ""}, {"beta", "Beta"}, {"", ""}},
      {{"Beta", "Beta"}, {"Betb", ""}, {"Beta", "Beta"}, {"alpha2", "Alpha2"}},
      {{"Id", "Id"}, {"Delta", "Delta"}, {"NAME", "Name"}, {"Delta", "Delta"}},
  };
  TMemoryDataSet dataset;
  for (const char* name : {"Alpha", "Beta", "Gamma", "Alpha2"}) {
    dataset.AddCalcField(name, ftInteger);
  }
  auto run = [&](const TLoop& loop, const std::string& when) {
    for (int round = 0; round < 3; ++round) {
      for (const auto& [lookup, found] : loop) {
        const TField* field = dataset.FindField(lookup);
        EXPECT_EQ(field == nullptr ? std::string() : field->FieldName(), found)
            << when << ", round " << round << ": " << lookup;
      }
    }
  };
  // Only the first three loops run while closed; the fourth needs Id, Name and Delta, which come
  // later.
  for (int i = 0; i < 3; ++i) run(loops[static_cast<std::size_t>(i)], "closed");
  // The field list changes: what was learnt about the old list is not used.
  dataset.AddCalcField("Delta", ftInteger);
  dataset.Open();
  for (const TLoop& loop : loops) run(loop, "open");
  dataset.Close();
  // Id and Name are gone once closed, while Delta and Alpha remain as calculated fields.
  run({{"Id", ""}, {"Delta", "Delta"}, {"NAME", ""}, {"Alpha", "Alpha"}}, "closed again");
}

TEST(DataSetTest, CalculatedFieldsFollowTheRecord) {
  TMemoryDataSet dataset;
  dataset.AddRow(2, "a");
  dataset.AddRow(5, "b");
  TField& twice = dataset.AddCalcField("Twice", ftInteger);
  dataset.OnCalcFields = [](TDataSet& d) {
    d.FieldByName("Twice").SetAsInteger(d.FieldByName("Id").AsInteger() * 2);
  };
  dataset.Open();
  // Id values 2 and 5 give 4 and 10.
  EXPECT_EQ(twice.AsInteger(), 4);
  dataset.Next();
  EXPECT_EQ(twice.AsInteger(), 10);
  dataset.Edit();
  dataset.FieldByName("Id").SetAsInteger(6);
  EXPECT_EQ(twice.AsInteger(), 12);
  dataset.Post();
  EXPECT_EQ(dataset.FieldByName("Twice").AsInteger(), 12);
}

TEST(DataSetTest, LocateAndFilterRecord) {
  TMemoryDataSet dataset;
  // Every row has Id 1; the rows differ only in Name and in their bookmarks.
  for (const char* name : {"Ann", "bob", "Bobby", "Cy"}) dataset.AddRow(1, name);
  dataset.Open();
  // Case-insensitive but not partial, so BOB matches bob and not Bobby.
  EXPECT_TRUE(dataset.Locate("Name", {"BOB"}, loCaseInsensitive));
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "bob");
  // Partial but case-sensitive: Bob is a prefix of Bobby, while bob starts with a small b.
  EXPECT_TRUE(dataset.Locate("Name", {"Bob"}, loPartialKey));
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "Bobby");
  // A failed Locate leaves the cursor where it was.
  EXPECT_FALSE(dataset.Locate("Name", {"Dan"}, 0));
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "Bobby");
  // Lookup reads another record without moving.
  EXPECT_EQ(dataset.Lookup("Name", {"Cy"}, "Name;Id"), (std::vector<std::string>{"Cy", "1"}));
  EXPECT_TRUE(dataset.Lookup("Name", {"Dan"}, "Id").empty());
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "Bobby");
  dataset.Next();
  EXPECT_EQ(dataset.FieldByName("Name").AsString(), "Cy");
  dataset.OnFilterRecord = [](TDataSet& d, bool& accept) {
    accept = d.FieldByName("Name").AsString().size() == 3;
  };
  // With the filter on, Names sees only Ann and bob, because GetRecord's fetch loop skips Bobby
  // and Cy.
  dataset.SetFiltered(true);
  EXPECT_EQ(Names(dataset), (std::vector<std::string>{"Ann", "bob"}));
}

// A control stand-in bound through a field data link, as a check box or an edit box is.
struct FakeControl {
  TFieldDataLink link;
  std::string shown;
  std::string typed;
  int refreshes = 0;
  // OnDataChange copies the field's text into shown and counts the calls; shown becomes empty
  // while there is no field. OnUpdateData writes typed into the field when the link asks the
  // control for its value.
  FakeControl() {
    link.OnDataChange = [this](TFieldDataLink& l) {
      ++refreshes;
      shown = l.Field() != nullptr ? l.Field()->AsString() : "";
    };
    link.OnUpdateData = [this](TFieldDataLink& l) { l.Field()->SetAsString(typed); };
  }
};

TEST(DataSetTest, FieldDataLinkEditsThroughTheControl) {
  TMemoryDataSet dataset;
  dataset.AddRow(1, "Ann");
  dataset.AddRow(2, "Bob");
  TDataSource source;
  source.SetDataSet(&dataset);
  FakeControl control;
  control.link.SetFieldName("name");
  control.link.SetDataSource(&source);
  // The field name is resolved only while the dataset is open.
  EXPECT_EQ(control.link.Field(), nullptr);
  dataset.Open();
  ASSERT_NE(control.link.Field(), nullptr);
  EXPECT_EQ(control.shown, "Ann");
  dataset.Next();
  EXPECT_EQ(control.shown, "Bob");

  // The user types: the link enters edit mode with its notifications suspended, so the
  // control's own text survives; posting asks the control for its value.
  control.typed = "Bea";
  const int before = control.refreshes;
  control.link.SuspendDataChange();
  EXPECT_TRUE(control.link.Edit());
  control.link.Modified();
  control.link.ResumeDataChange();
  EXPECT_EQ(control.refreshes, before);
  EXPECT_EQ(dataset.State(), dsEdit);
  dataset.Post();
  // Row 1 is Bob's row, overwritten in place by InternalPost's edit branch.
  EXPECT_EQ(dataset.StoredName(1), "Bea");
  EXPECT_EQ(control.shown, "Bea");

  // Reset discards the control's change.
  control.link.Edit();
  control.typed = "Zed";
  control.link.Modified();
  // Reset clears the link's modified mark, so the following Post does not take Zed from the
  // control.
  control.link.Reset();
  EXPECT_FALSE(control.link.IsModified());
  dataset.Post();  // unmodified: nothing written
  EXPECT_EQ(dataset.StoredName(1), "Bea");

  // A read-only link neither edits nor writes.
  control.link.SetReadOnly(true);
  EXPECT_FALSE(control.link.Edit());
  EXPECT_EQ(dataset.State(), dsBrowse);
  dataset.Close();
  // Closing the dataset drops the link's field again.
  EXPECT_EQ(control.link.Field(), nullptr);
}

TEST(DataSetTest, LoadingDefersOpeningUntilLoaded) {
  TMemoryDataSet dataset;
  dataset.BeginLoading();
  // While loading, SetActive(true) does not open the dataset; EndLoading opens it.
  dataset.SetActive(true);
  EXPECT_FALSE(dataset.Active());
  dataset.EndLoading();
  EXPECT_TRUE(dataset.Active());
}

TEST(ParamsTest, ParseSqlReplacesMarkersOutsideQuotes) {
  struct Row {
    std::string sql;
    std::string parsed;
    std::vector<std::string> names;
  };
  // Markers inside single, double or back quotes stay. A doubled colon outside quotes becomes one
  // colon and starts no marker. A name may hold digits and underscores and ends at a comma, and a
  // colon followed by a space is no marker.
  const std::vector<Row> rows = {
      {"select count( User_ID ) from Staff where User_ID = :cUserID",
       "select count( User_ID ) from Staff where User_ID = ?",
       {"cUserID"}},
      {"a = ':x' and b = \":y\" and c = `:z` and d = :w",
       "a = ':x' and b = \":y\" and c = `:z` and d = ?",
       {"w"}},
      {"t = '12::30' and u = 12::30 and v=:p1,:p_2",
       "t = '12::30' and u = 12:30 and v=?,?",
       {"p1", "p_2"}},
      {"x = : y", "x = : y", {}},
  };
  for (const Row& row : rows) {
    TParams params;
    EXPECT_EQ(params.ParseSQL(row.sql, true), row.parsed) << row.sql;
    std::vector<std::string> names;
    // Names come back in the order their markers appear.
    for (int i = 0; i < params.Count(); ++i) names.push_back(params.Items(i).Name());
    EXPECT_EQ(names, row.names) << row.sql;
  }
}

TEST(ParamsTest, ValuesTypesAndLookup) {
  TParams params;
  params.ParseSQL("select * from t where a = :A and b = :b", true);
  // ParamByName ignores case, so a finds A. A parameter has no type and is unbound until a value
  // is set.
  EXPECT_EQ(params.ParamByName("a").DataType(), ftUnknown);
  EXPECT_FALSE(params.ParamByName("a").Bound());
  params.ParamByName("a").SetAsString("x");
  params.ParamByName("B").SetAsInteger(5);
  // Setting a value sets the type too: ftString from SetAsString and ftInteger from SetAsInteger.
  EXPECT_EQ(params.ParamByName("a").DataType(), ftString);
  EXPECT_EQ(params.ParamByName("b").AsString(), "5");
  EXPECT_TRUE(params.ParamByName("b").Bound());
  try {
    params.ParamByName("c");
    FAIL();
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Parameter 'c' not found");
  }
  TParams again;
  again.ParseSQL("select * from t where b = :b", true);
  // Values are copied by parameter name, together with their types.
  again.AssignValues(params);
  EXPECT_EQ(again.ParamByName("b").AsInteger(), 5);
  EXPECT_EQ(again.ParamByName("b").DataType(), ftInteger);
}

}  // namespace
}  // namespace tabula
