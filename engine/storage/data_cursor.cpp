/*
 * Validates the value texts a field may carry, and carries out the cursor's table-level work.
 * Options may be set only while the cursor is closed. Open acquires the shared table object from
 * the database, runs the header, version and password checks, copies the table state, then picks
 * the starting order and position. If any step after the acquire fails, Open closes again and
 * rethrows, so a cursor with a table object always holds that table's state. Close gives back the
 * frame locks and the record lock, clears the state, and only then releases the table object.
 * Create, delete, rename, empty, table information and the field reads and writes raise a negative
 * database result as an engine error naming the table.
 */
#include "engine/storage/data_cursor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "engine/base/engine_error.h"
#include "engine/base/text.h"
#include "engine/format/collation.h"
#include "engine/index/keys.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace tabula {

namespace {

// A decimal integer with an optional sign, within [low, high].
bool IsIntegerText(const std::string& text, long double low, long double high) {
  // Accepts an optional sign followed by at least one digit; blanks are not digits, so an
  // untrimmed " 5" fails.
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  if (at == text.size()) return false;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // More than 25 digits is refused even when leading zeros keep the value small: a 1 after 25
  // zeros fails here.
  if (text.size() - at > 25) return false;
  // The range test runs on the long double value: "32768" against the SmallInt bound 32767 fails,
  // while "-32768" passes.
  const long double value = std::strtold(text.c_str(), nullptr);
  return value >= low && value <= high;
}

// Digits with at most one ".", an optional sign and, for floats, an exponent.
bool IsNumberText(const std::string& text, bool allow_exponent) {
  // Digits and one dot may come in any order after the sign, so "5.", ".5" and "5" pass, but "."
  // has no digit and fails.
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  bool digits = false;
  bool dot = false;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (std::isdigit(c)) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      // A second dot, or any other character, ends the mantissa; unless it starts an allowed
      // exponent, the final check refuses the text.
      break;
    }
  }
  if (!digits) return false;
  // An exponent needs at least one digit after its optional sign: "1e+5" passes and "1e" fails.
  // Without allow_exponent, "1e5" stops at the 'e' and fails.
  if (at < text.size() && allow_exponent && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    bool exponent_digits = false;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      ++at;
      exponent_digits = true;
    }
    if (!exponent_digits) return false;
  }
  return at == text.size();
}

