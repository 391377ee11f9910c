/*
 * Encodes and decodes the 4096-byte index file header and its 120-byte descriptors, and builds the
 * fixed descriptors of the two system indexes. TIndexHeader::EncodeTo zeroes the block, writes
 * every slot through TIndexDescriptor::EncodeTo, then writes the scalars through EncodeScalarsTo,
 * which can also refresh the scalars alone in a block already written. DecodeFrom fills a local
 * header and assigns it only on success. Create is the starting point for a new header and for
 * headers rebuilt from other sources.
 */
#include "engine/format/index_format.h"

#include <cstring>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"

namespace tabula {

void TIndexDescriptor::EncodeTo(std::uint8_t* dst) const {
  // Zeroing first makes reserved bytes 94 and 102..119 zero, so an encoding depends only on the
  // fields; byte comparisons of re-encoded descriptors rely on this.
  std::memset(dst, 0, kEncodedLength);
  EncodeShortString(dst + kDescName, Name, kMaxIndexNameLength);
  EncodeFixed16(dst + kDescKeyLength, KeyLength);
  dst[kDescDescending] = Descending ? 1 : 0;
  dst[kDescCaseInsensitive] = CaseInsensitive ? 1 : 0;
  dst[kDescUnique] = Unique ? 1 : 0;
  dst[kDescCompression] = Compression;
  dst[kDescFieldCount] = FieldCount;
  for (int i = 0; i < kIndexFieldLimit; ++i) {
    // All 16 entries are written, including those past FieldCount.
    dst[kDescFieldDescending + i] = FieldDescending[i];
    EncodeFixed16(dst + kDescFieldNumbers + 2 * i, FieldNumbers[i]);
  }
  EncodeFixed32(dst + kDescRootPage, RootPage);
  EncodeFixed32(dst + kDescFreePage, FreePage);
  EncodeFixed32(dst + kDescParameterPage, ParameterPage);
  dst[kDescNoSubtreeCounts] = NoSubtreeCounts ? 1 : 0;
  dst[kDescTemporary] = Temporary ? 1 : 0;
}

bool TIndexDescriptor::DecodeFrom(const std::uint8_t* src, std::size_t length) {
  if (length < kEncodedLength) return false;
  bool name_ok = DecodeShortString(src + kDescName, kMaxIndexNameLength, &Name);
  NameDamaged = !name_ok;
  if (!name_ok)
    Name.assign(reinterpret_cast<const char*>(src + kDescName + 1), kMaxIndexNameLength);
  KeyLength = DecodeFixed16(src + kDescKeyLength);
  // Any nonzero byte reads as true, so a stored 2 re-encodes as 1.
  Descending = src[kDescDescending] != 0;
  CaseInsensitive = src[kDescCaseInsensitive] != 0;
  Unique = src[kDescUnique] != 0;
  Compression = src[kDescCompression];
  FieldCount = src[kDescFieldCount];
  for (int i = 0; i < kIndexFieldLimit; ++i) {
    // Per-field flags are kept as raw bytes, so values other than 0 and 1 survive a round trip.
    FieldDescending[i] = src[kDescFieldDescending + i];
    FieldNumbers[i] = DecodeFixed16(src + kDescFieldNumbers + 2 * i);
  }
  RootPage = DecodeFixed32(src + kDescRootPage);
  FreePage = DecodeFixed32(src + kDescFreePage);
  ParameterPage = DecodeFixed32(src + kDescParameterPage);
  NoSubtreeCounts = src[kDescNoSubtreeCounts] != 0;
  Temporary = src[kDescTemporary] != 0;
  // Every field is decoded even when the name is damaged, so a lenient caller still gets the rest
  // of the descriptor.
  return name_ok;
}

void TIndexHeader::EncodeTo(std::uint8_t* dst) const {
  // Zeroes the reserved bytes at 4 and from 3980, and the ignored byte at 3979, which no field
  // writes.
  std::memset(dst, 0, kEncodedLength);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    Descriptors[slot].EncodeTo(dst + DescriptorOffset(slot));
  }
  EncodeScalarsTo(dst);
}

// Leaves the descriptors and reserved bytes untouched, so applying it to an existing block changes
// only these fields.
void TIndexHeader::EncodeScalarsTo(std::uint8_t* dst) const {
  EncodeFixed32(dst + kIdxHeaderChangeCount, ChangeCount);
  dst[kIdxHeaderVersion] = Version;
  EncodeFixed32(dst + kIdxHeaderNextPage, NextPage);
  dst[kIdxHeaderSecondaryCount] = SecondaryCount;
  EncodeFixed32(dst + kIdxHeaderRecordCount, RecordCount);
  dst[kIdxHeaderNoPrimaryIndex] = NoPrimaryIndex ? 1 : 0;
}

std::uint16_t TIndexHeader::DecodeFrom(const std::uint8_t* src, std::size_t length, bool lenient) {
  if (length < kEncodedLength) return TABULA_HEADERCORRUPT;
  const std::uint8_t secondary_count = src[kIdxHeaderSecondaryCount];
  // Counts of 31 and 32 would make the system slots pass for secondary indexes, so anything
  // beyond the secondary slots is damage.
  if (secondary_count > kMaxSecondaryIndexes) return TABULA_HEADERCORRUPT;
  TIndexHeader decoded;
  decoded.ChangeCount = DecodeFixed32(src + kIdxHeaderChangeCount);
  decoded.Version = src[kIdxHeaderVersion];
  decoded.NextPage = DecodeFixed32(src + kIdxHeaderNextPage);
  decoded.SecondaryCount = secondary_count;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    const bool ok = decoded.Descriptors[slot].DecodeFrom(
        src + kIdxHeaderDescriptors + slot * TIndexDescriptor::kEncodedLength,
        TIndexDescriptor::kEncodedLength);
    // SlotInUse reads decoded.SecondaryCount, so the count must be set before this loop; with a
    // count of 2, a damaged name in slot 5 is ignored, while one in slot 2 fails unless lenient.
    if (!ok && decoded.SlotInUse(slot) && !lenient) return TABULA_HEADERCORRUPT;
  }
  decoded.RecordCount = DecodeFixed32(src + kIdxHeaderRecordCount);
  decoded.NoPrimaryIndex = src[kIdxHeaderNoPrimaryIndex] != 0;
  *this = std::move(decoded);
  return 0;
}

bool TIndexHeader::SlotInUse(int slot) const {
  if (slot == kPrimarySlot || slot == kSysDeletedSlot || slot == kSysTextSlot) return true;
  return slot >= 1 && slot <= SecondaryCount;
}

// Field count stays 0, and root, free and parameter pages stay 0, so the index starts empty.
TIndexDescriptor SysDeletedDescriptor() {
  TIndexDescriptor d;
  d.Name = kSysDeletedName;
  d.KeyLength = kSysDeletedKeySize;
  // The key already ends in the record identifier; no suffix is appended.
  d.Unique = true;
  d.Compression = icNone;
  return d;
}

TIndexDescriptor SysTextDescriptor() {
  TIndexDescriptor d;
  d.Name = kSysTextName;
  d.KeyLength = kSysTextKeySize;
  d.Unique = true;
  // Unlike Sys Deleted, this index uses full leaf compression.
  d.Compression = icFull;
  return d;
}

// The primary slot stays a default descriptor; callers fill it and the secondaries.
TIndexHeader TIndexHeader::Create() {
  TIndexHeader h;
  h.Descriptors[kSysDeletedSlot] = SysDeletedDescriptor();
  h.Descriptors[kSysTextSlot] = SysTextDescriptor();
  return h;
}

}  // namespace tabula
