/*
 * Converts a table's permanent index definitions between a live index header and the bytes of the
 * index definitions file. FromHeader drops temporary indexes and every page number. ToHeader
 * rebuilds an empty header from the stored definitions. EncodeTo lays out the fixed fields, all 33
 * descriptor slots, the parameter bytes and a CRC over everything before it. DecodeFrom checks
 * that same layout, accepts only bytes EncodeTo itself would produce, and builds its result in a
 * local object so that a refused file leaves the target unchanged.
 */
#include "engine/format/index_definitions_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "engine/base/coding.h"

namespace tabula {

namespace {

// Feeds zlib in chunks of at most 2^30 bytes, starting from the initial value crc32 returns for a
// null buffer; a 4000-byte file takes a single pass.
std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB at a time; the file is far smaller, but stay within its type.
  while (length > 0) {
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
    crc = crc32(crc, bytes, chunk);
    bytes += chunk;
    length -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

// Starts at 7, unlike TIndexHeader::DescriptorOffset which starts at 14: slot 32 lies at 7 + 32 *
// 120 = 3847 and ends at 3967, the parameter length field.
std::size_t DescriptorOffset(int slot) {
  return kIddDescriptors + static_cast<std::size_t>(slot) * TIndexDescriptor::kEncodedLength;
}

// Takes the count as an argument so that it can be applied to the permanent count rather than the
// header's own; a count of 2 selects slots 0, 1, 2, 31 and 32.
bool SlotInUse(int slot, int secondary_count) {
  return slot == kPrimarySlot || slot == kSysDeletedSlot || slot == kSysTextSlot ||
         (slot >= 1 && slot <= secondary_count);
}

}  // namespace

TStoredIndexDefinitions TStoredIndexDefinitions::FromHeader(
    const TIndexHeader& header, std::vector<std::uint8_t> text_parameters) {
  TStoredIndexDefinitions stored;
  // Temporary indexes sit after the permanent ones.
  int permanent = 0;
  // Stops at the first temporary secondary: with a count of 3 and slot 3 temporary, permanent is
  // 2. The 30 bound keeps permanent + 1 inside the slot array.
  while (permanent < header.SecondaryCount && permanent < kMaxSecondaryIndexes &&
         !header.Descriptors[permanent + 1].Temporary) {
    ++permanent;
  }
  stored.SecondaryCount = static_cast<std::uint8_t>(permanent);
  stored.NoPrimaryIndex = header.NoPrimaryIndex;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    // Slots outside the trimmed count keep default descriptors, so a temporary index's slot is
    // written as an empty descriptor.
    if (!SlotInUse(slot, permanent)) continue;
    TIndexDescriptor d = header.Descriptors[slot];
    // Page numbers belong to the index file being replaced, and DecodeFrom refuses nonzero ones;
    // NameDamaged is cleared because operator== compares it and it is never stored.
    d.RootPage = 0;
    d.FreePage = 0;
    d.ParameterPage = 0;
    d.Temporary = false;
    d.NameDamaged = false;
    stored.Descriptors[slot] = std::move(d);
  }
  stored.TextParameters = std::move(text_parameters);
  return stored;
}

TIndexHeader TStoredIndexDefinitions::ToHeader() const {
  // The assignment below replaces all 33 slots, including the system slots that Create filled,
  // with the stored copies.
  TIndexHeader header = TIndexHeader::Create();
  header.SecondaryCount = SecondaryCount;
  header.NoPrimaryIndex = NoPrimaryIndex;
  header.Descriptors = Descriptors;
  return header;
}

void TStoredIndexDefinitions::EncodeTo(std::uint8_t* dst) const {
  // dst must hold EncodedLength() bytes; there is no memset, because every byte is written: the
  // fixed fields, each descriptor (which zeroes itself), the length, the parameters and the CRC.
  std::memcpy(dst + kIddMagic, kIndexDefinitionsMagic, sizeof kIndexDefinitionsMagic);
  dst[kIddVersion] = kIndexDefinitionsVersion;
  dst[kIddSecondaryCount] = SecondaryCount;
  dst[kIddNoPrimaryIndex] = NoPrimaryIndex ? 1 : 0;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    Descriptors[slot].EncodeTo(dst + DescriptorOffset(slot));
  }
  EncodeFixed32(dst + kIddParametersLength, static_cast<std::uint32_t>(TextParameters.size()));
  if (!TextParameters.empty()) {
    std::memcpy(dst + kIddParameters, TextParameters.data(), TextParameters.size());
  }
  // With no parameters the CRC sits at 3971 and covers 3971 bytes, so the file is 3975 bytes,
  // kIddFixedLength.
  const std::size_t crc_at = kIddParameters + TextParameters.size();
  EncodeFixed32(dst + crc_at, Crc32(dst, crc_at));
}

std::vector<std::uint8_t> TStoredIndexDefinitions::Encode() const {
  std::vector<std::uint8_t> bytes(EncodedLength());
  EncodeTo(bytes.data());
  return bytes;
}

bool TStoredIndexDefinitions::DecodeFrom(const std::uint8_t* src, std::size_t length) {
  if (length < kIddFixedLength) return false;
  if (std::memcmp(src + kIddMagic, kIndexDefinitionsMagic, sizeof kIndexDefinitionsMagic) != 0) {
    return false;
  }
  if (src[kIddVersion] != kIndexDefinitionsVersion) return false;
  const std::uint32_t parameters = DecodeFixed32(src + kIddParametersLength);
  // Ties the stored length to the buffer size, so crc_at + 4 equals length and the CRC read stays
  // in bounds; a 4000-byte buffer needs a length of 25, which puts the CRC at 3996.
  if (parameters != length - kIddFixedLength) return false;
  const std::size_t crc_at = kIddParameters + parameters;
  if (DecodeFixed32(src + crc_at) != Crc32(src, crc_at)) return false;
  const std::uint8_t secondary_count = src[kIddSecondaryCount];
  const std::uint8_t no_primary = src[kIddNoPrimaryIndex];
  // A flag of 2 or more is refused because EncodeTo would rewrite it as 1.
  if (secondary_count > kMaxSecondaryIndexes || no_primary > 1) return false;

  TStoredIndexDefinitions decoded;
  decoded.SecondaryCount = secondary_count;
  decoded.NoPrimaryIndex = no_primary != 0;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    const std::uint8_t* at = src + DescriptorOffset(slot);
    // Unused slots must be all zeros.
    if (!SlotInUse(slot, secondary_count)) {
      if (std::any_of(at, at + TIndexDescriptor::kEncodedLength,
                      [](std::uint8_t b) { return b != 0; })) {
        return false;
      }
      continue;
    }
    TIndexDescriptor& d = decoded.Descriptors[slot];
    // Fails when the name's length byte exceeds 30.
    if (!d.DecodeFrom(at, TIndexDescriptor::kEncodedLength)) return false;
    if (d.RootPage != 0 || d.FreePage != 0 || d.ParameterPage != 0 || d.Temporary) return false;
    // The writer encodes decoded descriptors, so anything else (flags other than 0 and 1,
    // reserved bytes, bytes after a name) is not its work.
    std::uint8_t again[TIndexDescriptor::kEncodedLength];
    // Re-encoding and comparing refuses any byte that does not survive a round trip, such as a
    // flag of 2 or a nonzero reserved byte.
    d.EncodeTo(again);
    if (std::memcmp(again, at, sizeof again) != 0) return false;
  }
  // The parameter bytes are copied as they are, not decoded here.
  decoded.TextParameters.assign(src + kIddParameters, src + kIddParameters + parameters);
  *this = std::move(decoded);
  return true;
}

}  // namespace tabula