// Splits `text` at `separator` into decimal numbers; false when a part is not one.
bool SplitNumbers(const std::string& text, char separator, std::vector<long>* parts) {
  parts->clear();
  std::size_t start = 0;
  while (true) {
    // A missing separator leaves end at npos, and substr then takes the rest of the text.
    const std::size_t end = text.find(separator, start);
    const std::string part = text.substr(start, end == std::string::npos ? end : end - start);
    // Each part needs 1 to 9 digits, so strtol cannot overflow a long. An empty part (two
    // separators together, or one at either end) fails the whole text.
    if (part.empty() || part.size() > 9) return false;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    parts->push_back(std::strtol(part.c_str(), nullptr, 10));
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Expects year-month-day after trimming: exactly three parts, year 1..9999 and month 1..12.
// IsValidDate checks the day against that year and month.
bool IsDateText(const std::string& text) {
  std::vector<long> parts;
  if (!SplitNumbers(TrimBlanks(text), '-', &parts) || parts.size() != 3) return false;
  if (parts[0] < 1 || parts[0] > 9999 || parts[1] < 1 || parts[1] > 12) return false;
  return IsValidDate(static_cast<int>(parts[0]), static_cast<int>(parts[1]),
                     static_cast<int>(parts[2]));
}

// Only the first "AM" is removed, wherever it stands; "PM" is looked for only when no "AM" is
// present. The rest must hold a colon, so a bare hour fails.
bool IsTimeText(const std::string& text) {
  std::string rest = UpperAscii(text);
  bool am = false;
  bool pm = false;
  if (std::size_t at = rest.find("AM"); at != std::string::npos) {
    am = true;
    rest.erase(at, 2);
  } else if (std::size_t at2 = rest.find("PM"); at2 != std::string::npos) {
    pm = true;
    rest.erase(at2, 2);
  }
  rest = TrimBlanks(rest);
  if (rest.find(':') == std::string::npos) return false;
  std::string milliseconds;
  // Milliseconds follow the first dot as 1 to 3 digits and are not range-checked further.
  if (std::size_t dot = rest.find('.'); dot != std::string::npos) {
    milliseconds = rest.substr(dot + 1);
    rest.resize(dot);
    if (milliseconds.empty() || milliseconds.size() > 3) return false;
    for (char c : milliseconds) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  std::vector<long> parts;
  if (!SplitNumbers(rest, ':', &parts) || parts.size() < 2 || parts.size() > 3) return false;
  long hour = parts[0];
  // With AM or PM the hour must be 1..12 and is then moved to the 24-hour clock: "12:15 AM" gives
  // hour 0, "1:15 PM" gives 13, and "13:00 PM" fails.
  if ((am || pm) && (hour < 1 || hour > 12)) return false;
  if (am && hour == 12) hour = 0;
  if (pm && hour != 12) hour += 12;
  if (hour > 23 || parts[1] > 59) return false;
  // Minutes must be at most 59, and so must seconds when they are given.
  return parts.size() < 3 || parts[2] <= 59;
}

// Only the first blank splits the text: the date comes before it and the time after it, AM/PM
// included. Without a blank, a colon makes the text a time alone, otherwise a date alone.
bool IsTimeStampText(const std::string& text) {
  const std::string trimmed = TrimBlanks(text);
  const std::size_t blank = trimmed.find(' ');
  if (blank == std::string::npos) {
    return trimmed.find(':') != std::string::npos ? IsTimeText(trimmed) : IsDateText(trimmed);
  }
  return IsDateText(trimmed.substr(0, blank)) && IsTimeText(trimmed.substr(blank + 1));
}

// Cuts the text from its last dot on, so "ORDERS.DAT" gives "ORDERS".
std::string BaseName(const std::string& table_name) {
  const std::size_t dot = table_name.find_last_of('.');
  return dot == std::string::npos ? table_name : table_name.substr(0, dot);
}

}  // namespace

bool IsValidValueText(const TFieldDescriptor& descriptor, const std::string& text) {
  // Empty text is accepted before the length limit and the type are looked at.
  if (text.empty()) return true;
  if (text.size() > kMaxValueTextLength) return false;
  // The trimmed, upper-cased copy serves only the keyword comparisons; every parser gets the
  // original text.
  const std::string upper = UpperAscii(TrimBlanks(text));
  switch (descriptor.FieldType) {
    case fldString:
    case fldBytes:
    case fldVarBytes:
      return true;
    case fldDate:
      return upper == "CURRENT_DATE" || IsDateText(text);
    case fldTime:
      return upper == "CURRENT_TIME" || IsTimeText(text);
    case fldTimeStamp:
      // A timestamp field also takes the date and time keywords on their own.
      return upper == "CURRENT_TIMESTAMP" || upper == "CURRENT_DATE" || upper == "CURRENT_TIME" ||
             IsTimeStampText(text);
    case fldBoolean:
      return upper == "TRUE" || upper == "FALSE";
    case fldSmallInt:
      return IsIntegerText(text, -32768.0L, 32767.0L);
    case fldInteger:
      return IsIntegerText(text, -2147483648.0L, 2147483647.0L);
    case fldWord:
      return IsIntegerText(text, 0.0L, 65535.0L);
    case fldLargeInt:
      return IsIntegerText(text, -9223372036854775808.0L, 9223372036854775807.0L);
    case fldFloat:
      return IsNumberText(text, true);
    case fldBCD:
      return IsNumberText(text, false);
    // Any other field type accepts every text.
    default:
      return true;
  }
}

TDataCursor::TDataCursor(TDataDirectory& database) : database_(database) {}

TDataCursor::~TDataCursor() {
  try {
    // Close can raise, for example from the database's release, and no exception may leave a
    // destructor, so errors are swallowed here.
    Close(true);
  } catch (const std::exception&) {
  }
}

void TDataCursor::RequireClosed() const {
  if (IsOpen()) Raise(TABULA_TABLEOPEN);
}

void TDataCursor::Raise(std::uint16_t code, const std::string& field) const {
  // Every cursor error names the database's display name and the table name, plus a field name
  // when one is given.
  RaiseEngineError(code, std::string(), std::string(), database_.DisplayName(), table_name_, field,
                   std::string(), std::string());
}

void TDataCursor::SetTableName(const std::string& name) {
  RequireClosed();
  std::string trimmed = TrimBlanks(name);
  const std::size_t dot = trimmed.find_last_of('.');
  const std::size_t slash = trimmed.find_last_of("\\:");
  // The extension is replaced only when the last dot follows the last backslash or colon.
  // "C:\DATA\ORDERS.TXT" gets the data extension, while in "DIR.X\ORDERS" the dot belongs to a
  // directory and the name stays as given.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    trimmed = ChangeFileExtension(trimmed, kDataFileExtension);
  }
  table_name_ = CutText(trimmed);
}

void TDataCursor::SetExclusive(bool value) {
  RequireClosed();
  exclusive_ = value;
}
void TDataCursor::SetShareExclusive(bool value) {
  RequireClosed();
  share_exclusive_ = value;
}
void TDataCursor::SetReadOnly(bool value) {
  RequireClosed();
  read_only_ = value;
}
void TDataCursor::SetInMemory(bool value) {
  RequireClosed();
  in_memory_ = value;
}
void TDataCursor::SetTemporary(bool value) {
  RequireClosed();
  temporary_ = value;
}
void TDataCursor::SetQueryResult(bool value) {
  RequireClosed();
  query_result_ = value;
}
void TDataCursor::SetNaturalOrder(bool value) {
  RequireClosed();
  natural_order_ = value;
}
void TDataCursor::SetPasswordCallback(TPasswordCallback callback, void* context) {
  RequireClosed();
  password_callback_ = std::move(callback);
  password_context_ = context;
}
void TDataCursor::SetMaintenance(bool value) {
  RequireClosed();
  maintenance_ = value;
}
void TDataCursor::SetSuppressAutoInc(bool value) {
  // This setter works on an open cursor as well; it keeps true only while the cursor is open on a
  // table with an auto-increment field, and ClearState resets it at close.
  suppress_auto_inc_ = value && IsOpen() && has_auto_inc_;
}

// ---- Open and close --------------------------------------------------------------------------

void TDataCursor::Open(bool keep_position) {
  (void)keep_position;
  if (IsOpen()) return;
  TDataTable* table = nullptr;
  // A negative result is an error code. table_ is set only after success, so a failed acquire
  // leaves the cursor closed.
  const int result = database_.AcquireTable(table_name_, in_memory_, exclusive_, share_exclusive_,
                                            temporary_, &table);
  if (result < 0) Raise(static_cast<std::uint16_t>(-result));
  table_ = table;
  try {
    // A read-only table object forces the cursor read-only. Read-only files also turn off locking.
    if (table_->ReadOnly()) read_only_ = true;
    if (table_->ReadOnlyFiles()) {
      read_only_ = true;
      locking_disabled_ = true;
    }
    // A remote session skips the header and password checks and the index key rebuild.
    if (!database_.Session().Remote()) {
      // Only the first cursor on a table that nobody has modified yet checks the headers. A
      // maintenance cursor checks only the versions, so that damaged headers can still be opened
      // for repair.
      if (table_->OpenCount() == 1 && !table_->Modified()) {
        if (maintenance_) {
          CheckVersions();
        } else {
          CheckHeaders();
        }
      }
      CheckPassword();
    }
    TakeTableState();
    // A table whose index file was made anew gets its keys back from the records; the keys of
    // restored indexes need the table state (collation, fields, BLOB values).
    if (!database_.Session().Remote() && table_->IndexRebuilt()) {
      RebuildLostIndexKeys();
      // The counters are taken again after the rebuild, because its writes come after the counters
      // TakeTableState recorded.
      RememberChangeCounters();
    }
    if (maintenance_) {
      // A maintenance cursor reads records and keys itself: it stands nowhere, so that its open
      // reads neither a record nor an index page, which damaged files may not hold.
      SelectIndex(kNoIndex);
    } else {
      // Natural order reads in record-number order. The range positions must exist before the
      // bitmaps, because building the bitmaps intersects the range, and SetToBegin needs both.
      SelectIndex(natural_order_ ? kNoIndex : kPrimarySlot);
      ComputeRangePositions();
      RebuildBitmaps();
      SetToBegin();
    }
  } catch (...) {
    try {
      // Closes without flushing, swallows a second error and rethrows the first one.
      Close(false);
    } catch (const std::exception&) {
    }
    throw;
  }
}

void TDataCursor::CheckHeaders(bool data_header, bool blob_header, bool index_header) {
  TTableLocks& locks = table_->Locks();
  // The read lock spans every check and is released by hand on both the normal and the exception
  // path.
  locks.LockRead();
  try {
    TDataFile& data = table_->DataFile();
    if (data_header) data.CheckHeader();
    const TDataHeader& header = data.Header();
    // Locale 0 means byte order, which needs no locale to be installed.
    if (header.LocaleID != 0 && !LocaleInstalled(header.LocaleID, header.SortID)) {
      Raise(TABULA_CANNOTLOADLDDRV);
    }
    // The value texts of each field must read as values of its type.
    for (const TFieldDescriptor& field : data.Descriptors()) {
      if (data_header &&
          (!IsValidValueText(field, field.DefaultValue) ||
           !IsValidValueText(field, field.MinValue) || !IsValidValueText(field, field.MaxValue))) {
        Raise(TABULA_HEADERCORRUPT);
      }
    }
    // An index file the table made anew at this open has no header worth checking.
    if (index_header && !table_->IndexRebuilt()) {
      table_->IndexFile().CheckHeader(data.Descriptors());
    }
    // The BLOB header is checked only when the table has BLOB fields and a BLOB file.
    if (blob_header && header.BlobFieldCount != 0 && table_->HasBlobFile()) CheckBlobHeader();
  } catch (...) {
    locks.UnlockRead();
    throw;
  }
  locks.UnlockRead();
}

void TDataCursor::CheckBlobHeader() {
  const TBlobHeader& blob = table_->BlobFile().Header();
  if (blob.Version != kBlobFormatVersion) Raise(TABULA_OLDVERSION);
  // The free-chain head names no block of an empty file, else 0 or a block of the file.
  const bool head_valid = blob.NextBlock == 1
                              ? blob.FirstFreeBlock == 0
                              : blob.FirstFreeBlock >= 0 && blob.FirstFreeBlock < blob.NextBlock;
  if (!head_valid) Raise(TABULA_HEADERCORRUPT);
  // Every block the header counts must be in the file: an append or a read beyond it would
  // otherwise reach as far as a damaged count says.
  TBlobFile& file = table_->BlobFile();
  const std::uint64_t size = file.GetSize();
  // Only whole blocks after the header count. With a file of header size plus three blocks plus 10
  // bytes there are 3 blocks: NextBlock 4 passes and 5 fails.
  const std::uint64_t blocks =
      size > kBlobHeaderSize ? (size - kBlobHeaderSize) / file.BlockSize() : 0;
  // NextBlock below 1 is refused before the subtraction, so the cast never sees a negative value.
  if (blob.NextBlock < 1 || static_cast<std::uint64_t>(blob.NextBlock - 1) > blocks) {
    Raise(TABULA_HEADERCORRUPT);
  }
}

void TDataCursor::CheckVersions() {
  const TDataFile& data = table_->DataFile();
  if (data.Header().FormatVersion != kDataFormatVersion) Raise(TABULA_OLDVERSION);
  // A rebuilt index file has no version to compare. The BLOB file is compared only when it exists
  // and BLOB fields exist.
  if (!table_->IndexRebuilt() && table_->IndexFile().Header().Version != kIndexFileVersion) {
    Raise(TABULA_OLDVERSION);
  }
  if (data.Header().BlobFieldCount != 0 && table_->HasBlobFile() &&
      table_->BlobFile().Header().Version != kBlobFormatVersion) {
    Raise(TABULA_OLDVERSION);
  }
}

void TDataCursor::CheckPassword() {
  TDataFile& data = table_->DataFile();
  if (data.Encrypted()) RequirePassword(data.GetPassword());
}

void TDataCursor::RequirePassword(const std::string& password) {
  // Each true from the callback makes the session check the password again; a missing callback or
  // a false raises.
  while (!database_.Session().HasPassword(password)) {
    if (!password_callback_ || !password_callback_(*this, password_context_)) {
      Raise(TABULA_NOTSUFFTABLERIGHTS);
    }
  }
}

void TDataCursor::TakeTableState() {
  TDataFile& data = table_->DataFile();
  const TDataHeader& header = data.Header();
  locale_id_ = header.LocaleID;
  sort_id_ = header.SortID;
  // A null collation stands for byte order and is used whenever the header's locale is 0.
  collation_ = header.LocaleID != 0 ? FindCollation(header.LocaleID, header.SortID) : nullptr;
  field_count_ = header.FieldCount;
  record_size_ = header.RecordSize;
  RememberChangeCounters();
  // The cursor keeps its own copy of the descriptors, taken at open.
  descriptors_ = data.Descriptors();
  has_auto_inc_ = has_value_checks_ = has_defaults_ = false;
  const std::string base = BaseName(table_name_);
  for (TFieldDescriptor& field : descriptors_) {
    // The base name drops the table's extension, so field Qty of "ORDERS.DAT" is qualified as
    // "ORDERS.Qty".
    field.SetQualifiedName(base + "." + field.FieldName);
    field.SetSourceFieldNo(field.FieldNo);
    field.SetSourceDirectory(database_.Path());
    if (IsAutoIncField(field.FieldType, field.FieldSubType)) has_auto_inc_ = true;
    if (field.Required || !field.MinValue.empty() || !field.MaxValue.empty()) {
      has_value_checks_ = true;
    }
    if (!field.DefaultValue.empty()) has_defaults_ = true;
  }
  // The image is sized to the record before the plans are built, because PlanField takes the image
  // size.
  record_image_.assign(static_cast<std::size_t>(record_size_), 0);
  field_plans_.clear();
  for (const TFieldDescriptor& field : descriptors_) {
    field_plans_.push_back(PlanField(field, record_image_.size()));
  }
}

void TDataCursor::RememberChangeCounters() {
  // Does nothing while closed or before the data file is opened.
  if (table_ == nullptr || !table_->DataFile().Opened()) return;
  data_change_count_ = table_->DataFile().Header().ChangeCount;
  index_change_count_ = table_->IndexFile().Header().ChangeCount;
}

void TDataCursor::ClearState() {
  // Buffers belong to the open cursor's record images, so they go first.
  FreeAllBlobs();
  table_ = nullptr;
  locking_disabled_ = false;
  descriptors_.clear();
  field_plans_.clear();
  record_image_.clear();
  record_size_ = 0;
  field_count_ = 0;
  collation_ = nullptr;
  record_no_ = 0;
  // Bof and Eof both set means no current record.
  bof_ = eof_ = true;
  suppress_auto_inc_ = false;
  // Navigation state.
  index_name_.clear();
  record_order_ = true;
  index_keys_.reset();
  comparator_.reset();
  deleted_keys_.reset();
  deleted_comparator_.reset();
  key_length_ = 0;
  index_field_count_ = 0;
  position_ = TTreePosition();
  step_leaf_ = TStepLeaf();
  ordinal_ = 0;
  range_active_ = false;
  range_start_key_.clear();
  range_end_key_.clear();
  range_start_ = range_end_ = 0;
  active_bitmap_ = TRecordsBitmap();
  working_bitmap_ = TRecordsBitmap();
  filters_.clear();
  active_filters_ = 0;
  slot_keys_.clear();
  visible_count_ = 0;
  read_depth_ = write_depth_ = scan_depth_ = 0;
  scan_direction_ = scan_misses_ = 0;
  stepping_ = false;
  read_lock_taken_ = write_lock_taken_ = scan_lock_taken_ = false;
}

void TDataCursor::Close(bool flush) {
  if (!IsOpen()) return;
  // ClearState nulls table_, so the table object is kept here for the release at the end.
  TDataTable* table = table_;
  // The index file asks the cursor that reads on each cache miss; this one no longer reads.
  table->IndexFile().OnCheckChanges = nullptr;
  // Only locks that this cursor's frames took are given back.
  if (read_lock_taken_) table->Locks().UnlockRead();
  if (write_lock_taken_) table->Locks().UnlockWrite();
  if (scan_lock_taken_) table->Locks().UnlockScan();
  // An edit in progress ends with its cursor: the record lock goes (editing section).
  if (locked_record_ != 0) {
    // A failed unlock must not stop the close, so its error is swallowed.
    try {
      UnlockCursorRecord(locked_record_);
    } catch (const std::exception&) {
    }
  }
  locked_record_ = 0;
  change_detected_ = false;
  ReleaseStream();
  ClearState();
  const int result = database_.ReleaseTable(table, flush);
  // The state is cleared already, so even a failed release leaves the cursor closed.
  if (result < 0) Raise(static_cast<std::uint16_t>(-result));
}

// ---- Table-level operations ------------------------------------------------------------------

void TDataCursor::PrepareDefinition(TTableDefinition& definition,
                                    std::vector<std::uint16_t>* given_numbers) const {
  // 1. The password of an encrypted table.
  if (definition.Encrypted) {
    // The trimmed password must have 1 to 15 characters, because kPasswordLimit is 16.
    const std::string password = TrimBlanks(definition.Password);
    if (password.empty() || password.size() >= kPasswordLimit) Raise(TABULA_INVALIDPASSWORD);
    definition.Password = password;
  }
  // 2. The locale.
  if (definition.LocaleID != 0 && !LocaleInstalled(definition.LocaleID, definition.SortID)) {
    Raise(TABULA_CANNOTLOADLDDRV);
  }
  // 3.-5. Limits.
  if (definition.Fields.size() > kMaxFieldCount || definition.LastRecordID < -1) {
    Raise(TABULA_FLDLIMIT);
  }
  if (definition.Indexes.size() > kMaxIndexDefinitions) Raise(TABULA_INDEXLIMIT);
  if (definition.BlobBlockSize < kMinBlobBlockSize) Raise(TABULA_BLOBLIMIT);
  // 6. The fields.
  std::set<std::uint16_t> numbers;
  if (given_numbers != nullptr) given_numbers->clear();
  for (std::size_t i = 0; i < definition.Fields.size(); ++i) {
    TFieldDescriptor& field = definition.Fields[i];
    // The name is trimmed and cut before the duplicate check. Two names that differ only beyond
    // kMaxFieldNameLength therefore count as the same name.
    field.FieldName = TrimBlanks(field.FieldName).substr(0, kMaxFieldNameLength);
    if (field.FieldName.empty() ||
        !IsIdentifierStart(static_cast<unsigned char>(field.FieldName[0]))) {
      Raise(TABULA_INVALIDFIELDNAME, field.FieldName);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (SameNameTrimmed(definition.Fields[j].FieldName, field.FieldName)) {
        Raise(TABULA_INVALIDFIELDNAME, field.FieldName);
      }
    }
    // A FieldNo of 0 takes the field's position. Given numbers 2 and 0 at positions 1 and 2 both
    // come out as 2, and the duplicate raises TABULA_INVALIDFLDTYPE.
    const std::uint16_t number =
        field.FieldNo != 0 ? field.FieldNo : static_cast<std::uint16_t>(i + 1);
    if (!numbers.insert(number).second || field.FieldType == fldUnknown) {
      Raise(TABULA_INVALIDFLDTYPE, field.FieldName);
    }
    const bool sized = field.FieldType == fldString || field.FieldType == fldBytes ||
                       field.FieldType == fldVarBytes;
    if (sized && field.FieldSize > kMaxFieldSize) Raise(TABULA_INVALIDFLDTYPE, field.FieldName);
    // Only string, bytes and varbytes fields keep a size.
    if (!sized) field.FieldSize = 0;
    if (!IsValidValueText(field, field.MinValue) || !IsValidValueText(field, field.MaxValue) ||
        !IsValidValueText(field, field.DefaultValue)) {
      Raise(TABULA_INVALIDVCHKSTRUCT, field.FieldName);
    }
    if (field.FieldType != fldBCD) field.FieldScale = 0;
    field.Computed = false;
    field.Reserved.fill(0);
    // The given number is recorded before the renumbering; it is 0 where none was given.
    if (given_numbers != nullptr) given_numbers->push_back(field.FieldNo);
    // Stored fields are numbered by their position.
    field.FieldNo = static_cast<std::uint16_t>(i + 1);
  }
  // Lays out the fields once they all carry their final numbers and sizes.
  AssignFieldLayout(definition.Fields);
}

void TDataCursor::ComputeKeyLengths(TTableDefinition& definition) {
  for (TIndexDefinition& index : definition.Indexes) {
    // A key length that is already set is kept.
    if (index.KeyLength != 0) continue;
    std::uint32_t length = 0;
    for (std::uint16_t number : index.FieldNumbers) {
      if (number >= 1 && number <= definition.Fields.size()) {
        // Each listed field adds one byte beside its key width, so widths 4 and 10 give 16.
        // Numbers outside 1..field count are skipped, and the total is capped at 0xFFFF.
        length += 1u + KeyWidthOf(definition.Fields[number - 1]);
      }
    }
    index.KeyLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(length, 0xFFFF));
  }
}

