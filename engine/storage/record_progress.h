// TRecordProgress: the progress of a pass over a table's records (a restructure's copy or
// index rebuild, building an index), as the share of physical records processed (truncated),
// reported when it grew by at least the session's progress increment since the last report,
// and 100 at the end when that was not reported yet.
//
// Thread-safety: none; one pass drives it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

namespace tabula {

class TRecordProgress {
 public:
  TRecordProgress(std::function<void(int)> report, std::int64_t total, int increment)
      : report_(std::move(report)), total_(total), increment_(std::max(1, increment)) {}
  void Advance(std::int64_t done) {
    if (!report_ || total_ <= 0) return;
    const int percent = static_cast<int>(std::min<std::int64_t>(done * 100 / total_, 100));
    if (percent >= last_ + increment_) {
      last_ = percent;
      report_(percent);
    }
  }
  void Finish() {
    if (report_ && last_ != 100) {
      last_ = 100;
      report_(100);
    }
  }

 private:
  std::function<void(int)> report_;
  std::int64_t total_;
  int increment_;
  int last_ = 0;
};

}  // namespace tabula
