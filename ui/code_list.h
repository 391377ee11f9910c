// A code list: the texts a control shows and the codes it stores in a field.
//
// A combo box or a grid column with a code list shows the text of the field's stored code and
// stores the code of the text the user chooses. A stored value that is no code of the list
// shows as no choice at all (or as itself where the control lets the user type).
#pragma once

#include <string>
#include <vector>

namespace corvantis {

struct TCodeListEntry {
  std::string Text;  // what the user sees
  std::string Code;  // what the field stores
};

using TCodeList = std::vector<TCodeListEntry>;

// The position of `code` in `list` (exact comparison), or -1.
inline int IndexOfCode(const TCodeList& list, const std::string& code) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].Code == code) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace corvantis
