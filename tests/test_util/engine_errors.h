// Capture of engine errors in the tests: the code an action raises, for a table of cases that
// expects one code per row. Header-only, on engine/base alone, so every test folder may use it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/base/engine_error.h"

namespace tabula {

// The engine code an action raises, 0 when it raises nothing; `index` and `field` (when given)
// receive the error's index and field names.
inline std::uint16_t ErrorOf(const std::function<void()>& action, std::string* index = nullptr,
                             std::string* field = nullptr) {
  try {
    action();
  } catch (const ETabulaEngineError& error) {
    if (index != nullptr) *index = error.ErrorIndexName();
    if (field != nullptr) *field = error.ErrorFieldName();
    return error.ErrorCode();
  }
  return 0;
}

}  // namespace tabula
