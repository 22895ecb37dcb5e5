// What the console's tests share: blanks and a row's text.
#pragma once

#include <string>

#include "platform/console/console.h"

namespace console {

inline std::string Blank(int n) {
  return std::string(static_cast<std::size_t>(n), ' ');
}

// The model's text of a row without its trailing blanks.
inline std::string Trimmed(const Screen& s, int row) {
  std::string text = s.RowText(row);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace console
