// The cursor: one per open table component, SQL source table and query result.
//
// A cursor holds its own options, its own copy of the field descriptors, its current index and
// position and its current record image, and performs the table-level operations the
// components ask for: open and close, create, delete, rename and empty a table, table
// information, and reading and writing field values in record images. It reaches its table
// object (TDataTable) only through its database (TDataDirectory), which shares one table
// object among every cursor of the database on the same table.
//
// Options are set while the cursor is closed; setting one on an open cursor raises
// TABULA_TABLEOPEN. SuppressAutoInc is the one setting of an open cursor.
//
// Invariants:
//   - IsOpen() exactly while table_ is non-null;
//   - an open cursor's descriptors, FieldCount and RecordSize are those of its table when it
//     opened, and its record image holds RecordSize bytes.
//
// Thread-safety: one thread at a time (the components' engine-wide lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/field_types.h"
#include "engine/format/index_format.h"
#include "engine/index/btree.h"
#include "engine/index/keys.h"
#include "engine/storage/blob_buffer.h"
#include "engine/storage/data_table.h"
#include "engine/storage/record_cache.h"
#include "engine/storage/record_filter.h"
#include "engine/storage/records_bitmap.h"

namespace tabula {

class TDataDirectory;
class TCollation;
class TMaintenanceReport;

// The options of TDataCursor::Repair.
struct TRepairOptions {
  // Report only; change nothing.
  bool VerifyOnly = false;
  // A BLOB block whose owner differs from its record's identifier gets the record's identifier
  // instead of being reported.
  bool RestampBlobOwners = false;
  // Rebuild every index even when the indexes match the records.
  bool ForceIndexRebuild = false;
};

// Why a restructure would lose a record or a value (the data-loss callback's cause).
enum TDataLossCause : int {
  dlPostFailed = 0,        // posting a copied record failed with any other error
  dlKeyViolation = 1,      // a record violates a unique index (context: the index name)
  dlValueCheck = 2,        // required, minimum or maximum rule of the new field (the field name)
  dlFieldDropped = 3,      // an old field has no new field (the old field's name)
  dlValueNotConverted = 4  // a value does not fit its new field's type or size (the old name)
};

// The options of TDataCursor::RestructureTable beside the new definition.
struct TRestructureOptions {
  // The new last record identifier; -1 keeps the table's. A full copy never leaves it below
  // the highest identifier present.
  std::int32_t LastRecordID = -1;
  // Replaced files are deleted instead of kept as ".DBK", ".IBK" and ".BBK".
  bool NoBackup = false;
};

// What a restructure did, for the caller's report.
enum class TRestructureKind { kDescriptorsOnly, kIndexRebuild, kFullCopy };
struct TRestructureResult {
  TRestructureKind Kind = TRestructureKind::kDescriptorsOnly;
  // False when the data-loss callback abandoned it (the table is then as it was).
  bool Completed = true;
  std::int64_t RecordsLost = 0;  // records left out (copy) or deleted (index rebuild)
  std::int64_t ValuesLost = 0;   // values stored as NULL or dropped with their field
};

// The index number of record-number order (no index).
constexpr std::uint8_t kNoIndex = 255;
// Longest trimmed password of an encrypted table, plus one.
constexpr std::size_t kPasswordLimit = 16;
// Most index definitions a new table may have.
constexpr std::size_t kMaxIndexDefinitions = 32;

// What the table information operation returns. Description and password are plain text.
struct TTableInfo {
  std::string Description;
  bool Encrypted = false;
  std::string Password;
  std::string FormatVersion;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  std::uint16_t LocaleID = 0;
  std::uint16_t SortID = 0;
  std::uint16_t BlobBlockSize = 0;
  std::int32_t LastRecordID = 0;
};

// Whether `text` is a valid MinValue, MaxValue or DefaultValue of a field of `descriptor`'s
// type: empty is always valid; strings, bytes and varbytes take any text; the other types take
// their literals ("CURRENT_DATE", dates yyyy-mm-dd, times hh:mm[:ss[.ms]] with AM/PM,
// timestamps, TRUE/FALSE, decimal integers within the type's range, numbers with "." as the
// separator).
bool IsValidValueText(const TFieldDescriptor& descriptor, const std::string& text);

class TDataCursor : public TRecordCacheCursor {
 public:
  // Asked when the table is encrypted and the session lacks its password: true to look again
  // (after adding the password to the session), false to give up.
  using TPasswordCallback = std::function<bool(TDataCursor& Sender, void* context)>;

  // `database` (not owned) outlives the cursor.
  explicit TDataCursor(TDataDirectory& database);
  // Closes the cursor when open (errors are swallowed).
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  TDataDirectory& Database() const { return database_; }

  // ---- Options (closed cursor only; TABULA_TABLEOPEN otherwise).
  const std::string& TableName() const { return table_name_; }
  // A name given with an extension has it replaced by ".DAT"; cut to 255 characters.
  void SetTableName(const std::string& name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ShareExclusive() const { return share_exclusive_; }
  void SetShareExclusive(bool value);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  bool InMemory() const { return in_memory_; }
  void SetInMemory(bool value);
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value);
  bool QueryResult() const { return query_result_; }
  void SetQueryResult(bool value);
  bool NaturalOrder() const { return natural_order_; }
  void SetNaturalOrder(bool value);
  void SetPasswordCallback(TPasswordCallback callback, void* context);
  // The cursor of a maintenance operation (verify, repair, upgrade): its open checks only the
  // format version of each file (CheckVersions), so that a table whose headers the ordinary
  // open refuses can still be opened to be repaired. The files' own open checks still apply.
  bool Maintenance() const { return maintenance_; }
  void SetMaintenance(bool value);
  // Ignored unless the open table has an auto-increment field.
  bool SuppressAutoInc() const { return suppress_auto_inc_; }
  void SetSuppressAutoInc(bool value);

  // ---- Opening and closing.
  // Nothing when open. Raises the table layer's errors with the table name; any failure after
  // the table object was acquired closes the cursor again.
  void Open(bool keep_position = false);
  // Releases the table object (which closes the table when this was its last cursor).
  void Close(bool flush = true);
  bool IsOpen() const { return table_ != nullptr; }
  // The table object of an open cursor (owned by the database), else null.
  TDataTable* Table() const { return table_; }
  // Cursors on files with the read-only attribute take no locks.
  bool LockingDisabled() const { return locking_disabled_; }

