// TMaintenanceReport: the log lines and progress of one maintenance operation on a table
// (verify, repair, upgrade, restructure).
//
// The operation writes its log through Log and announces its work as steps: BeginStep names a
// step and how many items it has, Advance follows the items, EndStep closes the step. The
// reporter turns this into progress calls that never come more often than the session's
// progress increment allows:
//  - BeginStep(step, total) reports 0 for the step.
//  - Advance(i), after item i of total, computes round(i / total x 100) (halves round up, i is
//    taken within 0..total) and reports it when it is at least the last reported percentage
//    plus the increment. With a total of 0 Advance reports nothing.
//  - EndStep reports 100 when the last report of the step was not 100.
// So a step always reports 0 first and 100 last, and in between only percentages that grew by
// at least the increment.
//
// An empty callback delivers nothing; the reporter counts as if it did.
//
// Thread-safety: none; a reporter belongs to the one operation that drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tabula {

class TMaintenanceReport {
 public:
  using TLogCallback = std::function<void(const std::string& line)>;
  using TProgressCallback = std::function<void(const std::string& step, int percent)>;

  // `progress_increment` is the session's ProgressIncrement, taken within 1..100: a session
  // with more than 100 progress steps has an increment of 0, which counts as 1 (every
  // percentage that grew is reported).
  TMaintenanceReport(TLogCallback log, TProgressCallback progress, int progress_increment);

  // Delivers `line`, cut to 255 characters.
  void Log(const std::string& line) const;

  // The platform's local date and time as "yyyy-mm-dd hh:mm:ss".
  static std::string Timestamp();

  // A negative total counts as 0.
  void BeginStep(const std::string& step, std::int64_t total);
  // Outside a step, does nothing.
  void Advance(std::int64_t done);
  // Outside a step, does nothing.
  void EndStep();

 private:
  void Report(int percent);

  TLogCallback log_;
  TProgressCallback progress_;
  int increment_;
  bool in_step_ = false;
  std::string step_;
  std::int64_t total_ = 0;
  int last_reported_ = 0;
};

}  // namespace tabula
