/*
 * Encodes and decodes the data file's fixed header, keeps record numbering and the free chain of
 * deleted records, lays out field areas and reads and stores values in record images, scrambles
 * runs of bytes, and checks a header against its descriptors. TDataHeader is filled by DecodeFrom,
 * its counters move through NewRecordID, RecordForInsert, FreeRecord and TakeFreeRecord, and
 * EncodeTo writes it back. PlanField works out once where a field's value lies and how it is
 * stored; ReadFieldValue and StoreFieldValue both test the area with AreaFits, so a damaged
 * descriptor returns TABULA_FILECORRUPT instead of touching bytes outside the image.
 * CheckDataHeader recomputes the offsets the way AssignFieldLayout assigns them and compares them
 * with what was read.
 */
#include "engine/format/data_file_format.h"

#include <algorithm>
#include <cstring>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/base/text.h"

namespace tabula {

// A version byte outside 0..5 yields an empty view rather than an error, so callers can show any
// byte read from a damaged file.
std::string_view FormatVersionText(std::uint8_t format_version) {
  switch (format_version) {
    case 0:
      return "1.00";
    case 1:
      return "1.02";
    case 2:
      return "1.04";
    case 3:
      return "1.08";
    case 4:
      return "2.00";
    case 5:
      return "3.00";
    default:
      return "";
  }
}

// ---- Header ----------------------------------------------------------------------------------

void TDataHeader::EncodeTo(std::uint8_t* dst) const {
  // The signed counters are written through their unsigned bit patterns, and DecodeFrom casts them
  // back, so negative values survive a round trip.
  EncodeFixed32(dst + kHeaderChangeCount, static_cast<std::uint32_t>(ChangeCount));
  EncodeFixed32(dst + kHeaderBlobBlockSize, BlobBlockSize);
  dst[kHeaderFormatVersion] = FormatVersion;
  EncodeFixed32(dst + kHeaderFirstFreeRecord, static_cast<std::uint32_t>(FirstFreeRecord));
  EncodeFixed32(dst + kHeaderNextRecordNo, static_cast<std::uint32_t>(NextRecordNo));
  EncodeFixed32(dst + kHeaderLastRecordID, static_cast<std::uint32_t>(LastRecordID));
  EncodeFixed16(dst + kHeaderRecordSize, RecordSize);
  EncodeFixed16(dst + kHeaderFieldCount, FieldCount);
  EncodeFixed16(dst + kHeaderBlobFieldCount, BlobFieldCount);
  EncodeDouble(dst + kHeaderLastUpdated, LastUpdated);
  EncodeShortString(dst + kHeaderDescription, Description, kMaxDescriptionLength);
  dst[kHeaderEncrypted] = Encrypted ? 1 : 0;
  EncodeShortString(dst + kHeaderPassword, Password, kMaxPasswordLength);
  EncodeFixed16(dst + kHeaderLocaleID, LocaleID);
  EncodeFixed16(dst + kHeaderSortID, SortID);
  EncodeFixed16(dst + kHeaderUserMajorVersion, UserMajorVersion);
  EncodeFixed16(dst + kHeaderUserMinorVersion, UserMinorVersion);
  dst[kHeaderHeaderModified] = HeaderModified ? 1 : 0;
  EncodeFixed32(dst + kHeaderLastBlobID, static_cast<std::uint32_t>(LastBlobID));
  EncodeFixed64(dst + kHeaderEngineVersion, static_cast<std::uint64_t>(EngineVersion));
  // The reserved tail is zeroed on every write, so stale buffer contents never reach the file.
  std::memset(dst + kHeaderReserved, 0, kDataHeaderSize - kHeaderReserved);
}

std::uint16_t TDataHeader::DecodeFrom(const std::uint8_t* src, std::size_t size) {
  // The size check comes first because every fixed offset below reads up to byte 126.
  if (src == nullptr || size < kEncodedLength) return TABULA_READERR;
  // Decoding goes into a local copy and is moved into *this only at the end, which leaves the
  // header unchanged on any failure return.
  TDataHeader decoded;
  // The two texts are checked before the numbers because their length bytes are the only fields
  // here that can be invalid.
  if (!DecodeShortString(src + kHeaderDescription, kMaxDescriptionLength, &decoded.Description) ||
      !DecodeShortString(src + kHeaderPassword, kMaxPasswordLength, &decoded.Password)) {
    return TABULA_HEADERCORRUPT;
  }
  decoded.ChangeCount = static_cast<std::int32_t>(DecodeFixed32(src + kHeaderChangeCount));
  decoded.BlobBlockSize = DecodeFixed32(src + kHeaderBlobBlockSize);
  decoded.FormatVersion = src[kHeaderFormatVersion];
  decoded.FirstFreeRecord = static_cast<std::int32_t>(DecodeFixed32(src + kHeaderFirstFreeRecord));
  decoded.NextRecordNo = static_cast<std::int32_t>(DecodeFixed32(src + kHeaderNextRecordNo));
  decoded.LastRecordID = static_cast<std::int32_t>(DecodeFixed32(src + kHeaderLastRecordID));
  decoded.RecordSize = DecodeFixed16(src + kHeaderRecordSize);
  decoded.FieldCount = DecodeFixed16(src + kHeaderFieldCount);
  decoded.BlobFieldCount = DecodeFixed16(src + kHeaderBlobFieldCount);
  decoded.LastUpdated = DecodeDouble(src + kHeaderLastUpdated);
  decoded.Encrypted = src[kHeaderEncrypted] != 0;
  decoded.LocaleID = DecodeFixed16(src + kHeaderLocaleID);
  decoded.SortID = DecodeFixed16(src + kHeaderSortID);
  decoded.UserMajorVersion = DecodeFixed16(src + kHeaderUserMajorVersion);
  decoded.UserMinorVersion = DecodeFixed16(src + kHeaderUserMinorVersion);
  decoded.HeaderModified = src[kHeaderHeaderModified] != 0;
  decoded.LastBlobID = static_cast<std::int32_t>(DecodeFixed32(src + kHeaderLastBlobID));
  decoded.EngineVersion = static_cast<std::int64_t>(DecodeFixed64(src + kHeaderEngineVersion));
  *this = std::move(decoded);
  return 0;
}

namespace {

// ScrambleRun is its own inverse, so this one helper both scrambles text for storage and recovers
// the plain text.
std::string ScrambledText(std::string_view text) {
  std::string result(text);
  ScrambleRun(reinterpret_cast<std::uint8_t*>(result.data()), result.size(), kPasswordSeed);
  return result;
}

}  // namespace

std::string TDataHeader::PlainDescription() const {
  // Description is kept in stored form, so only an encrypted table needs it unscrambled.
  return Encrypted ? ScrambledText(Description) : Description;
}

std::string TDataHeader::PlainPassword() const {
  return Encrypted ? ScrambledText(Password) : std::string();
}

void TDataHeader::SetPlainDescription(std::string_view text) {
  const std::string_view cut = text.substr(0, kMaxDescriptionLength);
  // The text is cut to 50 characters before scrambling, so the stored form never exceeds what
  // EncodeShortString writes.
  Description = Encrypted ? ScrambledText(cut) : std::string(cut);
}

void TDataHeader::SetPlainPassword(std::string_view text) {
  // The password is kept only in encrypted tables; otherwise the stored form is always empty,
  // whatever text is passed.
  Password = Encrypted ? ScrambledText(text.substr(0, kMaxPasswordLength)) : std::string();
}

std::uint16_t TDataHeader::GetBlobBlockSize() const {
  // Only the low 16 bits count: for example 0x00010000 gives 0 and so 512, the default.
  const std::uint16_t size = static_cast<std::uint16_t>(BlobBlockSize & 0xFFFF);
  return size == 0 ? kDefaultBlobBlockSize : size;
}

std::uint64_t TDataHeader::RecordsOffset() const {
  // The widening to 64 bits avoids overflow: 1024 descriptors of 768 bytes each plus 127 still fit
  // easily.
  return kDescriptorsOffset + std::uint64_t{TFieldDescriptor::kEncodedLength} * FieldCount;
}

std::uint64_t TDataHeader::RecordOffset(std::int32_t record_no) const {
  // Records are numbered from 1; with FieldCount 1 and RecordSize 20, record 3 starts at 127 + 768
  // + 2 × 20 = 935.
  return RecordsOffset() + static_cast<std::uint64_t>(record_no - 1) * RecordSize;
}

std::int32_t TDataHeader::NewRecordID() {
  // At 2147483647 the counter is reset first, so the next identifier is 1 and ++ never overflows a
  // signed int.
  if (LastRecordID == kMaxRecordID) LastRecordID = 0;
  return ++LastRecordID;
}

std::int32_t TDataHeader::NewBlobID() {
  if (LastBlobID == kMaxRecordID) LastBlobID = 0;
  return ++LastBlobID;
}

std::int32_t TDataHeader::RecordForInsert(bool internal_primary_index) const {
  // An internal primary index forces appending at NextRecordNo even when deleted records are
  // waiting in the chain.
  return FirstFreeRecord != 0 && !internal_primary_index ? FirstFreeRecord : NextRecordNo;
}

std::uint16_t TDataHeader::CheckAppend(std::int32_t record_no) const {
  // The number is checked before the offset, so a negative or huge record_no cannot produce a
  // wrapped end offset.
  if (record_no < 1 || record_no > kMaxRecordNumber) return TABULA_TABLEFULL;
  // The end of the record, not its start, is compared: the record must fit entirely below
  // 4000000000.
  const std::uint64_t end = RecordsOffset() + static_cast<std::uint64_t>(record_no) * RecordSize;
  return end > kMaxDataFileEnd ? TABULA_TABLEFULL : 0;
}

void TDataHeader::FreeRecord(std::uint8_t* image, std::int32_t record_no,
                             bool internal_primary_index) {
  image[kRecordStatus] = kStatusDeleted;
  // This is evaluated before FirstFreeRecord changes: with an empty chain (FirstFreeRecord 0) or
  // an internal primary index it equals NextRecordNo, so the freed record ends the chain with link
  // 0.
  const bool reusable = RecordForInsert(internal_primary_index) != NextRecordNo;
  SetRecordLink(image, reusable ? FirstFreeRecord : 0);
  // The freed record always becomes the head, so the chain is used in last-freed, first-reused
  // order.
  FirstFreeRecord = record_no;
}

bool TDataHeader::TakeFreeRecord(const std::uint8_t* image) {
  // A head that is not marked deleted means the chain is damaged; cutting it makes the caller
  // append instead of overwriting a live record.
  if (RecordStatus(image) != kStatusDeleted) {
    FirstFreeRecord = 0;
    return false;
  }
  const std::int32_t link = RecordLink(image);
  // The link is accepted only if it names an existing record other than the current head; a
  // self-link or an out-of-range link ends the chain. Example: with NextRecordNo 11 and head 4,
  // link 7 becomes the new head, while a link of 4 or 12 gives 0.
  FirstFreeRecord = link >= 1 && link < NextRecordNo && link != FirstFreeRecord ? link : 0;
  return true;
}

// ---- Record image ----------------------------------------------------------------------------

std::int32_t RecordLink(const std::uint8_t* image) {
  // The same four bytes hold the own record number when the record is active and the free-chain
  // link when it is deleted.
  return static_cast<std::int32_t>(DecodeFixed32(image + kRecordNoOrLink));
}

std::int32_t RecordIdentifier(const std::uint8_t* image) {
  return static_cast<std::int32_t>(DecodeFixed32(image + kRecordIdentifier));
}

void SetRecordLink(std::uint8_t* image, std::int32_t value) {
  EncodeFixed32(image + kRecordNoOrLink, static_cast<std::uint32_t>(value));
}

void SetRecordIdentifier(std::uint8_t* image, std::int32_t value) {
  EncodeFixed32(image + kRecordIdentifier, static_cast<std::uint32_t>(value));
}

void InitRecordImage(std::uint8_t* image, std::size_t record_size, std::int32_t record_no,
                     std::int32_t record_id) {
  // The zero fill also makes the status byte 0 (active) and every field null.
  std::memset(image, 0, record_size);
  SetRecordLink(image, record_no);
  SetRecordIdentifier(image, record_id);
}

std::uint32_t ComputeRecordSize(const std::vector<TFieldDescriptor>& descriptors) {
  std::uint32_t size = kRecordHeaderSize;
  // Each descriptor adds its own AreaSize to the 9-byte record header.
  for (const TFieldDescriptor& d : descriptors) size += static_cast<std::uint32_t>(d.AreaSize());
  return size;
}

std::uint32_t AssignFieldLayout(std::vector<TFieldDescriptor>& descriptors) {
  std::uint32_t offset = kRecordFields;
  for (TFieldDescriptor& d : descriptors) {
    d.PhysicalSize = PhysicalSizeOf(d.FieldType, d.FieldSize);
    d.PhysicalScale = d.FieldScale;
    // The auto-increment field shares the identifier at offset 5 and takes no place in the running
    // offset.
    if (IsAutoIncField(d.FieldType, d.FieldSubType)) {
      d.FieldOffset = kRecordIdentifier;
    } else if (d.Computed) {
      d.FieldOffset = 0;
    } else {
      d.FieldOffset = static_cast<std::uint16_t>(offset);
      // Each field area is its null flag plus PhysicalSize bytes: a first field of PhysicalSize 4
      // takes offsets 9..13, and the next starts at 14.
      offset += 1u + d.PhysicalSize;
    }
  }
  // The final running offset is the record size, the value CheckDataHeader later demands in
  // RecordSize.
  return offset;
}

std::uint16_t CheckRecordSize(std::uint32_t record_size) {
  return record_size > kMaxRecordSize ? TABULA_RECTOOBIG : 0;
}

std::size_t CountBlobFields(const std::vector<TFieldDescriptor>& descriptors) {
  return static_cast<std::size_t>(
      std::count_if(descriptors.begin(), descriptors.end(),
                    [](const TFieldDescriptor& d) { return d.FieldType == fldBlob; }));
}

std::uint16_t CheckBlobFieldCount(std::size_t blob_fields) {
  return blob_fields > kMaxBlobFieldCount ? TABULA_BLOBLIMIT : 0;
}

std::size_t FieldValueSize(const TFieldDescriptor& descriptor) {
  // The auto-increment test comes before the BLOB test, so its 4-byte identifier wins whatever its
  // type.
  if (IsAutoIncField(descriptor.FieldType, descriptor.FieldSubType)) return 4;
  if (descriptor.FieldType == fldBlob) return kBlobFirstBlockSize;
  return descriptor.PhysicalSize;
}

namespace {

// True when the field's bytes (null flag and value, or the identifier of the auto-increment
// field) lie inside the image.
bool AreaFits(const TFieldDescriptor& d, std::size_t image_size) {
  // The auto-increment field has no null flag; only the identifier's four bytes after offset 5
  // must be present.
  if (IsAutoIncField(d.FieldType, d.FieldSubType)) return image_size >= kRecordIdentifier + 4;
  // An offset below 9 would overlap the record header, so it is treated as damage like an area
  // that runs past the end.
  return d.FieldOffset >= kRecordFields &&
         std::size_t{d.FieldOffset} + 1 + d.PhysicalSize <= image_size;
}

std::string AsciiCase(std::string_view text, std::uint8_t char_case) {
  std::string result(text);
  for (char& c : result) {
    // ASCII upper and lower case letters differ by 32, so only a..z and A..Z change; every other
    // byte is kept.
    if (char_case == kCharCaseUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (char_case == kCharCaseLower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return result;
}

}  // namespace

TFieldPlan PlanField(const TFieldDescriptor& descriptor, std::size_t image_size) {
  TFieldPlan plan;
  // For a BLOB the value read is the first-block slot, which may be larger than the area a damaged
  // descriptor claims, hence the second size test below.
  plan.ValueSize = static_cast<std::uint32_t>(FieldValueSize(descriptor));
  if (IsAutoIncField(descriptor.FieldType, descriptor.FieldSubType)) {
    plan.ValueOffset = kRecordIdentifier;  // the record identifier, never null
  } else {
    plan.ValueOffset = std::uint32_t{descriptor.FieldOffset} + 1;
    plan.NullFlag = true;
  }
  // The value read must lie inside the image too: a damaged BLOB descriptor may claim an area
  // shorter than the first-block slot that is read.
  plan.Fits = AreaFits(descriptor, image_size) &&
              std::size_t{plan.ValueOffset} + plan.ValueSize <= image_size;
  // The kinds of StoreFieldValue's boolean and default cases; the others stay with it.
  if (plan.Fits && plan.NullFlag && !descriptor.Computed) {
    if (descriptor.FieldType == fldBoolean) {
      // A boolean is stored as two bytes, so a smaller physical size is left to the general path
      // rather than written past the area.
      if (plan.ValueSize >= 2) plan.Store = TFieldStore::kBoolean;
    } else if (descriptor.FieldType != fldString && descriptor.FieldType != fldBlob) {
      // Strings need trimming and case conversion and BLOBs need their flag derived from the block
      // number, so only the remaining fixed types take the plain copy.
      plan.Store = TFieldStore::kFixed;
    }
  }
  return plan;
}

std::uint16_t ReadFieldValue(const TFieldDescriptor& descriptor, const std::uint8_t* image,
                             std::size_t image_size, std::uint8_t* value, bool* is_null) {
  // This builds a plan on every call; a reader of many records can call PlanField once and use
  // ReadPlannedField directly.
  return ReadPlannedField(PlanField(descriptor, image_size), image, value, is_null);
}

namespace {

// Stores a string field's text (at most the field's size) and zeroes the rest of the area.
inline void StoreText(std::uint8_t* area, std::size_t size, std::string_view stored) {
  // At most size − 1 characters are copied, so when size > 0 at least one zero byte follows the
  // text.
  const std::size_t length = std::min(stored.size(), size == 0 ? 0 : size - 1);
  std::memcpy(area + 1, stored.data(), length);
  // The zeroing covers the rest of the size value bytes, clearing any longer text previously
  // stored there.
  std::memset(area + 1 + length, 0, size - length);
  // An empty text clears the null flag, which is how an empty string becomes null.
  area[0] = stored.empty() ? 0 : 1;
}

// A string field with a case conversion: the one store that needs a copy of the text. Kept out
// of StoreFieldValue so that the stores without one carry no string.
[[gnu::noinline]] void StoreConvertedText(const TFieldDescriptor& descriptor, std::uint8_t* area,
                                          std::string_view text, TCaseConverter convert_case,
                                          const void* convert_context) {
  std::string converted = convert_case != nullptr
                              ? convert_case(text, descriptor.CharCase, convert_context)
                              : AsciiCase(text, descriptor.CharCase);
  // A converter may not lengthen the text beyond the field.
  converted.resize(std::min(converted.size(), std::size_t{descriptor.FieldSize}));
  StoreText(area, descriptor.PhysicalSize, converted);
}

}  // namespace

std::uint16_t StoreFieldValue(const TFieldDescriptor& descriptor, std::uint8_t* image,
                              std::size_t image_size, const std::uint8_t* value,
                              std::size_t value_size, TCaseConverter convert_case,
                              const void* convert_context) {
  // The area is checked before any write, so a damaged offset never writes outside the image.
  if (!AreaFits(descriptor, image_size)) return TABULA_FILECORRUPT;
  if (IsAutoIncField(descriptor.FieldType, descriptor.FieldSubType)) {
    if (value != nullptr) {
      std::uint8_t bytes[4] = {};
      // A value shorter than 4 bytes is zero-padded through the local buffer; a null value leaves
      // the identifier unchanged.
      std::memcpy(bytes, value, std::min<std::size_t>(value_size, 4));
      std::memcpy(image + kRecordIdentifier, bytes, 4);
    }
    return 0;
  }
  std::uint8_t* area = image + descriptor.FieldOffset;
  std::uint8_t* bytes = area + 1;
  const std::size_t size = descriptor.PhysicalSize;
  if (value == nullptr) {
    area[0] = 0;
    std::memset(bytes, 0,
                descriptor.FieldType == fldBlob ? std::min(size, kBlobFirstBlockSize) : size);
    return 0;
  }
  switch (descriptor.FieldType) {
    case fldString: {
      std::string_view text(reinterpret_cast<const char*>(value), value_size);
      // The text ends at the first zero byte or at FieldSize, whichever comes first; find returns
      // npos when there is no zero byte, so min picks FieldSize.
      text = text.substr(0, std::min(text.find('\0'), std::size_t{descriptor.FieldSize}));
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      if (descriptor.CharCase == kCharCaseLower || descriptor.CharCase == kCharCaseUpper) {
        StoreConvertedText(descriptor, area, text, convert_case, convert_context);
      } else {
        StoreText(area, size, text);
      }
      return 0;
    }
    case fldBoolean:
      StoreBooleanValue(bytes, value, value_size);
      area[0] = 1;
      return 0;
    case fldBlob: {
      std::memset(bytes, 0, size);
      std::memcpy(bytes, value, std::min(value_size, size));
      // The flag follows the first block number: a value written with block 0 is stored as null
      // even though its bytes were copied.
      area[0] = size >= 4 && DecodeFixed32(bytes) != 0 ? 1 : 0;
      return 0;
    }
    default:
      // A value at least as long as the field is cut to the field size; a shorter one is
      // zero-padded.
      if (value_size >= size) {
        CopyFieldBytes(bytes, value, size);
      } else {
        std::memset(bytes, 0, size);
        std::memcpy(bytes, value, value_size);
      }
      area[0] = 1;
      return 0;
  }
}

// ---- Scrambling ------------------------------------------------------------------------------

void ScrambleRun(std::uint8_t* data, std::size_t length, const std::uint8_t seed[2]) {
  // Lengths that are multiples of 65536, 0 included, leave the data untouched.
  if (length % 65536 == 0) return;
  std::uint8_t low = seed[0];
  std::uint8_t high = seed[1];
  for (std::size_t i = 0; i < length; ++i) {
    data[i] = static_cast<std::uint8_t>(data[i] ^ low ^ high);
    // The two counter bytes move in opposite directions and wrap in 8 bits, so applying the same
    // run with the same seed twice restores the data.
    ++low;
    --high;
  }
}

// ---- Consistency -----------------------------------------------------------------------------

bool HasDeclaredSize(std::uint8_t type) {
  return type == fldString || type == fldBytes || type == fldVarBytes;
}

std::uint16_t CheckDataHeader(const TDataHeader& header,
                              const std::vector<TFieldDescriptor>& descriptors,
                              std::uint64_t file_size) {
  // The version is tested first so that a table of another format reports TABULA_OLDVERSION rather
  // than a corrupt header.
  if (header.FormatVersion != kDataFormatVersion) return TABULA_OLDVERSION;
  if (descriptors.size() != header.FieldCount || header.FieldCount > kMaxFieldCount) {
    return TABULA_HEADERCORRUPT;
  }
  std::uint32_t offset = kRecordFields;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const TFieldDescriptor& d = descriptors[i];
    const std::string& name = d.FieldName;
    if (name.empty() || name.size() > kMaxFieldNameLength ||
        !IsIdentifierStart(static_cast<unsigned char>(name[0]))) {
      return TABULA_HEADERCORRUPT;
    }
    // Each name is compared with every earlier one, so duplicates are found in quadratic time over
    // at most 1024 fields.
    for (std::size_t j = 0; j < i; ++j) {
      if (SameNameTrimmed(descriptors[j].FieldName, d.FieldName)) return TABULA_HEADERCORRUPT;
    }
    // Texts longer than their place (read whole from a damaged descriptor).
    if (d.FieldDescription.size() > kMaxFieldDescriptionLength ||
        d.MinValue.size() > kMaxValueTextLength || d.MaxValue.size() > kMaxValueTextLength ||
        d.DefaultValue.size() > kMaxValueTextLength) {
      return TABULA_HEADERCORRUPT;
    }
    if (d.FieldNo != i + 1) return TABULA_HEADERCORRUPT;  // also makes numbers unique
    if (d.FieldType == fldUnknown) return TABULA_HEADERCORRUPT;
    if (HasDeclaredSize(d.FieldType) ? d.FieldSize > kMaxFieldSize : d.FieldSize != 0) {
      return TABULA_HEADERCORRUPT;
    }
    if (d.FieldType != fldBCD && d.FieldScale != 0) return TABULA_HEADERCORRUPT;
    if (d.PhysicalSize != PhysicalSizeOf(d.FieldType, d.FieldSize)) return TABULA_HEADERCORRUPT;
    if (d.Computed) return TABULA_HEADERCORRUPT;  // no computed columns in a table file
    if (IsAutoIncField(d.FieldType, d.FieldSubType)) {
      if (d.FieldOffset != kRecordIdentifier) return TABULA_HEADERCORRUPT;
    } else {
      // The offsets are recomputed the way AssignFieldLayout assigns them, so any gap or overlap
      // between areas is caught.
      if (d.FieldOffset != offset) return TABULA_HEADERCORRUPT;
      offset += 1u + d.PhysicalSize;
    }
  }
  // Since offset starts at 9, a matching RecordSize is at least 9, which keeps the division and
  // modulo below from dividing by zero.
  if (header.RecordSize != offset) return TABULA_HEADERCORRUPT;
  if (header.BlobFieldCount != CountBlobFields(descriptors)) return TABULA_HEADERCORRUPT;
  const std::uint64_t end = header.RecordsOffset();
  const std::uint64_t records_bytes = file_size > end ? file_size - end : 0;
  // A partial trailing record means the file does not end on a record boundary. Example: with 2
  // fields the records start at 127 + 2 × 768 = 1663, and a file of 1663 + 3 × RecordSize bytes
  // holds 3 records.
  if (records_bytes % header.RecordSize != 0) return TABULA_HEADERCORRUPT;
  const std::uint64_t records = records_bytes / header.RecordSize;
  // A negative NextRecordNo becomes a huge unsigned value and so never equals records + 1; with 3
  // records NextRecordNo must be 4 and FirstFreeRecord 0..3.
  if (static_cast<std::uint64_t>(static_cast<std::int64_t>(header.NextRecordNo)) != records + 1 ||
      header.FirstFreeRecord < 0 || static_cast<std::uint64_t>(header.FirstFreeRecord) > records) {
    return TABULA_HEADERCORRUPT;
  }
  return 0;
}

}  // namespace tabula