  // ---- Verify and repair (data_cursor_repair.cpp).
  //
  // On a closed cursor set to open exclusively (TABULA_TABLEOPEN, TABULA_NEEDEXCLACCESS; a
  // read-only cursor may only verify, TABULA_OSEACCES): opens the table as a maintenance cursor,
  // checks (VerifyOnly) or checks and fixes its records and indexes, reporting each finding as
  // a log line and each step's progress, and closes it again. True when nothing was found.
  // Verify mode writes nothing.
  bool Repair(const TRepairOptions& options);
  // Process-wide: whether the record pass checks the records' keys against each index as one
  // order-free sum compared with a walk of the tree (the default), or by looking each key up
  // (off: the plain check, kept for tests that compare the two).
  static void SetRepairKeyFingerprints(bool enabled);
  std::function<void(TDataCursor& Sender, const std::string& line)> OnRepairLog;
  std::function<void(TDataCursor& Sender, const std::string& step, int percent)> OnRepairProgress;

  // ---- Upgrade (table_upgrade.cpp).
  //
  // On a closed, exclusive, writable cursor outside a transaction (TABULA_TABLEOPEN,
  // TABULA_NEEDEXCLACCESS, TABULA_OSEACCES): converts a table of format version 0 to 4 into the
  // current format, keeping the old files as ".DUP", ".IUP" and ".BUP", and ends with a forced
  // repair (every index rebuilt, BLOB owners stamped). A table at the current version or a
  // higher one is left alone with one log line. An encrypted table's password must be in the
  // session (or given by the password callback): TABULA_NOTSUFFTABLERIGHTS. An old file whose
  // layout does not hold together is TABULA_HEADERCORRUPT before anything is written. A failure
  // leaves the table as it was.
  void Upgrade();
  std::function<void(TDataCursor& Sender, const std::string& line)> OnUpgradeLog;
  std::function<void(TDataCursor& Sender, const std::string& step, int percent)> OnUpgradeProgress;

  // ---- Index maintenance (data_cursor_index.cpp), on an open exclusive writable cursor
  // outside a transaction (TABULA_NEEDEXCLACCESS, TABULA_OSEACCES).
  // Adds a secondary index (the key length is computed when 0) and builds its keys from the
  // records; a unique index that two records would share raises TABULA_KEYVIOL and leaves the
  // table as it was. The index layer's errors name the table and index.
  void AddIndex(const TIndexDefinition& definition);
  // Drops a secondary index; TABULA_INVALIDINDEXNAME for a name that is none. A cursor in
  // that index's order goes to the primary index.
  void DeleteIndex(const std::string& name);

  // ---- Restructuring (table_restructure.cpp).
  //
  // Replaces the table's definition on a closed, exclusive, writable cursor outside a
  // transaction (TABULA_TABLEOPEN, TABULA_NEEDEXCLACCESS, TABULA_OSEACCES). `definition` is
  // validated as CreateTable validates it; its fields' FieldNo name the old field whose values
  // each new field receives (a number no old field has: a new field), and its index
  // definitions (and text index) name fields by those numbers. definition.LastRecordID is not
  // used (see TRestructureOptions). Does the least work the change allows: descriptors only,
  // a rebuild of the changed indexes in the table's own index file, or a copy of every record
  // into a new table that then takes the old one's place. A record or value that cannot be
  // kept goes to OnDataLost (without one: values are dropped, and a lost record abandons the
  // restructure with that record's error). Any failure, and an abandon, leaves the table's
  // files as they were.
  TRestructureResult RestructureTable(const TTableDefinition& definition,
                                      const TRestructureOptions& options = {});
  // The open table's definition as RestructureTable takes it: every field with its number,
  // the primary and permanent secondary indexes, the properties and the last record
  // identifier; the text index absent (a restructure keeps the table's own).
  TTableDefinition TableDefinition();
  // Asked for each record or value a restructure would lose: `context` is the index or field
  // name; clear *continue_restructure to abandon, set *stop_asking to hear no more.
  std::function<void(TDataCursor& Sender, TDataLossCause cause, const std::string& context,
                     bool* continue_restructure, bool* stop_asking)>
      OnDataLost;
  // The share of records processed by a restructure's copy or index rebuild.
  std::function<void(TDataCursor& Sender, int percent)> OnRestructureProgress;
  // The share of records processed while AddTableIndex builds an index.
  std::function<void(TDataCursor& Sender, int percent)> OnIndexProgress;
  // On an open, exclusive, writable cursor outside a transaction (a temporary index needs
  // only an open cursor): adds a secondary index and builds its keys, reporting to
  // OnIndexProgress. A permanent unique index deletes each record whose key an earlier record
  // (in record-number order) already has, without asking, and returns how many it deleted; the
  // duplicates are deleted only after the keys were all built, so a failure leaves the table
  // as it was. A temporary index never changes the table: a duplicate in a unique temporary
  // index raises TABULA_KEYVIOL. The cursor goes to the start of its order.
  std::int64_t AddTableIndex(const TIndexDefinition& definition);
  // Removes the primary index (empty name) or a secondary index and frees its pages;
  // TABULA_INVALIDINDEXNAME for a name that is none. The cursor goes to the primary index's
  // start.
  void DeleteTableIndex(const std::string& name);

  // ---- Table-level operations.
  // Validates `definition` (see the .cpp for the order of the checks) and creates the table
  // named TableName.
  void CreateTable(const TTableDefinition& definition);
  // TABULA_TABLEOPEN when open; TABULA_OSENOENT when the table does not exist.
  void DeleteTable();
  void RenameTable(const std::string& new_name);
  // Needs an exclusive (TABULA_NEEDEXCLACCESS), writable (TABULA_OSEACCES) open cursor.
  void EmptyTable();
  // From the open table, or from the data file's header alone when closed.
  TTableInfo GetTableInfo();

  // ---- Fields (numbered from 1; TABULA_OUTOFRANGE for others).
  // Reads field `field_no` of `image` into `value` (FieldValueSize bytes); true when null.
  bool GetField(std::uint16_t field_no, const std::uint8_t* image, std::uint8_t* value) const;
  // Stores `value` (nullptr: null) into `image`. A computed field is written only when
  // `force`; a change through a read-only cursor is TABULA_OSEACCES.
  void SetField(std::uint16_t field_no, std::uint8_t* image, const std::uint8_t* value,
                std::size_t value_size, bool force = false);
  TFieldDescriptor GetDescriptor(std::uint16_t field_no) const;
  const std::vector<TFieldDescriptor>& Descriptors() const { return descriptors_; }
  std::int32_t RecordSize() const { return record_size_; }
  std::uint16_t FieldCount() const { return field_count_; }
  std::uint16_t IndexCount() const;
  // ---- The open table's index definitions, by slot: kPrimarySlot, then the secondary indexes
  // in slots 1 .. SecondaryIndexCount(). The components read them here, so that a cursor of a
  // remote table can answer without an index file of its own.
  bool HasPrimaryIndex() const;
  int SecondaryIndexCount() const;
  // REQUIRES: open, and `slot` the primary slot (with HasPrimaryIndex) or a secondary slot.
  const TIndexDescriptor& IndexDescriptor(int slot) const;
  // The slot of the index named `name` (without regard to case; the primary for an empty
  // name), -1 when there is none (or the cursor is closed).
  int IndexSlotOf(const std::string& name) const;
  std::uint16_t LocaleID() const { return locale_id_; }
  std::uint16_t SortID() const { return sort_id_; }
  bool HasAutoIncField() const { return has_auto_inc_; }
  bool HasValueChecks() const { return has_value_checks_; }
  bool HasDefaults() const { return has_defaults_; }

