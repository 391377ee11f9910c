// The index definitions file, from bytes written out by hand from the layout table in
// index_definitions_format.h: the decoder reads them, the encoder writes the same bytes, and
// every way the bytes can fail to hold together is refused without touching the result.
#include "engine/format/index_definitions_format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tabula {
namespace {

using TBytes = std::vector<std::uint8_t>;

constexpr std::size_t kSlotSize = 120;
constexpr std::size_t kSlot0 = 7;

std::size_t SlotAt(int slot) { return kSlot0 + static_cast<std::size_t>(slot) * kSlotSize; }

void Put16(TBytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(TBytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct TSlotBytes {
  std::string name;
  std::uint16_t key_length;
  std::uint8_t descending, case_insensitive, unique, compression;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> fields;  // number, descending
};

// One descriptor at its offset, byte by byte: name (length + 30), key length, four flags, field
// count, 16 descending flags, 16 field numbers, and zeros from offset 86 (pages, reserved).
void PutSlot(TBytes& b, int slot, const TSlotBytes& s) {
  const std::size_t at = SlotAt(slot);
  b[at] = static_cast<std::uint8_t>(s.name.size());
  for (std::size_t i = 0; i < s.name.size(); ++i) b[at + 1 + i] = s.name[i];
  Put16(b, at + 31, s.key_length);
  b[at + 33] = s.descending;
  b[at + 34] = s.case_insensitive;
  b[at + 35] = s.unique;
  b[at + 36] = s.compression;
  b[at + 37] = static_cast<std::uint8_t>(s.fields.size());
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    b[at + 38 + i] = s.fields[i].second;
    Put16(b, at + 54 + 2 * i, s.fields[i].first);
  }
}

// The CRC-32 at the end, over everything before it.
void SealCrc(TBytes& b) {
  const std::size_t end = b.size() - 4;
  Put32(b, end, static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(end))));
}

// A primary index on field 1, "ByCity" (fields 3 descending and 2, case-insensitive, descending
// as a whole, compressed), the two system indexes with "Sys Text" on field 4, and three bytes of
// text-index parameters.
TBytes HandWrittenFile() {
  TBytes b(7 + 33 * kSlotSize + 4 + 3 + 4, 0);
  b[0] = 'T';
  b[1] = 'I';
  b[2] = 'D';
  b[3] = 'D';
  b[4] = 1;  // version
  b[5] = 1;  // secondary indexes
  b[6] = 0;  // has a primary index
  PutSlot(b, 0, {"", 5, 0, 0, 1, 0, {{1, 0}}});
  PutSlot(b, 1, {"ByCity", 48, 1, 1, 0, 3, {{3, 1}, {2, 0}}});
  PutSlot(b, 31, {"Sys Deleted", 5, 0, 0, 1, 0, {}});
  PutSlot(b, 32, {"Sys Text", 68, 0, 0, 1, 3, {{4, 0}}});
  Put32(b, 3967, 3);
  b[3971] = 0xA1;
  b[3972] = 0xB2;
  b[3973] = 0xC3;
  SealCrc(b);
  return b;
}

TStoredIndexDefinitions Expected() {
  TStoredIndexDefinitions d;
  d.SecondaryCount = 1;
  TIndexDescriptor& primary = d.Descriptors[0];
  primary.KeyLength = 5;
  primary.Unique = true;
  primary.FieldCount = 1;
  primary.FieldNumbers[0] = 1;
  TIndexDescriptor& city = d.Descriptors[1];
  city.Name = "ByCity";
  city.KeyLength = 48;
  city.Descending = true;
  city.CaseInsensitive = true;
  city.Compression = icFull;
  city.FieldCount = 2;
  city.FieldNumbers[0] = 3;
  city.FieldDescending[0] = 1;
  city.FieldNumbers[1] = 2;
  d.Descriptors[kSysDeletedSlot] = SysDeletedDescriptor();
  d.Descriptors[kSysTextSlot] = SysTextDescriptor();
  d.Descriptors[kSysTextSlot].FieldCount = 1;
  d.Descriptors[kSysTextSlot].FieldNumbers[0] = 4;
  d.TextParameters = {0xA1, 0xB2, 0xC3};
  return d;
}

TEST(IndexDefinitionsFormatTest, HandWrittenFileDecodesAndIsWhatTheEncoderWrites) {
  const TBytes file = HandWrittenFile();
  TStoredIndexDefinitions decoded;
  ASSERT_TRUE(decoded.DecodeFrom(file.data(), file.size()));
  EXPECT_EQ(decoded, Expected());
  EXPECT_EQ(Expected().EncodedLength(), file.size());
  EXPECT_EQ(Expected().Encode(), file);

  // Without parameters the length is 0 and the CRC follows at once.
  TStoredIndexDefinitions bare = Expected();
  bare.TextParameters.clear();
  TBytes bare_file(file.begin(), file.begin() + 3971 + 4);
  Put32(bare_file, 3967, 0);
  SealCrc(bare_file);
  EXPECT_EQ(bare.Encode(), bare_file);
  ASSERT_TRUE(decoded.DecodeFrom(bare_file.data(), bare_file.size()));
  EXPECT_EQ(decoded, bare);
}

