// The rules of the command line: its words and the level rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace upgrade {

// Splits the command tail into words: leading blanks go, the text ends at the
// first CR or NUL, a to z become A to Z, and each run of blanks moves to the
// next word (a trailing blank makes an empty last word).
std::vector<std::string> SplitCommandTail(std::string_view tail);
// A level word that begins with "!" stands for its last character in lower case.
std::string ApplyLevelRule(std::string_view word);

}  // namespace upgrade
