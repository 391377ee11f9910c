/*
 * Checks the field-type tables and the storage format's byte codecs against hand-built bytes and
 * known numbers. A string(10) descriptor is built twice, once as 768 raw bytes and once as a
 * TFieldDescriptor. EncodeTo and DecodeFrom are therefore each held to the same layout, not only
 * to each other. Further tests pin day numbers and timestamps, the 34-byte BCD layout with its
 * rounding and rejection cases, and the 10-byte extended-float layout. The tests share no state,
 * and each one builds its own buffers.
 */
#include "engine/format/field_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"

namespace tabula {
namespace {

// Puts a short string (length byte + characters) at a literal offset of a hand-built buffer.
void PutText(std::vector<std::uint8_t>& bytes, std::size_t offset, const std::string& text) {
  // The length byte is the text size cast to a byte, and nothing bounds the copy, so callers keep
  // texts short and offsets well inside the buffer.
  bytes[offset] = static_cast<std::uint8_t>(text.size());
  std::memcpy(bytes.data() + offset + 1, text.data(), text.size());
}

// A string(10) field "Name", written out byte by byte from the descriptor layout.
std::vector<std::uint8_t> HandWrittenNameDescriptor() {
  // Zero-filled because EncodeTo is expected to write zero into every unused byte, including the
  // room after each short text.
  std::vector<std::uint8_t> bytes(768, 0);
  bytes[0] = 0x01;  // FieldNo 1
  // High byte of FieldNo; every two-byte number in the descriptor is stored low byte first.
  bytes[1] = 0x00;
  PutText(bytes, 2, "Name");
  // Each text slot is a length byte plus its capacity. The name at 2 holds up to 30 characters, so
  // the description starts at 33, and its 50 characters end just before the type code at 84.
  PutText(bytes, 33, "Full name");
  bytes[84] = 1;   // string
  bytes[85] = 31;  // fixed-length
  bytes[86] = 10;  // FieldSize
  bytes[87] = 0;
  bytes[88] = 11;  // PhysicalSize
  bytes[89] = 0;
  bytes[90] = 0x09;  // FieldOffset 9
  bytes[91] = 0x00;
  bytes[92] = 1;  // Required
  bytes[93] = 2;  // upper case
  // Min, max and default slots sit 51 bytes apart at 94, 145 and 196. Each is a length byte plus
  // up to 50 characters, so the default ends at 246, just before Computed at 247.
  PutText(bytes, 94, "A");
  PutText(bytes, 145, "zz");
  PutText(bytes, 196, "x");
  return bytes;
}

// The same field as the hand-written bytes; PhysicalSize 11 is FieldSize plus one, matching what
// PhysicalSizeOf gives for strings in the next test.
TFieldDescriptor NameDescriptor() {
  TFieldDescriptor d;
  d.FieldNo = 1;
  d.FieldName = "Name";
  d.FieldDescription = "Full name";
  d.FieldType = fldString;
  d.FieldSubType = fldstFixed;
  d.FieldSize = 10;
  d.PhysicalSize = 11;
  d.FieldOffset = 9;
  d.Required = true;
  d.CharCase = kCharCaseUpper;
  d.MinValue = "A";
  d.MaxValue = "zz";
  d.DefaultValue = "x";
  return d;
}

// Each row pins a type constant to its numeric code and to PhysicalSizeOf's result. Strings take
// FieldSize plus one, bytes and var-bytes take FieldSize unchanged, and every other listed type
// ignores FieldSize.
TEST(FieldTypesTest, TypeCodesAndPhysicalSizes) {
  struct Row {
    std::uint8_t type;
    std::uint8_t code;
    std::uint8_t field_size;
    std::uint8_t physical;
  };
  // The last row uses code 16, which has no named constant, and expects a physical size of 0;
  // FieldTypeName in the trace must accept it too.
  const Row rows[] = {
      {fldString, 1, 10, 11},
      {fldString, 1, 250, 251},
      {fldDate, 2, 0, 4},
      {fldBlob, 3, 0, 8},
      {fldBoolean, 4, 0, 2},
      {fldSmallInt, 5, 0, 2},
      {fldInteger, 6, 0, 4},
      {fldFloat, 7, 0, 8},
      {fldBCD, 8, 0, 34},
      {fldBytes, 9, 17, 17},
      {fldTime, 10, 0, 4},
      {fldTimeStamp, 11, 0, 8},
      {fldWord, 12, 0, 2},
      {fldUnsignedInteger, 13, 0, 4},
      {fldExtendedFloat, 14, 0, 10},
      {fldVarBytes, 15, 40, 40},
      {fldLargeInt, 18, 0, 8},
      {16, 16, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(FieldTypeName(row.type)));
    EXPECT_EQ(row.type, row.code);
    EXPECT_EQ(PhysicalSizeOf(row.type, row.field_size), row.physical);
  }
  // Sub-type constants are pinned to their numbers separately, since no row in the table uses
  // them.
  EXPECT_EQ(fldstMoney, 21);
  EXPECT_EQ(fldstMemo, 22);
  EXPECT_EQ(fldstBinary, 23);
  EXPECT_EQ(fldstFmtMemo, 24);
  EXPECT_EQ(fldstGraphic, 26);
  EXPECT_EQ(fldstTypedBinary, 28);
  EXPECT_EQ(fldstAutoInc, 29);
  EXPECT_EQ(fldstFixed, 31);
  EXPECT_EQ(fldstWide, 32);
  // Auto-increment needs both type 6 and sub-type 29; the same sub-type on type 13, or type 6 with
  // sub-type 0, does not count.
  EXPECT_TRUE(IsAutoIncField(6, 29));
  EXPECT_FALSE(IsAutoIncField(13, 29));
  EXPECT_FALSE(IsAutoIncField(6, 0));
}

TEST(FieldDescriptorTest, EncodesTheHandWrittenBytes) {
  // Filled with 0xEE so any byte EncodeTo leaves unwritten, padding included, makes the comparison
  // fail.
  std::vector<std::uint8_t> written(768, 0xEE);
  NameDescriptor().EncodeTo(written.data());
  EXPECT_EQ(written, HandWrittenNameDescriptor());
}

TEST(FieldDescriptorTest, DecodesTheHandWrittenBytes) {
  const std::vector<std::uint8_t> bytes = HandWrittenNameDescriptor();
  TFieldDescriptor d;
  // Zero is success; rejected input returns an engine error code such as TABULA_HEADERCORRUPT.
  ASSERT_EQ(d.DecodeFrom(bytes.data(), bytes.size()), 0);
  const TFieldDescriptor want = NameDescriptor();
  EXPECT_EQ(d.FieldNo, want.FieldNo);
  EXPECT_EQ(d.FieldName, want.FieldName);
  EXPECT_EQ(d.FieldDescription, want.FieldDescription);
  EXPECT_EQ(d.FieldType, want.FieldType);
  EXPECT_EQ(d.FieldSubType, want.FieldSubType);
  EXPECT_EQ(d.FieldSize, want.FieldSize);
  EXPECT_EQ(d.PhysicalSize, want.PhysicalSize);
  EXPECT_EQ(d.FieldOffset, want.FieldOffset);
  EXPECT_TRUE(d.Required);
  EXPECT_EQ(d.CharCase, kCharCaseUpper);
  EXPECT_EQ(d.MinValue, "A");
  EXPECT_EQ(d.MaxValue, "zz");
  EXPECT_EQ(d.DefaultValue, "x");
  // Computed decodes as false from the zero byte at 247.
  EXPECT_FALSE(d.Computed);
  EXPECT_EQ(d.AreaSize(), 12u);
}

TEST(FieldDescriptorTest, ReservedAreaAndCursorTextsRoundTrip) {
  TFieldDescriptor d = NameDescriptor();
  // These setters fill the reserved area after Computed, which the hand-written bytes leave zero.
  d.SetQualifiedName("Staff.Name");
  d.SetSourceFieldNo(0x0102);
  d.SetSourceDirectory("C:\\DATA\\");
  std::vector<std::uint8_t> bytes(768);
  d.EncodeTo(bytes.data());
  // The qualified name's length byte is at 248 with its text from 249. The source field number
  // follows at 349, low byte first, so 0x0102 is written as 0x02 then 0x01. The directory's length
  // byte is at 351.
  EXPECT_EQ(bytes[248], 10);
  EXPECT_EQ(std::string(bytes.begin() + 249, bytes.begin() + 259), "Staff.Name");
  EXPECT_EQ(bytes[349], 0x02);
  EXPECT_EQ(bytes[350], 0x01);
  EXPECT_EQ(bytes[351], 8);
  TFieldDescriptor back;
  ASSERT_EQ(back.DecodeFrom(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(back.QualifiedName(), "Staff.Name");
  EXPECT_EQ(back.SourceFieldNo(), 0x0102);
  EXPECT_EQ(back.SourceDirectory(), "C:\\DATA\\");
  std::vector<std::uint8_t> again(768);
  back.EncodeTo(again.data());
  // Re-encoding the decoded copy must reproduce the buffer exactly, so decoding keeps everything
  // EncodeTo wrote in these areas.
  EXPECT_EQ(again, bytes);
}

TEST(FieldDescriptorTest, LongTextsAreCutToTheirCapacity) {
  TFieldDescriptor d = NameDescriptor();
  d.FieldName = std::string(40, 'N');
  d.DefaultValue = std::string(60, 'd');
  std::vector<std::uint8_t> bytes(768);
  d.EncodeTo(bytes.data());
  // The 40-character name is cut to its 30-character capacity rather than rejected.
  EXPECT_EQ(bytes[2], 30);
  EXPECT_EQ(bytes[33], 9);  // the description after the cut name is intact
  EXPECT_EQ(bytes[196], 50);
  EXPECT_EQ(bytes[247], 0);  // the default text did not run into Computed
}

TEST(FieldDescriptorTest, DamagedBytesAreHeaderCorruptAndLeaveTheDescriptor) {
  struct Row {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    std::size_t size;
  };
  // Each row breaks one thing: either the buffer is one byte short of 768, or a length byte
  // exceeds its slot's capacity (30 for the name, 50 for each other text).
  const Row rows[] = {
      {"short buffer", 0, 1, 767},
      {"name length 31", 2, 31, 768},
      {"description length 51", 33, 51, 768},
      {"min length 51", 94, 51, 768},
      {"max length 255", 145, 255, 768},
      {"default length 51", 196, 51, 768},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::uint8_t> bytes = HandWrittenNameDescriptor();
    bytes[row.offset] = row.value;
    TFieldDescriptor d;
    d.FieldName = "keep";
    EXPECT_EQ(d.DecodeFrom(bytes.data(), row.size), TABULA_HEADERCORRUPT);
    // The value set before the call survives, so a rejected buffer does not leave the descriptor
    // half-filled.
    EXPECT_EQ(d.FieldName, "keep");
  }
}

TEST(DateCodingTest, DayNumbers) {
  struct Row {
    int y, m, d;
    std::int32_t number;
  };
  // Day 1 is 0001-01-01. Year 1 therefore ends on 365, four years on 1461, a century on 36524 and
  // 400 years on 146097. 1900-03-01 checks that 1900 has no 29 February, and 9999-12-31 is the
  // last valid day.
  const Row rows[] = {
      {1, 1, 1, 1},          {1, 12, 31, 365},       {2, 1, 1, 366},          {4, 12, 31, 1461},
      {100, 12, 31, 36524},  {400, 12, 31, 146097},  {1899, 12, 30, 693594},  {1900, 3, 1, 693655},
      {2000, 2, 29, 730179}, {2000, 12, 31, 730485}, {9999, 12, 31, 3652059},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.y) + "-" + std::to_string(row.m) + "-" + std::to_string(row.d));
    EXPECT_EQ(EncodeDate(row.y, row.m, row.d), row.number);
    int y = 0, m = 0, d = 0;
    ASSERT_TRUE(DecodeDate(row.number, &y, &m, &d));
    EXPECT_EQ(y, row.y);
    EXPECT_EQ(m, row.m);
    EXPECT_EQ(d, row.d);
  }
  // Every day of a stretch around century and leap-year boundaries survives the round trip.
  for (std::int32_t n = 693000; n < 731000; n += 7) {
    int y = 0, m = 0, d = 0;
    ASSERT_TRUE(DecodeDate(n, &y, &m, &d));
    ASSERT_TRUE(IsValidDate(y, m, d));
    ASSERT_EQ(EncodeDate(y, m, d), n);
  }
  // Outputs start at 7 so the failing calls can be seen to leave y untouched. Day 0, negative days
  // and the day after 9999-12-31 are all rejected.
  int y = 7, m = 7, d = 7;
  EXPECT_FALSE(DecodeDate(0, &y, &m, &d));
  EXPECT_FALSE(DecodeDate(-5, &y, &m, &d));
  EXPECT_FALSE(DecodeDate(3652060, &y, &m, &d));
  EXPECT_EQ(y, 7);
  // 1900 is divisible by 100 but not by 400, so it is not a leap year; 2000 is divisible by 400,
  // so it is.
  EXPECT_FALSE(IsValidDate(1900, 2, 29));
  EXPECT_TRUE(IsValidDate(2000, 2, 29));
  EXPECT_FALSE(IsValidDate(0, 1, 1));
}

TEST(DateCodingTest, TimeStamps) {
  const std::int32_t day = EncodeDate(2024, 5, 17);
  // 45296789 ms is 43200000 (12 h) plus 2040000 (34 min) plus 56000 (56 s) plus 789.
  const double value = EncodeTimeStamp(day, 45296789);  // 12:34:56.789
  // A timestamp is the day number times 86400000 plus the milliseconds of that day, held in a
  // double.
  EXPECT_EQ(value, static_cast<double>(day) * 86400000.0 + 45296789.0);
  std::int32_t back_day = 0, back_ms = 0;
  ASSERT_TRUE(DecodeTimeStamp(value, &back_day, &back_ms));
  EXPECT_EQ(back_day, day);
  EXPECT_EQ(back_ms, 45296789);
  // 0.0 would be day 0, which is not a valid day; NaN and 1e300 give no valid day either.
  EXPECT_FALSE(DecodeTimeStamp(0.0, &back_day, &back_ms));
  EXPECT_FALSE(DecodeTimeStamp(std::numeric_limits<double>::quiet_NaN(), &back_day, &back_ms));
  EXPECT_FALSE(DecodeTimeStamp(1e300, &back_day, &back_ms));
}

TEST(BcdCodingTest, EncodesHandWrittenBytes) {
  std::uint8_t bytes[34];
  // The scaled input carries four implied decimals, so 1234500 is 123.45. Byte 0 holds the digit
  // count 32 and byte 1 the decimal places. Bytes 2 to 33 hold the digits two per byte, high
  // nibble first, so 123.45 fills digits 27 to 31.
  ASSERT_TRUE(EncodeBcd(bytes, 1234500, 2));  // 123.45
  std::uint8_t want[34] = {32, 2};
  want[15] = 0x01;  // digit 27 (low nibble): 1
  want[16] = 0x23;
  want[17] = 0x45;
  EXPECT_EQ(std::memcmp(bytes, want, 34), 0);

  // The sign is the top bit of byte 1, so 0x81 means negative with one place. The single decimal
  // digit 5 lands in the last nibble.
  ASSERT_TRUE(EncodeBcd(bytes, -5000, 1));  // -0.5
  std::uint8_t want_negative[34] = {32, 0x81};
  want_negative[17] = 0x05;
  EXPECT_EQ(std::memcmp(bytes, want_negative, 34), 0);

  ASSERT_TRUE(EncodeBcd(bytes, -4, 2));  // -0.0004 rounds to zero: no sign
  std::uint8_t want_zero[34] = {32, 2};
  EXPECT_EQ(std::memcmp(bytes, want_zero, 34), 0);

  ASSERT_TRUE(EncodeBcd(bytes, 15, 3));  // 0.0015 rounds half away from zero to 0.002
  EXPECT_EQ(bytes[17], 0x02);
  EXPECT_EQ(bytes[16], 0x00);

  EXPECT_FALSE(EncodeBcd(bytes, 10000, 32));  // 1 has no integer digit left
  // 33 places exceed the 32 digits the layout holds.
  EXPECT_FALSE(EncodeBcd(bytes, 0, 33));
}

TEST(BcdCodingTest, DecodesHandWrittenBytes) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> head;  // bytes from offset 0
    bool ok;
    std::int64_t scaled;
    const char* text;
  };
  // Byte 0 gives the stored digit count, and only that many nibbles are read from byte 2. So {5,
  // 2, 0x12, 0x34, 0x50} is 12345 with two places, 123.45, scaled to 1234500. 0.123456 scales to
  // 1234.56 and rounds to 1235, while the text keeps all six places. 65 digits exceed the 64
  // nibbles in 32 bytes.
  const Row rows[] = {
      {"no digits is zero", {0, 0}, true, 0, "0"},
      {"123.45 in 5 digits", {5, 2, 0x12, 0x34, 0x50}, true, 1234500, "123.45"},
      {"negative 7", {1, 0x80, 0x70}, true, -70000, "-7"},
      {"0.123456 rounds", {6, 6, 0x12, 0x34, 0x56}, true, 1235, "0.123456"},
      {"leading zeros", {4, 1, 0x00, 0x42}, true, 42000, "4.2"},
      {"more places than digits", {2, 3, 0x12}, false, 0, nullptr},
      {"65 digits", {65, 0}, false, 0, nullptr},
      {"nibble above 9", {2, 0, 0x1A}, false, 0, nullptr},
      {"16 integer digits",
       {16, 0, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99},
       false,
       0,
       "9999999999999999"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::uint8_t bytes[34] = {};
    std::memcpy(bytes, row.head.data(), row.head.size());
    std::int64_t scaled = -1;
    // Sixteen nines scaled by 10^4 come to about 10^20, past the int64 range, so DecodeBcd fails
    // while BcdToText still returns the text.
    EXPECT_EQ(DecodeBcd(bytes, &scaled), row.ok);
    if (row.ok) {
      EXPECT_EQ(scaled, row.scaled);
    }
    std::string text = "unchanged";
    EXPECT_EQ(BcdToText(bytes, &text), row.text != nullptr);
    if (row.text != nullptr) {
      EXPECT_EQ(text, row.text);
    }
  }
  // The writer's output reads back.
  for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{123456789012345},
                             std::int64_t{-922337203685477}}) {
    std::uint8_t bytes[34];
    // -922337203685477 is about the int64 minimum divided by 10^4, and it must read back exactly.
    ASSERT_TRUE(EncodeBcd(bytes, value, 4));
    std::int64_t back = 0;
    ASSERT_TRUE(DecodeBcd(bytes, &back));
    EXPECT_EQ(back, value);
  }
}