void TDataCursor::CreateTable(const TTableDefinition& given) {
  RequireClosed();
  // Works on a copy, so the caller's definition stays as given.
  TTableDefinition definition = given;
  PrepareDefinition(definition, nullptr);
  // 7. Index definitions: key lengths from the field types; the index layer checks the rest.
  ComputeKeyLengths(definition);
  const int result = database_.CreateTable(table_name_, in_memory_, definition);
  if (result < 0) Raise(static_cast<std::uint16_t>(-result));
}

std::string TDataCursor::DataFilePath() const {
  const std::string name = ChangeFileExtension(table_name_, kDataFileExtension);
  // An in-memory table uses the bare name with no directory.
  return in_memory_ ? name : database_.Path() + name;
}

TDataHeader TDataCursor::ReadClosedHeader(bool descriptors) const {
  TDataFile file;
  file.SetSession(&database_.Session());
  file.SetTableName(table_name_);
  file.SetFileName(DataFilePath());
  file.SetInMemory(in_memory_);
  // Reads the descriptors only when asked to; a header-only read also works for older layouts.
  if (descriptors) {
    file.Open();
  } else {
    file.OpenHeaderOnly();
  }
  TDataHeader header = file.Header();
  file.Close();
  return header;
}

void TDataCursor::DeleteTable() {
  RequireClosed();
  // The header read only proves that the table exists; the header itself is discarded.
  ReadClosedHeader();
  const int result = database_.DeleteTable(table_name_, in_memory_);
  if (result < 0) Raise(static_cast<std::uint16_t>(-result));
}

