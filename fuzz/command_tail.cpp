// The command tail: splitting into words and the "!" level rule.
#include "fuzz/support.h"
#include "upgrade/rules/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> words = upgrade::SplitCommandTail(gtfuzz::Bytes(data, size));
  // Even an empty input must give at least one word; with an empty list the loop below would check
  // nothing.
  gtfuzz::Require(!words.empty(), "no words at all");
  for (const std::string& w : words) {
    gtfuzz::Require(w.find(' ') == std::string::npos, "a blank inside a word");
    for (char c : w) gtfuzz::Require(c < 'a' || c > 'z', "a lower-case letter left in a word");
    gtfuzz::Require(w.find('\r') == std::string::npos && w.find('\0') == std::string::npos,
                    "the tail did not end at CR or NUL");
    // The rule is tried on each word, whatever its position, so a plain one such as "5" must come
    // back unchanged.
    std::string level = upgrade::ApplyLevelRule(w);
    // A word may be empty, so front() is read only after that test; a lone "!" must still give one
    // character.
    if (!w.empty() && w.front() == '!')
      gtfuzz::Require(level.size() == 1, "a \"!\" level of other than one character");
    else
      gtfuzz::Require(level == w, "a plain level changed");
  }
  return 0;
}