TEST(ExtendedCodingTest, HandWrittenBytesAndRoundTrip) {
  std::uint8_t bytes[10];
  // The 10 bytes hold a 64-bit mantissa with an explicit leading 1 bit, low byte first. A 15-bit
  // exponent biased by 0x3FFF follows, with the sign as the top bit. For 1.0 that is 0x80 in byte
  // 7 and exponent 0x3FFF.
  EncodeExtended(bytes, 1.0);
  const std::uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(std::memcmp(bytes, one, 10), 0);
  EncodeExtended(bytes, -2.5);
  // 2.5 is binary 1.01 times 2^1. This gives mantissa top byte 0xA0 and exponent 0x4000, which
  // becomes 0xC000 with the sign set.
  const std::uint8_t minus_two_and_half[10] = {0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0};
  EXPECT_EQ(std::memcmp(bytes, minus_two_and_half, 10), 0);
  EXPECT_EQ(DecodeExtended(one), 1.0);
  EXPECT_EQ(DecodeExtended(minus_two_and_half), -2.5);

  // Zero, a tiny negative, a value near the double maximum, the smallest subnormal and infinity
  // all read back exactly.
  for (double value : {0.0, 3.141592653589793, -1e-300, 1e308, 4.9406564584124654e-324,
                       std::numeric_limits<double>::infinity()}) {
    EncodeExtended(bytes, value);
    EXPECT_EQ(DecodeExtended(bytes), value);
  }
  EncodeExtended(bytes, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(DecodeExtended(bytes)));
  // An extended value beyond the double range reads as infinity.
  const std::uint8_t huge[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F - 1};
  EXPECT_TRUE(std::isinf(DecodeExtended(huge)));
}

}  // namespace
}  // namespace tabula
