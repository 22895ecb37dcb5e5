/*
 * Cuts the command tail into upper-case words and turns a level word marked with "!" into one
 * lower-case character.
 */
#include "upgrade/rules/command_line.h"

#include "upgrade/rules/text.h"

namespace upgrade {

std::vector<std::string> SplitCommandTail(std::string_view tail) {
  std::size_t start = tail.find_first_not_of(' ');
  tail = start == std::string_view::npos ? std::string_view() : tail.substr(start);
  // The length 2 keeps the NUL in the search set; a bare literal would end before it.
  std::size_t stop = tail.find_first_of(std::string_view("\r\0", 2));
  if (stop != std::string_view::npos) tail = tail.substr(0, stop);
  return SplitWords(UpperCase(tail));
}

std::string ApplyLevelRule(std::string_view word) {
  if (word.empty() || word.front() != '!') return std::string(word);
  return LowerCase(word.substr(word.size() - 1));
}

}  // namespace upgrade