  // ---- Position state for navigation and editing.
  // The cursor's own current record image (RecordSize bytes while open).
  std::vector<std::uint8_t>& RecordImage() { return record_image_; }
  std::uint8_t CurrentIndex() const { return current_index_; }
  std::int32_t RecordNo() const { return record_no_; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  // The change counters of the data and index headers this cursor last synchronised with.
  std::int32_t DataChangeCount() const { return data_change_count_; }
  std::uint32_t IndexChangeCount() const { return index_change_count_; }
  // Takes the table's current counters.
  void RememberChangeCounters();

  // ---- Navigation
  //
  // The cursor reads in index order (the current index's B-tree) or in record-number order
  // (no index, or the primary slot of a table without a primary index of its own). A record is
  // visible when it is active, lies inside the range (index order) and passes the cursor's
  // filters. Positioning operations run inside a read frame (CheckChanges ... EndRead); a page
  // fetch or record read that finds the table changed by another process re-synchronises the
  // cursor and the step starts again. The codes returned are 0, TABULA_BOF, TABULA_EOF or
  // TABULA_RECNOTFOUND; with a code other than 0 the buffer is zeroed.
  //
  // No current record: Bof() and Eof() both set, ordinal and record number 0.

  // Before the first visible record (standing on it with Bof set).
  void SetToBegin();
  // After the last visible record (standing on it with Eof set).
  void SetToEnd();
  // Steps forward (backward) and copies RecordSize bytes into `buffer` (may be null).
  std::uint16_t GetNextRecord(std::uint8_t* buffer);
  std::uint16_t GetPriorRecord(std::uint8_t* buffer);
  // Up to *count forward steps, the records one after another in `buffer`; *count becomes the
  // number delivered. Returns the last code.
  std::uint16_t ReadRecordBlock(std::int32_t* count, std::uint8_t* buffer);
  // Goes to the record whose GetRecNo is n; true when reached. Below the first: on the first
  // with Bof; above the last: on the last with Eof.
  bool SetToRecNo(std::int32_t n);
  // Record-number order: the number of visible records up to the current one. Index order:
  // the current key's place in the range (counting records that filters hide); 0 for none.
  std::int32_t GetRecNo() const;
  std::int32_t GetRecordCount() const;
  // Record-number order: 4 bytes (the record number); index order: the key length.
  std::uint16_t GetBookmarkSize() const;
  // The current record number or key; all zero without a current entry.
  void GetBookmark(std::uint8_t* bookmark) const;
  // Returns to a bookmark, or to its nearest visible neighbour. True with `keep_flags`;
  // otherwise true only when the cursor's bookmark now equals the given one.
  bool SetToBookmark(const std::uint8_t* bookmark, bool keep_flags, bool skip_check);
  // Index order: the bookmark that the record in `image` (RecordSize bytes with its identifier,
  // as posted) has in the current index, the one GetBookmark gives while the cursor stands on
  // it; 0, or the key builder's code. TABULA_NOCURRREC in record-number order, where a bookmark
  // is the record's number.
  std::uint16_t BookmarkOfImage(const std::uint8_t* image, std::uint8_t* bookmark) const;
  // -1, 0 or 1 in the cursor's order.
  int CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const;
  // Searches the current index (index order only; false otherwise) for a ready key
  // (`keys_given`) or the key of a record image. `field_count` 1 .. index fields - 1 (or any
  // count on a non-unique index, 0 meaning all) and `partial_length` (leading characters of
  // the next field) make the key partial. Copies the record reached into `result` (may be
  // null).
  bool Find(bool keys_given, const std::uint8_t* key_or_image, bool nearest,
            std::uint16_t field_count, std::uint16_t partial_length, std::uint8_t* result);
  // Restricts an index-ordered cursor to the keys between the bounds (both inclusive); a null
  // bound leaves its side open. Field counts make a bound partial as in Find.
  void SetRange(bool keys_given, const std::uint8_t* start, std::uint16_t start_fields,
                const std::uint8_t* end, std::uint16_t end_fields);
  void ResetRange();
  bool RangeActive() const { return range_active_; }
  // Switches to the primary index (empty name) or a secondary index; the range is removed.
  // TABULA_INVALIDINDEXNAME (with the index and table names) for a name that is no index.
  void SetIndexName(const std::string& name);
  const std::string& IndexName() const { return index_name_; }
  // True in record-number order.
  bool RecordNumberOrder() const { return record_order_; }
  // Goes to the other cursor's current record (same table); TABULA_RECNOTFOUND when there is
  // no such record in this cursor's order (the cursor then does not move in index order).
  std::uint16_t SetToCursor(TDataCursor& other);
  // A new open cursor with this cursor's settings, index, range and position.
  std::unique_ptr<TDataCursor> CloneCursor();
  // Re-reads the table's state and returns to the current record.
  void Refresh();
  // Goes to the record held in the cursor's record image (its record number at offset 1 in
  // record-number order, its key in index order), or to its nearest visible neighbour, and
  // reloads it. The editing operations put the record they posted into RecordImage() first.
  void Reposition();
  // Recomputes the range positions (and the bitmaps) after this process changed the table.
  void ComputeRangePositions();
  // Brings the working bitmap up to date after a post of record `record_no` (active again)
  // or its delete; does nothing in index order without filters.
  void RecordPosted(std::int32_t record_no);
  void RecordDeleted(std::int32_t record_no);

  // ---- Record filters (record_filter.h). A record is visible only when every active filter
  // of the cursor passes it; in index order the cursor then keeps a bitmap too, of the records
  // that are active, inside the range and pass. Filters belong to the open cursor: Close drops
  // them. A handle of 0 names every filter of the cursor.
  //
  // Adds `filter` (active or not) and applies it at once: the bitmaps are rebuilt and the cursor
  // returns to its record, or to its nearest visible neighbour. A `combine` filter goes to the
  // end of the list; any other before the first combine filter (filters are asked in list
  // order, and every active one must pass). TABULA_INTERNALLIMIT (with the table name) past
  // kMaxCursorFilters; nothing when closed (0). When the filter raises while the bitmaps are
  // rebuilt, it is dropped again and the error raised.
  TFilterHandle AddFilter(std::unique_ptr<TRecordFilter> filter, bool active = true,
                          bool combine = true);
  // Drops the filter (every filter for 0) and shows what the others pass. TABULA_NOSUCHFILTER
  // for a handle that names none of this cursor's filters.
  void DropFilter(TFilterHandle handle);
  // The filter takes part in record selection again (or no longer); every filter for 0.
  // TABULA_NOSUCHFILTER as DropFilter. Nothing is rebuilt when nothing changed.
  void ActivateFilter(TFilterHandle handle);
  void DeactivateFilter(TFilterHandle handle);
  // The filter itself (owned by the cursor), or null for an unknown handle.
  TRecordFilter* Filter(TFilterHandle handle) const;
  bool FilterActive(TFilterHandle handle) const;
  std::size_t FilterCount() const { return filters_.size(); }
  // After a filter changed what it passes (a replaced condition): rebuilds the bitmaps and
  // returns to the record, as AddFilter does.
  void FiltersChanged();

  // ---- Index ranges for filters. A bound is a key of the slot's layout of which the first
  // `Significant` bytes count (a field prefix); an empty key leaves its side open.
  struct TIndexBound {
    std::vector<std::uint8_t> Key;
    std::size_t Significant = 0;
    bool Inclusive = true;
  };
  // The key of index `slot` (kPrimarySlot or a secondary slot; not "Sys Text") for a record
  // whose field `field_no` holds `value` (nullptr: NULL) and every other field is NULL; written
  // as stored without case conversion. The length of the key's first segment (null flag and
  // value) goes to `*first_segment`. REQUIRES: open.
  std::vector<std::uint8_t> IndexKeyOfValue(int slot, std::uint16_t field_no,
                                            const std::uint8_t* value, std::size_t value_size,
                                            std::size_t* first_segment);
  // The number of keys of `slot` between the bounds (ordinals where the index keeps subtree
  // counts, else counted over the leaves), and the records of those keys set in `bits` (sized
  // to the physical record count first). Both restart the walk when another process changed the
  // index meanwhile. "Sys Text" (kSysTextSlot) takes keys of its own layout (keys.h).
  std::int64_t CountIndexRange(int slot, const TIndexBound& low, const TIndexBound& high);
  void MarkIndexRange(int slot, const TIndexBound& low, const TIndexBound& high,
                      TRecordsBitmap* bits);
  // -1, 0 or 1: the first `n` bytes of two keys of index `slot` in its order.
  int CompareIndexBoundKeys(int slot, const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
  // The "Sys Text" key of `word` in field `field_no` (BuildTextKey with identifier 0) and the
  // bytes that fix the word: all of it, or with `prefix` the characters given.
  std::vector<std::uint8_t> TextIndexKey(std::uint16_t field_no, std::string_view word, bool prefix,
                                         std::size_t* significant);
  // The stop words and character sets of the table's text index (the defaults when it keeps
  // none), as its words are built.
  TTextIndexParams TextIndexParams();
  // The number of active records and the physical record count of the open table.
  std::int64_t ActiveRecordCount() const;
  std::int32_t PhysicalRecordCount() const;

  // ---- Read, write and scan frames (change detection)
  //
  // Each Begin* takes its table-level lock (none for exclusive cursors or read-only files),
  // and when the lock found a change by another process, or the table's cached change
  // counters differ from the ones this cursor last synchronised with, re-synchronises the
  // cursor and returns true. Frames nest; the lock a frame took is released by its
  // outermost End*.
  bool BeginRead();
  // The next EndRead gives the table's read lock back (and may therefore fail).
  bool EndReadReleases() const;
  void EndRead();
  // Releases a read lock this cursor holds first (the write lock covers the read bytes).
  bool BeginWrite();
  void EndWrite();
  bool BeginScan();
  void EndScan();
  // At the start of every navigation and read: with the session's StrictChangeDetection on,
  // BeginRead (the caller ends the frame with EndRead); off, only the comparison of the
  // change counters, and when they differ BeginRead, whose re-synchronisation reads the files
  // under the read lock (the caller still calls EndRead, which then releases what BeginRead
  // or a cache miss took).
  void CheckChanges();
  // Takes the table's counters, recomputes the ranges and bitmaps and returns to the
  // bookmark of the current record (from the cursor's own copy of it), keeping Bof and Eof
  // while the record reached is still the first or the last. RecordImage() is reloaded when
  // the cursor has a current record (so an edited image belongs elsewhere until posted).
  void Resync();

  // ---- TRecordCacheCursor (the record cache asks on a miss).
  bool LockAndCheckForChanges() override;
  std::int32_t ConsecutiveRecordsAhead(std::int32_t record_no, TReadDirection direction,
                                       std::int32_t limit) override;

  // ---- Editing (data_cursor_edit.cpp). Every image is RecordSize bytes in the caller's buffer.
  // The posting and deleting operations raise their errors with the table name (field errors
  // with the field name, key violations with the index name); the checks (read-only cursor,
  // validation, comparison with the caller's image, unique keys) all come before the first
  // change, so a post or delete that fails one of them changes nothing. The write lock and
  // every record lock an operation takes are released again, also when it fails.

  // A new, empty record image: zeros, then each field's DefaultValue ("CURRENT_DATE",
  // "CURRENT_TIME" and "CURRENT_TIMESTAMP" are taken from the local clock).
  void InitRecord(std::uint8_t* buffer);
  // A duplicate of the current record: zeros, then every non-null field value (the identifier
  // only with SuppressAutoInc). TABULA_NOCURRREC without a current record.
  std::uint16_t CopyCurrentRecord(std::uint8_t* buffer);
  // Reads the current record into `buffer`. With `for_edit` the edit starts: under the
  // pessimistic protocol the record is locked, and unless the cursor is exclusive the current
  // record must still equal `buffer` (the image the caller saw), else the lock is dropped and
  // TABULA_KEYORRECDELETED raised; the optimistic protocol only compares. Returns
  // TABULA_NOCURRREC, TABULA_BOF or TABULA_EOF (buffer zeroed) without a current record.
  std::uint16_t FetchCurrent(std::uint8_t* buffer, bool for_edit);
  // Adds the record in `image` to the table; with `reposition` the cursor stands on it after.
  // The image gets the identifier the record was stored with.
  void PostInsert(std::uint8_t* image, bool reposition);
  // Replaces the current record with `image`. The identifier never changes unless
  // SuppressAutoInc is set. Under the pessimistic protocol `unlock_after` ends the edit's
  // record lock; under the optimistic one a record changed by another user since it was read
  // raises TABULA_KEYORRECDELETED, and so does every further post until CancelEdit.
  void PostEdit(std::uint8_t* image, bool unlock_after, bool reposition);
  // Ends an edit without writing: drops the record lock (pessimistic) or the change-detected
  // state (optimistic).
  void CancelEdit();
  // Deletes the current record; `image` (may be null) is the image the caller last saw.
  // TABULA_RECLOCKFAILED when another cursor of this process is editing the record.
  void DeleteCurrent(const std::uint8_t* image, bool reposition);
  // Record locks of this cursor: `record_no` 0 is the current record. A record that another
  // cursor of the table object holds is TABULA_RECLOCKFAILED; one that another process holds
  // is retried 1 + LockRetryCount times, LockWaitTime ms apart. Nothing for an exclusive cursor
  // or read-only files.
  void LockCursorRecord(std::int32_t record_no);
  void UnlockCursorRecord(std::int32_t record_no);
  // The record this cursor holds locked (0 when none), and the optimistic protocol's flag that
  // a post found the record changed by another user.
  std::int32_t LockedRecord() const { return locked_record_; }
  bool ChangeDetected() const { return change_detected_; }

  // ---- BLOB values
  // A cursor edits BLOB values in memory buffers (TBlobBuffer), one per value it opened in one
  // of the caller's record buffers. While a value is open, its field's first-block slot in that
  // record buffer holds the buffer's identity (a negative number) and its null flag is set
  // exactly when the value is not empty; the buffer reaches the BLOB file only when the record
  // is posted. Each operation returns 0 or an engine error code; `record` is a record buffer of
  // RecordSize bytes.
  enum TBlobOpenMode : std::uint8_t { bmRead = 0, bmWrite = 1, bmReadWrite = 2 };
  // Opens the value of BLOB field `field_no` (TABULA_NOTABLOB for any other field) and gives
  // its length. A value this cursor has open already is opened once more; an identity that is
  // not one of this cursor's buffers is TABULA_INVALIDBLOBOFFSET; a 129th buffer is
  // TABULA_OPENBLOBLIMIT. Reading the value can fail with TABULA_KEYORRECDELETED (another
  // process rewrote it since `record` was read) or TABULA_MEMOCORRUPT. With `free_at_post`
  // the buffer goes when the record is posted.
  std::uint16_t OpenBlob(std::uint16_t field_no, std::uint8_t* record, TBlobOpenMode mode,
                         bool free_at_post, std::uint32_t* size);
  // The following need the field's slot to name one of this cursor's buffers, else
  // TABULA_INVALIDBLOBHANDLE.
  // Copies up to `count` bytes from `offset`; *read gets the number copied. Reading past the
  // end gives the bytes up to the end (none from at or past it) and TABULA_ENDOFBLOB.
  std::uint16_t GetBlob(std::uint16_t field_no, const std::uint8_t* record, std::uint32_t offset,
                        std::uint32_t count, std::uint8_t* destination, std::uint32_t* read);
  // Writes `count` bytes at `offset`, growing the value with zeros when needed.
  std::uint16_t PutBlob(std::uint16_t field_no, std::uint8_t* record, std::uint32_t offset,
                        std::uint32_t count, const std::uint8_t* source);
  std::uint16_t TruncateBlob(std::uint16_t field_no, std::uint8_t* record, std::uint32_t length);
  std::uint16_t GetBlobSize(std::uint16_t field_no, const std::uint8_t* record,
                            std::uint32_t* size);
  // Closes the value once; the last close frees the buffer and puts the first block back into
  // the slot, so that changes not posted are dropped.
  std::uint16_t FreeBlob(std::uint16_t field_no, std::uint8_t* record);
  // Frees every buffer of the cursor (closing, cancelling an edit).
  void FreeAllBlobs() { blob_buffers_.Clear(); }
  std::size_t OpenBlobCount() const { return blob_buffers_.Count(); }

  // What posting and deleting do with BLOB values, under the table's write lock.
  // Before the first change of a post: every BLOB slot of `image` holds a block number or
  // names one of this cursor's buffers of that field (else TABULA_INVALIDBLOBHANDLE), and the
  // changed buffers all belong to one record (else TABULA_MEMOCORRUPT).
  std::uint16_t CheckBlobsForPost(const std::uint8_t* image) const;
  // Writes every changed value of `image` under a new owner identifier and stores each BLOB
  // field's first block, owner and null flag into `stored` (the record as it goes into the
  // cache) and back into `image`; frees the buffers `image` names. A value that became empty
  // frees its chain; so does, given `previous` (the record as it was before an edit), a value
  // that the new record no longer refers to. Raises the BLOB file's errors.
  void WriteBlobValues(std::uint8_t* image, std::uint8_t* stored,
                       const std::uint8_t* previous = nullptr);
  // Before the first change of a delete: the chains of `stored` (the record as stored) are
  // whole. TABULA_MEMOCORRUPT otherwise.
  std::uint16_t CheckBlobsForDelete(const std::uint8_t* stored);
  // Frees the chains of every value of `stored` (the record being deleted), clears its slots
  // and frees this cursor's buffers on that record.
  void FreeBlobValues(std::uint8_t* stored);
  // Gives `target` a copy of every BLOB value of `source` (the current record): each one a new
  // buffer, changed and freed at post, so that posting `target` writes new chains.
  std::uint16_t CopyBlobValues(const std::uint8_t* source, std::uint8_t* target);
  // True when field `field_no` is one of the text-indexed fields ("Sys Text").
  bool FieldHasTextIndex(std::uint16_t field_no) const;
  // The value of BLOB field `field_no` of `record` as the caller sees it (an open buffer's
  // data, else the stored value); with `original`, an open buffer's value as it was opened.
  // Raises the BLOB file's errors.
  std::vector<std::uint8_t> BlobValue(std::uint16_t field_no, const std::uint8_t* record,
                                      bool original = false);

 private:
  void RequireClosed() const;
  void RequireIndexMaintenance() const;
  // CreateTable's checks of a new definition (password, locale, limits, the fields and their
  // value texts), normalising it: the fields get their layout and FieldNo their positions; the
  // numbers given go to `given_numbers` (0 where none was given) when not null.
  void PrepareDefinition(TTableDefinition& definition,
                         std::vector<std::uint16_t>* given_numbers) const;
  // The key length of each index definition that has none, from its fields' types.
  static void ComputeKeyLengths(TTableDefinition& definition);

  // ---- Restructuring (table_restructure.cpp)
  struct TRestructurePlan {
    // Prepared: fields numbered by position, index and text-index fields by position.
    TTableDefinition definition;
    TRestructureOptions options;
    std::vector<std::uint16_t> sources;  // per new field, the number given (0: none)
    // The text index as the table has it, and the parameter bytes the new one gets.
    std::vector<std::uint16_t> current_text_fields;
    std::vector<std::uint8_t> current_text_parameters;
    std::vector<std::uint8_t> text_parameters;
  };
  struct TLossQuestion {
    bool asking = true;
    bool abandoned = false;
    TRestructureResult result;
  };
  // Counts the loss and asks OnDataLost; true to go on. Without a callback, values go on and
  // records do not (the caller then raises the record's error).
  bool AskDataLoss(TDataLossCause cause, const std::string& context, TLossQuestion* question);
  void ResolveTextIndex(TRestructurePlan* plan);
  TRestructureKind DecideRestructure(const TRestructurePlan& plan) const;
  static void SplitIndexes(const TTableDefinition& definition, const TIndexDefinition** primary,
                           std::vector<const TIndexDefinition*>* secondary);
  static TIndexDefinition PrimaryOf(const TIndexDefinition& definition);
  bool TextIndexChanged(const TRestructurePlan& plan) const;
  // Writes the field names, descriptions and value texts, the index names and the header
  // properties that differ (with `apply`); true when the data file's part of them differs.
  bool WriteDefinitionInPlace(const TRestructurePlan& plan, bool apply);
  void RebuildChangedIndexes(const TRestructurePlan& plan, TRestructureResult* result);
  // Inserts the keys of every active record into the indexes in `slots` (and its words into
  // "Sys Text" with `text`), asking `refused` (index name, record number) about a record whose
  // key a unique one of them holds already (that record then goes into none of them); false
  // from `refused` stops the pass.
  void BuildIndexesFromRecords(
      const std::vector<int>& slots, bool text, const std::function<void(std::int32_t)>& advance,
      const std::function<bool(const std::string&, std::int32_t)>& refused);
  // Deletes a record whose keys are in every index but those in `rebuilt` (and "Sys Text"
  // unless `text_rebuilt`).
  void DeleteRecordOfRebuild(std::int32_t record_no, const std::vector<int>& rebuilt,
                             bool text_rebuilt);
  void CopyIntoNewTable(const TRestructurePlan& plan, TRestructureResult* result);
  void CopyRecords(const TRestructurePlan& plan, TDataCursor& work, TLossQuestion* question);
  // The work table of a copy without its indexes while the records go in, and with them again
  // afterwards, loaded from the records (a unique key held twice is data-loss cause 1).
  static void DetachIndexes(TDataCursor& work);
  void LoadIndexesOfCopy(const TRestructurePlan& plan, TDataCursor& work, TLossQuestion* question);
  void SwapMemoryTable(const std::string& table_path, const std::string& work_path);
  [[noreturn]] void Raise(std::uint16_t code, const std::string& field = std::string()) const;
  // The checks of the table's first cursor: the data header and descriptors (with the value
  // texts), the locale, the index header and the BLOB header; TABULA_OLDVERSION,
  // TABULA_CANNOTLOADLDDRV or TABULA_HEADERCORRUPT with the table name. Without `data_header`
  // (`blob_header`, `index_header`) the data header and descriptors (the BLOB header, the index
  // header) are left to the caller: repair checks them rule by rule.
  void CheckHeaders(bool data_header = true, bool blob_header = true, bool index_header = true);
  void CheckBlobHeader();
  // The maintenance cursor's check: version 5 of each file, else TABULA_OLDVERSION.
  void CheckVersions();
  // Repair's work on the open maintenance cursor, and its index rebuild (false when a record
  // was lost or could not be indexed).
  bool RepairOpenTable(const TRepairOptions& options, TMaintenanceReport& report);
  bool RebuildIndexes(bool forced, TMaintenanceReport& report);
  // The data header's rules, one log line for each finding (fixed in repair mode, where
  // `changed` tells that the header and descriptors were replaced); true when sound.
  bool CheckDataHeaderRules(bool verify, TMaintenanceReport& report, bool* changed);
  // The index header's rules (names, field lists, key sizes, field counts and page pointers of
  // the primary, secondary and "Sys Text" descriptors, and the no-primary-index flag), one log
  // line for each finding. Repair mode fixes each finding, removes the indexes found unusable,
  // resets the system descriptors and marks the header for writing; `changed` tells that it
  // then differs from the one the cursor opened with. True when sound.
  bool CheckIndexHeaderRules(bool verify, TMaintenanceReport& report, bool* changed);
  // Whether the text-index parameters can be read; logs the finding when they cannot.
  bool CheckTextIndexParameters(bool verify, TMaintenanceReport& report);
  // The BLOB header's rules (block alignment, block count, free-chain head), each finding
  // logged and, in repair mode, fixed; true when sound.
  bool CheckBlobHeaderRules(bool verify, TMaintenanceReport& report);
  // The chain check of one BLOB value of record `number` (first block *first, the record's
  // owner identifier): one log line for the first fault found, fixed in repair mode (where
  // *first may become 0); the blocks of the value join `claimed`. True when sound.
  bool CheckBlobChain(std::int32_t* first, std::int32_t owner, const std::string& number,
                      const TRepairOptions& options, TMaintenanceReport& report,
                      TRecordsBitmap* claimed);
  // The whole records the data file holds after its descriptors.
  std::int32_t RecordsInFile();
  void CheckPassword();
  // Asks the password callback until the session holds `password`; TABULA_NOTSUFFTABLERIGHTS
  // when it declines or there is none.
  void RequirePassword(const std::string& password);
  void TakeTableState();
  // The keys of an index file the table made anew at this open (TDataTable::RebuildIndexKeys):
  // with the definitions restored from the index definitions file, every index's keys.
  void RebuildLostIndexKeys();
  void ClearState();
  // Reads the data header of the closed table (TABULA_OSENOENT when it does not exist), with
  // `descriptors` the descriptors after it too, which must then be readable in the current
  // layout.
  TDataHeader ReadClosedHeader(bool descriptors = true) const;
  // The data file of the table named TableName: the database directory (none in memory) and
  // the name with ".DAT".
  std::string DataFilePath() const;
  std::size_t FieldIndex(std::uint16_t field_no) const;

  TDataDirectory& database_;  // not owned
  std::string table_name_;
  bool exclusive_ = false;
  bool share_exclusive_ = false;
  bool read_only_ = false;
  bool in_memory_ = false;
  bool temporary_ = false;
  bool query_result_ = false;
  bool natural_order_ = false;
  bool suppress_auto_inc_ = false;
  bool maintenance_ = false;
  TPasswordCallback password_callback_;
  void* password_context_ = nullptr;

  TDataTable* table_ = nullptr;  // owned by database_; non-null exactly while open
  bool locking_disabled_ = false;
  std::vector<TFieldDescriptor> descriptors_;
  std::vector<TFieldPlan> field_plans_;  // per field, for GetField and SetField
  std::int32_t record_size_ = 0;
  std::uint16_t field_count_ = 0;
  std::uint16_t locale_id_ = 0;
  std::uint16_t sort_id_ = 0;
  const TCollation* collation_ = nullptr;  // owned by the collation layer; null for byte order
  bool has_auto_inc_ = false;
  bool has_value_checks_ = false;
  bool has_defaults_ = false;
  std::uint8_t current_index_ = 0;
  std::vector<std::uint8_t> record_image_;
  std::int32_t record_no_ = 0;
  bool bof_ = true;
  bool eof_ = true;
  std::int32_t data_change_count_ = 0;
  std::uint32_t index_change_count_ = 0;

  // ---- Editing (data_cursor_edit.cpp).
  class TEditKeys;
  struct TEditKeysDeleter {
    void operator()(TEditKeys* keys) const;
  };
  // The key functions of every index an edit maintains, kept while the table's index
  // definitions stay the same (built on first use, rebuilt when they changed).
  TEditKeys& EditKeys();
  // Raises TABULA_REQDERR, TABULA_MINVALERR or TABULA_MAXVALERR for the first field of `image`
  // that breaks its Required, MinValue or MaxValue setting.
  void ValidateImage(const std::uint8_t* image) const;
  [[noreturn]] void RaiseKeyViolation(const std::string& index_name) const;
  // Stores a value with the storing rules of the field (case conversion under the table's
  // collation), whatever the cursor's read-only setting.
  void StoreValue(const TFieldDescriptor& field, std::uint8_t* image, const std::uint8_t* value,
                  std::size_t value_size) const;
  // The physical record number of the current record; 0 when there is none.
  std::int32_t CurrentPhysicalRecord() const;
  // Reads the current record from the record cache into the cursor's image.
  void ReloadCurrentRecord();
  bool LocksInUse() const;
  // The record has BLOB fields, whose values a post writes and a delete frees.
  bool HasBlobFields() const;
  // The write frame of a change: the table's write lock (none inside a transaction, whose
  // changes stay in the caches until the commit), re-synchronising on a change by another
  // process or cursor.
  void BeginEditWrite();
  void EndEditWrite();
  // Writes the change (or, exclusive and inside a transaction, marks the headers) and takes
  // the new change counters.
  void FlushAfterChange();
  // After a failure in the middle of a change: drops what the caches hold of it, so that
  // nothing half-done reaches the files.
  void DiscardFailedChange();
  // After a failed edit or delete: drops what the caches hold of a change that had begun
  // (`changing`) and reloads the current record, gives back a record lock taken for the
  // operation alone (`unlock`), and ends the write frame. Swallows its own failures, so that
  // the caller can rethrow the first one.
  void AbandonChange(bool changing, bool unlock);
  // Brings ranges and bitmaps up to date after `record_no` was posted or deleted; with
  // `reposition` the cursor then goes to the record in its image (or its nearest neighbour).
  void RepositionAfterChange(std::int32_t record_no, bool deleted, bool reposition);

  std::int32_t locked_record_ = 0;  // the record this cursor holds locked, 0 when none
  bool change_detected_ = false;    // optimistic protocol: a post found the record changed
  std::unique_ptr<TEditKeys, TEditKeysDeleter> edit_keys_;

  // ---- Navigation (private; data_cursor_nav.cpp)
  class TReadFrame;
  struct TSearchKey;
  // Index order: the tree of the current index, reads checking for changes.
  TBTree Tree();
  void SelectIndex(int slot);
  void ClearPosition();
  void CommitPosition(const TTreePosition& at);
  std::int32_t CurrentRecordCount() const;
  std::int32_t RangeStart() const { return range_active_ ? range_start_ : 1; }
  bool Visible(std::int32_t record_no) const;
  // No visible record, as far as the counts tell.
  bool KnownEmpty() const;
  bool CountersDiffer() const;
  bool LocksApply() const;
  void GotoFirst();
  void GotoLast();
  // GotoFirst (`first`) or GotoLast: the first (last) visible record in the range, else no
  // current record.
  void GotoEnd(bool first);
  void MoveBy(std::int32_t n);
  void LoadCurrent(TReadDirection direction);
  // A scan that keeps missing the record cache: loads the records the cursor visits next in
  // its direction (`limit` at most) under one change check. False when the check (or a page
  // fetch) re-synchronised the cursor and nothing was loaded.
  bool LoadAhead(bool forward, std::int32_t limit);
  // This cursor's scan is over: the table's stream, when it has it, is free for the next one.
  void ReleaseStream();
  // The record numbers of the current and the following visible records in the direction,
  // `limit` at most. False when a page fetch re-synchronised the cursor.
  bool CollectAhead(bool forward, std::int32_t limit, std::vector<std::int32_t>* numbers);
  bool Search(const std::uint8_t* key, bool nearest, bool keep_flags);
  // The descent of Search without range bounds and flags; `moved` tells whether the position
  // changed.
  bool SeekKey(const std::uint8_t* key, bool nearest, bool* moved);
  bool SeekRecordNo(std::int32_t record_no);
  void RebuildBitmaps();
  void BuildActiveBitmap();
  // Index order with a range: keeps only the range's records in the working bitmap.
  void IntersectRange();
  // Clears the bits of the records in the working bitmap that a filter does not pass. False
  // when a record read re-synchronised the cursor (which rebuilt the bitmaps already).
  bool ApplyFilters();
  // Every filter passes `image`.
  bool FiltersPass(const std::uint8_t* image) const;
  // After filters were added or dropped: the bitmaps rebuilt (or left, in index order without
  // filters) and the cursor back on its record.
  void ReapplyFilters();
  // `buffer` becomes the key's storage (a spare buffer spares the allocation).
  TSearchKey MakeKey(bool keys_given, const std::uint8_t* source, std::uint16_t field_count,
                     std::uint16_t partial_length, bool highest_fill, bool for_find,
                     std::vector<std::uint8_t> buffer = {}) const;
  int CompareIndexKeys(const std::uint8_t* a, const std::uint8_t* b) const;
  void CopyOut(std::uint16_t code, std::uint8_t* buffer) const;
  // One step and the record it reaches. A re-synchronisation since the caller was last given
  // the cursor's record (shown_resyncs_) may have put the cursor where the step arrives.
  std::uint16_t StepRecord(bool forward, std::uint8_t* buffer);
  // After LoadCurrent re-synchronised the cursor during a step: goes on past a neighbour left
  // behind and reads the record reached; the step's code.
  std::uint16_t StepOnAfterResync(bool forward);
  void RaiseIndexName(const std::string& name) const;

  std::string index_name_;
  bool record_order_ = true;
  std::unique_ptr<TIndexKeys> index_keys_;
  std::unique_ptr<TIndexKeysComparator> comparator_;
  std::unique_ptr<TIndexKeys> deleted_keys_;  // "Sys Deleted", for the active-record bitmap
  std::unique_ptr<TIndexKeysComparator> deleted_comparator_;
  std::uint16_t key_length_ = 0;
  std::uint16_t index_field_count_ = 0;
  bool index_descending_ = false;
  bool index_unique_ = true;
  bool index_without_counts_ = false;  // interior entries carry no subtree counts
  TTreePosition position_;  // index order: leaf page, entry, and the cursor's copy of the key
  // The leaf that the last step read position_ off, while the index file's PagesGeneration is
  // still `generation`: the next step along that leaf reads it without fetching it again.
  // Anything else that sets position_ forgets it.
  struct TStepLeaf {
    const TPage* page = nullptr;  // owned by the index file's page cache
    std::uint64_t generation = 0;
    std::uint32_t number = 0;  // position_.Page and position_.Entry when it was read
    int entry = 0;
  };
  TStepLeaf step_leaf_;
  // True while step_leaf_ is still position_'s leaf, cached with the same entries.
  bool StepLeafHolds() const;
  // StepInLeaf of the tree on step_leaf_, from position_ into `at`; false when step_leaf_ is
  // not position_'s leaf any more or the step leaves it.
  bool StepOnLeaf(bool forward, TTreePosition* at);
  // MoveBy(1) or MoveBy(-1) on step_leaf_ when the neighbour is visible and inside the range,
  // changing position_ in place; false (nothing changed) otherwise.
  bool StepInPlace(bool forward);
  // Reposition after the current record's keys left the indexes, in index order without a
  // range: the follower of the record usually took over its entry, and when its leaf shows
  // that, the cursor goes there (and reloads) without a search. False when the leaf does not
  // settle it; nothing changed then.
  bool RepositionOntoFollower();
  std::int32_t ordinal_ = 0;
  bool range_active_ = false;
  std::vector<std::uint8_t> range_start_key_;
  std::vector<std::uint8_t> range_end_key_;
  std::int32_t range_start_ = 0;
  std::int32_t range_end_ = 0;
  bool computing_ranges_ = false;
  TRecordsBitmap active_bitmap_;   // record-number order: the active records
  TRecordsBitmap working_bitmap_;  // active records, intersected with the filters' bitmaps
  struct TFilterEntry {
    TFilterHandle handle = 0;
    std::unique_ptr<TRecordFilter> filter;
    bool active = true;
    bool combine = true;
  };
  std::vector<TFilterEntry> filters_;  // in list order (see AddFilter)
  std::size_t active_filters_ = 0;     // entries of filters_ with `active` set
  std::uint64_t bitmap_builds_ = 0;    // RebuildBitmaps calls so far
  TFilterHandle last_filter_handle_ = 0;
  std::int32_t visible_count_ = 0;
  // The working bitmap decides what is visible: always in record order, in index order while
  // the cursor has active filters.
  bool UsesBitmap() const { return record_order_ || active_filters_ != 0; }
  // Sets `active` on the filter (every filter for 0) and rebuilds when that changed anything.
  void SetFilterActive(TFilterHandle handle, bool active);
  std::vector<TFilterEntry>::iterator FindFilter(TFilterHandle handle);
  // The key functions of index `slot` under the table's collation; the descriptor's faults are
  // raised.
  std::unique_ptr<TIndexKeys> MakeSlotKeys(const TIndexDescriptor& descriptor, int slot) const;
  // The key functions of index `slot`, built on first use and kept while the slot's descriptor
  // stays the same.
  const TIndexKeys& SlotKeys(int slot);
  struct TSlotKeys {
    TIndexDescriptor descriptor;
    std::unique_ptr<TIndexKeys> keys;
    std::unique_ptr<TIndexKeysComparator> comparator;
  };
  std::vector<TSlotKeys> slot_keys_;
  // Frames: depth of nesting and whether this cursor took the lock the frame releases.
  int read_depth_ = 0;
  bool read_lock_taken_ = false;
  int write_depth_ = 0;
  bool write_lock_taken_ = false;
  int scan_depth_ = 0;
  bool scan_lock_taken_ = false;
  bool resyncing_ = false;
  // Re-synchronisations so far, and where the last one put the cursor when it found the record
  // the cursor stood on gone (deleted, or moved by a changed key, by another process): on a
  // record after the one the caller was last given in the order (1), on one before it (-1), or
  // 0 (the caller's record was there, or none was found). A step that sees the count change
  // goes on in its own direction from there: a step that way has arrived, a step the other way
  // goes on past it.
  std::uint64_t resyncs_ = 0;
  int resync_side_ = 0;
  // resyncs_ when the caller was last given the record the cursor stands on (the end of a step
  // or of any other operation that loads the current record). A re-synchronisation in between,
  // such as one that a BLOB read or a record count started, moved the cursor where the caller
  // has not looked yet.
  std::uint64_t shown_resyncs_ = 0;
  // The bookmark of the record the caller was last given, taken by the first
  // re-synchronisation after that; resync_side_ is where the cursor stands from it.
  std::vector<std::uint8_t> seen_bookmark_;
  // Where the caller stood at that record: before it (Bof, -1), after it (Eof, 1) or on it.
  // A re-synchronisation clears Bof or Eof when records now come before or after the record;
  // the next step still starts from that end.
  int seen_crack_ = 0;
  // Scans: the direction of the last steps (1, -1, 0 after any other positioning) and how many
  // of them missed the record cache. From the second miss on, each miss loads the next records
  // in the cursor's order, twice as many each time (up to half the cache).
  int scan_direction_ = 0;
  int scan_misses_ = 0;
  bool stepping_ = false;
  std::vector<std::int32_t> ahead_;         // kept to spare an allocation per load
  std::vector<std::uint64_t> ahead_words_;  // the bitmap that sorts ahead_, likewise
  // Working key buffers of MoveBy, SeekKey and Find, kept between operations so that a step or
  // a lookup allocates nothing; an operation nested in a re-synchronisation finds them taken
  // and allocates its own.
  std::vector<std::uint8_t> spare_keys_[2];

  // ---- BLOB values
  // The BLOB field `field_no` whose slot lies inside the record, or null.
  const TFieldDescriptor* BlobField(std::uint16_t field_no) const;
  // The buffer that `record`'s slot of `field` names, or null.
  TBlobBuffer* SlotBuffer(const TFieldDescriptor& field, const std::uint8_t* record) const;
  // Reads the value of `buffer` from the BLOB file under the cursor's read lock; 0 or the code
  // of the failure.
  std::uint16_t LoadBlob(TBlobBuffer& buffer);
  // Runs `read` (a read from the BLOB file) inside a read frame of this cursor, which it hands
  // to the BLOB file for the change check before a disk read.
  void ReadBlobInFrame(const std::function<void(TRecordCacheCursor*)>& read);
  TBlobBufferList blob_buffers_;
};

}  // namespace tabula