void TDataCursor::RenameTable(const std::string& new_name) {
  RequireClosed();
  ReadClosedHeader();
  const int result = database_.RenameTable(table_name_, in_memory_, new_name);
  if (result < 0) Raise(static_cast<std::uint16_t>(-result));
}

void TDataCursor::EmptyTable() {
  // Either this cursor's exclusive option or an exclusive table object is enough.
  if (!IsOpen() || !(exclusive_ || table_->Exclusive())) Raise(TABULA_NEEDEXCLACCESS);
  if (read_only_) Raise(TABULA_OSEACCES);
  table_->EmptyFiles();
  // Emptying changes the files, so the counters, ranges, bitmaps and position are all taken again.
  RememberChangeCounters();
  ComputeRangePositions();
  RebuildBitmaps();
  SetToBegin();
}

TTableInfo TDataCursor::GetTableInfo() {
  // Everything here comes from the header. A closed table may be of an older format version
  // (the question before an upgrade), whose descriptors the current layout cannot read.
  const TDataHeader header =
      IsOpen() ? table_->DataFile().Header() : ReadClosedHeader(/*descriptors=*/false);
  TTableInfo info;
  info.Description = header.PlainDescription();
  info.Encrypted = header.Encrypted;
  info.Password = header.PlainPassword();
  info.FormatVersion = std::string(FormatVersionText(header.FormatVersion));
  info.UserMajorVersion = header.UserMajorVersion;
  info.UserMinorVersion = header.UserMinorVersion;
  info.LocaleID = header.LocaleID;
  info.SortID = header.SortID;
  info.BlobBlockSize = header.GetBlobBlockSize();
  info.LastRecordID = header.LastRecordID;
  return info;
}