TEST(IndexDefinitionsFormatTest, BytesThatDoNotHoldTogetherAreRefused) {
  struct TCase {
    const char* name;
    std::function<void(TBytes&)> damage;
    bool seal;  // the CRC made to fit the damage, so that the check behind it is reached
  };
  const TCase cases[] = {
      {"empty", [](TBytes& b) { b.clear(); }, false},
      {"shorter than a file without parameters", [](TBytes& b) { b.resize(3974); }, false},
      {"one byte more", [](TBytes& b) { b.push_back(0); }, false},
      {"parameter length beyond the end", [](TBytes& b) { Put32(b, 3967, 4); }, false},
      {"one flipped byte", [](TBytes& b) { b[SlotAt(1) + 31] ^= 0x01; }, false},
      {"flipped CRC", [](TBytes& b) { b.back() ^= 0x80; }, false},
      {"magic", [](TBytes& b) { b[3] = 'X'; }, true},
      {"version 2", [](TBytes& b) { b[4] = 2; }, true},
      {"31 secondary indexes", [](TBytes& b) { b[5] = 31; }, true},
      {"no-primary-index flag 2", [](TBytes& b) { b[6] = 2; }, true},
      {"name longer than 30", [](TBytes& b) { b[SlotAt(1)] = 31; }, true},
      {"bytes after a name", [](TBytes& b) { b[SlotAt(1) + 10] = 'x'; }, true},
      {"descending flag 2", [](TBytes& b) { b[SlotAt(1) + 33] = 2; }, true},
      {"root page", [](TBytes& b) { Put32(b, SlotAt(1) + 86, 1); }, true},
      {"free page", [](TBytes& b) { Put32(b, SlotAt(0) + 90, 7); }, true},
      {"parameter page", [](TBytes& b) { Put32(b, SlotAt(32) + 96, 2); }, true},
      {"temporary index", [](TBytes& b) { b[SlotAt(1) + 101] = 1; }, true},
      {"reserved byte", [](TBytes& b) { b[SlotAt(31) + 110] = 1; }, true},
      {"a slot past the count", [](TBytes& b) { b[SlotAt(2) + 37] = 1; }, true},
  };
  TStoredIndexDefinitions untouched;
  untouched.SecondaryCount = 7;
  untouched.TextParameters = {9};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes file = HandWrittenFile();
    c.damage(file);
    if (c.seal) SealCrc(file);
    TStoredIndexDefinitions result = untouched;
    EXPECT_FALSE(result.DecodeFrom(file.data(), file.size()));
    EXPECT_EQ(result, untouched);
  }
}

TEST(IndexDefinitionsFormatTest, FromHeaderKeepsThePermanentDefinitionsWithoutPages) {
  TIndexHeader header = TIndexHeader::Create();
  header.NextPage = 40;
  header.RecordCount = 12;
  header.ChangeCount = 99;
  header.NoPrimaryIndex = true;
  header.SecondaryCount = 2;
  header.Descriptors[1].Name = "ByCity";
  header.Descriptors[1].KeyLength = 26;
  header.Descriptors[1].FieldCount = 1;
  header.Descriptors[1].FieldNumbers[0] = 3;
  header.Descriptors[1].RootPage = 5;
  header.Descriptors[1].FreePage = 6;
  header.Descriptors[2] = header.Descriptors[1];
  header.Descriptors[2].Name = "Scratch";
  header.Descriptors[2].Temporary = true;
  header.Descriptors[kSysDeletedSlot].RootPage = 3;
  header.Descriptors[kSysTextSlot].ParameterPage = 4;

  const TStoredIndexDefinitions stored = TStoredIndexDefinitions::FromHeader(header, {1, 2});
  EXPECT_EQ(stored.SecondaryCount, 1);
  EXPECT_TRUE(stored.NoPrimaryIndex);
  EXPECT_EQ(stored.Descriptors[1].Name, "ByCity");
  EXPECT_EQ(stored.Descriptors[2], TIndexDescriptor());
  for (int slot : {1, kSysDeletedSlot, kSysTextSlot}) {
    const TIndexDescriptor& d = stored.Descriptors[slot];
    EXPECT_EQ(d.RootPage + d.FreePage + d.ParameterPage, 0u) << slot;
  }
  // Encoded and decoded, and made a header again: the definitions of a new, empty file.
  const TBytes file = stored.Encode();
  TStoredIndexDefinitions decoded;
  ASSERT_TRUE(decoded.DecodeFrom(file.data(), file.size()));
  EXPECT_EQ(decoded, stored);
  const TIndexHeader made = decoded.ToHeader();
  EXPECT_EQ(made.NextPage, 1u);
  EXPECT_EQ(made.RecordCount, 0u);
  EXPECT_EQ(made.ChangeCount, 0u);
  EXPECT_EQ(made.Version, kIndexFileVersion);
  EXPECT_EQ(made.SecondaryCount, 1);
  EXPECT_TRUE(made.NoPrimaryIndex);
  EXPECT_EQ(made.Descriptors, stored.Descriptors);
}

}  // namespace
}  // namespace tabula
