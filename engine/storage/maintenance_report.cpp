/*
 * Turns maintenance progress into optional callbacks. Log passes each line, shortened by CutText,
 * to the log callback. BeginStep, Advance and EndStep report a step's percentages to the progress
 * callback, but only when the percentage has risen by at least the increment since the last
 * report.
 */
#include "engine/storage/maintenance_report.h"

#include <algorithm>
#include <utility>

#include "engine/base/platform.h"
#include "engine/base/text.h"

namespace tabula {

TMaintenanceReport::TMaintenanceReport(TLogCallback log, TProgressCallback progress,
                                       int progress_increment)
    : log_(std::move(log)),
      progress_(std::move(progress)),
      increment_(std::clamp(progress_increment, 1, 100)) {}

void TMaintenanceReport::Log(const std::string& line) const {
  if (log_) log_(CutText(line));
}

std::string TMaintenanceReport::Timestamp() {
  const TLocalDateTime now = CurrentPlatform().LocalDateTime();
  return FormatDateParts(now.year, now.month, now.day) + " " +
         FormatClockTime(now.hour, now.minute, now.second);
}

void TMaintenanceReport::BeginStep(const std::string& step, std::int64_t total) {
  in_step_ = true;
  step_ = step;
  total_ = std::max<std::int64_t>(total, 0);
  // Reporting 0 also resets last_reported_, so the increment counts from the start of the step.
  Report(0);
}

void TMaintenanceReport::Advance(std::int64_t done) {
  if (!in_step_ || total_ == 0) return;
  done = std::clamp<std::int64_t>(done, 0, total_);
  // round(done / total x 100), halves up, in integers.
  const int percent = static_cast<int>((done * 200 + total_) / (total_ * 2));
  if (percent >= last_reported_ + increment_) Report(percent);
}

void TMaintenanceReport::EndStep() {
  if (!in_step_) return;
  // A step with a total of 0 never advances, so this is where it reports 100.
  if (last_reported_ != 100) Report(100);
  in_step_ = false;
}

void TMaintenanceReport::Report(int percent) {
  last_reported_ = percent;
  if (progress_) progress_(step_, percent);
}

}  // namespace tabula
