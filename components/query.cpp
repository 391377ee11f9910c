/*
 * Encodes parameters for the engine and drives TTabulaQuery through prepare, execute and cursor
 * creation. EngineParamOf maps a parameter's dataset type to an engine type, then turns its value
 * into fixed-width bytes, trimmed text or a BLOB. Prepare builds a TSqlStatement under the
 * session's engine lock and holds the database until UnPrepare releases it. Execute fills unbound
 * parameters from the master, binds every value and runs the statement; ExecSQL and CreateCursor
 * both call Prepare and then Execute. MasterChanged closes and reopens an active query when its
 * master opens or moves.
 */
#include "components/query.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/storage/data_cursor.h"

namespace tabula {

namespace {

constexpr double kDaysBeforeOrigin = 693594.0;  // day number of 1899-12-30, TDateTime's 0
// 24 × 60 × 60 × 1000 milliseconds.
constexpr double kMsPerDay = 86400000.0;

// Marked noreturn because DatabaseError raises; the message shows the parameter's value as text.
[[noreturn]] void InvalidValue(const TParam& param) {
  DatabaseError(FormatMessageText(kInvalidFieldValue, {param.AsString(), param.Name()}));
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace

TSqlParam EngineParamOf(const TParam& param) {
  const TFieldType type = param.DataType();
  // Parameters that ParseSQL creates stay ftUnknown until a setter or AssignField gives them a
  // type, so an unset parameter fails here.
  if (type == ftUnknown) DatabaseError(kNoParameterValue, param.Name());
  TEngineFieldType engine = EngineFieldTypeOf(type);
  // A type with no engine mapping is sent as a string.
  if (engine.type == fldUnknown) engine = {fldString, fldstNone};
  TSqlParam value;
  value.DataType = engine.type;
  value.SubType = engine.subtype;
  // A NULL parameter returns with only its type filled in.
  if (param.IsNull()) return value;

  if (IsStringType(type)) {
    std::string text = param.AsString();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) return value;
    // A text of 251 characters or more goes as a memo BLOB without a terminator; shorter texts get
    // a trailing zero byte.
    if (text.size() > kMaxParamTextSize) {
      value.DataType = fldBlob;
      value.SubType = fldstMemo;
      value.Value = Bytes(text);
    } else {
      value.Value = Bytes(text);
      value.Value.push_back(0);
    }
    value.Null = false;
    return value;
  }
  if (IsBlobType(type)) {
    const std::string data = param.AsString();
    // BLOB data is not trimmed, and an empty value becomes NULL.
    if (data.empty()) return value;
    value.Value = Bytes(data);
    value.Null = false;
    return value;
  }

  // Range check for the narrow integer types: 40000 for fldSmallInt raises the invalid-value
  // error.
  auto integer_in = [&](std::int64_t low, std::int64_t high) {
    const std::int64_t number = param.AsLargeInt();
    if (number < low || number > high) InvalidValue(param);
    return number;
  };
  // Only the first `size` bytes are copied into the value at the end.
  std::uint8_t data[kBcdValueSize] = {};
  std::size_t size = 0;
  switch (engine.type) {
    case fldSmallInt:
      // The cast keeps the two's complement bit pattern: -1 is encoded as 0xFFFF.
      EncodeFixed16(data, static_cast<std::uint16_t>(integer_in(-32768, 32767)));
      size = 2;
      break;
    case fldWord:
      EncodeFixed16(data, static_cast<std::uint16_t>(integer_in(0, 65535)));
      size = 2;
      break;
    case fldBoolean:
      EncodeFixed16(data, param.AsBoolean() ? 1 : 0);
      size = 2;
      break;
    case fldInteger:
      EncodeFixed32(
          data, static_cast<std::uint32_t>(integer_in(std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max())));
      size = 4;
      break;
    case fldLargeInt:
      EncodeFixed64(data, static_cast<std::uint64_t>(param.AsLargeInt()));
      size = 8;
      break;
    case fldFloat:
      EncodeDouble(data, param.AsFloat());
      size = 8;
      break;
    case fldBCD: {
      // The engine's fixed-point form: four decimals.
      const double scaled = std::round(param.AsFloat() * 10000.0);
      // 12.34567 scales to 123456.7 and rounds to 123457 at scale 4; the 9.2e18 bound keeps the
      // cast within int64, whose maximum is about 9.22e18.
      if (!std::isfinite(scaled) || std::fabs(scaled) > 9.2e18 ||
          !EncodeBcd(data, static_cast<std::int64_t>(scaled), 4)) {
        InvalidValue(param);
      }
      value.Scale = 4;
      size = kBcdValueSize;
      break;
    }
    case fldDate:
    case fldTimeStamp: {
      const TDateTime moment = param.AsDateTime();
      // Noon of TDateTime's day 0 (0.5) gives (0.5 + 693594) × 86400000 = 59926564800000 ms;
      // DecodeTimeStamp must split that stamp, or the value is invalid.
      const double stamp = std::round((moment + kDaysBeforeOrigin) * kMsPerDay);
      std::int32_t day_number = 0;
      std::int32_t ms = 0;
      if (!DecodeTimeStamp(stamp, &day_number, &ms)) InvalidValue(param);
      // A date keeps only the day number, while a timestamp keeps the whole millisecond stamp as a
      // double.
      if (engine.type == fldDate) {
        EncodeFixed32(data, static_cast<std::uint32_t>(day_number));
        size = 4;
      } else {
        EncodeDouble(data, stamp);
        size = 8;
      }
      break;
    }
    case fldTime: {
      const TDateTime moment = param.AsDateTime();
      // floor keeps negative moments right: -1.25 has floor -2 and fraction 0.75, which is 18:00.
      const double fraction = moment - std::floor(moment);
      EncodeFixed32(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(
                              std::llround(fraction * kMsPerDay) % 86400000)));
      size = 4;
      break;
    }
    default:  // bytes and varbytes: the value's bytes
      value.Value = Bytes(param.AsString());
      value.Null = false;
      return value;
  }
  value.Value.assign(data, data + size);
  value.Null = false;
  return value;
}

// ---------------------------------------------------------------------------------------------
// TTabulaQuery

TTabulaQuery::TTabulaQuery(TComponent* owner) : TTabulaDBDataSet(owner) {}

TTabulaQuery::~TTabulaQuery() {
  // Marked first so that MasterChanged, which checks Destroying, cannot reopen the query; errors
  // from Close and UnPrepare are swallowed so the destructor does not throw.
  MarkDestroying();
  try {
    Close();
  } catch (...) {
  }
  try {
    UnPrepare();
  } catch (...) {
  }
  master_link_.SetDataSource(nullptr);
}

// ---- Properties ------------------------------------------------------------------------------

void TTabulaQuery::SetDataSource(TDataSource* value) {
  // Follow the chain of masters from the new source: reaching this query is circular.
  const TDataSource* source = value;
  // Walks at most 1000 masters, so a chain that is already circular elsewhere cannot loop forever.
  for (int steps = 0; source != nullptr && steps < 1000; ++steps) {
    const TDataSet* dataset = source->DataSet();
    if (dataset == nullptr) break;
    if (dataset == this) DatabaseError(kCircularDataLink);
    source = dataset->MasterDataSource();
  }
  master_link_.SetDataSource(value);
}

void TTabulaQuery::SetRequestLive(bool value) {
  request_live_ = value;
  if (statement_) statement_->RequestLive = value;
}

void TTabulaQuery::SetMaxRowCount(std::int32_t value) {
  max_row_count_ = value;
  if (statement_) statement_->MaxRowCount = value;
}

void TTabulaQuery::SetReadOnly(bool value) {
  // Only a closed query may change this.
  CheckInactive();
  read_only_ = value;
}

void TTabulaQuery::SetSQL(const std::vector<std::string>& lines) {
  // The same lines change nothing, so parameter values and the prepared statement stay.
  if (lines == sql_) return;
  UnPrepare();
  sql_ = lines;
  const std::string text = JoinLines(sql_);
  // Without ParamCheck the joined text reaches the engine unchanged and Params is left as it was.
  if (!param_check_) {
    text_ = text;
    return;
  }
  TParams fresh;
  // A new list is parsed, then takes the old values by name: old id = 5 with new text ":id, :name"
  // keeps id = 5 and adds name as ftUnknown.
  text_ = fresh.ParseSQL(text, true);
  fresh.AssignValues(params_);
  params_.Assign(fresh);
}

void TTabulaQuery::DefinitionsChanged() {
  UnPrepare();
  FieldDefs().SetUpdated(false);
}

// ---- Statement -------------------------------------------------------------------------------

void TTabulaQuery::Prepare() {
  CheckInactive();
  if (statement_) return;
  // A text of one character is rejected as well as an empty one.
  if (text_.size() < 2) DatabaseError(kEmptySQLStatement);
  // Held before the try, so every failure below gives the database back and the hold count stays
  // balanced.
  HoldDatabase();
  try {
    CheckLocalSession();
    TTabulaSession* session = &EngineSession();
    TEngineLockGuard guard(*session);
    auto statement = std::make_unique<TSqlStatement>(Directory());
    statement->RequestLive = request_live_;
    statement->MaxRowCount = max_row_count_;
    statement->PasswordCallback = [session](TDataCursor&, void*) {
      return session->RequestPassword();
    };
    statement->Prepare(text_);
    // Stored only after Prepare succeeds, so a text that does not parse leaves the query
    // unprepared.
    statement_ = std::move(statement);
  } catch (...) {
    ReleaseDatabase();
    throw;
  }
  // A newly prepared statement has not run yet, so RowsAffected reads -1 again.
  rows_affected_ = -1;
}

void TTabulaQuery::UnPrepare() {
  // Close comes first because an active query must stay prepared.
  if (Active()) Close();
  if (!statement_) return;
  {
    // The lock is held only while the statement is destroyed; ReleaseDatabase runs outside it.
    TEngineLockGuard guard(EngineSession());
    statement_.reset();
  }
  ReleaseDatabase();
}

void TTabulaQuery::SetPrepared(bool value) {
  if (value) {
    Prepare();
  } else {
    UnPrepare();
  }
}

void TTabulaQuery::SetParamsFromMaster() {
  const TDataSet* master = master_link_.DataSet();
  if (master == nullptr || !master->Active()) return;
  for (int i = 0; i < params_.Count(); ++i) {
    TParam& param = params_.Items(i);
    // Parameters the application bound are never overwritten.
    if (param.Bound()) continue;
    param.AssignField(master->FieldByName(param.Name()));
    // Still the master's: the next record gives it again.
    param.SetBound(false);
  }
}

void TTabulaQuery::Execute() {
  SetParamsFromMaster();
  std::vector<TSqlParam> values;
  values.reserve(static_cast<std::size_t>(params_.Count()));
  // Values are built before the lock is taken, so an unknown type or a value out of range raises
  // before the engine is touched.
  for (int i = 0; i < params_.Count(); ++i) values.push_back(EngineParamOf(params_.Items(i)));
  std::exception_ptr parse_failure;
  try {
    TEngineLockGuard guard(EngineSession());
    statement_->SetParams(std::move(values));
    if (OnQueryProgress) {
      // The handler sees the engine's abort flag, and any change it makes is copied back.
      statement_->OnProgress = [this](int percent, bool* abort) {
        bool stop = *abort;
        OnQueryProgress(*this, percent, stop);
        *abort = stop;
      };
    } else {
      // Cleared so that a handler from an earlier execution is not called.
      statement_->OnProgress = nullptr;
    }
    statement_->Execute();
    rows_affected_ = statement_->RowsAffected();
  } catch (const ETabulaEngineError& error) {
    // Other engine errors propagate and leave the query prepared.
    if (error.ErrorCode() != TABULA_SQLPARSE) throw;
    parse_failure = std::current_exception();
  }
  // UnPrepare runs after the guard's scope has ended, because it takes the engine lock itself.
  if (!parse_failure) return;
  // A text that does not parse is parsed anew at the next prepare, once corrected.
  UnPrepare();
  std::rethrow_exception(parse_failure);
}

void TTabulaQuery::ExecSQL() {
  CheckInactive();
  if (sql_.empty()) DatabaseError(kEmptySQLStatement);
  Prepare();
  Execute();
  TEngineLockGuard guard(EngineSession());
  // The result is closed at once, since ExecSQL presents no cursor.
  statement_->CloseResult();
}

// ---- Opening and closing ---------------------------------------------------------------------

std::unique_ptr<TDataCursor> TTabulaQuery::CreateCursor() {
  // Checks the lines, because Prepare only checks the joined text's length.
  if (sql_.empty()) DatabaseError(kEmptySQLStatement);
  Prepare();
  Execute();
  TEngineLockGuard guard(EngineSession());
  try {
    TDataCursor* result = statement_->Result();
    if (result == nullptr) DatabaseError(kHandleError);
    // The flag only ever turns on here; it stays set until SetReadOnly clears it on a closed
    // query.
    if (statement_->ResultReadOnly()) read_only_ = true;
    // The dataset gets a clone while the statement keeps its own result open.
    return result->CloneCursor();
  } catch (...) {
    // On failure the result is closed so that nothing stays open on the statement.
    statement_->CloseResult();
    throw;
  }
}

void TTabulaQuery::DestroyCursor() {
  // The dataset's cursor goes before the statement's result; the statement may already be gone
  // after UnPrepare.
  TTabulaDBDataSet::DestroyCursor();
  if (!statement_) return;
  TEngineLockGuard guard(EngineSession());
  statement_->CloseResult();
}

void TTabulaQuery::DatabaseClosing(TTabulaDatabase& database) {
  // The statement is dropped only when the closing database is this query's own.
  if (&database == Database()) UnPrepare();
  TTabulaDBDataSet::DatabaseClosing(database);
}

// ---- Master ----------------------------------------------------------------------------------

void TTabulaQuery::MasterChanged() {
  if (!Active() || Destroying() || Loading()) return;
  const TDataSet* master = master_link_.DataSet();
  // A master in dsSetKey is being edited for a search, not moved, so it is ignored.
  if (master == nullptr || !master->Active() || master->State() == dsSetKey) return;
  DisableControls();
  // Close and Open run again with the master's new field values; controls are re-enabled on both
  // the success and the failure path.
  try {
    Close();
    Open();
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

}  // namespace tabula
