// The user-file search in the caller stage: the input's first line is the
// caller's full name, the rest is USER.CTL. The first byte chooses LAN mode
// (odd) or not. The record is searched for, shown and, when its level is A,
// raised to B. The search itself, against a plain reading, is user_search.
#include "fuzz/stages.h"
#include "upgrade/caller.h"
#include "upgrade/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = gtfuzz::Bytes(data, size);
  if (input.empty()) return 0;
  const bool lan = (input.front() & 1) != 0;
  input.remove_prefix(1);
  std::size_t newline = input.find('\n');
  std::string_view name = input.substr(0, newline);
  std::string_view users =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  sandbox.Write("USER.CTL", users);
  gtfuzz::Machine machine(sandbox);
  upgrade::RunContext& context = machine.platform();
  upgrade::RunState run;
  gtfuzz::RunStage([&] {
    upgrade::BuildFileNames(context, run);
    run.lanSwitch = lan ? "LAN" : "";
    run.lanUserDir = "D:\\GT";
    upgrade::SelectUserFile(context, run);
    run.fullName = std::string(name);
    upgrade::FindUserRecord(context, run);
    upgrade::ShowCaller(context, run);
    run.startLevel = "A";
    if (upgrade::LevelMatches(context, run)) upgrade::WriteAccessLevel(context, run, "B");
    run.CloseAllFiles();
  });
  return 0;
}
