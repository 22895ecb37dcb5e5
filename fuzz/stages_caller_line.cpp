// GTUSER.BBS: the caller's line read from the drop file, the name taken from
// it, the search of the user file for that name and the caller on the screen
// (or the stop that says the caller was not found).
#include "fuzz/stages.h"
#include "upgrade/caller.h"
#include "upgrade/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Reset();
  sandbox.Write("GTUSER.BBS", gtfuzz::Bytes(data, size));
  gtfuzz::Machine machine(sandbox);
  upgrade::RunContext& context = machine.platform();
  upgrade::RunState run;
  gtfuzz::RunStage([&] {
    upgrade::BuildFileNames(context, run);
    upgrade::SelectUserFile(context, run);
    upgrade::ReadCallerName(context, run);
    upgrade::FindUserRecord(context, run);
    upgrade::ShowCaller(context, run);
  });
  return 0;
}
