// The columns of an open cursor's record images as an expression owner: values are read from
// the image given, BLOB values through the cursor, and TEXTSEARCH is answered under the table's
// text-index parameters. Filters and the SQL executor evaluate their trees through it.
//
// Thread-safety: belongs to the cursor's user, one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "engine/index/keys.h"
#include "engine/sql/exp_evaluator.h"
#include "engine/storage/data_cursor.h"

namespace tabula {

class TCursorColumns : public TRecordImageColumns {
 public:
  // `cursor` is open and outlives this object.
  explicit TCursorColumns(TDataCursor& cursor)
      : TRecordImageColumns(&cursor.Descriptors(), static_cast<std::size_t>(cursor.RecordSize()),
                            cursor.TableName()),
        cursor_(cursor) {}

  void FetchColumn(const std::uint8_t* record, TExpToken& column) override;
  bool TextSearch(const TExpToken& column, const std::string& words, const std::uint8_t* record,
                  std::int32_t* occurrences) override;
  TDataCursor& Cursor() const { return cursor_; }

 private:
  TDataCursor& cursor_;  // not owned
  TTextIndexParams params_;
  bool params_loaded_ = false;
};

}  // namespace tabula
