// The conversions of old-format items: BCD integers, BLOB positions, value texts in a locale's
// notation, and the short index header of the oldest versions (written here byte by byte).
#include "engine/format/old_formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/engine_error.h"
#include "engine/format/field_types.h"

namespace tabula {
namespace {

TEST(OldFormatsTest, OldBcdIntegersBecomeExactDecimalText) {
  const struct {
    std::int64_t value;
    const char* text;
  } cases[] = {
      {1232, "1.23"},
      {52, "0.05"},
      {-1230, "-123"},
      {70, "7"},
      {0, "0"},
      {1, "0"},
      {-52, "-0.05"},
      {123456785, "123.4568"},          // six places, rounded to four
      {999995, "1"},                    // 0.99999 rounds up through every digit
      {INT64_MAX, "92233720368.5478"},  // 7 places, rounded: exact, never through a double
      {INT64_MIN, "-9223372036.8548"},  // 8 places; the magnitude exceeds INT64_MAX
  };
  for (const auto& c : cases) EXPECT_EQ(OldBcdText(c.value), c.text) << c.value;
}

TEST(OldFormatsTest, BcdTextIsPackedExactlyWithTheFieldsScale) {
  // Expected bytes from the BCD layout: digit count 32, sign and scale, 32 digits high nibble
  // first, integer digits right-aligned before the point.
  std::uint8_t bcd[kBcdValueSize];
  ASSERT_TRUE(EncodeBcdText(bcd, "-1.235", 2));  // rounds half away from zero to -1.24
  std::uint8_t expected[kBcdValueSize] = {32, 0x82};
  expected[2 + 14] = 0x01;  // digit 29 (of 0..31) is the units digit: 30 integer digits
  expected[2 + 15] = 0x24;
  EXPECT_EQ(std::memcmp(bcd, expected, kBcdValueSize), 0);

  ASSERT_TRUE(EncodeBcdText(bcd, "12345678901234567890.5", 0));  // 20 digits, no double
  std::uint8_t big[kBcdValueSize] = {32, 0};
  const char* digits = "00000000000012345678901234567891";
  for (int i = 0; i < 32; ++i) {
    big[2 + i / 2] |= static_cast<std::uint8_t>((digits[i] - '0') << (i % 2 == 0 ? 4 : 0));
  }
  EXPECT_EQ(std::memcmp(bcd, big, kBcdValueSize), 0);

  EXPECT_TRUE(EncodeBcdText(bcd, "-0.001", 2));  // rounds to zero: no sign
  EXPECT_EQ(bcd[1], 2);
  for (const char* bad : {"", "-", "1.2.3", "1e5", "12a"}) {
    EXPECT_FALSE(EncodeBcdText(bcd, bad, 2)) << bad;
  }
  EXPECT_FALSE(EncodeBcdText(bcd, "100", 31));  // three integer digits, one place left
  EXPECT_FALSE(EncodeBcdText(bcd, "1", 33));
}

TEST(OldFormatsTest, BlobPositionsBecomeBlockNumbersAndDamagedOnesNone) {
  EXPECT_EQ(OldBlobPositionToBlock(1024, 512), 2);
  EXPECT_EQ(OldBlobPositionToBlock(512, 512), 1);
  EXPECT_EQ(OldBlobPositionToBlock(512 + 3 * 1024, 1024), 4);
  EXPECT_EQ(OldBlobPositionToBlock(0, 512), 0);
  EXPECT_EQ(OldBlobPositionToBlock(-512, 512), 0);  // negative
  EXPECT_EQ(OldBlobPositionToBlock(100, 512), 0);   // inside the header
  EXPECT_EQ(OldBlobPositionToBlock(700, 512), 0);   // not on a block boundary
}

TEST(OldFormatsTest, ValueTextsAreReadInTheTablesLocale) {
  const TLanguageSettings ansi = LanguageSettingsFor(0, 0);
  TLanguageSettings german;  // as a German locale writes them
  german.DecimalSeparator = ',';
  german.ThousandSeparator = '.';
  german.DateSeparator = '.';
  german.ShortDateFormat = "dd.mm.yyyy";
  const struct {
    std::uint8_t type;
    const char* text;
    bool german;
    const char* converted;  // nullptr: kNotNumber
  } cases[] = {
      {fldDate, "DATE", false, "CURRENT_DATE"},
      {fldDate, "date", false, "CURRENT_DATE"},
      {fldDate, "1999-12-31", false, "1999-12-31"},
      {fldDate, "31.12.1999", true, "1999-12-31"},
      {fldDate, "1999-02-30", false, "1999-02-30"},  // no such day: stays
      {fldDate, "someday", false, "someday"},
      {fldTime, "TIME", false, "CURRENT_TIME"},
      {fldTime, "14:05:00", false, "14:05"},
      {fldTime, "2:05:07 PM", false, "14:05:07"},
      {fldTime, "14:05:07.25", false, "14:05:07.25"},
      {fldTime, "12:00 AM", false, "00:00"},
      {fldTime, "25:00", false, "25:00"},  // stays
      {fldTimeStamp, "NOW", false, "CURRENT_TIMESTAMP"},
      {fldTimeStamp, "Date", false, "CURRENT_DATE"},
      {fldTimeStamp, "TIME", false, "CURRENT_TIME"},
      {fldTimeStamp, "2001-02-03 04:05:06", false, "2001-02-03 04:05:06"},
      {fldTimeStamp, "03.02.2001 04:05", true, "2001-02-03 04:05"},
      {fldTimeStamp, "2001-02-03", false, "2001-02-03"},
      {fldTimeStamp, "04:05", false, "04:05"},
      {fldFloat, "1,5", true, "1.5"},
      {fldFloat, "1.5", false, "1.5"},
      {fldFloat, "-2.50E3", false, "-2500"},
      {fldFloat, "1e20", false, "1E20"},
      {fldFloat, "0.1", false, "0.1"},
      {fldFloat, "1.5", true, nullptr},  // "." is no decimal separator in German
      {fldFloat, "abc", false, nullptr},
      {fldBCD, "12,34500", true, "12.345"},
      {fldBCD, "0.123456", false, "0.1235"},
      {fldBCD, "99999999999999999999.5", false, "99999999999999999999.5"},
      {fldBCD, "1,000", false, nullptr},
      {fldString, "DATE", false, "DATE"},
      {fldInteger, "1,5", true, "1,5"},
      {fldDate, "", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    const TValueTextConversion result =
        ConvertOldValueText(c.type, c.text, c.german ? german : ansi, &out);
    if (c.converted == nullptr) {
      EXPECT_EQ(result, TValueTextConversion::kNotNumber) << c.text;
    } else {
      EXPECT_EQ(result, TValueTextConversion::kConverted) << c.text;
      EXPECT_EQ(out, c.converted) << c.text;
    }
  }
}

TEST(OldFormatsTest, LocaleSettingsComeFromTheLanguage) {
  const TLanguageSettings ansi = LanguageSettingsFor(0, 0);
  EXPECT_EQ(ansi.DecimalSeparator, '.');
  EXPECT_EQ(ansi.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(ansi.ShortTimeFormat, "hh:mm");
  const TLanguageSettings german = LanguageSettingsFor(0x0407, 0);
  EXPECT_EQ(german.DecimalSeparator, ',');
  EXPECT_EQ(german.DateSeparator, '.');
  EXPECT_EQ(german.ShortDateFormat.substr(0, 1), "d");
  std::string out;
  EXPECT_EQ(ConvertOldValueText(fldFloat, "3,25", german, &out), TValueTextConversion::kConverted);
  EXPECT_EQ(out, "3.25");
  const TLanguageSettings us = LanguageSettingsFor(0x0409, 0);
  EXPECT_EQ(us.DateSeparator, '/');
  EXPECT_EQ(us.ShortDateFormat.substr(0, 1), "m");
  EXPECT_NE(us.ShortTimeFormat.find("AMPM"), std::string::npos);
  EXPECT_EQ(ConvertOldValueText(fldDate, "12/31/1999", us, &out), TValueTextConversion::kConverted);
  EXPECT_EQ(out, "1999-12-31");
}

// A short (versions 0 to 2) index header, written from its layout.
std::vector<std::uint8_t> ShortIndexHeader() {
  std::vector<std::uint8_t> h(kOldIndexHeaderSize, 0);
  EncodeFixed32(h.data(), 77);  // change counter
  h[13] = 1;                    // one secondary index
  std::uint8_t* primary = h.data() + 14;
  primary[31] = 5;  // key length
  primary[34] = 1;  // unique
  primary[35] = 1;  // one field
  EncodeFixed16(primary + 36, 1);
  EncodeFixed32(primary + 68, 3);  // root page
  std::uint8_t* by_name = h.data() + 14 + 76;
  EncodeShortString(by_name, "ByName", 30);
  by_name[31] = 16;
  by_name[32] = 1;  // descending
  by_name[33] = 1;  // case-insensitive
  by_name[35] = 2;
  EncodeFixed16(by_name + 36, 2);
  EncodeFixed16(by_name + 38, 3);
  EncodeFixed32(by_name + 68, 9);
  EncodeFixed32(by_name + 72, 4);  // free-chain head
  return h;
}

TEST(OldFormatsTest, ShortIndexHeaderBecomesACurrentHeader) {
  const std::vector<std::uint8_t> old = ShortIndexHeader();
  TIndexHeader header;
  ASSERT_EQ(DecodeOldIndexHeader(old.data(), old.size(), &header), 0);
  EXPECT_EQ(header.ChangeCount, 77u);
  EXPECT_EQ(header.Version, 5);
  EXPECT_EQ(header.NextPage, 1u);
  EXPECT_EQ(header.SecondaryCount, 1);
  EXPECT_EQ(header.RecordCount, 0u);
  EXPECT_FALSE(header.NoPrimaryIndex);
  const TIndexDescriptor& primary = header.Descriptors[0];
  EXPECT_EQ(primary.KeyLength, 5);
  EXPECT_TRUE(primary.Unique);
  EXPECT_EQ(primary.FieldCount, 1);
  EXPECT_EQ(primary.FieldNumbers[0], 1);
  EXPECT_EQ(primary.RootPage, 3u);
  const TIndexDescriptor& by_name = header.Descriptors[1];
  EXPECT_EQ(by_name.Name, "ByName");
  EXPECT_EQ(by_name.KeyLength, 16);
  EXPECT_TRUE(by_name.Descending);
  EXPECT_TRUE(by_name.CaseInsensitive);
  EXPECT_FALSE(by_name.Unique);
  EXPECT_EQ(by_name.FieldCount, 2);
  EXPECT_EQ(by_name.FieldNumbers[1], 3);
  for (std::uint8_t flag : by_name.FieldDescending) EXPECT_EQ(flag, 1);
  EXPECT_EQ(by_name.Compression, icNone);
  EXPECT_EQ(by_name.RootPage, 9u);
  EXPECT_EQ(by_name.FreePage, 4u);
  EXPECT_EQ(header.Descriptors[kSysDeletedSlot], SysDeletedDescriptor());
  EXPECT_EQ(header.Descriptors[kSysTextSlot], SysTextDescriptor());

  // Damage: short, too many indexes, a name too long, too many fields.
  EXPECT_EQ(DecodeOldIndexHeader(old.data(), old.size() - 1, &header), TABULA_HEADERCORRUPT);
  std::vector<std::uint8_t> bad = old;
  bad[13] = 31;
  EXPECT_EQ(DecodeOldIndexHeader(bad.data(), bad.size(), &header), TABULA_HEADERCORRUPT);
  bad = old;
  bad[14 + 76] = 31;
  EXPECT_EQ(DecodeOldIndexHeader(bad.data(), bad.size(), &header), TABULA_HEADERCORRUPT);
  bad = old;
  bad[14 + 35] = 17;
  EXPECT_EQ(DecodeOldIndexHeader(bad.data(), bad.size(), &header), TABULA_HEADERCORRUPT);
}

}  // namespace
}  // namespace tabula
