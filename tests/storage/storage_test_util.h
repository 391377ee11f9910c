// Helpers shared by the storage tests: child processes that open the table files afresh. The
// capture of engine errors and the child processes themselves are the shared ones of
// tests/test_util.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/file/file_layer.h"
#include "tests/test_util/engine_errors.h"
#include "tests/test_util/process.h"

namespace tabula {

// A child process of the storage tests: a TReportingChild that starts with an empty file list
// of its own, so that it opens the files itself instead of sharing the parent's file objects.
class TChild : public TReportingChild {
 public:
  explicit TChild(const std::function<std::int64_t()>& body, const int* go = nullptr)
      : TReportingChild(&TFileList::ForgetAfterFork, body, go) {}
};

// Runs `body` in a forked child (see TChild) and returns its result.
inline std::int64_t RunInChild(const std::function<std::int64_t()>& body) {
  return TChild(body).Wait();
}

}  // namespace tabula
