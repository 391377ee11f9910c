/*
 * Tests TMaintenanceReport: which percentages one step reports for a given increment and item
 * count, that only calls between BeginStep and EndStep report, that Log cuts long lines, that
 * empty callbacks are skipped, and that Timestamp formats the installed platform's local time.
 * Each report is built with a log callback, a progress callback and an increment, in that order.
 */
#include "engine/storage/maintenance_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/platform_test_util.h"

namespace tabula {
namespace {

// from, from + by, ..., to.
std::vector<int> Every(int from, int to, int by) {
  // When `by` does not divide the span, the last value is the largest one below `to`, e.g.
  // Every(0, 10, 4) gives 0, 4, 8.
  std::vector<int> values;
  for (int v = from; v <= to; v += by) values.push_back(v);
  return values;
}

// The percentages one step reports when every item of `total` is advanced in turn.
std::vector<int> ReportedPercentages(int increment, std::int64_t total) {
  std::vector<int> reported;
  // No log callback; the progress callback also checks that each report names the step begun
  // below.
  TMaintenanceReport report(
      nullptr,
      [&](const std::string& step, int percent) {
        EXPECT_EQ(step, "Copying records");
        reported.push_back(percent);
      },
      increment);
  report.BeginStep("Copying records", total);
  // A total of 0 makes no Advance call, so only BeginStep's 0 and EndStep's 100 are reported.
  for (std::int64_t i = 1; i <= total; ++i) report.Advance(i);
  report.EndStep();
  return reported;
}

TEST(MaintenanceReportTest, ReportsPercentagesByTheIncrement) {
  struct TCase {
    int increment;
    std::int64_t total;
    std::vector<int> expected;
  };
  // Sevenths round to 14, 29, 43, 57, 71, 86, 100; thirds to 33, 67, 100.
  const std::vector<TCase> cases = {
      {1, 0, {0, 100}},
      {1, 1, {0, 100}},
      {1, 3, {0, 33, 67, 100}},
      {1, 7, {0, 14, 29, 43, 57, 71, 86, 100}},
      {1, 1000, Every(0, 100, 1)},
      {10, 0, {0, 100}},
      {10, 1, {0, 100}},
      {10, 3, {0, 33, 67, 100}},
      {10, 7, {0, 14, 29, 43, 57, 71, 86, 100}},
      {10, 1000, Every(0, 100, 10)},
      {25, 0, {0, 100}},
      {25, 1, {0, 100}},
      {25, 3, {0, 33, 67, 100}},
      // 14 < 25, then 29; 43 < 54, then 57; 71 < 82, then 86; 100 < 111, so EndStep says 100.
      {25, 7, {0, 29, 57, 86, 100}},
      {25, 1000, Every(0, 100, 25)},
      {100, 0, {0, 100}},
      {100, 1, {0, 100}},
      {100, 3, {0, 100}},
      {100, 7, {0, 100}},
      {100, 1000, {0, 100}},
      // A session with more than 100 progress steps has an increment of 0: taken as 1.
      {0, 7, {0, 14, 29, 43, 57, 71, 86, 100}},
  };
  // The trace names the failing case, since every case shares one EXPECT.
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "increment " << c.increment << " total " << c.total);
    EXPECT_EQ(ReportedPercentages(c.increment, c.total), c.expected);
  }
}

TEST(MaintenanceReportTest, EachStepStartsAtZeroAndItemsOutsideAStepReportNothing) {
  std::vector<std::pair<std::string, int>> reported;
  TMaintenanceReport report(
      nullptr, [&](const std::string& step, int percent) { reported.emplace_back(step, percent); },
      50);
  // Before any BeginStep, neither this Advance nor the EndStep below reports anything.
  report.Advance(1);
  report.EndStep();
  report.BeginStep("Reading", 2);
  report.Advance(1);
  report.Advance(1);  // the same item again: 50 is not 50 past 50
  report.Advance(5);  // past the total counts as the total
  report.EndStep();
  // A second EndStep for an ended step reports nothing.
  report.EndStep();
  report.BeginStep("Writing", 4);
  report.Advance(1);  // 25 < 50
  report.EndStep();
  // After EndStep, Advance reports nothing until the next BeginStep.
  report.Advance(4);
  const std::vector<std::pair<std::string, int>> expected = {
      {"Reading", 0}, {"Reading", 50}, {"Reading", 100}, {"Writing", 0}, {"Writing", 100}};
  EXPECT_EQ(reported, expected);
}

TEST(MaintenanceReportTest, LogCutsLinesTo255Characters) {
  std::vector<std::string> lines;
  // Only the log callback is set; the increment does not matter to Log.
  TMaintenanceReport report([&](const std::string& line) { lines.push_back(line); }, nullptr, 10);
  report.Log("");
  report.Log(std::string(255, 'a'));
  // 256 characters: only the first 255 reach the callback, so the final "d" is lost.
  report.Log(std::string(254, 'b') + "cd");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], std::string(255, 'a'));
  EXPECT_EQ(lines[2], std::string(254, 'b') + "c");
}

// Calling an empty std::function would throw.
TEST(MaintenanceReportTest, EmptyCallbacksAreNotCalled) {
  // Passes only if none of these calls throws, so each callback must be checked before it is
  // called.
  TMaintenanceReport report(nullptr, nullptr, 1);
  report.Log("nobody listens");
  report.BeginStep("Step", 3);
  report.Advance(2);
  report.EndStep();
}

// LocalDateTime returns whatever the test stores in `now`, so the test sets the clock.
class TClockPlatform : public TInstrumentedPlatform {
 public:
  TLocalDateTime now;
  TLocalDateTime LocalDateTime() override { return now; }
};

TEST(MaintenanceReportTest, TimestampIsThePlatformsLocalDateAndTime) {
  struct TCase {
    TLocalDateTime now;
    const char* expected;
  };
  // The milliseconds field is dropped, and the year is padded to four digits: 987 gives "0987".
  const std::vector<TCase> cases = {
      {{2024, 1, 2, 3, 4, 5, 678}, "2024-01-02 03:04:05"},
      {{1999, 12, 31, 23, 59, 59, 999}, "1999-12-31 23:59:59"},
      {{987, 6, 7, 0, 0, 0, 0}, "0987-06-07 00:00:00"},
  };
  TClockPlatform platform;
  // Installed for this scope, so Timestamp reads the time from `platform`.
  TScopedPlatform installed(&platform);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.expected);
    platform.now = c.now;
    EXPECT_EQ(TMaintenanceReport::Timestamp(), c.expected);
  }
}

}  // namespace
}  // namespace tabula
