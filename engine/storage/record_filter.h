// The record filter: how a cursor asks whether a record passes a condition it does not know.
//
// Storage knows nothing of expressions. A layer above it (the SQL layer's expression filters, a
// component's record callback) implements TRecordFilter and hands it to an open cursor with
// TDataCursor::AddFilter; the cursor then shows only the records that every one of its filters
// passes. The cursor asks each filter once per record whenever it rebuilds its bitmaps (at
// AddFilter and DropFilter, after a change by another process, after a range or index change)
// and for every record it posts, so a filter's answer must depend only on the record image.
//
// Before asking record by record, a rebuild lets each filter narrow the candidates with what it
// can learn without reading records (index ranges, TDataCursor::MarkIndexRange): Narrow fills a
// bitmap and says what it holds. The records a filter passes must be the same either way; an
// index only spares reading and asking.
//
// Thread-safety: a filter is called on the cursor's thread only (the engine's call
// serialisation), never concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tabula {

class TDataCursor;
class TRecordsBitmap;

// What a filter's Narrow put into the bitmap it was given.
enum class TNarrowing : std::uint8_t {
  kNone,      // nothing: every candidate is asked (the bitmap is ignored)
  kSuperset,  // every record that may pass is set; those still candidates are asked
  kExact,     // exactly the active records that pass are set; none of them is asked
};

// Names a filter of one cursor; 0 names none.
using TFilterHandle = std::uint32_t;

// The most filters one cursor holds; one more is TABULA_INTERNALLIMIT.
constexpr std::size_t kMaxCursorFilters = 64;

class TRecordFilter {
 public:
  virtual ~TRecordFilter() = default;
  // True when the record passes. `image` is the record's plain image (RecordSize bytes, active);
  // `cursor` is the asking cursor, through which the filter reads field values (GetField) and
  // descriptors. May raise ETabulaEngineError: the cursor operation that asked fails with it,
  // and the cursor shows no record until its bitmaps are rebuilt without the failure.
  virtual bool Passes(const TDataCursor& cursor, const std::uint8_t* image) = 0;
  // The same filter for `cursor`, a clone of the cursor this one belongs to (CloneCursor); null
  // when the filter cannot be copied (the clone then goes without it).
  virtual std::unique_ptr<TRecordFilter> CloneFor(TDataCursor& cursor) const {
    (void)cursor;
    return nullptr;
  }
  // `bits` arrives sized to the table's physical record count, all clear. May raise, as Passes.
  virtual TNarrowing Narrow(TDataCursor& cursor, TRecordsBitmap* bits) {
    (void)cursor;
    (void)bits;
    return TNarrowing::kNone;
  }
};

}  // namespace tabula
