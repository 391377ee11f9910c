// Restructuring a table (TDataCursor::RestructureTable).
#include "engine/base/engine_error.h"
#include "engine/storage/data_cursor.h"

namespace tabula {

TRestructureResult TDataCursor::RestructureTable(const TTableDefinition&,
                                                 const TRestructureOptions&) {
  Raise(TABULA_INTERNALLIMIT);  // built next
}

}  // namespace tabula
