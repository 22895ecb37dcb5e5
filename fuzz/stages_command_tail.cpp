// The command tail on the screen: the words of the tail, after the "!" level
// rule, drawn by the status texts of the run in their frame.
#include "fuzz/stages.h"
#include "upgrade/run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> words = upgrade::SplitCommandTail(gtfuzz::Bytes(data, size));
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
