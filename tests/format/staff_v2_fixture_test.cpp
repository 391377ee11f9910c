// The old staff table committed under tests/fixtures/staff-v2: Staff.DAT and Staff.IDX (no BLOB
// file, the table has no BLOB field) in the layouts of format version 2, version text "1.04".
// It has the staff table's 26 fields in order and its four indexes (primary on Record_ID,
// STAFF_NAME case-insensitive, STAFF_ID unique, USER_ID case-insensitive) and three records.
// The staff tool's tests open it to see the upgrade at open; tests/storage upgrades it through
// the engine.
//
// The test builds the two files with the old-format writer (tests/format/old_table_writer.h)
// and compares them byte for byte with the committed ones. With TABULA_WRITE_FIXTURES=1 in the
// environment it (re)writes the committed files from the writer first:
//   TABULA_WRITE_FIXTURES=1 build/dev/tests/tabula_format_tests --gtest_filter='StaffV2Fixture*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/format/field_types.h"
#include "tests/format/old_table_writer.h"

namespace tabula {
namespace {

// The staff table's fields with their version-2 types: every type the tool uses has its own
// old form (the date-time field is a timestamp).
const struct {
  const char* name;
  std::uint8_t type;
  std::uint8_t subtype;
  std::uint8_t size;
} kStaffFields[] = {
    {"Record_ID", fldInteger, fldstAutoInc, 0},
    {"Staff_ID", fldInteger, 0, 0},
    {"Staff_Name", fldString, 0, 25},
    {"Active", fldBoolean, 0, 0},
    {"Nutritionist", fldBoolean, 0, 0},
    {"Case_Manager", fldBoolean, 0, 0},
    {"Driver", fldBoolean, 0, 0},
    {"Volunteer", fldBoolean, 0, 0},
    {"Password", fldString, 0, 10},
    {"Access_Level", fldString, 0, 1},
    {"User_ID", fldString, 0, 12},
    {"PreferredTab", fldString, 0, 20},
    {"DSort_Order", fldString, 0, 15},
    {"Visible_Tabs", fldInteger, 0, 0},
    {"DTab", fldInteger, 0, 0},
    {"Conserve_Resources", fldString, 0, 1},
    {"Preferred_Delivery_Report", fldInteger, 0, 0},
    {"Preferred_Counseling_Report", fldInteger, 0, 0},
    {"Preferred_Alerts_Report", fldInteger, 0, 0},
    {"Preferred_Agency_Report", fldInteger, 0, 0},
    {"Execute_OnOpen_Query", fldBoolean, 0, 0},
    {"Execute_OnClose_Query", fldBoolean, 0, 0},
    {"Prepare_Data_Prompt", fldString, 0, 1},
    {"Display_Prepared_Data", fldString, 0, 1},
    {"Create_Date", fldDate, 0, 0},
    {"Last_Updated", fldTimeStamp, 0, 0},
};

// Field numbers used below.
constexpr std::uint16_t kStaffId = 2, kStaffName = 3, kActive = 4, kAccessLevel = 10, kUserId = 11,
                        kVisibleTabs = 14, kCreateDate = 25, kLastUpdated = 26;

TOldTableContents StaffV2() {
  TOldTableContents contents;
  contents.version = 2;
  // The areas follow one another from the record header on; the auto-increment field has none.
  std::uint16_t offset = 9;
  for (const auto& f : kStaffFields) {
    const bool autoinc = IsAutoIncField(f.type, f.subtype);
    contents.fields.emplace_back(f.name, f.type, f.subtype, f.size, 0, autoinc ? 0 : offset);
    if (!autoinc) offset += 1 + PhysicalSizeOf(f.type, f.size);
  }
  contents.record_size = offset;  // 183

  const struct {
    std::int32_t staff_id;
    const char* user_id;
    const char* name;
    const char* access_level;
    std::int32_t visible_tabs;
    bool active;
  } rows[] = {{1, "zzed", "Zed, Zoe", "W", 5, true},
              {2, "aadams", "Adams, Amy", "R", 0, true},
              {7, "mmoss", "Moss, Max", "O", 1024, false}};
  std::int32_t id = 0;
  for (const auto& row : rows) {
    ++id;
    std::vector<std::uint8_t> r(contents.record_size, 0);
    EncodeFixed32(&r[1], static_cast<std::uint32_t>(id));  // active: its own number
    EncodeFixed32(&r[5], static_cast<std::uint32_t>(id));  // identifier: Record_ID
    auto area = [&](std::uint16_t field_no) {
      std::uint8_t* at = &r[contents.fields[field_no - 1u].offset];
      at[0] = 1;  // not null
      return at + 1;
    };
    auto text = [&](std::uint16_t field_no, const char* value) {
      std::memcpy(area(field_no), value, std::strlen(value));
    };
    EncodeFixed32(area(kStaffId), static_cast<std::uint32_t>(row.staff_id));
    text(kStaffName, row.name);
    text(kAccessLevel, row.access_level);
    text(kUserId, row.user_id);
    EncodeFixed32(area(kVisibleTabs), static_cast<std::uint32_t>(row.visible_tabs));
    // Every boolean has a value; only Active is ever true.
    for (std::uint16_t flag : {4, 5, 6, 7, 8, 21, 22}) EncodeFixed16(area(flag), 0);
    EncodeFixed16(area(kActive), row.active ? 1 : 0);
    const std::int32_t day = EncodeDate(2024, 1, 10 + id);
    EncodeFixed32(area(kCreateDate), static_cast<std::uint32_t>(day));
    EncodeDouble(area(kLastUpdated), EncodeTimeStamp(day, (9 * 60 + 30) * 60000));
    contents.records.push_back(r);
  }

  // Key lengths: per field a null byte and the key width (an integer's 4 bytes, a string's size
  // + 1), and 4 bytes of record identifier at the end of a non-unique index's keys.
  contents.indexes = {{"", 5, true, false, {1}},
                      {"STAFF_NAME", 1 + 26 + 4, false, true, {kStaffName}},
                      {"STAFF_ID", 5, true, false, {kStaffId}},
                      {"USER_ID", 1 + 13 + 4, false, true, {kUserId}}};
  return contents;
}

std::vector<std::uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first offset where the files differ (the shorter one's size when one is a prefix), or
// -1 when they are equal.
long FirstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return ia == a.end() && ib == b.end() ? -1 : static_cast<long>(ia - a.begin());
}

TEST(StaffV2FixtureTest, CommittedFilesAreTheWritersBytes) {
  const std::string dir = std::string(TABULA_TEST_FIXTURES) + "/staff-v2";
  const TOldTableContents contents = StaffV2();
  const char* write = std::getenv("TABULA_WRITE_FIXTURES");
  if (write != nullptr && std::string(write) == "1") {
    std::filesystem::create_directories(dir);
    WriteOldTable(dir + "/Staff", contents);
  }
  const std::vector<std::uint8_t> data = Bytes(dir + "/Staff.DAT");
  const std::vector<std::uint8_t> index = Bytes(dir + "/Staff.IDX");
  EXPECT_EQ(FirstDifference(data, OldDataFile(contents)), -1) << "Staff.DAT";
  EXPECT_EQ(FirstDifference(index, OldIndexFile(contents)), -1) << "Staff.IDX";
  EXPECT_FALSE(std::filesystem::exists(dir + "/Staff.BLB"));

  // A few items read from the layouts, so that the writer cannot be wrong alone.
  constexpr std::size_t kRecordSize = 183;
  ASSERT_EQ(data.size(), 127 + 26 * 265 + 3 * kRecordSize);
  EXPECT_EQ(data[8], 2);                             // format version: "1.04"
  EXPECT_EQ(DecodeFixed32(&data[13]), 4u);           // next record
  EXPECT_EQ(DecodeFixed16(&data[21]), kRecordSize);  // record size
  EXPECT_EQ(DecodeFixed16(&data[23]), 26);           // fields
  const std::uint8_t* last_field = &data[127 + 25 * 265];
  EXPECT_EQ(DecodeFixed16(last_field), 26);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last_field + 3), last_field[2]),
            "Last_Updated");
  EXPECT_EQ(last_field[84], fldTimeStamp);
  EXPECT_EQ(DecodeFixed16(last_field + 88), kRecordSize - 9);
  const std::uint8_t* third = &data[127 + 26 * 265 + 2 * kRecordSize];
  EXPECT_EQ(DecodeFixed32(third + 5), 3u);  // Record_ID
  EXPECT_EQ(third[14], 1);                  // Staff_Name at 14, after Staff_ID's 5 bytes
  EXPECT_STREQ(reinterpret_cast<const char*>(third + 15), "Moss, Max");
  ASSERT_EQ(index.size(), 2560u);
  EXPECT_EQ(index[13], 3);  // secondary indexes
  const std::uint8_t* user_id = &index[14 + 3 * 76];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(user_id + 1), user_id[0]), "USER_ID");
  EXPECT_EQ(user_id[33], 1);                        // case-insensitive
  EXPECT_EQ(DecodeFixed16(user_id + 36), kUserId);  // field number
}

}  // namespace
}  // namespace tabula
