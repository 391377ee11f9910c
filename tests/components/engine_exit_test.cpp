#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "components/tabula.h"
#include "tests/test_util/process.h"

namespace tabula {
namespace {

// A program that ends with the default session still active shuts the engine down from the
// session list's static destructor; that must neither hang nor touch freed objects.
TEST(EngineExitTest, ProcessEndsWithTheDefaultSessionActive) {
  TChildProcess child(nullptr, []() -> int {
    // Nothing engine-wide exists yet when this test runs by itself (as CTest runs it), so the
    // session list is built before the engine's own process-wide objects, as in the tool.
    Sessions().DefaultSession().Open();
    std::exit(Sessions().DefaultSession().Active() ? 0 : 3);  // runs the static destructors
  });
  if (!child.WaitFor(std::chrono::seconds(30))) {
    child.Kill();
    FAIL() << "the process hung at exit";
  }
  EXPECT_EQ(child.ExitCode(), 0);
}

}  // namespace
}  // namespace tabula