// ---- Fields ----------------------------------------------------------------------------------

std::size_t TDataCursor::FieldIndex(std::uint16_t field_no) const {
  // Field numbers start at 1: with 3 fields, 0 and 4 are out of range. A closed cursor has no
  // descriptors, so every number is out of range.
  if (field_no == 0 || field_no > descriptors_.size()) Raise(TABULA_OUTOFRANGE);
  return field_no - 1u;
}

bool TDataCursor::GetField(std::uint16_t field_no, const std::uint8_t* image,
                           std::uint8_t* value) const {
  const std::size_t at = FieldIndex(field_no);
  bool is_null = true;
  // is_null starts as true, and a nonzero code is raised with the field's name.
  const std::uint16_t code = ReadPlannedField(field_plans_[at], image, value, &is_null);
  if (code != 0) Raise(code, descriptors_[at].FieldName);
  return is_null;
}

void TDataCursor::SetField(std::uint16_t field_no, std::uint8_t* image, const std::uint8_t* value,
                           std::size_t value_size, bool force) {
  const std::size_t at = FieldIndex(field_no);
  const TFieldDescriptor& field = descriptors_[at];
  // The read-only check comes before anything is stored, nulls included.
  if (read_only_) Raise(TABULA_OSEACCES, field.FieldName);
  // The field's plan stores a non-null value directly when it can, and that ends the call.
  if (value != nullptr && StorePlannedField(field_plans_[at], image, value, value_size)) return;
  if (field.Computed && !force) return;
  TCaseConverter convert = nullptr;
  if (collation_ != nullptr) {
    // A captureless lambda that gets the collation through the context pointer. An upper-case
    // request maps to Upper and any other to Lower.
    convert = [](std::string_view text, std::uint8_t char_case, const void* context) {
      const auto* collation = static_cast<const TCollation*>(context);
      return char_case == kCharCaseUpper ? collation->Upper(text) : collation->Lower(text);
    };
  }
  const std::uint16_t code =
      StoreFieldValue(field, image, record_image_.size(), value, value_size, convert, collation_);
  if (code != 0) Raise(code, field.FieldName);
}

