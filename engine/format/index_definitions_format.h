// The index definitions file (".IDD"): a copy of a table's permanent index definitions and
// text-index parameters, kept beside the table so that an index file that is lost can be made
// anew with every index instead of the system indexes alone. It is written whole, only ever
// replaced by a complete new copy, and it is a help for repair, not part of the table: the
// reader checks it against the data file before using it, and a copy that is missing or does
// not hold together leaves the table as it would be without one.
//
// All integers are little-endian.
//
//   OFFSET      SIZE      MEANING
//   0           4         magic "TIDD"
//   4           1         format version, 1
//   5           1         number of secondary indexes, 0..30
//   6           1         no-primary-index flag, 0 or 1
//   7           33 * 120  index descriptors, slots 0..32, each as the index file header stores
//                         it (index_format.h) but with root page, free page and parameter page
//                         0 and the temporary flag 0; a secondary slot past the count is all 0
//   3967        4         n: length of the text-index parameters, 0 when the table keeps none
//   3971        n         the text-index parameters as the parameter chain stores them
//                         (TTextIndexParameters::Encode, index_file.h)
//   3971 + n    4         CRC-32 (zlib's crc32) of bytes 0 .. 3970 + n
//
// Thread-safety: plain values; no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/format/index_format.h"

namespace tabula {

inline constexpr std::uint8_t kIndexDefinitionsMagic[4] = {'T', 'I', 'D', 'D'};
constexpr std::uint8_t kIndexDefinitionsVersion = 1;

// ---- Offsets.
constexpr std::size_t kIddMagic = 0;
constexpr std::size_t kIddVersion = 4;
constexpr std::size_t kIddSecondaryCount = 5;
constexpr std::size_t kIddNoPrimaryIndex = 6;
constexpr std::size_t kIddDescriptors = 7;
constexpr std::size_t kIddParametersLength =
    kIddDescriptors + kIndexSlotCount * TIndexDescriptor::kEncodedLength;
constexpr std::size_t kIddParameters = kIddParametersLength + 4;
// The file without parameters: everything up to them and the CRC after them.
constexpr std::size_t kIddFixedLength = kIddParameters + 4;
static_assert(kIddParametersLength == 3967 && kIddFixedLength == 3975);

// The definitions part of an index header, as the index definitions file stores it.
struct TStoredIndexDefinitions {
  std::uint8_t SecondaryCount = 0;
  bool NoPrimaryIndex = false;
  // Slots past the secondary count (up to slot 30) are empty descriptors.
  std::array<TIndexDescriptor, kIndexSlotCount> Descriptors{};
  // The encoded text-index parameters; empty when the table keeps none.
  std::vector<std::uint8_t> TextParameters;

  // The permanent definitions of `header`: its temporary indexes (which follow the permanent
  // ones) left out, every page number 0.
  static TStoredIndexDefinitions FromHeader(const TIndexHeader& header,
                                            std::vector<std::uint8_t> text_parameters);
  // A new, empty index header (TIndexHeader::Create: no pages, record count 0) with these
  // definitions.
  TIndexHeader ToHeader() const;

  std::size_t EncodedLength() const { return kIddFixedLength + TextParameters.size(); }
  // Writes EncodedLength() bytes.
  void EncodeTo(std::uint8_t* dst) const;
  std::vector<std::uint8_t> Encode() const;
  // False, leaving this object unchanged, unless `length` is exactly the file's length and the
  // bytes hold together: magic, version, CRC, a secondary count of at most 30, a flag of 0 or
  // 1, in every slot in use a descriptor whose name decodes, with no page number and no
  // temporary flag, encoded exactly as EncodeTo encodes it, and only zeros in the secondary
  // slots past the count.
  bool DecodeFrom(const std::uint8_t* src, std::size_t length);

  bool operator==(const TStoredIndexDefinitions&) const = default;
};

}  // namespace tabula
