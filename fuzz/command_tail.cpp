// The command tail: splitting into words, the "!" level rule, and the status
// texts that show the words on the screen.

#include "fuzz/support.h"
#include "upgrade/run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view tail = gtfuzz::Bytes(data, size);
  std::vector<std::string> words;
  gtfuzz::RunStage([&] { words = upgrade::SplitCommandTail(tail); });
  gtfuzz::Require(!words.empty(), "no words at all");
  for (const std::string& w : words) {
    gtfuzz::Require(w.find(' ') == std::string::npos, "a blank inside a word");
    for (char c : w) gtfuzz::Require(c < 'a' || c > 'z', "a lower-case letter left in a word");
    gtfuzz::Require(w.find('\r') == std::string::npos && w.find('\0') == std::string::npos,
                    "the tail did not end at CR or NUL");
    std::string level = upgrade::ApplyLevelRule(w);
    if (!w.empty() && w.front() == '!')
      gtfuzz::Require(level.size() == 1, "a \"!\" level of other than one character");
    else
      gtfuzz::Require(level == w, "a plain level changed");
  }
  if (words.size() < 4) return 0;

  upgrade::RunState run;
  run.questionnaire = words[0];
  run.startLevel = upgrade::ApplyLevelRule(words[1]);
  run.upgradeLevel = upgrade::ApplyLevelRule(words[2]);
  run.option = words[3];
  run.requiredGiven = words.size() == 5;
  gtfuzz::Machine machine(gtfuzz::TheSandbox());
  gtfuzz::RunStage([&] {
    machine.screen().Locate(3, 1);
    upgrade::DrawFrame(machine.platform());
    upgrade::ShowRunStatus(machine.platform(), run);
  });
  return 0;
}