TFieldDescriptor TDataCursor::GetDescriptor(std::uint16_t field_no) const {
  // Returns a copy of the descriptor.
  return descriptors_[FieldIndex(field_no)];
}

bool TDataCursor::HasPrimaryIndex() const {
  return IsOpen() && !table_->IndexFile().NoPrimaryIndex();
}

int TDataCursor::SecondaryIndexCount() const {
  // A closed cursor reports 0 secondary indexes.
  return IsOpen() ? table_->IndexFile().Header().SecondaryCount : 0;
}

const TIndexDescriptor& TDataCursor::IndexDescriptor(int slot) const {
  return table_->IndexFile().Descriptor(slot);
}

int TDataCursor::IndexSlotOf(const std::string& name) const {
  // A closed cursor reports no slot, even for the empty (primary) name.
  if (!IsOpen()) return -1;
  return table_->IndexFile().IndexSlot(name);
}

std::uint16_t TDataCursor::IndexCount() const {
  if (!IsOpen()) return 0;
  const TIndexFile& index = table_->IndexFile();
  // The primary counts as 1 only when the table has one: no primary and 3 secondary indexes give
  // 3.
  return static_cast<std::uint16_t>((index.NoPrimaryIndex() ? 0 : 1) +
                                    index.Header().SecondaryCount);
}

}  // namespace tabula
